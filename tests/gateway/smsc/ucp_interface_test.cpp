// The UCP interface against a UCP/EMI test SMSC on the plug-in's codec: login, submits with
// positive and negative acknowledgements and the reject list, the GSM, alphanumeric and UCS-2
// codings, a login refused, and a receipt matched after the gateway restarted.
#include <gtest/gtest.h>

#include <string>

#include "quendal/message_id_store.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "support/gateway_process.h"
#include "ucp_cimd_test_support.h"
#include "support/ucp_test_smsc.h"

namespace {

using smsc_testing::CountOccurrences;
using testing_support::WaitFor;
using namespace std::chrono_literals;
using ucp_cimd_testing::LinkHome;
using ucp_testing::UcpTestSmsc;

// Runs the UCP interface against a UcpTestSmsc and judges it from both ends: the frames the SMSC
// recorded, and the logs and queue directory of the gateway. A typical test starts the SMSC,
// writes its port into PARLEN.INI with Configure, queues messages, starts the interface thread and
// polls until the outcome shows. smsc_ is declared before h_, so h_ is destroyed first and its
// threads stop while the SMSC still exists; the tests without the fixture keep the same order. The
// restart test runs the gateway as a process of its own instead.
class UcpLinkTest : public ::testing::Test {
 protected:
  UcpTestSmsc smsc_{"4471", "secret"};
  LinkHome h_{"UCP - "};
};

TEST_F(UcpLinkTest, LoginAndSubmitAreAcknowledged) {
  smsc_.Start();
  // The port becomes part of the interface name, so the SMSC is started before the INI is written.
  h_.Configure(smsc_.port(), "UserName=4471\nPassword=secret\n");
  h_.Queue("PhoneNumber=4477001\nSender=4412345\nData=Hello\n");
  h_.Start();
  // The OK line is logged per sent message, so once it is there the login and the submit have been
  // recorded and at(0) below finds them.
  ASSERT_TRUE(h_.WaitForOut("OK -- " + h_.name)) << h_.OutLog();
  ASSERT_EQ(smsc_.logins(), 1);
  const ulvane::Frame login = smsc_.Logins().at(0);
  EXPECT_EQ(login.At(ulvane::k60STYP), "1");
  EXPECT_EQ(login.At(ulvane::k60PWD), "736563726574");  // "secret" in IRA
  const ulvane::Frame submit = smsc_.Submits().at(0);
  EXPECT_EQ(submit.At(ulvane::kAdC), "4477001");
  EXPECT_EQ(submit.At(ulvane::kOAdC), "4412345");
  EXPECT_EQ(submit.At(ulvane::kMT), "3");
  // Two hex digits per character: H is 48, e is 65, l is 6C, o is 6F.
  EXPECT_EQ(submit.At(ulvane::kMsg), "48656C6C6F");
  // Polled, because the OK line alone does not show that the queue file is already gone.
  EXPECT_TRUE(WaitFor([&] { return h_.QueuedFiles() == 0; }));
}

TEST_F(UcpLinkTest, TextsAndSendersAreCodedAsUcpDescribes) {
  std::string gsm160;
  // 22 characters in 23 bytes, so the loop stops at 18 copies: 414 bytes holding 396 characters,
  // more than the 160 needed.
  const std::string pattern = "@\xC2\xA3$_abcXYZ 0123456789.";  // @ £ $ _ and plain characters
  while (gsm160.size() < 400) gsm160 += pattern;
  // Cut at 160 characters (the pattern's £ is two bytes).
  std::string cut;
  size_t characters = 0;
  // The header counts characters while the body advances i by bytes. The result is seven whole
  // patterns (154 characters) plus "@£$_ab", which makes 160 characters in 168 bytes.
  for (size_t i = 0; i < gsm160.size() && characters < 160; ++characters) {
    // £ is the only multi-byte character in the pattern, so its lead byte C2 is enough to tell the
    // width. Splitting the pair would leave invalid UTF-8 in the queue file.
    const size_t width = (static_cast<unsigned char>(gsm160[i]) == 0xC2) ? 2 : 1;
    cut += gsm160.substr(i, width);
    i += width;
  }
  // mt and otoa are the values expected in the submit: MT 3 for text that fits the GSM alphabet,
  // MT 4 for the Cyrillic text, and OTOA 5039 only for the sender made of letters.
  struct Case {
    std::string recipient, sender, text;
    std::string mt, otoa;
  } cases[] = {
      {"4477011", "4412345", cut, "3", ""},
      {"4477012", "Zorvat", "alpha sender", "3", "5039"},
      {"4477013", "4412345", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "4", ""},
  };
  smsc_.Start();
  h_.Configure(smsc_.port(), "UserName=4471\nPassword=secret\n");
  for (const Case& c : cases)
    h_.Queue("PhoneNumber=" + c.recipient + "\nSender=" + c.sender + "\nData=" + c.text + "\n");
  h_.Start();
  // Waits for all three messages, since the loop below looks for a submit of each.
  ASSERT_TRUE(h_.WaitForOut("OK -- " + h_.name, 3)) << h_.OutLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipient);
    // Without this flag a case whose submit never arrived would pass, as none of the checks in the
    // inner loop would run.
    bool seen = false;
    for (const ulvane::Frame& f : smsc_.Submits()) {
      // Submits are matched by recipient, so the order in which the gateway takes the queue files
      // does not matter.
      if (f.At(ulvane::kAdC) != c.recipient) continue;
      seen = true;
      EXPECT_EQ(f.At(ulvane::kMT), c.mt);
      EXPECT_EQ(f.At(ulvane::kOTOA), c.otoa);
      // An alphanumeric sender travels packed in hex, so it is decoded before the comparison; a
      // numeric one is compared as it stands.
      const std::string sender = c.otoa == "5039"
                                     ? ulvane::DecodeAlphanumericAddress(f.At(ulvane::kOAdC))
                                     : f.At(ulvane::kOAdC);
      EXPECT_EQ(sender, c.sender);
      if (c.mt == "3") {
        EXPECT_EQ(ulvane::DecodeIraText(f.At(ulvane::kMsg)), c.text);
        if (c.text == cut) {
          // 160 characters at two hex digits each. £ takes two bytes in UTF-8 but one code in the
          // GSM alphabet, so the 168 input bytes still give 320 digits.
          EXPECT_EQ(f.At(ulvane::kMsg).size(), 320u);
        }
      } else {
        std::string udh, octets;
        // Starts at a value that cannot pass for the expected 8 (UCS-2) if the decoder leaves it
        // untouched.
        int dcs = -1;
        ASSERT_TRUE(ulvane::DecodeXSer(f.At(ulvane::kXSer), udh, dcs));
        EXPECT_EQ(dcs, 8);
        ASSERT_TRUE(ulvane::FromHex(f.At(ulvane::kMsg), octets));
        // NB counts bits, not digits or characters: the six Cyrillic letters are 12 octets in
        // UCS-2, so NB is 96.
        EXPECT_EQ(f.At(ulvane::kNB), std::to_string(octets.size() * 8));
        EXPECT_EQ(ulvane::Ucs2ToUtf8(octets), c.text);
      }
    }
    EXPECT_TRUE(seen);
  }
}

