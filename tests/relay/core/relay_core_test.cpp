// The relay's logs, alerts, route error files, folders, spread numbers and the old users move.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "logs/user_message_log.h"
#include "platform/dir_walk.h"
#include "quendal/ini_access.h"
#include "queue/stats_counters.h"
#include "relay/core/relay_alerts.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_frame.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_users.h"
#include "runtime/vasp_directories.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

// Each test gets its own data root. dir_ has to be declared before home_, whose initializer uses
// its path; in the reverse order of destruction the environment variable is then restored before
// the folder goes.
class RelayCore : public ::testing::Test {
 protected:
  void SetUp() override {
    SMSIniSetFilename(dir_ / "PARLEN.INI");
    TolvexIniSetFilename(dir_ / "TOLVEX.INI");
    Parlen("");
    WriteFile(dir_ / "TOLVEX.INI", "");
    ConfigureRelayAlerts();
  }
  void Parlen(const std::string& lines) {
    // The given lines land in the [PARLEN] section behind the fixed one. The file is replaced as a
    // whole, so a call with "" also removes the settings of an earlier call, and the flush makes
    // the new content count at once.
    WriteFile(dir_ / "PARLEN.INI", "[PARLEN]\r\nDisableEventLog=Yes\r\n" + lines);
    SMSIniFlushCache();
  }
  // Alert mails are found as .RFC files in TOLVEXOUT. They come in directory order, which need not
  // be the order of writing, so a test with several mails has to search them all.
  std::vector<std::string> Mails() {
    std::vector<std::string> out;
    for (const auto& e : platform::ListDirectory(dir_ / "TOLVEXOUT/", "*.RFC"))
      if (!e.is_dir) out.push_back(ReadFile(dir_ / ("TOLVEXOUT/" + e.name)));
    return out;
  }
  TempDir dir_;
  ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

// Counts the commas and adds one, so it is right only for values that contain no comma themselves.
size_t Fields(const std::string& record) {
  return static_cast<size_t>(std::count(record.begin(), record.end(), ',')) + 1;
}

TEST(RelayActivityRecord, FieldsAndSize) {
  // A size of 0 leaves the size field out altogether, which makes seven fields; 1234 below is
  // added as an eighth.
  std::string plain = FormatActivityRecord(2028, 3, 1, 9, 5, 7, "MMSIN", "10.0.0.1", "+441", "+442",
                                           "id1", "OK", 0);
  EXPECT_EQ(plain, "2028-03-01 09:05:07,MMSIN,10.0.0.1,+441,+442,id1,OK");
  EXPECT_EQ(Fields(plain), 7u);
  std::string sized =
      FormatActivityRecord(2028, 3, 1, 9, 5, 7, "MMSOUT", "r", "a", "b", "id", "OK", 1234);
  EXPECT_EQ(Fields(sized), 8u);
  EXPECT_EQ(sized.substr(sized.size() - 5), ",1234");
  // A record stays one line of at most 1023 characters.
  std::string long_one = FormatActivityRecord(2028, 3, 1, 9, 5, 7, "MMSIN", std::string(2000, 'x'),
                                              "a\r\nb", "", "", "", 0);
  EXPECT_EQ(long_one.size(), 1023u);
  EXPECT_EQ(long_one.find_first_of("\r\n"), std::string::npos);
}

TEST_F(RelayCore, ActivityLogIsTheDaysFile) {
  // The log is opened, written and closed before the file is read. The searched text ends with the
  // line break right after OK, so it also shows that no size field was written.
  ASSERT_TRUE(OpenActivityLog(false));
  LogActivity("MMSRETRIEVE", "10.0.0.9", "+441", "+442", "m1", "OK", 0);
  CloseActivityLog();
  auto files = platform::ListDirectory(dir_.dir(), "TOLVEX-*.LOG");
  ASSERT_EQ(files.size(), 1u);
  std::string text = ReadFile(dir_ / files[0].name);
  EXPECT_NE(text.find(",MMSRETRIEVE,10.0.0.9,+441,+442,m1,OK\r\n"), std::string::npos);
}

// A request's records are held while its batch lives and then appended whole, in order; other
// threads' records are not held, and a large batch does not wait for its end.
TEST_F(RelayCore, ActivityBatchAppendsAThreadsRecordsWholeAtItsEnd) {
  ASSERT_TRUE(OpenActivityLog(false));
  const auto text = [&] {
    auto files = platform::ListDirectory(dir_.dir(), "TOLVEX-*.LOG");
    return files.size() == 1 ? ReadFile(dir_ / files[0].name) : std::string();
  };
  {
    ActivityLogBatch request;
    LogActivity("MMSIN", "10.0.0.1", "vasp", "+441", "m1", "OK", 0);
    {
      ActivityLogBatch nested;
      LogActivity("MMSIN", "10.0.0.1", "vasp", "+442", "m1", "OK", 0);
    }
    std::thread([] { LogActivity("MMSRETRIEVE", "10.0.0.2", "", "+449", "m0", "OK", 0); }).join();
    const std::string so_far = text();
    EXPECT_NE(so_far.find(",MMSRETRIEVE,10.0.0.2,"), std::string::npos);
    EXPECT_EQ(so_far.find(",MMSIN,"), std::string::npos);
  }
  const std::string after = text();
  const size_t first = after.find(",+441,m1,OK\r\n");
  const size_t second = after.find(",+442,m1,OK\r\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  {
    ActivityLogBatch big;
    for (int i = 0; i < 200; ++i) {
      LogActivity("MMSIN", std::string(900, 'x'), "vasp", "+443", "m2", "OK", 0);
    }
    EXPECT_NE(text().find(",+443,m2,OK\r\n"), std::string::npos);
  }
  CloseActivityLog();
  size_t whole = 0;
  for (size_t at = 0; (at = text().find(",+443,m2,OK\r\n", at)) != std::string::npos; ++at) {
    ++whole;
  }
  EXPECT_EQ(whole, 200u);
}

TEST_F(RelayCore, UserSmsLogSkipsTheServiceAccount) {
  // The service account is recognised without regard to case, and an empty user is treated the
  // same way. Not even the USERS folder may appear.
  for (const char* user : {"LocalSystem", "localsystem", ""}) {
    WriteUserSmsLog(user, "SMSSubmit", "+441", "10.0.0.1", "m1", "text", false, 0, 0, "", "hi");
  }
  EXPECT_FALSE(Exists(dir_ / "USERS"));
  WriteUserSmsLog("alice", "SMSSubmit", "+441", "10.0.0.1", "m1", "text", false, 0, 0, "\x05",
                  "hi");
  // The log is closed before its folder is listed, so that the record is in the file when it is
  // read.
  CloseUserSmsLog();
  auto files = platform::ListDirectory(dir_ / "USERS/alice/", "SMS-*.LOG");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadFile(dir_ / ("USERS/alice/" + files[0].name)).find(",alice,SMSSubmit,+441,"),
            std::string::npos);
}

