// kill -9 of the relay during 1,000 phone submissions: every confirmed message has its whole
// .MMS, its record and its notification file, and the gateway queue holds no half file; after
// the restart no stored message lacks its record and no notification names a missing one.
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

// Each byte becomes two upper-case digits, high half first, so "2" (0x32) gives "32". The unsigned
// char keeps a byte of 0x80 or more from becoming a negative index. The crash test looks for store
// ids in the queue files in this form.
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
  // Each failure below leaves body empty, so a caller sees a refused connection, a short send and
  // a cut answer alike.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each wait for data to ten seconds, so a relay that stops answering cannot hold a client
  // thread, and the join on it, for good.
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string body;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Each n makes its own sender: n = 7 submits as +4477010007.
    const std::string request =
        "POST / HTTP/1.0\r\nContent-Type: application/vnd.wap.mms-message\r\nX-MSISDN: +44770" +
        std::to_string(10000 + n) + "\r\nContent-Length: " + std::to_string(pdu.size()) +
        "\r\n\r\n" + pdu;
    // The relay may die while the request is being written. Without MSG_NOSIGNAL the broken
    // connection would raise SIGPIPE and end the test program instead of failing this one call.
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      // Reading goes on until the relay closes the connection (0) or an error or the timeout comes
      // (-1). What had arrived by then is judged below.
      std::string answer;
      char buf[4096];
      ssize_t got;
      while ((got = ::recv(s, buf, sizeof buf, 0)) > 0) answer.append(buf, got);
      const size_t head = answer.find("\r\n\r\n");
      const size_t length = answer.find("Content-Length: ");
      if (head != std::string::npos && length != std::string::npos) {
        // 16 is the length of "Content-Length: ". strtoul stops at the CR after the digits.
        const size_t n_bytes = std::strtoul(answer.c_str() + length + 16, nullptr, 10);
        // The 4 is the blank line's CRLF CRLF. Only a body of just the announced length is
        // returned, so an answer cut short by the kill never counts as a confirmation.
        if (answer.size() - head - 4 == n_bytes) body = answer.substr(head + 4);
      }
    }
  }
  ::close(s);
  return body;
}

// An m-send-req to the phones of to (a To value with its NUL) whose body is one text part of
// size 'b' bytes, its last bytes.
std::string SendReq(const std::string& to, size_t size) {
  // The length 10 is given because the literal holds a NUL after the T, where a plain C string
  // would end.
  std::string pdu("\x8C\x80\x98T\0\x8D\x90\x89\x01\x81", 10);
  pdu += "\x97" + to;
  // One part, whose headers take one byte. The part's data length, that one byte (0x83) and the
  // data follow in the return statement.
  pdu += std::string("\x84\xA3\x01\x01", 4);
  std::string length;
  // Seven bits a byte, highest group first, with the top bit set on all but the last byte. Each
  // turn puts its group in front: 2000 gives 0x50, then 0x8F before it, so the bytes are 8F 50.
  // The test on length.empty() makes a size of 0 still write one zero byte.
  for (size_t n = size; length.empty() || n != 0; n >>= 7) {
    length.insert(length.begin(), static_cast<char>((n & 0x7F) | (length.empty() ? 0 : 0x80)));
  }
  return pdu + length + "\x83" + std::string(size, 'b');
}

// The relay on port, phones identified by X-MSISDN from 127.0.0.1; one SMS a push, so each
// queue file names its store id whole.
void WriteSettings(const TempDir& home, uint16_t port) {
  // The mail ports are picked afresh too, so that relays of tests running side by side do not meet
  // on a fixed port.
  WriteFile(home / "TOLVEX.INI", "[TOLVEX]\r\nWebPort=" + std::to_string(port) +
                                     "\r\nSMTPPort=" + std::to_string(FreePort()) +
                                     "\r\nPOP3Port=" + std::to_string(FreePort()) +
                                     "\r\nHostName=mms.test\r\nMSISDNHeader=X-MSISDN\r\n"
                                     "MSISDNHeaderGateways=127.0.0.1\r\n"
                                     "Nokia3510Compatible=No\r\n");
}

