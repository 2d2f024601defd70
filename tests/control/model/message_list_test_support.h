// Fixtures of the message-list tests: queue file texts, a launcher that records opens and
// edits, the Net::SMPP centre as a child process, and a page fetched with curl.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "control/model/control_test_support.h"
#include "control/model/launcher.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace control_testing {

// An outbound queue file as the gateway writes one; with retries, its retry block.
inline std::string QueueFileText(const std::string& recipient, const std::string& submit_user,
                                 unsigned retries = 0, const std::string& error = "") {
  std::string text =
      "[SMS]\r\nPhoneNumber=" + recipient + "\r\nData=Hello\r\nSubmitUser=" + submit_user + "\r\n";
  if (retries > 0) {
    text += "[ErrorDetail]\r\nRetryCount=" + std::to_string(retries) +
            "\r\nLastRetryTime=20261228120000\r\nLastErrorInfo=" + error + "\r\n";
  }
  return text;
}

// Records both ways of opening a file.
class EditingLauncher : public control::Launcher {
 public:
  bool Open(const std::string& path, const std::string& working_dir) override {
    opened.emplace_back(path, working_dir);
    return true;
  }
  bool Edit(const std::string& path) override {
    edited.push_back(path);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> opened;
  std::vector<std::string> edited;
};

#ifdef ZORVAT_SOURCE_DIR
// The Net::SMPP SMS centre of the plug-in tests on a free port; its event lines go to a file.
class SmppSink {
 public:
  ~SmppSink() {
    if (pid_ > 0) platform::KillProcessTree(pid_);
  }
  bool Start(const std::string& output, const std::vector<std::string>& options) {
    output_ = output;
    platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions spawn;
    spawn.stdout_fd = out.get();
    std::vector<std::string> argv = {
        "perl", std::string(ZORVAT_SOURCE_DIR) + "/tests/plugins/peers/smsc-sink.pl", "--port",
        "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!platform::SpawnProcess(argv, spawn, &pid_)) return false;
    return testing_support::WaitFor(
        [&] {
          const std::string text = Output();
          const size_t at = text.find("listening ");
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          port_ = static_cast<uint16_t>(std::atoi(text.c_str() + at + 10));
          return true;
        },
        std::chrono::seconds(20));
  }
  uint16_t port() const { return port_; }
  std::string Output() const { return testing_support::ReadFile(output_); }

 private:
  std::string output_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};
#endif

// The body curl gets for url ("" when it gets none).
inline std::string CurlPage(const testing_support::TempDir& dir, const std::string& url) {
  const std::string body = dir / "curl.out";
  int code = -1;
  if (!platform::RunProcess({"curl", "-s", "--max-time", "20", "-o", body, url},
                            platform::SpawnOptions{}, 30000, &code) ||
      code != 0)
    return {};
  return testing_support::ReadFile(body);
}

}  // namespace control_testing
