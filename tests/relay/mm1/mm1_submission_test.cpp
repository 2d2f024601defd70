// MM1 and EAIF submission end to end: the real Tolvex on a temporary data root, curl as the
// phone or VASP, the files the relay leaves, and python's http.server as a location that must
// never be fetched.
#include "relay/mm1/mm1_submission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "plugins/plugin_test_support.h"
#include "quendal/ini_file.h"
#include "relay/core/relay_accounts.h"
#include "relay/deliver/phone_notification.h"
#include "relay/dll/tolvex_dll.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Two upper-case digits per byte, high half first; used to find store ids and locations in the
// queue files and to print binary answers.
std::string Hex(std::string_view bytes) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// The Transaction-ID header with its closing NUL, 5 bytes in all. The relay echoes it after the
// first two bytes of its answer, so the offsets below are counted with kTid.size().
const std::string kTid("\x98T-7\0", 5);

// YYYYMMDD/HH/XXXXXXXX (upper-case hex) at the start of text.
bool IsStoreId(std::string_view text) {
  if (text.size() < 20) return false;
  // Places 8 and 11 are slashes, the others before 11 decimal digits, the last eight hex:
  // 20240101/01/0000ABCD passes, 20240101/01/0000abcd does not. Anything after the 20th character
  // is ignored.
  for (size_t i = 0; i < 20; ++i) {
    const char c = text[i];
    const bool ok = (i == 8 || i == 11) ? c == '/'
                    : i < 11            ? (c >= '0' && c <= '9')
                                        : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    if (!ok) return false;
  }
  return true;
}

// An m-send-req of version v to the given To text, with extra headers before Content-Type.
std::string SendReq(uint8_t v, const std::string& to, const std::string& extra = "",
                    bool content_type = true, const std::string& body = "") {
  // Joined from std::string pieces so that the NUL inside kTid is kept.
  std::string pdu = "\x8C\x80" + kTid + "\x8D" + std::string(1, static_cast<char>(v));
  pdu += std::string("\x89\x01\x81", 3);
  // The NUL is added here, so callers pass the bare address.
  pdu += "\x97" + to + std::string(1, '\0');
  // The subject "Hi", which the forward test looks for in the forwarded copy.
  pdu += std::string("\x96Hi\0", 4);
  // Extra headers must come before the Content-Type, as the body starts right after it.
  pdu += extra;
  // Without a body of its own, a multipart of no parts: its count is there.
  if (content_type) pdu += std::string("\x84\xA3", 2) + (body.empty() ? std::string(1, '\0') : body);
  return pdu;
}

