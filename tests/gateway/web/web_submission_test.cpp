// The web server end to end on 127.0.0.1: submissions by URL parameters through the real
// listener and connection threads into queue files, the security steps, error pages, bulk and
// delay queues, many clients at once, and hostile HTTP input.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "gateway/common/bulk_queue.h"
#include "gateway/common/quotas_credits.h"
#include "gateway/web/web_server_test_support.h"
#include "http/http_message.h"
#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "plugins/plugin_test_support.h"
#include "quendal/message_id_store.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "runtime/loopback_password.h"
#include "runtime/plugin_binding.h"
#include "text/charset.h"
#include "text/text_encodings.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

// The tests send requests through sockets or curl to the server running in this process, then
// check both the answer and the files it left under the data root. A test first sets ini text,
// accounts or Settings(), then submits, then lists the queue with FilesBelow and picks fields out
// with Line. Because most checks count queue files, a test that submits in several rounds empties
// the queue directory or compares against an earlier listing. Pool, delay and limit hooks change
// process-wide values, so they are put back before the next test. Work that finishes after the
// answer, such as a thread ending, is polled for with WaitFor.
std::string Today(const char* format) {
  platform::LocalTime t = platform::LocalTimeNow();
  char buf[32];
  std::snprintf(buf, sizeof buf, format, t.year, t.month, t.day);
  return buf;
}

// The value of key in a queue file's text ("" when absent).
std::string Line(const std::string& text, const std::string& key) {
  // The leading line break ties the match to the start of a line, so a key is not found inside
  // another key or value. A key on the very first line of the text is not found either.
  size_t at = text.find("\r\n" + key + "=");
  if (at == std::string::npos) return "";
  // Skips the line break, the key and the equals sign: 2 + 4 + 1 = 7 characters for "Data".
  at += key.size() + 3;
  return text.substr(at, text.find("\r\n", at) - at);
}

// The ASSERT macros return from this helper only: the calling test goes on after a failure here,
// though it is marked as failed.
void AddAccount(const std::string& name, const std::string& password,
                const std::string& forced_sender = "", const std::string& allowed = "",
                uint8_t web_menu = 0) {
  UserStoreHandle* store = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
  SMSUserRecord record{};
  SetRecordText(record.user_name, sizeof record.user_name, name);
  SetRecordText(record.password, sizeof record.password, password);
  SetRecordText(record.forced_sender, sizeof record.forced_sender, forced_sender);
  SetRecordText(record.allowed_addresses, sizeof record.allowed_addresses, allowed);
  record.web_menu_option = web_menu;
  ASSERT_TRUE(SMSAddUser(store, record));
  SMSCloseUserFile(store);
}

// Returns a complete header line with its line break, ready to be passed to Get as extra_headers.
std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
}

class WebSubmission : public WebServerTest {
 protected:
  // The one queue file below Q/ (fails the test when there are others).
  std::string OnlyQueueFile() {
    // The count is checked with EXPECT, so the caller continues; with no file at all it gets an
    // empty text, and its field checks then fail as well.
    std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? "" : ReadFile(QueueDir() + files[0]);
  }
  // Runs curl with its output into a file; *code gets its exit code, *page what it wrote.
  bool RunCurl(const std::vector<std::string>& argv, int* code, std::string* page) {
    std::string out = Home() + "curl.out";
    platform::SpawnOptions options;
    // O_TRUNC removes the page of an earlier run. The descriptor stays owned by out_fd, so it must
    // live until the process has finished.
    platform::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    options.stdout_fd = out_fd.get();
    bool ran = platform::RunProcess(argv, options, 20000, code);
    *page = ReadFile(out);
    return ran;
  }
};

TEST_F(WebSubmission, CurlSubmitsOneTextMessage) {
  // Starts at -1 so that an exit code nobody stored cannot pass for success.
  int code = -1;
  std::string page;
  ASSERT_TRUE(
      RunCurl({"curl", "-s", "-w", "\n%{http_code}",
               "http://127.0.0.1:" + std::to_string(port_) + "/?PhoneNumber=4477001&Text=Hello"},
              &code, &page));
  EXPECT_EQ(code, 0);
  // The -w option makes curl append a line break and the status code after the body, so "\n200" is
  // the status and not page text.
  EXPECT_NE(page.find("\n200"), std::string::npos) << page;

  std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].find('/'), std::string::npos);  // the plain queue directory
  // The message ID shown to the client is the name of the queue file.
  EXPECT_NE(page.find("MessageID=" + files[0] + ", Recipient=4477001"), std::string::npos) << page;
  // The whole file is compared, which also proves that no field is written for parameters that
  // were not sent.
  EXPECT_EQ(ReadFile(QueueDir() + files[0]),
            "[SMS]\r\nSubmittedBy=127.0.0.1\r\nData=Hello\r\nPhoneNumber=4477001\r\n");
  std::string web_log = ReadFile(Home() + Today("SMSWEB-%04d%02d%02d.LOG"));
  EXPECT_NE(web_log.find("127.0.0.1"), std::string::npos) << web_log;
  EXPECT_NE(web_log.find(files[0]), std::string::npos) << web_log;
  EXPECT_NE(web_log.find("Text"), std::string::npos) << web_log;
}

// The SSL web port on the SSL plug-in: a submission over HTTPS (curl), and a client that does
// not speak TLS, whose connection thread ends without leaving a registration behind.
TEST_F(WebSubmission, HttpsSubmissionAndAFailedHandshake) {
  ResetPluginBindingsForTests();
  {
    // The program directory points at the built plug-ins only inside this block; the fixture's own
    // directory is back in force once the library is loaded.
    ScopedEnv bin("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
    ASSERT_NE(LoadSslLibrary(), nullptr);
  }
  ASSERT_TRUE(SslAvailable());
  ASSERT_NE(Fenlis().sslGenerateCertificate("GB", "Shire", "Hobbiton", "Zorvat", "", "localhost",
                                            "admin@example.com", "challenge"),
            0);
  // The library is ended and started again after the certificate was made and before any TLS
  // connection is accepted.
  Fenlis().sslTermLib();
  ASSERT_NE(Fenlis().sslInitLib(), 0);
  uint16_t ssl_port = 0;
  platform::UniqueFd ssl_listener = web_testing::ListenLoopback(ssl_port);
  // As in the fixture, the thread borrows the descriptor; ssl_listener stays open until the end of
  // the test, after the threads are gone.
  int sock = ssl_listener.get();
  ASSERT_TRUE(StartFramedThread("ThreadLsitenForSSLConnections",
                                [sock] { ThreadListenForSSLConnections(sock); }));
  // Taken with both listeners running, so returning to this number later means that just the
  // connection threads have ended.
  const uint32_t listening = GetRunningThreadCount();

  int code = -1;
  std::string page;
  // The certificate was generated by the test itself, so curl needs -k to accept it.
  ASSERT_TRUE(RunCurl(
      {"curl", "-sk", "-w", "\n%{http_code}",
       "https://127.0.0.1:" + std::to_string(ssl_port) + "/?PhoneNumber=4477002&Text=Secure"},
      &code, &page));
  EXPECT_EQ(code, 0);
  EXPECT_NE(page.find("\n200"), std::string::npos) << page;
  std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(page.find("MessageID=" + files[0] + ", Recipient=4477002"), std::string::npos);
  EXPECT_EQ(Line(ReadFile(QueueDir() + files[0]), "Data"), "Secure");

  {
    Client plain(ssl_port);
    ASSERT_TRUE(plain.connected());
    // These bytes are no TLS handshake, so the server cannot start a session and the parameters in
    // them must not become a message.
    plain.Send("GET /?PhoneNumber=1&Text=x HTTP/1.1\r\n\r\n");
    // Whatever alert comes back, the server ends the connection.
    EXPECT_TRUE(WaitFor([&] {
      char buf[256];
      pollfd p{plain.fd(), POLLIN, 0};
      // A positive recv consumes alert bytes and makes WaitFor try again; 0 or an error means that
      // the connection has ended.
      return ::poll(&p, 1, 100) == 1 && ::recv(plain.fd(), buf, sizeof buf, 0) <= 0;
    }));
  }
  EXPECT_TRUE(WaitFor([&] { return GetRunningThreadCount() <= listening; }));
  EXPECT_NE(DebugLogText().find("ThreadProcessSSLConnection"), std::string::npos);
  // Still the one file of the HTTPS submission, so the plain request queued nothing.
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), 1u);

  // The threads must be gone before the library is ended below, since they may still be using it.
  // TearDown sets the flag again, which does no harm.
  SetStopFlag();
  EXPECT_TRUE(WaitFor([&] { return GetRunningThreadCount() <= baseline_threads_; }));
  Fenlis().sslTermLib();
  ResetPluginBindingsForTests();
}

