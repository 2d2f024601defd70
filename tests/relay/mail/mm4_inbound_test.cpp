// The MM4 side of the inbound mail processor on real TOLVEXIN files, compiled by the real
// Harbek: acknowledgements into TOLVEXACK, circular routes, refused forwards reported to the
// stored message's sender, reports and read receipts, sender rules and the address book.
#include <gtest/gtest.h>

#include <functional>

#include "mail_test_support.h"
#include "plugins/plugin_test_support.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/recipient_routing.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/relay_handoffs.h"
#include "relay/deliver/delivery_engine.h"
#include "relay/deliver/phone_reports.h"
#include "mail_peer_support.h"
#include "queue/vasp_queue_entry.h"
#include "relay/mail/inbound_mail.h"
#include "relay/mail/mm4_acknowledgement.h"
#include "relay/mail/mm4_route.h"
#include "relay/routes/route_thread.h"
#include "runtime/data_directories.h"
#include "text/text_format.h"

namespace {
using mail_testing::MailHome;
using testing_support::ReadFile;

constexpr char kEnvelope[] =
    "Received: from peer [127.0.0.1] (<mms@peer.example>) by vm; Sun, 27 Dec 2026 08:00:00 "
    "+0000\r\n";

// Every plain file below dir whose name ends with suffix, with its text.
void FilesBelow(const std::string& dir, const std::string& suffix,
                std::vector<std::pair<std::string, std::string>>& out) {
  // The shared helper does the recursion and this one adds the texts. They are read at the time of
  // the call, so the result is a snapshot.
  std::vector<std::string> paths;
  mail_testing::FilesBelow(dir, suffix, paths);
  for (const std::string& path : paths) out.emplace_back(path, ReadFile(path));
}

// Data root, settings and hooks for one test. The branch hook captures this fixture, so TearDown
// has to replace the hooks before the object goes away.
class Mm4Inbound : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRoutingTableCheckSecondsForTests(0);  // each test's routing table, read at once
    Settings("");
    SetInboundCompilerForTests(plugin_testing::BinDir() + "/Harbek");
    DeliveryBranchHooks hooks;
    hooks.phone_reports = PhoneReportsBranch;
    hooks.route_queue = [this](DeliveryContext& ctx) {
      // kinds and recipients run in parallel, so one index serves both. Just the recipients
      // classed as routes are noted, and nothing is sent on.
      for (size_t i = 0; i < ctx.kinds.size(); ++i) {
        if (ctx.kinds[i] == RecipientKind::kRoute) routed_.push_back(ctx.args.recipients[i]);
      }
    };
    SetDeliveryBranchHooks(hooks);
  }
  void TearDown() override {
    SetRoutingTableCheckSecondsForTests(15);
    SetDeliveryBranchHooks({});
    SetInboundCompilerForTests("");
  }
  // Writes the whole settings file anew, so options from an earlier call are gone unless they are
  // passed again. The kept settings must be forgotten afterwards, or the relay could go on using
  // the old ones.
  void Settings(const std::string& more) {
    home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\nHostName=relay.test\r\n" + more);
    ForgetKeptRelaySettings();
  }
  // VASP acme whose MM4 peer is reached back through route R.
  void AcmeWithAckRoute(const std::string& route_ini) {
    // The two files form a chain: the account's file names route R, and R's own file holds the
    // server and options that a test passes in.
    MailHome::Put(home_.dir() + "VASPIN/acme/VASP.INI", "[VASP]\r\nMM4AckRoute=R\r\n");
    MailHome::Put(home_.dir() + "VASPOUT/R/VASP.INI", "[VASP]\r\n" + route_ini);
    // The files were written behind the INI cache, so it is flushed to make the next read see
    // them.
    quendal::IniFlushCache();
  }
  std::string In() const { return MailQueueDirectory(MailQueue::kIn); }
  // Returns the generated file name without its folder, the form ProcessInboundMailFile takes. A
  // failed write is reported as a test failure, but the test goes on.
  std::string Queue(const std::string& text) {
    std::string name;
    EXPECT_TRUE(WriteMailQueueFile(In(), text, "test", &name));
    return name;
  }
  std::vector<std::string> Acks() const {
    std::vector<std::string> out;
    const std::string dir = MailQueueDirectory(MailQueue::kAck);
    for (const std::string& name : MailHome::Files(dir, "*.RFC"))
      out.push_back(ReadFile(dir + name));
    return out;
  }
  // The pushes the phone reports left for the gateway, as text.
  std::string Pushes() const {
    std::vector<std::pair<std::string, std::string>> files;
    // An empty suffix matches every file name, so all plain files below Q/ are included.
    FilesBelow(home_.dir() + "Q/", "", files);
    std::string all;
    for (const auto& f : files) all += f.second + "\n";
    return all;
  }
  // The stored messages' records (not the mail queue's files).
  std::string StoredRecords() const {
    std::vector<std::pair<std::string, std::string>> files;
    // Tests also use this text as a snapshot: if two calls give equal text, no record was added or
    // changed between them.
    FilesBelow(GetTolvexDataDirectory(), ".INI", files);
    std::string all;
    for (const auto& f : files) all += f.second + "\n";
    return all;
  }
  MailHome home_;
  std::vector<std::string> routed_;
};