// Eight client threads submit while the main thread waits for 300 confirmations and kills the
// relay. The files are judged as the kill left them, with no second start that could repair
// anything.
TEST(Mm1Crash, KilledDuringSubmissionsKeepsEveryConfirmedMessageWhole) {
  TempDir home;
  const uint16_t port = FreePort();
  WriteSettings(home, port);
  ProgramRun relay("Tolvex", home.path(), TestInstance("p2pcrash"));
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(port); }, 30s)) << relay.Stderr();

  // 38 bytes: two addresses of 18, the semicolon and the closing NUL that SendReq expects its
  // caller to supply.
  const std::string pdu =
      SendReq(std::string("+4477001/TYPE=PLMN;+4477003/TYPE=PLMN\0", 38), 2000);

  // Guards confirmed, which the clients append to while the main thread reads its size.
  std::mutex lock;
  std::vector<std::string> confirmed;
  // Hands out the submission numbers: each client takes the next one, so none is sent twice.
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int n = next++; n < 1000; n = next++) {
        const std::string body = PostOnce(port, pdu, n);
        // These three bytes come right before the message id in an accepted confirmation, and the
        // id starts with the 20 characters of the store id. A refusal or an empty body lacks them
        // and is passed over.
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
  // The clients are still submitting here. With the relay gone their connections fail, so they run
  // through the numbers left up to 1000 and end by themselves; the joins need no stop flag.
  relay.KillHard();
  for (std::thread& t : clients) t.join();
  // All clients have ended, so from here on confirmed is read without the lock.
  ASSERT_GE(confirmed.size(), 300u);
  ASSERT_LT(confirmed.size(), 1000u) << "the kill came after the last submission";

  // The queue: only whole files in sight.
  std::string queued;
  for (const platform::DirEntry& e : platform::ListDirectory(home / "Q/MMSQ__/", "*")) {
    // Names with a leading dot do not count as files in sight, so a file still being written under
    // such a name is no failure.
    if (e.is_dir || e.name[0] == '.') continue;
    const std::string text = ReadFile(home / ("Q/MMSQ__/" + e.name));
    // rfind with position 0 can match only at the start, which makes this a test for the first
    // line.
    EXPECT_EQ(text.rfind("[SMS]\r\n", 0), 0u) << e.name;
    EXPECT_NE(text.find("\r\nBinary=1\r\n"), std::string::npos) << e.name;
    // All queue files are joined into one text, so that each id can be searched for without
    // knowing its file's name.
    queued += text;
  }
  for (const std::string& id : confirmed) {
    const std::string mms = ReadFile(home / ("TOLVEXDATA/" + id + ".MMS"));
    // Must stop the test on failure: with fewer than 2000 bytes the subtraction two lines below
    // would wrap round and substr would throw.
    ASSERT_GT(mms.size(), 2000u) << id;
    EXPECT_EQ(mms.substr(0, 2), "\x8C\x84") << id;
    // The part is the end of the submitted PDU, so a file cut anywhere has fewer than 2000 of
    // these bytes and its last 2000 reach back into the headers.
    EXPECT_EQ(mms.substr(mms.size() - 2000), std::string(2000, 'b')) << id;
    const std::string ini = ReadFile(home / ("TOLVEXDATA/" + id + ".INI"));
    EXPECT_NE(ini.find("+4477001=Pending"), std::string::npos) << id;
    EXPECT_NE(ini.find("+4477003=Pending"), std::string::npos) << id;
    EXPECT_NE(ini.find("[NotifyPDU]"), std::string::npos) << id;
    // One notification for each of the two phones.
    const size_t first = queued.find(Hex(id));
    // The second search starts one past the first hit and so needs a second occurrence, the push
    // to the other phone.
    ASSERT_NE(first, std::string::npos) << id;
    EXPECT_NE(queued.find(Hex(id), first + 1), std::string::npos) << id;
  }
}