TEST_F(WebSubmission, RecordLinesFollowTheSingleMessageOrder) {
  // Campaign is a name of the test's own; listing it here is what lets it through to the queue
  // file.
  SetIni("ExtraHttpArgList=Campaign\r\n");
  Client client(port_);
  // The parameters come in a different order from the expected lines, so the test shows that the
  // file's order is fixed by the server.
  HttpReply reply = client.Get(
      "/?Campaign=spring&PhoneNumber=%2B44-(77)-01&Text=Line1%0D%0ALine2&Sender=Shop&Receipt=Yes"
      "&ReplyRequested=Yes&Validity=2h&ServiceType=WAP&AcctInfo=a1&pid=41&dcs=F1"
      "&SMPPOption_x=1&SMPPOption_y=2");
  ASSERT_EQ(reply.status, 200) << reply.header << reply.body;
  // The number loses its punctuation but keeps the decoded plus: %2B44-(77)-01 becomes +447701.
  // The line break in the text is written as the four characters \r\n, which keeps Data on one
  // line, and the two SMPPOption_ parameters are joined into one field.
  EXPECT_EQ(OnlyQueueFile(),
            "[SMS]\r\nSubmittedBy=127.0.0.1\r\nSender=Shop\r\nReplyRequested=Yes\r\n"
            "ReceiptRequested=Yes\r\nValidity=2h\r\nServiceType=WAP\r\nAcctInfo=a1\r\n"
            "SMPPOptions=SMPPOption_x=1; SMPPOption_y=2\r\nData=Line1\\r\\nLine2\r\npid=41\r\n"
            "dcs=F1\r\nPhoneNumber=+447701\r\nCampaign=spring\r\n");
}

TEST_F(WebSubmission, LongTextIsWrittenWhole) {
  // Far beyond the 160 characters of one message, so without the setting below it would be split
  // over several files.
  std::string text(1500, 'x');
  Client client(port_);
  Settings().send_long_messages_as_is = true;
  HttpReply reply = client.Get("/?PhoneNumber=1&Text=" + text);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(Line(OnlyQueueFile(), "Data"), text);
}

// A sender and a header that fill their queue-file fields go out as submitted.
TEST_F(WebSubmission, SenderAndHeaderAtTheirLimitsAreWrittenWhole) {
  const std::string sender(149, '7');
  // F8 is 248, the number of octets that follow, and 496 digits are 248 octets. The header has 498
  // digits in all, the longest even count within the limit of 499 characters.
  const std::string udh = "F8" + std::string(496, '0');
  Client client(port_);
  Settings().send_long_messages_as_is = true;
  HttpReply reply = client.Get("/?PhoneNumber=1&Data=41&UDH=" + udh + "&Sender=" + sender);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string file = OnlyQueueFile();
  EXPECT_EQ(Line(file, "Sender"), sender);
  EXPECT_EQ(Line(file, "UDH"), udh);
}

// One character more than the 160 that fit in a single message, so the text is just long enough to
// be split. The loop runs the split with an 8-bit and then a 16-bit reference number.
TEST_F(WebSubmission, GsmTextOf161CharactersGivesTwoSegments) {
  const std::string text(161, 'A');
  for (bool wide : {false, true}) {
    // Each round expects exactly two files, so those of the round before have to go.
    fs::remove_all(QueueDir());
    Settings().concat_ref_16bit = wide;
    Client client(port_);
    HttpReply reply = client.Get("/?PhoneNumber=4477&Text=" + text);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
    ASSERT_EQ(files.size(), 2u);
    // The name carries the recipient, a reference, the segment total and the segment number. The
    // sorted list therefore has segment 1 first.
    EXPECT_EQ(files[0].substr(0, 9), "SAR-4477-");
    EXPECT_NE(files[0].find("-2-1.req"), std::string::npos);
    EXPECT_NE(files[1].find("-2-2.req"), std::string::npos);
    std::string first = ReadFile(QueueDir() + files[0]);
    std::string second = ReadFile(QueueDir() + files[1]);
    std::string udh1 = Line(first, "UDH");
    std::string udh2 = Line(second, "UDH");
    // A segment has room for 160 septets including its header. Six octets are 48 bits and take up
    // 7 septets, leaving 153; seven octets are 56 bits, exactly 8 septets, leaving 152.
    const size_t first_count = wide ? 152 : 153;
    if (!wide) {
      // Six octets: 05 length, 00 element, 03 its length, one octet of reference, 02 segments, 01
      // this one. The reference at digits 6 and 7 varies, so it is skipped here and compared
      // between the segments below.
      ASSERT_EQ(udh1.size(), 12u);
      EXPECT_EQ(udh1.substr(0, 6), "050003");
      EXPECT_EQ(udh1.substr(8), "0201");
      // Both segments must carry the same reference, or a phone could not join them.
      EXPECT_EQ(udh2, udh1.substr(0, 8) + "0202");
    } else {
      // Element 08 has a two-octet reference, which makes the header one octet longer. The check
      // pins the high octet to 00 and leaves the low one open.
      ASSERT_EQ(udh1.size(), 14u);
      EXPECT_EQ(udh1.substr(0, 8), "06080400");
      EXPECT_EQ(udh1.substr(10), "0201");
      EXPECT_EQ(udh2, udh1.substr(0, 10) + "0202");
    }
    // The text begins on a septet boundary counted from the start of the header. After 6 octets
    // one fill bit is needed to reach bit 49, after 7 octets none, so unpacking has to know the
    // header length.
    const size_t header = wide ? 7 : 6;
    Septets one = UnpackHexSeptets(Line(first, "Data"), 0, header);
    Septets two = UnpackHexSeptets(Line(second, "Data"), 0, header);
    EXPECT_EQ(one.size(), first_count);
    // The remainder is 8 characters for the short header and 9 for the long one.
    EXPECT_EQ(two.size(), 161 - first_count);
    // Data holds packed septets in hexadecimal here, not readable text, and this field marks it
    // so.
    EXPECT_EQ(Line(first, "Binary"), "1");
    EXPECT_EQ(Line(first, "PhoneNumber"), "4477");
    // Record order of the long-text form: Data, UDH, Binary, PhoneNumber.
    EXPECT_LT(first.find("Data="), first.find("UDH="));
    EXPECT_LT(first.find("Binary=1"), first.find("PhoneNumber="));
  }
}

TEST_F(WebSubmission, TextOutsideGsmGoesAsUcs2) {
  // One Chinese character and 70 Latin letters: 71 units, two segments of 67 and 4.
  std::string text = "%E4%B8%AD" + std::string(70, 'b');
  // %E4%B8%AD is the UTF-8 form of U+4E2D, a character the GSM alphabet lacks. That one character
  // sends the whole text as UCS-2, the Latin letters included.
  Client client(port_);
  HttpReply reply = client.Get("/?PhoneNumber=4477&dcs=F1&Text=" + text);
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 2u);
  std::string first = ReadFile(QueueDir() + files[0]);
  std::string second = ReadFile(QueueDir() + files[1]);
  // The submitted F1 comes back with the bit 08 added, which gives F9.
  EXPECT_EQ(Line(first, "dcs"), "F9");
  EXPECT_EQ(Line(first, "Binary"), "1");
  // 140 octets less a 6-octet header leave 134, which is 67 units of two octets; each unit is four
  // hexadecimal digits.
  EXPECT_EQ(Line(first, "Data").size(), 67u * 4);
  // The Chinese character 4E2D is followed by the first letter b, 0062.
  EXPECT_EQ(Line(first, "Data").substr(0, 8), "4E2D0062");
  EXPECT_EQ(Line(second, "Data").size(), 4u * 4);

  fs::remove_all(QueueDir());
  Client single(port_);
  reply = single.Get("/?PhoneNumber=4477&dcs=51&Text=%E4%B8%AD");
  ASSERT_EQ(reply.status, 200);
  std::string file = OnlyQueueFile();
  // For a submitted dcs of 51 the file gets plain 08, unlike the F1 above, which was kept and
  // extended.
  EXPECT_EQ(Line(file, "dcs"), "08");
  EXPECT_EQ(Line(file, "Data"), "4E2D");
  // A single unit fits in one message, so no concatenation header is added. Line gives an empty
  // text for the absent field.
  EXPECT_EQ(Line(file, "UDH"), "");
}

