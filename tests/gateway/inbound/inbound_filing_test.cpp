// Filing of received messages and receipts into SMS-IN, a local user's queue or an outbound route.
#include "gateway/inbound/inbound_filing.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway/common/inbound_wake_events.h"
#include "inbound_test_support.h"
#include "platform/unique_fd.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"

namespace {

using inbound_testing::FilesIn;
using inbound_testing::InboundHome;
using inbound_testing::Lines;
using testing_support::ReadFile;

// Passes received messages to ProcessInboundSMS and inspects what it leaves behind: a file in
// SMS-IN, in a local user's queue or in an outbound queue. A test first writes the INI that
// decides the route, then makes the call, then reads the resulting file back. Around the file it
// also checks the queue counters, the two wake events, the extras string, which carries values in
// and the message id out, and the accounting requests caught by a small HTTP server. Counters and
// wake events are shared by the process, so they are set up afresh for each test. The UDH parser
// is tested on its own at the end.
class InboundFilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitStatsCounters();
    // Drops a signal left over from an earlier test, which TryConsume would otherwise report as
    // one of this test's own.
    GetInboundWakeEvents().message.Reset();
    GetInboundWakeEvents().receipt.Reset();
  }
  void TearDown() override { CloseStatsCounters(); }

  // The one file SMS-IN holds now, which the test then removes.
  std::string TakeSmsInFile(const std::string& suffix) {
    std::vector<std::string> files = FilesIn(GetSmsInDirectory(), suffix);
    EXPECT_EQ(files.size(), 1u) << suffix;
    // EXPECT_EQ does not leave the function, so this return keeps files[0] from being read when
    // the list is empty.
    if (files.size() != 1) return {};
    std::string content = ReadFile(files[0]);
    // Removing the file lets the next call in the same test expect exactly one again.
    std::filesystem::remove(files[0]);
    return content;
  }

  InboundHome home_;
};

TEST_F(InboundFilingTest, MessageGetsAnSmsInFileWithItsFieldsAndWakesTheMessageWorker) {
  home_.WriteIni("[PARLEN]\nReceiveSMS=Yes\n[SMPPOptions]\n1403=Yes\n");
  const uint32_t gauge = GetStatsCounterValue(kCounterSmsInQSize);
  // Option 1403 is enabled in the INI and gets through; 9999 has no entry there and is left out of
  // the file.
  std::string extras =
      "ReceivedSMSC=smsc1;SMPPOption_1403=abc;SMPPOption_9999=dropped;"
      "ServiceType=WAP";
  ProcessInboundSMS("Link One", "+4471", "4480", "0500030A0201", "line1\r\nline2", 0x3F, 0x08,
                    kFlagReceiptRequested, true, "", &extras);

  // The full list is compared, so order matters and an additional line fails the test. pid and dcs
  // are written in hex without a leading zero (0x08 becomes 8), and the line break in the text is
  // written as the characters \r\n so that Data stays on one line.
  const std::vector<std::string> lines = Lines(TakeSmsInFile(".in"));
  const std::vector<std::string> expected = {"[SMS-IN]",
                                             "ModemName=Link One",
                                             "Sender=+4471",
                                             "PhoneNumber=4480",
                                             "UDH=0500030A0201",
                                             "pid=3F",
                                             "dcs=8",
                                             "Data=line1\\r\\nline2",
                                             "Binary=1",
                                             "ReceiptRequested=Yes",
                                             "ServiceType=WAP",
                                             "SMPPOptions=SMPPOption_1403=abc",
                                             "ReceivedSMSC=smsc1"};
  EXPECT_EQ(lines, expected);
  // Compared with the value read before the call, so the test doesn't depend on where the counter
  // started.
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsInQSize), gauge + 1);
  EXPECT_TRUE(GetInboundWakeEvents().message.TryConsume());
  EXPECT_FALSE(GetInboundWakeEvents().receipt.TryConsume());
}

