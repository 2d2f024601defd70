// The relay's hourly purges: old store day folders, old activity logs, old MMS-to-SMS web-view
// files and route-queue records whose MMS is gone. Each takes the time it runs at, so a test can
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
// Route-queue .INI records without their .MMS (found without case), once the record is ten
// minutes old (its MMS may still be on the way).
void PurgeOrphanQueueIni(time_t now);

// Deletes the files of folder and its sub-folders (names without ".") created before
// limit_unix, then removes folder when it became empty.
void DeleteFilesOlderThan(const std::string& folder, time_t limit_unix);

// The four purges in order.
void RunRelayPurges(time_t now);
