// Retrieval of stored files over a real socket pair: the path and access tables, ranges and
// conditional requests with the marking they cause, versions, pages and replies, and a phone
// with a UAProf served by python's http.server whose picture comes back adapted.
#include "relay/mm1/retrieval.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/ini_file.h"
#include "relay/adapt/adapt_test_support.h"
#include "relay/adapt/device_profiles.h"
#include "relay/adapt/profile_test_server.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "runtime/data_directories.h"
#include "support/test_support.h"
#include "support/web_test_support.h"
#include "text/date_format.h"

namespace {

using adapt_testing::CompileMessage;
using adapt_testing::Draw;
using adapt_testing::Identify;
using adapt_testing::ProfileServer;
using adapt_testing::Programs;
using adapt_testing::Smil;
using adapt_testing::UaProf;
using relay_testing::RelayHome;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Path of a stored message relative to the data directory, without an extension. The tests add
// ".MMS" for the message, ".INI" for its record, or a file name below it for a single part.
constexpr const char* kStore = "20071105/05/0000001A";
// The recipient as the record spells it. Request lines write its plus sign as %2b, and the short
// link form leaves it out.
constexpr const char* kPhone = "+4477001";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One reply cut into its pieces. raw is kept whole for failure messages, and status stays 0 when
// the reply is too short to hold a status line.
struct Answer {
  std::string head;
  std::string body;
  std::string raw;
  int status = 0;
};

// Cuts the reply at its first blank line. The head keeps the line end of its last header, so a
// search for "Name: value\r\n" also finds a header that comes last. Without a blank line
// everything counts as head and the body is empty.
Answer Split(const std::string& raw) {
  Answer a;
  a.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
  a.body = end == std::string::npos ? "" : raw.substr(end + 4);
  // "HTTP/1.1 " takes nine characters, so the three status digits stand at 9 to 11. The size check
  // also keeps substr from throwing on an empty reply.
  if (raw.size() > 12) a.status = std::atoi(raw.substr(9, 3).c_str());
  return a;
}

class Retrieval : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = GetTolvexDataDirectory();
    ASSERT_TRUE(OpenActivityLog(false));
    // Shortens the wait before a refusal, which would otherwise add seconds to each 404. The value
    // 0 brings the full wait back, as the end of AccessTable shows.
    SetRetrievalRefusalPauseForTests(1);
  }
  // The pause outlives the fixture object, so it is put back here for the tests that follow. home_
  // is destroyed only after TearDown, so the log is closed while its directory owner still exists.
  void TearDown() override {
    SetRetrievalRefusalPauseForTests(0);
    CloseActivityLog();
  }
  // Serves one request from peer and returns everything the client got.
  Answer Fetch(const std::string& request, const std::string& peer = "192.0.2.7",
               bool* keep_alive = nullptr) {
    web_testing::SocketPair pair;
    RelayRequest req;
    req.sock = pair.inner.get();
    req.peer = peer;
    req.request = request;
    // The requests built here have no body, so the header runs to the end of the text.
    req.header_length = request.size();
    // Only the request line is searched, so a header value that mentions HTTP/1.1 cannot change
    // the result.
    req.http11 = Has(request.substr(0, request.find('\r')), "HTTP/1.1");
    req.head = request.compare(0, 4, "HEAD") == 0;
    // The serving side needs its own thread: a reply larger than the socket buffer would block in
    // send until somebody reads the other end.
    std::thread server([&] {
      ServeStoredFile(req);
      ::shutdown(pair.inner.get(), SHUT_WR);
    });
    std::string raw;
    char buffer[16384];
    ssize_t n;
    // Reading ends when recv returns 0, which the shutdown after ServeStoredFile brings about.
    // Without that shutdown the loop would wait forever, since both ends of the pair stay open
    // until Fetch returns.
    while ((n = ::recv(pair.outer.get(), buffer, sizeof buffer, 0)) > 0) {
      raw.append(buffer, static_cast<size_t>(n));
    }
    // req is shared with the thread by reference, so keep_alive may be read only after the join.
    server.join();
    if (keep_alive) *keep_alive = req.keep_alive;
    return Split(raw);
  }
  // The blank line that ends the header is added directly after headers, so each header passed in
  // must bring its own "\r\n".
  Answer Get(const std::string& target, const std::string& headers = "",
             const std::string& peer = "192.0.2.7") {
    return Fetch("GET " + target + " HTTP/1.1\r\nHost: relay\r\n" + headers + "\r\n", peer);
  }
  void Store(const std::string& relative, const std::string& data) {
    std::filesystem::create_directories(platform::DirectoryOf(data_ + relative));
    WriteFile(data_ + relative, data);
  }
  // Writes the whole record anew, so an earlier one for the same store is replaced and its
  // recipients return to Pending. The version is entered per recipient and decides in which MMS
  // version that phone gets the message.
  void Record(const std::string& store, const std::vector<std::string>& recipients,
              const std::string& version = "1.0") {
    std::string text =
        "[Message]\r\nSender=+447700900009\r\nSubject=Hi\r\n"
        "DeliveryNotification=No\r\n[Recipient Status]\r\n";
    for (const std::string& r : recipients) text += r + "=Pending\r\n";
    text += "[Recipient MMS Version]\r\n";
    for (const std::string& r : recipients) text += r + "=" + version + "\r\n";
    Store(store + ".INI", text);
    // The file was written past the INI cache, so the cache is dropped or a later read could
    // return the old record.
    quendal::IniFlushCache();
  }
  // Reads the recipient's delivery state from the file itself, after dropping cached values. A
  // recipient missing from the record gives an empty string, which matches neither "Pending" nor
  // "Delivrd".
  std::string State(const std::string& store, const std::string& recipient) {
    quendal::IniFlushCache();
    return quendal::IniGetString(data_ + store + ".INI", "Recipient Status", recipient, "");
  }
  // Joins the matching activity logs into one text, so a test need not know the exact file name.
  // An entry named "." is no log and is passed over.
  std::string ActivityLog() const {
    std::string all;
    for (const auto& e : platform::ListDirectory(home_.dir(), "TOLVEX-*.LOG")) {
      if (e.name != ".") all += ReadFile(home_.dir() + e.name);
    }
    return all;
  }

  RelayHome home_;
  std::string data_;
};