TEST_F(InboundFilingTest, ReceiptsAreFiledByWhetherTheirIdIsKnown) {
  struct Case {
    uint32_t flags;
    const char* receipt_id;
    const char* extras;
    const char* suffix;
    const char* status_line;
    bool receipt_event;
    int gauge;
  };
  // A receipt without an id is filed as .in like a message, one with an id as .rec, and
  // ResolveReceiptID, in either letter case, leads to .rct. Flags 0x34 are 0x24 plus 0x10, and
  // that additional bit turns the status from failed into in transit. Only .rct files count in the
  // receipt queue's gauge; .rec files still count in SMS-IN's.
  const Case cases[] = {
      {0x0C, "", "", ".in", "ReceiptDelivered=Yes", false, kCounterSmsInQSize},
      {0x0C, "ab12", "", ".rec", "ReceiptDelivered=Yes", true, kCounterSmsInQSize},
      {0x24, "ab12", "ResolveReceiptID=Yes", ".rct", "ReceiptFailed=Yes", true,
       kCounterSmsRcptQSize},
      {0x34, "ab12", "", ".rec", "ReceiptIntransit=Yes", true, kCounterSmsInQSize},
      {0x00, "", "ResolveReceiptID=yes", ".rct", nullptr, false, kCounterSmsRcptQSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix + std::string(" ") + c.extras);
    const uint32_t before = GetStatsCounterValue(c.gauge);
    // A fresh copy for each case, because the call takes a pointer to the string and may change
    // it.
    std::string extras = c.extras;
    ProcessInboundSMS("", "123", "456", "", "id:x stat:DELIVRD", 0, 0, c.flags, false, c.receipt_id,
                      &extras, "", "");
    const std::string content = TakeSmsInFile(c.suffix);
    if (c.status_line) {
      EXPECT_NE(content.find(std::string(c.status_line) + "\r\n"), std::string::npos);
    }
    if (*c.receipt_id) {
      EXPECT_NE(content.find("ReceiptMessageId=ab12\r\n"), std::string::npos);
    }
    EXPECT_EQ(GetStatsCounterValue(c.gauge), before + 1);
    // Exactly one of the two events fires. The choice follows the receipt id and not the suffix:
    // the last case is a .rct file without an id and wakes the message worker.
    EXPECT_EQ(GetInboundWakeEvents().receipt.TryConsume(), c.receipt_event);
    EXPECT_EQ(GetInboundWakeEvents().message.TryConsume(), !c.receipt_event);
  }
}

TEST_F(InboundFilingTest, ReceivedFieldsCannotAddKeys) {
  std::string extras = "ReceivedSMSC=a\rRouteToLocalUser=x";
  // Several arguments carry a line break followed by text that would read as a key of its own if
  // it were written out unchanged.
  ProcessInboundSMS("If\r\nSMSCRoute=evil", "1\r\nRouteToLocalUser=bob\0x", "2\nBinary=1", "",
                    std::string(1500, 'a') + "\r\n[SMS]\r\nPhoneNumber=9", 0, 0, 0x04, false,
                    "id\r\nReceiptFailed=Yes", &extras, std::nullopt,
                    std::string_view("WAP\r\nPhoneNumber=7"));
  const std::string content = TakeSmsInFile(".rec");
  SMSMessageRecord record;
  // Loading the file through the queue's own parser shows which fields a reader would really see,
  // which a text search would not.
  LoadSMSMessageFromText(content, record);
  EXPECT_EQ(record.route_to_local_user, "");
  EXPECT_EQ(record.smsc_route, "");
  EXPECT_FALSE(record.binary);
  EXPECT_EQ(record.flags & kFlagReceiptFailed, 0u);
  // The line break is removed and the rest stays part of the value, so "Binary=1" ends up inside
  // the recipient and the binary field remains false.
  EXPECT_EQ(record.recipient, "2Binary=1");
  EXPECT_EQ(record.data.size(), 1023u);  // cut before the line break
  EXPECT_EQ(Lines(content).front(), "[SMS-IN]");
  int headers = 0;
  for (const std::string& line : Lines(content)) headers += !line.empty() && line[0] == '[';
  EXPECT_EQ(headers, 1);
}

TEST_F(InboundFilingTest, GivenOptionsAndServiceTypeWinOverTheExtrasEvenWhenEmpty) {
  home_.WriteIni("[SMPPOptions]\n1403=Yes\n");
  std::string extras = "ServiceType=WAP;SMPPOption_1403=abc";
  // The last two arguments are empty strings, not absent ones. An empty value counts as given and
  // suppresses the one in extras; in the first test, where they are left out, the values from
  // extras are used.
  ProcessInboundSMS("", "1", "2", "", "x", 0, 0, 0, false, "", &extras, "", "");
  const std::string content = TakeSmsInFile(".in");
  EXPECT_EQ(content.find("ServiceType="), std::string::npos);
  EXPECT_EQ(content.find("SMPPOptions="), std::string::npos);
}

