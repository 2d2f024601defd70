// Writing, removing and reading the interface error status files.
#include "queue/interface_error_file.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "quendal/directories.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "runtime/file_routines.h"
#include "text/value_rules.h"

namespace {
// Keeps one small text file per interface with its last error: a non-empty text replaces the file,
// an empty one removes it, and a missing file reads back as no error. Writer and readers meet only
// through the path built from the name. Routes use the same functions under a prefixed name, so a
// route's file is simply that of an interface with that name.
constexpr size_t kErrorTextLimit = 250;
}  // namespace

std::string InterfaceErrorFilePath(std::string_view interface_name) {
  std::string name(interface_name);
  ReplacePathSeparators(name);
  for (char& c : name) {
    // A NUL left in the name would end the path early at c_str(), and unlink would then act on a
    // shorter name without ".ERR".
    if (c == '\0') c = '-';
  }
  return GetPrivateDataDirectory() + name + ".ERR";
}

void WriteErrorStatusFile(std::string_view interface_name, std::string_view text) {
  const std::string path = InterfaceErrorFilePath(interface_name);
  if (text.empty()) {
    // ENOENT is the usual case here, clearing an error that was not set, so it is not logged.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      DebugLogF("WriteErrorStatusFile", "Unable to delete %s: %s", path.c_str(), strerror(errno));
    }
    return;
  }
  // Replaced whole, so a status page reading at the same time never sees old and new mixed.
  platform::WholeFileOptions options;
  options.sync = false;
  int error = 0;
  if (!platform::WriteWholeFile(path, text, options, &error)) {
    DebugLogF("WriteErrorStatusFile", "Unable to write %s: %s", path.c_str(), strerror(error));
  }
}

std::string ReadConnectionError(std::string_view interface_name) {
  FileOpenRequest request;  // read-only, shared, existing file
  platform::UniqueFd fd = CreateFileWithRetry(InterfaceErrorFilePath(interface_name), request, 0);
  if (!fd) return std::string();
  std::string text(kErrorTextLimit, '\0');
  size_t done = 0;
  if (!ReadFileWithRetry(fd.get(), text.data(), text.size(), &done)) return std::string();
  // The buffer starts as 250 NUL bytes; without this cut a 20-byte error would come back with 230
  // NULs behind it.
  text.resize(done);
  return text;
}

std::string RouteErrorFilePath(std::string_view route_name) {
  return InterfaceErrorFilePath("TOLVEXROUTE--" + std::string(route_name));
}

std::string ReadRouteError(std::string_view route_name) {
  return ReadConnectionError("TOLVEXROUTE--" + std::string(route_name));
}