// Builds a forward from VASP acme that asks for an acknowledgement. The recipient goes into an
// envelope header line as it stands, so a caller can embed CR LF and a second header line to name
// two recipients. extra must bring its own line ends and lands before From.
std::string Mm4Forward(const std::string& recipient, const std::string& extra = "") {
  return std::string(kEnvelope) + "X-TOLVEX-RCPT-TO: " + recipient +
         "\r\n"
         "X-TOLVEX-Auth-User: VASP:acme\r\n"
         "X-TOLVEX-Received-From: 127.0.0.1\r\n"
         "X-TOLVEX-ENV-MAIL-FROM: <mms@peer.example>\r\n"
         "X-Mms-3GPP-MMS-Version: 6.3.0\r\n"
         "X-Mms-Message-Type: MM4_forward.REQ\r\n"
         "X-Mms-Transaction-ID: <T-1>\r\n"
         "X-Mms-Message-ID: <M-1@peer.example>\r\n"
         "X-Mms-Ack-Request: Yes\r\n"
         "X-Mms-Originator-System: system-user@peer.example\r\n" +
         extra +
         "From: <+4470001/TYPE=PLMN@peer.example>\r\n"
         "Sender: <+4470001/TYPE=PLMN@peer.example>\r\n"
         "To: <+4477001/TYPE=PLMN@relay.example>\r\n"
         "Subject: hi\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
}

TEST_F(Mm4Inbound, ForwardRequestIsDeliveredAndAcknowledgedOnce) {
  AcmeWithAckRoute("Server=127.0.0.1:2525\r\nUserName=peeruser\r\nPassword=peersecret\r\n");
  const std::string name = Queue(Mm4Forward("system-user"));
  EXPECT_TRUE(ProcessInboundMailFile(name));
  // The envelope names system-user, yet the push goes to 4477001, the number in the To header.
  EXPECT_NE(Pushes().find("4477001"), std::string::npos) << home_.Log();
  const auto acks = Acks();
  ASSERT_EQ(acks.size(), 1u) << home_.Log();
  const std::string& ack = acks[0];
  std::vector<std::string> lines = MailHeaderLines(ack);
  // The exact count makes sure that no header is added beyond those checked below.
  ASSERT_EQ(lines.size(), 12u) << ack;
  // The value lists the relay's own host name, the route's server and the route's name.
  EXPECT_EQ(lines[0], "X-TOLVEX-MM4-Route-Info: relay.test,127.0.0.1:2525,R");
  // The version is not copied from the request, which says 6.3.0. A route with MM7Version=6.8.0
  // yields 6.8.0 in a later test.
  EXPECT_EQ(lines[1], "X-Mms-3GPP-MMS-Version: 5.3.0");
  EXPECT_EQ(lines[2], "X-Mms-Message-Type: MM4_forward.RES");
  EXPECT_EQ(lines[3].rfind("Date: ", 0), 0u);
  // The address comes from X-Mms-Originator-System, not from the From header or the envelope
  // sender.
  EXPECT_EQ(lines[4], "To: system-user@peer.example");
  EXPECT_EQ(lines[5], "Sender: system-user@relay.example");
  EXPECT_EQ(lines[6], "From: system-user@relay.example");
  EXPECT_EQ(lines[7], "X-Mms-Message-ID: <M-1@peer.example>");
  EXPECT_EQ(lines[8], "X-Mms-Transaction-ID: <T-1>");
  EXPECT_EQ(lines[9], "X-Mms-Request-Status-Code: Ok");
  EXPECT_EQ(lines[10], "Subject: MM4 Acknowledgement");
  EXPECT_EQ(lines[11].rfind("Message-ID: <", 0), 0u);
  // The ending "@relay.test>" is 12 characters long. It uses the host name, while Sender and From
  // above use the mail domain.
  EXPECT_EQ(lines[11].substr(lines[11].size() - 12), "@relay.test>");
  // The acknowledgement ends with the blank line after its headers, so its body is empty.
  EXPECT_EQ(ack.substr(ack.size() - 4), "\r\n\r\n");
  // The route's credentials stay in its settings.
  EXPECT_EQ(ack.find("peersecret"), std::string::npos);
  EXPECT_EQ(ack.find("peeruser"), std::string::npos);
  EXPECT_TRUE(MailHome::Files(In(), "*.PRG").empty());
}

// A file that fails for one recipient is processed again without repeating what already succeeded
// for the other. The failure is staged with a plain file at the path of carol's mailbox folder,
// which is why the trailing slash is cut off.
TEST_F(Mm4Inbound, RetryNeverAnswersOrDeliversTwice) {
  AcmeWithAckRoute("Server=127.0.0.1:2525\r\n");
  home_.AddUser("carol", "pw", true);
  // carol's mailbox cannot be written: the file stays for a retry after the delivery and ack.
  MailHome::Put(home_.Mailbox("carol").substr(0, home_.Mailbox("carol").size() - 1), "blocker");
  // The embedded line end gives the mail two recipients: carol, whose copy fails, and system-user,
  // whose delivery and acknowledgement succeed.
  const std::string name = Queue(Mm4Forward("LOCALEMAIL:carol\r\nX-TOLVEX-RCPT-TO: system-user"));
  EXPECT_FALSE(ProcessInboundMailFile(name));
  // The second failing run shows that the work done is remembered across more than one retry.
  EXPECT_FALSE(ProcessInboundMailFile(name));
  EXPECT_EQ(Acks().size(), 1u);
  // Taken while carol is still blocked, so the later comparison covers the run that finally
  // succeeds.
  const std::string records = StoredRecords();
  ::unlink(home_.Mailbox("carol").substr(0, home_.Mailbox("carol").size() - 1).c_str());
  EXPECT_TRUE(ProcessInboundMailFile(name));
  EXPECT_EQ(Acks().size(), 1u);
  EXPECT_EQ(StoredRecords(), records) << "delivered once";
  // The failed attempts left nothing behind, and the good one wrote a single copy.
  EXPECT_EQ(MailHome::Files(home_.Mailbox("carol")).size(), 1u);
}