TEST_F(WebSubmission, BinaryKeepsItsHeaderAndData) {
  Client client(port_);
  HttpReply reply = client.Get("/?PhoneNumber=4477&UDH=06050415810000&Data=0A0B0C&dcs=F5");
  ASSERT_EQ(reply.status, 200);
  std::string file = OnlyQueueFile();
  // Short binary data passes through unchanged: header, data and dcs are those of the request, and
  // Binary is set although the client did not ask for it.
  EXPECT_EQ(Line(file, "UDH"), "06050415810000");
  EXPECT_EQ(Line(file, "Data"), "0A0B0C");
  EXPECT_EQ(Line(file, "dcs"), "F5");
  EXPECT_EQ(Line(file, "Binary"), "1");

  // 300 hex digits behind a concatenation header of their own: the old element goes, two
  // segments of 134 octets (and the rest) carry a new one.
  fs::remove_all(QueueDir());
  // 150 octets are too many for one message of 140, header included, so the data has to be split.
  std::string data;
  for (int i = 0; i < 150; ++i) data += "AB";
  reply = client.Get("/?PhoneNumber=4477&UDH=050003AA0201&dcs=F5&Data=" + data);
  ASSERT_EQ(reply.status, 200);
  std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 2u);
  std::string first = ReadFile(QueueDir() + files[0]);
  std::string second = ReadFile(QueueDir() + files[1]);
  // 134 octets are 268 digits; the remaining 150 - 134 = 16 octets are 32 digits.
  EXPECT_EQ(Line(first, "Data").size(), 268u);
  EXPECT_EQ(Line(second, "Data").size(), 32u);
  std::string udh1 = Line(first, "UDH");
  // The client's reference AA is not checked for, since the server numbers the segments itself;
  // what counts is that both segments agree on the new one.
  EXPECT_EQ(udh1.substr(0, 6), "050003");
  EXPECT_EQ(udh1.substr(8), "0201");
  EXPECT_EQ(Line(second, "UDH"), udh1.substr(0, 8) + "0202");
  // Record order of the binary-segment form: PhoneNumber right after SubmittedBy.
  EXPECT_EQ(first.find("PhoneNumber="), first.find("SubmittedBy=127.0.0.1\r\n") + 23);

  // A port element is kept in the first segment only without RepeatUDHAllSegments.
  fs::remove_all(QueueDir());
  Settings().repeat_udh_all_segments = false;
  // 0B is 11 octets: a port element of 6 (05 04 and four octets) and a concatenation element of 5
  // (00 03 and three octets). The server replaces the second and has to keep the first.
  reply = client.Get("/?PhoneNumber=4477&UDH=0B0504158100000003AA0201&dcs=F5&Data=" + data);
  ASSERT_EQ(reply.status, 200);
  files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 2u);
  udh1 = Line(ReadFile(QueueDir() + files[0]), "UDH");
  std::string udh2 = Line(ReadFile(QueueDir() + files[1]), "UDH");
  // The length stays 0B because the new concatenation element is as long as the old one. It now
  // stands in front, so the ports follow from digit 12 on.
  EXPECT_EQ(udh1.substr(0, 6), "0B0003");
  EXPECT_EQ(udh1.substr(12), "050415810000");
  // The second segment has the concatenation element alone, hence length 05 and 12 digits.
  EXPECT_EQ(udh2.substr(0, 6), "050003");
  EXPECT_EQ(udh2.size(), 12u);
}

// The concatenation element counts segments in one octet: binary data that needs more than 255
// segments is refused, nothing queued; 255 are queued.
TEST_F(WebSubmission, BinaryOverTheSegmentLimitIsRefused) {
  Settings().max_sms_segment_length_binary = 10;  // 4 octets of data behind each header
  Client client(port_);
  // 2048 digits are 1024 octets; at 4 octets a segment that makes 256 segments, one too many. The
  // 2040 digits further down are 1020 octets, exactly 255 segments.
  HttpReply reply = client.Get("/?PhoneNumber=4477&dcs=F5&Data=" + std::string(2048, 'A'));
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Message needs more than 255 segments."), std::string::npos)
      << reply.body;
  // The count is checked before anything is written, so no part of the message is left in the
  // queue.
  EXPECT_TRUE(FilesBelow(QueueDir(), ".req").empty());
  reply = client.Get("/?PhoneNumber=4477&dcs=F5&Data=" + std::string(2040, 'A'));
  ASSERT_EQ(reply.status, 200);
  const std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 255u);
  EXPECT_EQ(Line(ReadFile(QueueDir() + files[0]), "UDH").substr(0, 6), "050003");
  // Digits 8 and 9 hold the total, FF for 255. It is the same in all segments, so it does not
  // matter which file sorts first.
  EXPECT_EQ(Line(ReadFile(QueueDir() + files[0]), "UDH").substr(8, 2), "FF");
}

TEST_F(WebSubmission, PortsAndPlainTextBehindAHeader) {
  Client client(port_);
  // The destination port follows the colon in the number; the source port has a parameter of its
  // own.
  HttpReply reply = client.Get("/?Phone=4477:9200&Text=Hi&SourcePort=1234");
  ASSERT_EQ(reply.status, 200);
  std::string file = OnlyQueueFile();
  // Element 05 carries the destination and then the source port: 9200 is 23F0 and 1234 is 04D2.
  EXPECT_EQ(Line(file, "UDH"), "06050423F004D2");
  EXPECT_EQ(Line(file, "Binary"), "1");
  EXPECT_EQ(Line(file, "PhoneNumber"), "4477");
  // Plain text behind a header is packed as GSM septets. The header is 7 octets long, which is the
  // length the packing has to allow for.
  EXPECT_EQ(Line(file, "Data"), PackSeptetsToHex(Utf8ToGsm("Hi"), 7));
}

TEST_F(WebSubmission, BadInputGetsItsErrorText) {
  // With the menu switched off, a request without usable parameters is an error instead of a page.
  // The Modem1 section supplies a route that can be named in two ways.
  SetIni("WebMenu=No\r\nModem1=SMPP - Link\r\n", "[SMPP - Link]\r\nRouteName=fast\r\n");
  struct Case {
    std::string target;
    int status;
    std::string text;
  };
  // The route case also shows that text from the request is escaped before it goes into the page:
  // <b> has to appear as &lt;b&gt;.
  const Case cases[] = {
      {"/?PhoneNumber=&Text=hi", 400, "Invalid format for telephone number."},
      {"/?PhoneNumber=1&Text=hi&UDH=05zz", 400,
       "Invalid format for UDH (hexadecimal digit characters only)."},
      {"/?PhoneNumber=1&Data=xyz", 400,
       "Invalid format for Text/Data parameter when binary flag is set (hexadecimal digit "
       "characters only)."},
      {"/?PhoneNumber=1&Text=hi&SMSCRoute=<b>nowhere", 400, "Unknown smscRoute=&lt;b&gt;nowhere"},
      {"/some/page.htm", 400, "No valid parameters specified, menu not enabled"},
      {"/?PhoneNumber=1&Text=hi&LocalUser=../etc", 400, "Invalid LocalUser name."},
  };
  // All cases share one connection, so an error answer of this kind must leave it usable for the
  // next request.
  Client client(port_);
  for (const Case& c : cases) {
    HttpReply reply = client.Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_NE(reply.body.find(c.text), std::string::npos) << c.target << "\n" << reply.body;
    EXPECT_NE(reply.header.find("Cache-Control: no-cache"), std::string::npos);
  }
  // Known routes by interface name and by RouteName; browsers always get 200.
  EXPECT_EQ(client.Get("/?PhoneNumber=1&Text=hi&SMSCRoute=smpp+-+link").status, 200);
  // Both route lookups ignore case: "smpp - link" finds the section name and FAST finds
  // RouteName=fast.
  EXPECT_EQ(client.Get("/?PhoneNumber=1&Text=hi&SMSCRoute=FAST").status, 200);
  EXPECT_EQ(client.Get("/?PhoneNumber=&Text=hi", "User-Agent: Mozilla/5.0\r\n").status, 200);
  EXPECT_NE(DebugLogText().find("Invalid format for telephone number."), std::string::npos);
}

