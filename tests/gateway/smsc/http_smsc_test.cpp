// The HTTP SMSC link against a local HTTP server: the request a template gives, the SMSOUT line
// and counters of a sent message, retries and permanent failures, answer texts, keep-alive, and
// the pieces of request building on their own.
#include "gateway/smsc/http_smsc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interface_test_support.h"
#include "logs/message_logs.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "smsc_test_support.h"

namespace {

using smsc_testing::CountOccurrences;
using smsc_testing::GatewayHome;
using smsc_testing::HttpAnswer;
using smsc_testing::InterfaceThreads;
using smsc_testing::LocalHttpServer;
using smsc_testing::QueueMessage;
using smsc_testing::ReadOutLogs;
using smsc_testing::SmsFile;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WaitFor;

// A name is read as "HTTP - host", an optional ":port" and an optional "#digits" that only tells
// equal hosts apart. The cases show the prefix matching in any letter case and a bare trailing "#"
// being cut as well.
TEST(HttpSmscPiecesTest, TargetOfInterfaceName) {
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"HTTP - 192.0.2.10:8080#2", "192.0.2.10", 8080},
      {"HTTP - sms.example.net", "sms.example.net", 80},
      {"http - 10.0.0.1:81#", "10.0.0.1", 81},
      {"HTTP - 10.0.0.1#x", "10.0.0.1#x", 80},  // "#" not followed only by digits stays
  };
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 0;
    // The 80 passed in is the port used when the name has none, as "HTTP - sms.example.net" shows;
    // a port in the name wins over it.
    HttpSmscTargetOfName(c.name, 80, host, port);
    EXPECT_EQ(host, c.host) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
  }
}

// The prefix is found in any letter case, spaces after it are skipped, and the id ends at the
// first character that cannot belong to it: "." and ";" end it, "-" does not. An empty prefix
// yields no id, not the start of the answer.
TEST(HttpSmscPiecesTest, MessageIdAfterPrefix) {
  EXPECT_EQ(ExtractSmscMessageId("HTTP/1.1 200 OK\r\n\r\nMessageID= 4711.", "MessageID="), "4711");
  EXPECT_EQ(ExtractSmscMessageId("<b>messageid=ab-9;</b>", "MessageID="), "ab-9");
  EXPECT_EQ(ExtractSmscMessageId("no id here", "MessageID="), "");
  EXPECT_EQ(ExtractSmscMessageId("MessageID=1", ""), "");
  // A run of 200 characters is cut to 149, the longest id returned.
  EXPECT_EQ(ExtractSmscMessageId("MessageID=" + std::string(200, 'x'), "MessageID=").size(), 149u);
}

// Each token is a name, a value and a flag. With the flag false the value is percent-encoded when
// inserted; with true it goes in as it stands, which PercentEncodeHexPairs output needs, since
// encoding it again would turn its "%" signs into escapes.
TEST(HttpSmscPiecesTest, TokensAreReplacedOnceAndEncoded) {
  std::vector<TemplateToken> tokens = {
      {"@@Text@@", "a b&c\r\nX-Injected: 1 @@Password@@", false},
      {"@@Password@@", "secret", false},
      {"@@DataBin@@", PercentEncodeHexPairs("0A1\r\n"), true},
  };
  // Token names match in any letter case. An inserted value is not searched again, so the
  // "@@Password@@" inside the text stays literal and cannot pull the password into the request. A
  // token that is not in the list also stays as written.
  const std::string out = SubstituteTemplateTokens(
      "/s?t=@@text@@&p=@@PASSWORD@@&d=@@DataBin@@&u=@@Unknown@@", tokens, 8192);
  EXPECT_EQ(out,
            "/s?t=a%20b%26c%0D%0AX-Injected:%201%20@@Password@@&p=secret&d=%0A%10&u=@@Unknown@@");
  // The limit is one more than the longest result: 8 gives "/x" and "a%20b", 7 characters.
  EXPECT_EQ(SubstituteTemplateTokens("/x@@Text@@", tokens, 8).size(), 7u);
  // An odd last digit is filled up with a zero on its right, so "3" becomes %30. Line ends in the
  // input are skipped, which is how "0A1" with CR LF gave %0A%10 above.
  EXPECT_EQ(PercentEncodeHexPairs("123"), "%12%30");
}