TEST_F(Mm4Inbound, ForcedQuotesAndTheStoreIdAsMessageId) {
  Settings("ForceMM4QuotedMessageID=Yes\r\nMM4AckToSourceIP=Yes\r\nSystemUser1=mm4\r\n");
  AcmeWithAckRoute("MM7Version=6.8.0\r\n");
  std::string mail = Mm4Forward("system-user");
  // The whole header line is cut out, so the peer's request carries no message id to echo.
  mail.replace(mail.find("X-Mms-Message-ID: <M-1@peer.example>\r\n"),
               std::string("X-Mms-Message-ID: <M-1@peer.example>\r\n").size(), "");
  EXPECT_TRUE(ProcessInboundMailFile(Queue(mail)));
  const auto acks = Acks();
  ASSERT_EQ(acks.size(), 1u) << home_.Log();
  // No server of its own: back to the peer's address, with the route for the credentials.
  EXPECT_EQ(acks[0].rfind("X-TOLVEX-MM4-Route-Info: relay.test,127.0.0.1,R\r\n"
                          "X-Mms-3GPP-MMS-Version: 6.8.0\r\n",
                          0),
            0u)
      << acks[0];
  // The local part comes from SystemUser1; without that setting the first test got system-user.
  EXPECT_NE(acks[0].find("\r\nSender: mm4@relay.example\r\n"), std::string::npos);
  // The request had <T-1>. The forced quoting replaces the angle brackets with quotes.
  EXPECT_NE(acks[0].find("\r\nX-Mms-Transaction-ID: \"T-1\"\r\n"), std::string::npos);
  // The store id became the message's id.
  const size_t id = acks[0].find("\r\nX-Mms-Message-ID: \"");
  ASSERT_NE(id, std::string::npos) << acks[0];
  // The search text from CR LF to the opening quote is 21 characters long, so the cut starts right
  // after that quote and keeps the closing one.
  const std::string quoted = acks[0].substr(id + 21, acks[0].find("\r\n", id + 2) - id - 21);
  // The id has 8 + 1 + 2 + 1 + 8 = 20 characters, and the closing quote makes 21.
  EXPECT_EQ(quoted.size(), 21u) << quoted;  // YYYYMMDD/HH/XXXXXXXX"
  EXPECT_EQ(quoted[8], '/');
}

// A forward whose recipient leads back to the route used for acknowledging its sender is answered
// with an error and not routed. The test covers a route named in the address, a route whose name
// merely starts the same, and one found through the routing table.
TEST_F(Mm4Inbound, CircularRouteIsRefusedUnlessTheCheckIsOff) {
  AcmeWithAckRoute("Server=127.0.0.1:2525\r\n");
  // RX shares the name's beginning: routed there counts as circular as well.
  for (const char* route : {"R", "RX"}) {
    EXPECT_TRUE(
        ProcessInboundMailFile(Queue(Mm4Forward(std::string("+4477001/TYPE=VASP:") + route))));
  }
  // Routed there by the outbound routing table.
  Settings("[Outbound MMS Routing]\r\nR=+4488*\r\n");
  // +4488001 names no route itself; it reaches R through the pattern +4488* set above.
  EXPECT_TRUE(ProcessInboundMailFile(Queue(Mm4Forward("+4488001"))));
  // The hook was not given any of the three, so they were refused before the route branch.
  EXPECT_TRUE(routed_.empty());
  auto acks = Acks();
  // One acknowledgement for each refused mail: R, RX and the table match.
  ASSERT_EQ(acks.size(), 3u);
  for (const std::string& ack : acks) {
    EXPECT_NE(ack.find("\r\nX-Mms-Request-Status-Code: Error-unspecified\r\n"
                       "X-Mms-Status-Text: Recipient is not local, circular routing\r\n"),
              std::string::npos)
        << ack;
  }
  EXPECT_NE(home_.Log().find("Message rejected for circular routing"), std::string::npos);

  // This also drops the routing table written above, so the mail below names its route in the
  // address.
  Settings("DisableCircularRoutingCheck=Yes\r\n");
  // The three old acknowledgements are removed so that the next one can be counted on its own.
  for (const std::string& name : MailHome::Files(MailQueueDirectory(MailQueue::kAck))) {
    ::unlink((MailQueueDirectory(MailQueue::kAck) + name).c_str());
  }
  // The same recipient as in the first refused mail, so the setting is what changes the outcome.
  EXPECT_TRUE(ProcessInboundMailFile(Queue(Mm4Forward("+4477001/TYPE=VASP:R"))));
  EXPECT_EQ(routed_.size(), 1u);
  acks = Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_NE(acks[0].find("\r\nX-Mms-Request-Status-Code: Ok\r\n"), std::string::npos) << acks[0];
}

