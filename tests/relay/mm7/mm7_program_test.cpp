// The MM7 interface and the report paths as VASPs and phones reach them: the real Tolvex, curl
// on 127.0.0.1, the queue files the relay writes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "relay/core/relay_accounts.h"
#include "support/gateway_process.h"
#include "support/test_support.h"
#include "text/wildcard_match.h"

namespace {
using namespace testing_support;
using namespace std::string_literals;

// The length of 14 is needed because the bytes contain zeros, at which a plain literal would end.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00", 14) + "img";

// Builds a two-part body: the SOAP envelope, then the image that its Content element names as
// cid:img. to_numbers goes in as raw XML, so callers pass whole Number elements. The boundary b1
// must agree with the content type PostMm7 sends by default. The sender +4470001 is the number the
// report tests later send their reports to.
std::string SubmitBody(const std::string& to_numbers, const std::string& subject = "Hello") {
  return "--b1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-ID: <soap>\r\n\r\n"
         "<?xml version=\"1.0\"?>\r\n"
         "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
         " <env:Header>\r\n  <mm7:TransactionID xmlns:mm7=\"http://www.3gpp.org/ftp/Specs/"
         "archive/23_series/23.140/schema/REL-5-MM7-1-2\" env:mustUnderstand=\"1\">t-42"
         "</mm7:TransactionID>\r\n </env:Header>\r\n <env:Body>\r\n"
         "  <SubmitReq xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
         "REL-5-MM7-1-2\">\r\n   <MM7Version>5.3.0</MM7Version>\r\n"
         "   <SenderIdentification><VASPID>acme</VASPID><SenderAddress><Number>+4470001"
         "</Number></SenderAddress></SenderIdentification>\r\n"
         "   <Recipients><To>" +
         to_numbers + "</To></Recipients>\r\n   <Subject>" + subject +
         "</Subject>\r\n   <Content href=\"cid:img\"/>\r\n  </SubmitReq>\r\n </env:Body>\r\n"
         "</env:Envelope>\r\n--b1\r\nContent-Type: image/jpeg\r\nContent-ID: <img>\r\n"
         "Content-Transfer-Encoding: binary\r\n\r\n" +
         kJpeg + "\r\n--b1--\r\n";
}

// The text of the first <name> element of xml; empty when none.
std::string Element(const std::string& xml, const std::string& name) {
  // Only a bare tag matches, so an element with attributes or a namespace prefix is not found. An
  // element that is never closed gives an empty string as well.
  const size_t start = xml.find("<" + name + ">");
  if (start == std::string::npos) return {};
  const size_t from = start + name.size() + 2;
  const size_t end = xml.find("</" + name + ">", from);
  return end == std::string::npos ? std::string() : xml.substr(from, end - from);
}

// "YYYYMMDD/HH/XXXXXXXX@mms.test" with digits and upper-case hex digits.
bool IsStoreMessageId(const std::string& id) {
  // 8+1+2+1+8 = 20 characters of store id and 9 of "@mms.test" make 29. The size is tested first,
  // so the indexing that follows stays inside the string.
  if (id.size() != 29 || id.substr(20) != "@mms.test" || id[8] != '/' || id[11] != '/') {
    return false;
  }
  for (size_t i = 0; i < 20; ++i) {
    if (i == 8 || i == 11) continue;
    const char c = id[i];
    // Letters count only past index 11, in the last group; the date and hour must be plain digits.
    const bool hex = (c >= '0' && c <= '9') || (i > 11 && c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Gives each test a home directory and a relay of its own. A test calls Start first, since the
// ports, the account and the route exist only from then on; after that it posts through the curl
// helpers and looks for the results in the relay's files.
class Mm7Program : public ::testing::Test {
 protected:
  // settings lands inside the [TOLVEX] section, ahead of the routing section, so it may hold
  // several key lines parted by CRLF. The route R1=+49* splits the recipients: +4930303 goes to
  // the route's queue, while +4412345 matches nothing and is treated as a local phone.
  void Start(const std::string& settings = "") {
    web_ = FreePort();
    std::string ini = "[TOLVEX]\r\nWebPort=" + std::to_string(web_) +
                      "\r\nSMTPPort=" + std::to_string(FreePort()) +
                      "\r\nPOP3Port=" + std::to_string(FreePort()) +
                      "\r\nHostName=mms.test\r\nDebug=Yes\r\n" + settings +
                      "\r\n[Outbound MMS Routing]\r\nR1=+49*\r\n";
    ASSERT_TRUE(platform::WriteWholeFile(home_ / "TOLVEX.INI", ini));
    // The account and the route's folder are in place before the program starts.
    AddAccount("acme", "pw");
    ASSERT_TRUE(platform::MakeDirectory(home_ / "VASPOUT"));
    ASSERT_TRUE(platform::MakeDirectory(home_ / "VASPOUT/R1"));
    ASSERT_TRUE(
        platform::WriteWholeFile(home_ / "VASPOUT/R1/VASP.INI", "[VASP]\r\nProtocol=MM7\r\n"));
    relay_ = std::make_unique<ProgramRun>("Tolvex", home_.path(), instance_);
    ASSERT_TRUE(relay_->Start());
    // Waits for the relay's own message about its web port, so that the first request does not
    // meet a closed port.
    ASSERT_TRUE(WaitFor(
        [&] {
          return relay_->Stderr().find("Using web port " + std::to_string(web_) + ".") !=
                 std::string::npos;
        },
        std::chrono::seconds(20)))
        << relay_->Stderr();
  }
  void AddAccount(const std::string& name, const std::string& password) {
    // The account file is one fixed-size binary record. Zeroing it first leaves every field not
    // set here at zero.
    unsigned char record[512] = {};
    relay_accounts::SetText(record, relay_accounts::kVaspName, relay_accounts::kVaspNameWidth,
                            name);
    relay_accounts::SetText(record, relay_accounts::kVaspPassword,
                            relay_accounts::kVaspPasswordWidth, password);
    // Both interfaces are allowed because the tests post as this account to /mm7 and to /mm1.
    record[relay_accounts::kVaspMm7Allowed] = 1;
    record[relay_accounts::kVaspMm1Allowed] = 1;
    ASSERT_TRUE(platform::MakeDirectory(home_ / "VASPIN"));
    ASSERT_TRUE(platform::MakeDirectory(home_ / ("VASPIN/" + name)));
    ASSERT_TRUE(
        platform::WriteWholeFile(home_ / ("VASPIN/" + name + "/ACCOUNT.REC"),
                                 std::string(reinterpret_cast<char*>(record), sizeof record)));
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(web_) + path;
  }
  // -i puts the status line and headers into the returned text, where the tests search for them.
  // curl's exit code is ignored, so a failed request shows up as text that is not found. The
  // arguments pass through a shell and must be quoted by the caller. All calls share one output
  // file, so this is not for use from several threads.
  std::string Curl(const std::string& args) {
    std::string out = home_ / "curl.out";
    std::string cmd = "curl -s -i --max-time 30 " + args + " > " + out + " 2>/dev/null";
    (void)std::system(cmd.c_str());
    return ReadFile(out);
  }
  std::string PostMm7(
      const std::string& body, const std::string& path = "/mm7/acme=pw",
      const std::string& type = "multipart/related; boundary=\"b1\"; type=\"text/xml\"") {
    // The body travels by file because its zero bytes and line ends would not survive on a command
    // line.
    EXPECT_TRUE(platform::WriteWholeFile(home_ / "mm7.bin", body));
    return Curl("-H 'Content-Type: " + type + "' --data-binary @" + (home_ / "mm7.bin") + " " +
                Url(path));
  }
  std::string PostPdu(const std::string& pdu, const std::string& path) {
    EXPECT_TRUE(platform::WriteWholeFile(home_ / "pdu.bin", pdu));
    return Curl("-H 'Content-Type: application/vnd.wap.mms-message' --data-binary @" +
                (home_ / "pdu.bin") + " " + Url(path));
  }
  // Every file below dir whose name matches pattern, with its content.
  std::vector<std::pair<std::string, std::string>> Files(const std::string& dir,
                                                         const std::string& pattern) {
    std::vector<std::pair<std::string, std::string>> out;
    // A std::function rather than auto, because the lambda has to call itself by name.
    std::function<void(const std::string&)> walk = [&](const std::string& d) {
      for (const platform::DirEntry& e : platform::ListDirectory(d, "*")) {
        if (e.name == "." || e.name == "..") continue;
        if (e.is_dir) {
          walk(d + "/" + e.name);
        } else if (WildcardMatch(pattern, e.name)) {
          out.emplace_back(d + "/" + e.name, ReadFile(d + "/" + e.name));
        }
      }
    };
    walk(dir);
    return out;
  }
  // The Q file whose text holds needle, waited for.
  bool QueueHolds(const std::string& needle) {
    return WaitFor(
        [&] {
          // Reads the whole queue again on each poll, so a file that appears or grows between
          // polls is still found.
          for (const auto& f : Files(home_ / "Q", "*")) {
            if (f.second.find(needle) != std::string::npos) return true;
          }
          return false;
        },
        std::chrono::seconds(10));
  }

  // Members are destroyed in reverse order, so relay_ goes before the home directory it was
  // started in.
  TempDir home_;
  std::string instance_ = TestInstance("m7");
  uint16_t web_ = 0;
  std::unique_ptr<ProgramRun> relay_;
};

TEST_F(Mm7Program, CurlSubmitReqReachesPhoneAndRoute) {
  Start();
  const std::string reply =
      PostMm7(SubmitBody("<Number>+4412345</Number><Number>+4930303</Number>"));
  EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<SubmitRsp"), std::string::npos) << reply;
  // 1000 is MM7's success code.
  EXPECT_NE(reply.find("<StatusCode>1000</StatusCode>"), std::string::npos) << reply;
  const std::string message_id = Element(reply, "MessageID");
  ASSERT_TRUE(IsStoreMessageId(message_id)) << reply;
  // The part before the @, such as 20261227/07/0000ABCD.
  const std::string store_id = message_id.substr(0, 20);
  // The local phone's notification waits in the gateway's queue.
  EXPECT_TRUE(QueueHolds("4412345")) << relay_->Stderr();
  // The routed recipient's entry: a whole pair.
  const auto mms = Files(home_ / "VASPQ", "*.MMS");
  // Only the routed number gets an entry here; the local phone's must not add a second one.
  // ASSERT, because the first element is read next.
  ASSERT_EQ(mms.size(), 1u) << relay_->Stderr();
  // 0x8C 0x80 marks an m-send-req: the queue holds an encoded MMS, not the multipart body that was
  // posted.
  EXPECT_EQ(mms[0].second.substr(0, 2), "\x8C\x80");
  // Cuts "MMS" off the path and puts "INI" there, as the two files of an entry differ only in
  // their extension.
  const std::string ini_path = mms[0].first.substr(0, mms[0].first.size() - 3) + "INI";
  const std::string ini = ReadFile(ini_path);
  EXPECT_NE(ini.find("[Routing]\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("MessageID=" + store_id + "@mms.test\r\n"), std::string::npos) << ini;
  // Routing has replaced the type a plain number normally gets with the name of the route.
  EXPECT_NE(ini.find("Recip1=+4930303/TYPE=VASP:R1\r\n"), std::string::npos) << ini;
  // The image must arrive byte for byte, zeros included.
  EXPECT_NE(mms[0].second.find(kJpeg), std::string::npos);
}

TEST_F(Mm7Program, CurlFailures) {
  Start();
  const std::string body = SubmitBody("<Number>+4412345</Number>");
  // The account exists, so this refusal is about the password alone.
  std::string r = PostMm7(body, "/mm7/acme=wrong");
  EXPECT_NE(r.find("401 Auth Required"), std::string::npos) << r;
  EXPECT_NE(r.find("WWW-Authenticate: Basic realm=MM7"), std::string::npos) << r;
  // With no data option curl sends a GET, which is answered with a SOAP fault rather than a bare
  // HTTP error.
  r = Curl(Url("/mm7/acme=pw"));
  EXPECT_NE(r.find("HTTP/1.1 500"), std::string::npos) << r;
  EXPECT_NE(r.find("<env:Fault>"), std::string::npos) << r;
  EXPECT_NE(r.find("HTTP GET not supported on MM7 interface"), std::string::npos) << r;
  // The body is still split by b1, but the header no longer says so.
  r = PostMm7(body, "/mm7/acme=pw", "multipart/related");
  EXPECT_NE(r.find("Multipart MIME boundary invalid or missing"), std::string::npos) << r;
  // An EAIF delivery report while RouteEAIFDeliveryReport is off is an illegal PDU.
  r = PostPdu("\x8C\x86\x8D\x90\x8Bid\0\x97+4412345\0\x85\x01\x01\x95\x81"s, "/eaif/acme=pw");
  // The refusal comes as an m-send-conf, 0x8C 0x81, whose response status 0x92 0x88 stands for an
  // unsupported message.
  EXPECT_NE(r.find("\x8C\x81"), std::string::npos) << r;
  EXPECT_NE(r.find("\x92\x88"), std::string::npos) << r;
  // The setting is read on every request.
  std::string ini = ReadFile(home_ / "TOLVEX.INI");
  // Goes in right behind the first line, the [TOLVEX] header. Added at the end of the file, the
  // key would fall into the routing section.
  ini.insert(ini.find("\r\n") + 2, "MM7SSLRequired=Yes\r\n");
  ASSERT_TRUE(platform::WriteWholeFile(home_ / "TOLVEX.INI", ini));
  // Posts again until the refusal appears, so one answer given under the old setting does not fail
  // the test.
  EXPECT_TRUE(WaitFor([&] { return PostMm7(body).find("403") != std::string::npos; },
                      std::chrono::seconds(10)));
  r = PostMm7(body);
  EXPECT_NE(r.find("SSL/TLS is required for MM7 connections"), std::string::npos) << r;
  // Neither password reaches the debug log (echoed on the program's standard error).
  EXPECT_NE(relay_->Stderr().find("ProcessMM7Request"), std::string::npos);
  // These two searches prove something only because the line above has shown that MM7 requests are
  // logged at all.
  EXPECT_EQ(relay_->Stderr().find("acme=pw"), std::string::npos);
  EXPECT_EQ(relay_->Stderr().find("=wrong"), std::string::npos);
}

TEST_F(Mm7Program, ReportsReachPhones) {
  // The version setting decides the 0x8D 0x92 that the read report is searched for below. The
  // second setting lets EAIF delivery reports through, which CurlFailures shows being refused
  // without it.
  Start("DefaultMMSVersion=1.2\r\nRouteEAIFDeliveryReport=Yes\r\n");
  const std::string reply = PostMm7(SubmitBody("<Number>+4412345</Number>", "Lunch"));
  // The reports below refer to this id, by which the relay finds the original message and its
  // sender.
  const std::string message_id = Element(reply, "MessageID");
  ASSERT_TRUE(IsStoreMessageId(message_id)) << reply;

  // The phone reads it: its m-read-rec-ind goes back to the sender as an m-read-orig-ind 1.2.
  std::string pdu = "\x8C\x87\x8D\x92\x8B"s + message_id + "\0\x97+4470001\0"s +
                    "\x89\x0A\x80+4412345\0\x9B\x80"s;
  // The From field's length byte 0x0A counts a token byte, the eight characters of +4412345 and
  // the closing zero.
  std::string r = PostPdu(pdu, "/mm1/acme=pw");
  EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << r;
  // The queue file holds the push as hex text: 8C88 is the m-read-orig-ind type and 8D92 is
  // version 1.2.
  EXPECT_TRUE(QueueHolds("8C888D92")) << relay_->Stderr();

  // A report id that climbs out of the store reads nothing and still answers 200.
  pdu = "\x8C\x87\x8D\x92\x8B../../TOLVEX\0\x97+4470001\0\x89\x0A\x80+4412345\0"s;
  r = PostPdu(pdu, "/mm1/acme=pw");
  EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << r;

  // A DeliveryReportReq with MMStatus Deferred: X-Mms-Status 0x84 in the push.
  const std::string xml =
      "<?xml version=\"1.0\"?><env:Envelope><env:Header><TransactionID>d-1</TransactionID>"
      "</env:Header><env:Body><DeliveryReportReq><MessageID>" +
      message_id +
      "</MessageID><Recipient><Number>+4412345</Number></Recipient><Sender><Number>+4470001"
      "</Number></Sender><MMStatus>Deferred</MMStatus></DeliveryReportReq></env:Body>"
      "</env:Envelope>";
  // A report has no attachment, so it is posted as plain XML without a multipart wrapper.
  r = PostMm7(xml, "/mm7/acme=pw", "text/xml");
  EXPECT_NE(r.find("<DeliveryReportRsp"), std::string::npos) << r;
  EXPECT_TRUE(QueueHolds("9584")) << relay_->Stderr();

  // EAIF: an unknown id answers 200 and is logged.
  pdu = "\x8C\x86\x8D\x90\x8Bno-such-id\0\x97+4412345\0\x85\x01\x01\x95\x81"s;
  r = PostPdu(pdu, "/eaif/acme=pw");
  EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << r;
  EXPECT_TRUE(WaitFor(
      [&] {
        return relay_->Stderr().find(
                   "Message ID no-such-id not found in MMS Message ID tracking database") !=
               std::string::npos;
      },
      std::chrono::seconds(5)))
      << relay_->Stderr();

  // EAIF: the id the relay recorded for its message takes the report to the original sender.
  pdu = "\x8C\x86\x8D\x90\x8B"s + message_id + "\0\x97+4412345\0\x85\x01\x01\x95\x82"s;
  r = PostPdu(pdu, "/eaif/acme=pw");
  EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << r;
  // Its status byte differs from the 9584 of the MM7 report above, so that earlier push does not
  // satisfy this search.
  EXPECT_TRUE(QueueHolds("9582")) << relay_->Stderr();
}

// One request on a connection of its own ("Connection: close"); the whole answer, empty when
// the connection failed.
std::string Exchange(uint16_t port, const std::string& request) {
  // The threads of the kill test need this instead of Curl, whose single output file they would
  // overwrite for one another.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    // send may take only part of the request, so the loop goes on from where it stopped.
    while (sent < request.size()) {
      // Without MSG_NOSIGNAL, writing to a connection whose relay has been killed would raise
      // SIGPIPE and end the test program.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[8192];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Twenty seconds without data ends the exchange, and whatever has arrived so far is
      // returned.
      if (::poll(&p, 1, 20000) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// kill -9 in the middle of 500 submissions: every one answered 1000 is on disk (its stored
// message with its record, and its whole route queue entry), and no queued .MMS lacks its .INI.
TEST_F(Mm7Program, KillDuringSubmissionsLosesNothingAnswered) {
  Start();
  // One local phone and two routed numbers, so each submission needs both a stored message and a
  // route queue entry.
  const std::string body =
      SubmitBody("<Number>+4412345</Number><Number>+4930303</Number><Number>+4930304</Number>");
  const std::string request =
      "POST /mm7/acme=pw HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: multipart/related; boundary=\"b1\"; type=\"text/xml\"\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // Hands out the 500 submissions among the eight threads: each takes a number with next++ and
  // stops once it gets 500 or more.
  std::atomic<int> next{0};
  std::mutex lock;
  std::vector<std::string> accepted;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      while (next++ < 500) {
        const std::string reply = Exchange(web_, request);
        const std::string id = Element(reply, "MessageID");
        // An answer cut off by the kill may lack the code or the complete id. It does not count as
        // acknowledged, and nothing is demanded for it later.
        if (reply.find("<StatusCode>1000</StatusCode>") != std::string::npos && !id.empty()) {
          std::lock_guard<std::mutex> hold(lock);
          accepted.push_back(id);
        }
      }
    });
  }
  // At least 100 answers must be in before the kill, so the checks below have that many ids to
  // work on.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> hold(lock);
        return accepted.size() >= 100;
      },
      std::chrono::seconds(60)));
  // SIGKILL cannot be caught, so the relay gets no chance to finish or flush anything.
  relay_->Signal(SIGKILL);
  // With the relay gone the remaining connections fail and Exchange returns an empty string, so
  // the threads run through the rest of the 500 and end.
  for (std::thread& t : clients) t.join();
  relay_->Wait();

  std::vector<std::string> queued_ids;
  // Looks at every queued message, answered or not: an entry may exist without an answer, but not
  // without its record.
  for (const auto& f : Files(home_ / "VASPQ", "*.MMS")) {
    const std::string ini = ReadFile(f.first.substr(0, f.first.size() - 3) + "INI");
    ASSERT_NE(ini.find("[Recipients]"), std::string::npos) << f.first;
    const size_t at = ini.find("MessageID=");
    ASSERT_NE(at, std::string::npos) << f.first;
    // 10 is the length of "MessageID=". With at = 50 and the line end at 89, the id is the 29
    // characters from 60 on.
    queued_ids.push_back(ini.substr(at + 10, ini.find("\r\n", at) - at - 10));
  }
  std::vector<std::string> stored;
  for (const auto& f : Files(home_.path(), "*.MMS")) {
    // The walk covers the whole home, so queue copies are left out; otherwise one could pass for
    // the phone's stored message.
    if (f.first.find("/VASPQ/") == std::string::npos) stored.push_back(f.first);
  }
  std::lock_guard<std::mutex> hold(lock);
  size_t found = 0;
  for (const std::string& id : accepted) {
    // The comparison adds 1 or 0, and the sum is only printed; the checks that can fail follow
    // below.
    found += std::find(queued_ids.begin(), queued_ids.end(), id) != queued_ids.end();
  }
  std::printf("acknowledged before the kill: %zu, queued after it: %zu of them\n", accepted.size(),
              found);
  for (const std::string& id : accepted) {
    const std::string file = id.substr(0, 20) + ".MMS";
    // The phone's copy is stored and the route's recipients are queued, both before the answer.
    EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [&](const std::string& path) {
      return path.size() >= file.size() && path.substr(path.size() - file.size()) == file;
    })) << id;
    EXPECT_NE(std::find(queued_ids.begin(), queued_ids.end(), id), queued_ids.end()) << id;
    // So is the record, whose write goes along with the entry's files.
    const std::string record = ReadFile(home_ / ("TOLVEXDATA/" + id.substr(0, 20) + ".INI"));
    // Looks for a section header inside the record, so an empty file would not pass.
    EXPECT_NE(record.find("[Message]\r\n"), std::string::npos) << id;
  }
}

}  // namespace