TEST_F(InboundFilingTest, InterfaceRoutingDecidesLocalUserReRouteOrSmsIn) {
  // ToBob has both a local user and a re-route, which shows that local delivery comes first.
  // ToGhost has the same pair but names a user with no account.
  home_.WriteIni(
      "[PARLEN]\nAccountingExtended=No\n"
      "[SMPP - ToBob]\nRouteLocal=bob\nReRouteReceived=any\n"
      "[SMPP - ToGhost]\nRouteLocal=ghost\nReRouteReceived=any\n"
      "[SMPP - ToNoAccount]\nRouteLocal=stale\n"
      "[SMPP - Forward]\nReRouteReceived=any\n"
      "[SMPP - ForwardNamed]\nReRouteReceived=Out1\n");
  home_.AddAccount("bob", true);
  // Makes a user with a directory and a receive flag but no account record, so the flag alone must
  // not be enough for delivery.
  std::filesystem::create_directories(GetUsersDirectory("stale"));
  testing_support::WriteFile(GetUsersDirectory("stale") + "RECV.FLG", "");

  ProcessInboundSMS("SMPP - ToBob", "111", "222", "", "hello bob", 0, 0, 0, false, "");
  std::vector<std::string> bob = FilesIn(GetUserBulkQueueDirectory("bob"), ".req");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_NE(ReadFile(bob[0]).find("[SMS]\r\nModemName=SMPP - ToBob\r\nSender=111\r\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(bob[0]).find("RouteToLocalUser=bob\r\n"), std::string::npos);
  EXPECT_TRUE(FilesIn(GetSmsInDirectory()).empty());

  // Neither an unconfirmed user nor a marker without an account takes it; no re-route either.
  ProcessInboundSMS("SMPP - ToGhost", "111", "222", "", "x", 0, 0, 0, false, "");
  // The helper expects exactly one .in file, so this call is itself the check that the message
  // fell back to SMS-IN.
  TakeSmsInFile(".in");
  ProcessInboundSMS("SMPP - ToNoAccount", "111", "222", "", "x", 0, 0, 0, false, "");
  TakeSmsInFile(".in");
  EXPECT_TRUE(FilesIn(GetUserBulkQueueDirectory("stale")).empty());

  std::string extras;
  ProcessInboundSMS("SMPP - Forward", "111", "222", "", "fwd", 0, 0, 0, false, "", &extras);
  std::vector<std::string> queued = FilesIn(GetQueueDirectory("", "", 0, nullptr), ".req");
  ASSERT_EQ(queued.size(), 1u);
  const std::string fwd = ReadFile(queued[0]);
  EXPECT_EQ(fwd.find("SMSCRoute="), std::string::npos);
  // rfind with position 0 tests for a prefix. Unlike the file for a local user, the re-routed one
  // has no ModemName line after the header.
  EXPECT_EQ(fwd.rfind("[SMS]\r\nSender=111\r\n", 0), 0u);
  const std::string stem = std::filesystem::path(queued[0]).stem().string();
  // extras was empty on entry; the call hands back the new message id, which is the queue file's
  // name without its extension.
  EXPECT_EQ(extras, "SMSCMsgId=" + stem);
  std::filesystem::remove(queued[0]);

  ProcessInboundSMS("SMPP - ForwardNamed", "111", "222", "0500030A0201", "seg", 0, 0, 0, false, "");
  queued = FilesIn(GetQueueDirectory("Out1", "", 0, nullptr), ".req");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(ReadFile(queued[0]).find("SMSCRoute=Out1\r\n"), std::string::npos);
  // The UDH marks part 1 of 2, and a queue file for such a part has "SAR-" in its path.
  EXPECT_NE(queued[0].find("SAR-"), std::string::npos);
}

// An accounting server on 127.0.0.1:0 for calls made one after another: it takes one request
// per connection, keeps its query and answers an empty 200.
class OneByOneAccountingServer {
 public:
  // Port 0 lets the system pick a free port, which getsockname then reads back. If a step fails,
  // port_ stays 0.
  OneByOneAccountingServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
        ::listen(listener_.get(), 4) == 0 &&
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  // Destroying a thread that is still joinable ends the program. Joining here also keeps the
  // listener open until the worker has finished with it, since members are destroyed after this
  // body.
  ~OneByOneAccountingServer() {
    if (worker_.joinable()) worker_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/acct"; }
  // Serves the next count requests in the background; Queries() waits for them.
  void Expect(int count) {
    // queries_ has no lock: it is cleared before the worker starts and read only after the join.
    // Queries() must therefore be called once between two calls of Expect, as assigning to a
    // running worker_ would end the program.
    queries_.clear();
    worker_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) queries_.push_back(ServeOne());
    });
  }
  std::vector<std::string> Queries() {
    worker_.join();
    return queries_;
  }

 private:
  // "" when nothing comes within the deadline.
  std::string ServeOne() {
    // Applies to each wait separately, not to the request as a whole.
    constexpr int kDeadlineMs = 30000;
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, kDeadlineMs) != 1) return {};
    platform::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string request;
    char chunk[2048];
    // Reads up to the blank line that ends the headers; a body would not be waited for.
    while (conn && request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{conn.get(), POLLIN, 0};
      if (::poll(&readable, 1, kDeadlineMs) != 1) break;
      const ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    static constexpr char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the client into an error result instead of a
    // SIGPIPE that would kill the test. The size leaves out the terminating null.
    if (conn) (void)!::send(conn.get(), kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    const std::string line = request.substr(0, request.find("\r\n"));
    const size_t from = line.find('?');
    // Takes what lies between the "?" and the last blank: "GET /acct?Type=SMSOut&A=1 HTTP/1.1"
    // gives "Type=SMSOut&A=1". A line without a query is returned whole, which makes a failed
    // check readable.
    return from == std::string::npos ? line : line.substr(from + 1, line.rfind(' ') - from - 1);
  }

  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread worker_;
  std::vector<std::string> queries_;
};

