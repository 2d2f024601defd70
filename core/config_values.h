// The yes/no rule, the data and queue directory rules, and small file routines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

// True when text begins with "Y", "y" or "1", or equals "TRUE" or "On" without case.
bool IsYes(std::string_view text);

// A delayed message's time; year 0 means not scheduled.
struct ScheduledTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day_of_week = 0;  // ignored
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t millisecond = 0;
};
// True when year..minute, compared in that order, are later than the local time now.
bool IsScheduledTimeInFuture(const ScheduledTime* time);

// Directory getters; every result is absolute and ends in "/".
std::string GetSmsInDirectory();
std::string GetMMSInDirectory();
std::string GetBulkQueueDirectory();
std::string GetTolvexDataDirectory();
std::string GetUsersDirectory(std::string_view user = "");
std::string GetPHPDirectory();
std::string GetUserQueueDirectory(std::string_view user);
std::string GetUserLogDirectory(std::string_view user);
std::string GetMessageIdTrackingDir();
// Where queue files that cannot be sent as they stand are moved aside for the operator: BADQ in
// the private data directory (not created here). Purged with the logs' retention.
std::string BadQueueFileDirectory();

// The outbound queue directory of a message: the delay queue, per-route queues, per-user
// subdirectories and the split of very large queues. Creates the delay directories.
std::string GetQueueDirectory(std::string_view route_name, std::string_view subdirectory,
                              uint32_t queue_count, const ScheduledTime* scheduled);
// SMS-IN, rotated into numbered subdirectories while the inbound queues are very large.
std::string GetSmsInQueueDirectory();
std::string GetUserBulkQueueDirectory(std::string_view user);
// Clears both rotation counters. Tests only.
void ResetInboundRotationForTests();

// True when the path (wildcards allowed in its last component) names a file or directory.
bool FileExists(const std::string& path);
// Number of non-directory entries matching the pattern path.
int CountFiles(const std::string& pattern);
// True when the path exists and is not a directory.
bool IsPlainFile(const std::string& path);
// Creates every missing directory of path except its last component (a file name).
void CreateDirectoryPath(const std::string& path);

// How CreateFileWithRetry opens a file.
enum class FileDisposition { kCreateNew, kCreateAlways, kOpenExisting, kOpenAlways, kTruncateExisting };
enum class FileShare { kShared, kReadOnly, kExclusive };  // kExclusive takes an exclusive lock
struct FileOpenRequest {
  bool read = true;
  bool write = false;
  FileShare share = FileShare::kShared;
  FileDisposition disposition = FileDisposition::kOpenExisting;
};
// Opens the file, creating missing directories once, and retries while another holder keeps it
// locked until budget_ms has passed (at least one attempt). None on failure.
platform::UniqueFd CreateFileWithRetry(const std::string& path, const FileOpenRequest& request,
                                       uint32_t budget_ms);

// CR -> "\r", LF -> "\n" and backslash -> "\\" (backslash and letter), and back; any other
// backslash is left as it stands when unescaping.
void EscapeLineBreaks(std::string& text);
void UnescapeLineBreaks(std::string& text);
// Appends as much of text as fits in a buffer of buffer_size bytes including the NUL.
void AppendStringBounded(std::string& buffer, std::string_view text, size_t buffer_size);
// Every ":", "/" and "\" becomes "-".
void ReplacePathSeparators(std::string& text);
// Moves to the end of the file; returns that position.
int64_t SeekEndPastLocks(int fd);
// "dedazodevidizu" becomes 127.0.0.1 with the gateway's own web port; "host:port" is split.
void ResolveLocalWebAddress(std::string_view host_text, std::string& host, uint16_t& port,
                            bool plain);
// The host part of a URL (scheme dropped, cut at the first "\" and "/").
std::string ExtractUrlHost(std::string_view url);