TEST_F(UcpLinkTest, NegativeAcknowledgementsFailAtOnceOrRetry) {
  // code is what the SMSC answers for that recipient. permanent says whether the code stands in
  // the UCPRejectErrorCodes given to Configure below, which decides between failing at once and
  // trying again.
  struct Case {
    const char* recipient;
    int code;
    bool permanent;
  } cases[] = {
      {"4477021", 24, true},  // in UCPRejectErrorCodes: message too long
      {"4477022", 5, false},  // call barring active: tried again later
  };
  // Set before Start so that the first submit already meets it. The lambda refers to cases, so the
  // table has to stay in scope while submits can arrive.
  smsc_.submit_handler = [&](const ulvane::Frame& f) {
    for (const Case& c : cases)
      if (f.At(ulvane::kAdC) == c.recipient) return c.code;
    return 0;
  };
  smsc_.Start();
  h_.Configure(smsc_.port(), "UserName=4471\nPassword=secret\n",
               "UCPRejectErrorCodes=24,26\nRetryMaxAttempts=5\n");
  for (const Case& c : cases) h_.Queue(std::string("PhoneNumber=") + c.recipient + "\nData=x\n");
  h_.Start();
  ASSERT_TRUE(h_.WaitForOut("Retry Pending")) << h_.OutLog();
  // One file left means the rejected message has gone from the queue and the retried one is still
  // in it.
  ASSERT_TRUE(WaitFor([&] { return h_.QueuedFiles() == 1; })) << h_.OutLog();
  // Stopped before the log and the submits are read, so that further retries cannot change the
  // counts between the checks.
  h_.Stop();
  const std::string log = h_.OutLog();
  for (const Case& c : cases) {
    size_t submits = 0;
    for (const ulvane::Frame& f : smsc_.Submits())
      if (f.At(ulvane::kAdC) == c.recipient) ++submits;
    const std::string retry = std::string(",") + c.recipient + ",Retry Pending";
    if (c.permanent) {
      // Exactly one submit and no retry line: the reject list ended this message at its first
      // refusal, with the error text in the log.
      EXPECT_EQ(submits, 1u) << log;
      EXPECT_EQ(CountOccurrences(log, retry), 0) << log;
      EXPECT_NE(log.find(std::string(",") + c.recipient + ",Message too long"), std::string::npos)
          << log;
    } else {
      // Only a lower bound, because the number of attempts made before Stop depends on timing.
      EXPECT_GE(CountOccurrences(log, retry), 1) << log;
    }
  }
}

