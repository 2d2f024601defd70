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
