// The gateway service's operations with their rights rule and messages, and the relay service's
// through libTolvexDLL.so; both over the shared service controller.
#include "control/model/service_control.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/model/program_state.h"
#include "control/model/prompter.h"
#include "platform/clock.h"
#include "platform/data_root.h"
#include "platform/process.h"
#include "platform/shared_library.h"
#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "runtime/debug_log.h"
#include "runtime/service_control.h"

namespace control {

namespace {

constexpr const char* kTag = "ServiceControl";
constexpr const char* kInstallRights =
    "Administrator rights are required for service installation.";
constexpr const char* kRemoveRights = "Administrator rights are required for service modification.";
constexpr const char* kControlRights =
    "Administrator rights are required for service installation or modification.";
constexpr int kElevatedChildLimitMs = 60000;

// The relay library's control exports; all bound or none.
struct RelayLibrary {
  platform::SharedLibrary library;
  int (*add_pages)(void*, void*) = nullptr;
  int (*page_count)() = nullptr;
  int (*remove)(int) = nullptr;
  int (*install)(int) = nullptr;
  int (*stop)(int) = nullptr;
  int (*start)(int) = nullptr;
  int (*restart)(int) = nullptr;
  int (*installed)() = nullptr;
  int (*active)() = nullptr;
};

RelayLibrary& Relay() {
  static RelayLibrary relay;
  return relay;
}

template <typename Function>
bool Bind(const platform::SharedLibrary& library, const char* name, Function* out) {
  *out = reinterpret_cast<Function>(library.Symbol(name));
  if (!*out) DebugLogF(kTag, "libTolvexDLL.so has no %s", name);
  return *out != nullptr;
}

std::string ParlenIniPath() {
  return GetProgramDataDirectory() + "PARLEN.INI";
}

std::string FormatError(const char* format, int error) {
  char text[160];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long>(error));
  return text;
}

void Show(const std::string& text, PromptIcon icon) {
  ProgramPrompter().Ask(text, PromptButtons::kOk, icon);
}

// Runs this program again through pkexec with switch_text when the call comes from the window,
// pkexec exists and the user agrees. True when the child ran (its outcome shows in the service
// state); false: the caller shows its rights message.
bool RunElevated(int flag, const char* switch_text) {
  if (flag != 0) return false;
  const std::string pkexec = platform::FindProgramOnPath("pkexec");
  const std::string env = platform::FindProgramOnPath("env");
  if (pkexec.empty() || env.empty() || !ConfirmAdminRights()) return false;
  // pkexec clears the environment: the data root and the instance go along explicitly.
  std::vector<std::string> argv{pkexec,
                                env,
                                "ZORVAT_HOME=" + platform::DataRoot(),
                                "ZORVAT_INSTANCE=" + platform::InstanceName(),
                                GetRealProgramDirectory() + "Parlen",
                                switch_text};
  platform::SpawnOptions options;
  options.stdin_fd = 0;
  options.stdout_fd = 1;
  options.stderr_fd = 2;
  // pkexec may ask for the password on this terminal, which only its foreground group may read.
  options.new_process_group = false;
  pid_t pid = 0;
  int error = 0;
  if (!platform::SpawnProcess(argv, options, &pid, &error)) {
    DebugLogF(kTag, "%s: %s", pkexec.c_str(), std::strerror(error));
    return false;
  }
  int code = 0;
  if (platform::WaitForProcess(pid, kElevatedChildLimitMs, &code) != platform::WaitResult::kExited)
    DebugLogF(kTag, "%s still runs after 60 seconds", switch_text);
  return true;
}

// The rights test of every operation: true when the caller may go on itself. Otherwise
// *elevated tells whether a raised child did the work instead; the message is shown when not.
bool CheckRights(int flag, const char* switch_text, const char* message, PromptIcon icon,
                 bool* elevated) {
  *elevated = false;
  if (HaveServiceRights()) return true;
  *elevated = RunElevated(flag, switch_text);
  if (!*elevated) Show(message, icon);
  return false;
}

bool RelayRunning() {
  return RelayLibraryBound() ? Relay().active() != 0 : IsServiceRunning(ServiceKind::kRelay);
}

// A stop, start or restart of the relay: the rights rule, then the library's export.
bool ControlRelay(int flag, const char* switch_text, int (*RelayLibrary::*call)(int)) {
  if (!RelayLibraryBound()) return false;
  bool elevated = false;
  if (!CheckRights(flag, switch_text, kControlRights, PromptIcon::kError, &elevated))
    return elevated;
  return (Relay().*call)(flag) != 0;
}

}  // namespace

