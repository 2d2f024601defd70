// Housekeeping: the hourly purges of old logs and data, the queue-size alert and the thread
// that writes the cached quota and credit files back.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "queue/queue_walk.h"

// Deletes the daily logs (SMS-, SMSIN-, SMSOUT-, SMSWEB- followed by YYYYMMDD and ".LOG") older
// than [PARLEN] LogRetainDays (90 by default) in the log directory and in every account
// directory below the users directory, and the files of BADQ created longer ago than that.
// main, when the hour changes; blocks.
void PurgeOldLogs();
// The same in one directory (ending in "/") with a given age in days; a file is deleted when
// its date lies more than days before today. Files held locked by another stay.
void DeleteOldLogFiles(const std::string& directory, uint16_t days);

// Deletes old data: SMPP server flag files not in use, SMPP data and message-id tracking files
// older than SMPPDataRetainDays, retrieved-MMS leftovers, failed queue files older than
// ErrorQRetainDays, and stale locks, temporary files and reservations of files in progress left
// by a crash (4 hours). Live databases and files held locked are never touched. main, after
// PurgeOldLogs; blocks.
void PurgeOldData();
// Depth-first over the tree below directory: deletes the files matching pattern (every file
// when empty) created before cutoff, then, for an empty pattern, "*" or "*.*", removes each
// directory left empty, directory itself included. SQLite stores (*.DB and their -wal, -shm and
// -journal files) are never opened or deleted; files held locked stay.
void DeleteFilesOlderThan(const std::string& directory, std::string_view pattern, FileTime cutoff);

// Thread bodies, each started once by main in the thread frame; they end when the process
// stops. ThreadScanAlerts counts the outbound queue every minute (CheckQueueSizeAlert) and saves
// the unique-id counter after each wait; ThreadFlushCounters writes the cached quota and credit
// files back twice a second.
void ThreadScanAlerts();
void ThreadFlushCounters();

// One pass of ThreadScanAlerts: notes [IPNotify] of TOLVEX.INI in the settings, counts the
// queue and mails the queue-size alert (at most once an hour while above [PARLEN]
// AlertEMailQueueSize) or, once it is back at or below, one resolved notice. Returns the count.
uint32_t CheckQueueSizeAlert();

// Written back by ThreadFlushCounters; provided with the quota and credit files.
void FlushUserQuotaFiles();
void FlushUserCreditFiles();

// Replaces the clock (seconds since 1970) of the purges and the queue-size alert; null restores
// the real clock. Tests only.
void SetHousekeepingClockForTests(time_t (*now)());
// Forgets an active queue-size alert, as a restart does. Tests only.
void ResetQueueSizeAlertForTests();