TEST_F(Retrieval, StoredMessageInTheRecipientsVersionMarksAndLogs) {
  const std::string pdu = CompileMessage({{"text.txt", "text/plain", "Hello"}});
  ASSERT_FALSE(pdu.empty());
  ASSERT_EQ(static_cast<uint8_t>(pdu[0]), 0x8C);
  Store(std::string(kStore) + ".MMS", pdu);
  Record(kStore, {kPhone});
  const Answer a = Get("/20071105/05/0000001A.MMS?id=%2b4477001");
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_GE(a.body.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(a.body[0]), 0x8C);
  EXPECT_EQ(static_cast<uint8_t>(a.body[1]), 0x84);
  // The record asks for 1.0: the version field says so.
  const size_t version = a.body.find('\x8D');
  ASSERT_NE(version, std::string::npos);
  // The version is one byte: the high bit, the major number in the next three bits and the minor
  // number in the low four. Version 1.0 is therefore 0x80 + 0x10 + 0 = 0x90.
  EXPECT_EQ(static_cast<uint8_t>(a.body[version + 1]), 0x90);
  EXPECT_TRUE(Has(a.head, "Content-Type: application/vnd.wap.mms-message\r\n")) << a.head;
  EXPECT_TRUE(Has(a.head, "Content-Length: " + std::to_string(a.body.size()) + "\r\n")) << a.head;
  EXPECT_TRUE(Has(a.head, "Accept-Ranges: bytes\r\n"));
  EXPECT_TRUE(Has(a.head, "ETag: \""));
  // The fetch turned the recipient's entry from Pending into Delivrd. The full reply to a GET is
  // what counts as delivery here; RangesConditionalsAndWhichOfThemMark covers the partial ones.
  EXPECT_EQ(State(kStore, kPhone), "Delivrd");
  const std::string log = ActivityLog();
  EXPECT_TRUE(Has(log, ",MMSRETRIEVE,")) << log;
  EXPECT_TRUE(Has(log, ",OK,")) << log;
  EXPECT_TRUE(Has(log, "20071105/05/0000001A.MMS")) << log;
}

