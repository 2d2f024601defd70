// Alert mails in the relay's outbound mail queue, the level switches, the default sender, the
// event-log report and the once-a-day markers of daily and quota alerts.
#include "gateway/common/alerts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/settings_record.h"
#include "support/log_test_support.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::Lines;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Gives each test its own home directory with fresh ini files, and reads results back from what
// lands on disk: mails below TOLVEXOUT and lines in EVENTLOG.LOG. ZORVAT_HOME points at that
// directory while the fixture lives. home_ has to be declared before env_, because env_ is
// initialised from its path and is destroyed first.
class AlertsTest : public ::testing::Test {
 protected:
  // The settings and the ini file names are process-wide, so the settings are saved here and put
  // back in TearDown. The default keys name one recipient and one sender; tests that need other
  // keys replace them.
  void SetUp() override {
    saved_ = Settings();
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    SetParlen("AlertEMailRecip=ops@example.org\r\nAlertEMailSender=gw@example.org\r\n");
    SetTolvex("");
    ResetUniqueIdForTests();
  }
  void TearDown() override {
    ResetUniqueIdForTests();
    Settings() = saved_;
  }
  // Replaces the whole file, so keys of an earlier call, including the sender from SetUp, are gone
  // unless they are passed again. The flush comes after the write so that the next lookup reads
  // the new text.
  void SetParlen(const std::string& keys) {
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n" + keys);
    SMSIniFlushCache();
  }
  void SetTolvex(const std::string& keys) {
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n" + keys);
    SMSIniFlushCache();
  }
  // Contents of the mail files, in name order.
  std::vector<std::string> Mails() const {
    // A name that does not end in .RFC fails the test, but the file is still read. The size test
    // comes first because size() - 4 would wrap around for a shorter name.
    std::vector<std::string> mails;
    for (const platform::DirEntry& e : platform::ListDirectory(home_.dir() + "TOLVEXOUT", "*")) {
      if (e.is_dir) continue;
      EXPECT_TRUE(e.name.size() > 4 && e.name.substr(e.name.size() - 4) == ".RFC") << e.name;
      mails.push_back(ReadFile(home_.dir() + "TOLVEXOUT/" + e.name));
    }
    return mails;
  }
  std::string EventLog() const { return ReadFile(home_ / "EVENTLOG.LOG"); }

  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

TEST_F(AlertsTest, OneMailFilePerRecipientWithTheRelayHeaders) {
  // The blank after the first comma and the empty entries at the end must not count: two addresses
  // give two mails.
  SetParlen(
      "AlertEMailRecip=ops@example.org, admin@example.org,,\r\n"
      "AlertEMailSender=gw@example.org\r\n");
  SendEMailAlert(1, "Disk on fire");
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 2u);
  // A set, because the test does not rely on which recipient gets the first file name.
  std::set<std::string> recipients;
  for (const std::string& mail : mails) {
    std::vector<std::string> lines = Lines(mail);
    // Five header lines, the blank separator, the text and a closing line make eight. The
    // assertion has to come before the fixed indexes below, which would otherwise run past the
    // end.
    ASSERT_EQ(lines.size(), 8u) << mail;
    ASSERT_EQ(lines[0].rfind("To: ", 0), 0u);
    std::string recipient = lines[0].substr(4);
    recipients.insert(recipient);
    EXPECT_EQ(lines[1], "X-TOLVEX-RCPT-TO: " + recipient);
    EXPECT_EQ(lines[2].rfind("Date: ", 0), 0u);
    EXPECT_GT(lines[2].size(), 20u);
    EXPECT_EQ(lines[3], "From: gw@example.org");
    EXPECT_EQ(lines[4], "Subject:  DaviziVOV Alert - ERROR");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "Disk on fire");
    EXPECT_NE(lines[7].find(" @ "), std::string::npos);
  }
  EXPECT_EQ(recipients, (std::set<std::string>{"ops@example.org", "admin@example.org"}));

  struct stat st;
  ASSERT_EQ(::stat((home_.dir() + "TOLVEXOUT").c_str(), &st), 0);
  // The last octal digit holds the rights of other users, so the queue directory must give them
  // none.
  EXPECT_EQ(st.st_mode & 0007, 0u);
  // Nothing half-written is left beside the mails.
  EXPECT_TRUE(platform::ListHiddenEntries(home_.dir() + "TOLVEXOUT", "*").empty());
}

