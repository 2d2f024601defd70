// Inbound MMS through the real gateway: an SMSC's WAP push over SMPP becomes one queue entry,
// the message is fetched from a loopback MMS server, stored in MMS-IN and acknowledged; a push
// datagram on UDP 2948 is fetched without acknowledgement; a kill -9 among 200 fetches loses
// and half-writes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gateway/inbound/mms_in_queue.h"
#include "gateway/inbound/mms_server_support.h"
#include "mms/mms_test_support.h"
#include "platform/dir_walk.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;
using namespace std::chrono_literals;
using inbound_testing::MmsServer;
using mms_testing::B;
using mms_testing::Body;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::Part;
using mms_testing::Raw;
using mms_testing::Text;
using mms_testing::ValueLength;

constexpr const char* kMmsType = "application/vnd.wap.mms-message";

// Upper-case digits, high nibble first, so 0x8C becomes "8C". The case matters, as the first test
// compares this text with the queue entry character by character.
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Copies by iterator range, so the 00 octets inside a PDU do not cut the string short.
std::string Str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Kept apart from Push because a queue entry holds exactly these octets in hex, without the six
// that Push puts in front.
Bytes Notification(const std::string& location) {
  return Cat({B("8C 82 98 'T1' 00 8D 92 83"), Text(location)});
}

Bytes Push(const std::string& location) {
  return Cat({B("01 06 03 BE AF 84"), Notification(location)});
}

// The PDU names a sender but no recipient, so a recipient in the stored header has to come from
// the queue entry. Each ValueLength is built from the octets it covers, so the subject can vary
// freely. The single part, t.txt holding "hello", is what StoredSubjects looks for on disk.
Bytes Retrieved(const std::string& subject) {
  return Cat({B("8C 84 8D 92 89"), ValueLength(Cat({B("80"), Text("+4477002/TYPE=PLMN")})), B("96"),
              Text(subject), B("84 A3"),
              Body({Part(Cat({ValueLength(B("83 81 EA")), B("8E 't.txt' 00")}), Raw("hello"))})});
}

// Splits at CRLF only; a lone LF stays inside its line. A final CRLF adds no empty entry: "a\r\nb"
// and "a\r\nb\r\n" both give {"a", "b"}.
std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find("\r\n", pos);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(pos, end - pos));
    // When no CRLF was left, end is the content size, so this steps past it and ends the loop.
    pos = end + 2;
  }
  return lines;
}

// Files of dir (recursively) whose names end with suffix.
std::vector<std::string> Files(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  // With the error code a directory that does not exist yet yields an empty list instead of an
  // exception, so callers can poll before the gateway has created it. An "is empty" check
  // therefore also holds for a missing directory.
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // The size test comes first because the subtraction in compare would wrap for a name shorter
    // than the suffix. Names starting with a dot are not counted.
    if (e.is_regular_file() && name.size() >= suffix.size() && name[0] != '.' &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(e.path().string());
  }
  return out;
}

// The push SMSC peer, run as a child; its event lines go to a file.
class PushSmsc {
 public:
  ~PushSmsc() {
    // pid_ stays 0 until a spawn succeeds, so an object that was never started kills nothing.
    if (pid_ > 0) platform::KillProcessTree(pid_);
  }
  // Returns once the peer has announced its port, or false when it cannot be spawned or stays
  // silent for 20 seconds. port() is 0 until then, so the gateway's configuration can only be
  // written afterwards.
  bool Start(const std::string& output, const std::vector<std::string>& options) {
    output_ = output;
    platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions spawn;
    spawn.stdout_fd = out.get();
    std::vector<std::string> argv = {
        "perl", std::string(ZORVAT_SOURCE_DIR) + "/tests/gateway/peers/mms-push-smsc.pl"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!platform::SpawnProcess(argv, spawn, &pid_)) return false;
    return WaitFor(
        [&] {
          const std::string text = ReadFile(output_);
          const size_t at = text.find("listening ");
          // The line end must be there too: the file is read while the child writes it, and a port
          // cut after its first digits would still parse as a number.
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          // 10 is the length of "listening "; atoi stops at the line end.
          port_ = static_cast<uint16_t>(std::atoi(text.c_str() + at + 10));
          return true;
        },
        20s);
  }
  uint16_t port() const { return port_; }
  std::string Output() const { return ReadFile(output_); }

