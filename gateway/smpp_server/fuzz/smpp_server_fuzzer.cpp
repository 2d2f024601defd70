// libFuzzer entry of the SMPP server's connection handling (built with ZORVAT_FUZZ=ON and
// clang++): each input is the byte stream of one client, fed through a socket pair into the
// whole session (login, submissions into a scratch queue, the session loop) up to its end.
// With SMPP_FUZZ_DEBUG set the debug log is written.
// libMordax.so is bound from ZORVAT_PROGRAM_DIR (default: beside this program).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "gateway/common/connection_activity.h"
#include "gateway/common/protocol_plugins.h"
#include "gateway/smpp_server/smpp_client_submissions.h"
#include "gateway/smpp_server/smpp_server_connections.h"
#include "plugins/mordax/smpp_pdu.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "queue/queue_walk.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"

namespace {

constexpr char kHome[] = "/tmp/zorvat-smpp-server-fuzz/";
constexpr size_t kMaxInput = 65536;
constexpr uint32_t kMarker = 0x7FFFFFF0;
std::string g_bind;
std::string g_marker;
uint64_t g_runs = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  setenv("ZORVAT_HOME", kHome, 0);
  const std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  setenv("ZORVAT_PROGRAM_DIR", (self + "/../bin/").c_str(), 0);
  (void)argv;
  std::filesystem::create_directories(kHome);
  std::ofstream(std::string(kHome) + "PARLEN.INI") << "[PARLEN]\r\nSMPPServerEnquireLink=0\r\n";
  SMSIniSetFilename(std::string(kHome) + "PARLEN.INI");
  Settings().debug = getenv("SMPP_FUZZ_DEBUG") != nullptr;
  LoadSqlLibrary();
  if (!BindMordax()) std::abort();
  Mordax().SMPPServerSetReceiveMessageCallback(SMPPServerReceiveMessageCallback);
  Mordax().SMPPServerSetActivityCallback(SmppServerActivityCallback);
  SetSmppServerTimingsForTests(0, 1);
  UserStoreHandle* h = nullptr;
  if (SMSOpenUserFile(&h, kUserStoreRead | kUserStoreWrite)) {
    SMSUserRecord r{};
    SetRecordText(r.user_name, sizeof r.user_name, "fuzz");
    SetRecordText(r.password, sizeof r.password, "fuzz");
    r.smpp_login_enabled = 1;
    SMSAddUser(h, r);
    SMSCloseUserFile(h);
  }
  mordax::Pdu bind;
  bind.command_id = mordax::kBindTransceiver;
  bind.system_id = "fuzz";
  bind.password = "fuzz";
  bind.interface_version = 0x34;
  bind.sequence_number = 1;
  mordax::EncodePdu(bind, g_bind);
  mordax::Pdu enquire;
  enquire.command_id = mordax::kEnquireLink;
  enquire.sequence_number = kMarker;
  mordax::EncodePdu(enquire, g_marker);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int buffer = 4 * int(kMaxInput);
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // An odd first byte starts the stream bound, so most inputs reach the session itself; the
  // closing enquire_link shows when the server has worked through the input.
  std::string stream = (data[0] & 1) ? g_bind : std::string();
  stream.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  stream += g_marker;
  std::thread server([sock = pair[0]] { InternalProcessSMPPConnection(sock, nullptr); });
  const ssize_t written = ::send(pair[1], stream.data(), stream.size(), MSG_NOSIGNAL);
  (void)written;
  mordax::PduReader reader;
  bool through = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!through && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pair[1], POLLIN, 0};
    if (::poll(&p, 1, 10) != 1) continue;
    char chunk[8192];
    const ssize_t n = ::recv(pair[1], chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reader.Feed(std::string_view(chunk, size_t(n)));
    mordax::Pdu pdu;
    while (reader.Next(pdu).status == mordax::DecodeStatus::kPdu)
      if (pdu.command_id == mordax::kEnquireLinkResp && pdu.sequence_number == kMarker)
        through = true;
  }
  ::shutdown(pair[1], SHUT_WR);
  server.join();  // the session ends at the end of input and closes pair[0]
  ::close(pair[1]);
  if (++g_runs % 1000 == 0) {
    std::error_code ec;
    std::filesystem::remove_all(std::string(kHome) + "Q", ec);
  }
  return 0;
}
