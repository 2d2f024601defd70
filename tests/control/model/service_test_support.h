// A throw-away data root for the control program's service tests: own instance, free ports in
// PARLEN.INI and TOLVEX.INI, the real programs beside the tests, a prompter that records every
// box, and a tear-down that stops whatever the test started. Tests that need the relay library
// bind it themselves: once loaded it stays in the process (it has unique symbols).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "control/model/command_switches.h"
#include "control/model/prompter.h"
#include "control/model/service_control.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/shared_block.h"
#include "runtime/service_control.h"
#include "runtime/shared_blocks.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace control_test {

using namespace testing_support;

// Answers questions from a script (No once it runs out) and keeps every text shown.
class RecordingPrompter : public control::Prompter {
 public:
  control::PromptAnswer Ask(const std::string& text, control::PromptButtons buttons,
                            control::PromptIcon) override {
    texts.push_back(text);
    if (buttons == control::PromptButtons::kOk) return control::PromptAnswer::kOk;
    if (answers.empty()) return control::PromptAnswer::kNo;
    control::PromptAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::vector<std::string> texts;
  std::deque<control::PromptAnswer> answers;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_port_ = FreePort();
    relay_port_ = FreePort();
    ASSERT_TRUE(platform::WriteWholeFile(
        home_ / "PARLEN.INI",
        "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) + "\r\n"));
    // Alert mails go to a closed loopback port, never by MX to the outside.
    ASSERT_TRUE(platform::WriteWholeFile(
        home_ / "TOLVEX.INI",
        "[TOLVEX]\r\nWebPort=" + std::to_string(relay_port_) + "\r\nSMTPPort=" +
            std::to_string(FreePort()) + "\r\nPOP3Port=" + std::to_string(FreePort()) +
            "\r\nRelayHost=127.0.0.1:" + std::to_string(FreePort()) + "\r\n"));
    control::SetProgramPrompter(&prompter_);
  }

  void TearDown() override {
    for (ServiceKind kind : {ServiceKind::kGateway, ServiceKind::kRelay}) {
      if (!IsServiceRunning(kind)) continue;
      RequestServiceStop(kind);
      if (!WaitForServiceStopped(kind, std::chrono::seconds(30))) {
        const pid_t pid = ServicePid(kind);
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    }
    control::UnbindRelayLibrary();
    control::SetProgramPrompter(nullptr);
  }

  // Runs the switches as the program would; every matched switch ends the program with 0.
  bool Switches(const std::vector<std::string>& args) {
    int code = -1;
    const bool matched = control::HandleCommandLineSwitches(args, &code);
    if (matched) {
      EXPECT_EQ(code, 0);
    }
    return matched;
  }

  // The pid the local controller last started the service under.
  pid_t ServicePid(ServiceKind kind) const {
    return static_cast<pid_t>(
        std::atol(ReadFile(home_ / (ServiceUnitName(kind) + ".PID")).c_str()));
  }

  std::string Output(ServiceKind kind) const { return ReadFile(ServiceOutputPath(kind)); }

  // The HTTP status curl gets from 127.0.0.1:port ("" when it gets none).
  std::string Curl(uint16_t port) const {
    const std::string out = home_ / "curl.out";
    platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions options;
    options.stdout_fd = fd.get();
    int code = -1;
    if (!platform::RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                               "10", "http://127.0.0.1:" + std::to_string(port) + "/"},
                              options, 20000, &code) ||
        code != 0)
      return "";
    return ReadFile(out);
  }

  // Waits until curl gets an answer from port.
  bool Answers(uint16_t port) const {
    return WaitFor([&] { return !Curl(port).empty() && Curl(port) != "000"; },
                   std::chrono::seconds(60));
  }

  std::string Trigger() const {
    std::string ini = ReadFile(home_ / "PARLEN.INI");
    const std::string key = "ConfigurationUpdateTriggerRestart=";
    const size_t at = ini.find(key);
    if (at == std::string::npos) return "";
    const size_t end = ini.find_first_of("\r\n", at);
    return ini.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
  }

  TempDir home_;
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  ScopedEnv instance_env_{"ZORVAT_INSTANCE", TestInstance("svc")};
  ScopedEnv program_dir_env_{"ZORVAT_PROGRAM_DIR", TestBinDir()};
  ScopedEnv controller_env_{"ZORVAT_SERVICE_CONTROLLER", "local"};
  RecordingPrompter prompter_;
  uint16_t web_port_ = 0;
  uint16_t relay_port_ = 0;
};

}  // namespace control_test