 private:
  std::string output_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

TEST(InboundMmsProgram, SmppPushIsQueuedOnceFetchedStoredAndAcknowledged) {
  TempDir home;
  MmsServer mmsc;
  const std::string location = mmsc.Url("/m1");
  mmsc.Reply("/m1", MmsServer::Ok(kMmsType, Str(Retrieved("road"))));
  mmsc.Reply("/ack", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  // Set before the gateway starts, so the very first fetch already hangs and its queue entry stays
  // on disk.
  mmsc.Hold(true);
  PushSmsc smsc;
  // The hex in front of the push is a user data header with port numbers; its 0B84 is 2948, the
  // port the UDP test sends to. A count of 2 delivers the same push twice.
  ASSERT_TRUE(smsc.Start(home / "smsc.txt", {"--to", "447700900001", "--count", "2", "--push",
                                             "0605040B8423F0" + Hex(Push(location))}))
      << smsc.Output();
  const uint16_t web_port = FreePort();
  // One string serves as the Modem1 value, as the section title and as the ModemName expected in
  // the queue entry, so all three must match.
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(home / "PARLEN.INI",
            "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" + name +
                "\r\nReceiveSMS=Yes\r\nReceiveMMS=Yes\r\nInitRetryDelay=0\r\n[" + name +
                "]\r\nUserName=gw\r\nPassword=pw\r\nReceive=Yes\r\nMMSURL=127.0.0.1:" +
                std::to_string(mmsc.port()) + "/ack\r\n");
  ProgramRun gateway("Parlens", home.path(), TestInstance("inmms"));
  ASSERT_TRUE(gateway.Start());

  // The fetch is held: the entry is there to be read.
  const std::string folder =
      home.path() + "/MMSINQ/SMPP - 127.0.0.1-" + std::to_string(smsc.port()) + "/";
  ASSERT_TRUE(WaitFor([&] { return !mmsc.Requests("GET /m1").empty(); }, 60s))
      << gateway.Stderr() << smsc.Output();
  std::vector<std::string> entries = Files(folder, ".Q");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Lines(ReadFile(entries[0])),
            (std::vector<std::string>{"[MMSINQ]", "To=447700900001/TYPE=PLMN", "ModemName=" + name,
                                      "Notification=" + Hex(Notification(location)),
                                      "ContentLocation=" + location}));
  mmsc.Hold(false);

  ASSERT_TRUE(WaitFor([&] { return Files(home / "MMS-IN", ".hdr").size() == 1; }, 30s));
  const std::string hdr = Files(home / "MMS-IN", ".hdr")[0];
  // The header's base name is also the name of the directory holding the message's parts, as the
  // last expected line shows.
  const std::string id = std::filesystem::path(hdr).stem().string();
  EXPECT_EQ(
      Lines(ReadFile(hdr)),
      (std::vector<std::string>{
          "X-ZorvatMMS-RCPT-TO: 447700900001/TYPE=PLMN", "Message-type: m-retrieve-conf",
          "Transaction-id: T1", "MMS-version: 1.2", "From: +4477002/TYPE=PLMN", "Subject: road",
          "To: 447700900001/TYPE=PLMN", "Content-Type: application/vnd.wap.multipart.mixed",
          "X-ZorvatMMS-Content-Location: " + id + "\\t.txt;text/plain;charset=utf-8"}));
  ASSERT_TRUE(WaitFor([&] { return mmsc.Requests("POST /ack HTTP/1.0\r\n").size() == 1; }));
  const std::string ack = mmsc.Requests("POST /ack")[0];
  // Skips the request's own header to compare the body octet for octet; it repeats the
  // notification's transaction id T1.
  EXPECT_EQ(ack.substr(ack.find("\r\n\r\n") + 4), Str(B("8C 83 98 'T1' 00 8D 92 95 81 91 80")));
  EXPECT_TRUE(WaitFor([&] { return Files(folder, ".Q").empty(); }));

  // The repeat was answered and dropped: one fetch, nothing set aside.
  ASSERT_TRUE(WaitFor(
      [&] { return smsc.Output().find("DELIVER_RESP 2 status=0") != std::string::npos; }, 30s))
      << smsc.Output();
  EXPECT_TRUE(WaitFor([&] { return Files(home / "SMS-IN", ".IN").empty(); }, 20s));
  EXPECT_EQ(mmsc.Requests("GET /m1").size(), 1u);
  EXPECT_TRUE(Files(home / "MMSINQ", ".BAD").empty());
  EXPECT_TRUE(Files(home / "SMS-IN", ".SMS").empty());

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
}

TEST(InboundMmsProgram, UdpPushIsFetchedWithoutAcknowledgement) {
  TempDir home;
  MmsServer mmsc;
  const std::string location = mmsc.Url("/u1");
  mmsc.Reply("/u1", MmsServer::Ok(kMmsType, Str(Retrieved("udp"))));
  mmsc.Hold(true);
  const uint16_t web_port = FreePort();
  // No modem is configured, so the datagram is the only way in and there is no MMSURL to post to.
  WriteFile(home / "PARLEN.INI", "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) +
                                     "\r\nReceiveSMS=Yes\r\nReceiveMMS=Yes\r\n"
                                     "ListenMMSNotificationIP=Yes\r\n");
  ProgramRun gateway("Parlens", home.path(), TestInstance("inmms-udp"));
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(web_port); })) << gateway.Stderr();
  // The port is fixed and shared by the whole machine, so a listener that does not come up within
  // 3 seconds skips the test rather than failing it.
  if (!WaitFor(
          [&] {
            return ReadFile(home / "SMSDEBUG.LOG")
                       .find(
                           "Listen for MMS Notifications over IP "
                           "active") != std::string::npos;
          },
          3s))
    GTEST_SKIP() << "UDP port 2948 is in use on this machine";
  platform::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(2948);
  // Over UDP the push goes out bare, without the user data header the SMPP test prepends.
  const Bytes datagram = Push(location);
  ASSERT_EQ(::sendto(s.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(datagram.size()));

  ASSERT_TRUE(WaitFor([&] { return !mmsc.Requests("GET /u1").empty(); }, 30s)) << gateway.Stderr();
  const std::vector<std::string> entries = Files(home / "MMSINQ", ".Q");
  ASSERT_EQ(entries.size(), 1u);
  // With no modem behind it, the entry lies directly in MMSINQ rather than in a modem's subfolder,
  // and has no ModemName line.
  EXPECT_EQ(std::filesystem::path(entries[0]).parent_path(),
            std::filesystem::path(home / "MMSINQ"));
  EXPECT_EQ(ReadFile(entries[0]).find("ModemName="), std::string::npos);
  mmsc.Hold(false);
  ASSERT_TRUE(WaitFor([&] { return Files(home / "MMS-IN", ".hdr").size() == 1; }, 30s));
  EXPECT_TRUE(WaitFor([&] { return Files(home / "MMSINQ", ".Q").empty(); }));
  EXPECT_TRUE(mmsc.Requests("POST").empty());
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
}

