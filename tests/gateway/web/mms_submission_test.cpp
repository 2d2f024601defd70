// Web MMS submission through the real listener on 127.0.0.1: the real MMS compiler program
// makes the message, a relay stand-in on 127.0.0.1:0 takes the hand-off, and tshark and the
// parser read what it received.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/common/quotas_credits.h"
#include "gateway/web/mms_submission.h"
#include "gateway/web/web_server_test_support.h"
#include "mms/parsed_mms_file.h"
#include "platform/process.h"
#include "platform/shared_block.h"
#include "platform/unique_fd.h"
#include "quendal/user_store.h"
#include "runtime/loopback_password.h"
#include "support/gateway_process.h"
#include "support/tshark_support.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

// The relay's web port: reads each request with its Content-length body, records it and
// answers with the reply set.
class RelayStandIn {
 public:
  // The listener is open and port_ filled in before the thread starts, so the fixture can write
  // port() into the relay's settings as soon as the object exists.
  RelayStandIn() {
    listener_ = web_testing::ListenLoopback(port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RelayStandIn() {
    // The flag is set before the shutdown. The shutdown wakes the blocked accept4 with an error,
    // Loop goes back to its condition and must find the flag set there, or it would call accept
    // again on a dead listener. The join then keeps the members alive until the thread has left
    // them.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  void SetReply(const std::string& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = reply;
  }
  // Returns a copy made under the lock, so a test can index it while the thread goes on appending.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time and one request on each; the socket closes when fd leaves
  // scope at the end of the round.
  void Loop() {
    while (!stopping_) {
      platform::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A failed accept returns to the loop condition, which is the way out once the destructor
      // has shut the listener down.
      if (!fd.valid()) continue;
      std::string buffer;
      char chunk[65536];
      while (true) {
        const size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
          // The search is case-sensitive and 16 is the length of "Content-length: "; stoul stops
          // at the CR behind the digits. A request without this exact spelling counts as having no
          // body and is complete at its blank line.
          const size_t at = buffer.find("Content-length: ");
          const size_t length = at == std::string::npos ? 0 : std::stoul(buffer.substr(at + 16));
          // With the blank line at offset 200 and a length of 50, the request is complete at 200 +
          // 4 + 50 = 254 bytes.
          if (buffer.size() >= end + 4 + length) break;
        }
        pollfd p{fd.get(), POLLIN, 0};
        // Ten seconds of silence end the reading. Whatever came so far is still recorded and
        // answered, so a request cut short shows up as a failed expectation and does not hang the
        // test.
        if (::poll(&p, 1, 10000) != 1) break;
        const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      std::string reply;
      {
        // The request is recorded before its reply goes out. Once the gateway has the relay's
        // answer, and so once the test has the gateway's page, requests() already holds it and no
        // waiting is needed.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(buffer);
        reply = reply_;
      }
      // Written outside the lock, so a slow reader does not hold up requests() or SetReply().
      web_testing::WriteAll(fd.get(), reply);
    }
  }
  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::string reply_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string SendConf(const std::string& id) {
  // The explicit length 10 keeps the NUL inside the literal, where a plain conversion to a string
  // would stop after four bytes. The id follows with its own closing NUL: for "MID123@relay" the
  // body is 10 + 12 + 1 = 23 bytes.
  const std::string body =
      std::string("\x8C\x81\x98T\0\x8D\x90\x92\x80\x8B", 10) + id + std::string(1, '\0');
  return "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Just the markers at both ends are those of a JPEG. The 30000 bytes between run through all 256
// values, as 13 and 256 share no factor, so NUL, CR and LF are in the upload too. Neighbouring
// bytes differ by 13 modulo 256, so neither a CR LF pair nor the "--" of a boundary can occur in
// the filler. The whole is 30006 bytes.
std::string Jpeg() {
  std::string data = "\xFF\xD8\xFF\xE0";
  for (int i = 0; i < 30000; ++i) data += static_cast<char>((i * 13) % 256);
  return data + "\xFF\xD9";
}

struct FormPart {
  std::string name;
  std::string value;
  std::string file_name;  // a file upload when set
};

// Builds the complete request. The target is used as given, so its query must already be
// percent-encoded, and values go in raw, so none may contain the boundary line. The body is put
// together first because Content-Length needs its size.
std::string Multipart(const std::string& target, const std::vector<FormPart>& parts) {
  const std::string boundary = "zorvatboundary42";
  std::string body;
  for (const FormPart& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.file_name.empty())
      body += "; filename=\"" + p.file_name + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class MmsSubmission : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    // create_symlink makes no parent directories and throws on failure, so prog must exist under
    // the home directory by now; that is why the base set-up runs first.
    fs::create_symlink(testing_support::ProgramDirectory() + "/Harbek",
                       home_.path() + "/prog/Harbek");
    fs::create_symlink(testing_support::ProgramDirectory() + "/libTolvexDLL.so",
                       home_.path() + "/prog/libTolvexDLL.so");
    // The block stands for a running relay service: with it closed the gateway answers "Tolvex
    // Service Not Active". kCreated is required, since a block that existed before would belong to
    // some other holder of the name.
    ASSERT_EQ(relay_block_.Create(platform::SharedBlockName("ZORVAT_TOLVEX_ShMem"), 512),
              platform::SharedBlock::CreateResult::kCreated);
    relay_.SetReply(SendConf("MID123@relay"));
    SetTolvexIni("[TOLVEX]\r\nWebPortDynamic=" + std::to_string(relay_.port()) +
                 "\r\nHostName=mms.example\r\n");
    SetIni("");
  }

  HttpReply Post(const std::string& target, const std::vector<FormPart>& parts) {
    Client client(port_);
    client.Send(Multipart(target, parts));
    return client.Read();
  }
  HttpReply Get(const std::string& query) {
    Client client(port_);
    return client.Get("/?" + query, "", false);
  }

  // The last PDU the relay received, parsed into lines (parts below parsed/).
  std::string LastPdu() {
    // Takes the body of the newest request, everything behind its first blank line, and an empty
    // string when no request has come.
    const std::vector<std::string> requests = relay_.requests();
    if (requests.empty()) return {};
    const std::string& r = requests.back();
    return r.substr(r.find("\r\n\r\n") + 4);
  }
  std::string ParsedLines(const std::string& pdu) {
    // Each call unpacks into a new directory, parsed1, parsed2 and so on, so parts of an earlier
    // message in the same test cannot be taken for those of this one. A message the parser refuses
    // gives an empty string, which fails the caller's searches.
    const std::string dir = home_ / ("parsed" + std::to_string(++parsed_));
    fs::create_directories(dir);
    if (!mms::ParseMMSMessageToFile(reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size(),
                                    nullptr, nullptr, nullptr, dir + "/m.hdr"))
      return {};
    return ReadFile(dir + "/m.hdr");
  }
  std::string PartText(const std::string& suffix) {
    // Reads below the directory of the latest ParsedLines call, so that call has to come first.
    // The first name with the suffix wins and directory order is unspecified, so a suffix should
    // fit a single part. A missing directory gives an empty string because the iterator takes an
    // error code.
    const std::string dir = home_ / ("parsed" + std::to_string(parsed_)) + "/m";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      // The length test must come first. For the name "a" and the suffix ".smil" the subtraction 1
      // - 5 would wrap round to a huge position and compare would throw.
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return ReadFile(entry.path().string());
    }
    return {};
  }
  bool TempIsEmpty() {
    std::error_code ec;
    const std::string temp = home_ / "TEMP";
    // A TEMP folder that was not created counts as empty too.
    return !fs::exists(temp, ec) || fs::is_empty(temp, ec);
  }

  // Parallel test programs must not share the relay's block.
  testing_support::ScopedEnv instance_{"ZORVAT_INSTANCE", testing_support::TestInstance("mms")};
  // Declared after instance_ and so destroyed before it: the block is released while the instance
  // name is still set.
  platform::SharedBlock relay_block_;
  // Starts listening when the fixture is constructed, before SetUp asks for its port.
  RelayStandIn relay_;
  int parsed_ = 0;
};

TEST_F(MmsSubmission, FormWithTextAndPhotoReachesTheRelay) {
  // The plus sign is written %2B because a bare plus in a query stands for a space. Recipient and
  // subject travel in the query, text and photo as form parts.
  const HttpReply reply = Post("/?PhoneNumber=%2B447700900001&MMSSUBJECT=Hi",
                               {{"MMSText", "Hello", ""}, {"MMSFile", Jpeg(), "photo.jpg"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("MMSMessageID=MID123"), std::string::npos) << reply.body;
  const std::vector<std::string> requests = relay_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 tests for a prefix: the request line must begin with the loopback
  // password, which is how the hand-off identifies itself to the relay.
  EXPECT_EQ(requests[0].rfind("POST /localSystem=" + GetLoopbackPassword() + " HTTP/1.0\r\n", 0),
            0u)
      << requests[0].substr(0, 200);
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/vnd.wap.mms-message\r\n"),
            std::string::npos);
  const std::string pdu = LastPdu();
  const std::string lines = ParsedLines(pdu);
  for (const char* expected :
       {"Message-type: m-send-req", "To: +447700900001/TYPE=PLMN", "Subject: Hi"})
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\n" << lines;
  // The photo must come back byte for byte after the form parsing, the compiler and the parser.
  // PartText finds it because ParsedLines has just unpacked this message.
  EXPECT_EQ(PartText(".jpg"), Jpeg());
  EXPECT_EQ(PartText(".txt"), "Hello");
  const std::string smil = PartText(".smil");
  // The text has a slide of 3 seconds and the photo one of 5 seconds.
  EXPECT_NE(smil.find("<par dur=\"3s\">"), std::string::npos) << smil;
  EXPECT_NE(smil.find("<par dur=\"5s\">"), std::string::npos) << smil;
  // A second decoder that shares no code with the parser; the check is skipped where tshark is not
  // installed.
  if (testing_support::HaveTshark()) {
    const std::string shown = testing_support::TsharkShowMms(pdu, home_.path());
    for (const char* expected :
         {"m-send-req (0x80)", "To: +447700900001/TYPE=PLMN", "Subject: Hi", "image/jpeg"})
      EXPECT_NE(shown.find(expected), std::string::npos) << expected;
  }
  // The password stood in the request line to the relay, so a log of that line would show it.
  EXPECT_EQ(DebugLogText().find(GetLoopbackPassword()), std::string::npos)
      << "the secret is logged";
  // Polled, as the temporary files of the upload may still be there when the reply arrives.
  EXPECT_TRUE(WaitFor([&] { return TempIsEmpty(); }));
  EXPECT_TRUE(FilesBelow(Home() + "TOLVEXDATA/", ".MMS").empty());
}

TEST_F(MmsSubmission, RelayDownOrRefusingGivesTheErrorPages) {
  // The relay can be reached but gives no message back. The gateway treats that like a failed
  // connection, with the same 500 page, and must not leave the compiled message behind.
  relay_.SetReply("HTTP/1.0 204 No Content\r\n\r\n");
  HttpReply reply = Get("PhoneNumber=%2B447700900001&MMSText=Hello");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("Internal Error (unable to connect to Tolvex)"), std::string::npos)
      << reply.body;
  EXPECT_TRUE(FilesBelow(Home() + "TOLVEXDATA/", ".MMS").empty());

  // The relay library's service check is the one asked.
  void* loaded = ::dlopen((testing_support::ProgramDirectory() + "/libTolvexDLL.so").c_str(),
                          RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle just for a library already in the process, so a non-null result
  // shows that the request above loaded this very file. The handle counts as a reference, which
  // dlclose gives back.
  EXPECT_NE(loaded, nullptr);
  if (loaded) ::dlclose(loaded);

  relay_block_.Close();
  reply = Get("PhoneNumber=%2B447700900001&MMSText=Hello");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("Tolvex Service Not Active"), std::string::npos) << reply.body;
  EXPECT_EQ(relay_.requests().size(), 1u);
}

TEST_F(MmsSubmission, RequestParametersShapeTheMessage) {
  // Each case adds its query to a plain text message. All its lines must be in the parsed header,
  // and an empty smil skips the check of the presentation.
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> lines;  // of the parsed message
    std::string smil;                // in the generated presentation
  };
  WriteFile(home_ / "tune.amr", "#!AMR\n");
  const std::vector<Case> cases = {
      {"MMSWAPPush=No is still WAP push",
       "MMSWAPPush=No&MMWAPTemplate=tmpl",
       {"To: +447700900001/TYPE=WAPP:tmpl"},
       ""},
      {"SMS push", "MMSWAPPush=SMS", {"To: +447700900001/TYPE=SMSP"}, ""},
      {"MMSHeaders subject wins",
       "MMSSUBJECT=Given&MMSHeaders=Subject%3A+Own",
       {"Subject: Own"},
       ""},
      {"Bcc, priority and class",
       "MMSBCC=Yes&MMSPriority=High&MMSMessageClass=Info",
       {"Bcc: +447700900001/TYPE=PLMN", "Priority: high", "Message-class: Informational"},
       ""},
      {"an application id makes version 1.3",
       "PhoneNumber=%2B447700900002:app1",
       {"MMS-version: 1.3"},
       ""},
      {"text alone is one slide", "", {}, "<par dur=\"3s\">\r\n<text src="},
  };
  for (const Case& c : cases) {
    // The relay's list grows through the whole loop, so each case is measured against the count
    // before it.
    const size_t before = relay_.requests().size();
    // A case with its own PhoneNumber keeps it, like the one with ":app1"; the others get the
    // default number. The last case has an empty query and so sends
    // "PhoneNumber=%2B447700900001&&MMSText=Hello", with an empty pair in the middle.
    std::string query =
        c.query.find("PhoneNumber") == std::string::npos ? "PhoneNumber=%2B447700900001&" : "";
    const HttpReply reply = Get(query + c.query + "&MMSText=Hello");
    EXPECT_EQ(reply.status, 200) << c.what << reply.body;
    // Fatal on purpose: without a new request LastPdu would return the previous case's message and
    // the checks below would judge that one.
    ASSERT_EQ(relay_.requests().size(), before + 1) << c.what;
    const std::string lines = ParsedLines(LastPdu());
    for (const std::string& line : c.lines)
      EXPECT_NE(lines.find(line), std::string::npos) << c.what << "\n" << lines;
    if (!c.smil.empty()) {
      EXPECT_NE(PartText(".smil").find(c.smil), std::string::npos) << c.what << PartText(".smil");
    }
  }
}

TEST_F(MmsSubmission, TextImageAndAudioMakeTwoSlides) {
  // Both files use the field name MMSFile, so a repeated name must add a part and not replace the
  // earlier one.
  const HttpReply reply = Post(
      "/?PhoneNumber=%2B447700900001",
      {{"MMSText", "Hello", ""}, {"MMSFile", Jpeg(), "a.jpg"}, {"MMSFile", "#!AMR\n", "b.amr"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Called for its side effect: it unpacks the parts that PartText reads next.
  ParsedLines(LastPdu());
  const std::string smil = PartText(".smil");
  // The text slide opens the body; picture and sound share the slide that closes it, so the sound
  // plays with the picture.
  EXPECT_NE(smil.find("<body>\r\n<par dur=\"3s\">\r\n<text src=\""), std::string::npos) << smil;
  EXPECT_NE(smil.find("</par>\r\n<par dur=\"5s\">\r\n<img src=\"a.jpg\" "
                      "region=\"Image\"/>\r\n<audio src=\"b.amr\"/>\r\n</par>\r\n</body>"),
            std::string::npos)
      << smil;
}

TEST_F(MmsSubmission, DrmParametersShapeTheRightsObject) {
  struct Case {
    std::string query;
    std::vector<std::string> present, absent;
  };
  // The first case turns 2012/06/30 10:00:00 into 2012-06-30T10:00:00 and an interval of 30 into
  // P30D. In the second the month is 00, so the end date is dropped and an empty constraint
  // remains. The third is a forward lock, which wraps the photo without any rights object.
  const std::vector<Case> cases = {
      {"DRMRestrict=Yes&DRMRestrictTextXML=Yes&DRMPermissionPlay=Yes&DRMConstraintCount=3"
       "&DRMConstraintStart=2012%2F06%2F30+10%3A00%3A00&DRMConstraintInterval=30",
       {"<o-dd:play><o-ex:constraint><o-dd:count>3</o-dd:count><o-dd:datetime>"
        "<o-dd:start>2012-06-30T10:00:00</o-dd:start></o-dd:datetime><o-dd:interval>P30D</"
        "o-dd:interval>",
        "Content-Type: image/jpeg"},
       {}},
      {"DRMRestrict=Yes&DRMRestrictTextXML=Yes&DRMPermissionDisplay=Yes&DRMConstraintEnd=2012-00-"
       "30",
       {"<o-dd:display><o-ex:constraint></o-ex:constraint></o-dd:display>"},
       {"datetime"}},
      {"MMSForwardLock=Yes", {"--drm-boundary-", "Content-Type: image/jpeg"}, {"rights"}},
  };
  for (const Case& c : cases) {
    const HttpReply reply =
        Post("/?PhoneNumber=%2B447700900001&" + c.query, {{"MMSFile", Jpeg(), "photo.jpg"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    ParsedLines(LastPdu());
    const std::string dm = PartText(".dm");
    // The photo must stand in the wrapped part as raw bytes, not in a text encoding.
    EXPECT_NE(dm.find(Jpeg()), std::string::npos) << c.query;
    for (const std::string& text : c.present)
      EXPECT_NE(dm.find(text), std::string::npos) << c.query << "\n" << text;
    for (const std::string& text : c.absent)
      EXPECT_EQ(dm.find(text), std::string::npos) << c.query << "\n" << text;
  }
}

TEST_F(MmsSubmission, PartValuesOutsideTheUploadFolderAreNotUsed) {
  // Kept to compare at the end, as a part value that reached the file could also lead to its being
  // changed or deleted.
  const std::string parlen = ReadFile(home_ / "PARLEN.INI");
  fs::create_directories(home_ / "TEMP");
  WriteFile(home_ / "TEMP/outside.jpg", "x");
  int fetched = 0;
  // Counts the requests it gets, to show that a URL given as a part value is not downloaded.
  web_testing::ScriptedHttpServer local([&](const std::string&, int) {
    ++fetched;
    return web_testing::Reply{web_testing::OkResponse("data"), true, false};
  });
  // A relative path, an absolute one, a relative one with its slash encoded, and a URL. Each value
  // is dropped while the message still goes out with its text, hence status 200.
  for (const std::string& value : {std::string("../PARLEN.INI"), std::string("/etc/passwd"),
                                   std::string("..%2Foutside.jpg"), local.base() + "/x.jpg"}) {
    const HttpReply reply = Get("PhoneNumber=%2B447700900001&MMSText=Hi&MMSFile=" + value);
    // Tested inside the loop so that a failure names the value that removed the file.
    EXPECT_TRUE(testing_support::Exists(home_ / "TEMP/outside.jpg")) << value;
    EXPECT_EQ(reply.status, 200) << value << reply.body;
    const std::string lines = ParsedLines(LastPdu());
    // Only the text and its presentation.
    size_t count = 0;
    for (size_t at = lines.find("X-ZorvatMMS-Content-Location"); at != std::string::npos;
         at = lines.find("X-ZorvatMMS-Content-Location", at + 1))
      ++count;
    EXPECT_EQ(count, 2u) << value << "\n" << lines;
  }
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(ReadFile(home_ / "PARLEN.INI"), parlen);
  EXPECT_TRUE(testing_support::Exists(home_ / "TEMP/outside.jpg"));
}

TEST_F(MmsSubmission, WithoutRelayRoutingThePhonesAreNotified) {
  // The relay's web port serves the stored file the notification announces.
  web_testing::ScriptedHttpServer relay_web([this](const std::string& request, int) {
    // In "GET /abc.MMS HTTP/1.1" the first space is at 3, so start is 5, behind the slash, and the
    // path runs to the next space: "abc.MMS".
    const size_t start = request.find(' ') + 2;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    const std::string data = ReadFile(Home() + "TOLVEXDATA/" + path);
    return web_testing::Reply{
        "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
            std::to_string(data.size()) + "\r\n\r\n" + data,
        true, false};
  });
  // Replaces the settings from SetUp: host and port now lead to relay_web, and the notification
  // has to carry exactly these two.
  SetTolvexIni("[TOLVEX]\r\nHostName=127.0.0.1\r\nWebPort=" + std::to_string(relay_web.port()) +
               "\r\n");
  SetIni("RouteMMSViaTolvex=No\r\n");
  const HttpReply reply = Get("PhoneNumber=%2B447700900001&MMSText=Hello");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(relay_.requests().empty());
  // The notification's content location names the stored file under the relay's host name.
  const std::vector<std::string> stored = FilesBelow(Home() + "TOLVEXDATA/", ".MMS");
  ASSERT_EQ(stored.size(), 1u);
  const std::vector<std::string> queued = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(queued.size(), 1u);
  // The queue file holds the push as hex text, so the address is searched for in that form; "h"
  // becomes 68. The loop variable is unsigned because a negative char would be widened and print
  // more than two digits.
  std::string hex;
  for (unsigned char ch :
       "http://127.0.0.1:" + std::to_string(relay_web.port()) + "/" + stored[0]) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", ch);
    hex += b;
  }
  EXPECT_NE(ReadFile(QueueDir() + queued[0]).find(hex), std::string::npos)
      << ReadFile(QueueDir() + queued[0]);
  EXPECT_EQ(ReadFile(Home() + "TOLVEXDATA/" + stored[0]).substr(0, 2), "\x8C\x84");
}

TEST_F(MmsSubmission, AccountsAreCheckedThenBooked) {
  UserStoreHandle* store = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
  SMSUserRecord record{};
  SetRecordText(record.user_name, sizeof record.user_name, "mmsbuyer");
  SetRecordText(record.password, sizeof record.password, "pw");
  ASSERT_TRUE(SMSAddUser(store, record));
  // Closed again before the server has to look the account up.
  SMSCloseUserFile(store);
  std::string text;
  fs::create_directories(Home() + "USERS/mmsbuyer");
  // The length 4 is given because the bytes contain NULs; a plain literal would end after the
  // first byte.
  WriteFile(Home() + "USERS/mmsbuyer/SMS.CTR", std::string("\x0A\x00\x00\x00", 4));
  // A change of 0 with kCreditCheckOnly reads the balance without booking, so the same call serves
  // as the measure before and after.
  const int64_t credit = AdjustUserCreditBalance("mmsbuyer", &text, 0, kCreditCheckOnly);
  web_testing::ScriptedHttpServer accounting([](const std::string&, int) {
    return web_testing::Reply{web_testing::OkResponse("OK"), true, false};
  });
  Settings().sms_accounting_url = accounting.base() + "/acct";
  SetIni("WebAuth=Yes\r\n");
  const std::string auth;
  const std::string query =
      "/?PhoneNumber=%2B447700900001,%2B447700900002&MMSText=Hello&User=mmsbuyer&Password=pw";

  // A daily limit of 1 refuses two recipients: nothing is posted, stored or charged.
  Settings().default_msg_limit_per_day = 1;
  // The monthly limit is kept well above two messages, so that the refusal can come from the daily
  // limit alone.
  Settings().default_msg_limit_per_month = 100;
  {
    Client client(port_);
    const HttpReply reply = client.Get(query, auth, false);
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_NE(reply.body.find("quota"), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(relay_.requests().empty());
  // The refusal page goes out first; the compiled file is deleted right after it.
  EXPECT_TRUE(WaitFor([&] { return FilesBelow(Home() + "TOLVEXDATA/", ".MMS").empty(); }));
  EXPECT_EQ(AdjustUserCreditBalance("mmsbuyer", &text, 0, kCreditCheckOnly), credit);

  // Zero lifts the daily limit, and the same query now goes through.
  Settings().default_msg_limit_per_day = 0;
  // Taken after the refused attempt, so that anything this attempt sent to the accounting server
  // is not counted below.
  const size_t before = accounting.requests().size();
  {
    Client client(port_);
    const HttpReply reply = client.Get(query, auth, false);
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  // Two recipients share one message to the relay, while accounting and log have an entry for each
  // of them.
  ASSERT_EQ(relay_.requests().size(), 1u);
  int notifications = 0;
  const std::vector<std::string> requests = accounting.requests();
  for (size_t i = before; i < requests.size(); ++i) {
    // Requests with PreAuth=Yes ask before sending and are left out; what remains are the reports
    // of messages sent, one for each recipient.
    if (requests[i].find("PreAuth=Yes") == std::string::npos &&
        requests[i].find("Type=SMSSend") != std::string::npos)
      ++notifications;
  }
  EXPECT_EQ(notifications, 2);
  // Shows that the account has a real balance. Without credit control a booking would have nothing
  // to lower, and the next check would mean little.
  EXPECT_LT(credit, kNoCreditControl);
  EXPECT_LT(AdjustUserCreditBalance("mmsbuyer", &text, 0, kCreditCheckOnly), credit);
  // The log is closed before its files are read back. All .LOG files are joined, so the test does
  // not depend on their names.
  CloseUserSmsLog();
  std::string log;
  for (const std::string& name : FilesBelow(Home(), ".LOG")) log += ReadFile(Home() + name);
  size_t lines = 0;
  for (size_t at = log.find("SendMMS"); at != std::string::npos; at = log.find("SendMMS", at + 1))
    ++lines;
  EXPECT_GE(lines, 2u) << log;
}

// Converted ring tones and pictures re-enter the MMS submission: the real converter and
// ImageMagick make the part, the real compiler the message.
class ContentAsMms : public MmsSubmission {
 protected:
  void SetUp() override {
    MmsSubmission::SetUp();
    const std::string bin = testing_support::ProgramDirectory() + "/";
    fs::create_symlink(bin + "Parlenr", home_.path() + "/prog/Parlenr");
    fs::create_directories(home_.path() + "/prog/ImageBin");
    // canonical resolves the tool's own links, so the new link points straight at the program. It
    // also throws when the tool is missing, which fails the test here and not later in a
    // conversion.
    for (const char* tool : {"identify", "convert"})
      fs::create_symlink(fs::canonical(bin + "ImageBin/" + tool),
                         home_.path() + "/prog/ImageBin/" + tool);
  }
  // The file of the parsed message's part whose name ends so.
  std::string PartPath(const std::string& suffix) {
    // The same search as PartText, but it returns the path, for parts that an external program has
    // to open.
    const std::string dir = home_ / ("parsed" + std::to_string(parsed_)) + "/m";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return entry.path().string();
    }
    return {};
  }
  // midicsv's text of a MIDI file, empty when it could not read it.
  std::string MidiCsv(const std::string& path) {
    const std::string out = home_ / "midi.csv";
    // midicsv writes to its standard output, which is directed into this file; O_TRUNC clears the
    // text of an earlier call.
    platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnOptions options;
    options.stdout_fd = fd.get();
    int rc = -1;
    if (!platform::RunProcess({"midicsv", path}, options, 30000, &rc) || rc != 0) return {};
    return ReadFile(out);
  }
};

TEST_F(ContentAsMms, RingToneWithoutOutputBecomesAMidiMms) {
  // Without RingToneOut, and with outputs that fall back to MIDI.
  for (const char* out : {"", "&RingToneOut=Nok", "&RingToneOut=MIDI"}) {
    const size_t before = relay_.requests().size();
    // The text decodes to "Tune:d=4,o=5,b=120:c,e,g": the name, then quarter notes in octave 5 at
    // 120 beats a minute, then the three notes. The name returns as the part's file name,
    // Tune.midi.
    const HttpReply reply = Get(std::string("PhoneNumber=%2B447700900001&RingToneDataText=") +
                                "Tune%3Ad%3D4%2Co%3D5%2Cb%3D120%3Ac%2Ce%2Cg" + out);
    EXPECT_EQ(reply.status, 200) << out << reply.body;
    EXPECT_NE(reply.body.find("MMSMessageID=MID123"), std::string::npos) << out << reply.body;
    ASSERT_EQ(relay_.requests().size(), before + 1) << out;
    const std::string lines = ParsedLines(LastPdu());
    for (const char* expected : {"Message-type: m-send-req", "To: +447700900001/TYPE=WAPP",
                                 "Subject: Ringtone Delivery", "Tune.midi"})
      EXPECT_NE(lines.find(expected), std::string::npos) << out << expected << "\n" << lines;
    const std::string midi = PartPath("Tune.midi");
    ASSERT_FALSE(midi.empty()) << out << lines;
    EXPECT_EQ(ReadFile(midi).substr(0, 4), "MThd");
    EXPECT_TRUE(WaitFor([&] { return TempIsEmpty(); })) << out;
  }
  // Examines the part of the loop's last round, since parsed_ still points there.
  const std::string csv = MidiCsv(PartPath("Tune.midi"));
  ASSERT_FALSE(csv.empty()) << "midicsv could not read the part";
  // MIDI gives the tempo in microseconds per beat: 60000000 / 120 = 500000.
  EXPECT_NE(csv.find("Tempo, 500000"), std::string::npos) << csv;
  // c, e and g in this order: three notes sounding, each 4 then 3 semitones above the last.
  std::vector<int> notes;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("Note_on_c, ");
    if (at == std::string::npos) continue;
    int channel = 0, note = 0, velocity = 0;
    // The offset 11 is the length of "Note_on_c, ". A Note_on with velocity 0 ends a note in MIDI,
    // so counting it would make more than three notes.
    if (std::sscanf(line.c_str() + at + 11, "%d, %d, %d", &channel, &note, &velocity) == 3 &&
        velocity > 0)
      notes.push_back(note);
  }
  ASSERT_EQ(notes.size(), 3u) << csv;
  // Comparing distances leaves the octave the converter chose out of the test.
  EXPECT_EQ(notes[1] - notes[0], 4) << csv;
  EXPECT_EQ(notes[2] - notes[1], 3) << csv;
}

TEST_F(ContentAsMms, PictureAsMmsGoesAsPictureDelivery) {
  const std::string drawn = home_ / "drawn.png";
  int rc = -1;
  // Here the picture has to be a real one, because the gateway's image tools read it; the filler
  // in Jpeg() would not decode.
  ASSERT_TRUE(platform::RunProcess(
      {fs::canonical(testing_support::ProgramDirectory() + "/ImageBin/convert"), "-size", "16x8",
       "pattern:vertical", drawn},
      {}, 30000, &rc));
  ASSERT_EQ(rc, 0);
  const std::string png = ReadFile(drawn);
  fs::remove(drawn);
  const HttpReply reply =
      Post("/?PhoneNumber=%2B447700900001&Text=Hi", {{"PictureMessageDataFile", png, "p.png"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("MMSMessageID=MID123"), std::string::npos) << reply.body;
  ASSERT_EQ(relay_.requests().size(), 1u);
  const std::string lines = ParsedLines(LastPdu());
  for (const char* expected :
       {"To: +447700900001/TYPE=WAPP", "Subject: Picture Delivery", "image/png"})
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\n" << lines;
  // The PNG must arrive unchanged, not converted again on its way into the message.
  EXPECT_EQ(ReadFile(PartPath(".png")), png);
  EXPECT_EQ(PartText(".txt"), "Hi");
  EXPECT_TRUE(WaitFor([&] { return TempIsEmpty(); }));
}

}  // namespace
