// Send pacing, reject-code lists, the error-queue copy and the backup-route test.
#include "gateway/smsc/send_pacing_rejects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/unique_fd.h"
#include "queue/queue_file.h"
#include "queue/queue_journal.h"
#include "smsc_test_support.h"

namespace {

using smsc_testing::GatewayHome;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// A limit is a count, optionally followed by a slash and seconds; the result is the pause between
// messages in milliseconds, where 0 means no pacing.
TEST(SendPacing, SendLimitIntervals) {
  struct Case {
    const char* value;
    uint32_t interval_ms;
  };
  // The pause is 1000 * seconds / count, rounded down: "3/2" gives 2000 / 3 = 666, and "3000"
  // gives 1000 / 3000 = 0. A zero or unreadable number of seconds counts as 1, so "2/0" is 500 and
  // "4/x" is 250. A leading blank makes the whole value 0.
  const Case cases[] = {
      {"5", 200}, {"1/60", 60000}, {"3/2", 666}, {"0", 0},     {"0/5", 0},  {"abc", 0},  {"", 0},
      {" 5", 0},  {"10 / 3", 300}, {"2/0", 500}, {"4/x", 250}, {"1000", 1}, {"3000", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSmscSendLimit(c.value), c.interval_ms) << c.value;

  GatewayHome home;
  home.WriteIni(
      "[PARLEN]\nSMSCSendLimit=1\n[SMPP - A]\nSMSCSendLimit=3/2\n[Modem - Gsm1]\n"
      "SMSCSendLimit=5\n");
  EXPECT_EQ(GetSmscSendLimit("SMPP - A"), 666u);
  EXPECT_EQ(GetSmscSendLimit("Gsm1"), 200u);  // read from the interface's own section
  // The [PARLEN] limit of 1 would give 1000 here, so 0 shows that this setting has no global
  // fallback, unlike the reject lists below.
  EXPECT_EQ(GetSmscSendLimit("SMPP - B"), 0u);
}

TEST(RejectCodes, SmppListsAreHexadecimal) {
  struct Case {
    const char* list;
    int32_t code;
    bool reject;
  };
  // Items are hexadecimal with or without 0x, split by commas or semicolons, with blanks ignored.
  // "All" in either case leaves out 0x58 (throttled), 0x14 (message queue full) and the negative
  // codes, though an explicit item can still name them. FFFFFFFF has the same 32 bits as -1.
  const Case cases[] = {
      {"0x045,58", 0x45, true},
      {"0x045,58", 0x58, true},
      {"0x045,58", 0x44, false},
      {"0x045,58", 45, false},  // 45 decimal is 0x2D
      {"All", 0x58, false},
      {"All", 0x14, false},
      {"all", 0x45, true},
      {"All", -1, false},
      {"All", -2, false},
      {"All", -3, false},
      {" 45 ; 0B ", 0x45, true},
      {" 45 ; 0B ", 0x0B, true},
      {" 45 ; 0B ", 0x0C, false},
      {"0X0b", 0x0B, true},
      {"000", 0, true},
      {"FFFFFFFF", -1, true},  // an explicit item still names the internal code
      {"", 0x45, false},
      {",,", 0x45, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSmppRejectCodeInList(c.list, c.code), c.reject) << c.list << " / " << c.code;
  }
}

TEST(RejectCodes, UcpAndCimdListsAreDecimal) {
  EXPECT_TRUE(IsDecimalRejectCodeInList("All", 100));
  EXPECT_FALSE(IsDecimalRejectCodeInList("All", -1));
  // 0x58 is 88 here and has no special meaning, so "All" covers it, unlike in the SMPP list.
  EXPECT_TRUE(IsDecimalRejectCodeInList("All", 0x58));
  EXPECT_TRUE(IsDecimalRejectCodeInList("2; 45 ,7", 45));
  EXPECT_FALSE(IsDecimalRejectCodeInList("045", 45));  // items are compared as they stand
  EXPECT_FALSE(IsDecimalRejectCodeInList("0x2D", 45));
}

TEST(RejectCodes, InterfaceSectionBeforeParlen) {
  GatewayHome home;
  home.WriteIni(
      "[PARLEN]\nSMPPRejectErrorCodes=58\nUCPRejectErrorCodes=All\nCIMDRejectErrorCodes=\n"
      "[SMPP - A]\nSMPPRejectErrorCodes=0x45\n"
      "[UCP - U]\nUCPRejectErrorCodes=\n"
      "[CIMD - C]\nCIMDRejectErrorCodes=All\n");
  EXPECT_TRUE(IsSmppRejectErrorCode("SMPP - A", 0x45));
  EXPECT_FALSE(IsSmppRejectErrorCode("SMPP - A", 0x58));  // the interface's own list decides
  EXPECT_TRUE(IsSmppRejectErrorCode("SMPP - B", 0x58));   // no list of its own: [PARLEN]
  EXPECT_TRUE(IsSmppRejectErrorCode("", 0x58));
  EXPECT_TRUE(IsUcpRejectErrorCode("UCP - U", 17));  // empty own value: [PARLEN]
  EXPECT_TRUE(IsCimdRejectErrorCode("CIMD - C", 100));
  EXPECT_FALSE(IsCimdRejectErrorCode("CIMD - C", -1));
  // This interface has no section and the [PARLEN] list is empty, and an empty list rejects
  // nothing.
  EXPECT_FALSE(IsCimdRejectErrorCode("CIMD - D", 100));
}

class ErrorQueueTest : public ::testing::Test {
 protected:
  // A claimed queue file positioned in its middle, as the sending side holds it.
  platform::UniqueFd OpenQueueFile(const std::string& path, const std::string& content) {
    // The file must exist first, because the open below does not create it.
    WriteFile(path, content);
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    // An ASSERT macro returns without a value on failure, so it cannot be used in a function that
    // returns the descriptor.
    EXPECT_TRUE(fd.valid());
    ::lseek(fd.get(), 7, SEEK_SET);
    return fd;
  }

  GatewayHome home_;
};

TEST_F(ErrorQueueTest, FailedMessageIsCopiedBesideItUnlessRetainDaysIsZero) {
  const std::string queue = home_.QueueDir();
  const std::string content = "[SMS]\r\nPhoneNumber=4412\r\nData=hello\r\n";
  struct Case {
    const char* retain;
    bool copied;
  };
  // The setting is judged as a number: "00" switches the copy off like "0", while "07" and an
  // empty value keep it.
  const Case cases[] = {{"", true}, {"7", true}, {"0", false}, {"00", false}, {"07", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retain);
    home_.WriteIni(std::string("[PARLEN]\nErrorQRetainDays=") + c.retain + "\n");
    // The copy of the round before is removed first, or the "0" case would find the one made for
    // "7".
    const std::string path = queue + "A0000001.req";
    ::unlink((queue + "A0000001.ERR").c_str());
    platform::UniqueFd fd = OpenQueueFile(path, content);
    CopyToErrorQueue(fd.get(), path);
    EXPECT_EQ(Exists(queue + "A0000001.ERR"), c.copied);
    if (c.copied) {
      // The descriptor stands at offset 7, so a full match shows that the copy starts at the
      // beginning of the file.
      EXPECT_EQ(ReadFile(queue + "A0000001.ERR"), content);
    }
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 7);  // the sender's position is kept
  }
}

TEST_F(ErrorQueueTest, CopyReplacesAnOlderLongerCopy) {
  home_.WriteIni("[PARLEN]\n");
  const std::string queue = home_.QueueDir();
  // The old copy has 500 bytes and the new one 22, so a copy written over it without cutting the
  // length would keep a tail of x.
  WriteFile(queue + "B0000002.ERR", std::string(500, 'x'));
  platform::UniqueFd fd = OpenQueueFile(queue + "B0000002.req", "[SMS]\r\nPhoneNumber=1\r\n");
  CopyToErrorQueue(fd.get(), queue + "B0000002.req");
  EXPECT_EQ(ReadFile(queue + "B0000002.ERR"), "[SMS]\r\nPhoneNumber=1\r\n");
}

// The copy is the only record once the original goes: a crash while it is being written leaves
// the earlier copy as it was, and one after its commit made it durable leaves it whole.
TEST_F(ErrorQueueTest, ACrashNeverLeavesAPartialCopyAndLosesNoCommittedOne) {
  using queue_journal::CrashPoint;
  home_.WriteIni("[PARLEN]\n");
  const std::string queue = home_.QueueDir();
  const std::string content =
      "[SMS]\r\nPhoneNumber=4413\r\nData=" + std::string(3000, 'd') + "\r\n";
  struct Case {
    CrashPoint point;
    const char* name;
    const char* expected;  // the copy after the crash and the recovery at the next start
  };
  // The first point lies before the commit, so the older copy must survive. The second lies after
  // it; no older copy exists there, and a null expectation stands for the full new content.
  const Case cases[] = {{CrashPoint::kFileWritten, "C0000001", "older copy"},
                        {CrashPoint::kJournalSynced, "C0000002", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = queue + c.name + ".req";
    const std::string copy = queue + c.name + ".ERR";
    if (c.expected) WriteFile(copy, c.expected);
    platform::UniqueFd fd = OpenQueueFile(path, content);
    // The crash point ends the process that reaches it, so the copy runs in a child, which
    // inherits the open descriptor.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The long interval keeps a checkpoint from coming before the crash, which leaves the
      // committed copy to be restored from the journal.
      queue_journal::SetCheckpointIntervalForTests(3600 * 1000);
      queue_journal::SetCrashPointForTests(c.point);
      CopyToErrorQueue(fd.get(), path);
      // Reached if the crash point did not fire; status 0 then fails the check for 86 below. _exit
      // also skips the exit handlers inherited from the test process.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 86);
    // The parent plays the next start. It has to wait for the child first, or recovery would run
    // while the journal is still being written.
    RecoverQueueJournals();
    EXPECT_EQ(ReadFile(copy), c.expected ? std::string(c.expected) : content);
  }
}

TEST(ErrorQueuePath, ExtensionIsReplacedOrAppended) {
  EXPECT_EQ(ErrorQueuePath("/q/A1.req"), "/q/A1.ERR");
  EXPECT_EQ(ErrorQueuePath("/q/A1"), "/q/A1.ERR");
  // A dot in a directory name is not an extension, so the search must stop at the last slash.
  EXPECT_EQ(ErrorQueuePath("/q.d/alice/A1"), "/q.d/alice/A1.ERR");
  EXPECT_EQ(ErrorQueuePath("/q/SAR-x-1f-2-1.REQ"), "/q/SAR-x-1f-2-1.ERR");
}

TEST(BackupRoutes, BackupTakesOverWhilePrimaryIsInError) {
  GatewayHome home;
  // Three interfaces carry R1, but SMPP - BK is itself marked as the backup for it and must not
  // count as one of its primaries.
  home.WriteIni(
      "[PARLEN]\nModem1=SMPP - P\nModem2=SMPP - Q\nModem3=SMPP - BK\nModem4=UCP - host:5000\n"
      "[SMPP - P]\nRouteName=R1\n"
      "[SMPP - Q]\nRouteName=R1\n"
      "[SMPP - BK]\nRouteName=R1\nBackupForRoute=R1\n");
  const std::string p_error = InterfaceErrorFilePath("SMPP - P");
  const std::string q_error = InterfaceErrorFilePath("SMPP - Q");
  EXPECT_EQ(p_error, home.dir() + "SMPP - P.ERR");
  // The colon of the interface name becomes a dash in the file name.
  EXPECT_EQ(InterfaceErrorFilePath("UCP - host:5000"), home.dir() + "UCP - host-5000.ERR");

  // The primary named as an interface.
  EXPECT_FALSE(IsBackupRouteNeeded("SMPP - P"));
  WriteFile(p_error, "SMPP Failure -- Unable to connect");
  EXPECT_FALSE(IsInterfaceErrorFree("SMPP - P"));
  EXPECT_TRUE(IsBackupRouteNeeded("SMPP - P"));
  EXPECT_TRUE(IsBackupRouteNeeded("smpp - p"));
  WriteFile(p_error, "");  // an emptied file counts as healthy
  EXPECT_FALSE(IsBackupRouteNeeded("SMPP - P"));
  WriteFile(p_error, "down");
  EXPECT_TRUE(IsBackupRouteNeeded("SMPP - P"));
  ::unlink(p_error.c_str());  // the primary logged in again
  EXPECT_FALSE(IsBackupRouteNeeded("SMPP - P"));

  // The primary named as a route carried by two interfaces: idle while either is healthy.
  EXPECT_FALSE(IsBackupRouteNeeded("R1"));
  WriteFile(p_error, "down");
  EXPECT_FALSE(IsBackupRouteNeeded("R1"));
  WriteFile(q_error, "down");
  // SMPP - BK has no error file and also names R1. Had it counted as a healthy primary, the backup
  // would stay idle here.
  EXPECT_TRUE(IsBackupRouteNeeded("R1"));
  ::unlink(p_error.c_str());
  EXPECT_FALSE(IsBackupRouteNeeded("R1"));
  ::unlink(q_error.c_str());

  // A primary that is not configured never needs its backup.
  EXPECT_FALSE(IsBackupRouteNeeded("SMPP - gone"));
  EXPECT_FALSE(IsBackupRouteNeeded(""));
}

TEST(BackupRoutes, ConfiguredInterfacesUpToTheFirstEmptyEntry) {
  GatewayHome home;
  // Modem3 is absent, so the scan ends there and Modem4 is not seen.
  home.WriteIni("[PARLEN]\nModem1=SMPP - P\nModem2=Gsm1\nModem4=SMPP - late\n");
  EXPECT_TRUE(IsConfiguredInterface("SMPP - P"));
  EXPECT_TRUE(IsConfiguredInterface("gsm1"));
  EXPECT_FALSE(IsConfiguredInterface("SMPP - late"));
  // The whole name has to match, apart from case; a prefix is not enough.
  EXPECT_FALSE(IsConfiguredInterface("SMPP"));
}

}  // namespace