// The subjects of the stored messages, and whether every stored message is whole.
std::map<std::string, int> StoredSubjects(const std::string& mms_in, bool* all_whole) {
  std::map<std::string, int> subjects;
  *all_whole = true;
  for (const std::string& hdr : Files(mms_in, ".hdr")) {
    const std::string text = ReadFile(hdr);
    const size_t at = text.find("\r\nSubject: ");
    const std::string id = std::filesystem::path(hdr).stem().string();
    if (at == std::string::npos || text.size() < 2 ||
        text.compare(text.size() - 2, 2, "\r\n") != 0 ||
        text.find("X-ZorvatMMS-Content-Location: " + id + "\\t.txt") == std::string::npos ||
        ReadFile(mms_in + "/" + id + "/t.txt") != "hello") {
      *all_whole = false;
      continue;
    }
    // 11 is the length of "\r\nSubject: ". The CRLF searched for next exists, since the text was
    // checked to end in one.
    const size_t from = at + 11;
    ++subjects[text.substr(from, text.find("\r\n", from) - from)];
  }
  return subjects;
}

TEST(InboundMmsProgram, KillDuringFetchesLosesAndHalfWritesNothing) {
  TempDir home;
  MmsServer mmsc;
  constexpr int kMessages = 200;
  const std::string queue = home.path() + "/MMSINQ/";
  std::filesystem::create_directories(queue);
  // The queue is filled before any gateway runs. Each message has its own path, subject and file
  // name, from 00001000.Q to 000010C7.Q, so a lost or doubled one can be told apart.
  for (int i = 0; i < kMessages; ++i) {
    const std::string path = "/c" + std::to_string(i);
    mmsc.Reply(path, MmsServer::Ok(kMmsType, Str(Retrieved("c" + std::to_string(i)))));
    char name[32];
    std::snprintf(name, sizeof name, "%08X.Q", 0x1000 + i);
    WriteFile(queue + name, BuildMmsInQueueEntry("447700900001", "", Notification(mmsc.Url(path)),
                                                 mmsc.Url(path)));
  }
  const uint16_t web_port = FreePort();
  WriteFile(home / "PARLEN.INI",
            "[PARLEN]\r\nWebPort=" + std::to_string(web_port) + "\r\nReceiveMMS=Yes\r\n");
  {
    ProgramRun killed("Parlens", home.path(), TestInstance("inmms-kill"));
    ASSERT_TRUE(killed.Start());
    // Some fetched, then one held in flight when the kill comes.
    ASSERT_TRUE(WaitFor([&] { return mmsc.Requests("GET /c").size() >= 60; }, 60s))
        << killed.Stderr();
    mmsc.Hold(true);
    // Counted after the hold is set: any request beyond this number arrived under the hold and is
    // still unanswered at the kill. Counting first could let an already answered request satisfy
    // the wait.
    const size_t asked = mmsc.Requests("GET /c").size();
    ASSERT_TRUE(WaitFor([&] { return mmsc.Requests("GET /c").size() > asked; }, 30s));
    killed.Signal(SIGKILL);
    // The process must be gone before the hold is lifted, or the late answer could still reach it.
    killed.Wait(20000);
    mmsc.Hold(false);
  }
  // Same home directory, so this run finds the queue as the kill left it.
  ProgramRun restarted("Parlens", home.path(), TestInstance("inmms-kill"));
  ASSERT_TRUE(restarted.Start());
  ASSERT_TRUE(WaitFor([&] { return Files(home / "MMSINQ", ".Q").empty(); }, 120s))
      << restarted.Stderr();
  restarted.Signal(SIGTERM);
  EXPECT_EQ(restarted.Wait(30000), 0) << restarted.Stderr();

  bool whole = false;
  const std::map<std::string, int> subjects = StoredSubjects(home / "MMS-IN", &whole);
  EXPECT_TRUE(whole);
  // Subjects are unique, so 200 keys mean that every message has at least one whole copy.
  EXPECT_EQ(subjects.size(), static_cast<size_t>(kMessages));
  // A message stored just before the kill, with its queue entry still there, is fetched again. One
  // such double is accepted: 199 subjects counted once and one counted twice pass, two doubles
  // fail.
  int twice = 0;
  for (const auto& [subject, count] : subjects) {
    EXPECT_LE(count, 2) << subject;
    if (count == 2) ++twice;
  }
  EXPECT_LE(twice, 1);
  // An entry interrupted by the kill must be retried, not set aside as bad.
  EXPECT_TRUE(Files(home / "MMSINQ", ".BAD").empty());
}

}  // namespace