TEST_F(Mm4Inbound, RefusedForwardReportsRejectedToTheStoredSender) {
  // The record's path mirrors the message id: 20261227.10.0000ABCD in the refusal stands for
  // 20261227/10/0000ABCD.INI here. Its Sender is the one who gets the report.
  MailHome::Put(GetTolvexDataDirectory() + "20261227/10/0000ABCD.INI",
                "[Message]\r\nSender=+4477001\r\n");
  // The peer's answer to an earlier forward. The part after "-p" in the transaction id gives the
  // refused number without its plus, and the message id carries an extra ".x1" after the host
  // name.
  const std::string refused = std::string(kEnvelope) +
                              "X-TOLVEX-RCPT-TO: system-user\r\n"
                              "X-TOLVEX-Received-From: 127.0.0.1\r\n"
                              "X-Mms-Message-Type: MM4_forward.RES\r\n"
                              "X-Mms-Transaction-ID: 0000ABCD-p4470009\r\n"
                              "X-Mms-Message-ID: 20261227.10.0000ABCD@relay.test.x1\r\n"
                              "X-Mms-Request-Status-Code: Error-service-denied\r\n"
                              "From: system-user@peer.example\r\n"
                              "To: <+4477005/TYPE=PLMN@relay.example>\r\n\r\n";
  EXPECT_TRUE(ProcessInboundMailFile(Queue(refused)));
  // The delivery report PDU (type 0x86) for the stored sender, with the status Rejected
  // (0x95 0x82), reporting on the refusing recipient "+4470009".
  const std::string pushes = Pushes();
  EXPECT_NE(pushes.find("PhoneNumber=+4477001\r\n"), std::string::npos) << pushes << home_.Log();
  EXPECT_NE(pushes.find("8C86"), std::string::npos) << pushes;
  EXPECT_NE(pushes.find("9582"), std::string::npos) << pushes;
  // p4470009 from the transaction id has become a full phone address again.
  EXPECT_NE(pushes.find(mail_testing::HexOf("+4470009/TYPE=PLMN")), std::string::npos) << pushes;
  // The report uses the slash form of the id, with ".x1" removed.
  EXPECT_NE(pushes.find(mail_testing::HexOf("20261227/10/0000ABCD@relay.test")), std::string::npos)
      << pushes;
  // The To header of the refusal must not be taken for the recipient being reported on.
  EXPECT_EQ(pushes.find("4477005"), std::string::npos) << "an acknowledgement names no recipient";
  // A response is not acknowledged in turn.
  EXPECT_TRUE(Acks().empty());

  // Accepted by the peer, or a record that cannot be found: nothing is delivered.
  std::string accepted = refused;
  // The text replaced is 20 characters long, and an Ok status must produce no report.
  accepted.replace(accepted.find("Error-service-denied"), 20, "Ok");
  std::string climbing = refused;
  // Replacing these 11 characters turns the id's folder part into a relative path that leads to no
  // stored record.
  climbing.replace(climbing.find("20261227.10"), 11, "../../../x");
  for (const std::string& mail : {accepted, climbing}) {
    std::vector<std::pair<std::string, std::string>> old;
    // The pushes of the previous mail are deleted first; the report from the refusal above would
    // otherwise still contain 4477001.
    FilesBelow(home_.dir() + "Q/", "", old);
    for (const auto& f : old) ::unlink(f.first.c_str());
    EXPECT_TRUE(ProcessInboundMailFile(Queue(mail)));
    EXPECT_EQ(Pushes().find("4477001"), std::string::npos);
  }
  // The lookup takes the id with its host part and returns the sender. An id with ".." among its
  // parts yields an empty result, even though the rest of it matches the record.
  EXPECT_EQ(StoredMessageSenderOf("20261227/10/0000ABCD@relay.test"), "+4477001");
  EXPECT_EQ(StoredMessageSenderOf("20261227/../10/0000ABCD@relay.test"), "");
}

