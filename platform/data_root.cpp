// The data root, the installation directory and the instance name.
#include "platform/data_root.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/file_io.h"

namespace platform {

std::string MakeAbsolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  std::string base(cwd);
  if (base.back() != '/') base += '/';
  return base + path;
}

namespace {

struct KeptDirectory {
  std::string value;
  std::string directory;
};

// The directory an environment value names. Asked many times a request, so an absolute value's
// answer is kept per thread while the value stays the same; a relative one follows the working
// directory and is worked out each time.
std::string DirectoryFromValue(const char* value, KeptDirectory& kept) {
  if (value[0] != '/') return WithTrailingSlash(MakeAbsolute(value));
  if (kept.directory.empty() || kept.value != value) {
    kept.value = value;
    kept.directory = WithTrailingSlash(value);
  }
  return kept.directory;
}

}  // namespace

std::string DataRoot() {
  const char* home = getenv("ZORVAT_HOME");
  thread_local KeptDirectory kept;
  if (home && *home) return DirectoryFromValue(home, kept);
  return "/var/lib/zorvat/";
}

std::string ExecutableDirectory() {
  // Tests and unusual installs point at the programs' directory explicitly.
  const char* dir = getenv("ZORVAT_PROGRAM_DIR");
  thread_local KeptDirectory kept;
  if (dir && *dir) return DirectoryFromValue(dir, kept);
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return WithTrailingSlash(MakeAbsolute("."));
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "/" : path.substr(0, slash + 1);
}

std::string InstanceName() {
  const char* name = getenv("ZORVAT_INSTANCE");
  return name ? name : "";
}

}  // namespace platform