// Many SMSCs issue alphanumeric logins: such a name goes out as an alphanumeric OAdC (OTON 5,
// coded as in the 5x operations), a numeric one as an abbreviated number.
TEST(UcpLoginTest, NumericAndAlphanumericAccountsLogIn) {
  // The first octet of a packed OAdC counts the hex digits that follow. "ALPHA@NUM" is 9
  // characters of 7 bits, 63 bits in 8 octets, so 16 digits and a leading 10 hex. "gw-client1" is
  // 70 bits in 9 octets, so 18 digits and a leading 12 hex. The @ checks a character whose GSM
  // code is 0.
  const struct Case {
    std::string user, oadc, oton;
  } cases[] = {
      {"4471", "4471", "6"},
      {"ALPHA@NUM", "10412614190438AB4D", "5"},
      {"gw-client1", "12E77B6BCC4E97DDF418", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // Each account gets its own SMSC and data root, so the login counters start afresh and at(0)
    // is this account's login.
    UcpTestSmsc smsc(c.user, "secret");
    smsc.Start();
    LinkHome h("UCP - ");
    h.Configure(smsc.port(), "UserName=" + c.user + "\nPassword=secret\n");
    h.Queue("PhoneNumber=4477001\nData=Hello\n");
    h.Start();
    ASSERT_TRUE(h.WaitForOut("OK -- " + h.name)) << h.OutLog();
    h.Stop();
    EXPECT_EQ(smsc.logins(), 1);
    EXPECT_EQ(smsc.refused_logins(), 0);
    const ulvane::Frame login = smsc.Logins().at(0);
    EXPECT_EQ(login.At(ulvane::k60OAdC), c.oadc);
    EXPECT_EQ(login.At(ulvane::k60OTON), c.oton);
    EXPECT_EQ(login.At(ulvane::k60ONPI), "5");
  }
}

TEST_F(UcpLinkTest, WrongPasswordIsALoginFailure) {
  smsc_.Start();
  h_.Configure(smsc_.port(), "UserName=4471\nPassword=wrong\n");
  h_.Queue("PhoneNumber=4477001\nData=never\n");
  h_.Start();
  // The failure is logged against "System" with an empty recipient, as it belongs to the link and
  // not to a message.
  ASSERT_TRUE(h_.WaitForOut(",System,," + h_.name +
                            ",UCP Failure -- Unable to login to UCP server with specified "
                            "parameters:  Authentication failure"))
      << h_.OutLog();
  h_.Stop();
  EXPECT_EQ(smsc_.SubmitCount(), 0u);
  // A refused login must not cost the message: it was never submitted and stays queued.
  EXPECT_EQ(h_.QueuedFiles(), 1);
}

}  // namespace

