// The relay program with its POP3 port and segment joiner thread: segments named within 5 s,
// a poplib login sees the joined message, MMS notifications reach SMS-IN, a kill -9 in the
// middle of joining neither loses nor doubles a set, and smtplib's dot lines arrive as written.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "mail_test_support.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "queue/queue_directories.h"
#include "support/gateway_process.h"
#include "text/text_format.h"

namespace {
using mail_testing::MailHome;
using mail_testing::TextSegment;
using testing_support::ReadFile;
using testing_support::WaitFor;

class MailProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = testing_support::FreePort();
    pop3_ = testing_support::FreePort();
    smtp_ = testing_support::FreePort();
    home_.WriteTolvexIni(
        "[TOLVEX]\r\nDebug=Yes\r\nDomainName=relay.test\r\nWebPort=" + std::to_string(web_) +
        "\r\nSMTPPort=" + std::to_string(smtp_) + "\r\nPOP3Port=" + std::to_string(pop3_) +
        "\r\nSMTPIPAddressList=127.0.0.1\r\n");
  }
  std::unique_ptr<testing_support::ProgramRun> Start(const std::string& name) {
    auto run = std::make_unique<testing_support::ProgramRun>("Tolvex", home_.dir(),
                                                             testing_support::TestInstance("ml"));
    EXPECT_TRUE(run->Start(name + ".stderr"));
    EXPECT_TRUE(
        WaitFor([&] { return testing_support::CanConnect(pop3_); }, std::chrono::seconds(20)))
        << run->Stderr();
    return run;
  }
  // A push announcing an MMS, in two segments to port 2948, its body naming the set.
  static void PutNotification(const std::string& inbox, const std::string& sender, int set) {
    const std::string pdu = "010602BEAF848C8298" + Printf("%08X", set) + "00";
    for (int part = 1; part <= 2; ++part) {
      const std::string data = part == 1 ? pdu.substr(0, 12) : pdu.substr(12);
      MailHome::Put(inbox + Printf("%08X.req", set * 4 + part),
                    "[SMS]\r\nSender=" + sender + "\r\nModemName=modem1\r\nUDH=" +
                        Printf("0B05040B8423F00003%02X02%02X", set & 0xFF, part) +
                        "\r\nData=" + data + "\r\ndcs=F5\r\nBinary=1\r\n");
    }
  }
  MailHome home_;
  uint16_t web_ = 0, pop3_ = 0, smtp_ = 0;
};

TEST_F(MailProgram, ThreadNamesSegmentsAndALoginReadsThemAsOneMail) {
  home_.AddUser("ann", "Secret1", true);
  auto relay = Start("run");
  const std::string inbox = home_.Inbox("ann");
  MailHome::Put(inbox + "00000001.req", TextSegment("+4477002", "050003AB0301", "one "));
  MailHome::Put(inbox + "00000002.req", TextSegment("+4477002", "050003AB0302", "two "));
  MailHome::Put(inbox + "00000003.req", TextSegment("+4477002", "050003AB0303", "three"));
  EXPECT_TRUE(WaitFor([&] { return MailHome::Files(inbox, "SAR-*.REQ").size() == 3; },
                      std::chrono::milliseconds(6000)));
  EXPECT_EQ(MailHome::Files(inbox, "*.REQ"),
            (std::vector<std::string>{"SAR-+4477002-AB-3-1.REQ", "SAR-+4477002-AB-3-2.REQ",
                                      "SAR-+4477002-AB-3-3.REQ"}));

  const std::string out =
      mail_testing::Pop3Client(pop3_, {"retr", "ann", "Secret1", "1"}, home_.path("c.out"));
  EXPECT_NE(out.find("line Subject: SMS text message\n"), std::string::npos) << out;
  EXPECT_NE(out.find("line From: +4477002.sms@relay.test\n"), std::string::npos) << out;
  EXPECT_NE(out.find("line X-DaviziVOV-Recip: +4477001\n"), std::string::npos) << out;
  EXPECT_NE(out.find("line one two three\n"), std::string::npos) << out;

  // An MMS notification goes to the gateway's inbound folder; the inbox keeps nothing of it.
  PutNotification(inbox, "+4477004", 7);
  const std::string sms_in = home_.dir() + "SMS-IN/";
  EXPECT_TRUE(WaitFor([&] { return MailHome::Files(sms_in, "*.in").size() == 1; },
                      std::chrono::milliseconds(8000)));
  EXPECT_TRUE(MailHome::Files(inbox, "SAR-*.REQ").empty());
  std::vector<std::string> in = MailHome::Files(sms_in, "*.in");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(ReadFile(sms_in + in[0]).rfind("[SMS-IN]\r\n", 0), 0u);
}