TEST_F(RelayCore, AlertMailsFollowTheSwitchesAndLevels) {
  struct Case {
    const char* settings;
    int level;
    const char* subject;  // null: no mail
  };
  // The switches are on unless set to No, and each covers its own level. Level 3 is covered by
  // none of them: with all three off, its mail still goes out, under the name Unknown.
  const Case cases[] = {
      {"", kAlertInformation, "Subject:  DaviziVOV Alert - Information\r\n"},
      {"AlertEMailSendInfo=No\r\n", kAlertInformation, nullptr},
      {"AlertEMailSendInfo=No\r\n", kAlertError, "Subject:  DaviziVOV Alert - ERROR\r\n"},
      {"AlertEMailSendWarning=No\r\n", kAlertWarning, nullptr},
      {"AlertEMailSendInfo=No\r\nAlertEMailSendError=No\r\nAlertEMailSendWarning=No\r\n", 3,
       "Subject:  DaviziVOV Alert - Unknown\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Mails of the previous case would otherwise be counted for this one.
    std::filesystem::remove_all(dir_ / "TOLVEXOUT");
    Parlen(std::string("AlertEMailRecip=ops@example.com\r\n") + c.settings);
    RaiseAlert(c.level, "text");
    std::vector<std::string> mails = Mails();
    if (!c.subject) {
      EXPECT_TRUE(mails.empty());
      continue;
    }
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find(c.subject), std::string::npos);
    // A position of 0 means that the mail starts with these two lines, the visible recipient and
    // the one for delivery.
    EXPECT_EQ(mails[0].find("To: ops@example.com\r\nX-TOLVEX-RCPT-TO: ops@example.com\r\n"), 0u);
  }
  // Without a recipient there is no mail at all.
  std::filesystem::remove_all(dir_ / "TOLVEXOUT");
  Parlen("");
  RaiseAlert(kAlertError, "x");
  EXPECT_TRUE(Mails().empty());
}