namespace {

// The SMSC connects to ReceivePort: a message (O/52) is filed and logged, and a notification
// (O/53) of a message the link submitted is filed as that message's receipt.
// An O/53 saying the message the SMSC acknowledged as ack_id ("<recipient>:<SCTS>") arrived.
ulvane::Frame DeliveredNotification(const std::string& ack_id) {
  ulvane::Frame dn = ulvane::Make5x(ulvane::kDeliverNotification);
  // Splits the id at the colon: "4477031:271226120000" gives AdC 4477031 and SCTS 271226120000.
  // Together they are what ties the notification to the submit, so both have to be copied
  // unchanged.
  dn.fields[ulvane::kAdC] = ack_id.substr(0, ack_id.find(':'));
  dn.fields[ulvane::kOAdC] = "4412345";
  dn.fields[ulvane::kSCTS] = ack_id.substr(ack_id.find(':') + 1);
  dn.fields[ulvane::kDst] = "0";
  dn.fields[ulvane::kRsn] = "000";
  dn.fields[ulvane::kMT] = "3";
  ulvane::EncodeIraText("delivered", dn.fields[ulvane::kMsg]);
  return dn;
}

TEST(UcpReceiveTest, MessagesAndNotificationsOnReceivePort) {
  UcpTestSmsc smsc("4471", "secret");
  smsc.Start();
  LinkHome h("UCP - ");
  // Changed only after LinkHome exists, because its GatewayHome saved the settings on construction
  // and puts them back on destruction. The debug log is needed to see when the receiver starts.
  Settings().debug = true;
  ResetDebugLogForTests();
  const uint16_t receive_port = plugin_testing::FreePort();
  h.Configure(smsc.port(), "UserName=4471\nPassword=secret\nReceive=Yes\nReceivePort=" +
                               std::to_string(receive_port) + "\n");
  // The file name matters: the message id expected from the store further down is "R1", the name
  // without its extension.
  h.Queue("PhoneNumber=4477031\nSender=4412345\nData=ask\nReceiptRequested=Yes\n", "R1.req");
  h.Start();
  ASSERT_TRUE(h.WaitForOut("OK -- " + h.name)) << h.OutLog();
  const std::string debug_log = h.home.dir() + "SMSDEBUG.LOG";
  // The OK line comes from the sending side and says nothing about the listener. Delivering before
  // this line appears could meet a closed port.
  ASSERT_TRUE(WaitFor([&] {
    return testing_support::ReadFile(debug_log).find(
               "UCP Receive started on port " + std::to_string(receive_port)) != std::string::npos;
  })) << testing_support::ReadFile(debug_log);
  const ulvane::Frame submit = smsc.Submits().at(0);
  EXPECT_EQ(submit.At(ulvane::kNRq), "1");
  // The id the SMSC gave in its acknowledgement of the first submit; the notification below has to
  // quote it.
  const std::string ack_id = smsc.AckId(0);
  ASSERT_FALSE(ack_id.empty());

  ulvane::Frame mo = ulvane::Make5x(ulvane::kDeliverShortMessage);
  mo.fields[ulvane::kAdC] = "4412345";
  mo.fields[ulvane::kOAdC] = "4477032";
  mo.fields[ulvane::kSCTS] = "271226120000";
  mo.fields[ulvane::kMT] = "3";
  ASSERT_TRUE(ulvane::EncodeIraText("inbound hello", mo.fields[ulvane::kMsg]));
  ulvane::Frame dn = DeliveredNotification(ack_id);
  dn.fields[ulvane::kDSCTS] = "271226120100";
  ASSERT_TRUE(UcpTestSmsc::DeliverTo(receive_port, {mo, dn}));

  const std::string in_dir = h.home.dir();
  // Returns the contents of the matching files, not their paths. Names are lowered before the
  // comparison, so ext has to be given in lower case.
  auto files = [&](const std::string& ext) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(in_dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (it->is_regular_file() && name.ends_with(ext))
        out.push_back(testing_support::ReadFile(it->path().string()));
    }
    return out;
  };
  // Lists every path below the data root, for the failure message only.
  auto tree = [&] {
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(in_dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      out += it->path().string() + "\n";
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return files(".in").size() == 1 && files(".rct").size() == 1; }))
      << tree();
  const std::string message = files(".in")[0];
  EXPECT_NE(message.find("Sender=4477032"), std::string::npos) << message;
  EXPECT_NE(message.find("inbound hello"), std::string::npos) << message;
  // The notification names the SMSC's id; the store maps it to the submitted message.
  const std::string receipt = files(".rct")[0];
  EXPECT_NE(receipt.find("ReceiptDelivered=Yes"), std::string::npos) << receipt;
  // The closing CR makes the match cover the whole value, so a longer id that merely begins with
  // ack_id does not pass.
  EXPECT_NE(receipt.find("ReceiptMessageId=" + ack_id + "\r"), std::string::npos) << receipt;
  std::string gateway_id;
  // Looked up after the receipt was filed, so this also shows that the entry outlives its receipt.
  // The null arguments are outputs the test does not need.
  EXPECT_TRUE(SMSCMessageIdGet(h.name, ack_id, &gateway_id, nullptr, nullptr, nullptr));
  EXPECT_EQ(gateway_id, "R1");

  std::string in_log;
  ASSERT_TRUE(WaitFor([&] {
    // Each poll reads the logs from the start, so the text of the previous round is dropped first.
    in_log.clear();
    for (const auto& entry : std::filesystem::directory_iterator(h.home.dir()))
      if (entry.path().filename().string().rfind("SMSIN-", 0) == 0)
        in_log += testing_support::ReadFile(entry.path().string());
    return in_log.find("inbound hello") != std::string::npos;
  })) << in_log;
  h.Stop();
  ResetDebugLogForTests();
}

}  // namespace

