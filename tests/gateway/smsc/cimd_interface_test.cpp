// The CIMD interface against Kannel's CIMD2 test SMSC: login, submits of GSM, alphanumeric and
// UCS-2 texts, and the login failure of a wrong password.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <regex>

#include <string>
#include <vector>

#include "queue/interface_error_file.h"
#include "plugins/corvish/cimd_packet.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "ucp_cimd_test_support.h"
#include "support/peer_required.h"

namespace {

using testing_support::Exists;
using testing_support::WaitFor;
using ucp_cimd_testing::ChildPeer;
using ucp_cimd_testing::LinkHome;

// SetUp looks for the peer at this fixed path, so the two fixture tests depend on that program
// being installed there.
constexpr char kTestCimd2[] = "/usr/lib/kannel/test/test_cimd2";

// Each test gets its own peer process on a fresh port and its own LinkHome. SetUp starts only the
// peer; the test itself must call Configure with port_, queue its messages and then call Start,
// because the credentials differ from test to test.
class CimdKannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Exists(kTestCimd2)) SKIP_OR_FAIL_WITHOUT_PEER() << kTestCimd2 << " missing (Debian kannel-extras)";
    port_ = plugin_testing::FreePort();
    // It serves one client and ends when that one goes; the link's first connect may come
    // before it listens, which the back-off covers.
    peer_ = std::make_unique<ChildPeer>(
        std::vector<std::string>{kTestCimd2, "--port", std::to_string(port_), "--activity", "1",
                                 "--logging", "1"},
        h_.home.dir() + "test_cimd2.out");
    // A fatal failure in SetUp makes GoogleTest leave out the test body, so no test runs against a
    // peer that did not start.
    ASSERT_TRUE(peer_->started());
  }

  LinkHome h_{"CIMD - "};
  uint16_t port_ = 0;
  // Declared after h_ and therefore destroyed before it: the peer's output file lies in the home
  // directory that h_ holds.
  std::unique_ptr<ChildPeer> peer_;
};

// Each case pairs the lines of a queue file with the parameters expected in the peer's log. In the
// first, @ becomes _Oa, the underscore _-- and é _e'. In the second, a sender of letters moves
// from parameter 023 to 027. In the third, U+0416 and U+0430 become the hex digits 04160430 in
// 034, and 033 is not used.
TEST_F(CimdKannelTest, LoginAndSubmitsAreAccepted) {
  h_.Configure(port_, "UserName=foo\nPassword=bar\n");
  struct Case {
    const char* lines;
    const char* on_the_wire;  // what the SMSC's log shows of the submit
  } cases[] = {
      {"PhoneNumber=4477001\nSender=4412345\nData=Hello @ 5 _ \xC3\xA9\n",
       "021:4477001<TAB>023:4412345<TAB>033:Hello _Oa 5 _-- _e'<TAB>"},
      {"PhoneNumber=4477002\nSender=Zorvat\nData=alpha\n",
       "021:4477002<TAB>027:Zorvat<TAB>033:alpha<TAB>"},
      // Cyrillic has no CIMD2 form: UCS-2 octets.
      {"PhoneNumber=4477003\nData=\xD0\x96\xD0\xB0\n",
       "021:4477003<TAB>030:8<TAB>034:04160430<TAB>"},
  };
  for (const Case& c : cases) h_.Queue(c.lines);
  h_.Start();
  // The 3 matches the number of cases and has to change with them.
  ASSERT_TRUE(h_.WaitForOut("OK -- " + h_.name, 3)) << h_.OutLog() << peer_->Output();
  // The OK line in the log does not prove that the queue file is gone already, so the count is
  // polled instead of being read once.
  EXPECT_TRUE(WaitFor([&] { return h_.QueuedFiles() == 0; }));
  // One copy of the peer's log, taken after all submits were accepted, serves the login check and
  // each case.
  const std::string wire = peer_->Output();
  EXPECT_NE(wire.find("01:001<TAB>010:foo<TAB>011:bar<TAB>"), std::string::npos) << wire;
  for (const Case& c : cases) EXPECT_NE(wire.find(c.on_the_wire), std::string::npos) << wire;
}

// A refused login has to show in three places: the failure line in the out log, the interface's
// error file, and a message that stays queued without ever being submitted.
TEST_F(CimdKannelTest, WrongPasswordIsALoginFailure) {
  h_.Configure(port_, "UserName=foo\nPassword=wrong\n");
  h_.Queue("PhoneNumber=4477001\nData=never\n");
  h_.Start();
  const std::string text =
      "CIMD Failure -- Unable to login to CIMD server with specified parameters:  Invalid login";
  ASSERT_TRUE(h_.WaitForOut(",System,," + h_.name + "," + text)) << h_.OutLog();
  const std::string error_file = InterfaceErrorFilePath(h_.name);
  ASSERT_TRUE(WaitFor([&] { return Exists(error_file); }));
  // The link is stopped before counting, so the checks below do not race with a further login
  // attempt.
  h_.Stop();
  EXPECT_EQ(h_.QueuedFiles(), 1);
  // No submit packet ("03:<three-digit sequence><TAB>"); the peer's log lines also carry
  // clock times such as 03:05:16.
  const std::string wire = peer_->Output();
  // The search resumes one character after each hit, so a clock time that contains 03: cannot hide
  // a later submit.
  for (size_t at = wire.find("03:"); at != std::string::npos; at = wire.find("03:", at + 1)) {
    // Eight characters cover three digits and the five of <TAB>: "03:001<TAB>" gives "001<TAB>".
    // Near the end of the log the view is shorter, and the size test below then keeps the index
    // accesses in range.
    const std::string_view rest = std::string_view(wire).substr(at + 3, 8);
    const bool submit = rest.size() == 8 && isdigit(static_cast<unsigned char>(rest[0])) &&
                        isdigit(static_cast<unsigned char>(rest[1])) &&
                        isdigit(static_cast<unsigned char>(rest[2])) && rest.substr(3) == "<TAB>";
    EXPECT_FALSE(submit) << wire;
  }
}

}  // namespace

