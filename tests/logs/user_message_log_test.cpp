// The per-account log line and its switches, the cached file across accounts and processes,
// and the small file routines: copy, empty, escaped write, directory creation keeping times,
// and the modem message-reference mapping.
#include "logs/user_message_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "logs/held_log_lines.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "quendal/message_id_store.h"
#include "runtime/settings_record.h"
#include "support/log_test_support.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::FakeNow;
using testing_support::FakeSteadyMs;
using testing_support::g_now;
using testing_support::Lines;
using testing_support::LocalSeconds;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

class UserLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    Settings().debug = false;
    SMSIniSetFilename(home_ / "PARLEN.INI");
    // An empty settings file plus a flush gives each test the defaults, not values cached from the
    // test before.
    WriteFile(home_ / "PARLEN.INI", "");
    SMSIniFlushCache();
    g_now = LocalSeconds(2024, 2, 29, 23, 59, 59);
    SetUserSmsLogClockForTests(FakeNow);
    SetHeldLogLinesClockForTests(FakeSteadyMs);
  }
  void TearDown() override {
    CloseUserSmsLog();
    // The message id store is open only in some tests, but it is closed for all of them here,
    // before the temporary home is removed.
    SMSCMessageIdCloseStore();
    SetUserSmsLogClockForTests(nullptr);
    SetHeldLogLinesClockForTests(nullptr);
    Settings() = saved_;
  }
  std::string Log(const std::string& account, const char* day = "20240229") const {
    return ReadFile(home_.dir() + "USERS/" + account + "/SMS-" + day + ".LOG");
  }

  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