bool ConfirmAdminRights() {
  return ProgramPrompter().Ask(
             "Administrator rights are required for service installation or modification.\r\n\r\n"
             "If you continue, Windows will ask you to confirm that you will allow this "
             "application to assume administrator rights to perform this task.\r\n\r\n"
             "Do you wish to continue?",
             PromptButtons::kYesNoCancel, PromptIcon::kQuestion) == PromptAnswer::kYes;
}

bool IsGatewayServiceInstalled() {
  return IsServiceInstalled(ServiceKind::kGateway);
}

bool IsGatewayServiceRunning() {
  return IsServiceRunning(ServiceKind::kGateway);
}

bool InstallGatewayService(int flag) {
  bool elevated = false;
  if (!CheckRights(flag, "/INSTALLSMSSERVICE", kInstallRights, PromptIcon::kNone, &elevated))
    return elevated && IsGatewayServiceInstalled();
  int error = 0;
  if (!WriteServiceUnit(ServiceKind::kGateway, &error)) {
    Show(FormatError("CreateService Failed, %lu\r\nAdministrator rights are required for service "
                     "installation.",
                     error),
         PromptIcon::kNone);
    return false;
  }
  // Installed even when the start fails.
  StartServiceProgram(ServiceKind::kGateway, &error);
  return true;
}

bool RemoveGatewayService(int flag) {
  if (!IsGatewayServiceInstalled()) return true;
  bool elevated = false;
  if (!CheckRights(flag, "/REMOVESMSSERVICE", kRemoveRights, PromptIcon::kNone, &elevated))
    return elevated && !IsGatewayServiceInstalled();
  int error = 0;
  // A unit that could not be deleted is still installed: that is a failure, not a removal.
  return RemoveServiceAndWait(ServiceKind::kGateway, &error);
}

void StopGatewayService(int flag) {
  bool elevated = false;
  if (!CheckRights(flag, "/STOPSMSSERVICE", kControlRights, PromptIcon::kError, &elevated)) return;
  StopServiceAndWait(ServiceKind::kGateway);
}

void StartGatewayService(int flag) {
  bool elevated = false;
  if (!CheckRights(flag, "/STARTSMSSERVICE", kControlRights, PromptIcon::kError, &elevated)) return;
  int error = 0;
  if (!StartServiceProgram(ServiceKind::kGateway, &error)) {
    Show(FormatError("Error %lu starting service", error), PromptIcon::kError);
    // Nothing was started that could still come up.
    if (error != EALREADY) return;
  }
  if (WaitForServiceRunning(ServiceKind::kGateway)) WaitForWebListener(ServiceKind::kGateway);
}