// The ids the MM4 route sends come back in a peer's refusal and name the refused recipient: the
// route's forward to the sink gives the transaction and message ids a refusing peer answers with.
TEST_F(Mm4Inbound, RouteIdsComeBackInARefusalToTheStoredSender) {
  if (!mail_testing::HavePython("aiosmtpd")) GTEST_SKIP() << "python3-aiosmtpd is missing";
  mail_testing::SmtpSink sink;
  ASSERT_TRUE(sink.Start()) << sink.Log();
  MailHome::Put(GetTolvexDataDirectory() + "20261227/10/0000ABCD.INI",
                "[Message]\r\nSender=+4477001\r\n");
  // The sink plays the peer, so its port has to be known before the route's settings are written.
  MailHome::Put(home_.dir() + "VASPOUT/mm4/VASP.INI",
                "[VASP]\r\nProtocol=MM4\r\nServer=127.0.0.1:" + std::to_string(sink.port()) +
                    "\r\nUseKeepAlive=No\r\n");
  quendal::IniFlushCache();
  // The PDU is put together in pieces because appending a string literal stops at its first NUL.
  // The terminators are therefore added as single characters.
  std::string pdu = "\x8C\x80\x98T1";
  pdu += '\0';
  pdu += "\x8D\x90\x97+4470009/TYPE=PLMN";
  pdu += '\0';
  pdu += "\x84\x83hello";
  // The content and its description share the base name 0000ABCD. The .INI file carries the store
  // id, the sender and the recipient with its route.
  MailHome::Put(home_.dir() + "VASPQ/0000ABCD.MMS", pdu);
  MailHome::Put(home_.dir() + "VASPQ/0000ABCD.INI",
                BuildVaspQueueIni("20261227/10/0000ABCD@relay.test", "+4477001",
                                  {"+4470009/TYPE=VASP:mm4"}));
  mm4::RegisterMm4Route();
  // One pass of the route is run here in the test's own thread, with the state opened before it
  // and ended after it.
  routes::RouteThreadState state;
  state.route = "mm4";
  state.throttle = routes::OpenRouteThrottle("mm4");
  routes::RunRoutePass(state);
  routes::EndRouteThreadState(state);
  // Takes the MM4 section out again, so later tests do not find it registered.
  routes::RegisterRouteSection(routes::RouteProtocol::kMM4, nullptr);
  ASSERT_EQ(sink.Messages().size(), 1u) << sink.Log();
  const std::string sent = sink.Messages()[0].data;
  // Returns a header's value up to its line end, or an empty string if the header is absent. The
  // +4 covers the leading CR LF and the colon with its space. A header on the very first line is
  // not found, since the search needs a CR LF before it.
  auto value = [&](const std::string& name) {
    const size_t at = sent.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    const size_t from = at + name.size() + 4;
    return sent.substr(from, sent.find("\r\n", from) - from);
  };
  const std::string transaction = value("X-Mms-Transaction-ID");
  // The sent id is the store id with dots for slashes, then "-p" and the number without its plus,
  // all in quotes.
  EXPECT_EQ(transaction, "\"20261227.10.0000ABCD-p4470009\"") << sent;
  // Both ids go back exactly as they were sent, quotes included, so this checks that the sending
  // and the reading side agree on the format.
  const std::string refused = std::string(kEnvelope) +
                              "X-TOLVEX-RCPT-TO: system-user\r\n"
                              "X-TOLVEX-Received-From: 127.0.0.1\r\n"
                              "X-Mms-Message-Type: MM4_forward.RES\r\n"
                              "X-Mms-Transaction-ID: " + transaction + "\r\n"
                              "X-Mms-Message-ID: " + value("X-Mms-Message-ID") + "\r\n"
                              "X-Mms-Request-Status-Code: Error-service-denied\r\n"
                              "From: system-user@peer.example\r\n"
                              "To: <+4477005/TYPE=PLMN@relay.example>\r\n\r\n";
  EXPECT_TRUE(ProcessInboundMailFile(Queue(refused)));
  const std::string pushes = Pushes();
  EXPECT_NE(pushes.find("PhoneNumber=+4477001\r\n"), std::string::npos) << pushes << home_.Log();
  EXPECT_NE(pushes.find("8C86"), std::string::npos) << pushes;
  EXPECT_NE(pushes.find("9582"), std::string::npos) << pushes;
  // The number was recovered from the returned id alone, as the refusal's To header names a
  // different one.
  EXPECT_NE(pushes.find(mail_testing::HexOf("+4470009/TYPE=PLMN")), std::string::npos) << pushes;
}

TEST_F(Mm4Inbound, ReportHeaderFiles) {
  SetInboundCompilerForTests(home_.path("no-such-compiler"));  // the header file stays
  // One inbound report and the header file expected from it. The message type is kept in a
  // separate list with the same index.
  struct Case {
    std::string mail;
    std::string header;  // the whole header file after its transaction id line
  };
  // The second case loses its quotes and the ".x3" ending, and its dots turn into slashes. The
  // third carries an id in a foreign form, which loses its angle brackets and is otherwise
  // unchanged.
  const std::vector<Case> cases = {
      // An e-mail read receipt names the message by References, in file-name form.
      {"X-TOLVEX-RCPT-TO: +4477001\r\nFrom: a@b.c\r\n"
       "References: <20261227.10.0000ABCD@relay.test>\r\n"
       "Content-Type: multipart/report; report-type=disposition-notification; boundary=b\r\n",
       "X-Mms-Mms-Version: Auto\r\nX-Mms-Message-ID: 20261227/10/0000ABCD@relay.test\r\n"
       "To: +4477001/TYPE=PLMN\r\n"},
      {"X-TOLVEX-RCPT-TO: +4477001\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n"
       "X-Mms-Message-ID: \"20261227.10.0000ABCD@relay.test.x3\"\r\n"
       "X-Mms-MM-Status-Code: Retrieved\r\nFrom: a@b.c\r\n",
       "X-Mms-Mms-Version: Auto\r\nX-Mms-Message-ID: 20261227/10/0000ABCD@relay.test\r\n"
       "X-Mms-Status: Retrieved\r\nTo: +4477001/TYPE=PLMN\r\n"},
      {"X-TOLVEX-RCPT-TO: +4477001\r\nX-Mms-Message-Type: MM4_read_reply_report.REQ\r\n"
       "X-Mms-Message-ID: <id-7@peer.example>\r\nX-Mms-Read-Status: Read\r\nFrom: a@b.c\r\n",
       "X-Mms-Mms-Version: Auto\r\nX-Mms-Message-ID: id-7@peer.example\r\n"
       "X-Mms-Read-Status: Read\r\nTo: +4477001/TYPE=PLMN\r\n"},
  };
  const std::vector<std::string> types = {"m-read-rec-ind", "m-delivery-ind", "m-read-rec-ind"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = Queue(std::string(kEnvelope) + cases[i].mail + "\r\nbody\r\n");
    // Without a compiler the processing ends in failure, which leaves the header file in DECODE to
    // be read.
    EXPECT_FALSE(ProcessInboundMailFile(name));
    // Cuts the four-character extension from the queue name and puts .HDR in its place.
    const std::string hdr = ReadFile(In() + "DECODE/" + name.substr(0, name.size() - 4) + ".HDR");
    const std::string first = "X-Mms-Message-Type: " + types[i] + "\r\nX-Mms-Transaction-ID: ";
    ASSERT_EQ(hdr.rfind(first, 0), 0u) << hdr;
    // The search starts after the fixed beginning and finds the end of the transaction id line, so
    // its value is skipped and the remainder must match in full.
    EXPECT_EQ(hdr.substr(hdr.find("\r\n", first.size()) + 2), cases[i].header) << i;
  }
  EXPECT_NE(home_.Log().find("ThreadRouteSMTPIN"), std::string::npos);
}