TEST_F(WebSubmission, StaticMenuFilesBlocksAndClimbing) {
  // The markers are matched without regard to case, as the advanced block's lower-case start
  // shows. The last marker has no partner, which covers a start without an end.
  WriteFile(Home() + "prog/HTML/default.htm",
            "<!@@StartBlockTextSMS@@>T<!@@EndBlockTextSMS@@><!@@StartBlockMMS@@>M"
            "<!@@EndBlockMMS@@><!@@startblockadvanced@@>A<!@@EndBlockAdvanced@@>"
            "<!@@StartBlockAvailableCredits@@>C<!@@EndBlockAvailableCredits@@>"
            "<!@@StartBlockHeavy@@>end");
  // The real PARLEN.INI lies two levels above the HTML directory. A file of the same name inside
  // it makes it visible which of the two is served.
  WriteFile(Home() + "prog/HTML/PARLEN.INI", "decoy");
  Client client(port_);
  HttpReply reply = client.Get("/");
  ASSERT_EQ(reply.status, 200);
  // The credits block is dropped, the unpaired marker disappears by itself, and the text behind it
  // stays.
  EXPECT_EQ(reply.body, "TMAend");
  // %5c is a backslash, so this is "..\..\PARLEN.INI". The steps upwards are ignored and the name
  // is looked up inside the HTML directory.
  reply = client.Get("/..%5c..%5cPARLEN.INI");
  EXPECT_EQ(reply.body, "decoy");
  // Taking "../" out of "....//" once would leave another "../", so this form shows that the
  // result is clean after removal as well.
  reply = client.Get("/....//....//PARLEN.INI");
  EXPECT_EQ(reply.body, "decoy");
  // The text-only menu of an account shows neither the MMS nor the advanced block.
  SetIni("WebAuth=Yes\r\n");
  AddAccount("tom", "pw", "", "", 177);
  reply = client.Get("/?User=tom&Password=pw");
  EXPECT_EQ(reply.body, "Tend");
  // Without the menu page, a request for a file that does not exist has nothing to fall back on
  // and gives 404.
  fs::remove(Home() + "prog/HTML/default.htm");
  EXPECT_EQ(client.Get("/missing.htm?User=tom&Password=pw").status, 404);
}

TEST_F(WebSubmission, ResultPageTemplateAndContinueLink) {
  // The line that holds @@SubmitInfo@@ is repeated for each recipient, while the lines around it
  // appear once.
  WriteFile(Home() + "prog/HTML/SUBMITOK.HTM",
            "<p>OK</p>\r\n<li>@@SubmitInfo@@</li>\r\n<a href=\"@@ContinueURL@@\">back</a>\r\n");
  Client client(port_);
  HttpReply reply = client.Get("/?PhoneNumber=1,2&Text=hi&ContinueURL=example.org/x");
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("<li>MessageID="), std::string::npos);
  size_t items = 0;
  // Starting one character behind the last hit keeps the loop moving and counts each list item
  // once.
  for (size_t at = reply.body.find("<li>MessageID="); at != std::string::npos;
       at = reply.body.find("<li>MessageID=", at + 1)) {
    ++items;
  }
  EXPECT_EQ(items, 2u) << reply.body;
  EXPECT_NE(reply.body.find("href=\"http://example.org/x\""), std::string::npos) << reply.body;
  // A script link of the client's own is not kept as a script link.
  reply = client.Get("/?PhoneNumber=1&Text=hi&ContinueURL=javascript:alert(1)");
  EXPECT_EQ(reply.body.find("href=\"javascript:"), std::string::npos) << reply.body;
  reply = client.Get("/?PhoneNumber=1&Text=hi");
  // With no ContinueURL the link leads back in the browser's history. This script link is the
  // server's own, in contrast to the one refused above.
  EXPECT_NE(reply.body.find("href=\"javascript:history.back()\""), std::string::npos) << reply.body;
}

// The template is kept in memory: a change or removal is used by the requests made after it,
// within the recheck time.
TEST_F(WebSubmission, ChangedResultPageTemplateIsUsed) {
  const std::string path = Home() + "prog/HTML/SUBMITOK.HTM";
  WriteFile(path, "<p>first</p>\r\n");
  Client client(port_);
  // Fetching the page is a real submission each time, so the polling below also fills the queue;
  // this test does not count files.
  auto page = [&] { return client.Get("/?PhoneNumber=1&Text=hi").body; };
  // A page read once the file settled is kept: the change after it is what must be seen.
  auto read_settled = [&] {
    // A file changed a moment ago might change again under the same stamp, so the test waits until
    // the stamp counts as settled. The ASSERT leaves just this lambda.
    ASSERT_TRUE(WaitFor([&] {
      platform::DirectoryStamp stamp;
      return platform::StampDirectory(path, &stamp) && platform::IsSettled(stamp);
    }));
    // The result is dropped; the request is made so that the server reads the settled file.
    page();
  };
  const auto within = std::chrono::seconds(10);
  read_settled();
  EXPECT_EQ(page(), "<p>first</p>\r\n");
  // The new template is used only after the next recheck, so the first answers may still show the
  // old one and the check has to poll.
  WriteFile(path, "<p>second</p>\r\n<i>@@SubmitInfo@@</i>\r\n");
  EXPECT_TRUE(
      WaitFor([&] { return page().rfind("<p>second</p>\r\n<i>MessageID=", 0) == 0; }, within));
  // The second text has to be settled and read too, so that its removal is what the server must
  // notice.
  read_settled();
  fs::remove(path);
  // Without the file the server falls back to its built-in result page.
  EXPECT_TRUE(
      WaitFor([&] { return page().find("<p>Message Submitted<p>") != std::string::npos; }, within));
}

