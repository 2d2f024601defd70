// The two-level queue directory walk, the start-up queue counts, retry timing and file times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_walk.h"
#include "queue/queue_file.h"

// State of one walk over a queue directory and its immediate subdirectories. Owned by one
// caller; several walks of one queue may run at once (files are claimed, not walked, apart).
struct QueueWalk {
  std::string base_directory;
  std::string file_pattern;  // for example "*.REQ", matched without case
  std::string subdirectory;  // current subdirectory; empty while the base's own files are walked
  std::string result;        // the file found, relative: "name" or "subdirectory/name"
  platform::DirEntry file_entry;  // find data of the file found (name, size, times)

  // Walk position: the directories still to visit (the base first, as "") and the files of the
  // current one, both listed when the walk reaches them.
  bool all_directories = false;
  bool directory_search_open = false;
  std::vector<std::string> directories;
  size_t directory_index = 0;
  bool file_search_open = false;
  std::vector<platform::DirEntry> files;
  size_t file_index = 0;
};

// Starts a walk: the base directory's own files, then those of each subdirectory (every one
// when all_directories is set, else only names without an extension), matching file_pattern.
// True with the first file in walk.result; false when there is none. Subdirectories found
// without matching files are handed to RemoveStaleQueueDirectory on the way.
bool QueueDirFindFirst(QueueWalk& walk, const std::string& base_directory, bool all_directories,
                       std::string_view file_pattern);
// The next file; false at the end. After the end it starts over with every subdirectory.
bool QueueDirFindNext(QueueWalk& walk);
// Ends the walk.
void QueueDirFindClose(QueueWalk& walk);

// Removes the directory (path with or without trailing "/") when it is empty and was last
// written more than a minute ago. True when it was removed.
bool RemoveStaleQueueDirectory(const std::string& directory);

// Start-up counts: *.REQ of the outbound queue and all its subdirectories (except "MMSQ__..."
// ones) into SMSQSIZE; *.IN and *.REC of SMS-IN (subdirectories without extension) into
// SMSINQSIZE; *.RCT into SMSRCPTQSIZE. Run once by the statistics counters at start.
void CountQueuedFiles();

// True when a message that failed attempts times, the last at last_retry_time, may be sent now
// (RetryDelay, RetryDelayMultiplier, RetryDelayAfterAttempts, RetryDelayMax; each read from the
// interface's section, else [PARLEN]). An empty interface name reads [PARLEN] only.
bool IsRetryDue(uint32_t attempts, const SystemTime& last_retry_time,
                std::string_view interface_name);
// RetryMaxAttempts, 20 when empty.
uint32_t GetRetryMaxAttempts(std::string_view interface_name);
// True when the queue file open on fd was first queued more than RetryMaxAge minutes ago
// (1440 when empty). False when its time cannot be read.
bool IsRetryMaxAgeExceeded(int fd, std::string_view interface_name);
// True when minutes have passed since time (local); 0 minutes or year 0 gives true.
bool IsMinutesElapsed(uint32_t minutes, const SystemTime& time);
// Earliest time (seconds since 1970) of the next connection attempt after failed_attempts
// failed ones (InitRetryDelay family).
time_t GetNextInitRetryTime(uint32_t failed_attempts, std::string_view interface_name);

// A file time: 100-nanosecond units since 1601-01-01 UTC.
using FileTime = uint64_t;
FileTime FileTimeFromUnixNs(int64_t unix_ns);
FileTime FileTimeFromUnix(time_t t);
FileTime FileTimeNow();
// Shift a file time in place by seconds x 10,000,000 or minutes x 600,000,000.
void FileTimeAddSeconds(FileTime& time, uint64_t seconds);
void FileTimeAddMinutes(FileTime& time, uint64_t minutes);
void FileTimeMinusMinutes(FileTime& time, uint64_t minutes);
