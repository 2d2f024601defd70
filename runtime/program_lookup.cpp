/*
 * Resolves a program name to the path of an executable file by trying folders in order and taking
 * the first hit. Both public lookups build a folder list, from PHPRC or from PATH, and hand it to
 * one shared search. An empty string means that nothing was found.
 */
#include "runtime/program_lookup.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

namespace {

std::vector<std::string> PathFolders() {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  if (!path) return dirs;
  std::string_view list(path);
  size_t pos = 0;
  // Running while pos equals the size covers a list that ends in ":"; empty entries are dropped,
  // so " /a::/b:" gives "/a" and "/b".
  while (pos <= list.size()) {
    size_t end = list.find(':', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view dir = list.substr(pos, end - pos);
    while (!dir.empty() && dir[0] == ' ') dir.remove_prefix(1);
    if (!dir.empty()) dirs.emplace_back(dir);
    pos = end + 1;
  }
  return dirs;
}

std::string FirstExecutableIn(std::vector<std::string> dirs, const std::string& name) {
  for (std::string& dir : dirs) {
    // back() needs a non-empty name: PATH entries are filtered for it, PHPRC is tested by the
    // caller.
    if (dir.back() != '/') dir += '/';
    if (IsExecutableFile(dir + name)) return dir + name;
  }
  return "";
}

}  // namespace

bool IsExecutableFile(const std::string& path) {
  platform::FileInfo info = platform::StatPath(path);
  return info.exists && !info.is_dir && ::access(path.c_str(), X_OK) == 0;
}

std::string FindPhpCgi() {
  const char* rc = std::getenv("PHPRC");
  // A PHPRC folder is where the operator put PHP: the search ends there.
  if (rc && *rc && platform::StatPath(rc).is_dir) return FirstExecutableIn({rc}, "php-cgi");
  return FirstExecutableIn(PathFolders(), "php-cgi");
}

std::string FindProgramFile(const std::string& program) {
  if (program.empty()) return "";
  if (program.find('/') != std::string::npos) return IsExecutableFile(program) ? program : "";
  return FirstExecutableIn(PathFolders(), program);
}