TEST_F(AlertsTest, LevelSwitchesAndSubjectWords) {
  struct Case {
    int level;
    const char* keys;  // the switches besides the recipient
    bool mailed;
    const char* word;
  };
  const Case cases[] = {
      {0, "", true, "Information"},
      {1, "", true, "ERROR"},
      {2, "", true, "Warning"},
      {0, "AlertEMailSendInfo=No\r\n", false, ""},
      {1, "AlertEMailSendError=No\r\n", false, ""},
      {2, "AlertEMailSendWarning=No\r\n", false, ""},
      {2, "AlertEMailSendInfo=No\r\nAlertEMailSendError=No\r\n", true, "Warning"},
      // A level without a switch is mailed whatever the switches say.
      {7, "AlertEMailSendInfo=No\r\nAlertEMailSendError=No\r\nAlertEMailSendWarning=No\r\n", true,
       "Warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " " + c.keys);
    // Mails of the previous row would be counted again, so the directory is cleared before each
    // row.
    std::filesystem::remove_all(home_.dir() + "TOLVEXOUT");
    SetParlen(std::string("AlertEMailRecip=a@example.org, b@example.org\r\n") + c.keys);
    SendEMailAlert(c.level, "text");
    std::vector<std::string> mails = Mails();
    // With two recipients, a mailed level gives two files and a switched-off one gives none, in
    // which case the loop below has nothing to check and the row's word stays unused.
    ASSERT_EQ(mails.size(), c.mailed ? 2u : 0u);
    for (const std::string& mail : mails)
      EXPECT_NE(mail.find(std::string("\r\nSubject:  DaviziVOV Alert - ") + c.word + "\r\n"),
                std::string::npos);
  }
}

TEST_F(AlertsTest, DefaultSenderFromTheRelayDomain) {
  struct Case {
    const char* tolvex;
    const char* from;
  };
  const Case cases[] = {
      {"DomainName=relay.example\r\nHostName=mms.example\r\n", "From: alerts@relay.example"},
      {"HostName=mms.example\r\n", "From: alerts@mms.example"},
      {"", "From: alerts@localhost"},
  };
  // Written without AlertEMailSender, which removes the sender set in SetUp; otherwise the relay's
  // names would not come into play.
  SetParlen("AlertEMailRecip=ops@example.org\r\n");
  // The rows go down the order of preference: DomainName wins over HostName, HostName is used
  // alone, and localhost stands in when neither is set.
  for (const Case& c : cases) {
    std::filesystem::remove_all(home_.dir() + "TOLVEXOUT");
    SetTolvex(c.tolvex);
    SendEMailAlert(0, "x");
    std::vector<std::string> mails = Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(Lines(mails[0])[3], c.from);
  }
}

TEST_F(AlertsTest, NoRecipientsNoMail) {
  // No list here holds an address: one is empty and the others consist of separators and blanks.
  // Each must leave the queue without a mail even though level 1 is not switched off.
  for (const char* list : {"", " , ,", ","}) {
    SetParlen(std::string("AlertEMailRecip=") + list + "\r\n");
    SendEMailAlert(1, "nobody hears this");
    EXPECT_TRUE(Mails().empty()) << list;
  }
}

TEST_F(AlertsTest, LineBreaksOfTheTextStayInTheBody) {
  // The control character in the sender must be dropped, as the From line checked below shows. The
  // hex escape ends before the @, which is no hex digit.
  SetParlen("AlertEMailRecip=ops@example.org\r\nAlertEMailSender=gw\x01@example.org\r\n");
  // The text mixes all three line endings, CR LF, a lone LF and a lone CR, and two of its lines
  // look like mail headers.
  SendEMailAlert(2, "first\r\nBcc: victim@example.org\nSubject: forged\rlast");
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& mail = mails[0];
  size_t body = mail.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // The extra 2 keeps the line end of the last header, so the five headers give exactly five
  // newlines. A sixth would mean that a line of the text had slipped in.
  std::string header = mail.substr(0, body + 2);
  EXPECT_EQ(header.find("Bcc:"), std::string::npos);
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 5);
  EXPECT_NE(header.find("\r\nFrom: gw@example.org\r\n"), std::string::npos);
  // Starts 4 characters after the header's end, past the blank line, and stops after the line end
  // that follows "last". That leaves out the closing line, whose content varies.
  EXPECT_EQ(mail.substr(body + 4, mail.find("\r\n", mail.rfind("last")) + 2 - body - 4),
            "first\r\nBcc: victim@example.org\r\nSubject: forged\r\nlast\r\n");
  // No bare CR or LF anywhere in the file.
  for (size_t i = 0; i < mail.size(); ++i) {
    // For a CR as the very last character, index i + 1 equals size(), where a string yields a null
    // character, so the check fails instead of reading outside.
    if (mail[i] == '\r') {
      EXPECT_EQ(mail[i + 1], '\n') << i;
    }
    if (mail[i] == '\n') {
      EXPECT_EQ(mail[i - 1], '\r') << i;
    }
  }
}