TEST_F(WebSubmission, WebAuthLoginsDelaysAndForcedSender) {
  SetIni("WebAuth=Yes\r\n");
  // The account has two forced senders; the first one is the default for senders not on the list.
  AddAccount("Alice", "Secret", "111,222");
  Client client(port_);
  HttpReply reply = client.Get("/?PhoneNumber=1&Text=hi");
  EXPECT_EQ(reply.status, 401);
  EXPECT_NE(reply.header.find("WWW-Authenticate: Basic realm=\"Zorvat SMS/MMS Gateway\""),
            std::string::npos)
      << reply.header;
  EXPECT_NE(reply.body.find("Invalid username and password"), std::string::npos);
  EXPECT_EQ(GetFailedLoginCountForTests(), 0u);  // no name: no delay, no count

  // Failed logins with a name wait one unit more each time.
  auto timed = [&](const std::string& target) {
    // Measures the whole request, since the delay takes place in the server before it answers.
    auto start = std::chrono::steady_clock::now();
    HttpReply r = client.Get(target);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(r.status, 401);
    return ms;
  };
  // Written in lower case although the account is "Alice", so that failures count for a name
  // spelled differently.
  timed("/?PhoneNumber=1&Text=hi&User=alice&Password=wrong");
  timed("/?PhoneNumber=1&Text=hi&User=alice&Password=wrong");
  long long third = timed("/?PhoneNumber=1&Text=hi&User=alice&Password=wrong");
  // The fixture sets the unit to 20 ms, so the third failure waits 3 x 20 = 60 ms. There is no
  // upper bound, because a busy machine may add to it.
  EXPECT_GE(third, 60);
  EXPECT_EQ(GetFailedLoginCountForTests(), 3u);

  // Names and passwords compare without case; the account as stored owns the queue.
  reply = client.Get("/?PhoneNumber=1&Text=hi&Sender=333", BasicAuth("ALICE", "secret"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A successful login clears the count, so the next failure would start again at one unit.
  EXPECT_EQ(GetFailedLoginCountForTests(), 0u);
  std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 1u);
  // Messages of an account go into a directory named after it, in the stored spelling and not in
  // that of the login.
  EXPECT_EQ(files[0].substr(0, 6), "Alice/");
  std::string file = ReadFile(QueueDir() + files[0]);
  EXPECT_EQ(Line("\r\n" + file, "SubmitUser"), "Alice");
  // 333 is not on the list, so it is replaced by the first entry, 111.
  EXPECT_EQ(Line(file, "Sender"), "111");
  reply = client.Get("/?PhoneNumber=2&Text=hi&Sender=222&User=alice&Password=SECRET");
  ASSERT_EQ(reply.status, 200);
  files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 2u);
  // 222 is on the list and is kept. The order of the two file names is not known, so either may be
  // the new one.
  EXPECT_TRUE(Line(ReadFile(QueueDir() + files[0]), "Sender") == "222" ||
              Line(ReadFile(QueueDir() + files[1]), "Sender") == "222");

  // The realm names the relay's host when it has one; the internal account needs the secret.
  SetTolvexIni("[TOLVEX]\r\nHostName=mms.example\r\n");
  SetIni("WebAuth=Yes\r\n");
  reply = client.Get("/?PhoneNumber=1&Text=hi&User=localsystem&Password=guess");
  EXPECT_EQ(reply.status, 401);
  EXPECT_NE(reply.header.find("realm=\"mms.example\""), std::string::npos);
  // The secret is created by this process, and the test can read it because the server runs in the
  // same one.
  const std::string secret = GetLoopbackPassword();
  ASSERT_EQ(secret.size(), 32u);
  const std::string internal = "/?PhoneNumber=1&Text=hi&User=localsystem&Password=" + secret;
  EXPECT_EQ(client.Get(internal).status, 200);
  Client remote(port_, "127.0.0.3");
  ASSERT_TRUE(remote.connected());
  EXPECT_EQ(remote.Get(internal).status, 401);
}

TEST_F(WebSubmission, AddressRestrictionsAndSslRedirects) {
  SetIni("", "[IPRestrictions]\r\nBlocked1=127.0.0.2\r\nAllowed1=127.0.0.*\r\n");
  Client blocked(port_, "127.0.0.2");
  ASSERT_TRUE(blocked.connected());
  HttpReply reply = blocked.Get("/?PhoneNumber=1&Text=hi");
  EXPECT_EQ(reply.status, 403);
  EXPECT_NE(reply.body.find("ERROR:  Connection not allowed from 127.0.0.2."), std::string::npos);
  Client allowed(port_, "127.0.0.3");
  EXPECT_EQ(allowed.Get("/?PhoneNumber=1&Text=hi").status, 200);
  // The file comes from the allowed client; the blocked request left none.
  EXPECT_TRUE(FilesBelow(QueueDir(), ".req").size() == 1);

  Settings().ssl_available = true;
  // 443 is the standard port for HTTPS, so it is left out of the redirect address. The path is cut
  // to /ADMIN.
  Settings().web_port_ssl = 443;
  Client plain(port_);
  reply = plain.Get("/ADMIN/status", "");
  EXPECT_EQ(reply.status, 302);
  EXPECT_NE(reply.header.find("Location: https://127.0.0.1/ADMIN\r\n"), std::string::npos)
      << reply.header;
  // Any other port has to appear in the address. With ssl_redirect set, ordinary requests are
  // redirected as well, and their parameters are not copied into the address.
  Settings().web_port_ssl = 8443;
  Settings().ssl_redirect = true;
  reply = plain.Get("/?PhoneNumber=1&Text=hi");
  EXPECT_NE(reply.header.find("Location: https://127.0.0.1:8443/\r\n"), std::string::npos);
  // Without a Host header there is no name to build a redirect from, so the request is refused
  // instead.
  plain.Send("GET / HTTP/1.1\r\n\r\n");
  reply = plain.Read();
  EXPECT_EQ(reply.status, 403);
  EXPECT_NE(reply.body.find("ERROR:  SSL must be used to access this server"), std::string::npos);
}

TEST_F(WebSubmission, SecretsNeverReachTheDebugLog) {
  Client client(port_);
  // OTAPINTYPE begins with the name of a secret parameter but is none itself, so names must be
  // compared as a whole and not by their beginning.
  client.Get("/?PhoneNumber=1&Text=hi&Password=hunter2&OTAPIN=4711&ApiKey=k3y&OTAPINTYPE=USERPIN");
  std::string log = DebugLogText();
  // Shows that the request was logged at all; otherwise the absence of the secrets would prove
  // nothing.
  EXPECT_NE(log.find("Processing request"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("4711"), std::string::npos);
  EXPECT_EQ(log.find("k3y"), std::string::npos);
  EXPECT_NE(log.find("OTAPINTYPE=USERPIN"), std::string::npos);
}

TEST_F(WebSubmission, ReceiptInjectionOnlyForTheSubmitter) {
  SetIni("WebAuth=Yes\r\n");
  AddAccount("bob", "pw");
  AddAccount("eve", "pw");
  // Records a message that bob sent from 999 to 4477, under the provider's ID and the server's own
  // ID.
  ASSERT_TRUE(SMSCMessageIdAdd("HTTP", "smsc-77", "ABCD0001", "bob", "4477", "999"));
  Client client(port_);
  HttpReply reply = client.Get("/?ReceiptMessageId=smsc-77&ReceiptFailed=Yes&User=eve&Password=pw");
  // Eve gets the same answer as for an ID that does not exist, so she does not learn that the
  // message is there.
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("ReceiptMessageId not found in our local database"), std::string::npos);
  reply = client.Get("/?ReceiptMessageId=smsc-77&ReceiptFailed=Yes&User=bob&Password=pw");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::string file = OnlyQueueFile();
  // A receipt travels the other way: the original sender 999 becomes the recipient and 4477 the
  // sender.
  EXPECT_EQ(Line(file, "PhoneNumber"), "999");
  EXPECT_EQ(Line(file, "Sender"), "4477");
  // The provider's ID is translated back to the ID under which bob knows the message.
  EXPECT_EQ(Line(file, "ReceiptMessageID"), "ABCD0001");
  EXPECT_EQ(Line(file, "RouteToLocalUser"), "bob");
  std::string data = Line(file, "Data");
  // ReceiptFailed makes it a report of failure, so one message was submitted and none delivered.
  EXPECT_EQ(data.substr(0, 30), "id:ABCD0001 sub:001 dlvrd:000 ");
  EXPECT_NE(data.find("stat:REJECTD err:3E7"), std::string::npos) << data;
}

TEST_F(WebSubmission, LocalDeliveryGoesToTheInboundQueue) {
  Client client(port_);
  HttpReply reply = client.Get("/?PhoneNumber=4477&Text=hi&LocalUser=bob");
  ASSERT_EQ(reply.status, 200);
  // LocalUser turns the message into an incoming one, so the outgoing queue stays empty.
  EXPECT_TRUE(FilesBelow(QueueDir(), ".req").empty());
  std::vector<std::string> files = FilesBelow(Home() + "SMS-IN/", ".in");
  ASSERT_EQ(files.size(), 1u);
  std::string file = ReadFile(Home() + "SMS-IN/" + files[0]);
  EXPECT_EQ(file.substr(0, 10), "[SMS-IN]\r\n");
  EXPECT_EQ(Line(file, "RouteToLocalUser"), "bob");
  // The web log records outgoing submissions, and none was made here.
  EXPECT_FALSE(testing_support::Exists(Home() + Today("SMSWEB-%04d%02d%02d.LOG")));
}

TEST_F(WebSubmission, AccountingRefusalSendsForbidden) {
  // Takes the place of the accounting service and denies each request. It is declared before the
  // client so that it is still listening when the server calls it.
  web_testing::ScriptedHttpServer billing([](const std::string&, int) {
    return web_testing::Reply{web_testing::OkResponse("PreAuth=Deny"), true, false};
  });
  SetIni("WebAuth=Yes\r\n");
  Settings().sms_accounting_url = billing.base() + "/acct";
  AddAccount("carol", "pw");
  Client client(port_);
  HttpReply reply = client.Get("/?PhoneNumber=1&Text=hi&User=carol&Password=pw");
  EXPECT_EQ(reply.status, 403);
  EXPECT_NE(reply.body.find("Request rejected by accounting callback"), std::string::npos);
  // The callback is asked before the message is queued, so a refusal leaves no file.
  EXPECT_TRUE(FilesBelow(QueueDir(), ".req").empty());
}

