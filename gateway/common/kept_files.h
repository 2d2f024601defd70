// Small text files read by every request of a kind (the result page template, distribution
// lists) kept in memory as their lines while unchanged, instead of an open and a read each time.
// A kept file or folder is looked at again at most every kRecheckMs, so a change made by another
// program is seen within that time; ForgetKeptFile makes the next read look at once, for the
// gateway's own writes. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kept_files {

constexpr int64_t kRecheckMs = 1000;

struct LineRules {
  size_t line_size = 4096;  // as ReadFileLine's size
  bool skip_bom = false;    // a leading UTF-8 byte order mark is not part of the first line
};

using Lines = std::shared_ptr<const std::vector<std::string>>;

// The lines of path as ReadFileLine reads them from its start; null when it cannot be opened.
Lines ReadKeptLines(const std::string& path, const LineRules& rules);

// The same for name in the folder dir (ending in "/"): a name the folder's kept listing does not
// hold is missing without a look at the file. Names starting with "." (never listed) are looked
// at each time.
Lines ReadKeptLinesIn(const std::string& dir, const std::string& name, const LineRules& rules);

// The next read of path, and of the folder holding it, looks at the file system again.
void ForgetKeptFile(const std::string& path);

}  // namespace kept_files
