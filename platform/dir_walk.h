// Directory listing with the system's search semantics.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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

// What tells whether a folder's entries changed: its identity, change times and link count.
struct DirectoryStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const DirectoryStamp&) const = default;
};
// False when dir cannot be looked at.
bool StampDirectory(const std::string& dir, DirectoryStamp* stamp);
// True when the stamp was taken long enough after the folder's last change that any later
// change is sure to move it: the file system's timestamps are coarser than its clock, so a
// second change right after a first could leave the times as they were.
bool IsSettled(const DirectoryStamp& stamp);

// The names of one directory kept between walks while the directory is unchanged: a queue
// folder holding thousands of entries is listed once, not at every pass that finds nothing new.
// A change (an entry made, removed or renamed) moves the folder's stamp, which each use
// compares; a listing taken before the folder settled is not kept.
class DirectorySnapshot {
 public:
  using Entries = std::shared_ptr<const std::vector<DirEntry>>;
  // As ListDirectoryNames(dir, pattern), with only the folders when directories_only: from the
  // kept listing when dir is the one kept, is unchanged since and the listing is younger than
  // kMaxAgeMs; else from a new listing. Shared and never changed, so a walk keeps it cheaply.
  Entries Names(const std::string& dir, std::string_view pattern, bool directories_only = false);
  // The same from the listing the last call made or took, kept or not and without a look at
  // the folder: for a second selection within one pass, which that listing, microseconds old,
  // serves as well as a new one. A new listing when the last one was of another directory.
  Entries NamesOfLastListing(const std::string& dir, std::string_view pattern,
                             bool directories_only = false);
  // The number of listings made (for tests).
  uint64_t listings() const { return listings_; }

  static constexpr int64_t kMaxAgeMs = 1000;

 private:
  std::string dir_;
  DirectoryStamp stamp_;
  bool kept_ = false;
  uint64_t listed_ms_ = 0;
  uint64_t listings_ = 0;
  std::vector<DirEntry> all_;
  // The selections made from all_ so far, by pattern and kind.
  std::map<std::pair<std::string, bool>, Entries> selections_;

  void Relist(const std::string& dir, const DirectoryStamp& stamp, bool looked);
  Entries Select(std::string_view pattern, bool directories_only);
};

// True when ListDirectory(dir, pattern) would list anything; stops at the first match and
// stats only entries whose kind the directory does not record.
bool AnyEntryMatches(const std::string& dir, std::string_view pattern);

// Only the hidden entries of dir (names starting with ".", not "." and ".."), matching pattern,
// in the same order: for the clean-up of files in progress left behind by a crash.
std::vector<DirEntry> ListHiddenEntries(const std::string& dir, std::string_view pattern);

// Splits "dir/pattern" into its directory and pattern parts ("pattern" alone -> ".").
void SplitSearchPath(const std::string& search, std::string& dir, std::string& pattern);

}  // namespace platform
