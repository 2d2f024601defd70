/*
 * Walks the relative path one component at a time and reads a directory only when the exact name
 * misses; the spelling found on disk is the base for the next component.
 */
#include "platform/path_case.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <memory>

namespace platform {

namespace {

// lstat does not follow a link, so a dangling one counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of dir whose name equals name without case; empty when none.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return {};
  while (dirent* e = ::readdir(d.get())) {
    if (::strcasecmp(e->d_name, name.c_str()) == 0) return e->d_name;
  }
  return {};
}

}  // namespace

std::string ResolvePathNoCase(const std::string& root, std::string_view relative) {
  std::string path = root;
  if (!path.empty() && path.back() != '/') path += '/';
  size_t pos = 0;
  bool first = true;
  // The <= lets a trailing slash yield a last, empty component, which is refused: for "a/" pos
  // reaches 2, the size.
  while (pos <= relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string name(relative.substr(pos, end - pos));
    if (name.empty() || name == "." || name == "..") return {};
    std::string candidate = path + (first ? "" : "/") + name;
    if (!Exists(candidate)) {
      std::string found = FindNoCase(path, name);
      if (found.empty() || found == "." || found == "..") return {};
      candidate = path + (first ? "" : "/") + found;
    }
    path = candidate;
    first = false;
    // After the last component end is the size, so pos passes it and the loop stops.
    pos = end + 1;
  }
  return path;
}

}  // namespace platform