// The relay, once for the suite: a user +4477001 (password pw1), a VASP account "vasp1" allowed
// on MM1/EAIF, MSISDN headers believed from 127.0.0.1, a 200 KB size limit.
class Mm1Submission : public ::testing::Test {
 protected:
  // Home, environment, accounts and settings must all be in place before the relay is started at
  // the end; it runs once for all the tests.
  static void SetUpTestSuite() {
    home_ = new TempDir();
    ::setenv("ZORVAT_HOME", home_->path().c_str(), 1);
    ::setenv("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir().c_str(), 1);
    // Comes after ZORVAT_HOME is set, so the user added below lands in the temporary home and not
    // in a real one.
    ASSERT_NE(LoadSqlLibrary(), nullptr);
    unsigned char user[TOLVEX_RECORD_SIZE];
    // Number, alias, password and full name; IdentificationTable logs in with both the number and
    // the alias.
    relay_accounts::BuildUserRecord(user, "+4477001", "al1", "pw1", "User One", 0, 0);
    ASSERT_TRUE(TolvexAddUser(user));

    // Starts as all zeros, so whatever is not set below stays empty or off.
    unsigned char vasp[TOLVEX_RECORD_SIZE] = {0};
    relay_accounts::SetText(vasp, relay_accounts::kVaspName, relay_accounts::kVaspNameWidth,
                            "vasp1");
    relay_accounts::SetText(vasp, relay_accounts::kVaspPassword, relay_accounts::kVaspPasswordWidth,
                            "vpw");
    vasp[relay_accounts::kVaspMm1Allowed] = 1;
    // The directory has the account's name, and the record lies in it as a file of 512 bytes.
    ASSERT_TRUE(platform::MakeDirectories(*home_ / "VASPIN/vasp1"));
    ASSERT_TRUE(platform::WriteWholeFile(*home_ / "VASPIN/vasp1/ACCOUNT.REC",
                                         std::string(reinterpret_cast<char*>(vasp), 512)));

    port_ = FreePort();
    // The size limit is in units of 1024 bytes: 200 gives the 204800 quoted in the refusal texts.
    const std::string ini = "[TOLVEX]\r\nWebPort=" + std::to_string(port_) +
                            "\r\nSMTPPort=" + std::to_string(FreePort()) +
                            "\r\nPOP3Port=" + std::to_string(FreePort()) +
                            "\r\nHostName=mms.test\r\nMSISDNHeader=X-MSISDN\r\n"
                            "MSISDNHeaderGateways=127.0.0.1\r\nMMSMessageSizeLimit=200\r\n"
                            "Nokia3510Compatible=No\r\nDebug=Yes\r\n";
    ASSERT_TRUE(platform::WriteWholeFile(*home_ / "TOLVEX.INI", ini));
    relay_ = new ProgramRun("Tolvex", home_->path(), TestInstance("m1"));
    ASSERT_TRUE(relay_->Start());
    // Waits for the relay's own message naming this port, not merely for something to listen on
    // it.
    ASSERT_TRUE(WaitFor(
        [] { return Has(relay_->Stderr(), "Using web port " + std::to_string(port_) + "."); },
        std::chrono::seconds(30)))
        << relay_->Stderr();
  }
  // The relay goes first, since it still works in the directory that home_ stands for.
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
    delete home_;
    home_ = nullptr;
  }