namespace {

// The connection drops while a submit waits for its answer: that message is tried again after
// the link came back, every message goes out and is logged sent exactly once.
TEST(UcpLinkDropTest, DropMidSubmitLosesNothing) {
  UcpTestSmsc smsc("4471", "secret");
  // Set before Start. Messages 1 and 2 are acknowledged, the third submit loses the connection,
  // and the rest follow after a second login.
  smsc.drop_at_submit = 3;
  smsc.Start();
  LinkHome h("UCP - ");
  h.Configure(smsc.port(), "UserName=4471\nPassword=secret\n", "RetryMaxAttempts=5\n");
  for (int i = 1; i <= 5; ++i)
    h.Queue("PhoneNumber=447704" + std::to_string(i) + "\nData=m" + std::to_string(i) + "\n",
            "D" + std::to_string(i) + ".req");
  h.Start();
  ASSERT_TRUE(h.WaitForOut("OK -- " + h.name, 5)) << h.OutLog();
  EXPECT_TRUE(WaitFor([&] { return h.QueuedFiles() == 0; }));
  h.Stop();
  const std::string log = h.OutLog();
  // WaitForOut is content with five or more; the exact count after Stop is what catches a message
  // logged as sent twice.
  EXPECT_EQ(CountOccurrences(log, "OK -- " + h.name), 5) << log;
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(CountOccurrences(
                  log, "D" + std::to_string(i) + ".req,,447704" + std::to_string(i) + ",OK -- "),
              1)
        << log;
  // One line only: a single message was waiting for its answer when the link dropped, and the
  // messages still queued are not charged with a retry.
  EXPECT_EQ(CountOccurrences(log, "Retry Pending - Link failure -- " + h.name), 1) << log;
  EXPECT_EQ(smsc.SubmitCount(), 6u);  // the dropped one twice
  EXPECT_EQ(smsc.logins(), 2);
  EXPECT_GE(smsc.connections(), 2);
}

}  // namespace