namespace {

// Sends packets to 127.0.0.1:port one after another, each waiting for its answer; false when
// one is missing within 10 s.
bool DeliverCimd(uint16_t port, std::vector<corvish::Packet> packets) {
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  std::string input;
  // The numbers go 2, 4 and so on, as CIMD2 gives even packet numbers to the SMSC's side and odd
  // ones to the client, whose login above is 001.
  int number = 2;
  for (corvish::Packet& p : packets) {
    // The packets were passed by value, so numbering them leaves the caller's copies alone.
    p.number = number;
    number += 2;
    std::string bytes;
    if (!corvish::EncodePacket(p, bytes)) return false;
    // MSG_NOSIGNAL turns a connection closed by the listener into an error return; without it
    // SIGPIPE would end the test program.
    if (::send(sock.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return false;
    corvish::Packet answer;
    // The buffer is tried before the socket is read, because input outlives the loop over the
    // packets and may already hold bytes that came with the previous answer. Any status but kOk
    // leads to another read.
    while (corvish::TakePacket(input, answer) != corvish::DecodeStatus::kOk) {
      pollfd fd{sock.get(), POLLIN, 0};
      // A timeout returns 0 and an error -1, so both end here. The 10 seconds start again for each
      // chunk.
      if (::poll(&fd, 1, 10000) != 1) return false;
      char chunk[4096];
      const ssize_t n = ::recv(sock.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      input.append(chunk, size_t(n));
    }
    // An answer counts only if it is the response to this very operation, carries the same number
    // and has no error code.
    if (answer.operation != p.operation + corvish::kResponse || answer.number != p.number ||
        answer.Find(corvish::kErrorCode))
      return false;
  }
  return true;
}

// The SMSC connects to ReceivePort and delivers a message (20) and a status report (23).
TEST(CimdReceiveTest, DeliveriesOnReceivePort) {
  ASSERT_TRUE(ucp_cimd_testing::BindPlugins());
  LinkHome h("CIMD - ");
  // The wait below reads the listener's start from the debug log, so debugging must be on before
  // the link starts.
  Settings().debug = true;
  ResetDebugLogForTests();
  const uint16_t receive_port = plugin_testing::FreePort();
  // No SMSC to send to: only the listener matters here.
  h.Configure(plugin_testing::FreePort(),
              "Receive=Yes\nReceivePort=" + std::to_string(receive_port) + "\n");
  h.Start();
  const std::string debug_log = h.home.dir() + "SMSDEBUG.LOG";
  // DeliverCimd connects once without retrying, so the listener has to be up before it is called.
  ASSERT_TRUE(WaitFor([&] {
    return testing_support::ReadFile(debug_log).find(
               "CIMD Receive started on port " + std::to_string(receive_port)) != std::string::npos;
  })) << testing_support::ReadFile(debug_log);
  corvish::Packet mo;
  mo.operation = corvish::kDeliverMessage;
  mo.Add(corvish::kDestinationAddress, "4412345");
  mo.Add(corvish::kOriginatingAddress, "4477051");
  mo.Add(corvish::kMcTimestamp, "271226120000");
  mo.Add(corvish::kUserData, "inbound _Oa cimd");
  corvish::Packet report;
  report.operation = corvish::kDeliverStatusReport;
  report.Add(corvish::kDestinationAddress, "4477052");
  // This timestamp is what the receipt must carry as its ReceiptMessageId, and status code 4 must
  // come out as ReceiptDelivered=Yes.
  report.Add(corvish::kMcTimestamp, "271226110000");
  report.Add(corvish::kStatusCode, "4");
  ASSERT_TRUE(DeliverCimd(receive_port, {mo, report}));
  std::string files;
  ASSERT_TRUE(WaitFor([&] {
    // Each poll starts from empty, so files holds only what the last pass found, also in the
    // failure message.
    files.clear();
    int in = 0, rec = 0;
    std::error_code ec;
    // The link may create or rename files during the walk; the error_code forms end a disturbed
    // pass without throwing, and the next poll repeats it.
    for (auto it = std::filesystem::recursive_directory_iterator(h.home.dir(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".in")) ++in;
      if (name.ends_with(".rec")) ++rec;
      if (name.ends_with(".in") || name.ends_with(".rec"))
        files += testing_support::ReadFile(it->path().string());
    }
    return in == 1 && rec == 1;
  })) << files;
  // The _Oa sent above must have been decoded back to @.
  EXPECT_NE(files.find("inbound @ cimd"), std::string::npos) << files;
  EXPECT_NE(files.find("Sender=4477051"), std::string::npos) << files;
  EXPECT_NE(files.find("ReceiptDelivered=Yes"), std::string::npos) << files;
  EXPECT_NE(files.find("ReceiptMessageId=271226110000"), std::string::npos) << files;
  h.Stop();
  ResetDebugLogForTests();
}

}  // namespace