// Calls the builder without any mail processing, so each row sets just the facts that decide the
// destination and the type line.
TEST(Mm4Acknowledgement, DestinationAndTypeTable) {
  MailHome home;
  home.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\nHostName=relay.test\r\n");
  ForgetKeptRelaySettings();
  struct Case {
    std::string originator, sender, envelope, type;
    bool report;
    std::string to, type_line;
  };
  // An originator without "@" gets system-user in front. With report set the sender address is
  // used instead, and the envelope sender serves when the other two are empty. The type line swaps
  // the last letter for an S, so "req" gives "reS", and an empty type is answered as a forward.
  const std::vector<Case> cases = {
      {"peer.example", "", "", "MM4_forward.REQ", false, "To: system-user@peer.example",
       "X-Mms-Message-Type: MM4_forward.RES"},
      {"mm4@peer.example", "s@peer.example", "", "mm4_delivery_report.req", false,
       "To: mm4@peer.example", "X-Mms-Message-Type: mm4_delivery_report.reS"},
      {"mm4@peer.example", "s@peer.example", "", "MM4_read_reply_report.REQ", true,
       "To: s@peer.example", "X-Mms-Message-Type: MM4_read_reply_report.RES"},
      {"", "", "env@peer.example", "", false, "To: env@peer.example",
       "X-Mms-Message-Type: MM4_forward.RES"},
      {"", "", "", "MM4_forward.REQ", false, "", ""},
  };
  for (const Case& c : cases) {
    Mm4AckFacts f;
    f.originator_system = c.originator;
    f.sender_address = c.sender;
    f.envelope_sender = c.envelope;
    f.message_type = c.type;
    f.report = c.report;
    // No status text is supplied with the failure, so the builder's general wording is expected
    // below.
    f.failure = true;
    const std::string ack = BuildMm4Acknowledgement(f);
    if (c.to.empty()) {
      // With no address to answer to, the builder returns an empty text instead of an
      // acknowledgement without a To line.
      EXPECT_EQ(ack, "");
      continue;
    }
    EXPECT_EQ(ack.find("X-TOLVEX"), std::string::npos) << "no server, no route info";
    EXPECT_NE(ack.find("\r\n" + c.to + "\r\n"), std::string::npos) << ack;
    EXPECT_NE(ack.find("\r\n" + c.type_line + "\r\n"), std::string::npos) << ack;
    EXPECT_NE(ack.find("\r\nX-Mms-Request-Status-Code: Error-unspecified\r\n"
                       "X-Mms-Status-Text: Unknown error occurred processing message\r\n"),
              std::string::npos);
    // No message id was given, so the header is left out instead of being sent empty.
    EXPECT_EQ(ack.find("X-Mms-Message-ID"), std::string::npos);
  }
  // The ".x12" ending is removed after the relay's own host name, relay.test.
  EXPECT_EQ(Mm4ReportMessageId("20261227.10.0000ABCD@relay.test.x12", true),
            "20261227/10/0000ABCD@relay.test");
  // After another host name the ending stays, as it may belong to that name; the dots in front
  // still become slashes.
  EXPECT_EQ(Mm4ReportMessageId("20261227.10.0000ABCD@other.test.x1", true),
            "20261227/10/0000ABCD@other.test.x1");
  // An id without a host part is converted as well, and its "-p" part is kept.
  EXPECT_EQ(Mm4ReportMessageId("20261227.10.0000ABCD-p4477", false), "20261227/10/0000ABCD-p4477");
}