// Both matchers look up their texts in the interface's section, first the key without a number and
// then 1, 2 and so on. Texts are compared in any letter case, and one hit anywhere in the body is
// enough.
TEST(HttpSmscPiecesTest, ParseFailureAndSuccessTexts) {
  GatewayHome home;
  const std::string name = "HTTP - 127.0.0.1:1";
  const std::string answer = "HTTP/1.1 200 OK\r\nX-Note: ERR\r\n\r\nStatus: accepted";
  home.WriteIni("[" + name + "]\n");
  EXPECT_FALSE(MatchParseFailure(name, answer));
  EXPECT_TRUE(MatchParseSuccess(name, answer));  // nothing configured
  home.WriteIni("[" + name +
                "]\nParseFailure=err\nParseSuccess=rejected\nParseSuccess1=ACCEPTED\n");
  EXPECT_FALSE(MatchParseFailure(name, answer));  // only the body counts
  EXPECT_TRUE(MatchParseSuccess(name, answer));
  // ParseSuccess1 is absent here, so ParseSuccess2 is not reached although it would match. The
  // "ok" does not match either, because the only OK of the answer stands in its status line.
  home.WriteIni(
      "[" + name +
      "]\nParseFailure=x\nParseFailure1=Status\nParseSuccess=ok\nParseSuccess2=accepted\n");
  EXPECT_TRUE(MatchParseFailure(name, answer));
  EXPECT_FALSE(MatchParseSuccess(name, answer));  // the list ends at the first empty key
}

// A data root with one HTTP interface on a local server and its thread.
class HttpInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloseOutLog();  // the log of an earlier data root must not stay open
    CloseInLog();
    SetQueueSyncMode(QueueSyncMode::kNone);
    // The server is a member and has bound its port by the time SetUp runs, so the interface name
    // can carry the real port.
    name_ = "HTTP - 127.0.0.1:" + std::to_string(server_.port());
  }
  void TearDown() override {
    // The threads stop before the logs are closed, as a running thread could open a log again for
    // its next line.
    threads_.StopAll();
    CloseOutLog();
    CloseInLog();
    SetQueueSyncMode(QueueSyncMode::kJournal);
  }
  // The global lines land in [PARLEN] because they come before the interface's own header; the
  // section lines follow Route1. Both need a line end after each entry. The zero delays let a
  // retry follow without a wait.
  void WriteIni(const std::string& section_lines, const std::string& global_lines = "") {
    home_.WriteIni("[PARLEN]\nModem1=" + name_ + "\nInitRetryDelay=0\nRetryDelay=0\n" +
                   global_lines + "[" + name_ + "]\nRoute1=*\n" + section_lines);
  }
  // Returns the path of the queue file. The tests wait for that path to vanish, as a file leaves
  // the queue once its message is sent or has failed for good.
  std::string Queue(const std::string& lines, const std::string& name = "") {
    return QueueMessage(home_.QueueDir(), SmsFile(lines), name);
  }
  std::string OutLog() const { return ReadOutLogs(home_.dir()); }
  bool WaitForRequests(int n) {
    return WaitFor([&] { return server_.requests() >= n; });
  }

  // This and answer_ are declared before server_ because the server's thread reads them from its
  // construction on, and they must outlive it. They have no lock, so a test sets them before it
  // starts an interface thread. When a handler is set, answer_ is not used.
  LocalHttpServer::Handler handler_;
  HttpAnswer answer_;
  LocalHttpServer server_{
      [this](const std::string& head) { return handler_ ? handler_(head) : answer_; }};
  GatewayHome home_;
  std::string name_;
  // Declared last and so destroyed first: the threads are joined while the server and the data
  // root still exist.
  InterfaceThreads threads_;
};