TEST_F(InboundFilingTest, AccountingNamesTheQueueFileAsTheSendingThreadsDo) {
  // The interface threads report a sent message under its queue file's name; a local user's
  // delivery and a re-routed message's SMSSend must use that same name.
  home_.WriteIni("[SMPP - ToBob]\nRouteLocal=bob\n[SMPP - Forward]\nReRouteReceived=any\n");
  home_.AddAccount("bob", true);
  OneByOneAccountingServer accounting;
  Settings().sms_accounting_url = accounting.url();
  // The server answers one request per connection and then closes it, so connections must not be
  // reused.
  Settings().accounting_keep_alive = false;
  Settings().accounting_extended = true;

  // Has to come before the call below, which needs a running worker to answer its accounting
  // request.
  accounting.Expect(1);
  ProcessInboundSMS("SMPP - ToBob", "111", "222", "", "hello bob", 0, 0, 0, false, "");
  const std::string local = accounting.Queries().at(0);
  std::vector<std::string> bob = FilesIn(GetUserBulkQueueDirectory("bob"), ".req");
  ASSERT_EQ(bob.size(), 1u);
  const std::string bob_name = std::filesystem::path(bob[0]).filename().string();
  EXPECT_EQ(local.rfind("Type=SMSOut&", 0), 0u) << local;
  EXPECT_NE(local.find("&MessageID=" + bob_name + "&"), std::string::npos) << local;

  accounting.Expect(2);  // the pre-authorisation, then the notification
  std::string extras;
  ProcessInboundSMS("SMPP - Forward", "111", "333", "", "fwd", 0, 0, 0, false, "", &extras);
  // Index 1 is the notification. Both entries exist even if a request never came, because the
  // worker stores an empty string after the deadline.
  const std::string forwarded = accounting.Queries().at(1);
  std::vector<std::string> queued = FilesIn(GetQueueDirectory("", "", 0, nullptr), ".req");
  ASSERT_EQ(queued.size(), 1u);
  const std::filesystem::path fwd(queued[0]);
  EXPECT_EQ(forwarded.rfind("Type=SMSSend&", 0), 0u) << forwarded;
  EXPECT_NE(forwarded.find("&MessageID=" + fwd.filename().string() + "&"), std::string::npos)
      << forwarded;
  // The link's own answer keeps the gateway message id without its extension.
  EXPECT_EQ(extras, "SMSCMsgId=" + fwd.stem().string());
}

TEST(ParseUdhConcatAndPortsTest, ReadsConcatenationAndPorts) {
  struct Case {
    const char* udh;
    bool result;
    UdhConcatPorts expected;
  };
  // The result is true only for a usable concatenation, but fields already read are still
  // reported: sequence 0 gives false with reference 0x0A and total 2. In the third case 0B84 and
  // 23F0 are the destination and source ports, 2948 and 9200. The fourth announces six octets and
  // has four, yet its destination port is kept.
  const Case cases[] = {
      {"0500030A0201", true, {0x0A, 2, 1, 0, 0}},
      {"060804ABCD0302", true, {0xCD, 3, 2, 0, 0}},  // 16-bit reference keeps its low octet
      {"0B05040B8423F00003070302", true, {7, 3, 2, 2948, 9200}},
      {"0605040B84", false, {0, 0, 0, 2948, 0}},  // length larger than what is there
      {"", false, {}},
      {"zz", false, {}},
      {"0500030A0200", false, {0x0A, 2, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Filled with ones so that the test notices if the parser leaves a field untouched; for an
    // empty UDH all five must come back as 0.
    UdhConcatPorts out{1, 1, 1, 1, 1};
    EXPECT_EQ(ParseUdhConcatAndPorts(c.udh, &out), c.result) << c.udh;
    EXPECT_EQ(out.reference, c.expected.reference) << c.udh;
    EXPECT_EQ(out.total, c.expected.total) << c.udh;
    EXPECT_EQ(out.sequence, c.expected.sequence) << c.udh;
    EXPECT_EQ(out.destination_port, c.expected.destination_port) << c.udh;
    EXPECT_EQ(out.source_port, c.expected.source_port) << c.udh;
  }
}

}  // namespace
