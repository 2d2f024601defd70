// The switch table: each switch is a whole argument ("-X" or "/X", any case), tested in the
// table's order; the first that is given acts and the program ends with 0.
#include "control/model/command_switches.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "control/model/prompter.h"
#include "control/model/service_control.h"
#include "quendal/directories.h"
#include "runtime/directory_tree.h"

namespace control {

namespace {

enum class SwitchAction {
  kInstallGateway,
  kInstallRelay,
  kRemoveGateway,
  kRemoveRelay,
  kStopGateway,
  kStartGateway,
  kRestartGateway,
  kStopRelay,
  kStartRelay,
  kRestartRelay,
  kDeleteDataDirectory,
  kInstallBoth,
  kRemoveBoth,
};

struct Switch {
  SwitchAction action;
  std::string_view name;
  std::string_view short_name;  // empty when it has none
};

// The order of the rows decides, not the order of the arguments: "-R -STOPSMSSERVICE" only stops
// the gateway, because the stop row comes before the remove row.
constexpr Switch kSwitches[] = {
    {SwitchAction::kInstallGateway, "INSTALLSMSSERVICE", ""},
    {SwitchAction::kInstallRelay, "INSTALLMMSSERVICE", ""},
    {SwitchAction::kRemoveGateway, "REMOVESMSSERVICE", ""},
    {SwitchAction::kRemoveRelay, "REMOVEMMSSERVICE", ""},
    {SwitchAction::kStopGateway, "STOPSMSSERVICE", ""},
    {SwitchAction::kStartGateway, "STARTSMSSERVICE", ""},
    {SwitchAction::kRestartGateway, "RESTARTSMSSERVICE", ""},
    {SwitchAction::kStopRelay, "STOPMMSSERVICE", ""},
    {SwitchAction::kStartRelay, "STARTMMSSERVICE", ""},
    {SwitchAction::kRestartRelay, "RESTARTMMSSERVICE", ""},
    {SwitchAction::kDeleteDataDirectory, "DELETEDATADIR", ""},
    {SwitchAction::kInstallBoth, "INSTALLSERVICE", "I"},
    {SwitchAction::kRemoveBoth, "REMOVESERVICE", "R"},
};

// The command-line flag: switches never re-run the program with other rights.
constexpr int kCommandLine = 1;

// The size test demands a whole-argument match and also ensures that arg[0] exists. An empty name
// is refused first, or a lone "-" (size 1 = 0 + 1) would match every switch that has no short
// name. The comparison is bounded by name.size(), as a string_view need not end in a null.
bool IsSwitch(const std::string& arg, std::string_view name) {
  if (name.empty() || arg.size() != name.size() + 1 || (arg[0] != '-' && arg[0] != '/'))
    return false;
  return strncasecmp(arg.c_str() + 1, name.data(), name.size()) == 0;
}

bool Given(const std::vector<std::string>& args, std::string_view name,
           std::string_view short_name = {}) {
  for (const std::string& arg : args)
    if (IsSwitch(arg, name) || IsSwitch(arg, short_name)) return true;
  return false;
}

void ResultBox(bool quiet, bool ok, const char* success, const char* failure) {
  if (quiet) return;
  ProgramPrompter().Ask(ok ? success : failure, PromptButtons::kOk,
                        ok ? PromptIcon::kInformation : PromptIcon::kError);
}

void InstallBox(bool quiet, bool ok) {
  ResultBox(quiet, ok, "Service successfully installed!", "Service installation failed!");
}

void RemoveBox(bool quiet, bool ok) {
  ResultBox(quiet, ok, "Service successfully removed!", "Service removal failed!");
}

// Resolves links and ".." so that two spellings of one directory compare equal. weakly_canonical
// accepts a path whose last parts do not exist; if it fails, the path is only tidied as text,
// without looking at the disk.
std::filesystem::path Canonical(const std::string& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) canonical = std::filesystem::path(path).lexically_normal();
  // "/a/b/" and "/a/b" name one directory.
  if (canonical.has_parent_path() && !canonical.has_filename()) canonical = canonical.parent_path();
  return canonical;
}

// Compares whole path components, not characters: "/opt/ab" is not within "/opt/a", while a
// directory is within itself. Running out of inner first means that outer lies deeper, which gives
// false.
bool Within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// Why dir must never be deleted as the data directory; empty when it may be.
std::string RefusalReason(const std::string& dir) {
  // The tests judge where the path leads, not how it is written: "/srv/x/../.." can come down to
  // "/".
  const std::filesystem::path target = Canonical(dir);
  // The parent of "/" is "/" itself, so without this earlier test the root would be reported as a
  // top-level directory.
  if (target == target.root_path()) return "it is the root directory";
  if (target.parent_path() == target.root_path()) return "it is a top-level directory";
  // The home directory is taken from both HOME and the password database, since HOME may be unset
  // or point elsewhere. A match with either refuses; a directory below the home passes this test.
  std::vector<std::string> homes;
  if (const char* home = std::getenv("HOME"); home && *home) homes.push_back(home);
  if (const passwd* user = ::getpwuid(::geteuid()); user && user->pw_dir && *user->pw_dir)
    homes.push_back(user->pw_dir);
  for (const std::string& home : homes)
    if (Canonical(home) == target) return "it is the home directory";
  // Refuses the program directory and each directory above it, because the whole tree would go:
  // deleting "/opt/app" would take programs in "/opt/app/bin" with it.
  if (Within(Canonical(GetRealProgramDirectory()), target))
    return "it holds the installed programs";
  return {};
}

// Asks (even when quiet) and deletes the private data directory, unless it is the installation
// directory or a directory no data root may be.
void DeleteDataDirectory() {
  const std::string dir = GetPrivateDataDirectory();
  // Data kept in the program directory itself ends here without a message. The comparison is of
  // plain text without letter case; another spelling of the same directory gets past it and is
  // caught by RefusalReason.
  if (strcasecmp(dir.c_str(), GetRealProgramDirectory().c_str()) == 0) return;
  const std::string reason = RefusalReason(dir);
  if (!reason.empty()) {
    ProgramPrompter().Ask("The data directory " + dir + " is not deleted: " + reason + ".",
                          PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  // Only a Yes deletes. A ConsolePrompter without a terminal answers No, so an unattended run
  // leaves the directory in place.
  if (ProgramPrompter().Ask("Delete Configuration files for DaviziVOV?", PromptButtons::kYesNo,
                            PromptIcon::kQuestion) == PromptAnswer::kYes)
    DeleteDirectoryTree(dir);
}

void Act(SwitchAction action, bool quiet) {
  switch (action) {
    case SwitchAction::kInstallGateway:
      InstallBox(quiet, InstallGatewayService(kCommandLine));
      break;
    case SwitchAction::kInstallRelay:
      // When the relay library is not bound, the install is not tried and the box reports a
      // failure. Removal below works the same way.
      InstallBox(quiet, RelayLibraryBound() && InstallTolvexService(kCommandLine));
      break;
    case SwitchAction::kRemoveGateway:
      RemoveBox(quiet, RemoveGatewayService(kCommandLine));
      break;
    case SwitchAction::kRemoveRelay:
      RemoveBox(quiet, RelayLibraryBound() && RemoveTolvexService(kCommandLine));
      break;
    case SwitchAction::kStopGateway:
      StopGatewayService(kCommandLine);
      break;
    case SwitchAction::kStartGateway:
      StartGatewayService(kCommandLine);
      break;
    case SwitchAction::kRestartGateway:
      RestartGatewayService(kCommandLine);
      break;
    case SwitchAction::kStopRelay:
      if (RelayLibraryBound()) StopTolvexService(kCommandLine);
      break;
    case SwitchAction::kStartRelay:
      if (RelayLibraryBound()) StartTolvexService(kCommandLine);
      break;
    case SwitchAction::kRestartRelay:
      if (RelayLibraryBound()) RestartTolvexService(kCommandLine);
      break;
    case SwitchAction::kDeleteDataDirectory:
      DeleteDataDirectory();
      break;
    case SwitchAction::kInstallBoth:
      // The relay's result is not kept: the box speaks for the gateway alone, and an unbound relay
      // library is passed over silently.
      if (RelayLibraryBound()) InstallTolvexService(kCommandLine);
      InstallBox(quiet, InstallGatewayService(kCommandLine));
      break;
    case SwitchAction::kRemoveBoth: {
      if (RelayLibraryBound()) RemoveTolvexService(kCommandLine);
      const bool removed = RemoveGatewayService(kCommandLine);
      RemoveBox(quiet, removed);
      // The data is offered for deletion only once the gateway service is gone, and not at all in
      // quiet mode.
      if (removed && !quiet) DeleteDataDirectory();
      break;
    }
  }
}

}  // namespace

// Quiet is looked up before the table because it changes how any matching switch reports. It has
// no row of its own, so "-Q" alone returns false and leaves exit_code untouched.
bool HandleCommandLineSwitches(const std::vector<std::string>& args, int* exit_code) {
  const bool quiet = Given(args, "QUIET", "Q");
  for (const Switch& entry : kSwitches) {
    if (!Given(args, entry.name, entry.short_name)) continue;
    Act(entry.action, quiet);
    if (exit_code) *exit_code = 0;
    return true;
  }
  return false;
}

}  // namespace control
