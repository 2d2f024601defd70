// Received MMS forwarded past MMS-IN: the relay post of e-mail targets (a loopback stand-in for
// the relay's web port), the VASP queue entry pair, and the "(FM:" target of the subject.
#include "gateway/inbound/mms_forwarding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "inbound_test_support.h"
#include "mms/mms_test_support.h"
#include "platform/unique_fd.h"
#include "post_test_support.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "queue/vasp_queue_entry.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/loopback_password.h"
#include "runtime/settings_record.h"
#include "runtime/vasp_directories.h"
#include "support/gateway_process.h"
#include "support/test_support.h"
#include "support/web_test_support.h"

namespace {

using inbound_testing::FilesIn;
using inbound_testing::InboundHome;
using inbound_testing::WholeRequestServer;
using mms_testing::B;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::Text;
using mms_testing::ValueLength;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The number this gateway received the message for. A VASP entry keeps the number but swaps its
// type, giving +447700900001/TYPE=VASP:R1 for route R1.
constexpr const char* kRecipient = "+447700900001/TYPE=PLMN";

// From field as the MMS encoding wants it: a value length, the address-present token 80, then the
// address. The address may be plain text or carry its own length and charset, which is why the
// caller encodes it.
Bytes From(const Bytes& encoded) {
  return Cat({B("89"), ValueLength(Cat({B("80"), encoded}))});
}

// An m-retrieve-conf with a text body part; subject as given.
Bytes Retrieved(const std::string& subject = "Hi",
                const Bytes& from = From(Text("+447700900002/TYPE=PLMN"))) {
  return Cat({B("8C 84 98 'T1' 00 8D 92"), from, B("8B 'M1' 00 85 04 5F 5E 10 00 96"),
              Text(subject), B("97 '+447700900001/TYPE=PLMN' 00 84 A3"),
              B("01 02 06 83 'hello!'")});
}

// The transaction id N1 differs from the T1 of the retrieved message, so a merged PDU shows which
// of the two it was taken from. 8A and 8E are fields the retrieved message lacks.
Bytes Notification() {
  return B("8C 82 98 'N1' 00 8D 92 8A 80 8E 02 01 00 83 'http://mmsc/1' 00");
}

class MmsForwarding : public ::testing::Test {
 protected:
  // The ini path has to be set before Tolvex() writes and flushes, or settings would come from
  // another file. Debug output is switched on because several tests check the log text.
  MmsForwarding() {
    TolvexIniSetFilename(home_.dir() + "TOLVEX.INI");
    Tolvex("");
    Settings().debug = true;
    ResetDebugLogForTests();
  }
  // The body runs before home_ is destroyed, so the log is reset while its directory still exists.
  ~MmsForwarding() override {
    Settings().debug = false;
    ResetDebugLogForTests();
  }
  // Rewrites the whole file, so keys from an earlier call are gone. The flush makes the next read
  // see the new text and not cached values.
  void Tolvex(const std::string& lines) {
    std::string text = "[TOLVEX]\r\n";
    for (char c : lines) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    WriteFile(home_.dir() + "TOLVEX.INI", text);
    SMSIniFlushCache();
  }
  std::string Log() { return ReadFile(GetDebugLogDirectory() + "SMSDEBUG.LOG"); }
  // The one VASP queue entry: its .mms bytes and .ini lines.
  std::pair<std::string, std::vector<std::string>> Entry() {
    // A fatal gtest assertion cannot be used in a function that returns a value, so the count is
    // expected and then tested again; without the early return an empty list would be indexed.
    const std::vector<std::string> files = FilesIn(GetRelayVaspQueueDirectory(), ".mms");
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return {};
    const std::string ini = files[0].substr(0, files[0].size() - 4) + ".ini";
    return {ReadFile(files[0]), inbound_testing::Lines(ReadFile(ini))};
  }
  // Entry() insists on exactly one message, so loops that write an entry per case call this first.
  // An absent directory is no error for remove_all.
  void ClearQueue() { std::filesystem::remove_all(GetRelayVaspQueueDirectory()); }
  static std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

