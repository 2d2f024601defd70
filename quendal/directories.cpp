// Directory getters: every data and log directory is the data root; programs live beside the
// running executable.
#include "quendal/directories.h"

#include "platform/data_root.h"
#include "platform/file_io.h"
#include "quendal/check_scope.h"

namespace {

// The data root, made (group mode) when missing so callers can append names and write at once;
// checked once per unit of work within a check scope.
std::string EnsuredDataRoot() {
  std::string root = platform::DataRoot();
  if (quendal::check_scope::DataRootMade(root)) return root;
  if (platform::MakeDirectories(root)) quendal::check_scope::MarkDataRootMade(root);
  return root;
}

}  // namespace

std::string GetProgramDataDirectory() {
  return EnsuredDataRoot();
}
std::string GetPrivateDataDirectory() {
  return EnsuredDataRoot();
}
std::string GetRealProgramDirectory() {
  return platform::ExecutableDirectory();
}
std::string GetLogDirectory() {
  return EnsuredDataRoot();
}
std::string GetDebugLogDirectory() {
  return EnsuredDataRoot();
}
std::string GetTolvexLogDirectory() {
  return EnsuredDataRoot();
}
std::string GetTolvexDebugLogDirectory() {
  return EnsuredDataRoot();
}
