// The relay's logs: the daily activity log TOLVEX-YYYYMMDD.LOG, the debug log TOLVEXDEBUG.LOG
// (written by DebugLog of runtime/debug_log.h once configured here). The per-user SMS log is the
// gateway's: WriteUserSmsLog of logs/user_message_log.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Points DebugLog / DebugLogF at TOLVEXDEBUG.LOG in the relay's debug-log directory, on only
// with [TOLVEX] Debug, DebugMaxSize from the relay settings, every line echoed to stderr as
// "tag: text" whether the file is on or not. main, after ReadRelaySettings, before any thread.
void ConfigureRelayDebugLog();

// Opens today's activity log when it is not open and stores the console-echo switch. True when
// the log is open. Any thread.
bool OpenActivityLog(bool echo);
// Writes one line (its CR LF included by the caller) to the activity log, moving to the new
// day's file first when the date changed; echoes it to stdout when the echo is on. Any thread.
void WriteActivityLog(std::string_view line);
// While one lives on a thread, the thread's activity records are held and written together,
// each whole, in one append when the outermost one ends (or once many are held): a request that
// logs a record per recipient costs one write. Nests.
class ActivityLogBatch {
 public:
  ActivityLogBatch();
  ~ActivityLogBatch();
  ActivityLogBatch(const ActivityLogBatch&) = delete;
  ActivityLogBatch& operator=(const ActivityLogBatch&) = delete;
};
// One activity record: local time, type ("MMSIN", "MMSOUT", "MMSRETRIEVE", ...), origin, sender,
// recipient, detail, result and, when size is not 0, the size. Any thread.
void LogActivity(std::string_view type, std::string_view origin, std::string_view sender,
                 std::string_view recipient, std::string_view detail, std::string_view result,
                 uint32_t size);
// The record LogActivity writes for a given local time, without the line end (1023 characters
// at most).
std::string FormatActivityRecord(int year, int month, int day, int hour, int minute, int second,
                                 std::string_view type, std::string_view origin,
                                 std::string_view sender, std::string_view recipient,
                                 std::string_view detail, std::string_view result, uint32_t size);
// Closes the activity log (main at shutdown); later records of the same day are not written.
void CloseActivityLog();