TEST_F(AlertsTest, RaiseAlertReportsUnlessDisabledAndMailsPerSwitch) {
  SetParlen("AlertEMailRecip=ops@example.org\r\nAlertEMailSendWarning=No\r\n");
  // The mail switch for warnings silences the mail alone; the event log still gets the line.
  RaiseAlert(2, "SMS message could not be sent to +4912345, Failed");
  EXPECT_TRUE(Mails().empty());
  EXPECT_NE(EventLog().find("SMS message could not be sent to +4912345, Failed\r\n"),
            std::string::npos);

  // The reverse case: the log is off and the mail still goes out. Rewriting the keys also drops
  // the warning switch of the first half.
  SetParlen("AlertEMailRecip=ops@example.org\r\nDisableEventLog=Yes\r\n");
  RaiseAlert(0, "quiet start");
  EXPECT_EQ(Mails().size(), 1u);
  EXPECT_EQ(EventLog().find("quiet start"), std::string::npos);
}

TEST_F(AlertsTest, DailyMarkerSuppressesRepeatsUntilANewDay) {
  const std::string marker = home_ / "SOCKET.ERR";
  RaiseDailyAlert("SOCKET.ERR", 1, "port busy");
  EXPECT_TRUE(Exists(marker));
  EXPECT_EQ(Mails().size(), 1u);
  RaiseDailyAlert("SOCKET.ERR", 1, "port busy");
  EXPECT_EQ(Mails().size(), 1u);

  // Written yesterday: deleted, raised again, and a fresh marker of today takes its place.
  const int64_t yesterday = platform::StatPath(marker).write_time_ns - 86400LL * 1000000000LL;
  // Ageing the marker by 86400 seconds, in nanoseconds, stands in for waiting a day.
  ASSERT_TRUE(platform::SetWriteTime(marker, yesterday));
  RaiseDailyAlert("SOCKET.ERR", 1, "port busy");
  EXPECT_EQ(Mails().size(), 2u);
  EXPECT_GT(platform::StatPath(marker).write_time_ns, yesterday);
  RaiseDailyAlert("SOCKET.ERR", 1, "port busy");
  EXPECT_EQ(Mails().size(), 2u);
  const std::string events = EventLog();
  // Four calls, of which the first and third were raised: two log lines. A suppressed repeat
  // therefore leaves no trace in the log either.
  EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 2);
}

TEST_F(AlertsTest, QuotaAlertOncePerDayPerAccount) {
  const std::string text =
      "Account bob:  message quota exceeded.  Account can send no more than 10 messages per day.";
  const std::string marker = home_ / "USERS/bob/QUOTA.ERR";
  RaiseQuotaAlert("bob", text);
  EXPECT_TRUE(Exists(marker));
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  // The caller passes no level, so the word Warning in the subject and in the event log is the
  // quota alert's own choice.
  EXPECT_EQ(Lines(mails[0])[4], "Subject:  DaviziVOV Alert - Warning");
  EXPECT_EQ(Lines(mails[0])[6], text);
  EXPECT_NE(EventLog().find("\tWarning\t"), std::string::npos);

  RaiseQuotaAlert("bob", text);
  EXPECT_EQ(Mails().size(), 1u);
  // Another account has its own marker.
  RaiseQuotaAlert("carol", "Account carol:  credit limit exceeded.");
  EXPECT_EQ(Mails().size(), 2u);

  const int64_t yesterday = platform::StatPath(marker).write_time_ns - 86400LL * 1000000000LL;
  ASSERT_TRUE(platform::SetWriteTime(marker, yesterday));
  RaiseQuotaAlert("bob", text);
  // One mail for bob, one for carol and a second for bob after his marker aged make three.
  EXPECT_EQ(Mails().size(), 3u);
  EXPECT_GT(platform::StatPath(marker).write_time_ns, yesterday);
}

TEST_F(AlertsTest, QuotaAlertOfANameThatIsNoDirectoryWritesNoMarkerOutside) {
  // Joined to the USERS directory, this name would resolve to escape/QUOTA.ERR directly below the
  // home directory, the first path checked here.
  RaiseQuotaAlert("../escape", "Account ../escape:  credit limit exceeded.");
  EXPECT_FALSE(Exists(home_ / "escape/QUOTA.ERR"));
  EXPECT_FALSE(Exists(home_ / "QUOTA.ERR"));
  // The alert itself still goes out, as when a marker cannot be made.
  EXPECT_EQ(Mails().size(), 1u);
}

}  // namespace