// Lines that begin with a dot, sent by smtplib (which dot-stuffs them), reach the phone's
// stored MMS and a poplib reader of the mailbox exactly as written.
TEST_F(MailProgram, LinesThatBeginWithADotArriveAsWritten) {
  home_.AddUser("ann", "Secret1", true);
  auto relay = Start("run");
  ASSERT_TRUE(WaitFor([&] { return testing_support::CanConnect(smtp_); }, std::chrono::seconds(20)))
      << relay->Stderr();
  constexpr char kSend[] = R"(import smtplib, sys
body = "Subject: dots\r\n\r\nfirst\r\n.\r\n.a\r\n..b\r\nlast\r\n"
with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=20) as s:
    s.sendmail("a@b.c", sys.argv[2:], body)
print("sent")
)";
  const std::string out_path = home_.path("smtplib.out");
  {
    platform::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions options;
    options.stdout_fd = out.get();
    options.stderr_fd = out.get();
    int code = -1;
    ASSERT_TRUE(platform::RunProcess(
        {"python3", "-c", kSend, std::to_string(smtp_), "ann@relay.test", "+4477001@relay.test"},
        options, 30000, &code));
    EXPECT_EQ(code, 0) << ReadFile(out_path);
  }
  const std::string lines = "first\r\n.\r\n.a\r\n..b\r\nlast";
  const std::string mailbox = home_.Mailbox("ann");
  ASSERT_TRUE(WaitFor([&] { return MailHome::Files(mailbox, "*.RFC").size() == 1; },
                      std::chrono::seconds(10)))
      << relay->Stderr();
  const std::string stored = ReadFile(mailbox + MailHome::Files(mailbox, "*.RFC")[0]);
  EXPECT_EQ(stored.substr(stored.size() - lines.size() - 4), "\r\n\r\n" + lines) << stored;
  // Still listening (a relay that died meanwhile shows why).
  ASSERT_TRUE(WaitFor([&] { return testing_support::CanConnect(pop3_); }, std::chrono::seconds(20)))
      << relay->Stderr();
  const std::string retr =
      mail_testing::Pop3Client(pop3_, {"retr", "ann", "Secret1", "1"}, home_.path("c.out"));
  EXPECT_NE(retr.find("line Subject: dots\nline \nline first\nline .\nline .a\nline ..b\n"
                      "line last\n"),
            std::string::npos)
      << retr;
  auto mms_holds_lines = [&] {
    std::vector<std::string> mms;
    mail_testing::FilesBelow(home_.dir(), ".MMS", mms);
    for (const std::string& path : mms) {
      if (ReadFile(path).find(lines) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(mms_holds_lines, std::chrono::seconds(10))) << relay->Stderr();
}

TEST_F(MailProgram, KillDuringJoiningLosesAndDoublesNothing) {
  constexpr int kUsers = 50, kSetsPerUser = 10;
  for (int u = 0; u < kUsers; ++u) home_.AddUser(Printf("user%02d", u), "pw", true);
  for (int u = 0; u < kUsers; ++u) {
    for (int s = 0; s < kSetsPerUser; ++s)
      PutNotification(home_.Inbox(Printf("user%02d", u)), "+44" + std::to_string(u),
                      u * kSetsPerUser + s);
  }
  const std::string sms_in = home_.dir() + "SMS-IN/";
  {
    auto relay = Start("first");
    ASSERT_TRUE(WaitFor([&] { return MailHome::Files(sms_in, "*.in").size() >= 20; },
                        std::chrono::seconds(30)));
    relay->KillHard();
  }
  const size_t at_kill = MailHome::Files(sms_in, "*.in").size();
  RecordProperty("joined_before_kill", static_cast<int>(at_kill));
  auto relay = Start("second");
  auto segments_left = [&] {
    size_t n = 0;
    for (int u = 0; u < kUsers; ++u) {
      for (const std::string& name : MailHome::Files(home_.Inbox(Printf("user%02d", u))))
        n += name == "SCAN.FLG" ? 0 : 1;
    }
    return n;
  };
  // A listing is no snapshot: a file gone between the read of the names and the look at each
  // one is missed, so an inbox can look empty while its last join still waits to be placed.
  // So the wait is for every set placed as well; a lost set fails it, a doubled one the counts.
  const size_t all_sets = static_cast<size_t>(kUsers * kSetsPerUser);
  EXPECT_TRUE(WaitFor(
      [&] { return MailHome::Files(sms_in, "*.in").size() >= all_sets && segments_left() == 0; },
      std::chrono::seconds(60)))
      << segments_left() << " segment files left";
  std::set<std::string> sets;
  std::vector<std::string> in = MailHome::Files(sms_in, "*.in");
  for (const std::string& name : in) {
    const std::string text = ReadFile(sms_in + name);
    const size_t at = text.find("Data=");
    ASSERT_NE(at, std::string::npos);
    sets.insert(text.substr(at, text.find("\r\n", at) - at));
  }
  EXPECT_EQ(in.size(), all_sets) << "at kill: " << at_kill;
  EXPECT_EQ(sets.size(), all_sets);
}

}  // namespace
