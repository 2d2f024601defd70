// Fixtures of the UCP and CIMD interface tests: a data root with one such interface and its
// thread, the plug-ins bound from the build, and an outside peer run as a child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/common/protocol_plugins.h"
#include "interface_test_support.h"
#include "logs/message_logs.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "plugins/plugin_test_support.h"
#include "queue/queue_file.h"
#include "smsc_test_support.h"
#include "support/test_support.h"

namespace ucp_cimd_testing {

using namespace std::chrono_literals;

inline bool BindPlugins() {
  static const bool bound = [] {
    testing_support::ScopedEnv dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
    return BindCorvish() != nullptr && BindUlvane() != nullptr;
  }();
  return bound;
}

// A data root whose interface Modem1 is "<prefix>127.0.0.1:<port>", and its thread.
class LinkHome {
 public:
  explicit LinkHome(std::string prefix) : prefix_(std::move(prefix)) {
    EXPECT_TRUE(BindPlugins());
    CloseOutLog();
    CloseInLog();
    SetQueueSyncMode(QueueSyncMode::kNone);
  }
  ~LinkHome() {
    threads.StopAll();
    CloseOutLog();
    CloseInLog();
    SetQueueSyncMode(QueueSyncMode::kGroupSyncfs);
  }
  LinkHome(const LinkHome&) = delete;
  LinkHome& operator=(const LinkHome&) = delete;

  void Configure(uint16_t port, const std::string& section_lines,
                 const std::string& global_lines = "") {
    name = prefix_ + "127.0.0.1:" + std::to_string(port);
    home.WriteIni("[PARLEN]\nModem1=" + name + "\nInitRetryDelay=0\nRetryDelay=0\n" + global_lines +
                  "[" + name + "]\nRoute1=*\n" + section_lines);
  }
  std::string Queue(const std::string& lines, const std::string& file_name = "") {
    return smsc_testing::QueueMessage(home.QueueDir(), smsc_testing::SmsFile(lines), file_name);
  }
  void Start() { threads.Start(1); }
  void Stop() { threads.StopAll(); }
  std::string OutLog() const { return smsc_testing::ReadOutLogs(home.dir()); }
  int QueuedFiles() const { return smsc_testing::CountFilesWithExtension(home.QueueDir(), ".REQ"); }
  bool WaitForOut(const std::string& needle, int count = 1,
                  std::chrono::milliseconds limit = 20s) const {
    return testing_support::WaitFor(
        [&] { return smsc_testing::CountOccurrences(OutLog(), needle) >= count; }, limit);
  }

  smsc_testing::GatewayHome home;
  smsc_testing::InterfaceThreads threads;
  std::string name;

 private:
  std::string prefix_;
};

// An outside program with its output in a file, killed with its group at the end.
class ChildPeer {
 public:
  ChildPeer(std::vector<std::string> argv, std::string output) : output_(std::move(output)) {
    platform::UniqueFd out(::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
    platform::SpawnOptions options;
    options.stdout_fd = out.get();
    options.stderr_fd = out.get();
    started_ = platform::SpawnProcess(argv, options, &pid_);
  }
  ~ChildPeer() {
    if (started_) platform::KillProcessTree(pid_);
  }
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;
  bool started() const { return started_; }
  std::string Output() const { return testing_support::ReadFile(output_); }

 private:
  std::string output_;
  pid_t pid_ = 0;
  bool started_ = false;
};

}  // namespace ucp_cimd_testing