  InboundHome home_;
};

TEST_F(MmsForwarding, EmailTargetIsPostedToTheRelayAsSendRequest) {
  WholeRequestServer relay("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK");
  // WebPortDynamic wins over WebPort when it is a number other than 0.
  Tolvex("WebPort=1\nWebPortDynamic=" + std::to_string(relay.port()) + "\n");
  const Bytes pdu = Retrieved();
  // Two bytes before and one after the PDU, passed with offset 2 and the PDU's own length. Reading
  // from the start of the buffer or to its end would put AA, BB or CC into the posted body.
  const Bytes buffer = Cat({B("AA BB"), pdu, B("CC")});
  EXPECT_EQ(
      RouteInboundMMSToVASP("ann@example.com", kRecipient, Notification(), buffer, 2, pdu.size()),
      1);
  ASSERT_EQ(relay.requests().size(), 1u);
  const std::string request = relay.requests()[0];
  // What the post must hold: the type turns from 84 (retrieve) to 80 (send), T1 is kept and not
  // N1, the To is now the mail address with the phone number gone, and the From and the content
  // are carried over byte for byte.
  const Bytes body = Cat({B("8C 80 98 'T1' 00 8D 92 97 'ann@example.com' 00"),
                          From(Text("+447700900002/TYPE=PLMN")),
                          // Message class and size only the notification has.
                          B("85 04 5F 5E 10 00 8A 80 8B 'M1' 00 8E 02 01 00 96 'Hi' 00"),
                          B("84 A3 01 02 06 83 'hello!'")});
  // The password stands in the request path, and the length is that of the rebuilt PDU, not of the
  // one received.
  const std::string head = "POST /localSystem=" + GetLoopbackPassword() +
                           " HTTP/1.0\r\nContent-Type: application/vnd.wap.mms-message\r\n"
                           "Content-length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  EXPECT_EQ(GetLoopbackPassword().size(), 32u);
  EXPECT_EQ(request, head + Str(body));
  // The request line just compared contains the password, and debug logging is on, so this shows
  // the log leaves it out.
  EXPECT_EQ(Log().find(GetLoopbackPassword()), std::string::npos);
  EXPECT_NE(Log().find("Routing inbound MMS to e-mail address:  ann@example.com"),
            std::string::npos);
}

TEST_F(MmsForwarding, RelayAnswersDecideTheResult) {
  struct Case {
    const char* reply;
    int result;
    const char* log;
  };
  // A status line without a number still counts as delivered; of these replies the 401 and the
  // empty one give 0. The log texts differ, so a case cannot pass on what an earlier one logged.
  for (const Case& c :
       {Case{"HTTP/1.0 200 OK\r\n\r\n", 1, nullptr},
        Case{"HTTP/1.0 401 Unauthorized\r\n\r\n", 0, "Error code 401 from Tolvex"},
        Case{"HTTP/1.0 OK\r\n\r\n", 1, nullptr}, Case{"", 0, "Invalid response from Tolvex"}}) {
    SCOPED_TRACE(c.reply);
    // Each case has a server on its own port, hence the settings rewritten inside the loop.
    WholeRequestServer relay(c.reply);
    Tolvex("WebPort=" + std::to_string(relay.port()) + "\n");
    const Bytes pdu = Retrieved();
    EXPECT_EQ(RouteInboundMMSToEMail("ann@example.com", "", Notification(), pdu, 0, pdu.size()),
              c.result);
    // The post arrives whatever the reply is: the result depends on the answer, not on whether
    // something was sent.
    EXPECT_EQ(relay.requests().size(), 1u);
    if (c.log) {
      EXPECT_NE(Log().find(c.log), std::string::npos);
    }
  }
  // A report cannot be mailed: nothing connects.
  WholeRequestServer relay("HTTP/1.0 200 OK\r\n\r\n");
  Tolvex("WebPort=" + std::to_string(relay.port()) + "\n");
  // Type 86 is a delivery report, with status 95 81. The relay is listening here, so an empty
  // request list means that no post was tried, not that it failed.
  const Bytes report = B("8C 86 8D 92 8B 'M1' 00 97 '+447700900002/TYPE=PLMN' 00 95 81");
  EXPECT_EQ(RouteInboundMMSToVASP("ann@example.com", "", report, report, 0, report.size()), 0);
  EXPECT_TRUE(relay.requests().empty());
  // A closed port.
  uint16_t port = 0;
  { platform::UniqueFd gone = web_testing::ListenLoopback(port); }
  // The listener was closed at the end of its block, so the number belongs to a port that was just
  // free and now refuses connections.
  Tolvex("WebPort=" + std::to_string(port) + "\n");
  const Bytes pdu = Retrieved();
  // An empty notification is accepted as well; the failure comes from the connection.
  EXPECT_EQ(RouteInboundMMSToEMail("ann@example.com", "", {}, pdu, 0, pdu.size()), 0);
  EXPECT_NE(Log().find("Unable to connect to 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
}

TEST_F(MmsForwarding, RouteTargetWritesTheVaspQueueEntry) {
  const Bytes pdu = Retrieved();
  // Unlike the mail path, nothing is merged from the notification: the queued bytes equal the
  // retrieved PDU, and the new recipient stands in the .ini alone.
  ASSERT_EQ(RouteInboundMMSToVASP("R1", kRecipient, Notification(), pdu, 0, pdu.size()), 1);
  auto [mms, ini] = Entry();
  EXPECT_EQ(mms, Str(pdu));
  EXPECT_EQ(ini, (std::vector<std::string>{"[Recipients]", "Recip1=+447700900001/TYPE=VASP:R1",
                                           "[Routing]", "MessageID=M1",
                                           "SenderAddress=+447700900002/TYPE=PLMN"}));
  // Eight upper-case hex digits and the four characters of ".mms" make the 12.
  const std::string name =
      std::filesystem::path(FilesIn(GetRelayVaspQueueDirectory(), ".mms")[0]).filename().string();
  EXPECT_EQ(name.size(), 12u);
  EXPECT_EQ(name.substr(0, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST_F(MmsForwarding, SenderAddressFollowsTheFromCharset) {
  struct Case {
    Bytes from;
    const char* sender;  // nullptr: no SenderAddress
  };
  // Charset 84 is ISO-8859-1 (number 4): the bytes stay as they are and the charset name goes in
  // front. EA is UTF-8 (0x6A = 106), written without a prefix.
  const std::vector<Case> cases = {
      {From(Cat({ValueLength(Cat({B("84"), Text("Jos\xE9")}))})), "?iso-8859-1?Jos\xE9"},
      {From(Cat({ValueLength(Cat({B("EA"), Text("Jos\xC3\xA9")}))})), "Jos\xC3\xA9"},
      {B("89 01 81"), nullptr},  // insert-address token: no sender
  };
  for (const Case& c : cases) {
    ClearQueue();
    const Bytes pdu = Retrieved("Hi", c.from);
    ASSERT_EQ(RouteInboundMMSToVASP("R1", kRecipient, {}, pdu, 0, pdu.size()), 1);
    const std::vector<std::string> ini = Entry().second;
    const std::string want = c.sender ? std::string("SenderAddress=") + c.sender : "";
    bool found = false;
    // rfind with position 0 is a starts-with test. When no sender is expected, want is empty and
    // found stays false whatever the file holds, so the loop further down does the real check for
    // that case.
    for (const std::string& line : ini)
      found |= line.rfind("SenderAddress=", 0) == 0 && line == want;
    EXPECT_EQ(found, c.sender != nullptr) << (c.sender ? c.sender : "none");
    if (!c.sender) {
      for (const std::string& line : ini) {
        EXPECT_NE(line.rfind("SenderAddress=", 0), 0u) << line;
      }
    }
  }
}

TEST_F(MmsForwarding, ReportsTakeTheirSenderFromTheTo) {
  struct Case {
    const char* to;
    const char* sender;
  };
  for (const Case& c : {Case{"+447700900002/TYPE=PLMN", "+447700900002/TYPE=PLMN"},
                        Case{"ann@example.com", "ann@example.com"}}) {
    ClearQueue();
    // In a delivery report the To names the handset that got the original message, so it is the
    // sender of the report as far as the VASP is concerned.
    const Bytes report = Cat({B("8C 86 8D 92 8B 'M1' 00 97"), Text(c.to), B("95 81")});
    ASSERT_EQ(RouteInboundMMSToVASP("R1", kRecipient, report, report, 0, report.size()), 1);
    // The comparison fixes the line order too: for a report the sender comes before the message
    // id, for a retrieved message after it.
    EXPECT_EQ(Entry().second, (std::vector<std::string>{
                                  "[Recipients]", "Recip1=+447700900001/TYPE=VASP:R1", "[Routing]",
                                  std::string("SenderAddress=") + c.sender, "MessageID=M1"}));
  }
}

TEST_F(MmsForwarding, MessageIdCannotAddKeys) {
  // The id holds a CR LF followed by what would be a second recipient key. Writing it unchanged
  // would add a line to the .ini.
  const Bytes pdu = B("8C 84 8D 92 8B 'M1' 0D 0A 'Recip2=x' 00 84 A3 00");
  ASSERT_EQ(RouteInboundMMSToVASP("R1", kRecipient, {}, pdu, 0, pdu.size()), 1);
  for (const std::string& line : Entry().second) EXPECT_NE(line.rfind("Recip2", 0), 0u) << line;
  // The control bytes are dropped and the rest stays on one line. Index 3 follows from the missing
  // From: two section names and Recip1 come first, with no SenderAddress.
  EXPECT_EQ(Entry().second[3], "MessageID=M1Recip2=x");
}

TEST_F(MmsForwarding, ReaderNeverSeesAMessageWithoutItsIni) {
  // Syncing 1000 entries would only slow the loop; the order in which the two files appear is what
  // counts here.
  SetQueueSyncMode(QueueSyncMode::kNone);
  const std::string dir = GetRelayVaspQueueDirectory();
  std::atomic<bool> done{false};
  std::atomic<int> orphans{0};
  // Polls the directory while entries are written. The error-code form of the iterator lets it
  // start before the directory exists.
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        // Names that begin with a dot are passed over. The size test keeps the subtraction from
        // wrapping on short names.
        const std::string p = e.path().string();
        if (p.size() > 4 && p.substr(p.size() - 4) == ".mms" &&
            e.path().filename().string()[0] != '.') {
          const std::string ini = p.substr(0, p.size() - 4) + ".ini";
          // The .ini has to be there and complete enough to hold its recipient line. The message
          // is looked up again afterwards, so one that has vanished since the listing is not
          // counted.
          if (ReadFile(ini).find("Recip1=") == std::string::npos && std::filesystem::exists(p))
            ++orphans;
        }
      }
    }
  });
  const std::string ini = "[Recipients]\r\nRecip1=+1/TYPE=VASP:R1\r\n";
  int written = 0;
  for (int i = 0; i < 1000; ++i) written += WriteVaspQueueEntry(dir, ini, "mms bytes", true) ? 1 : 0;
  // Must come before the join, since the reader loops until it sees the flag.
  done = true;
  reader.join();
  SetQueueSyncMode(QueueSyncMode::kJournal);
  EXPECT_EQ(written, 1000);
  EXPECT_EQ(orphans, 0);
  // 1000 files of each kind also show that no two entries were given the same name.
  EXPECT_EQ(FilesIn(dir, ".mms").size(), 1000u);
  EXPECT_EQ(FilesIn(dir, ".ini").size(), 1000u);
}

TEST_F(MmsForwarding, EmbeddedSenderAddressReplacesTheTarget) {
  // Three kinds of name for the table below: bob has a VASP.INI with a Protocol, carol one
  // without, and dave has none.
  std::filesystem::create_directories(GetVaspConfigDirectory() + "VASPOUT/bob");
  std::filesystem::create_directories(GetVaspConfigDirectory() + "VASPOUT/carol");
  WriteFile(GetVaspConfigDirectory() + "VASPOUT/bob/VASP.INI", "[VASP]\r\nProtocol=MM7\r\n");
  WriteFile(GetVaspConfigDirectory() + "VASPOUT/carol/VASP.INI", "[VASP]\r\nName=x\r\n");
  struct Case {
    const char* settings;
    const char* subject;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"EmbedSenderAddressEnabled=Yes\nDomainName=mms.test\n", "Hi (FM: bob)", "bob@mms.test"},
      {"EmbedSenderAddressEnabled=Yes\nDomainName=mms.test\nEmbedSenderDefaultDomain=ex.org\n",
       "Hi (fm:bob) there", "bob@ex.org"},
      {"EmbedSenderAddressEnabled=Yes\n", "Hi (FM: bob)", "bob"},
      {"EmbedSenderAddressEnabled=Yes\n", "Hi (FM: carol)", "R1"},  // no Protocol
      {"EmbedSenderAddressEnabled=Yes\n", "Hi (FM: dave)", "R1"},   // no VASP.INI
      {"EmbedSenderAddressEnabled=Yes\n", "(FM: ../bob)", "R1"},
      {"EmbedSenderAddressEnabled=Yes\nDomainName=mms.test\n", "(FM: a@b>,c@d)", "R1"},
      {"EmbedSenderAddressEnabled=Yes\nDomainName=mms.test\n", "(FM: \"x\"@b)", "R1"},
      {"EmbedSenderAddressEnabled=Yes\nDomainName=mms.test\n", "(FM: )", "R1"},
      {"EmbedSenderAddressEnabled=Yes\n", "(FM: ann@example.com)", "ann@example.com"},
      {"EmbedSenderAddressEnabled=No\nDomainName=mms.test\n", "Hi (FM: bob)", "R1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + c.subject);
    Tolvex(c.settings);
    const Bytes pdu = Retrieved(c.subject);
    // The target is both input and output: a refused name leaves the R1 it came in with.
    std::string target = "R1";
    CheckEmbedSenderAddress(pdu, 0, pdu.size(), target);
    EXPECT_EQ(target, c.target);
  }
  // A subject with a charset is read after it.
  Tolvex("EmbedSenderAddressEnabled=Yes\nDomainName=mms.test\n");
  // The subject value starts with a length and a charset here, not with text, so the search for
  // "(FM:" has to step over them.
  const Bytes pdu =
      Cat({B("8C 84 96"), ValueLength(Cat({B("EA"), Text("(FM: bob)")})), B("84 A3")});
  std::string target = "R1";
  CheckEmbedSenderAddress(pdu, 0, pdu.size(), target);
  EXPECT_EQ(target, "bob@mms.test");
}

// The real relay on its web port. Its web MMS handler, phone-to-phone delivery and mail-out are
// not built yet: until they are, this shows the post reaches the running relay (the port and the
// loopback secret it shares) and that its answer is read; the mail to ann@example.com at a local
// SMTP sink is what the test gains then.
TEST_F(MmsForwarding, PostReachesARunningRelay) {
  // Ports picked at run time, for mail as well as web, so that the relay does not collide with
  // services on the build machine.
  const uint16_t web = testing_support::FreePort();
  WriteFile(home_.dir() + "TOLVEX.INI",
            "[TOLVEX]\r\nWebPort=" + std::to_string(web) +
                "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nPOP3Port=" + std::to_string(testing_support::FreePort()) + "\r\n");
  // Needed because the file was written directly here and not through Tolvex(), which flushes by
  // itself.
  SMSIniFlushCache();
  testing_support::ProgramRun relay("Tolvex", home_.dir(), testing_support::TestInstance("fwd"));
  ASSERT_TRUE(relay.Start());
  // A started process is not yet a listening one, so the port is polled for up to 20 seconds; the
  // relay's error output explains a failure.
  ASSERT_TRUE(testing_support::WaitFor([&] { return testing_support::CanConnect(web); },
                                       std::chrono::seconds(20)))
      << relay.Stderr();
  SMSIniFlushCache();
  const Bytes pdu = Retrieved();
  const int result =
      RouteInboundMMSToEMail("ann@example.com", "", Notification(), pdu, 0, pdu.size());
  const std::string log = Log();
  EXPECT_EQ(log.find("Unable to connect"), std::string::npos) << log;
  EXPECT_EQ(log.find("Invalid response from Tolvex"), std::string::npos) << log;
  // Success or an explicit error code both prove that a status was read back; a result of 0
  // without one fails.
  EXPECT_TRUE(result == 1 || log.find("Error code ") != std::string::npos) << log;
}

}  // namespace