TEST_F(Retrieval, AccessTable) {
  const std::string pdu = CompileMessage({{"text.txt", "text/plain", "Hello"}});
  Store(std::string(kStore) + ".MMS", pdu);
  // A part lies in a folder named after the message, so the message's record guards it too: the
  // same path gives 404 without an id and 200 with the recipient's.
  Store(std::string(kStore) + "/photo.jpg", "jpegdata");
  // This file really exists and is served under its plain path. The cases that climb to it with
  // "..", escaped dots or backslashes therefore get their 404 for the form of the path, not
  // because nothing is there.
  Store("outside.txt", "secret");
  Record(kStore, {kPhone});
  struct Case {
    std::string target;
    std::string peer;
    int status;
  } cases[] = {
      {"/20071105/05/0000001A.MMS?id=%2b4477002", "192.0.2.7", 404},
      {"/20071105/05/0000001A.MMS", "192.0.2.7", 404},
      {"/20071105/05/0000001A.MMS", "127.0.0.1", 200},  // this host's own fetch
      {"/20071105/05/0000001A/photo.jpg", "192.0.2.7", 404},
      {"/20071105/05/0000001A/photo.jpg?id=%2B4477001", "192.0.2.7", 200},
      {"/20071105/05/0000001a.mms?id=%2B4477001", "192.0.2.7", 200},  // names without case
      {"/20071105/05/0000001A.INI?id=%2B4477001", "192.0.2.7", 404},  // the record itself
      {"/07B550000001A?I4477001", "192.0.2.7", 200},
      {"/07B550000001A?I4477002", "192.0.2.7", 404},
      {"/20071105/05/../../outside.txt", "192.0.2.7", 404},
      {"/20071105/05/%2e%2e%2f%2e%2e%2foutside.txt", "192.0.2.7", 404},
      {"/..\\..\\outside.txt", "192.0.2.7", 404},
      {"/....//outside.txt", "192.0.2.7", 404},
      {"/outside.txt%00.jpg", "192.0.2.7", 404},
      {"/outside.txt", "192.0.2.7", 200},  // no record: the data directory's own files
      {"/missing.txt", "192.0.2.7", 404},
  };
  for (const Case& c : cases) {
    const Answer a = Get(c.target, "", c.peer);
    EXPECT_EQ(a.status, c.status) << c.target << " from " << c.peer << "\n" << a.raw;
    // Each refusal has an empty body, whether the id is wrong, the path is bad or the file is
    // missing, so the reply does not tell the caller which it was.
    if (c.status == 404) {
      EXPECT_TRUE(Has(a.head, "Content-Length: 0\r\n")) << c.target;
    }
  }
  // The short link is expanded before the access check: 07B550000001A becomes the dated path, and
  // I4477001 becomes id=+4477001 with the plus put back.
  EXPECT_TRUE(Has(home_.Log(),
                  "Converted request 07B550000001A?I4477001 to "
                  "20071105/05/0000001A.mms?id=+4477001"))
      << home_.Log();
  EXPECT_TRUE(Has(ActivityLog(), ",FAILED\r\n"));

  // A wrong id costs the guesser the full pause.
  SetRetrievalRefusalPauseForTests(0);
  const auto start = std::chrono::steady_clock::now();
  const Answer slow = Get("/20071105/05/0000001A.MMS?id=%2b4477009");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The whole head is compared, so an extra header that hinted at the reason would fail the test.
  // The connection stays usable after a refusal.
  EXPECT_EQ(slow.head, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n");
}

// Each case has a recipient of its own in one shared record, so a mark left by one request cannot
// be mistaken for the result of another.
TEST_F(Retrieval, RangesConditionalsAndWhichOfThemMark) {
  const std::string store = "20071105/05/0000001B";
  // Ten bytes whose digits equal their offsets, so the expected body of a range can be read off
  // directly: bytes 5 to 9 are "56789".
  Store(store + ".MMS", "0123456789");
  Record(store, {"+1", "+2", "+3", "+4", "+5", "+6"});
  // HTTP dates carry whole seconds, so the nanosecond write time is cut down first. A date equal
  // to the file's time must already count as unchanged and give 304.
  const std::string time = FormatHttpDate(platform::ToUtcTime(
      static_cast<time_t>(platform::StatPath(data_ + store + ".MMS").write_time_ns / 1000000000)));
  struct Case {
    std::string recipient;
    std::string method;
    std::string headers;
    int status;
    std::string content_range;  // expected line, empty for none
    std::string body;
    // The range that runs to the last byte marks the recipient, and so does a 304, since that
    // phone already holds the message. The first byte alone, a range past the end and the HEAD
    // requests leave the state at Pending.
    bool marked;
  } cases[] = {
      {"+1", "GET", "Range: bytes=0-0\r\n", 206, "Content-Range: bytes 0-0/10", "0", false},
      {"+2", "GET", "Range: bytes=5-\r\n", 206, "Content-Range: bytes 5-9/10", "56789", true},
      {"+3", "GET", "Range: bytes=20-\r\n", 416, "Content-Range: bytes 0-10/10", "", false},
      {"+4", "GET", "If-Modified-Since: " + time + "\r\n", 304, "", "", true},
      {"+5", "HEAD", "", 200, "", "", false},
      {"+6", "HEAD", "Range: bytes=2-3\r\n", 206, "Content-Range: bytes 2-3/10", "", false},
  };
  for (const Case& c : cases) {
    // The recipient's own plus is cut off because the target already has it as %2B: "+1" becomes
    // id=%2B1.
    const Answer a = Fetch(c.method + " /" + store + ".MMS?id=%2B" + c.recipient.substr(1) +
                           " HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.recipient << "\n" << a.raw;
    if (!c.content_range.empty()) {
      EXPECT_TRUE(Has(a.head, c.content_range + "\r\n")) << a.head;
    }
    EXPECT_EQ(a.body, c.body) << c.recipient;
    EXPECT_EQ(State(store, c.recipient), c.marked ? "Delivrd" : "Pending") << c.recipient;
  }
  // Asked from this host, so no id is needed. A HEAD reply states the length of the full file
  // although it sends no body.
  const Answer head = Fetch("HEAD /" + store + ".MMS HTTP/1.1\r\n\r\n", "127.0.0.1");
  EXPECT_TRUE(Has(head.head, "Content-Length: 10\r\n")) << head.head;
  // Content-Length counts the bytes of the part, 1 here, while the full size of 10 appears only in
  // Content-Range.
  const Answer range =
      Fetch("GET /" + store + ".MMS HTTP/1.1\r\nRange: bytes=0-0\r\n\r\n", "127.0.0.1");
  EXPECT_TRUE(Has(range.head, "Content-Length: 1\r\n")) << range.head;
}

TEST_F(Retrieval, BelievedMsisdnHeaderMustEndLikeTheRecipient) {
  const std::string store = "20071105/05/0000001E";
  Store(store + ".MMS", "0123456789");
  Record(store, {"+447700900123"});
  // With this setting a correct id is no longer enough: a number header must also arrive from a
  // listed gateway. The id is the same in each case, so only header and peer decide. 07700900123
  // and +447700900123 both end in 900123 and match, while a number ending in 900124 does not.
  home_.WriteTolvexIni(
      "[TOLVEX]\r\nMSISDNHeaderRequiredForReceive=Yes\r\n"
      "MSISDNHeader=X-Up-Calling-Line-ID,X-MSISDN\r\nMSISDNHeaderGateways=192.0.2.*\r\n");
  struct Case {
    std::string headers, peer;
    int status;
  } cases[] = {
      {"X-MSISDN: 07700900123\r\n", "192.0.2.7", 200},  // the same last six digits
      {"X-MSISDN: +447700900124\r\n", "192.0.2.7", 404},
      {"X-Up-Calling-Line-ID: 447700900123\r\n", "192.0.2.8", 200},  // the first name listed
      {"X-MSISDN: +447700900123\r\n", "198.51.100.7", 404},          // a peer not believed
      {"", "192.0.2.7", 404},
  };
  for (const Case& c : cases) {
    const Answer a = Get("/" + store + ".MMS?id=%2B447700900123", c.headers, c.peer);
    EXPECT_EQ(a.status, c.status) << c.headers << c.peer;
  }
  EXPECT_TRUE(Has(home_.Log(), "MSISDN Header required for authentication to allow message delivery"));
}

TEST_F(Retrieval, PagesRepliesAndVariants) {
  const std::string store = "20071105/05/0000001C";
  Record(store, {kPhone});
  // Both pages hold a placeholder for the number of the phone that asks. It is filled in while
  // serving, so one stored page works for each recipient.
  Store(store + ".WML", "<wml><a href=\"/x.MMS?id=@@msisdn@@\">@@msisdn@@</a></wml>");
  Store(store + ".HTM", "<html><a href=\"?id=@@msisdn@@\">go</a></html>");
  const Answer wml = Get("/" + store + ".WML?id=%2b4477001", "Accept: text/vnd.wap.wml\r\n");
  ASSERT_EQ(wml.status, 200) << wml.raw;
  EXPECT_EQ(wml.body, "<wml><a href=\"/x.MMS?id=+4477001\">+4477001</a></wml>");
  // The length must be taken after the replacement. The placeholder has ten characters and
  // +4477001 has eight, so with two places filled in the reply is four bytes shorter than the
  // file.
  EXPECT_TRUE(Has(wml.head, "Content-Length: " + std::to_string(wml.body.size()) + "\r\n"));
  EXPECT_TRUE(Has(wml.head, "Content-Type: text/vnd.wap.wml"));
  // The address still says .WML. The Accept header alone makes the server choose the .HTM page
  // stored beside it.
  const Answer htm = Get("/" + store + ".WML?id=%2b4477001", "Accept: text/html\r\n");
  ASSERT_EQ(htm.status, 200) << htm.raw;
  EXPECT_EQ(htm.body, "<html><a href=\"?id=+4477001\">go</a></html>");
  // A number that is no number cannot write markup into the page.
  Record(store, {kPhone, "<b>"});
  // The record above lists "<b>" as a recipient so that this id passes the access check and
  // reaches the page, where it has to appear escaped.
  const Answer odd = Get("/" + store + ".WML?id=<b>", "Accept: text/vnd.wap.wml\r\n");
  EXPECT_TRUE(Has(odd.body, "&lt;b&gt;")) << odd.raw;

  // A replytext option makes the same address send a reply, and a confirmation card comes back in
  // place of the page. Its way back passes the number as a form field, so the page opens again
  // with the id it needs.
  const Answer reply = Get("/" + store + ".WML?id=%2b4477001&replytext=Thanks");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_TRUE(Has(reply.body, "<card title=\"Reply Sent\">")) << reply.body;
  EXPECT_TRUE(Has(reply.body, "<go href=\"/" + store + ".WML\" method=\"get\""));
  EXPECT_TRUE(Has(reply.body, "<postfield name=\"id\" value=\"+4477001\"/>"));
  // This number is not in the record, so the request is refused like a plain fetch and no
  // confirmation is shown.
  const Answer refused = Get("/" + store + ".WML?id=%2b4477999&replytext=Spam");
  EXPECT_EQ(refused.status, 404);
}

// Adds what adaptation needs to the fixture: linked converter programs, a server for phone
// profiles and the setting that turns image conversion on.
class AdaptedRetrieval : public Retrieval {
 protected:
  void SetUp() override {
    Retrieval::SetUp();
    SetRetrievalRefusalPauseForTests(1);
    programs_.LinkAll();
    ASSERT_TRUE(server_.Start());
    // The profile server runs on this machine, so fetching profiles from private hosts has to be
    // allowed or the relay would not load the profile.
    home_.WriteTolvexIni("[TOLVEX]\r\nUAProfAllowPrivateHosts=Yes\r\n");
    RelaySettingsRecord().convert_images = true;
    // A failed profile fetch is remembered in the process, so a failure from an earlier test could
    // keep this one from asking at all.
    ForgetFailedUaProfFetchesForTests();
  }
  // A 640x480 picture stored for kPhone and +4477002, and the profile of a 176x208 phone that
  // takes JPEG served at *url; the stored bytes (empty on failure).
  std::string StorePictureForTwoPhones(std::string* url) {
    TempDir work;
    const std::string gif = work.dir() + "p.gif";
    if (!Draw({"-size", "640x480", "xc:orange", gif})) return "";
    const std::string pdu =
        CompileMessage({{"photo.gif", "image/gif", ReadFile(gif)},
                        {"pres.smil", "application/smil", Smil({"<img src=\"photo.gif\"/>"})}});
    Store(std::string(kStore) + ".MMS", pdu);
    Record(kStore, {kPhone, "+4477002"}, "1.2");
    // Served by plain file name, while the address given to the phone adds "?v=1". The tests can
    // thus check that the query is sent along and kept as part of the profile's key.
    server_.Serve("Phone.xml", UaProf("176x208", {"image/jpeg", "audio/amr"}));
    *url = server_.base() + "Phone.xml?v=1";
    return pdu;
  }
  Programs programs_;
  ProfileServer server_;
};

TEST_F(AdaptedRetrieval, PhoneProfileFetchedOnceAndThePictureFitted) {
  std::string url;
  const std::string pdu = StorePictureForTwoPhones(&url);
  ASSERT_FALSE(pdu.empty());
  for (const char* who : {"%2b4477001", "%2b4477002"}) {
    const Answer a =
        Get(std::string("/") + kStore + ".MMS?id=" + who, "x-wap-profile: \"" + url + "\"\r\n");
    ASSERT_EQ(a.status, 200) << a.raw;
    // The phone's copy holds a JPEG of the screen's size.
    const size_t jfif = a.body.find("\xFF\xD8\xFF");
    ASSERT_NE(jfif, std::string::npos);
    // The picture changes its type, so its name changes from photo.gif to photo.jpg. The
    // presentation must follow, or it would point to a part that no longer exists.
    EXPECT_TRUE(Has(a.body, "photo.jpg"));
    EXPECT_TRUE(Has(a.body, "src=\"photo.jpg\""));
    EXPECT_FALSE(Has(a.body, "GIF89a"));
    EXPECT_TRUE(Has(a.head, "Content-Length: " + std::to_string(a.body.size()) + "\r\n"));
  }
  size_t gets = 0;
  // Each comparison adds 0 or 1. Two phones name the same profile, yet the server sees one
  // request, because the second uses the copy listed in UAPROF.INI.
  for (const std::string& r : server_.Requests()) gets += r == "/Phone.xml?v=1";
  EXPECT_EQ(gets, 1u);
  // The address is the key of an INI line, where "=" ends the key, so the one in "?v=1" is stored
  // as \x3D.
  EXPECT_TRUE(Has(ReadFile(UaProfDirectory() + "UAPROF.INI"), "Phone.xml?v\\x3D1=Phone.xml"));
  EXPECT_EQ(State(kStore, kPhone), "Delivrd");

  // The stored message itself never changes.
  EXPECT_EQ(ReadFile(data_ + kStore + ".MMS"), pdu);
}

// Two phones of one device class fetch one message: the converter runs for the first alone,
// both get the same adapted copy, and the stored message stays as it was.
TEST_F(AdaptedRetrieval, OneDeviceClassIsAdaptedOnce) {
  TempDir work;
  const std::string runs = work.dir() + "runs";
  // The link is resolved before it is removed. The wrapper has to call the real program by its own
  // path; through ImageBin/convert it would start itself again.
  const std::string real = std::filesystem::canonical(programs_.dir() + "ImageBin/convert");
  // The link goes first so that writing the script creates a new file here and does not write
  // through the link into the real converter.
  std::filesystem::remove(programs_.dir() + "ImageBin/convert");
  // Adds one line to the runs file per start, then hands over with exec and unchanged arguments,
  // so output and exit status are the converter's own.
  programs_.Script("ImageBin/convert", "echo run >> '" + runs + "'\nexec '" + real + "' \"$@\"\n");
  // Counts the starts so far by line ends. Before the first start there is no file, which counts
  // as 0.
  auto converter_runs = [&] {
    const std::string text = testing_support::Exists(runs) ? ReadFile(runs) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  std::string url;
  const std::string pdu = StorePictureForTwoPhones(&url);
  ASSERT_FALSE(pdu.empty());
  std::string first;
  long after_first = 0;
  for (const char* who : {"%2b4477001", "%2b4477002"}) {
    const Answer a =
        Get(std::string("/") + kStore + ".MMS?id=" + who, "x-wap-profile: \"" + url + "\"\r\n");
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_TRUE(Has(a.body, "src=\"photo.jpg\""));
    if (first.empty()) {
      first = a.body;
      after_first = converter_runs();
    } else {
      EXPECT_EQ(a.body, first);
    }
  }
  // Shows that the wrapper was really in use. Without this check, a counter stuck at 0 would
  // satisfy the next comparison too.
  EXPECT_GT(after_first, 0);
  EXPECT_EQ(converter_runs(), after_first);
  EXPECT_EQ(ReadFile(data_ + kStore + ".MMS"), pdu);
  // The copy is served only in the message's place.
  const std::string folder = platform::DirectoryOf(kStore) + "/";
  const std::vector<platform::DirEntry> copies = platform::ListDirectory(data_ + folder, "*.ADP");
  ASSERT_EQ(copies.size(), 1u);
  const std::string relative = folder + copies[0].name;
  // Even a listed recipient with the right id cannot fetch the adapted copy by its own name.
  EXPECT_EQ(Get("/" + relative + "?id=%2b4477001").status, 404);
}

// The picture lies in the data directory without a record, so no id is sent. Its profile lists
// GIF, so the format stays and only the size changes: 640 / 128 = 5, and 480 / 5 = 96.
TEST_F(AdaptedRetrieval, PictureOfAWebPageFitsThePhone) {
  TempDir work;
  ASSERT_TRUE(Draw({"-size", "640x480", "xc:orange", data_ + "big.gif"}));
  server_.Serve("Mono.xml", UaProf("128x128", {"image/gif"}));
  // The profile address comes without quotation marks here, while the message tests send it
  // quoted. Both forms have to work.
  const Answer a = Get("/big.gif", "x-wap-profile: " + server_.base() + "Mono.xml\r\n");
  ASSERT_EQ(a.status, 200) << a.head;
  EXPECT_TRUE(Has(a.head, "Content-Type: image/gif\r\n")) << a.head;
  WriteFile(work.dir() + "got.gif", a.body);
  EXPECT_EQ(Identify(work.dir() + "got.gif"), "128x96 GIF");
}

}  // namespace