// Checks which sender is stored for different From headers, with and without a VASP account. An
// address in the relay's own domain, in either letter case, is cut down to its number, while a
// name such as bob keeps the domain.
TEST_F(Mm4Inbound, SenderRules) {
  struct Case {
    std::string from, extra, sender;
  };
  unsigned char record[512] = {};
  relay_accounts::SetText(record, relay_accounts::kVaspName, relay_accounts::kVaspNameWidth,
                          "acme");
  // Both accounts have this default sender, because the same buffer is stored a second time under
  // another name further down.
  relay_accounts::SetText(record, relay_accounts::kVaspDefaultSender,
                          relay_accounts::kVaspDefaultSenderWidth, "+4470000");
  relay_testing::StoreVaspAccount(record);
  const std::vector<Case> cases = {
      {"<+4477002@relay.example>", "", "Sender=+4477002\r\n"},
      {"<+4477002@RELAY.example>", "", "Sender=+4477002\r\n"},
      {"Bob <bob@relay.example>", "", "Sender=bob@relay.example\r\n"},
      {"<+4477002@other.example>", "", "Sender=+4477002@other.example\r\n"},
      // A VASP's alphanumeric sender gives way to its default sender.
      {"Shop <shop>", "X-TOLVEX-Auth-User: VASP:acme\r\n", "Sender=+4470000\r\n"},
      {"<+4477003>", "X-TOLVEX-Auth-User: VASP:acme\r\n", "Sender=+4477003\r\n"},
      // Its forced default sender replaces any.
      {"<+4477003>", "X-TOLVEX-Auth-User: VASP:forced\r\n", "Sender=+4470000\r\n"},
  };
  relay_accounts::SetText(record, relay_accounts::kVaspName, relay_accounts::kVaspNameWidth,
                          "forced");
  // Set after acme was stored, so the flag applies to the second account and not to the first.
  record[relay_accounts::kVaspForceDefaultSender] = 1;
  relay_testing::StoreVaspAccount(record);
  for (const Case& c : cases) {
    const std::string before = StoredRecords();
    EXPECT_TRUE(ProcessInboundMailFile(Queue(std::string(kEnvelope) +
                                             "X-TOLVEX-RCPT-TO: +4477001\r\n" + c.extra +
                                             "From: " + c.from + "\r\nSubject: s\r\n\r\nhi\r\n")));
    const std::string after = StoredRecords();
    EXPECT_NE(after.find(c.sender), std::string::npos) << c.from << "\n" << after;
    EXPECT_GT(after.size(), before.size());
    // Neighbouring cases expect the same sender line, so a record left from one would let the next
    // pass without storing anything. The loop clears the top folder, and the lines after it clear
    // the .INI files in the folders below.
    for (const std::string& name : MailHome::Files(GetTolvexDataDirectory(), "*")) {
      ::unlink((GetTolvexDataDirectory() + name).c_str());
    }
    std::vector<std::pair<std::string, std::string>> stored;
    FilesBelow(GetTolvexDataDirectory(), ".INI", stored);
    for (const auto& f : stored) ::unlink(f.first.c_str());
  }
}

TEST_F(Mm4Inbound, AddressBookNamesTheSenderOfMailboxCopies) {
  // The mails in this test must succeed although no compiler can be started: neither the remote
  // recipient nor the mailbox copies depend on it.
  SetInboundCompilerForTests(home_.path("no-such-compiler"));
  home_.AddUser("alice", "pw", true);
  // alice writes to Bob and to carol by their names; "carol" is only the address's local part.
  EXPECT_TRUE(ProcessInboundMailFile(Queue(std::string(kEnvelope) +
                                           "X-TOLVEX-RCPT-TO: REMOTEEMAIL:bob@example.org\r\n"
                                           "X-TOLVEX-Auth-User: alice\r\n"
                                           "From: alice@relay.example\r\n"
                                           "To: Bob Brown <bob@example.org>,\r\n"
                                           " carol <carol@example.org>\r\n"
                                           "Cc: \"dave@example.org\" <dave@example.org>\r\n"
                                           "Subject: s\r\n\r\nhi\r\n")));
  std::string name;
  // The lookup is made per user: it takes alice, whose name was in the authentication header of
  // the mail, and returns 1 with the name filled in.
  EXPECT_EQ(FindEMailName("alice", "bob@example.org", name), 1);
  EXPECT_EQ(name, "Bob Brown");
  EXPECT_EQ(FindEMailName("alice", "carol@example.org", name), 0);
  // Here the display name is just the address in quotes, so it tells nothing new and is not
  // stored.
  EXPECT_EQ(FindEMailName("alice", "dave@example.org", name), 0);
  // Bob's answer lands in alice's mailbox with his name.
  EXPECT_TRUE(ProcessInboundMailFile(
      Queue(std::string(kEnvelope) + "X-TOLVEX-RCPT-TO: LOCALEMAIL:alice\r\n"
                                     "From: <bob@example.org>\r\nSubject: re\r\n\r\nok\r\n")));
  auto copies = MailHome::Files(home_.Mailbox("alice"));
  ASSERT_EQ(copies.size(), 1u);
  // The whole file is compared. The relay's own recipient line is gone, the received line stays,
  // and From has changed from the bracketed form to the address followed by the name.
  EXPECT_EQ(
      ReadFile(home_.Mailbox("alice") + copies[0]),
      std::string(kEnvelope) + "From: bob@example.org (Bob Brown)\r\nSubject: re\r\n\r\nok\r\n");
  // Switched off: neither stored nor looked up.
  Settings("DisableEmailFullNameLookup=Yes\r\n");
  // One mail tests both directions: its authenticated user and To header would have stored Eve,
  // and its From would have been given Bob's stored name.
  EXPECT_TRUE(ProcessInboundMailFile(Queue(std::string(kEnvelope) +
                                           "X-TOLVEX-RCPT-TO: LOCALEMAIL:alice\r\n"
                                           "X-TOLVEX-Auth-User: alice\r\n"
                                           "From: <bob@example.org>\r\n"
                                           "To: Eve <eve@example.org>\r\n\r\nok\r\n")));
  EXPECT_EQ(FindEMailName("alice", "eve@example.org", name), 0);
  copies = MailHome::Files(home_.Mailbox("alice"));
  ASSERT_EQ(copies.size(), 2u);
  for (const std::string& copy : copies) {
    const std::string text = ReadFile(home_.Mailbox("alice") + copy);
    // The earlier copy still has the rewritten From, so the new one is picked out by the name in
    // its To header.
    if (text.find("Eve") != std::string::npos) {
      EXPECT_NE(text.find("\r\nFrom: <bob@example.org>\r\n"), std::string::npos) << text;
    }
  }
}

}  // namespace

