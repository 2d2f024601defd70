// The 2-way MMS poster: the form upload read back with Python's email module, removal on 2xx
// only, the retry back-off, TLS that must verify, and part locations that leave MMS-IN.
#include "gateway/inbound/two_way_mms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "gateway/inbound/received_mms.h"
#include "inbound_test_support.h"
#include "mms/mms_test_support.h"
#include "plugins/plugin_test_support.h"
#include "post_test_support.h"
#include "quendal/directories.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"

namespace {

using inbound_testing::FilesIn;
using inbound_testing::InboundHome;
using inbound_testing::WholeRequestServer;
using mms_testing::B;
using mms_testing::Body;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::Part;
using mms_testing::Raw;
using mms_testing::Text;
using mms_testing::ValueLength;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// An m-retrieve-conf from a phone with one text/plain; charset=utf-8 part named t.txt.
Bytes Retrieved() {
  // The readable values come back in the form tests: M1 as MMSMessageID, Hello as MMSSubject, the
  // number before /TYPE=PLMN as MMSFrom and t.txt as the file name, so change them together with
  // the expected text. ValueLength works out the lengths, and the two-byte é in the part shows
  // whether its bytes arrive unaltered.
  return Cat(
      {B("8C 84 98 'T1' 00 8D 92 89"), ValueLength(Cat({B("80"), Text("+447700900002/TYPE=PLMN")})),
       B("8B 'M1' 00 96 'Hello' 00 84 A3"),
       Body({Part(Cat({ValueLength(B("83 81 EA")), B("8E 't.txt' 00")}), Raw("caf\xC3\xA9"))})});
}

// Python's email module reads the form: one line per part, "name|filename|type|payload".
std::string ReadForm(const std::string& request, const std::string& dir) {
  const size_t end = request.find("\r\n\r\n");
  // The first match is the request's own header, because the headers come before any part. Only
  // this header is handed to Python, which needs its boundary parameter to split the body.
  const size_t type = request.find("Content-Type: ");
  if (end == std::string::npos || type == std::string::npos) return "no request";
  const std::string line = request.substr(type, request.find("\r\n", type) - type);
  WriteFile(dir + "/form.bin", line + "\r\n\r\n" + request.substr(end + 4));
  // A missing parameter or header prints as None, which is why plain fields read
  // "name|None|None|value". A body that does not parse as multipart makes the loop fail on a
  // string, so the script exits non-zero and the test sees "python failed". Undecodable bytes are
  // replaced instead of raising an error.
  const std::string script =
      "import email,sys\n"
      "m=email.message_from_bytes(open(sys.argv[1],'rb').read())\n"
      "for p in m.get_payload():\n"
      "  d=p.get_param('name',header='content-disposition')\n"
      "  f=p.get_param('filename',header='content-disposition')\n"
      "  b=p.get_payload(decode=True)\n"
      "  print('%s|%s|%s|%s'%(d,f,p.get('Content-Type'),b.decode('utf-8','replace')))\n";
  WriteFile(dir + "/form.py", script);
  // Standard error goes into the same file, so a Python traceback ends up in the returned failure
  // text.
  const std::string command =
      "python3 '" + dir + "/form.py' '" + dir + "/form.bin' > '" + dir + "/form.txt' 2>&1";
  if (std::system(command.c_str()) != 0) return "python failed: " + ReadFile(dir + "/form.txt");
  return ReadFile(dir + "/form.txt");
}

class TwoWayMms : public ::testing::Test {
 protected:
  // home_ is already built when this body runs, so the log reset happens inside the test's own
  // home. The retry state lives outside the fixture and would otherwise carry over from an earlier
  // test, whose scans use the same small times.
  TwoWayMms() {
    Reset2WayMmsRetriesForTests();
    Settings().debug = true;
    ResetDebugLogForTests();
  }
  ~TwoWayMms() override {
    Settings().debug = false;
    ResetDebugLogForTests();
  }
  // Rewrites the whole INI, so a second call replaces the earlier URL instead of adding to it.
  void Enable(const std::string& url) {
    home_.WriteIni("[PARLEN]\nReceiveMMS=Yes\n2WayMMSPostURL=" + url + "\n");
  }
  // Files the PDU through the real parser and returns the path of its .hdr file, or an empty
  // string when none was written. It takes the last one listed, so the tests keep at most one
  // message in MMS-IN at a time. The recipient is what the form later shows as PhoneNumber.
  std::string Store(const Bytes& pdu, const std::string& recipient = "+447700900001/TYPE=PLMN") {
    EXPECT_TRUE(ParseInboundMMS(recipient, {}, pdu, 0, pdu.size()));
    const std::vector<std::string> files = FilesIn(GetMMSInDirectory(), ".hdr");
    return files.empty() ? std::string() : files.back();
  }
  std::string Log() { return ReadFile(GetDebugLogDirectory() + "SMSDEBUG.LOG"); }
  InboundHome home_;
};

TEST_F(TwoWayMms, StoredMessageIsPostedAsFormAndRemoved) {
  WholeRequestServer server(kOk);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/in";
  const std::string header = Store(Retrieved());
  // An empty path would make the removal checks at the end pass without proving anything.
  ASSERT_FALSE(header.empty());
  // Off, or without a URL: MMS-IN is left alone.
  home_.WriteIni("[PARLEN]\nReceiveMMS=No\n2WayMMSPostURL=" + url + "\n");
  Process2WayMmsScan(0);
  home_.WriteIni("[PARLEN]\nReceiveMMS=Yes\n");
  Process2WayMmsScan(0);
  EXPECT_TRUE(server.requests().empty());

  Enable(url);
  Process2WayMmsScan(0);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(request.rfind("POST /in HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(request.find(
                "Content-Type: multipart/form-data; boundary=\"---mImE-bOUNdarY-------3x78ayu--\""),
            std::string::npos);
  EXPECT_EQ(ReadForm(request, home_.dir()),
            "MMSMessageID|None|None|M1\n"
            "MMSFrom|None|None|+447700900002\n"
            "PhoneNumber|None|None|+447700900001\n"
            "MMSSubject|None|None|Hello\n"
            "MMSFile[]|t.txt|text/plain;charset=utf-8|caf\xC3\xA9\n");
  EXPECT_FALSE(std::filesystem::exists(header));
  // Dropping the four characters of ".hdr" gives the directory that holds the message's parts,
  // which must go as well.
  EXPECT_FALSE(std::filesystem::exists(header.substr(0, header.size() - 4)));
}

TEST_F(TwoWayMms, DeliveryReportGivesTypeStatusAndFromOfItsTo) {
  WholeRequestServer server(kOk);
  Enable("http://127.0.0.1:" + std::to_string(server.port()) + "/in");
  // The empty recipient is why the expected form has no PhoneNumber line. The number in the PDU is
  // the report's To, yet it is posted as MMSFrom.
  Store(B("8C 86 8D 92 8B 'M1' 00 97 '+447700900002/TYPE=PLMN' 00 85 04 5F 5E 10 00 95 81"), "");
  Process2WayMmsScan(0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(ReadForm(server.requests()[0], home_.dir()),
            "MMSMessageType|None|None|m-delivery-ind\n"
            "MMSStatus|None|None|Retrieved\n"
            "MMSMessageID|None|None|M1\n"
            "MMSFrom|None|None|+447700900002\n");
}

TEST_F(TwoWayMms, FailuresKeepTheMessageAndRetryWithBackOff) {
  WholeRequestServer server("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
  Enable("http://127.0.0.1:" + std::to_string(server.port()) + "/in");
  const std::string header = Store(Retrieved());
  // Attempts at 0 s, then 1, 2, 4, 8 s after each failure; scans in between pass it over.
  const std::vector<int64_t> scans = {0, 500, 1000, 2500, 3000, 6000, 7000, 14000, 15000};
  // Running totals, one per scan. After the failure at 1000 the wait is 2000 ms, so the scan at
  // 2500 adds nothing and the one at 3000 makes the third post.
  const std::vector<size_t> posted = {1, 1, 2, 2, 3, 3, 4, 4, 5};
  for (size_t i = 0; i < scans.size(); ++i) {
    Process2WayMmsScan(scans[i]);
    EXPECT_EQ(server.requests().size(), posted[i]) << "scan at " << scans[i];
  }
  EXPECT_TRUE(std::filesystem::exists(header));
  EXPECT_NE(Log().find("2Way MMS Post - got unknown response - HTTP Status: 500 Oops"),
            std::string::npos);
  server.set_reply(kOk);
  // The fifth failure came at 15000 and doubles the wait from 8 s to 16 s, so 31000 is the first
  // moment a sixth attempt is due.
  Process2WayMmsScan(15000 + 16000);
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(header));

  // A closed port keeps the message too.
  uint16_t port = 0;
  { platform::UniqueFd gone = web_testing::ListenLoopback(port); }
  // The scan clock goes back to 0 here, so the back-off state from the earlier scans has to be
  // cleared first.
  Reset2WayMmsRetriesForTests();
  Enable("http://127.0.0.1:" + std::to_string(port) + "/in");
  const std::string second = Store(Retrieved());
  Process2WayMmsScan(0);
  EXPECT_TRUE(std::filesystem::exists(second));
  EXPECT_NE(Log().find("Unable to connect to server 127.0.0.1"), std::string::npos);
}

TEST_F(TwoWayMms, PartLocationsOutsideMmsInAreLeftOut) {
  WholeRequestServer server(kOk);
  Enable("http://127.0.0.1:" + std::to_string(server.port()) + "/in");
  const std::string dir = GetMMSInDirectory();
  WriteFile(home_.dir() + "PARLEN.INI.copy", "secret=1");
  std::filesystem::create_directories(dir + "0000ABCD");
  // The quote in the name would end the quoted filename parameter early; the form is expected to
  // carry a_b.txt instead.
  WriteFile(dir + "0000ABCD/a\"b.txt", "fine");
  // Of the four locations, the first climbs out of MMS-IN, the second resolves to MMS-IN itself
  // and the third is absolute. Only the last names a file below it, and having no type after a
  // semicolon it is posted as application/octet-stream. The refused parts do not hold back the
  // rest of the message.
  WriteFile(dir + "0000ABCD.hdr",
            "X-ZorvatMMS-RCPT-TO: +447700900001/TYPE=PLMN\r\nSubject: S\r\n"
            "X-ZorvatMMS-Content-Location: ..\\..\\PARLEN.INI;text/plain\r\n"
            "X-ZorvatMMS-Content-Location: 0000ABCD\\..;text/plain\r\n"
            "X-ZorvatMMS-Content-Location: /etc\\passwd\r\n"
            "X-ZorvatMMS-Content-Location: 0000ABCD\\a\"b.txt\r\n");
  Process2WayMmsScan(0);
  ASSERT_EQ(server.requests().size(), 1u);
  // Enable wrote [PARLEN] as the first line of the INI, so finding it in the request would mean
  // that file had been uploaded.
  EXPECT_EQ(server.requests()[0].find("[PARLEN]"), std::string::npos);
  EXPECT_EQ(ReadForm(server.requests()[0], home_.dir()),
            "PhoneNumber|None|None|+447700900001\n"
            "MMSSubject|None|None|S\n"
            "MMSFile[]|a_b.txt|application/octet-stream|fine\n");
}

TEST(TwoWayMmsForm, BoundaryInTheDataGivesARandomOne) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/F");
  // The data holds the usual boundary whole, between the a and the b, so keeping it would let the
  // content be taken for a delimiter.
  WriteFile(dir.path() + "/F/x.bin", "a---mImE-bOUNdarY-------3x78ayu--b");
  const TwoWayMmsForm form = BuildTwoWayMmsForm(
      "Subject: s\r\nX-ZorvatMMS-Content-Location: F\\x.bin\r\n", dir.path() + "/");
  EXPECT_NE(form.boundary, "---mImE-bOUNdarY-------3x78ayu--");
  EXPECT_EQ(form.body.find("--" + form.boundary + "\r\n"), 0u);
  // The boundary is not known beforehand, so line ends are counted instead of comparing the text.
  // The data has none, so all 11 belong to the form's framing.
  EXPECT_EQ(std::count(form.body.begin(), form.body.end(), '\n'), 11) << form.body;
}

// A TLS peer on the SSL plug-in whose certificate names localhost only.
class TwoWayMmsTls : public TwoWayMms {
 protected:
  void SetUp() override {
    ResetPluginBindingsForTests();
    ASSERT_NE(LoadSslLibrary(), nullptr);
    ASSERT_TRUE(SslAvailable());
    ASSERT_NE(Fenlis().sslGenerateCertificate("GB", "Shire", "Hobbiton", "Zorvat", "", "localhost",
                                              "admin@example.com", "challenge"),
              0);
    // The variable is set before the library is taken down and started again, so that the new
    // start finds the generated certificate as its trust store.
    trust_ = std::make_unique<testing_support::ScopedEnv>("SSL_CERT_FILE", home_.dir() + "SSL.CRT");
    Fenlis().sslTermLib();
    ASSERT_NE(Fenlis().sslInitLib(), 0);
    listener_ = web_testing::ListenLoopback(port_);
    // Accepting in 100 ms slices lets the loop notice stop_ without a connection. sessions_ counts
    // only handshakes that gave a session, so a client that refuses the certificate leaves it at
    // 0.
    server_ = std::thread([this] {
      while (!stop_) {
        platform::UniqueFd fd = plugin_testing::AcceptWithin(listener_.get(), 100);
        if (!fd.valid()) continue;
        char text[512] = "";
        if (void* session = Fenlis().sslAcceptSession(fd.get(), text, sizeof text)) {
          ++sessions_;
          Fenlis().sslFreeSession(session);
        }
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    // The server thread calls into the SSL library, so it must have ended before the library is
    // shut down and its binding reset.
    server_.join();
    Fenlis().sslTermLib();
    ResetPluginBindingsForTests();
  }
  // Set while the fixture is being constructed, so it is in place before SetUp loads the SSL
  // plug-in.
  testing_support::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", plugin_testing::BinDir()};
  std::unique_ptr<testing_support::ScopedEnv> trust_;
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  std::thread server_;
};

TEST_F(TwoWayMmsTls, WrongHostOrUntrustedCertificateKeepsTheMessage) {
  const std::string header = Store(Retrieved());
  // The certificate is trusted at this point but names localhost, so connecting by address leaves
  // the host name as the reason to fail.
  Enable("https://127.0.0.1:" + std::to_string(port_) + "/in");
  Process2WayMmsScan(0);
  EXPECT_TRUE(std::filesystem::exists(header));
  EXPECT_NE(Log().find("Unable to negotiate SSL/TLS connection with server 127.0.0.1"),
            std::string::npos);

  // The old override is dropped before the new one is made; the other way round, its restore would
  // undo the new value.
  trust_.reset();
  testing_support::ScopedEnv none("SSL_CERT_FILE", home_.dir() + "none.pem");
  Fenlis().sslTermLib();
  ASSERT_NE(Fenlis().sslInitLib(), 0);
  // The first attempt also failed at time 0, so without this reset the next scan at 0 would fall
  // inside the 1 s back-off and not connect at all.
  Reset2WayMmsRetriesForTests();
  ResetDebugLogForTests();
  // Now the host name matches the certificate, which leaves the missing trust as the reason to
  // fail.
  Enable("https://localhost:" + std::to_string(port_) + "/in");
  Process2WayMmsScan(0);
  EXPECT_TRUE(std::filesystem::exists(header));
  EXPECT_NE(Log().find("Unable to negotiate SSL/TLS connection with server localhost"),
            std::string::npos);
  // Covers both attempts, since the counter is not reset between them.
  EXPECT_EQ(sessions_, 0);
}

}  // namespace
