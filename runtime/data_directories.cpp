// Where the programs keep their data: the directory getters of the data root.
#include "runtime/data_directories.h"

#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"

namespace {

constexpr size_t kPathValueSize = 261;  // values are read up to 260 characters

// The empty default makes a missing key look the same as an empty one, and callers take both as
// "not configured".
std::string ParlenValue(std::string_view key) {
  return SMSIniGetProfileString("PARLEN", key, "", kPathValueSize);
}

}  // namespace

// A configured directory as given, else default_name under the program-data directory.
std::string ConfiguredDataDirectory(std::string_view key, std::string_view default_name,
                                    bool create_default) {
  std::string value = ParlenValue(key);
  // A configured directory is returned without being created, even with create_default set; only
  // the default location is made here.
  if (!value.empty()) return platform::WithTrailingSlash(std::move(value));
  std::string dir = GetProgramDataDirectory();
  dir.append(default_name).append("/");
  // A failure is left for the caller's own file operation to report.
  if (create_default) platform::MakeDirectories(dir);
  return dir;
}

std::string GetSmsInDirectory() {
  return ConfiguredDataDirectory("SmsInDir", "SMS-IN", false);
}

std::string GetMMSInDirectory() {
  return ConfiguredDataDirectory("MMSDir", "MMS-IN", true);
}

std::string GetBulkQueueDirectory() {
  return ConfiguredDataDirectory("BulkQDir", "BULKQ", true);
}

// Same rule as ConfiguredDataDirectory, written out because the key comes from the TOLVEX settings
// instead of PARLEN. The default is created on each call that falls back to it.
std::string GetTolvexDataDirectory() {
  std::string value = TolvexIniGetProfileString("TOLVEX", "DataDir", "", kPathValueSize);
  if (!value.empty()) return platform::WithTrailingSlash(std::move(value));
  std::string dir = GetProgramDataDirectory() + "TOLVEXDATA/";
  platform::MakeDirectories(dir);
  return dir;
}

// An empty user gives the directory that holds the users' folders. Neither it nor a user's folder
// is created here.
std::string GetUsersDirectory(std::string_view user) {
  std::string dir = ConfiguredDataDirectory("UsersDir", "USERS", false);
  if (!user.empty()) dir.append(user).append("/");
  return dir;
}

std::string GetPHPDirectory() {
  return ConfiguredDataDirectory("PHPDir", "PHP", false);
}

// With UsersQDir set to "/q", user "bob" gets "/q/bob/Q/"; without it the queue is "bob/Q/" under
// the users directory, so UsersDir still applies.
std::string GetUserQueueDirectory(std::string_view user) {
  std::string value = ParlenValue("UsersQDir");
  std::string dir;
  if (!value.empty()) {
    dir = platform::WithTrailingSlash(std::move(value));
    dir.append(user).append("/");
  } else {
    dir = GetUsersDirectory(user);
  }
  return dir + "Q/";
}

// With UsersLogDir set to "/logs", "bob" gets "/logs/bob/"; otherwise the logs share the user's
// own directory, with no subfolder as the queue has.
std::string GetUserLogDirectory(std::string_view user) {
  std::string value = ParlenValue("UsersLogDir");
  if (value.empty()) return GetUsersDirectory(user);
  std::string dir = platform::WithTrailingSlash(std::move(value));
  dir.append(user).append("/");
  return dir;
}

std::string GetMessageIdTrackingDir() {
  return ConfiguredDataDirectory("MessageIDTrackingDir", "SMPPData", true);
}

std::string BadQueueFileDirectory() {
  return GetPrivateDataDirectory() + "BADQ/";
}
