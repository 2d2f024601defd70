// Fixture of the web server tests: a data root with PARLEN.INI, the real listener thread on
// 127.0.0.1:0, and a small HTTP client that can bind another loopback source address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gateway/common/startup_tables.h"
#include "gateway/web/web_request.h"
#include "gateway/web/web_server.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "quendal/message_id_store.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "runtime/thread_registry.h"
#include "support/test_support.h"
#include "support/web_test_support.h"

namespace web_server_testing {

using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

// A real server runs inside the test process and is driven over loopback TCP. The fixture builds a
// temporary data root and fresh settings, writes the ini files, and then starts the listener
// thread on a port the system picks. Client sends raw bytes and cuts replies out of a buffer that
// outlives each call, so one connection can carry several requests. Settings, start-up tables and
// logs are process-wide, so set-up resets them before the thread starts, and tear-down waits for
// the server's threads to end before it closes the socket and restores them.
struct HttpReply {
  // Stays 0 when no whole response arrived, so a test that compares the status also fails on a
  // timeout.
  int status = 0;
  std::string header;
  std::string body;
  bool ok = false;  // a whole response arrived
};

// One client connection to the server under test.
class Client {
 public:
  explicit Client(uint16_t port, const char* source = nullptr) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }
  // Takes the bytes as they are, which lets tests send malformed or unfinished requests.
  bool Send(std::string_view bytes) { return web_testing::WriteAll(fd_.get(), bytes); }

  // Reads one response (Content-Length framed, else up to the close).
  HttpReply Read(int timeout_ms = 20000) {
    HttpReply reply;
    while (true) {
      // The search starts at the front of the buffer after each recv, because the blank line may
      // arrive split over two chunks.
      size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        reply.header = buffer_.substr(0, end + 4);
        std::string lower = reply.header;
        // Lowering the case keeps the length, so an offset found in the copy also fits the
        // original header.
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        size_t cl = lower.find("content-length:");
        size_t length = std::string::npos;
        if (cl != std::string::npos) length = std::stoul(reply.header.substr(cl + 15));
        // With the blank line at 100 and a length of 5, the body is whole once 109 bytes are
        // buffered.
        if (length != std::string::npos && buffer_.size() >= end + 4 + length) {
          reply.body = buffer_.substr(end + 4, length);
          // Bytes behind this response stay in the buffer and begin the next Read.
          buffer_.erase(0, end + 4 + length);
          break;
        }
      }
      // The timeout applies to each wait for data, not to the response as a whole.
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) != 1) return reply;
      char chunk[16384];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        // A reply without Content-Length is ended by the close, so the rest of the buffer is its
        // body.
        if (end != std::string::npos) {
          reply.body = buffer_.substr(end + 4);
          buffer_.clear();
          break;
        }
        return reply;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    reply.ok = true;
    // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the digits start at offset 9.
    if (reply.header.size() > 12) reply.status = std::atoi(reply.header.c_str() + 9);
    return reply;
  }
  HttpReply Get(const std::string& target, const std::string& extra_headers = "",
                bool keep_alive = true) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
    if (!keep_alive) request += "Connection: close\r\n";
    request += "\r\n";
    if (!Send(request)) return {};
    return Read();
  }
  // True when the server closed the connection (nothing more arrives).
  bool ClosedByPeer(int timeout_ms = 5000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char c;
    // MSG_PEEK leaves a byte that did arrive for the next Read. Only an orderly close gives 0; a
    // reset gives -1 and so false.
    return ::recv(fd_.get(), &c, 1, MSG_PEEK) == 0;
  }

 private:
  platform::UniqueFd fd_;
  bool connected_ = false;
  std::string buffer_;
};

// The data root, the settings and the real listener thread on 127.0.0.1:0.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = Settings();
    Settings() = GatewaySettings{};
    Settings().debug = true;
    ResetDebugLogForTests();
    CloseLogs();
    ResetStopFlagForTests();
    std::filesystem::create_directories(home_.path() + "/prog/HTML");
    // The ini files and start-up tables must be in place before the listener thread below can
    // accept a connection that uses them.
    SetIni("");
    SetFailedLoginDelayUnitForTests(20);
    // Counted before the listener starts, so that falling back to this number means the listener
    // has ended too.
    baseline_threads_ = GetRunningThreadCount();
    listener_ = web_testing::ListenLoopback(port_);
    // The thread gets the bare descriptor; listener_ keeps ownership and closes it in TearDown,
    // after the wait for the threads.
    int sock = listener_.get();
    ASSERT_TRUE(StartFramedThread("ThreadListenForConnections",
                                  [sock] { ThreadListenForConnections(sock); }));
  }
  void TearDown() override {
    SetStopFlag();
    // Every connection thread ends on the stop flag; nothing of this test may outlive it.
    EXPECT_TRUE(WaitFor([&] { return GetRunningThreadCount() <= baseline_threads_; },
                        std::chrono::seconds(30)));
    ResetStopFlagForTests();
    listener_.reset();
    FreeStartupTables(GetStartupTables());
    SetFailedLoginDelayUnitForTests(1000);
    Settings() = saved_settings_;
    ResetDebugLogForTests();
    CloseLogs();
  }

  // Files the logs and stores keep open belong to one data root.
  static void CloseLogs() {
    CloseWebLog();
    CloseOutLog();
    CloseInLog();
    CloseUserSmsLog();
    SMSCMessageIdCloseStore();
  }

  // Writes PARLEN.INI ([PARLEN] keys first, then any further sections) and rebuilds the
  // start-up tables from it.
  void SetIni(const std::string& parlen_keys, const std::string& more_sections = "") {
    // Further sections are appended directly, so parlen_keys must end with a line break of its
    // own.
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n" + parlen_keys + more_sections);
    WriteFile(home_ / "TOLVEX.INI", tolvex_);
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    // Drops cached ini values, so the tables below are built from the text just written.
    SMSIniFlushCache();
    StartupTables& tables = GetStartupTables();
    FreeStartupTables(tables);
    BuildClientAddressLists(tables);
    ReadExtraHttpArgList(tables);
  }
  // Takes effect with the next SetIni, which writes the file.
  void SetTolvexIni(const std::string& text) { tolvex_ = text; }

  std::string Home() const { return home_.dir(); }
  std::string QueueDir() const { return home_.dir() + "Q/"; }
  std::string DebugLogText() const { return ReadFile(home_ / "SMSDEBUG.LOG"); }

  // Every queue file below dir (relative paths, sorted).
  static std::vector<std::string> FilesBelow(const std::string& dir, const std::string& ext) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string name = it->path().filename().string();
      // Names that begin with a dot are left out of the count.
      if (name[0] == '.') continue;
      // An empty ext matches every remaining name.
      if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    // Directory order is arbitrary; sorting lets tests rely on "-2-1.req" coming before
    // "-2-2.req".
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must be declared before the two environment members, whose initialisers use its path.
  TempDir home_;
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR", home_.path() + "/prog/"};
  std::string tolvex_ = "[TOLVEX]\r\n";
  GatewaySettings saved_settings_;
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  uint32_t baseline_threads_ = 0;
};

}  // namespace web_server_testing
