// Fixtures of the SMPP interface tests: a data root with one SMPP interface, the plug-in bound
// from the build, outside SMSC peers (Net::SMPP, node smpp) run as child processes, and a peer
// on the plug-in's codec that answers submits late so windows fill up.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "interface_test_support.h"
#include "logs/message_logs.h"
#include "plugins/mordax_test_support.h"
#include "plugins/plugin_test_support.h"
#include "queue/queue_file.h"
#include "smsc_test_support.h"
#include "support/test_support.h"

namespace smpp_testing {

using namespace std::chrono_literals;

// A data root whose interface Modem1 is "SMPP - 127.0.0.1:<port>", and its threads.
class SmppHome {
 public:
  SmppHome() {
    mordax_testing::Plugin();
    CloseOutLog();
    CloseInLog();
    SetQueueSyncMode(QueueSyncMode::kNone);
  }
  ~SmppHome() {
    threads.StopAll();
    CloseOutLog();
    CloseInLog();
    SetQueueSyncMode(QueueSyncMode::kGroupSyncfs);
  }
  SmppHome(const SmppHome&) = delete;
  SmppHome& operator=(const SmppHome&) = delete;

  void Configure(uint16_t port, const std::string& section_lines,
                 const std::string& global_lines = "") {
    name = "SMPP - 127.0.0.1:" + std::to_string(port);
    home.WriteIni("[PARLEN]\nModem1=" + name + "\nInitRetryDelay=0\nRetryDelay=0\n" + global_lines +
                  "[" + name + "]\nRoute1=*\n" + section_lines);
  }
  std::string Queue(const std::string& lines, const std::string& file_name = "") {
    return smsc_testing::QueueMessage(home.QueueDir(), smsc_testing::SmsFile(lines), file_name);
  }
  void Start() { threads.Start(1); }
  void Stop() { threads.StopAll(); }
  std::string OutLog() const { return smsc_testing::ReadOutLogs(home.dir()); }
  std::string InLog() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(home.dir())) {
      const std::string file = entry.path().filename().string();
      if (file.rfind("SMSIN-", 0) == 0) all += testing_support::ReadFile(entry.path().string());
    }
    return all;
  }
  int QueuedFiles() const { return smsc_testing::CountFilesWithExtension(home.QueueDir(), ".REQ"); }
  // Every file below the data root whose parent directory is dir_name.
  std::vector<std::string> FilesIn(const std::string& dir_name) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home.dir(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().parent_path().filename() == dir_name)
        out.push_back(it->path().string());
    }
    return out;
  }
  bool WaitForOut(const std::string& needle, int count = 1,
                  std::chrono::milliseconds limit = 20s) const {
    return testing_support::WaitFor(
        [&] { return smsc_testing::CountOccurrences(OutLog(), needle) >= count; }, limit);
  }

  smsc_testing::GatewayHome home;
  smsc_testing::InterfaceThreads threads;
  std::string name;
};

// Descriptors of this process that point into directory (claimed or open queue files).
inline int OpenFilesUnder(const std::string& directory) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.rfind(directory, 0) == 0) ++n;
  }
  return n;
}

// An outside SMSC peer that prints "listening <port>" and then one line per event.
class ScriptPeer {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& output_path) {
    output_ = output_path;
    if (!child_.Start(argv, output_path)) return false;
    const bool up = testing_support::WaitFor(
        [&] {
          const std::string text = Output();
          const size_t at = text.find("listening ");
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          port_ = static_cast<uint16_t>(std::atoi(text.c_str() + at + 10));
          return true;
        },
        20s);
    return up && port_ != 0;
  }
  uint16_t port() const { return port_; }
  std::string Output() const { return testing_support::ReadFile(output_); }
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> out;
    const std::string text = Output();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
      pos = end + 1;
    }
    return out;
  }
  bool WaitForLines(const std::string& prefix, size_t n, std::chrono::milliseconds limit = 20s) {
    return testing_support::WaitFor([&] { return Lines(prefix).size() >= n; }, limit);
  }

 private:
  plugin_testing::ChildProgram child_;
  std::string output_;
  uint16_t port_ = 0;
};

// The value of "key=" in an event line, up to the next blank.
inline std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// A codec peer whose submit answers come from a second thread a moment later, so that submits
// pile up as far as the gateway's window lets them. Tracks the most unanswered submits seen.
class LatePeer {
 public:
  explicit LatePeer(std::function<uint32_t(const mordax::Pdu&)> status = nullptr)
      : status_(std::move(status)) {
    peer_.Start([this](mordax_testing::Peer&, const mordax::Pdu& pdu) {
      if (pdu.command_id != mordax::kSubmitSm) return false;
      std::lock_guard lock(mutex_);
      if (dropping_) return true;
      pending_.push_back(pdu);
      ++submits_;
      max_unanswered_ = std::max(max_unanswered_, pending_.size());
      texts_[pdu.short_message]++;
      if (drop_after_ > 0 && submits_ == drop_after_) {
        dropping_ = true;
        pending_.clear();
        peer_.Drop();
      }
      return true;
    });
    answerer_ = std::thread([this] {
      while (!stop_) {
        std::vector<mordax::Pdu> batch;
        {
          std::lock_guard lock(mutex_);
          batch.swap(pending_);
          if (dropping_ && !peer_.connected()) dropping_ = false;
        }
        for (const mordax::Pdu& pdu : batch) {
          const uint32_t status = status_ ? status_(pdu) : 0;
          peer_.Answer(pdu, status, status ? "" : "S" + std::to_string(pdu.sequence_number));
        }
        std::this_thread::sleep_for(2ms);  // the "moment later"; not a synchronisation
      }
    });
  }
  ~LatePeer() {
    stop_ = true;
    answerer_.join();
    peer_.Stop();
  }
  uint16_t port() const { return peer_.port(); }
  // Drops the connection, without answering, once the n-th submit arrived.
  void DropAfter(size_t n) {
    std::lock_guard lock(mutex_);
    drop_after_ = n;
  }
  size_t max_unanswered() {
    std::lock_guard lock(mutex_);
    return max_unanswered_;
  }
  size_t submits() {
    std::lock_guard lock(mutex_);
    return submits_;
  }
  std::map<std::string, int> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  mordax_testing::Peer& peer() { return peer_; }

 private:
  std::function<uint32_t(const mordax::Pdu&)> status_;
  mordax_testing::Peer peer_;
  std::mutex mutex_;
  std::vector<mordax::Pdu> pending_;
  size_t max_unanswered_ = 0;
  size_t submits_ = 0;
  size_t drop_after_ = 0;
  bool dropping_ = false;
  std::map<std::string, int> texts_;
  std::atomic<bool> stop_{false};
  std::thread answerer_;
};

}  // namespace smpp_testing