TEST_F(WebSubmission, BulkJobExpandsIntoTheQueueAndDisappears) {
  // The limit decides the path: two recipients fit into the queue directory, while three become a
  // bulk job.
  Settings().max_qdir_entries = 2;
  SetBulkQueuePauseForTests(10);
  Client client(port_);
  // Two recipients stay ordinary queue files.
  HttpReply reply = client.Get("/?PhoneNumber=1,2&Text=hi");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), 2u);
  fs::remove_all(QueueDir());

  // Commas and semicolons both separate recipients.
  reply = client.Get("/?PhoneNumber=11,22;33&Text=hi");
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("Recipient=33"), std::string::npos);
  // Nothing is expanded until the test itself runs the queue pass, so the job can be inspected at
  // rest.
  EXPECT_TRUE(FilesBelow(QueueDir(), ".req").empty());
  std::vector<std::string> jobs;
  for (const auto& e : fs::directory_iterator(Home() + "BULKQ")) jobs.push_back(e.path());
  ASSERT_EQ(jobs.size(), 1u);
  const std::string job = jobs[0] + "/";
  // The lock file marks a job still being written; it must be gone by the time the client has its
  // answer, or the pass would not take the job.
  EXPECT_FALSE(testing_support::Exists(job + "BUILD.LCK"));
  std::string m1 = ReadFile(job + "M1.REQ");
  // The message is stored once, without a number. The numbers are in the block files, which pair a
  // queue file name with a recipient.
  EXPECT_EQ(m1, "[SMS]\r\nSubmittedBy=127.0.0.1\r\nData=hi\r\n");
  std::string b1 = ReadFile(job + "R0000001.BLK");
  std::string b2 = ReadFile(job + "R0000002.BLK");
  // A block holds up to max_qdir_entries recipients, so three of them make one block of 2 and one
  // of 1.
  EXPECT_EQ(std::count(b1.begin(), b1.end(), '\n'), 2);
  EXPECT_EQ(std::count(b2.begin(), b2.end(), '\n'), 1);
  EXPECT_NE(b2.find(".req=33\r\n"), std::string::npos) << b2;

  // The expander waits while a block's queue directory is half full; a stand-in for the
  // interface threads sends (deletes) what it finds.
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  // Written by the sender thread alone and read after the join, so it needs no lock.
  std::vector<std::string> seen;
  std::thread sender([&] {
    while (!done) {
      for (const std::string& f : FilesBelow(QueueDir(), ".req")) {
        // The text is read before the file is removed, and a file counts as sent only if this
        // thread's removal succeeded.
        std::string text = ReadFile(QueueDir() + f);
        if (fs::remove(QueueDir() + f)) {
          ++sent;
          seen.push_back(Line(text, "PhoneNumber"));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The sender has to be running already: the pass waits for room, and without deletions it would
  // not get any.
  ProcessBulkQueuePass(platform::LocalTimeNow());
  EXPECT_TRUE(WaitFor([&] { return sent.load() == 3; }));
  // Set after all three were seen, so the thread does not stop while files may still arrive.
  done = true;
  sender.join();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"11", "22", "33"}));
  // Once all blocks are expanded, the job's directory is removed.
  EXPECT_FALSE(fs::exists(jobs[0]));
  SetBulkQueuePauseForTests(1000);
}

TEST_F(WebSubmission, DelayUntilHoldsTheMessageUntilItsMinute) {
  // One minute ahead, so the target minute lies in the future when the server compares it with the
  // clock.
  time_t later = time(nullptr) + 60;
  platform::LocalTime at = platform::ToLocalTime(later);
  char when[32];
  // %%20 prints as %20, the encoded blank between date and time.
  std::snprintf(when, sizeof when, "%04d-%02d-%02d%%20%02d:%02d", at.year, at.month, at.day,
                at.hour, at.minute);
  Client client(port_);
  HttpReply reply = client.Get(std::string("/?PhoneNumber=1&Text=later&DelayUntil=") + when);
  ASSERT_EQ(reply.status, 200);
  char minute_dir[64];
  std::snprintf(minute_dir, sizeof minute_dir, "DELAYQ/%04d%02d%02d/%02d%02d/", at.year, at.month,
                at.day, at.hour, at.minute);
  std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 1u);
  // The path "DELAYQ/" + 8 + "/" + 4 + "/" is 7 + 8 + 1 + 4 + 1 = 21 characters long.
  EXPECT_EQ(files[0].substr(0, 21), minute_dir);

  // The pass takes its time as an argument, so the test plays both minutes without waiting: one
  // too early, where the file stays, and then the right one.
  ProcessDelayQueuePass(platform::ToLocalTime(later - 60));
  EXPECT_EQ(FilesBelow(QueueDir(), ".req")[0].substr(0, 21), minute_dir);
  ProcessDelayQueuePass(at);
  files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].find('/'), std::string::npos) << files[0];
  // The emptied minute directory is removed along with the move.
  EXPECT_FALSE(fs::exists(QueueDir() + minute_dir));
}

TEST_F(WebSubmission, FiftyKeepAliveClientsAllGetAnswers) {
  constexpr int kClients = 50;
  constexpr int kRequests = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The counter i is copied because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      Client c(port_);
      for (int k = 0; k < kRequests; ++k) {
        HttpReply r =
            c.Get("/?PhoneNumber=" + std::to_string(1000 + i) + "&Text=n" + std::to_string(k));
        // Threads only count good answers; the comparison is made once, after all of them have
        // been joined.
        if (r.status == 200 && r.body.find("MessageID=") != std::string::npos) ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  // 50 x 4 = 200 separate files, so no two simultaneous submissions were given the same name.
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), size_t{kClients * kRequests});
}

