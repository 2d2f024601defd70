// The inbound MMS notification queue: MMSINQ and its per-interface folders, the ".Q" entries a
// notification becomes, the lock a retrieval thread holds on its folder, and the thread starts.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "queue/queue_file.h"

// One ".Q" entry as the retrieval thread reads it back.
struct MmsInQueueEntry {
  std::string to;                // at most 149 characters
  std::string modem_name;        // at most 249
  std::string content_location;  // at most 249
  std::vector<uint8_t> notification;
  int retry_count = 0;
  SystemTime last_retry_time;     // year 0 when absent, 2000-01-01 when not 14 digits
  SystemTime first_attempt_time;  // the same
};

// MMSINQ in the private data folder, or its subfolder named after modem_name with ":", "/",
// "\", "*" and "?" made "-" (MMSINQ itself when that cannot be made; a name that would leave
// MMSINQ, "." or "..", also goes there). Ends in "/"; missing folders are created. Any thread.
std::string GetMmsInQueueDirectory(std::string_view modem_name);

// The entry's lines: "[MMSINQ]", "To=" recipient "/TYPE=PLMN" (when recipient is not empty),
// "ModemName=" (when not empty), "Notification=" upper-case hex, "ContentLocation=" (cut to
// 1023). Every field loses its control bytes.
std::string BuildMmsInQueueEntry(std::string_view recipient, std::string_view modem_name,
                                 std::span<const uint8_t> notification,
                                 std::string_view content_location);

// Reads an entry's text by the queue's reading rules. False when it holds no "[MMSINQ]" line.
bool ReadMmsInQueueEntry(std::string_view text, MmsInQueueEntry& entry);

// The entry's text after one more failed attempt at now: cut at its first "RetryCount=" line
// after "[MMSINQ]", then "FirstAttemptTime=" (first failure only), "RetryCount=" count + 1 and
// "LastRetryTime=". The new count goes to *new_count when given.
std::string WithRetryLines(std::string_view text, time_t now, int* new_count = nullptr);

// Files a notification for the retrieval thread of modem_name, unless the notification store
// knows (modem_name, location) already ("MMS Notification is a duplicate, discarding...").
// The entry is written whole and durable before the pair is recorded. Then, unless it was a
// duplicate, starts the interface's retrieval thread when modem_name is not empty. False when
// the entry could not be created (the caller retries later; nothing recorded). Blocks up to
// 5 s for a thread start; worker threads.
bool QueueMmsNotification(std::string_view modem_name, std::string_view recipient,
                          std::span<const uint8_t> notification, std::string_view location);

// Takes the exclusive lock of a queue folder (MMSINQ.LCK in it, created when missing), with
// the path checked to still name the locked file. None when another thread or process holds it.
platform::UniqueFd AcquireMmsInQueueLock(const std::string& directory);

// Starts ThreadProcessInboundMMS for modem_name unless one already holds its folder's lock;
// a start waits until the new thread holds the lock or has ended (at most 5 s). Returns at
// once when a thread runs. Any thread.
void StartInboundMMSThread(std::string_view modem_name);

// Replaces the thread start QueueMmsNotification makes (null restores it). Tests only.
void SetMmsThreadStartHookForTests(std::function<void(std::string_view modem_name)> hook);
