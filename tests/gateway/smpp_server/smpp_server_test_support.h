// Fixture of the SMPP server tests: a data root with PARLEN.INI and accounts, libMordax.so bound
// from the build, the real listener thread on 127.0.0.1:0, and an ESME that speaks through the
// plug-in's codec so a test controls every PDU and every answer.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/common/connection_activity.h"
#include "gateway/common/protocol_plugins.h"
#include "gateway/common/user_state.h"
#include "gateway/smpp_server/smpp_client_submissions.h"
#include "gateway/smpp_server/smpp_server_connections.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "platform/unique_fd.h"
#include "plugins/mordax/smpp_pdu.h"
#include "plugins/plugin_test_support.h"
#include "quendal/ini_access.h"
#include "quendal/message_id_store.h"
#include "quendal/user_store.h"
#include "queue/queue_walk.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "runtime/thread_registry.h"
#include "support/test_support.h"
#include "support/web_test_support.h"

namespace smpp_server_testing {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

// libMordax.so and libSarvoq.so bound from the build's installation directory, once.
inline const MordaxEntryPoints& Plugin() {
  static const bool bound = [] {
    ScopedEnv dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
    LoadSqlLibrary();
    return BindMordax() != nullptr;
  }();
  EXPECT_TRUE(bound) << "libMordax.so not found in " << plugin_testing::BinDir();
  return Mordax();
}

// An ESME on a plain socket speaking through the codec. PDUs that are not the awaited answer
// (deliveries, unbinds) are kept in order for the test; enquire_link is answered at once.
class Esme {
 public:
  explicit Esme(uint16_t port) {
    fd_ = plugin_testing::Connect(port);
    if (fd_) {
      int one = 1;
      ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The client's own port, which names its session flag file.
  uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &size);
    return ntohs(addr.sin_port);
  }

  bool SendRaw(std::string_view bytes) { return web_testing::WriteAll(fd_.get(), bytes); }
  // Sends a PDU; a request without a sequence number gets the next one. Returns the sequence.
  uint32_t Send(mordax::Pdu pdu) {
    if (pdu.sequence_number == 0) pdu.sequence_number = next_sequence_++;
    std::string bytes;
    if (!mordax::EncodePdu(pdu, bytes)) return 0;
    return SendRaw(bytes) ? pdu.sequence_number : 0;
  }
  void Answer(const mordax::Pdu& request, uint32_t status) {
    mordax::Pdu r;
    r.command_id = request.command_id | mordax::kResponseBit;
    r.command_status = status;
    r.sequence_number = request.sequence_number;
    Send(r);
  }

  // The next PDU from the server (kept ones first), or none within timeout_ms / on close.
  std::optional<mordax::Pdu> Next(int timeout_ms = 10000) {
    if (!kept_.empty()) {
      mordax::Pdu p = kept_.front();
      kept_.pop_front();
      return p;
    }
    return Read(timeout_ms);
  }
  // Sends a request and waits for the PDU answering it; everything else is kept.
  std::optional<mordax::Pdu> Request(mordax::Pdu pdu, int timeout_ms = 10000) {
    const uint32_t sequence = Send(std::move(pdu));
    if (!sequence) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count());
      if (left <= 0) return std::nullopt;
      std::optional<mordax::Pdu> p = Read(left);
      if (!p) return std::nullopt;
      if ((p->command_id & mordax::kResponseBit) && p->sequence_number == sequence) return p;
      kept_.push_back(*p);
    }
  }
  // Binds; the bind response's status, or -1 when none came.
  int64_t Bind(uint32_t command, const std::string& user, const std::string& password,
               int timeout_ms = 10000) {
    mordax::Pdu bind;
    bind.command_id = command;
    bind.system_id = user;
    bind.password = password;
    bind.interface_version = 0x34;
    std::optional<mordax::Pdu> r = Request(bind, timeout_ms);
    return r ? int64_t(r->command_status) : -1;
  }
  static mordax::Pdu SubmitPdu(const std::string& sender, const std::string& recipient,
                               const std::string& short_message, uint8_t esm_class = 0,
                               uint8_t data_coding = 0, uint8_t registered_delivery = 0) {
    mordax::Pdu p;
    p.command_id = mordax::kSubmitSm;
    p.source_addr = sender;
    p.destination_addr = recipient;
    p.short_message = short_message;
    p.esm_class = esm_class;
    p.data_coding = data_coding;
    p.registered_delivery = registered_delivery;
    return p;
  }
  // A submit_sm of GSM text (given as ASCII); its response or none.
  std::optional<mordax::Pdu> Submit(const std::string& recipient, const std::string& text,
                                    const std::string& sender = "12345") {
    return Request(SubmitPdu(sender, recipient, text));
  }
  void Unbind() {
    mordax::Pdu p;
    p.command_id = mordax::kUnbind;
    Request(p, 5000);
  }
  void Close() { fd_.reset(); }
  // True when the server closed the connection within timeout_ms (nothing else arriving).
  bool ClosedByServer(int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<mordax::Pdu> p = Read(50);
      if (closed_) return true;
      if (p) kept_.push_back(*p);
    }
    return closed_;
  }
  bool closed() const { return closed_; }
  // The answers to enquire_link this client sent by itself.
  bool answer_enquire_links = true;

 private:
  std::optional<mordax::Pdu> Read(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      mordax::Pdu pdu;
      mordax::DecodeResult r = reader_.Next(pdu);
      if (r.status == mordax::DecodeStatus::kPdu || r.status == mordax::DecodeStatus::kBadBody) {
        if (pdu.command_id == mordax::kEnquireLink && answer_enquire_links) {
          Answer(pdu, 0);
          continue;
        }
        return pdu;
      }
      if (r.status == mordax::DecodeStatus::kBadFrame) {
        ADD_FAILURE() << "server sent a bad PDU stream: " << r.error;
        return std::nullopt;
      }
      if (closed_ || !fd_) return std::nullopt;
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count());
      if (left < 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, left) != 1) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      reader_.Feed(std::string_view(chunk, size_t(n)));
    }
  }

  platform::UniqueFd fd_;
  mordax::PduReader reader_;
  std::deque<mordax::Pdu> kept_;
  uint32_t next_sequence_ = 1;
  bool closed_ = false;
};