void RestartGatewayService(int flag) {
  // The rights come first: a refused restart must not stop both services through the trigger.
  bool elevated = false;
  if (!CheckRights(flag, "/RESTARTSMSSERVICE", kControlRights, PromptIcon::kError, &elevated))
    return;
  const bool relay_was_running = RelayRunning();
  const std::string path = ParlenIniPath();
  const std::string previous =
      quendal::IniGetString(path, "PARLEN", "ConfigurationUpdateTriggerRestart", "", 501);
  const std::string trigger = platform::FormatTimeStamp(platform::LocalTimeNow());
  // Known before it is written, so this instance's own watch does not relaunch it.
  SetLastRestartTrigger(trigger);
  if (!quendal::IniWriteString(path, "PARLEN", "ConfigurationUpdateTriggerRestart", trigger))
    DebugLogF(kTag, "%s: the restart trigger was not written", path.c_str());
  StopGatewayService(flag);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  StartGatewayService(flag);
  // The relay stops on a later trigger too; it comes back as it was.
  if (!relay_was_running || strcasecmp(trigger.c_str(), previous.c_str()) <= 0) return;
  WaitForServiceStopped(ServiceKind::kRelay);
  if (RelayLibraryBound()) {
    Relay().start(flag);
  } else {
    int error = 0;
    StartServiceAndWait(ServiceKind::kRelay, &error);
  }
}

bool BindRelayLibrary() {
  RelayLibrary& relay = Relay();
  if (relay.library.valid()) return true;
  platform::SharedLibrary library;
  std::string error;
  if (!platform::OpenInstalledLibrary("libTolvexDLL.so", library, &error)) {
    DebugLogF(kTag, "libTolvexDLL.so not loaded: %s", error.c_str());
    return false;
  }
  RelayLibrary bound;
  if (!Bind(library, "MMSConfigAddPropertySheetPages", &bound.add_pages) ||
      !Bind(library, "MMSConfigGetNumberOfPropertySheetPages", &bound.page_count) ||
      !Bind(library, "RemoveTolvexService", &bound.remove) ||
      !Bind(library, "InstallTolvexService", &bound.install) ||
      !Bind(library, "StopTolvexService", &bound.stop) ||
      !Bind(library, "StartTolvexService", &bound.start) ||
      !Bind(library, "RestartTolvexService", &bound.restart) ||
      !Bind(library, "IsTolvexServiceInstalled", &bound.installed) ||
      !Bind(library, "IsTolvexServiceActive", &bound.active)) {
    return false;
  }
  bound.library = std::move(library);
  relay = std::move(bound);
  return true;
}

bool RelayLibraryBound() {
  return Relay().library.valid();
}

void UnbindRelayLibrary() {
  Relay() = RelayLibrary();
}

int RelayPropertySheetPageCount() {
  return RelayLibraryBound() ? Relay().page_count() : 0;
}

int AddRelayPropertySheetPages(void* sheet_header, void* pages) {
  return RelayLibraryBound() ? Relay().add_pages(sheet_header, pages) : 0;
}

bool InstallTolvexService(int flag) {
  if (!RelayLibraryBound()) return false;
  bool elevated = false;
  if (!CheckRights(flag, "/INSTALLMMSSERVICE", kInstallRights, PromptIcon::kNone, &elevated))
    return elevated && IsTolvexServiceInstalled();
  return Relay().install(flag) != 0;
}

bool RemoveTolvexService(int flag) {
  if (!RelayLibraryBound()) return false;
  if (!IsTolvexServiceInstalled()) return true;
  bool elevated = false;
  if (!CheckRights(flag, "/REMOVEMMSSERVICE", kRemoveRights, PromptIcon::kNone, &elevated))
    return elevated && !IsTolvexServiceInstalled();
  return Relay().remove(flag) != 0;
}

bool StopTolvexService(int flag) {
  return ControlRelay(flag, "/STOPMMSSERVICE", &RelayLibrary::stop);
}

bool StartTolvexService(int flag) {
  return ControlRelay(flag, "/STARTMMSSERVICE", &RelayLibrary::start);
}

bool RestartTolvexService(int flag) {
  return ControlRelay(flag, "/RESTARTMMSSERVICE", &RelayLibrary::restart);
}

bool IsTolvexServiceInstalled() {
  return RelayLibraryBound() && Relay().installed() != 0;
}

bool IsTolvexServiceActive() {
  return RelayLibraryBound() && Relay().active() != 0;
}

}  // namespace control