TEST_F(HttpInterfaceTest, SentMessageIsLoggedCountedAndDeleted) {
  WriteIni(
      "TemplateText=/send?to=@@PhoneNumber@@&from=@@Sender@@&text=@@Text@@&id=@@MessageID@@\n"
      "SenderAddress=4400\nSenderAddressOverride=No\nRemovePlus=Yes\n");
  // The counter belongs to the whole process and may hold messages of earlier tests, so only the
  // difference is checked.
  const uint32_t sent_before = GetStatsCounterValue(kCounterSmsSent);
  const std::string path = Queue(
      "PhoneNumber=+44 7700-900123\nSender=1234\nData=Hi there & bye\n"
      "SubmittedBy=10.0.0.9\nSubmitUser=ann\n");
  // The shift binds before the "|", so the argument is 0x10001. Its low half, 1, selects the
  // Modem1 entry.
  threads_.Start(1 | 1 << 16);
  ASSERT_TRUE(WaitFor([&] { return !Exists(path); }));
  // Waited for on its own, because the vanished file does not prove that the log line has been
  // written.
  ASSERT_TRUE(WaitFor([&] { return OutLog().find(",OK -- " + name_) != std::string::npos; }));

  // The file name without its extension is what @@MessageID@@ puts into the request.
  const std::string stem = std::filesystem::path(path).stem().string();
  std::vector<std::string> heads = server_.heads();
  ASSERT_EQ(heads.size(), 1u);
  // The number normalised and without "+"; the sender is not allowed, so the interface's is used.
  EXPECT_EQ(
      heads[0].substr(0, heads[0].find("\r\n")),
      "GET /send?to=447700900123&from=4400&text=Hi%20there%20%26%20bye&id=" + stem + " HTTP/1.1");
  EXPECT_NE(heads[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(heads[0].find("\r\nConnection: close\r\n"), std::string::npos);

  const std::string log = OutLog();
  // The log keeps the number as it was submitted, with "+", space and hyphen, unlike the request.
  EXPECT_NE(log.find(std::filesystem::path(path).filename().string() +
                     ",10.0.0.9,+44 7700-900123,OK -- " + name_),
            std::string::npos)
      << log;
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsSent), sent_before + 1);
  // The counts must be flushed before the counter file is read from disk.
  FlushStatsCounters();
  const std::string counter = ReadFile(GetNamedCounterPath(name_));
  ASSERT_EQ(counter.size(), kDailyCounterFileSize);
  uint32_t total = 0;
  // The file is a row of 4-byte entries, and the low two bytes of each are read here with the
  // lowest first. Summing them all makes the check independent of the entry the message was
  // counted in.
  for (size_t i = 0; i < counter.size(); i += 4) {
    total += static_cast<uint8_t>(counter[i]) | static_cast<uint8_t>(counter[i + 1]) << 8;
  }
  EXPECT_EQ(total, 1u);
}

TEST_F(HttpInterfaceTest, TemplateChangeTakesEffectWithoutReconnect) {
  WriteIni("TemplateText=/one?to=@@PhoneNumber@@\n");
  threads_.Start(1 | 1 << 16);
  Queue("PhoneNumber=111\nData=a\n");
  ASSERT_TRUE(WaitForRequests(1));
  const int connections = server_.connections();  // the session test and the request
  // As an operator's editor writes it: the file replaced whole while the thread runs.
  ASSERT_TRUE(SMSIniWriteProfileString(name_, "TemplateText", "/two?to=@@PhoneNumber@@"));
  const std::string path = Queue("PhoneNumber=222\nData=b\n");
  ASSERT_TRUE(WaitForRequests(2));
  std::vector<std::string> heads = server_.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].rfind("GET /one?to=111 ", 0), 0u);
  // The second message may have been read before the change was seen; a later one is not.
  if (heads[1].rfind("GET /two?to=222 ", 0) != 0) {
    Queue("PhoneNumber=333\nData=c\n");
    ASSERT_TRUE(WaitForRequests(3));
    heads = server_.heads();
    EXPECT_EQ(heads[2].rfind("GET /two?to=333 ", 0), 0u);
  }
  // One connection per request and no new session test: the link was not set up again.
  EXPECT_EQ(server_.connections(), connections + server_.requests() - 1);
  // A failed link setup would have left a line with "System" in the log.
  EXPECT_EQ(CountOccurrences(OutLog(), "System"), 0);
}