TEST_F(RelayCore, HeaderValuesLoseControlCharacters) {
  // The escape ends after 01, since x is not a hexadecimal digit: the value is "a@b", the byte 1
  // and "x". Dropping the byte gives "a@bx".
  Parlen("AlertEMailRecip=ops@example.com\r\nAlertEMailSender=a@b\x01x\r\n");
  ReportRouteError("r1", "refused");
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("From: a@bx\r\n"), std::string::npos);
  EXPECT_NE(mails[0].find("\r\n\r\nError initializing Tolvex Route 'r1'.  refused\r\n"),
            std::string::npos);
  ReportRouteRecovered("r1");
  bool recovered = false;
  // The error mail is still in the folder beside the new one, so all of them are searched.
  for (const std::string& m : Mails())
    recovered |= m.find("Tolvex Route 'r1' successfully initiaized.  Error condition resolved.") !=
                 std::string::npos;
  EXPECT_TRUE(recovered);
}

TEST_F(RelayCore, RouteErrorFileHoldsTheLastTextOnly) {
  WriteRouteErrorFile("a/b:c", "a longer first text");
  std::string path = dir_ / "TOLVEXROUTE--a-b-c.ERR";
  EXPECT_EQ(RouteErrorFilePath("a/b:c"), path);
  EXPECT_EQ(ReadFile(path), "a longer first text");
  // What the status pages read of it.
  EXPECT_EQ(ReadRouteError("a/b:c"), "a longer first text");
  WriteRouteErrorFile("a/b:c", "x");
  EXPECT_EQ(ReadFile(path), "x");
  WriteRouteErrorFile("a/b:c", "");
  EXPECT_FALSE(Exists(path));
}

TEST(RelaySpreadNumbers, DigitOrderAndWrap) {
  // The last digit moves to the front, followed by the first, the third and the second: 1, 2, 3, 4
  // becomes 4, 1, 3, 2. Consecutive inputs therefore differ in their leading digit.
  EXPECT_EQ(SpreadDigits(1234), 4132u);
  SetSpreadStateForTests(1231);
  // The state advances by 3 before its digits are rearranged: 1231 becomes 1234, which gives 4132.
  EXPECT_EQ(NextSpreadNumber(), 4132u);
  SetSpreadStateForTests(9999);
  // Taken as the four digits 0002, the wrapped state puts its 2 in front.
  EXPECT_EQ(NextSpreadNumber(), 2000u);  // 10002 wraps to 2
  for (int i = 0; i < 20000; ++i) ASSERT_LT(NextSpreadNumber(), 10000u);
}