// The relay program end to end: a VASP hands an MM4 forward to the SMTP port; the processor
// answers it and the mail-out thread carries the acknowledgement to the route's server.
#include <fcntl.h>

#include "mail_peer_support.h"
#include "platform/process.h"
#include "support/gateway_process.h"
#include "support/peer_required.h"

namespace {

// The whole path with real processes: swaks logs in as acme and hands over the forward, the
// running relay processes it, and the acknowledgement arrives at the sink that route R points to.
// The sink has to be up first, because its port goes into the route's settings.
TEST(Mm4InboundProgram, AcknowledgementReachesTheRoutesServer) {
  if (::system("command -v swaks >/dev/null 2>&1") != 0) SKIP_OR_FAIL_WITHOUT_PEER() << "swaks missing";
  if (!mail_testing::HavePython("aiosmtpd")) SKIP_OR_FAIL_WITHOUT_PEER() << "aiosmtpd missing";
  mail_testing::SmtpSink sink;
  ASSERT_TRUE(sink.Start()) << sink.Log();
  MailHome home;
  const uint16_t smtp = testing_support::FreePort();
  home.WriteTolvexIni(
      "[TOLVEX]\r\nDebug=Yes\r\nDomainName=mms.test\r\nHostName=relay.test\r\n"
      "WebPort=" +
      std::to_string(testing_support::FreePort()) + "\r\nSMTPPort=" + std::to_string(smtp) +
      "\r\nPOP3Port=" + std::to_string(testing_support::FreePort()) + "\r\n");
  unsigned char record[512] = {};
  relay_accounts::SetText(record, relay_accounts::kVaspName, relay_accounts::kVaspNameWidth,
                          "acme");
  relay_accounts::SetText(record, relay_accounts::kVaspPassword, relay_accounts::kVaspPasswordWidth,
                          "acmepw");
  // The account needs this flag besides its password, since the client logs in over SMTP as acme.
  record[relay_accounts::kVaspSmtpAllowed] = 1;
  relay_testing::StoreVaspAccount(record);
  MailHome::Put(home.dir() + "VASPIN/acme/VASP.INI", "[VASP]\r\nMM4AckRoute=R\r\n");
  MailHome::Put(home.dir() + "VASPOUT/R/VASP.INI",
                "[VASP]\r\nServer=127.0.0.1:" + std::to_string(sink.port()) + "\r\n");
  const std::string data_path = home.path("forward.eml");
  testing_support::WriteFile(data_path,
                             "X-Mms-3GPP-MMS-Version: 6.3.0\r\n"
                             "X-Mms-Message-Type: MM4_forward.REQ\r\n"
                             "X-Mms-Transaction-ID: T-9\r\n"
                             "X-Mms-Message-ID: <M-9@peer.example>\r\n"
                             "X-Mms-Ack-Request: Yes\r\n"
                             "X-Mms-Originator-System: system-user@peer.example\r\n"
                             "From: <+4470001/TYPE=PLMN@peer.example>\r\n"
                             "To: <+4477001/TYPE=PLMN@mms.test>\r\n"
                             "Subject: hi\r\n\r\nhello\r\n");
  testing_support::ProgramRun relay("Tolvex", home.dir(), testing_support::TestInstance("m4"));
  ASSERT_TRUE(relay.Start("relay.stderr"));
  // The port must accept connections before swaks is run, or the client could fail while the relay
  // is still starting.
  ASSERT_TRUE(testing_support::WaitFor([&] { return testing_support::CanConnect(smtp); },
                                       std::chrono::seconds(20)))
      << relay.Stderr();
  int code = -1;
  std::string dialogue;
  // The login ties the mail to the account acme, whose VASP.INI names the route for the
  // acknowledgement. No X-TOLVEX lines are supplied here, unlike in the tests above.
  ASSERT_TRUE(mail_testing::RunSwaks(
      home.path("swaks.out"),
      {"--server", "127.0.0.1:" + std::to_string(smtp), "--auth", "LOGIN", "--auth-user", "acme",
       "--auth-password", "acmepw", "--from", "mms@peer.example", "--to", "system-user@mms.test",
       "--data", data_path},
      &code, &dialogue));
  EXPECT_NE(dialogue.find("250 Message Accepted"), std::string::npos) << dialogue;
  // The client's success means that the mail was accepted. Processing and sending happen later in
  // the relay, so the sink is polled.
  ASSERT_TRUE(
      testing_support::WaitFor([&] { return !sink.Messages().empty(); }, std::chrono::seconds(20)))
      << relay.Stderr() << sink.Log();
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rcpt, std::vector<std::string>{"system-user@peer.example"});
  for (const char* line :
       {"X-Mms-Message-Type: MM4_forward.RES\r\n", "X-Mms-Request-Status-Code: Ok\r\n",
        "X-Mms-Transaction-ID: T-9\r\n", "X-Mms-Message-ID: <M-9@peer.example>\r\n"}) {
    EXPECT_NE(messages[0].data.find(line), std::string::npos) << line << messages[0].data;
  }
  // The route info line that heads the queued acknowledgement is for the relay's own use and must
  // not reach the peer.
  EXPECT_EQ(messages[0].data.find("X-TOLVEX"), std::string::npos);
}

}  // namespace
