// Directory listing with the system's search semantics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct DirEntry {
  std::string name;  // "." for the base directory itself
  bool is_dir = false;
  uint64_t size = 0;
  int64_t write_time_ns = 0;
  int64_t birth_time_ns = 0;
};

// Entries of dir whose names match pattern (MatchFileNamePattern). The base directory comes
// first as "." when the pattern matches "."; then the entries in case-insensitive name order.
// Names starting with "." (temporary files being written) are never listed. Empty when dir
// cannot be read.
std::vector<DirEntry> ListDirectory(const std::string& dir, std::string_view pattern);
// The same with name and kind only (sizes and times zero) where the directory records the
// kind: no stat per entry, for queue walks that only need the names.
std::vector<DirEntry> ListDirectoryNames(const std::string& dir, std::string_view pattern);

// True when ListDirectory(dir, pattern) would list anything; stops at the first match and
// stats only entries whose kind the directory does not record.
bool AnyEntryMatches(const std::string& dir, std::string_view pattern);

// Only the hidden entries of dir (names starting with ".", not "." and ".."), matching pattern,
// in the same order: for the clean-up of files in progress left behind by a crash.
std::vector<DirEntry> ListHiddenEntries(const std::string& dir, std::string_view pattern);

// Splits "dir/pattern" into its directory and pattern parts ("pattern" alone -> ".").
void SplitSearchPath(const std::string& search, std::string& dir, std::string& pattern);

}  // namespace platform