// The data root, the settings, the accounts and the real listener thread on 127.0.0.1:0.
class SmppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = Settings();
    Settings() = GatewaySettings{};
    Settings().debug = true;
    ResetDebugLogForTests();
    CloseLogs();
    ResetStopFlagForTests();
    SetIni("");
    ASSERT_NE(Plugin().SMPPServerWaitForLogin, nullptr);
    Plugin().SMPPServerSetReceiveMessageCallback(SMPPServerReceiveMessageCallback);
    Plugin().SMPPServerSetActivityCallback(SmppServerActivityCallback);
    SetSmppServerTimingsForTests(10, 120);
    ResetSmppFailedLoginCountForTests();
    baseline_threads_ = GetRunningThreadCount();
    StartServer();
  }
  void TearDown() override {
    StopServer();
    Settings() = saved_settings_;
    SetSmppServerTimingsForTests(1000, 120);
    ResetDebugLogForTests();
    CloseLogs();
  }

  void StartServer() {
    listener_ = web_testing::ListenLoopback(port_);
    const int sock = listener_.get();
    ASSERT_TRUE(StartFramedThread("ThreadListenForSMPPConnections",
                                  [sock] { ThreadListenForSMPPConnections(sock); }));
  }
  // Stops every thread of the server and waits for them; nothing may outlive the test.
  void StopServer() {
    SetStopFlag();
    EXPECT_TRUE(WaitFor([&] { return GetRunningThreadCount() <= baseline_threads_; },
                        std::chrono::seconds(30)));
    ResetStopFlagForTests();
    listener_.reset();
  }

  static void CloseLogs() {
    CloseWebLog();
    CloseOutLog();
    CloseInLog();
    CloseUserSmsLog();
    SMSCMessageIdCloseStore();
  }

  // PARLEN.INI: [PARLEN] keys, then further sections.
  void SetIni(const std::string& parlen_keys, const std::string& more_sections = "") {
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n" + parlen_keys + more_sections);
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n");
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    SMSIniFlushCache();
  }

  // Adds (or replaces) an account of the user store.
  static void AddAccount(const std::string& name, const std::string& password = "secret",
                         bool smpp = true, const std::string& throttle = "",
                         const std::string& allowed_addresses = "",
                         const std::string& forced_sender = "") {
    UserStoreHandle* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, kUserStoreRead | kUserStoreWrite), 0);
    SMSUserRecord r{};
    SetRecordText(r.user_name, sizeof r.user_name, name);
    SetRecordText(r.password, sizeof r.password, password);
    r.smpp_login_enabled = smpp ? 1 : 0;
    SetRecordText(r.throttle, sizeof r.throttle, throttle);
    SetRecordText(r.allowed_addresses, sizeof r.allowed_addresses, allowed_addresses);
    SetRecordText(r.forced_sender, sizeof r.forced_sender, forced_sender);
    EXPECT_NE(SMSAddUser(h, r), 0);
    SMSCloseUserFile(h);
  }
  static void DeleteAccount(const std::string& name) {
    UserStoreHandle* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, kUserStoreRead | kUserStoreWrite), 0);
    SMSDeleteUser(h, name);
    SMSCloseUserFile(h);
  }

  std::string Home() const { return home_.dir(); }
  std::string QueueDir() const { return home_.dir() + "Q/"; }
  std::string DebugLogText() const { return ReadFile(home_ / "SMSDEBUG.LOG"); }
  bool DebugLogHas(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return WaitFor([&] { return DebugLogText().find(text) != std::string::npos; }, timeout);
  }
  std::string FlagDir() const { return home_.dir() + "SMPPData/ActiveUsers/"; }

  // Every file below dir whose name ends in ext (relative paths, sorted; hidden ones skipped).
  static std::vector<std::string> FilesBelow(const std::string& dir, const std::string& ext) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (std::error_code vanished; !it->is_regular_file(vanished)) continue;
      const std::string name = it->path().filename().string();
      if (name[0] == '.') continue;
      if (name.size() >= ext.size() &&
          name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
        // The server may delete the file between the listing and this call.
        std::error_code gone;
        const std::filesystem::path relative = std::filesystem::relative(it->path(), dir, gone);
        if (!gone) out.push_back(relative.string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> QueuedFiles() const { return FilesBelow(QueueDir(), ".req"); }
  std::vector<std::string> FlagFiles() const { return FilesBelow(FlagDir(), ".FLG"); }

  // Puts a queue file into the account's queue the way the inbound side writes one: under a
  // hidden name first, then renamed into place.
  static std::string QueueForAccount(const std::string& account, const std::string& name,
                                     const std::string& content) {
    const std::string dir = GetUserQueueDirectory(account);
    std::filesystem::create_directories(dir);
    WriteFile(dir + "." + name + ".tmp", content);
    std::filesystem::rename(dir + "." + name + ".tmp", dir + name);
    return dir + name;
  }

  TempDir home_;
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR", plugin_testing::BinDir()};
  GatewaySettings saved_settings_;
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  uint32_t baseline_threads_ = 0;
};

}  // namespace smpp_server_testing