TEST_F(HttpInterfaceTest, ServerErrorRetriesThenFailsForGood) {
  // The second attempt is held until the file has been read: while the thread waits for that
  // answer, the first attempt's outcome is complete and cannot move on.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> seen{0};
    void Open() {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
      released.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();  // shared: the server may outlive this body
  handler_ = [gate](const std::string&) {
    // Only the second request waits. The first and third are answered at once, so the run goes on
    // by itself after the gate opens.
    if (++gate->seen == 2) {
      std::unique_lock<std::mutex> lock(gate->mutex);
      // The predicate covers a gate opened before the wait begins. The 20 s limit keeps the
      // server's thread, which the fixture has to join, from hanging for good.
      gate->released.wait_for(lock, std::chrono::seconds(20), [&] { return gate->release; });
    }
    return HttpAnswer{500, "busy"};
  };
  // A failing ASSERT leaves the body early; this destructor then still opens the gate, so that the
  // server can be joined without waiting out the limit. Opening it twice does no harm.
  struct OpenAtExit {
    std::shared_ptr<Gate> gate;
    ~OpenAtExit() { gate->Open(); }
  } open_at_exit{gate};
  WriteIni("RetryMaxAttempts=2\n");
  const uint32_t failed_before = GetStatsCounterValue(kCounterSmsFailed);
  const std::string path =
      Queue("PhoneNumber=4412\nData=hello\nReceiptRequested=Yes\nSubmitUser=ann\n");
  threads_.Start(1 | 1 << 16);
  const std::string expected_error =
      "HTTPSMSC:  Connection failed, HTTP status code = 500. -- " + name_;
  ASSERT_TRUE(WaitFor([&] { return gate->seen >= 2; }));
  std::string content = ReadFile(path);
  EXPECT_NE(content.find("\r\n[ErrorDetail]\r\nRetryCount=1\r\nLastRetryTime="), std::string::npos)
      << content;
  EXPECT_NE(content.find("LastErrorInfo=" + expected_error + "\r\n"), std::string::npos) << content;
  EXPECT_NE(OutLog().find("Retry Pending - " + expected_error), std::string::npos);
  gate->Open();

  ASSERT_TRUE(WaitFor([&] { return !Exists(path); }));
  EXPECT_EQ(server_.requests(), 3);  // RetryCount 0, 1 and 2 with a maximum of 2
  // Three attempts make one failed message, not three.
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsFailed), failed_before + 1);
  const std::string log = OutLog();
  EXPECT_NE(log.find(",4412," + expected_error), std::string::npos) << log;
  // The error-queue copy holds the message without its retry block.
  const std::string copy = ReadFile(path.substr(0, path.size() - 4) + ".ERR");
  EXPECT_EQ(copy, SmsFile("PhoneNumber=4412\nData=hello\nReceiptRequested=Yes\nSubmitUser=ann\n"));
  EXPECT_NE(ReadFile(home_.dir() + "EVENTLOG.LOG")
                .find("SMS message could not be sent to 4412, HTTPSMSC:  Connection failed, HTTP "
                      "status code = 500."),
            std::string::npos);
  // The submitter asked for a receipt: REJECTD with code 69.
  int receipts = smsc_testing::CountFilesWithExtension(GetSmsInDirectory(), ".REC");
  EXPECT_EQ(receipts, 1);
  for (const auto& e : std::filesystem::directory_iterator(GetSmsInDirectory())) {
    // The code is written as three hexadecimal digits: 69 is 4 x 16 + 5, hence 045.
    EXPECT_NE(ReadFile(e.path().string()).find("stat:REJECTD err:045"), std::string::npos);
  }
}

// A refusal in the body is final even though the HTTP status is 200: one request, no retry, and
// the message goes straight to an .ERR file. A status of 500, as in the test above, is retried
// first.
TEST_F(HttpInterfaceTest, ParseFailureFailsAtOnce) {
  answer_ = {200, "Result: REFUSED"};
  WriteIni("ParseFailure=refused\n");
  const std::string path = Queue("PhoneNumber=4412\nData=hello\n");
  threads_.Start(1 | 1 << 16);
  ASSERT_TRUE(WaitFor([&] { return !Exists(path); }));
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_NE(OutLog().find(",4412,HTTPSMSC:  Failure Response from SMSC -- " + name_),
            std::string::npos);
  EXPECT_TRUE(Exists(path.substr(0, path.size() - 4) + ".ERR"));
}

TEST_F(HttpInterfaceTest, MessageTextCannotAddHeaders) {
  WriteIni("");
  // The queue file holds backslash escapes, not real line ends. They become CR LF when the message
  // is read, and must then leave as %0D%0A, or the text could end the request line and begin a
  // header.
  Queue("PhoneNumber=4412\nData=x HTTP/1.1\\r\\nX-Injected: 1\\r\\n\n");
  threads_.Start(1 | 1 << 16);
  ASSERT_TRUE(WaitForRequests(1));
  const std::string head = server_.heads()[0];
  EXPECT_EQ(head.find("\r\nX-Injected"), std::string::npos) << head;
  // Without TemplateText the request is built from a default query, in which an empty Sender still
  // appears.
  EXPECT_EQ(
      head.rfind("GET /?PhoneNumber=4412&Sender=&Text=x%20HTTP/1.1%0D%0AX-Injected:%201%0D%0A "
                 "HTTP/1.1\r\n",
                 0),
      0u)
      << head;
}

