// Fixtures of the control program's model tests: a prompter answering from a script, a launcher
// that records, and a fresh data root with the program state reset.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "control/model/launcher.h"
#include "control/model/program_state.h"
#include "control/model/prompter.h"
#include "platform/data_root.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/user_store.h"
#include "runtime/service_control.h"
#include "support/test_support.h"

namespace control_testing {

// 1 when the terminal at path is in exclusive mode (TIOCEXCL), 0 when not, -1 when it cannot be
// told; read through an open of its own, which root's rights let through.
inline int TerminalExclusiveMode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int exclusive = 0;
  const int rc = ::ioctl(fd, TIOCGEXCL, &exclusive);
  ::close(fd);
  return rc != 0 ? -1 : (exclusive != 0 ? 1 : 0);
}

// Answers in order (then No, or OK for a notice) and keeps every question.
class ScriptedPrompter : public control::Prompter {
 public:
  control::PromptAnswer Ask(const std::string& text, control::PromptButtons buttons,
                            control::PromptIcon icon) override {
    asked.push_back(text);
    icons.push_back(icon);
    if (!answers.empty()) {
      control::PromptAnswer a = answers.front();
      answers.pop_front();
      return a;
    }
    return buttons == control::PromptButtons::kOk ? control::PromptAnswer::kOk
                                                  : control::PromptAnswer::kNo;
  }
  std::deque<control::PromptAnswer> answers;
  std::vector<std::string> asked;
  std::vector<control::PromptIcon> icons;
};

class RecordingLauncher : public control::Launcher {
 public:
  bool Open(const std::string& path, const std::string& working_dir) override {
    opened.emplace_back(path, working_dir);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> opened;
};

// Adds SMS user accounts of these names to the store of the current data root.
inline bool AddStoreAccounts(std::initializer_list<const char*> names) {
  UserStoreHandle* store = nullptr;
  if (!SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite)) return false;
  bool ok = true;
  for (const char* name : names) {
    SMSUserRecord r{};
    SetRecordText(r.user_name, sizeof r.user_name, name);
    ok = SMSAddUser(store, r) && ok;
  }
  SMSCloseUserFile(store);
  return ok;
}

// A data root of its own with the program-wide flags cleared, the settings files named in it and
// the prompter and launcher installed for the test.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control::ProgramState& state = control::Program();
    state.unsaved_changes = false;
    state.changes_applied = false;
    state.sheet_closed = false;
    state.watch_thread_ended = false;
    state.queued_message_count = 0;
    control::SetLastRestartTrigger("");
    SMSIniSetFilename(parlen_ini());
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    quendal::IniFlushCache();
    control::SetProgramPrompter(&prompter_);
    control::SetProgramLauncher(&launcher_);
  }
  void TearDown() override {
    control::SetProgramPrompter(nullptr);
    control::SetProgramLauncher(nullptr);
    quendal::IniFlushCache();
  }
  std::string parlen_ini() const { return home_ / "PARLEN.INI"; }

  testing_support::TempDir home_;
  testing_support::ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  // One instance per test process: a service another test runs beside this one is not ours.
  testing_support::ScopedEnv instance_env_{"ZORVAT_INSTANCE",
                                           "control-model-test-" + std::to_string(::getpid())};
  ScriptedPrompter prompter_;
  RecordingLauncher launcher_;
};

// A service (the gateway, or the relay) run as the control program runs it, by the data root's
// own controller (never a systemd unit) from the programs beside the tests; stopped at the end of
// the scope. Use inside a ControlTest, whose data root and instance it takes.
class LocalService {
 public:
  explicit LocalService(ServiceKind kind) : kind_(kind) {}
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;
  ~LocalService() {
    if (!IsServiceRunning(kind_)) return;
    RequestServiceStop(kind_);
    if (!WaitForServiceStopped(kind_, std::chrono::seconds(30))) {
      const pid_t pid = static_cast<pid_t>(
          std::atol(testing_support::ReadFile(root_ + ServiceUnitName(kind_) + ".PID").c_str()));
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
  // What the service wrote, for a failure's message.
  std::string Output() const { return testing_support::ReadFile(ServiceOutputPath(kind_)); }

 private:
  ServiceKind kind_;
  std::string root_ = platform::DataRoot();
  testing_support::ScopedEnv controller_{"ZORVAT_SERVICE_CONTROLLER", "local"};
  testing_support::ScopedEnv programs_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
};

}  // namespace control_testing