TEST_F(WebSubmission, IdleConnectionsDoNotBlockNewRequests) {
  std::vector<std::unique_ptr<Client>> idle;
  // These connections send nothing, so a server that waited for one of them before serving others
  // would not answer the request below.
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  Client fresh(port_);
  auto start = std::chrono::steady_clock::now();
  HttpReply reply = fresh.Get("/?PhoneNumber=1&Text=hi");
  EXPECT_EQ(reply.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(WebSubmission, PooledWorkerServesTheNextConnection) {
  Settings().enable_thread_pool = true;
  // A long idle time keeps the worker parked while the test looks at it.
  SetConnectionPoolIdleForTests(20000);
  {
    Client first(port_);
    // The connection has to end after the answer, or the worker would stay with this client and
    // not return to the pool.
    EXPECT_EQ(first.Get("/?PhoneNumber=1&Text=a", "", false).status, 200);
  }
  // The worker parks itself after the answer was sent, so the test has to wait for it.
  ASSERT_TRUE(WaitFor([] { return ConnectionPoolCountForTests() == 1; }));
  // Includes the parked worker; this is the number that the second connection must not exceed.
  uint32_t threads = GetRunningThreadCount();
  {
    Client second(port_);
    EXPECT_EQ(second.Get("/?PhoneNumber=1&Text=b", "", false).status, 200);
  }
  // The parked worker took it: no thread more than before.
  EXPECT_LE(GetRunningThreadCount(), threads);
  ASSERT_TRUE(WaitFor([] { return ConnectionPoolCountForTests() == 1; }));

  // A worker that waits in vain ends; its node is dropped when the next connection comes, which
  // gets a thread of its own.
  SetConnectionPoolIdleForTests(20);
  {
    Client third(port_);
    EXPECT_EQ(third.Get("/?PhoneNumber=1&Text=c", "", false).status, 200);
  }
  // The count falls below the earlier one, since the worker ended instead of staying parked.
  EXPECT_TRUE(WaitFor([&] { return GetRunningThreadCount() < threads; }));
  {
    Client fourth(port_);
    EXPECT_EQ(fourth.Get("/?PhoneNumber=1&Text=d", "", false).status, 200);
  }
  EXPECT_TRUE(WaitFor([&] { return GetRunningThreadCount() < threads; }));
  // At most the node of the latest worker is left; the stale one went when the fourth connection
  // arrived.
  EXPECT_LE(ConnectionPoolCountForTests(), 1u);
  SetConnectionPoolIdleForTests(30000);
}

TEST_F(WebSubmission, KeepAliveFollowsTheRequest) {
  Client client(port_);
  HttpReply reply = client.Get("/?PhoneNumber=1&Text=hi");
  EXPECT_NE(reply.header.find("Connection: Keep-Alive"), std::string::npos);
  // HTTP/1.0 without a Connection header means that the connection is closed after the answer,
  // while 1.1 above keeps it open.
  client.Send("GET /?PhoneNumber=1&Text=hi HTTP/1.0\r\n\r\n");
  reply = client.Read();
  EXPECT_EQ(reply.header.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_NE(reply.header.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(client.ClosedByPeer());
}

// Every request on a kept connection looks at the settings and the data root afresh: an edit of
// PARLEN.INI by another program shows within about a second (the settings cache's look), and a
// data root removed between two submissions is made again by the next one.
TEST_F(WebSubmission, KeptConnectionSeesEachChangeFromTheNextRequestOn) {
  const std::string ini = Home() + "PARLEN.INI";
  // Dated back, so the settings cache trusts the identity it knows and never reads again for a
  // change it did not see.
  auto edit = [&](const std::string& text) {
    // Writing sets the time to now; it is then moved back by five seconds.
    WriteFile(ini, text);
    ASSERT_TRUE(
        platform::SetWriteTime(ini, platform::StatPath(ini).write_time_ns - 5'000'000'000LL));
  };
  edit("[PARLEN]\r\n");
  SMSIniFlushCache();
  Client client(port_);
  // Submits one message and returns the text of the file it added, found by comparing the queue
  // before and after.
  auto submit = [&](const std::string& text) {
    const std::vector<std::string> before = FilesBelow(QueueDir(), ".req");
    HttpReply reply = client.Get("/?PhoneNumber=4477001&Text=" + text);
    EXPECT_EQ(reply.status, 200) << text;
    std::vector<std::string> added;
    for (const std::string& name : FilesBelow(QueueDir(), ".req"))
      if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    EXPECT_EQ(added.size(), 1u) << text;
    return added.empty() ? std::string() : ReadFile(QueueDir() + added[0]);
  };
  // Submits again and again until the new setting shows, because a change may take a moment to be
  // seen.
  const auto shows = [&](const std::string& text, const std::string& receipt) {
    return testing_support::WaitFor(
        [&] { return Line(submit(text), "ReceiptRequested") == receipt; });
  };
  EXPECT_EQ(Line(submit("one"), "ReceiptRequested"), "");
  edit("[PARLEN]\r\nReceiptRequested=Yes\r\n");
  EXPECT_TRUE(shows("two", "Yes"));
  edit("[PARLEN]\r\nReceiptRequested=No\r\n");
  // No leaves the field out, just as when the key is missing, so an empty text is expected.
  EXPECT_TRUE(shows("three", ""));

  // The queue's own threads still make and remove spare files under the root meanwhile, so a
  // removal can meet a file that vanished or appeared: it is tried again until the root is gone.
  std::error_code ec;
  for (int tries = 0; tries < 100 && fs::exists(Home()); ++tries) fs::remove_all(Home(), ec);
  ASSERT_FALSE(fs::exists(Home())) << ec.message();
  // This uses the connection opened before the removal, so the server must create the folders
  // again without a restart or a new connection.
  EXPECT_EQ(Line(submit("four"), "Data"), "four");
  EXPECT_TRUE(fs::is_directory(Home()));
}

// Requests of at most 2 MB and an idle limit of 1 s while it lives.
struct TightReadLimits {
  TightReadLimits() {
    HttpSettings limits;
    // 2097152 bytes: a form with a megabyte of Text still passes and is refused for its field
    // length, while a Content-Length of 3000000 is refused for its size.
    limits.max_request_size = size_t{2} << 20;
    SetHttpSettingsForTests(limits);
    SetProcessReadIdleSecondsForTests(1);
  }
  // Both values are process-wide, so the destructor restores them even when an ASSERT leaves the
  // test early.
  ~TightReadLimits() {
    SetHttpSettingsForTests(HttpSettings{});
    SetProcessReadIdleSecondsForTests(180);
  }
};

// Hostile requests against the real server, one connection each: every one is answered with its
// status at once (the trickling client at the idle limit, here 1 s), none queues anything, and an
// ordinary submission on a connection of its own is served after each.
TEST_F(WebSubmission, HostileRequestsGetTheirStatusAtOnceAndQueueNothing) {
  TightReadLimits limits;
  using namespace std::string_literals;
  // The length is taken from the body itself, so it stays right for bodies that contain NUL bytes.
  auto post = [](const std::string& body, const std::string& extra = "") {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Builds the two text fields and, if asked, a file part; the boundary is fixed, so the contents
  // must not contain it.
  auto multipart = [](const std::string& text, const std::string& file = "") {
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"PhoneNumber\"\r\n\r\n4477\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"Text\"\r\n\r\n" +
        text + "\r\n";
    if (!file.empty()) {
      body +=
          "--XyZ\r\nContent-Disposition: form-data; name=\"Logo\"; filename=\"logo.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" +
          file + "\r\n";
    }
    body += "--XyZ--\r\n";
    return "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string form = "PhoneNumber=4477&Text=smuggled";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string text;  // in the answer
    // Tells whether the server can still find the next request. After a refused parameter it can;
    // when the framing or size of the request is in doubt, it closes.
    bool closes;       // the server ends the connection after the answer
    bool trickle = false;
  };
  // The s suffix keeps the bytes behind a NUL. The literals are split after \0 because the digits
  // that follow would otherwise be read as part of the escape. The Latin-1 case sends 5000 bytes,
  // which is within the limit, but each becomes two in UTF-8, so 10000 are counted.
  const Case cases[] = {
      {"two Content-Length headers that differ",
       "POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: " + std::to_string(form.size()) +
           "\r\n\r\n" + form,
       400, "Conflicting Content-Length headers", true},
      {"Text one byte past the limit", post("PhoneNumber=4477&Text=" + std::string(8192, 'x')), 400,
       "Text/Data parameter too long (at most 8191 bytes).", false},
      {"a megabyte of Text", post("PhoneNumber=4477&Text=" + std::string(1 << 20, 'x')), 400,
       "Text/Data parameter too long", false},
      {"Latin-1 Text that grows past the limit in UTF-8",
       post("PhoneNumber=4477&charset=iso-8859-1&Text=" + std::string(5000, '\xE9')), 400,
       "Text/Data parameter too long", false},
      {"Data past the limit",
       "GET /?PhoneNumber=4477&Data=" + std::string(8192, 'A') + " HTTP/1.1\r\n\r\n", 400,
       "Text/Data parameter too long", false},
      {"UDH one character past its field",
       "GET /?PhoneNumber=4477&Data=41&UDH=" + std::string(500, '0') + " HTTP/1.1\r\n\r\n", 400,
       "UDH parameter too long (at most 499 characters).", false},
      {"Sender one character past its field",
       post("PhoneNumber=4477&Text=hi&Sender=" + std::string(150, '7')), 400,
       "Sender parameter too long (at most 149 characters).", false},
      {"%00 inside PhoneNumber", "GET /?PhoneNumber=44799902%005000&Text=hi HTTP/1.1\r\n\r\n", 400,
       "NUL character", false},
      {"%00 in a form body", post("PhoneNumber=4477&Text=a%00b"), 400, "NUL character", false},
      {"raw NUL in a form body",
       post("PhoneNumber=44799902\0"s
            "5000&Text=hi"),
       400, "NUL character", false},
      {"raw NUL in a multipart field", multipart("a\0b"s), 400, "NUL character", false},
      {"raw NUL in the request line",
       "GET /?PhoneNumber=44799902\0"s
       "5000&Text=hi HTTP/1.1\r\n\r\n",
       400, "NUL byte", true},
      {"chunk size past MaxHttpRequestSize",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nPhoneNumber=4477", 413, "",
       true},
      {"Content-Length past MaxHttpRequestSize",
       "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3000000\r\n\r\n", 413, "", true},
      {"a client that trickles one byte at a time",
       "GET /?PhoneNumber=4477&Text=" + std::string(200, 'x') + " HTTP/1.1\r\n\r\n", 408, "", true,
       true},
  };
  // Number of ordinary submissions so far, which is the exact number of files the queue may hold.
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.connected());
    std::atomic<bool> answered{false};
    std::thread trickler;
    auto start = std::chrono::steady_clock::now();
    if (c.trickle) {
      // Sent from a thread of its own, so that Read can notice an answer that comes before the
      // request is complete.
      trickler = std::thread([&] {
        // 241 bytes at 50 ms each take about 12 seconds. The gaps are far shorter than the idle
        // limit, so this passes only if the server does not grant new time for each single byte.
        for (char byte : c.request) {
          if (answered || !client.Send(std::string(1, byte))) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    } else {
      ASSERT_TRUE(client.Send(c.request));
    }
    HttpReply reply = client.Read();
    auto took = std::chrono::steady_clock::now() - start;
    // Stops the trickling thread, which must be joined before the first ASSERT below can return:
    // destroying a joinable thread ends the program.
    answered = true;
    if (trickler.joinable()) trickler.join();
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, c.status) << reply.header << reply.body;
    EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
    // A request refused for its announced size must not first be told to send its body.
    EXPECT_EQ(reply.header.find("100 Continue"), std::string::npos);
    // At once, or at the idle limit for the trickling client.
    EXPECT_LT(took, std::chrono::seconds(c.trickle ? 3 : 2));
    if (c.closes) {
      EXPECT_TRUE(client.ClosedByPeer());
    }
    // With an empty ending all file names without a leading dot count, so an unfinished file of a
    // refused request would be noticed too.
    EXPECT_EQ(FilesBelow(QueueDir(), "").size(), served);

    Client normal(port_);
    HttpReply ok = normal.Get("/?PhoneNumber=4477&Text=ok");
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("MessageID="), std::string::npos);
    EXPECT_EQ(FilesBelow(QueueDir(), "").size(), ++served);
  }
  // Raw NUL bytes in an uploaded file are data, not a parameter: the submission goes through.
  Client upload(port_);
  // The NUL bytes are in the file part, so the same byte that was refused in a field is accepted
  // here.
  ASSERT_TRUE(upload.Send(multipart("with a file", "\0\x01\x02\0"s)));
  HttpReply reply = upload.Read();
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  EXPECT_EQ(files.size(), served + 1);
  size_t with_file = 0;
  for (const std::string& f : files)
    if (Line(ReadFile(QueueDir() + f), "Data") == "with a file") ++with_file;
  EXPECT_EQ(with_file, 1u);
}

// A thousand refused clients (400, 408, 413) that keep their connections open and keep
// sending: after the answer the server drains each for a few seconds only, so every connection
// thread is released within seconds, not after the full minute of an ordinary close.
TEST_F(WebSubmission, RefusedClientsThatKeepSendingReleaseTheirThreadsWithinSeconds) {
  TightReadLimits limits;
  using namespace std::string_literals;
  // The three requests are refused for a NUL in the request line, for a header that never ends and
  // for an announced body beyond the limit.
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET /?a=1\0 HTTP/1.1\r\n\r\n"s, "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nX-Unfinished: 1\r\n", "HTTP/1.1 408 "},
      {"POST / HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n", "HTTP/1.1 413 "},
  };
  constexpr int kClients = 1000;
  std::vector<platform::UniqueFd> clients;
  std::vector<std::string> answers(kClients);
  // Taken before the first connection, so it covers the listener but none of the connection
  // threads.
  const uint32_t baseline = GetRunningThreadCount();
  for (int i = 0; i < kClients; ++i) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    // The request is written while the socket still blocks, so it goes out whole; the socket is
    // switched over afterwards, for the polling loop.
    ASSERT_TRUE(web_testing::WriteAll(fd.get(), cases[i % 3].request));
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    clients.push_back(std::move(fd));
  }
  const auto sent = std::chrono::steady_clock::now();
  // Once answered, every client goes on sending until the server is done with it (before that,
  // more bytes would be a request still making progress).
  std::vector<bool> closed(kClients, false);
  int open = kClients;
  const std::string more(512, 'm');
  // The cap keeps the test from hanging if a connection is never closed.
  while (open > 0 && std::chrono::steady_clock::now() - sent < std::chrono::seconds(30)) {
    for (int i = 0; i < kClients; ++i) {
      if (closed[i]) continue;
      // The result of the send is ignored because the server may close at any moment; MSG_NOSIGNAL
      // turns the SIGPIPE of that case into an error.
      if (!answers[i].empty())
        (void)!::send(clients[i].get(), more.data(), more.size(), MSG_NOSIGNAL);
      char buf[4096];
      ssize_t got;
      while ((got = ::recv(clients[i].get(), buf, sizeof buf, 0)) > 0) answers[i].append(buf, got);
      // No data yet is not an end. An orderly close gives 0, and a reset, likely when the server
      // closes with unread bytes, gives another error; both count as closed.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closed[i] = true;
        --open;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto all_closed = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(open, 0);
  // Well below the minute of an ordinary close, with room for the time a thousand clients take.
  EXPECT_LT(all_closed, std::chrono::seconds(20));
  EXPECT_TRUE(
      WaitFor([&] { return GetRunningThreadCount() <= baseline; }, std::chrono::seconds(20)));
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    // A reset may swallow an answer still in flight; those that arrived must be the right one.
    if (answers[i].empty()) continue;
    ++answered;
    EXPECT_EQ(answers[i].rfind(cases[i % 3].status, 0), 0u) << i << ": " << answers[i];
  }
  // Guards the loop above against passing with nothing to compare: more than half of the answers
  // must have arrived.
  EXPECT_GT(answered, kClients / 2);
}

// curl sends "Expect: 100-continue" with a form over 1 KB and waits up to a second for the
// interim answer before it sends the body; the server gives it at once.
TEST_F(WebSubmission, CurlPostWithExpectContinueIsAnsweredAtOnce) {
  Settings().send_long_messages_as_is = true;
  // The first submission of a fresh data root makes its folders and logs; time the next one.
  Client first(port_);
  ASSERT_EQ(first.Get("/?PhoneNumber=4477&Text=first", "", false).status, 200);
  // "PhoneNumber=4477&Text=" is 22 characters long, so the form is exactly 4096 bytes.
  const std::string text(4096 - 22, 'x');
  WriteFile(Home() + "form.txt", "PhoneNumber=4477&Text=" + text);
  const std::string trace = Home() + "curl.trace";
  int code = -1;
  std::string out;
  // The page goes to a file of its own, so the captured output is just the status and the time,
  // such as "200 0.012".
  ASSERT_TRUE(RunCurl({"curl", "-s", "-o", Home() + "page.html", "-w", "%{http_code} %{time_total}",
                       "-H", "Expect: 100-continue", "--data-binary", "@" + Home() + "form.txt",
                       "--trace-ascii", trace, "http://127.0.0.1:" + std::to_string(port_) + "/"},
                      &code, &out));
  EXPECT_EQ(code, 0);
  // Checked with ASSERT because the time is read from behind these four characters.
  ASSERT_EQ(out.substr(0, 4), "200 ") << out;
  // Well under curl's own one-second wait for the 100 answer; a durable commit under a loaded
  // machine can take tens of milliseconds.
  const double seconds = std::strtod(out.c_str() + 4, nullptr);
  EXPECT_LT(seconds, 0.5) << out;
  // The trace proves that the interim answer was really sent; a short time alone could also come
  // from a curl that did not wait.
  EXPECT_NE(ReadFile(trace).find("HTTP/1.1 100 Continue"), std::string::npos);
  // Counts the files with the complete text, so the warm-up message is left out and a shortened
  // body would be noticed.
  size_t whole = 0;
  for (const std::string& f : FilesBelow(QueueDir(), ".req"))
    if (Line(ReadFile(QueueDir() + f), "Data") == text) ++whole;
  EXPECT_EQ(whole, 1u);
}

}  // namespace
