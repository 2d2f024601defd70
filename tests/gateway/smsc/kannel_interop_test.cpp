// Interop with a real peer: Kannel's smsbox as the HTTP SMSC behind a sendsms URL template,
// with bearerbox and its fakesmsc test tool as the SMSC the message finally reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateway/smsc/interface_thread.h"
#include "interface_test_support.h"
#include "logs/message_logs.h"
#include "platform/process.h"
#include "smsc_test_support.h"
#include "support/gateway_process.h"
#include "support/peer_required.h"

namespace {

using smsc_testing::GatewayHome;
using testing_support::CanConnect;
using testing_support::Exists;
using testing_support::FreePort;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitFor;

// Sends one message from the gateway's queue through real Kannel processes and checks what comes
// out at the far end. The HTTP interface thread turns a queue file into a sendsms request to
// smsbox, which hands it to bearerbox, which delivers it to fakesmsc, whose output file the test
// reads. KannelConfig ties the processes together by four ports, and Peer owns each process. Order
// matters: bearerbox must listen before the others start, and the gateway starts only when the
// status page shows both of them connected.
constexpr char kBearerbox[] = "/usr/sbin/bearerbox";
constexpr char kSmsbox[] = "/usr/sbin/smsbox";
constexpr char kFakeSmsc[] = "/usr/lib/kannel/test/fakesmsc";

// One Kannel program, killed with its group at the end.
class Peer {
 public:
  // Both output streams share one truncated file, which the test prints when a wait fails. The
  // descriptor here closes when the constructor returns, so the child writes through its own copy.
  Peer(std::vector<std::string> argv, const std::string& output) {
    platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
    platform::SpawnOptions options;
    options.stdout_fd = out.get();
    options.stderr_fd = out.get();
    started_ = platform::SpawnProcess(argv, options, &pid_);
  }
  ~Peer() {
    if (started_) platform::KillProcessTree(pid_);
  }
  // A copy would kill the same pid a second time, when it may already belong to another process.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool started() const { return started_; }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
};

// The answer to one GET on 127.0.0.1 (head and body), empty when there is none within 5 s.
std::string LocalGet(uint16_t port, const std::string& target) {
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  // No length is parsed: HTTP/1.0 with Connection: close makes the server close after its answer,
  // and that close is what ends the read loop below.
  const std::string request =
      "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection the peer has already closed into an error return; a SIGPIPE
  // would end the whole test program.
  if (::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  std::string answer;
  char chunk[4096];
  pollfd fd{sock.get(), POLLIN, 0};
  // The 5 s limit starts again for each chunk, and on a timeout the bytes received so far are
  // returned.
  while (::poll(&fd, 1, 5000) > 0) {
    const ssize_t n = ::recv(sock.get(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  return answer;
}

// True once bearerbox reports the fake SMSC online and an smsbox connected: before that smsbox
// only queues a message for later and says so.
bool KannelReady(uint16_t admin) {
  const std::string status = LocalGet(admin, "/status.txt?password=statuspw");
  const size_t smsc = status.find("SMSC connections:");
  const size_t boxes = status.find("Box connections:");
  // This also covers the empty answer of a failed LocalGet, so a caller can simply poll again.
  if (smsc == std::string::npos || boxes == std::string::npos) return false;
  // The two sections may come in either order, and each is cut where the other begins so that a
  // word from one cannot satisfy the test for the other. With boxes at 100 and smsc at 180,
  // box_part is the 80 characters from 100 and smsc_part runs to the end.
  const std::string box_part =
      status.substr(boxes, smsc > boxes ? smsc - boxes : std::string::npos);
  const std::string smsc_part =
      status.substr(smsc, boxes > smsc ? boxes - smsc : std::string::npos);
  return box_part.find("smsbox") != std::string::npos &&
         smsc_part.find("(online") != std::string::npos;
}

// A config group per paragraph: Kannel ends a group at a blank line.
std::string KannelConfig(const std::string& dir, uint16_t admin, uint16_t box, uint16_t fake,
                         uint16_t sendsms) {
  // The box port is written twice and must agree: bearerbox listens on it as smsbox-port, smsbox
  // dials it as bearerbox-port. The status password is repeated in KannelReady, and the sendsms
  // user and password in the gateway's INI text.
  return "group = core\n"
         "admin-port = " +
         std::to_string(admin) +
         "\n"
         "admin-interface = 127.0.0.1\n"
         "admin-password = adminpw\n"
         "status-password = statuspw\n"
         "admin-allow-ip = \"127.0.0.1\"\n"
         "smsbox-port = " +
         std::to_string(box) +
         "\n"
         "smsbox-interface = 127.0.0.1\n"
         "box-deny-ip = \"*.*.*.*\"\n"
         "box-allow-ip = \"127.0.0.1\"\n"
         "log-file = \"" +
         dir +
         "/bearerbox.log\"\n"
         "log-level = 0\n"
         "store-type = file\n"
         "store-location = \"" +
         dir +
         "/kannel.store\"\n"
         "\n"
         "group = smsc\n"
         "smsc = fake\n"
         "smsc-id = fake\n"
         "host = 127.0.0.1\n"
         "port = " +
         std::to_string(fake) +
         "\n"
         "connect-allow-ip = 127.0.0.1\n"
         "\n"
         "group = smsbox\n"
         "bearerbox-host = 127.0.0.1\n"
         "bearerbox-port = " +
         std::to_string(box) +
         "\n"
         "sendsms-port = " +
         std::to_string(sendsms) +
         "\n"
         "sendsms-interface = 127.0.0.1\n"
         "global-sender = 12345\n"
         "log-file = \"" +
         dir +
         "/smsbox.log\"\n"
         "log-level = 0\n"
         "\n"
         "group = sendsms-user\n"
         "username = tester\n"
         "password = foobar\n"
         "max-messages = 3\n"
         "concatenation = true\n"
         "user-allow-ip = \"127.0.0.1\"\n";
}

TEST(KannelInteropTest, MessageReachesFakeSmscThroughSmsbox) {
  if (!Exists(kBearerbox) || !Exists(kSmsbox) || !Exists(kFakeSmsc)) {
    SKIP_OR_FAIL_WITHOUT_PEER() << "Kannel (kannel, kannel-extras) is not installed; scripts/ensure-deps.sh "
                    "installs it";
  }
  // Declared before the peers and so destroyed after them: the directory with their configuration,
  // logs and store outlives the processes.
  TempDir kannel;
  const uint16_t admin = FreePort();
  const uint16_t box = FreePort();
  const uint16_t fake = FreePort();
  const uint16_t sendsms = FreePort();
  ASSERT_TRUE(admin != box && box != fake && fake != sendsms && admin != sendsms);
  const std::string conf = kannel / "kannel.conf";
  testing_support::WriteFile(conf, KannelConfig(kannel.path(), admin, box, fake, sendsms));

  Peer bearerbox({kBearerbox, "-v", "1", conf}, kannel / "bearerbox.out");
  ASSERT_TRUE(bearerbox.started());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(admin); }, std::chrono::seconds(30)))
      << ReadFile(kannel / "bearerbox.out");
  Peer smsbox({kSmsbox, "-v", "1", conf}, kannel / "smsbox.out");
  const std::string received = kannel / "fakesmsc.out";
  Peer fakesmsc({kFakeSmsc, "-H", "127.0.0.1", "-r", std::to_string(fake), "-m", "0", "1 2 text x"},
                received);
  ASSERT_TRUE(WaitFor([&] { return CanConnect(sendsms); }, std::chrono::seconds(30)))
      << ReadFile(kannel / "smsbox.out");
  // An open sendsms port does not show that fakesmsc is attached. A message posted too early would
  // get the queued-for-later answer, which ParseSuccess=Accepted does not match.
  ASSERT_TRUE(WaitFor([&] { return KannelReady(admin); }, std::chrono::seconds(30)))
      << LocalGet(admin, "/status.txt?password=statuspw");

  CloseOutLog();
  SetQueueSyncMode(QueueSyncMode::kNone);
  GatewayHome home;
  const std::string name = "HTTP - 127.0.0.1:" + std::to_string(sendsms);
  home.WriteIni("[PARLEN]\nModem1=" + name + "\n[" + name +
                "]\nRoute1=*\nUserName=tester\nPassword=foobar\nParseSuccess=Accepted\n"
                "TemplateText=/cgi-bin/sendsms?username=@@UserName@@&password=@@Password@@"
                "&to=@@PhoneNumber@@&from=@@Sender@@&text=@@Text@@\n");
  // Unescaped in the query string, the ampersand would end the text parameter and the plus sign
  // would arrive as a space, so the exact match below also checks the escaping. Sender 999 must
  // win over the global-sender 12345.
  const std::string path = smsc_testing::QueueMessage(
      home.QueueDir(), smsc_testing::SmsFile("PhoneNumber=+4477123\nSender=999\n"
                                             "Data=Hello Kannel & friends\n"));
  {
    // The shift binds tighter than the or, so the value is 65537: 1 in the low 16 bits and 1 in
    // the high ones.
    smsc_testing::InterfaceThreads threads({1 | 1 << 16});
    ASSERT_TRUE(WaitFor([&] { return !Exists(path); }, std::chrono::seconds(30)));
    // The queue file goes when the gateway is done with it, but bearerbox and fakesmsc may still
    // be passing the message on, hence a second wait.
    EXPECT_TRUE(WaitFor(
        [&] {
          return ReadFile(received).find("<999 +4477123 text Hello Kannel & friends>") !=
                 std::string::npos;
        },
        std::chrono::seconds(30)))
        << ReadFile(received);
  }
  const std::string out_log = smsc_testing::ReadOutLogs(home.dir());
  EXPECT_NE(out_log.find(",+4477123,OK -- " + name), std::string::npos) << out_log;
  CloseOutLog();
  SetQueueSyncMode(QueueSyncMode::kJournal);
}

}  // namespace
