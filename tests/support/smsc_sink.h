// The Net::SMPP SMSC of the plug-in tests (tests/plugins/peers/smsc-sink.pl) run as a child
// process for tests of whole programs: "listening <port>", then one event line per PDU in a file.
// Needs ZORVAT_SOURCE_DIR, the source tree, defined for the test target.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace testing_support {

class SinkSmsc {
 public:
  SinkSmsc() = default;
  SinkSmsc(const SinkSmsc&) = delete;
  SinkSmsc& operator=(const SinkSmsc&) = delete;
  ~SinkSmsc() {
    if (pid_ > 0) platform::KillProcessTree(pid_);
  }
  // Starts the sink on a free port of 127.0.0.1 with the script's options; true once it listens.
  bool Start(const std::string& output, const std::vector<std::string>& options) {
    output_ = output;
    platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
    platform::SpawnOptions spawn;
    spawn.stdout_fd = out.get();
    std::vector<std::string> argv = {
        "perl", std::string(ZORVAT_SOURCE_DIR) + "/tests/plugins/peers/smsc-sink.pl", "--port",
        "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!platform::SpawnProcess(argv, spawn, &pid_)) return false;
    return WaitFor(
        [&] {
          const std::string text = ReadFile(output_);
          const size_t at = text.find("listening ");
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          port_ = static_cast<uint16_t>(std::atoi(text.c_str() + at + 10));
          return true;
        },
        std::chrono::seconds(20));
  }
  uint16_t port() const { return port_; }
  std::string Output() const { return ReadFile(output_); }
  // The event lines that begin with prefix, in order.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    const std::string text = Output();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      if (text.compare(pos, prefix.size(), prefix) == 0) out.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }
  bool WaitForLines(const std::string& prefix, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return WaitFor([&] { return Lines(prefix).size() >= n; }, limit);
  }

 private:
  std::string output_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

// The value of "key=" in an event line, up to the next blank; empty when absent.
inline std::string SinkField(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

}  // namespace testing_support