namespace {

// An idle link with KeepAlive sends alerts (O/31) and stays up.
TEST(UcpKeepAliveTest, IdleLinkSendsAlerts) {
  UcpTestSmsc smsc("4471", "secret");
  smsc.Start();
  LinkHome h("UCP - ");
  h.Configure(smsc.port(), "UserName=4471\nPassword=secret\nKeepAlive=1\n");
  h.Start();
  // Two alerts rather than one, to show that they repeat. Nothing is queued, so the link stays
  // idle throughout.
  ASSERT_TRUE(WaitFor([&] { return smsc.alerts() >= 2; }, std::chrono::seconds(10)));
  h.Stop();
  // A second login would mean that the link had dropped and been rebuilt between the alerts.
  EXPECT_EQ(smsc.logins(), 1);
}

}  // namespace

namespace {

// A sent message's SMSOUT line names no SMSC id; its SMSOut notification carries the queue
// file's ReceiptMessageId in that place.
TEST(UcpAccountingTest, SmsOutCarriesTheFilesReceiptId) {
  UcpTestSmsc smsc("4471", "secret");
  smsc.Start();
  smsc_testing::LocalHttpServer accounting;
  LinkHome h("UCP - ");
  // Set after LinkHome was constructed, so that its destructor restores the old value, and before
  // Start, so that the first sent message is already reported.
  Settings().sms_accounting_url = "http://127.0.0.1:" + std::to_string(accounting.port()) + "/";
  h.Configure(smsc.port(), "UserName=4471\nPassword=secret\n");
  h.Queue("PhoneNumber=4477061\nData=paid\nReceiptMessageId=RID42\n", "A1.req");
  h.Start();
  ASSERT_TRUE(h.WaitForOut("OK -- " + h.name)) << h.OutLog();
  std::string head;
  // The notification is a separate HTTP request that may arrive after the OK line, so the recorded
  // heads are polled for it.
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& one : accounting.heads())
      if (one.find("Type=SMSOut") != std::string::npos) head = one;
    return !head.empty();
  }));
  EXPECT_NE(head.find("SMSCMsgId=RID42"), std::string::npos) << head;
  h.Stop();
  EXPECT_EQ(h.OutLog().find("RID42"), std::string::npos) << h.OutLog();
}

}  // namespace

namespace {

// A message at the retry maximum fails for good on its next refused attempt.
TEST(UcpRetryTest, LastAttemptFailsForGood) {
  UcpTestSmsc smsc("4471", "secret");
  smsc.submit_handler = [](const ulvane::Frame&) { return 5; };  // call barring: not a reject
  smsc.Start();
  LinkHome h("UCP - ");
  h.Configure(smsc.port(), "UserName=4471\nPassword=secret\n", "RetryMaxAttempts=3\n");
  // The file starts with RetryCount already equal to RetryMaxAttempts, so the first refusal here
  // is the last one allowed and the test need not run through the earlier attempts.
  h.Queue("PhoneNumber=4477071\nData=last\n[ErrorDetail]\nRetryCount=3\n", "L1.req");
  h.Start();
  // The error text stands where a message with attempts left would show "Retry Pending".
  ASSERT_TRUE(h.WaitForOut("L1.req,,4477071,Call barring active")) << h.OutLog();
  EXPECT_TRUE(WaitFor([&] { return h.QueuedFiles() == 0; }));
  h.Stop();
  EXPECT_EQ(CountOccurrences(h.OutLog(), "Retry Pending"), 0) << h.OutLog();
  EXPECT_EQ(smsc.SubmitCount(), 1u);
}

}  // namespace

