// The relay's hourly purges: old store day folders, old activity logs, old MMS-to-SMS web-view
// files, route-queue records whose MMS is gone and MMS-IN part folders without header; and the
// purge of a crash's leftovers at start. Each takes the time it runs at, so a test can
// move the clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Day of the year of a date (a leap year is one divisible by 4; month 0 counts as 1).
int PurgeDayOfYear(int year, int month, int day);
// True when a folder or log dated year-month-day is older than retain_days on today.
bool IsPurgeDateExpired(int year, int month, int day, int retain_days, int today_year,
                        int today_month, int today_day);

// Store day folders YYYYMMDD of the data directory past [TOLVEX] DataRetainDays (30).
void PurgeOldDataDirectories(time_t now);
// TOLVEX-YYYYMMDD.LOG files of the relay's log folder past [TOLVEX] LogRetainDays (90).
void PurgeOldLogs(time_t now);
// Files of the MMS-to-SMS data folders created more than DataRetainDays (15) ago.
void PurgeOldMmsSmsData(time_t now);
// How old a leftover must be before a purge takes it: hourly, and at start, when only the
// gateway (never the relay itself) can still be writing one.
constexpr time_t kOrphanAgeSeconds = 10 * 60;
constexpr time_t kStartOrphanAgeSeconds = 60;

// Route-queue .INI records without their .MMS (found without case), once the record is ten
// minutes old (its MMS may still be on the way).
void PurgeOrphanQueueIni(time_t now);
// The same once the record is min_age seconds old.
void PurgeOrphanQueueIniOlderThan(time_t now, time_t min_age);
// Part folders of MMS-IN without their header file (<folder>.hdr, no case), untouched for
// min_age seconds: a crash between the parts and the header left them.
void PurgeOrphanMmsInFolders(time_t now, time_t min_age);
// Stored messages (.MMS of the data directory's day and hour folders) without their record
// (.INI): a crash before the record was durable left them, and no phone was told of them. Only
// at start, before anything stores messages. Returns the files removed.
size_t PurgeStoredMessagesWithoutRecord();
// The three above with the start's ages; main, before the threads start.
void PurgeCrashLeftovers(time_t now);

// Deletes the files of folder and its sub-folders (names without ".") created before
// limit_unix, then removes folder when it became empty.
void DeleteFilesOlderThan(const std::string& folder, time_t limit_unix);

// The four purges in order, then the MMS-IN part folders ten minutes old.
void RunRelayPurges(time_t now);
