// kill -9 of the relay during 1,000 phone submissions: every confirmed message has its whole
// .MMS, its record and its notification file, and the gateway queue holds no half file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::string Hex(std::string_view bytes) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// One POST on a fresh connection; the answer body, empty when the relay did not answer whole.
std::string PostOnce(uint16_t port, const std::string& pdu, int n) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string body;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "POST / HTTP/1.0\r\nContent-Type: application/vnd.wap.mms-message\r\nX-MSISDN: +44770" +
        std::to_string(10000 + n) + "\r\nContent-Length: " + std::to_string(pdu.size()) +
        "\r\n\r\n" + pdu;
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buf[4096];
      ssize_t got;
      while ((got = ::recv(s, buf, sizeof buf, 0)) > 0) answer.append(buf, got);
      const size_t head = answer.find("\r\n\r\n");
      const size_t length = answer.find("Content-Length: ");
      if (head != std::string::npos && length != std::string::npos) {
        const size_t n_bytes = std::strtoul(answer.c_str() + length + 16, nullptr, 10);
        if (answer.size() - head - 4 == n_bytes) body = answer.substr(head + 4);
      }
    }
  }
  ::close(s);
  return body;
}

TEST(Mm1Crash, KilledDuringSubmissionsKeepsEveryConfirmedMessageWhole) {
  TempDir home;
  const uint16_t port = FreePort();
  WriteFile(home / "TOLVEX.INI", "[TOLVEX]\r\nWebPort=" + std::to_string(port) +
                                     "\r\nSMTPPort=" + std::to_string(FreePort()) +
                                     "\r\nPOP3Port=" + std::to_string(FreePort()) +
                                     "\r\nHostName=mms.test\r\nMSISDNHeader=X-MSISDN\r\n"
                                     "MSISDNHeaderGateways=127.0.0.1\r\n"
                                     // One SMS a push, so each file names its store id whole.
                                     "Nokia3510Compatible=No\r\n");
  ProgramRun relay("Tolvex", home.path(), TestInstance("p2pcrash"));
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(port); }, 30s)) << relay.Stderr();

  std::string pdu("\x8C\x80\x98T\0\x8D\x90\x89\x01\x81", 10);
  pdu += std::string("\x97+4477001/TYPE=PLMN;+4477003/TYPE=PLMN\0", 39);
  pdu += std::string("\x84\xA3", 2) + std::string(2000, 'b');

  std::mutex lock;
  std::vector<std::string> confirmed;
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int n = next++; n < 1000; n = next++) {
        const std::string body = PostOnce(port, pdu, n);
        const size_t at = body.find("\x92\x80\x8B");
        if (at == std::string::npos) continue;
        std::lock_guard<std::mutex> held(lock);
        confirmed.push_back(body.substr(at + 3, 20));
      }
    });
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> held(lock);
        return confirmed.size() >= 300;
      },
      120s));
  relay.KillHard();
  for (std::thread& t : clients) t.join();
  ASSERT_GE(confirmed.size(), 300u);
  ASSERT_LT(confirmed.size(), 1000u) << "the kill came after the last submission";

  // The queue: only whole files in sight.
  std::string queued;
  for (const platform::DirEntry& e : platform::ListDirectory(home / "Q/MMSQ__/", "*")) {
    if (e.is_dir || e.name[0] == '.') continue;
    const std::string text = ReadFile(home / ("Q/MMSQ__/" + e.name));
    EXPECT_EQ(text.rfind("[SMS]\r\n", 0), 0u) << e.name;
    EXPECT_NE(text.find("\r\nBinary=1\r\n"), std::string::npos) << e.name;
    queued += text;
  }
  for (const std::string& id : confirmed) {
    const std::string mms = ReadFile(home / ("TOLVEXDATA/" + id + ".MMS"));
    ASSERT_GT(mms.size(), 2000u) << id;
    EXPECT_EQ(mms.substr(0, 2), "\x8C\x84") << id;
    EXPECT_EQ(mms.substr(mms.size() - 2000), std::string(2000, 'b')) << id;
    const std::string ini = ReadFile(home / ("TOLVEXDATA/" + id + ".INI"));
    EXPECT_NE(ini.find("+4477001=Pending"), std::string::npos) << id;
    EXPECT_NE(ini.find("+4477003=Pending"), std::string::npos) << id;
    EXPECT_NE(ini.find("[NotifyPDU]"), std::string::npos) << id;
    // One notification for each of the two phones.
    const size_t first = queued.find(Hex(id));
    ASSERT_NE(first, std::string::npos) << id;
    EXPECT_NE(queued.find(Hex(id), first + 1), std::string::npos) << id;
  }
}

}  // namespace
