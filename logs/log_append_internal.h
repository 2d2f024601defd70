// The append step the message logs share: whole lines to a log's file, at once or held with the
// others of the thread (logs/held_log_lines.h).
#pragma once

#include <string_view>

// One file of a log: its day and, for a log kept per account, the account.
struct LogFileKey {
  int year = 0;
  int month = 0;
  int day = 0;
  std::string_view account;
};

// A log's own write of whole lines into the file of key: open, lock, append. Calling thread.
using LogFileWriter = void (*)(const LogFileKey& key, std::string_view text);

// Appends whole lines (CR LF included) to the file of key through the log's writer: at once
// when the thread holds no lines, else held. may_hold false writes at once also in a hold, after
// what the thread holds for that log, so the lines keep their order.
void AppendLogLines(LogFileWriter writer, const LogFileKey& key, std::string_view text,
                    bool may_hold = true);