TEST_F(HttpInterfaceTest, EmptyAnswerOnKeptConnectionLeavesTheFileAlone) {
  // The first request of each connection is answered; a second one on it is dropped.
  std::atomic<int> seen{0};
  handler_ = [&](const std::string&) {
    HttpAnswer a;
    // Only the second request of the whole run is dropped, so its repetition on a new connection
    // is answered.
    a.drop = ++seen == 2;
    return a;
  };
  WriteIni("UseKeepAlive=Yes\n");
  const std::string first = Queue("PhoneNumber=111\nData=a\n", "00000001.req");
  const std::string second = Queue("PhoneNumber=222\nData=b\n", "00000002.req");
  threads_.Start(1 | 1 << 16);
  ASSERT_TRUE(WaitFor([&] { return !Exists(first) && !Exists(second); }));
  // One request is answered, one dropped and one repeated. The loss of a kept connection must not
  // count as a failed attempt, so no retry block or "Retry Pending" line may appear.
  EXPECT_EQ(server_.requests(), 3);
  const std::string log = OutLog();
  EXPECT_EQ(log.find("Retry Pending"), std::string::npos) << log;
  EXPECT_EQ(CountOccurrences(log, ",OK -- " + name_), 2);
}

TEST_F(HttpInterfaceTest, WapPushGoesInCdmaParts) {
  WriteIni("CDMATemplateWap=/wap?to=@@PhoneNumber@@&pdu=@@CDMAWAPPDU@@&more=@@CDMAWAPMMTS@@\n");
  std::string data;
  for (int i = 0; i < 300; ++i) data += "AB";
  const std::string path =
      Queue("PhoneNumber=4412\nBinary=1\nUDH=0605040B8423F0\nDCS=F5\nData=" + data + "\n");
  threads_.Start(1 | 1 << 16);
  ASSERT_TRUE(WaitFor([&] { return !Exists(path); }));
  std::vector<std::string> heads = server_.heads();
  // The division rounds up: 300 data octets and 4 of port numbers, plus 108, over 109. A part has
  // 112 octets, 3 of them its header.
  ASSERT_EQ(heads.size(), 3u);  // (300 + 112) / 109
  const std::string more[] = {"1", "1", "0"};
  size_t data_digits = 0;
  for (size_t i = 0; i < heads.size(); ++i) {
    const std::string line = heads[i].substr(0, heads[i].find(" HTTP/1.1"));
    // Each part starts with 00, the part count 03 and its own number from 00 on. Only the first
    // carries the two ports, in the opposite order to the UDH: 0B84 23F0 there, 23F0 0B84 here.
    const std::string prefix = "GET /wap?to=4412&pdu=0003" +
                               std::string(i == 0   ? "00"
                                           : i == 1 ? "01"
                                                    : "02") +
                               (i == 0 ? "23F00B84" : "");
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 7), "&more=" + more[i]);
    // The 7 is the length of "&more=1".
    const size_t pdu_digits = line.size() - prefix.size() - 7;
    // The 21 is the length of "GET /wap?to=4412&pdu=", so the difference is the header digits of
    // the part, 14 in the first and 6 in the others.
    EXPECT_LE(pdu_digits + (prefix.size() - 21), 224u);  // each part at most 2 x 112 digits
    data_digits += pdu_digits;
  }
  // The data digits of all parts add up to the 600 that were queued, so none is lost or sent
  // twice.
  EXPECT_EQ(data_digits, data.size());
}

// A binary message with DCS 00 is unpacked and sent through the text template because
// LongTextAsText is on. The id in the answer is cut out after "MessageID=" and kept in the log.
TEST_F(HttpInterfaceTest, GsmLongTextGoesAsTextAndTheSmscIdIsKept) {
  answer_ = {200, "MessageID= 4711."};
  WriteIni("LongTextAsText=Yes\nTemplateText=/t?text=@@Text@@\nTrackHTTPReceipts=Yes\n");
  // "hello" as GSM 7-bit septets packed into octets.
  const std::string path = Queue("PhoneNumber=4412\nBinary=1\nDCS=00\nData=E8329BFD06\n");
  threads_.Start(1 | 1 << 16);
  ASSERT_TRUE(WaitFor([&] { return !Exists(path); }));
  ASSERT_EQ(server_.heads().size(), 1u);
  EXPECT_EQ(server_.heads()[0].rfind("GET /t?text=hello HTTP/1.1\r\n", 0), 0u)
      << server_.heads()[0];
  ASSERT_TRUE(WaitFor([&] { return OutLog().find("OK -- " + name_) != std::string::npos; }));
  EXPECT_NE(OutLog().find("4711"), std::string::npos) << OutLog();
}

}  // namespace