namespace {

// The text of every file below root/SMS-IN whose name ends in extension (any case).
std::string SmsInFiles(const std::string& root, std::string extension) {
  std::string all;
  std::error_code ec;
  // root has to end in "/". A missing SMS-IN sets ec and yields the end iterator, so the result is
  // empty and callers can poll before the directory exists.
  for (auto it = std::filesystem::recursive_directory_iterator(root + "SMS-IN", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names are raised to upper case, so extension has to be given in upper case.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (it->is_regular_file() && name.ends_with(extension))
      all += testing_support::ReadFile(it->path().string());
  }
  return all;
}

// A receipt that arrives after the gateway restarted still finds the message it reports on.
TEST(UcpReceiptRestartTest, ReceiptAfterARestartIsMatched) {
  using testing_support::ProgramRun;
  UcpTestSmsc smsc("4471", "secret");
  smsc.Start();
  testing_support::TempDir home;
  const uint16_t receive_port = plugin_testing::FreePort();
  const std::string name = "UCP - 127.0.0.1:" + std::to_string(smsc.port());
  testing_support::WriteFile(
      home / "PARLEN.INI",
      "[PARLEN]\r\nModem1=" + name + "\r\nInitRetryDelay=0\r\n[" + name +
          "]\r\nRoute1=*\r\nUserName=4471\r\nPassword=secret\r\nReceive=Yes\r\n"
          "ReceivePort=" +
          std::to_string(receive_port) + "\r\n");
  // The returned path is kept to see when the gateway has finished with the file.
  const std::string queued = smsc_testing::QueueMessage(
      home.dir() + "Q/",
      smsc_testing::SmsFile("PhoneNumber=4477081\nSender=4412345\nData=report\n"
                            "ReceiptRequested=Yes\n"),
      "R7.req");
  {
    ProgramRun gateway("Parlens", home.path(), testing_support::TestInstance("ucp-rct"));
    ASSERT_TRUE(gateway.Start());
    // Both conditions are needed: the submit count shows that the SMSC has the message, the
    // missing file that the gateway is done with it. Stopping earlier could leave the file for the
    // second run to submit again.
    ASSERT_TRUE(
        WaitFor([&] { return smsc.SubmitCount() == 1 && !testing_support::Exists(queued); }, 30s))
        << gateway.Stderr();
    gateway.Signal(SIGTERM);
    ASSERT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
  }
  const std::string ack_id = smsc.AckId(0);
  // DeliveredNotification splits at the colon; without one it would put the whole id into both
  // fields.
  ASSERT_NE(ack_id.find(':'), std::string::npos);

  // Same data root and instance name, but a new process: it can know the message only from what
  // the first run left on disk.
  ProgramRun gateway("Parlens", home.path(), testing_support::TestInstance("ucp-rct"));
  ASSERT_TRUE(gateway.Start("second.stderr"));
  // A successful connection shows that the receiver is listening; this INI turns on no debug log
  // to read it from.
  ASSERT_TRUE(WaitFor([&] { return testing_support::CanConnect(receive_port); }, 30s))
      << gateway.Stderr();
  ASSERT_TRUE(UcpTestSmsc::DeliverTo(receive_port, {DeliveredNotification(ack_id)}));

  // No command takes the receipt, so it is set aside as .SMS under the submitted message's id.
  ASSERT_TRUE(WaitFor([&] { return !SmsInFiles(home.dir(), ".SMS").empty(); }, 30s))
      << gateway.Stderr() << SmsInFiles(home.dir(), "");
  const std::string receipt = SmsInFiles(home.dir(), ".SMS");
  // The receipt names R7, from the queue file R7.req, although the notification carried only the
  // recipient and SCTS. That translation is what had to survive the restart.
  EXPECT_NE(receipt.find("ReceiptMessageId=R7\r"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("ReceiptDelivered=Yes"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("PhoneNumber=4477081"), std::string::npos) << receipt;
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
}

}  // namespace
