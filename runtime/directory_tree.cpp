// Recursive deletion of a directory tree.
#include "runtime/directory_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/dir_walk.h"

void DeleteDirectoryTree(const std::string& path) {
  if (path.empty()) return;
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string prefix = dir + "/";
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
    if (e.name == ".") continue;
    const std::string child = prefix + e.name;
    struct stat own;
    // A link is removed itself; the tree it points to is not this tree.
    if (::lstat(child.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
      ::unlink(child.c_str());
    } else if (e.is_dir) {
      if (e.name[0] != '.') DeleteDirectoryTree(child);
    } else {
      ::unlink(child.c_str());
    }
  }
  // Leftovers of writers that stopped half-way; hidden subdirectories are kept.
  for (const platform::DirEntry& e : platform::ListHiddenEntries(dir, "*")) {
    if (!e.is_dir) ::unlink((prefix + e.name).c_str());
  }
  ::rmdir(dir.c_str());
}
