// The SMSCs the benchmarks' roads end at: the Net::SMPP sink of the plug-in tests, run as a peer
// process, or the in-process sink.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace bench_support {

// The Net::SMPP sink SMSC of the plug-in tests as a child process: it answers every submit_sm at
// once; its "S n epoch" lines (one per submit_sm, all sessions) go to a file that is read on
// from where it was left.
class NetSmppSink {
 public:
  ~NetSmppSink() { Stop(); }
  bool Start(const std::string& output) {
    output_ = output;
    platform::UniqueFd out(
        ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0660));
    platform::SpawnOptions spawn;
    spawn.stdout_fd = out.get();
    const std::string script = std::string(ZORVAT_SOURCE_DIR) + "/tests/plugins/peers/smsc-sink.pl";
    if (!platform::SpawnProcess({"perl", script, "--port", "0", "--quiet"}, spawn, &pid_))
      return false;
    return WaitUntil(
        [&] {
          const std::string text = Output();
          const size_t at = text.find("listening ");
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          port_ = std::atoi(text.c_str() + at + 10);
          return true;
        },
        20000);
  }
  void Stop() {
    if (pid_ > 0) platform::KillProcessTree(pid_);
    pid_ = 0;
  }
  int port() const { return port_; }
  // Binds answered so far, over all sessions.
  int Binds() {
    Poll();
    return binds_;
  }
  // Reads new lines; returns the submit_sm count so far.
  int Poll() {
    std::ifstream in(output_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += line.size() + 1;
      if (line.rfind("BIND ", 0) == 0) ++binds_;
      if (line.rfind("S ", 0) != 0) continue;
      ++submits_;
      const size_t space = line.find(' ', 2);
      if (space != std::string::npos) last_ = std::max(last_, std::atof(line.c_str() + space + 1));
    }
    return submits_;
  }
  double last_epoch() const { return last_; }
  // CPU seconds of the sink and of its live sessions (one child process each): a sink busy near
  // all of a road's time is what bounds that road's delivered rate, whichever gateway runs it.
  double CpuSeconds() const {
    if (pid_ <= 0) return -1;
    double total = ProcessCpuSeconds(pid_);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
      if (parent != pid_) continue;
      const double child = ProcessCpuSeconds(std::atoi(name.c_str()));
      if (child > 0) total += child;
    }
    return total;
  }

 private:
  std::string Output() const {
    std::ifstream in(output_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string output_;
  pid_t pid_ = 0;
  int port_ = 0;
  size_t offset_ = 0;
  int submits_ = 0;
  int binds_ = 0;
  double last_ = 0;
};

// The SMSC a bench's road ends at: the Net::SMPP sink as a child process, or the in-process
// SmppSink, which answers far faster.
class RoadSink {
 public:
  explicit RoadSink(bool net_smpp) {
    if (!net_smpp) own_ = std::make_unique<SmppSink>(/*count_cpu=*/true);
  }
  // The Net::SMPP sink's lines go to output.
  bool Start(const std::string& output) { return own_ || net_.Start(output); }
  bool in_process() const { return own_ != nullptr; }
  int port() const { return own_ ? own_->port() : net_.port(); }
  int Binds() { return own_ ? static_cast<int>(own_->binds()) : net_.Binds(); }
  // submit_sm answered so far.
  int Poll() { return own_ ? static_cast<int>(own_->submits()) : net_.Poll(); }
  double last_epoch() const { return own_ ? own_->last_submit_epoch() : net_.last_epoch(); }
  double CpuSeconds() const { return own_ ? own_->cpu() : net_.CpuSeconds(); }

 private:
  NetSmppSink net_;
  std::unique_ptr<SmppSink> own_;
};

}  // namespace bench_support