// The store ids the content locations of the gateway queue's pushes name.
std::vector<std::string> NotifiedStoreIds(const std::string& queue) {
  std::vector<std::string> ids;
  for (const platform::DirEntry& e : platform::ListDirectory(queue, "*")) {
    if (e.is_dir || e.name[0] == '.') continue;
    // The name is appended as it is, so queue must end with a slash.
    const std::string text = ReadFile(queue + e.name);
    const size_t at = text.find("\r\nData=");
    if (at == std::string::npos) continue;
    // 7 is the length of CR LF "Data=". If no line end follows, npos less the offset is still more
    // than what remains, and substr takes everything to the end.
    const std::string hex = text.substr(at + 7, text.find("\r\n", at + 7) - at - 7);
    std::string bytes;
    // Undoes the hex two digits at a time. The i + 1 bound drops a lone last digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    // The 20 characters before the suffix are the store id, such as 20240101/01/0000ABCD. The
    // check on end keeps the subtraction from wrapping, and a push without such a location adds
    // nothing.
    const size_t end = bytes.find(".MMS?id=");
    if (end != std::string::npos && end >= 20) ids.push_back(bytes.substr(end - 20, 20));
  }
  return ids;
}

// Four starts on one data directory with three kills between them. Round 0 finds an empty store;
// rounds 1 to 3 look at what the start made of the kill before it.
TEST(Mm1Crash, RestartAfterAKillLeavesNoMessageWithoutRecordNorItsNotification) {
  TempDir home;
  // Port, settings and home are set once outside the loop, so each new relay takes over the store
  // of the one killed.
  const uint16_t port = FreePort();
  WriteSettings(home, port);
  const std::string pdu = SendReq(std::string("+4477001/TYPE=PLMN\0", 19), 20000);

  // Three kills, each checked at the next start.
  for (int round = 0; round <= 3; ++round) {
    ProgramRun relay("Tolvex", home.path(), TestInstance("p2prestart"));
    ASSERT_TRUE(relay.Start());
    ASSERT_TRUE(WaitFor([&] { return CanConnect(port); }, 30s)) << relay.Stderr();
    // What the last kill left is gone before the port opens.
    const std::string data = home / "TOLVEXDATA/";
    // Ids are collected relative to TOLVEXDATA as day/hour/name, the same form NotifiedStoreIds
    // returns.
    std::vector<std::string> stored;
    // Day directories begin with the year, so "2*" leaves out other entries of the data directory.
    for (const platform::DirEntry& day : platform::ListDirectory(data, "2*")) {
      for (const platform::DirEntry& hour : platform::ListDirectory(data + day.name + "/", "*")) {
        if (hour.name == "." || !hour.is_dir) continue;
        const std::string dir = day.name + "/" + hour.name + "/";
        for (const platform::DirEntry& e : platform::ListDirectory(data + dir, "*.MMS")) {
          stored.push_back(dir + e.name.substr(0, e.name.size() - 4));
        }
      }
    }
    // Here the message is given and its record must exist. For the notified ids below both files
    // must exist.
    for (const std::string& id : stored) {
      EXPECT_TRUE(platform::StatPath(data + id + ".INI").exists) << id << " round " << round;
    }
    for (const std::string& id : NotifiedStoreIds(home / "Q/MMSQ__/")) {
      EXPECT_TRUE(platform::StatPath(data + id + ".INI").exists) << id << " round " << round;
      EXPECT_TRUE(platform::StatPath(data + id + ".MMS").exists) << id << " round " << round;
    }
    // The last start is only checked, so the loop makes three kills and not four.
    if (round == 3) break;

    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
      clients.emplace_back([&, t] {
        // Thread t sends t, t + 8, t + 16 and so on: thread 3 sends 3, 11, 19. No two threads
        // share a sender number in a round.
        for (int n = t; !stop; n += 8) {
          // Counts any whole answer with a body and does not look at its status.
          if (!PostOnce(port, pdu, n).empty()) ++answered;
        }
      });
    }
    ASSERT_TRUE(WaitFor([&] { return answered >= 100; }, 120s));
    // The kill comes before stop is set, so it hits a relay with submissions under way. The client
    // loops have no upper bound, so stop must be set before the joins or they would never return.
    relay.KillHard();
    stop = true;
    for (std::thread& t : clients) t.join();
  }
}

}  // namespace