TEST_F(UserLogTest, LineColumnsAndDetails) {
  // With neither a sender nor a text, the line ends after the type column and has no trailing
  // comma.
  WriteUserSmsLog("bob", "SMSSubmit", "+4911", "127.0.0.1", "Q00000001", "Text", false, 0, 0, "",
                  "", "");
  // Unlike SMSOUT, this log puts no quotes around the text. The sender is the last argument but
  // the first extra.
  WriteUserSmsLog("bob", "SMSSubmit", "+4911", "127.0.0.1", "Q00000002", "Text", false, 0, 0, "",
                  "Hello\r\nWorld", "+4900");
  WriteUserSmsLog("bob", "SMSReceive", "+4900", "+4911", "R00000003", "Binary", true, 0x7F, 0xF5,
                  "0605040B8423F0", "0102FF");
  // The binary flag is off, so "0041" is logged as the text itself, although DCS 8 means UCS-2; no
  // decoding takes place.
  WriteUserSmsLog("bob", "SMSSubmit", "+4911", "10.0.0.9", "Q00000004", "Text", false, 0, 0x08, "",
                  "0041");
  EXPECT_EQ(Log("bob"),
            "2024-02-29 23:59:59,bob,SMSSubmit,+4911,127.0.0.1,Q00000001,Text\r\n"
            "2024-02-29 23:59:59,bob,SMSSubmit,+4911,127.0.0.1,Q00000002,Text,Sender=+4900;"
            "Text=Hello\\r\\nWorld\r\n"
            "2024-02-29 23:59:59,bob,SMSReceive,+4900,+4911,R00000003,Binary,Binary=1;PID=7F;"
            "DCS=F5;UDH=0605040B8423F0;Data=0102FF\r\n"
            "2024-02-29 23:59:59,bob,SMSSubmit,+4911,10.0.0.9,Q00000004,Text,DCS=8;Text=0041\r\n");
  struct stat st;
  ASSERT_EQ(::stat((home_.dir() + "USERS/bob/SMS-20240229.LOG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST_F(UserLogTest, ExcludedDetailsLeaveAtMostTheSender) {
  Settings().exclude_sms_details_from_log = true;
  WriteUserSmsLog("bob", "SMSReceive", "+4900", "+4911", "R1", "Binary", true, 0x7F, 0xF5, "0605",
                  "0102FF", "+4911");
  // The sender is the one extra that survives the switch. This message has none, so just the seven
  // columns remain.
  WriteUserSmsLog("bob", "SMSSubmit", "+4911", "127.0.0.1", "Q2", "Text", false, 0, 0, "", "hi");
  EXPECT_EQ(Log("bob"),
            "2024-02-29 23:59:59,bob,SMSReceive,+4900,+4911,R1,Binary,Sender=+4911\r\n"
            "2024-02-29 23:59:59,bob,SMSSubmit,+4911,127.0.0.1,Q2,Text\r\n");
}

TEST_F(UserLogTest, AccountsThatWriteNoLine) {
  // The system account is refused in any case. The empty name and the names with dots or slashes
  // must not become part of a path: "../bob" under USERS would lead to a bob directory beside it,
  // which the check on that path would find.
  for (const char* account : {"localsystem", "LocalSystem", "", "..", "../bob", "a/b"}) {
    WriteUserSmsLog(account, "SMSSubmit", "+4911", "127.0.0.1", "Q1", "Text", false, 0, 0, "", "x");
  }
  // The refusal comes before any directory is made, so not even USERS exists.
  EXPECT_FALSE(Exists(home_ / "USERS"));
  EXPECT_FALSE(Exists(home_ / "bob"));
  Settings().disable_user_log = true;
  WriteUserSmsLog("bob", "SMSSubmit", "+4911", "127.0.0.1", "Q1", "Text", false, 0, 0, "", "x");
  EXPECT_FALSE(Exists(home_ / "USERS/bob"));
}

TEST_F(UserLogTest, OneCachedFileFollowsAccountDayAndLogDirectory) {
  WriteUserSmsLog("bob", "SMSSubmit", "1", "a", "Q1", "Text", false, 0, 0, "", "");
  WriteUserSmsLog("carol", "SMSSubmit", "2", "a", "Q2", "Text", false, 0, 0, "", "");
  // Going back to bob after carol must append to his existing file; a reopen that emptied it would
  // leave one line, not two.
  WriteUserSmsLog("bob", "SMSSubmit", "3", "a", "Q3", "Text", false, 0, 0, "", "");
  g_now = LocalSeconds(2024, 3, 1, 0, 0, 0);
  WriteUserSmsLog("bob", "SMSSubmit", "4", "a", "Q4", "Text", false, 0, 0, "", "");
  EXPECT_EQ(Lines(Log("bob")).size(), 2u);
  EXPECT_EQ(Lines(Log("carol")).size(), 1u);
  EXPECT_EQ(Log("bob", "20240301"), "2024-03-01 00:00:00,bob,SMSSubmit,4,a,Q4,Text\r\n");

  // Account and day stay the same here and just the directory changes, so the cached file must be
  // compared by directory as well, or this line would go to the old place.
  WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\nUsersLogDir=" + home_.path() + "/LOGS\r\n");
  SMSIniFlushCache();
  WriteUserSmsLog("bob", "SMSSubmit", "5", "a", "Q5", "Text", false, 0, 0, "", "");
  EXPECT_EQ(ReadFile(home_ / "LOGS/bob/SMS-20240301.LOG"),
            "2024-03-01 00:00:00,bob,SMSSubmit,5,a,Q5,Text\r\n");
  // Closing forgets the file; the next line opens it again.
  CloseUserSmsLog();
  WriteUserSmsLog("bob", "SMSSubmit", "6", "a", "Q6", "Text", false, 0, 0, "", "");
  EXPECT_EQ(Lines(ReadFile(home_ / "LOGS/bob/SMS-20240301.LOG")).size(), 2u);
}

// Held lines reach each account's file only when the outermost holder ends, in their order;
// lines of another account or day go to their own files.
TEST_F(UserLogTest, HeldLinesAreAppendedTogetherWhenTheHoldEnds) {
  // Logged before the hold, so the file exists with one line, and the count of 1 below shows that
  // the end of the inner hold wrote nothing.
  WriteUserSmsLog("bob", "SMSSubmit", "0", "a", "Q0", "Text", false, 0, 0, "", "");
  {
    HeldLogLines outer;
    WriteUserSmsLog("bob", "SMSSubmit", "1", "a", "Q1", "Text", false, 0, 0, "", "");
    {
      HeldLogLines inner;
      WriteUserSmsLog("bob", "SMSSubmit", "2", "a", "Q2", "Text", false, 0, 0, "", "");
    }
    EXPECT_EQ(Lines(Log("bob")).size(), 1u);
    // The held lines now change account twice and then the day. Whenever the pieces are written,
    // each file must end up with its own lines in the order of logging: 0, 1, 2, 4 for bob's first
    // day.
    WriteUserSmsLog("carol", "SMSSubmit", "3", "a", "Q3", "Text", false, 0, 0, "", "");
    WriteUserSmsLog("bob", "SMSSubmit", "4", "a", "Q4", "Text", false, 0, 0, "", "");
    g_now = LocalSeconds(2024, 3, 1, 0, 0, 0);
    WriteUserSmsLog("bob", "SMSSubmit", "5", "a", "Q5", "Text", false, 0, 0, "", "");
  }
  EXPECT_EQ(Log("bob"),
            "2024-02-29 23:59:59,bob,SMSSubmit,0,a,Q0,Text\r\n"
            "2024-02-29 23:59:59,bob,SMSSubmit,1,a,Q1,Text\r\n"
            "2024-02-29 23:59:59,bob,SMSSubmit,2,a,Q2,Text\r\n"
            "2024-02-29 23:59:59,bob,SMSSubmit,4,a,Q4,Text\r\n");
  EXPECT_EQ(Log("carol"), "2024-02-29 23:59:59,carol,SMSSubmit,3,a,Q3,Text\r\n");
  EXPECT_EQ(Log("bob", "20240301"), "2024-03-01 00:00:00,bob,SMSSubmit,5,a,Q5,Text\r\n");
}

TEST_F(UserLogTest, LongLinesAreCutAndStillEndTheLine) {
  std::string text(5000, 'x');
  // The line break lies well before the cut, so the test sees both the escaping and the shortening
  // in one line.
  text[10] = '\n';
  WriteUserSmsLog("bob", "SMSSubmit", "+4911", "a", "Q1", "Text", false, 0, 0, "", text);
  WriteUserSmsLog("bob", "SMSSubmit", "+4911", "a", "Q2", "Text", false, 0, 0, "", "short");
  std::vector<std::string> lines = Lines(Log("bob"));
  ASSERT_EQ(lines.size(), 2u);
  // Lines drops the CRLF, so 2 is added back: the limit of 2047 covers the whole line with its
  // end. Were the end cut off too, the second message would run on in the same line and the count
  // above would be 1.
  EXPECT_EQ(lines[0].size() + 2, 2047u);
  EXPECT_NE(lines[0].find("Text=xxxxxxxxxx\\nxxx"), std::string::npos);
  EXPECT_EQ(lines[1], "2024-02-29 23:59:59,bob,SMSSubmit,+4911,a,Q2,Text,Text=short");
}

TEST_F(UserLogTest, TwoProcessesAppendingKeepEveryLineWhole) {
  constexpr int kLines = 300;
  const std::string payload(200, 'p');
  // Nothing may be open across the fork, so that parent and child each open the file for
  // themselves and do not share one descriptor.
  CloseUserSmsLog();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kLines; ++i)
      WriteUserSmsLog("bob", "SMSSubmit", "child", "a", std::to_string(i), "Text", false, 0, 0, "",
                      payload);
    CloseUserSmsLog();
    // Leaving by _exit skips the destructors and the rest of the test program, so the child does
    // not remove the temporary home that the parent is still using.
    _exit(0);
  }
  for (int i = 0; i < kLines; ++i)
    WriteUserSmsLog("bob", "SMSSubmit", "parent", "a", std::to_string(i), "Text", false, 0, 0, "",
                    payload);
  int status = 0;
  // The child must be finished before the file is read, or some of its lines could still be
  // missing.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> lines = Lines(Log("bob"));
  ASSERT_EQ(lines.size(), 2u * kLines);
  int child_lines = 0;
  for (const std::string& line : lines) {
    ASSERT_EQ(line.rfind("2024-02-29 23:59:59,bob,SMSSubmit,", 0), 0u) << line;
    // The last 206 characters are ",Text=" with its 6 and the payload with its 200. Together with
    // the fixed beginning this shows that no line was broken into by the other process.
    ASSERT_EQ(line.substr(line.size() - 206), ",Text=" + payload) << line;
    if (line.find(",child,") != std::string::npos) ++child_lines;
  }
  // The total is already known to be 600, so 300 from the child leaves 300 for the parent.
  EXPECT_EQ(child_lines, kLines);
}

class SmallFileRoutinesTest : public ::testing::Test {
 protected:
  platform::UniqueFd Open(const std::string& name, const std::string& content) {
    WriteFile(dir_ / name, content);
    // The file is opened after the content is written, so the descriptor starts at position 0.
    return platform::UniqueFd(::open((dir_ / name).c_str(), O_RDWR | O_CLOEXEC));
  }
  TempDir dir_;
};

TEST_F(SmallFileRoutinesTest, CopyFromThePositionAndEndTheDestination) {
  std::string big(100000, 'b');
  // A changing letter at each seventh byte keeps the content from being uniform, so that a block
  // moved, repeated or lost is noticed.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  platform::UniqueFd source = Open("src", "HEADER" + big);
  platform::UniqueFd dest = Open("dst", std::string(200000, 'z'));
  ASSERT_EQ(::lseek(source.get(), 6, SEEK_SET), 6);
  ASSERT_EQ(::lseek(dest.get(), 3, SEEK_SET), 3);
  // The copy runs from position to position: "HEADER" is skipped in the source and "zzz" stays in
  // the destination. The destination was longer, 200000 bytes, and must be cut to 100003, or old
  // "z" would follow the copy.
  EXPECT_EQ(CopyFileContents(source.get(), dest.get()), 1);
  EXPECT_EQ(ReadFile(dir_ / "dst"), "zzz" + big);

  // A destination that cannot be written.
  platform::UniqueFd read_only(::open((dir_ / "dst").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(source.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(CopyFileContents(source.get(), read_only.get()), 0);

  // Nothing to write, but the old content cannot be cut; a destination that takes the bytes but
  // cannot be ended; a source that cannot be read.
  ASSERT_EQ(::lseek(source.get(), 0, SEEK_END), 6 + static_cast<off_t>(big.size()));
  // The source stands at its end, so no write is tried. The failure comes from ending the file,
  // which a read-only descriptor does not allow.
  EXPECT_EQ(CopyFileContents(source.get(), read_only.get()), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  platform::UniqueFd pipe_in(pipe_ends[0]), pipe_out(pipe_ends[1]);
  platform::UniqueFd small = Open("small", "abc");
  // A pipe accepts the three bytes but has no length to cut. The read below confirms that the
  // bytes went through, so the 0 stems from the last step.
  EXPECT_EQ(CopyFileContents(small.get(), pipe_out.get()), 0);
  char got[4] = {};
  EXPECT_EQ(::read(pipe_in.get(), got, sizeof got), 3);
  // Opened without truncation, so the source keeps its content and the read fails because of the
  // access mode alone.
  platform::UniqueFd write_only(::open((dir_ / "src").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(dest.get(), 0, SEEK_SET), 0);
  // The destination stands at 0. Taking the failed read for the end of the source would cut the
  // destination to nothing.
  EXPECT_EQ(CopyFileContents(write_only.get(), dest.get()), 0);
  EXPECT_EQ(ReadFile(dir_ / "dst"), "zzz" + big) << "a failed read leaves the copy as it was";
}

TEST_F(SmallFileRoutinesTest, EmptyAndEscapedWrites) {
  platform::UniqueFd fd = Open("f", "old content");
  ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
  // The position goes back to the start too. Had it stayed at 4, the next write would leave four
  // NUL bytes in front of its text.
  EXPECT_TRUE(EmptyFile(fd.get()));
  EXPECT_EQ(ReadFile(dir_ / "f"), "");
  // The count is of the bytes written, not of those given: CR, LF and the backslash take two each,
  // and with a, b and c that makes 9. No line end is added.
  EXPECT_EQ(WriteEscapedLine(fd.get(), "a\r\nb\\c"), 9u);
  EXPECT_EQ(ReadFile(dir_ / "f"), "a\\r\\nb\\\\c");
  EXPECT_TRUE(TruncateFile(fd.get()));
  EXPECT_EQ(ReadFile(dir_ / "f"), "");
}

TEST_F(SmallFileRoutinesTest, CreatePathDirectoriesKeepsTheParentsTimes) {
  const std::string base = dir_ / "base";
  ASSERT_TRUE(platform::MakeDirectory(base));
  const int64_t old_ns = 1000000000LL * 1500000000;  // 2017
  // The access time is set one second before the write time, so a mix-up of the two would be
  // noticed.
  ASSERT_TRUE(platform::SetFileTimes(base, old_ns - 1000000000LL, old_ns));

  // The part after the last slash is taken as a file name and is not created.
  CreatePathDirectories(base + "/one/two/file.txt");
  EXPECT_TRUE(platform::StatPath(base + "/one/two").is_dir);
  EXPECT_FALSE(Exists(base + "/one/two/file.txt"));
  // Making "one" inside base would normally move the write time of base to now, so the old times
  // have to be put back after the directory is made.
  EXPECT_EQ(platform::StatPath(base).write_time_ns, old_ns);
  EXPECT_EQ(platform::StatPath(base).access_time_ns, old_ns - 1000000000LL);
  // Each new directory has its parent's times.
  EXPECT_EQ(platform::StatPath(base + "/one").write_time_ns, old_ns);
  EXPECT_EQ(platform::StatPath(base + "/one/two").write_time_ns, old_ns);

  // With a slash at the end there is no file name, and "four" becomes a directory too.
  CreatePathDirectories(base + "/three/four/");
  EXPECT_TRUE(platform::StatPath(base + "/three/four").is_dir);
  EXPECT_EQ(platform::StatPath(base).write_time_ns, old_ns);

  FileTimes times;
  ASSERT_TRUE(GetParentDirectoryTimes(base + "/one", times));
  FileTimes from_base;
  ASSERT_TRUE(GetFileTimes(base, from_base));
  // The time of "one" was itself taken from base, so the value in file time units is also compared
  // with the one converted from old_ns.
  EXPECT_EQ(times.last_write, from_base.last_write);
  EXPECT_EQ(times.last_write, FileTimeFromUnixNs(old_ns));
  EXPECT_FALSE(GetFileTimes(base + "/missing", times));
}

// Adds nothing of its own; it takes over the empty settings and the closing of the message id
// store from the base fixture.
class ModemReferenceTest : public UserLogTest {};

TEST_F(ModemReferenceTest, StoredUnderReferenceAndRecipientTail) {
  const std::string recipient = "491701234567";  // twelve digits
  // A reference whose low byte is zero is not stored and gives 0, as with 0 here and 256 (0x100)
  // below; an answer without +CMGS gives 0 too.
  EXPECT_EQ(StoreModemMessageReference("Modem1", "\r\n+CMGS: 0\r\n\r\nOK\r\n", "Q00000010.REQ",
                                       "bob", "+4900", recipient),
            0);
  EXPECT_EQ(StoreModemMessageReference("Modem1", "\r\n+CMGS: 256\r\nOK\r\n", "Q00000010.REQ", "bob",
                                       "+4900", recipient),
            0);
  EXPECT_EQ(
      StoreModemMessageReference("Modem1", "OK\r\n", "Q00000010.REQ", "bob", "+4900", recipient),
      0);
  std::string id, account, sender, stored_recipient;
  // The key is the low byte of the reference as two hex digits, a dash and the last eight digits
  // of the recipient, "01234567" of the twelve. This one would be the entry for 0 or 256.
  EXPECT_EQ(SMSCMessageIdGet("Modem1", "00-01234567", &id, &account, &stored_recipient, &sender),
            0);

  // The answer is read in any case and with extra spaces. 17 is 0x11, so the entry is found as
  // "11-01234567", and its id has lost the ".REQ" of the file name.
  EXPECT_NE(StoreModemMessageReference("Modem1", "\r\n+cmgs:  17\r\n\r\nOK\r\n", "Q00000011.REQ",
                                       "bob", "+4900", recipient),
            0);
  ASSERT_NE(SMSCMessageIdGet("Modem1", "11-01234567", &id, &account, &stored_recipient, &sender),
            0);
  EXPECT_EQ(id, "Q00000011");
  EXPECT_EQ(account, "bob");
  EXPECT_EQ(sender, "+4900");
  EXPECT_EQ(stored_recipient, recipient);

  // Found by the reference (its low byte) and the recipient's tail.
  id.clear();
  // A leading plus does no harm, because just the tail of the recipient goes into the key.
  EXPECT_EQ(FindModemMessageReference("Modem1", "", 17, &id, &account, &sender, "+" + recipient),
            1);
  EXPECT_EQ(id, "Q00000011");
  // 0x111 has the low byte 0x11 and so finds the entry for 17, while 0x100 below has the low byte
  // 0 and finds none. Another modem name or the reference 18 misses as well.
  EXPECT_EQ(FindModemMessageReference("Modem1", "", 0x111, &id, &account, &sender, recipient), 1);
  EXPECT_EQ(FindModemMessageReference("Modem1", "", 0x100, &id, &account, &sender, recipient), 0);
  EXPECT_EQ(FindModemMessageReference("Modem2", "", 17, &id, &account, &sender, recipient), 0);
  EXPECT_EQ(FindModemMessageReference("Modem1", "", 18, &id, &account, &sender, recipient), 0);
}

TEST_F(ModemReferenceTest, ReceiptIdLookupComesFirst) {
  // A receipt id is stored in the same form, with the recipient's tail after a dash. A recipient
  // shorter than eight digits is used whole, here "4567".
  ASSERT_NE(SMSCMessageIdAdd("Modem1", "ABC-4567", "Q00000020", "carol", "+4901", "4567"), 0);
  ASSERT_NE(
      StoreModemMessageReference("Modem1", "+CMGS: 5", "Q00000021.REQ", "bob", "+4900", "4567"), 0);
  std::string id, account, sender;
  // Both entries fit this call, "ABC" by receipt id and 5 by reference. The result is carol's
  // message, so the receipt id wins.
  EXPECT_EQ(FindModemMessageReference("Modem1", "ABC", 5, &id, &account, &sender, "4567"), 1);
  EXPECT_EQ(id, "Q00000020");
  EXPECT_EQ(account, "carol");
  // An unknown receipt id falls back to the reference.
  EXPECT_EQ(FindModemMessageReference("Modem1", "XYZ", 5, &id, &account, &sender, "4567"), 1);
  EXPECT_EQ(id, "Q00000021");
}

}  // namespace