  // Posts pdu with extra curl arguments; the whole answer with its head.
  static std::string Post(const std::string& pdu, const std::string& path = "/",
                          const std::string& args = "") {
    // Each PDU gets a numbered file of its own. curl.out is shared and overwritten by the next
    // call, so the answer is read before returning.
    const std::string file = *home_ / ("pdu" + std::to_string(++posts_) + ".bin");
    EXPECT_TRUE(platform::WriteWholeFile(file, pdu));
    const std::string out = *home_ / "curl.out";
    // -i keeps the response head in the output, which BodyOf cuts off again and the EAIF test
    // reads. --data-binary sends the file unchanged.
    const std::string cmd =
        "curl -s -i --max-time 20 -H 'Content-Type: application/vnd.wap.mms-message' " + args +
        " --data-binary @" + file + " 'http://127.0.0.1:" + std::to_string(port_) + path + "' > " +
        out + " 2>/dev/null";
    (void)std::system(cmd.c_str());
    return ReadFile(out);
  }
  static std::string BodyOf(const std::string& answer) {
    // An answer without the blank line, such as the empty file of a failed curl, gives an empty
    // body.
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
  // The store id of an accepted confirmation ("" when not accepted).
  static std::string StoreIdOf(const std::string& body) {
    const size_t at = body.find("\x92\x80\x8B");
    if (at == std::string::npos) return {};
    const std::string id = body.substr(at + 3, body.find('\0', at) - at - 3);
    return id.substr(0, id.find('@'));
  }
  static std::vector<std::string> Queue() {
    std::vector<std::string> out;
    // Counts only files named *.req.
    for (const platform::DirEntry& e : platform::ListDirectory(*home_ / "Q/MMSQ__/", "*.req")) {
      if (!e.is_dir) out.push_back(*home_ / ("Q/MMSQ__/" + e.name));
    }
    return out;
  }
  static std::string Data(const std::string& store_id, const char* ext) {
    // The store id holds slashes and so is itself the path below TOLVEXDATA.
    return ReadFile(*home_ / ("TOLVEXDATA/" + store_id + ext));
  }

  // Static because all tests share one relay and one home. Messages, queue files and logs of one
  // test are still there in the next, so a test must compare with a count taken before or search
  // by its own id.
  static TempDir* home_;
  static ProgramRun* relay_;
  static uint16_t port_;
  static int posts_;
};
TempDir* Mm1Submission::home_ = nullptr;
ProgramRun* Mm1Submission::relay_ = nullptr;
uint16_t Mm1Submission::port_ = 0;
int Mm1Submission::posts_ = 0;

TEST_F(Mm1Submission, PhoneSendIsStoredProvisionedAndNotified) {
  // Taken before the post, so that queue files of other tests do not disturb the check for just
  // one new file.
  const size_t queued = Queue().size();
  const std::string answer =
      Post(SendReq(0x90, "+4477001/TYPE=PLMN"), "/", "-H 'X-MSISDN: +4477002'");
  const std::string body = BodyOf(answer);
  // 2 bytes of message type, the echoed id, then 5 bytes that end with the message id's header.
  // The version byte 0x90 is the one that was sent.
  ASSERT_EQ(body.substr(0, 2 + kTid.size() + 5), "\x8C\x81" + kTid + "\x8D\x90\x92\x80\x8B")
      << answer;
  const std::string message_id = body.substr(2 + kTid.size() + 5);
  EXPECT_TRUE(IsStoreId(message_id)) << message_id;
  // The comparison runs to the end of the body, so nothing may follow the NUL.
  EXPECT_EQ(message_id.substr(20), std::string("@mms.test") + '\0');
  const std::string store_id = StoreIdOf(body);

  unsigned char record[TOLVEX_RECORD_SIZE] = {0};
  // The set-up adds only +4477001, so a record for this sender was made by a submission.
  ASSERT_TRUE(TolvexFindUserRecord("+4477002", record));
  EXPECT_EQ(record[283], 0xCE);
  EXPECT_EQ(record[284], 0x90);

  const std::string mms = Data(store_id, ".MMS");
  // The stored file begins 8C 84 where the submitted PDU began 8C 80: the relay writes a new head
  // and does not store the request as it came.
  EXPECT_EQ(mms.substr(0, 3), "\x8C\x84\x98");
  const std::string ini = Data(store_id, ".INI");
  for (const char* part :
       {"[Message]", "Sender=+4477002", "+4477001=Pending", "[Recipient MMS Version]",
        "+4477001=1.0", "[NotifyID]", "[NotifyPDU]"}) {
    EXPECT_TRUE(Has(ini, part)) << part << "\n" << ini;
  }
  const std::vector<std::string> q = Queue();
  ASSERT_EQ(q.size(), queued + 1);
  std::string req;
  // The new file is found by the store id in its hex data, because its position in the listing is
  // not known.
  for (const std::string& f : q) {
    const std::string text = ReadFile(f);
    if (Has(text, Hex(store_id))) req = text;
  }
  const std::string location =
      "http://mms.test:" + std::to_string(port_) + "/" + store_id + ".MMS?id=%2b4477001";
  // The NUL is part of the search, so the location must end right after the phone number.
  EXPECT_TRUE(Has(req, Hex("\x83" + location + std::string(1, '\0'))));
  for (const char* line : {"SubmitUser=localsystem-tolvex\r\n", "PhoneNumber=+4477001\r\n",
                           "UDH=0605040B8423F0\r\n", "pid=00\r\n", "dcs=F5\r\n", "Binary=1\r\n"}) {
    EXPECT_TRUE(Has(req, line)) << line << req;
  }
}

// Bad submissions and the exact answer to each. Some good ones stand between them to show that the
// refusal came from the one thing changed.
TEST_F(Mm1Submission, RefusalTable) {
  // Far above the limit of 204800 bytes even before the headers are added.
  const std::string big_body(300 * 1024 - 60, 'x');
  struct Case {
    std::string pdu;
    std::string curl;
    std::string body;  // the expected confirmation's tail after the version
  };
  const std::string msisdn = "-H 'X-MSISDN: +4477002'";
  // In order: no Content-Type, two headers refused at version 0x92, a number of 22 digits as the
  // only recipient, and three senders who are not identified.
  const Case cases[] = {
      {SendReq(0x90, "+4477001", "", false), msisdn, "\x92\x83"},
      {SendReq(0x92, "+4477001", "\x94\x80"), msisdn, "\x92\xEA"},
      {SendReq(0x92, "+4477001", "\x9C\x80"), msisdn, "\x92\xE9"},
      {SendReq(0x92, "+4477001234567890123456"), msisdn,
       "\x92\xE2\x93No valid recipients for message" + std::string(1, '\0')},
      {SendReq(0x92, "+4477001"), "", "\x92\xC1"},
      // The marker password of provisioned phones never logs in.
      {SendReq(0x92, "+4477001"), "-u '+4477002:**FvshBbxhjvjak**'", "\x92\xC1"},
      {SendReq(0x92, "+4477001"), "-u '+4477002:**fvshbbxhjvjak**'", "\x92\xC1"},
  };
  const size_t queued = Queue().size();
  for (const Case& c : cases) {
    const std::string answer = Post(c.pdu, "/", c.curl);
    const std::string body = BodyOf(answer);
    // Skips the type, the echoed id and the version (2 + 5 + 2 = 9 bytes) and compares all the
    // rest, so a refusal that also carried a message id would fail.
    EXPECT_EQ(body.substr(2 + kTid.size() + 2), c.body) << Hex(body) << "\n" << answer;
  }
  EXPECT_EQ(Queue().size(), queued);

  // A PDU cut after its Content-Type, or whose Transaction-ID is no terminated text (echoed as
  // "nil"), is corrupt: refused, nothing stored or notified.
  const std::string whole = SendReq(0x92, "+4477001", "", true,
                                    std::string("\x02\x01\x05\x83hello\x01\x03\x9E", 12) + "jpg");
  // Where the Content-Type header begins; the cuts below are counted from it.
  const size_t type_at = whole.rfind("\x84\xA3");
  const std::string nil("\x98nil\0", 5);
  std::vector<std::pair<std::string, std::string>> corrupt;  // the PDU, the echoed id
  // The cuts fall before the part count, after it, before the first part's data, after four of the
  // five bytes of "hello", before the second part's type byte, and before the last byte of "jpg".
  for (size_t size : {type_at + 2, type_at + 3, type_at + 6, type_at + 10, whole.size() - 4,
                      whole.size() - 1}) {
    corrupt.emplace_back(whole.substr(0, size), kTid);
  }
  // Position 2 is where kTid starts, after the two bytes of message type.
  corrupt.emplace_back(std::string(whole).replace(2, kTid.size(), "\x98\x81"), nil);
  for (const auto& [pdu, tid] : corrupt) {
    EXPECT_EQ(BodyOf(Post(pdu, "/", msisdn)), "\x8C\x81" + tid + "\x8D\x92\x92\xE2") << Hex(pdu);
  }
  EXPECT_EQ(Queue().size(), queued);
  // The same PDU uncut is accepted, so the refusals above are due to the cuts and not to its
  // content.
  EXPECT_FALSE(StoreIdOf(BodyOf(Post(whole, "/", msisdn))).empty());

  // 1.1 accepts address hiding.
  EXPECT_FALSE(StoreIdOf(BodyOf(Post(SendReq(0x91, "+4477001", "\x94\x80"), "/", msisdn))).empty());

  const std::string size_answer =
      BodyOf(Post(SendReq(0x92, "+4477001", "", true, big_body), "/", msisdn));
  // The size quoted is that of the whole PDU with its headers, so the expected number is taken
  // from an identical one.
  const std::size_t pdu_size = SendReq(0x92, "+4477001", "", true, big_body).size();
  EXPECT_EQ(size_answer.substr(2 + kTid.size() + 2),
            "\x92\x82\x93Message Size Limit Exceeded:  " + std::to_string(pdu_size) + " > 204800" +
                std::string(1, '\0'));

  const std::string log = ReadFile(*home_ / "TOLVEXDEBUG.LOG");
  EXPECT_TRUE(Has(log, "Address hiding not supported"));
  std::string activity;
  // The activity logs have a varying part in their names, so all that match are read and searched
  // together.
  for (const platform::DirEntry& e : platform::ListDirectory(home_->path() + "/", "TOLVEX-*.LOG")) {
    activity += ReadFile(*home_ / e.name);
  }
  EXPECT_TRUE(Has(activity, "User Not Defined")) << activity;
}

TEST_F(Mm1Submission, ExactSizeLimitMessage) {
  // 300 KB exactly, as operators quote it.
  std::string pdu = SendReq(0x92, "+4477001", "", true);
  // The padding is worked out from the headers' size, so the total is 300 * 1024 = 307200 whatever
  // they take.
  pdu += std::string(300 * 1024 - pdu.size(), 'x');
  const std::string body = BodyOf(Post(pdu, "/", "-H 'X-MSISDN: +4477002'"));
  EXPECT_EQ(body.substr(2 + kTid.size() + 2),
            "\x92\x82\x93Message Size Limit Exceeded:  307200 > 204800" + std::string(1, '\0'));
}

// Each case submits a message and reads the Sender line of its record to see whom the relay took
// the client for.
TEST_F(Mm1Submission, IdentificationTable) {
  // A believed MSISDN header beats Basic credentials.
  std::string body =
      BodyOf(Post(SendReq(0x92, "+4477003"), "/", "-u '+4477001:pw1' -H 'X-MSISDN: +4477002'"));
  std::string id = StoreIdOf(body);
  ASSERT_FALSE(id.empty()) << Hex(body);
  EXPECT_TRUE(Has(Data(id, ".INI"), "Sender=+4477002"));
  // The credentials alone (any case of the password), and by alias.
  for (const char* user : {"-u '+4477001:PW1'", "-u 'al1:pw1'"}) {
    body = BodyOf(Post(SendReq(0x92, "+4477003"), "/", user));
    id = StoreIdOf(body);
    ASSERT_FALSE(id.empty()) << user << Hex(body);
    EXPECT_TRUE(Has(Data(id, ".INI"), "Sender=+4477001"));
  }
  body = BodyOf(Post(SendReq(0x92, "+4477003"), "/", "-u '+4477001:bad'"));
  // A wrong password gets the same status as a submission with no identification at all.
  EXPECT_EQ(body.substr(2 + kTid.size() + 2), "\x92\xC1");
}

// The recipients come from the X-Nokia-MMSC-To header, and the PDU names another number, so the
// record shows which of the two the relay used.
TEST_F(Mm1Submission, EaifVaspGets204) {
  const std::string answer = Post(SendReq(0x92, "+4477009"), "/eaif/",
                                  "-u 'vasp1:vpw' -H 'X-Nokia-MMSC-To: +4477001, +4477005'");
  EXPECT_TRUE(Has(answer, "204 No Content\r\n")) << answer;
  const size_t at = answer.find("X-Nokia-MMSC-Message-Id: ");
  ASSERT_NE(at, std::string::npos) << answer;
  // 25 is the length of the header's name with colon and blank, 20 that of the store id. The host
  // part is then checked from 25 + 20 = 45.
  const std::string store_id = answer.substr(at + 25, 20);
  ASSERT_TRUE(IsStoreId(store_id)) << answer;
  EXPECT_EQ(answer.substr(at + 45, 11), "@mms.test\r\n");
  const std::string ini = Data(store_id, ".INI");
  EXPECT_TRUE(Has(ini, "+4477001=Pending")) << ini;
  EXPECT_TRUE(Has(ini, "+4477005=Pending")) << ini;
  EXPECT_FALSE(Has(ini, "+4477009=")) << ini;  // the PDU's To is only shown
  EXPECT_TRUE(Has(Data(store_id, ".MMS"), "+4477009"));
  // A wrong password makes no VASP: the phone's answer, not identified.
  const std::string refused = BodyOf(Post(SendReq(0x92, "+4477009"), "/eaif/", "-u 'vasp1:no'"));
  EXPECT_EQ(refused.substr(2 + kTid.size() + 2), "\x92\xC1");
}

// One message is received and then forwarded by its location. Only a location of this relay, named
// by a recipient of that message, may give status 0x80; the other cases must be refused without an
// HTTP request.
TEST_F(Mm1Submission, ForwardTakesOnlyOwnReceivedMessages) {
  // +4477001 receives a message, then forwards it to +4477004.
  const std::string sent = BodyOf(Post(SendReq(0x92, "+4477001",
                                               std::string("\xA0\x04\x80"
                                                           "ab\0",
                                                           6)),
                                       "/", "-H 'X-MSISDN: +4477002'"));
  const std::string store_id = StoreIdOf(sent);
  ASSERT_FALSE(store_id.empty()) << Hex(sent);

  // A python http.server stands where other locations point; it must see no request.
  const uint16_t py = FreePort();
  const std::string py_log = *home_ / "http.log";
  plugin_testing::ChildProgram server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", "-m", "http.server", std::to_string(py), "--bind",
                            "127.0.0.1", "--directory", home_->path()},
                           py_log));
  // The server must be listening before the cases run, or a fetch would fail to connect and leave
  // no trace in the log. This check only connects and sends no GET.
  ASSERT_TRUE(WaitFor([&] { return CanConnect(py); }, std::chrono::seconds(10)));

  // Forwards the message at location to +4477004 as the phone who. The relay learns the sender
  // from the header curl adds, not from the PDU.
  auto forward = [&](const std::string& location, const std::string& who) {
    std::string pdu = "\x8C\x89" + kTid + "\x8D\x92";
    pdu += std::string("\x97+4477004\0", 10);
    pdu += "\x83" + location + std::string(1, '\0');
    return BodyOf(Post(pdu, "/", "-H 'X-MSISDN: " + who + "'"));
  };
  // The plain location without the "?id=" part that a notification adds; it must be accepted as
  // well.
  const std::string own = "http://mms.test:" + std::to_string(port_) + "/" + store_id + ".MMS";
  const std::string py_base = "http://127.0.0.1:" + std::to_string(py) + "/";
  struct Case {
    std::string location;
    std::string who;
    uint8_t status;
  };
  // The first row has the real store id but another host, so a right path alone must not be
  // enough. The rows with own and with the compact location come once from the recipient and once
  // from +4477006, who never received the message.
  const Case cases[] = {
      {"http://other.example:" + std::to_string(py) + "/" + store_id + ".MMS", "+4477001", 0xE4},
      {py_base + "x.MMS", "+4477001", 0xE4},
      {py_base + "20240101/01/0000ABCD.MMS", "+4477001", 0xE4},
      {py_base + "../TOLVEX.INI", "+4477001", 0xE4},
      {own, "+4477006", 0xE4},  // not a recipient of it
      {own, "+4477001", 0x80},
      // The compact location of a notification (CompactMMSURL) names the same message.
      {BuildContentLocation("mms.test", port_, store_id, "+4477001", true), "+4477001", 0x80},
      {BuildContentLocation("mms.test", port_, store_id, "+4477001", true), "+4477006", 0xE4},
      {py_base + "18AVE0000ABCD?I4477001", "+4477001", 0xE4},
  };
  for (const Case& c : cases) {
    const std::string body = forward(c.location, c.who);
    // Stops before the index below could read past the end of a short or empty answer.
    ASSERT_GE(body.size(), 2 + kTid.size() + 4) << c.location;
    EXPECT_EQ(body.substr(0, 2), "\x8C\x8A");
    // Offset 2 + 5 + 3 = 10: after the type and the id come two bytes of version and the status
    // header, then the status itself.
    EXPECT_EQ(static_cast<uint8_t>(body[2 + kTid.size() + 3]), c.status) << c.location << Hex(body);
    if (c.status == 0x80) {
      // A forward gets a store id of its own, so its copy and its record are separate from the
      // message it was made from.
      const std::string copy = Data(StoreIdOf(body), ".MMS");
      EXPECT_TRUE(Has(copy, std::string("\x96Hi\0", 4)));
      // The literal is split after \x80 because a hex escape takes all hex digits that follow, and
      // "ab" would become part of it.
      EXPECT_TRUE(Has(copy, std::string("\xA0\x04\x80"
                                        "ab\0",
                                        6)));  // kept
      // 0x14 is 20: the count byte, 18 characters of address and the NUL. With the header byte and
      // the length byte that makes the 22 given.
      EXPECT_TRUE(
          Has(copy, std::string("\xA0\x14\x81+4477002/TYPE=PLMN\0", 22)));  // added, count 1
      EXPECT_TRUE(Has(Data(StoreIdOf(body), ".INI"), "+4477004=Pending"));
    }
  }
  // http.server logs the request line of each request, so any fetch by the relay during the cases
  // would show here as a GET.
  EXPECT_FALSE(Has(ReadFile(py_log), "GET")) << ReadFile(py_log);
}

}  // namespace