TEST_F(RelayCore, Folders) {
  // The folder number is the entry number divided by this limit: 25 / 10 gives "###2", while 0 and
  // 3 give 0 and no ending.
  RelaySettingsRecord().max_qdir_entries = 10;
  EXPECT_EQ(GetGatewayQueueDirectory("", 0), dir_ / "Q/MMSQ__/");
  EXPECT_EQ(GetGatewayQueueDirectory("", 25), dir_ / "Q/MMSQ__###2/");
  EXPECT_EQ(GetGatewayQueueDirectory("v:a/s", 3), dir_ / "Q/MMSQ__v-a-s/");
  // Asking for the path has also created the folder.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "Q/MMSQ__###2"));
  // The fixture does not reset the settings record, so the small limit has to be undone here or it
  // would stay for later tests.
  RelaySettingsRecord() = RelaySettings();
  EXPECT_EQ(GetUserMmsQueueDirectory("bob"), dir_ / "USERS/bob/MMSQ/");
  EXPECT_EQ(GetMmsSmsDataDirectory(), dir_ / "MMSSMS/");
  EXPECT_EQ(GetRelayVaspQueueDirectory(), dir_ / "VASPQ/");
  EXPECT_EQ(GetVaspConfigDirectory(), dir_.dir());
  // The first level is the first six characters, "+44770", and the second the next three, with X
  // filling the gap: "01" becomes "01X". The whole number names the last folder. An empty number
  // consists of fill characters alone.
  EXPECT_EQ(GetRelayUserDirectory("+4477001"), dir_ / "TOLVEXUSERS/+44770/01X/+4477001/");
  EXPECT_EQ(GetRelayUserDirectory(""), dir_ / "TOLVEXUSERS/XXXXXX/XXX/X/");
  // A number never climbs out of the users folder.
  EXPECT_EQ(GetRelayUserDirectory("../../x"), dir_ / "TOLVEXUSERS/..-..-/xXX/..-..-x/");
}

TEST_F(RelayCore, OldUserFilesMoveAndQuotasMerge) {
  // This name differs from TOLVEXUSERS only in case, so the old and the new folder are two places
  // on a case-sensitive file system.
  std::string old_dir = dir_ / "TolvexUsers/";
  std::filesystem::create_directories(old_dir);
  DailyCounterBuffer old_counts{};
  SetDailyCounter(old_counts, 0, 5);
  SetDailyCounter(old_counts, 1, 1);
  WriteFile(old_dir + "+441-2028.QTA", std::string(old_counts.begin(), old_counts.end()));
  WriteFile(old_dir + "+442-2028.QTA", std::string(old_counts.begin(), old_counts.end()));
  WriteFile(old_dir + "+441.ERR", "x");  // no "-": stays
  WriteFile(old_dir + "+441-a.ERR", "x");
  std::string target_dir = GetRelayUserDirectory("+441");
  // The folder is created for +441 but not for +442, which covers both outcomes of the move.
  std::filesystem::create_directories(target_dir);
  DailyCounterBuffer target_counts{};
  SetDailyCounter(target_counts, 0, 2);
  SetDailyCounter(target_counts, 1, 9);
  WriteFile(target_dir + "+441-2028.QTA", std::string(target_counts.begin(), target_counts.end()));
  WriteFile(target_dir + "+441-a.ERR", "new");

  MoveTolvexUsersFiles();
  std::string merged = ReadFile(target_dir + "+441-2028.QTA");
  // The size is asserted before the copy because std::copy does not check the room in m.
  ASSERT_EQ(merged.size(), 1464u);
  DailyCounterBuffer m{};
  std::copy(merged.begin(), merged.end(), m.begin());
  // Each day takes the larger of the two counts, not their sum: 5 and 2 give 5, 1 and 9 give 9. A
  // move repeated after an interruption thus counts nothing twice.
  EXPECT_EQ(GetDailyCounter(m, 0), 5u);
  EXPECT_EQ(GetDailyCounter(m, 1), 9u);
  EXPECT_FALSE(Exists(old_dir + "+441-2028.QTA"));
  // The second user's folder does not exist yet: the file waits for the next start.
  EXPECT_TRUE(Exists(old_dir + "+442-2028.QTA"));
  EXPECT_FALSE(Exists(old_dir + "+441-a.ERR"));
  // An error file already in the target wins: its text stays, and the old one is removed without
  // being moved.
  EXPECT_EQ(ReadFile(target_dir + "+441-a.ERR"), "new");
  EXPECT_TRUE(Exists(old_dir + "+441.ERR"));
}

}  // namespace
