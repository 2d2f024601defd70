// SMSOUT, SMSIN and SMSWEB lines: columns and extras, content shown as text or data, the daily
// files, switches, length limits, line breaks inside fields, concurrent writers and held lines.
#include "logs/message_logs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logs/held_log_lines.h"
#include "platform/clock.h"
#include "runtime/debug_log.h"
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

TEST(DcsTest, SevenBitAndUcs2CodingGroups) {
  struct Case {
    uint8_t dcs;
    bool gsm7;
    bool ucs2;
  };
  // Below 0x40, bits 2 and 3 choose the coding: 10 is UCS-2, 01 is 8-bit data, and 00 or 11 counts
  // as 7-bit. So 0x3B (0011 1011) is UCS-2 and 0x3F is 7-bit. From 0xC0 to 0xDF the rows are 7-bit
  // and from 0xE0 to 0xEF UCS-2. From 0xF0 on, bit 2 decides: 0xFB has it clear and is 7-bit, 0xFF
  // has it set and is neither.
  const Case cases[] = {
      {0x00, true, false},  {0x01, true, false},  {0x04, false, false}, {0x08, false, true},
      {0x0C, true, false},  {0x10, true, false},  {0x18, false, true},  {0x3F, true, false},
      {0x3B, false, true},  {0x40, false, false}, {0x48, false, true},  {0x4C, false, false},
      {0xBF, false, false}, {0xC0, true, false},  {0xDF, true, false},  {0xE0, false, true},
      {0xEF, false, true},  {0xF0, true, false},  {0xF1, true, false},  {0xF4, false, false},
      {0xF5, false, false}, {0xFB, true, false},  {0xFF, false, false},
  };
  for (const Case& c : cases) {
    // The conversion to int makes a failure show the number; a uint8_t would be printed as a
    // character.
    EXPECT_EQ(IsDcsGsm7Bit(c.dcs), c.gsm7) << std::hex << int{c.dcs};
    EXPECT_EQ(IsDcsUcs2(c.dcs), c.ucs2) << std::hex << int{c.dcs};
  }
}

class MessageLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are shared by the whole process and tests here change them freely, so the full
    // record is copied now and put back in TearDown.
    saved_ = Settings();
    Settings().debug = false;
    // One second before midnight on a leap day, in local time, so a test can reach the next day's
    // file by setting the clock to 1 March.
    g_now = LocalSeconds(2024, 2, 29, 23, 59, 59);
    SetMessageLogClockForTests(FakeNow);
    SetHeldLogLinesClockForTests(FakeSteadyMs);
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the logs are closed while the
    // temporary home they lie in still exists.
    CloseOutLog();
    CloseInLog();
    CloseWebLog();
    SetMessageLogClockForTests(nullptr);
    SetHeldLogLinesClockForTests(nullptr);
    Settings() = saved_;
  }
  std::string Log(const char* name) const { return ReadFile(home_.dir() + name); }

  TempDir home_;
  // Members are initialised in the order of their declaration, so env_ must stay below home_,
  // whose path it takes.
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

TEST_F(MessageLogsTest, LinesWithoutExtrasHaveExactlyTheGivenColumns) {
  LogOutMessage("Q0000001.req", "", "+4912345", "OK -- SMPP - a");
  LogOutMessage("System", "", "SMPP - a", "SMPP Failure -- General Socket Error");
  LogInMessage("+4912345", "", "");
  LogWebMessage("127.0.0.1", "bob", "Q0000002.req", "Binary");
  EXPECT_EQ(Log("SMSOUT-20240229.LOG"),
            "2024-02-29 23:59:59,Q0000001.req,,+4912345,OK -- SMPP - a\r\n"
            "2024-02-29 23:59:59,System,,SMPP - a,SMPP Failure -- General Socket Error\r\n");
  EXPECT_EQ(Log("SMSIN-20240229.LOG"), "2024-02-29 23:59:59,+4912345,\r\n");
  EXPECT_EQ(Log("SMSWEB-20240229.LOG"),
            "2024-02-29 23:59:59,127.0.0.1,bob,Q0000002.req,Binary\r\n");
  std::string first = Lines(Log("SMSOUT-20240229.LOG"))[0];
  // Five columns need four commas. A fifth would mean that an empty block of extras still leaves
  // its separator behind.
  EXPECT_EQ(std::count(first.begin(), first.end(), ','), 4);

  struct stat st;
  ASSERT_EQ(::stat((home_.dir() + "SMSOUT-20240229.LOG").c_str(), &st), 0);
  // The last three mode bits must be clear: users outside the owner and the group get no access to
  // message logs.
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

// Each line shows the time of its own second, whichever of its fields changed since the
// line before, the clock set back included.
TEST_F(MessageLogsTest, EachLineShowsItsOwnTime) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* shown;
  };
  // From one row to the next mostly a single field of the time moves, so a part wrongly kept from
  // the line before shows up in the row that changed it. The second row repeats the first, and the
  // sixth goes back by over an hour.
  const Case cases[] = {
      {2024, 2, 29, 10, 0, 0, "2024-02-29 10:00:00"},
      {2024, 2, 29, 10, 0, 0, "2024-02-29 10:00:00"},
      {2024, 2, 29, 10, 0, 1, "2024-02-29 10:00:01"},
      {2024, 2, 29, 10, 1, 1, "2024-02-29 10:01:01"},
      {2024, 2, 29, 11, 1, 1, "2024-02-29 11:01:01"},
      {2024, 2, 29, 10, 0, 0, "2024-02-29 10:00:00"},
      {2024, 3, 29, 10, 0, 0, "2024-03-29 10:00:00"},
      {2025, 3, 29, 10, 0, 0, "2025-03-29 10:00:00"},
      {2025, 3, 28, 10, 0, 0, "2025-03-28 10:00:00"},
  };
  for (const Case& c : cases) {
    g_now = LocalSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second);
    LogOutMessage("Q1.req", "", "+4912345", "OK -- If");
    CloseOutLog();
    char name[32];
    std::snprintf(name, sizeof name, "SMSOUT-%04d%02d%02d.LOG", c.year, c.month, c.day);
    const std::vector<std::string> lines = Lines(Log(name));
    ASSERT_FALSE(lines.empty()) << c.shown;
    // The first six rows share the file of 29 February, so it already has lines of earlier rows
    // and the new one is the last.
    EXPECT_EQ(lines.back(), std::string(c.shown) + ",Q1.req,,+4912345,OK -- If") << c.shown;
  }
}

TEST_F(MessageLogsTest, ExtrasComeInTheirOrderWhenPresent) {
  // The order of the extras is not that of the arguments: the sender is passed last but is shown
  // right after the submitting user. For incoming messages the content comes first, and the
  // recipient and receipt ids follow it. DCS F5 is no text coding, so the data stays in hex.
  LogOutMessage("Q1.req", "web", "+222", "OK -- If", true, 0x7F, 0xF5, "050003AA0201", "0102FF",
                "bob", "smsc-9", "+111");
  // A zero PID or DCS and an empty string leave their items out altogether, with no empty "PID="
  // in the line.
  LogOutMessage("Q2.req", "", "+222", "OK -- If", false, 0, 0, "", "", "", "smsc-10");
  LogInMessage("+111", "If", "+222", true, 0x41, 0xF5, "0605040B8423F0", "0102FF", "r-2", "r-1");
  LogInMessage("+111", "If", "", false, 0, 0, "", "", "", "r-1");
  EXPECT_EQ(Log("SMSOUT-20240229.LOG"),
            "2024-02-29 23:59:59,Q1.req,web,+222,OK -- If,SubmitUser=bob;Sender=+111;"
            "SMSCMsgId=smsc-9;Binary=1;PID=7F;DCS=F5;UDH=050003AA0201;Data=0102FF\r\n"
            "2024-02-29 23:59:59,Q2.req,,+222,OK -- If,SMSCMsgId=smsc-10\r\n");
  EXPECT_EQ(Log("SMSIN-20240229.LOG"),
            "2024-02-29 23:59:59,+111,If,Binary=1;PID=41;DCS=F5;UDH=0605040B8423F0;Data=0102FF;"
            "Recip=+222;SMSCReceiptMsgId=r-2;SMSCReceiptMsgIdOrig=r-1\r\n"
            "2024-02-29 23:59:59,+111,If,SMSCReceiptMsgIdOrig=r-1\r\n");
}

TEST_F(MessageLogsTest, BinaryDataWithATextCodingIsShownAsText) {
  struct Case {
    const char* what;
    bool binary;
    uint8_t dcs;
    const char* data;
    const char* content;  // the content items of the line
  };
  // Binary data is decoded when its DCS says 7-bit or UCS-2, and Binary=1 then disappears along
  // with the hex. In E834 the low seven bits of E8 are 68, "h"; its top bit joins the low six bits
  // of 34 to make 69, "i". In the last row the binary flag is off, so the text is taken as it is
  // although F5 is no text coding.
  const Case cases[] = {
      {"8-bit class 1 (bit 2 set)", true, 0xF5, "48690A", "Binary=1;DCS=F5;Data=48690A"},
      {"7-bit class 1", true, 0xF1, "E834", "DCS=F1;Text=\"hi\""},
      {"UCS-2", true, 0x08, "00480069", "DCS=8;Text=\"Hi\""},
      {"bits 2-3 both set is 7-bit", true, 0x0C, "E834", "DCS=C;Text=\"hi\""},
      {"general 8-bit", true, 0x04, "E834", "Binary=1;DCS=4;Data=E834"},
      {"7-bit default coding", true, 0x00, "E834", "Text=\"hi\""},
      {"text as given", false, 0xF5, "plain text", "DCS=F5;Text=\"plain text\""},
  };
  for (const Case& c : cases) {
    // The files are closed before they are unlinked. A log that kept its descriptor would go on
    // writing into the removed file, and the reads below would find nothing.
    CloseOutLog();
    CloseInLog();
    ::unlink((home_.dir() + "SMSOUT-20240229.LOG").c_str());
    ::unlink((home_.dir() + "SMSIN-20240229.LOG").c_str());
    LogOutMessage("Q.req", "", "+2", "OK", c.binary, 0, c.dcs, "", c.data);
    LogInMessage("+1", "If", "+2", c.binary, 0, c.dcs, "", c.data);
    EXPECT_EQ(Log("SMSOUT-20240229.LOG"),
              std::string("2024-02-29 23:59:59,Q.req,,+2,OK,") + c.content + "\r\n")
        << c.what;
    // The content items are the same as in SMSOUT, but here the recipient comes after them.
    EXPECT_EQ(Log("SMSIN-20240229.LOG"),
              std::string("2024-02-29 23:59:59,+1,If,") + c.content + ";Recip=+2\r\n")
        << c.what;
  }
}

TEST_F(MessageLogsTest, ExcludedDetailsLeaveTheAddressesAndIds) {
  // The switch removes the whole content group, so PID, DCS, UDH and the Binary mark go as well as
  // the text or data.
  Settings().exclude_sms_details_from_log = true;
  LogOutMessage("Q1.req", "", "+222", "OK", true, 0x7F, 0xF5, "0500", "0102", "bob", "m1", "+111");
  LogInMessage("+111", "If", "+222", false, 0x7F, 0xF1, "0500", "hello", "r-2", "r-1");
  EXPECT_EQ(Log("SMSOUT-20240229.LOG"),
            "2024-02-29 23:59:59,Q1.req,,+222,OK,SubmitUser=bob;Sender=+111;SMSCMsgId=m1\r\n");
  EXPECT_EQ(Log("SMSIN-20240229.LOG"),
            "2024-02-29 23:59:59,+111,If,Recip=+222;SMSCReceiptMsgId=r-2;"
            "SMSCReceiptMsgIdOrig=r-1\r\n");
}

TEST_F(MessageLogsTest, EachLineGoesIntoTheFileOfItsDate) {
  // Opening creates the day's file before any line is logged.
  ASSERT_TRUE(OpenOutLog());
  EXPECT_TRUE(Exists(home_.dir() + "SMSOUT-20240229.LOG"));
  LogOutMessage("a", "", "", "before midnight");
  g_now = LocalSeconds(2024, 3, 1, 0, 0, 0);
  LogOutMessage("b", "", "", "after midnight");
  LogWebMessage("c", "", "", "");
  // The same day of the next month is another day.
  g_now = LocalSeconds(2024, 4, 1, 8, 0, 0);
  LogOutMessage("d", "", "", "a month later");

  EXPECT_EQ(Log("SMSOUT-20240229.LOG"), "2024-02-29 23:59:59,a,,,before midnight\r\n");
  EXPECT_EQ(Log("SMSOUT-20240301.LOG"), "2024-03-01 00:00:00,b,,,after midnight\r\n");
  EXPECT_EQ(Log("SMSWEB-20240301.LOG"), "2024-03-01 00:00:00,c,,,\r\n");
  EXPECT_EQ(Log("SMSOUT-20240401.LOG"), "2024-04-01 08:00:00,d,,,a month later\r\n");

  // Closed at shutdown; a line after a reopen is appended to the existing file.
  CloseOutLog();
  ASSERT_TRUE(OpenOutLog());
  LogOutMessage("e", "", "", "");
  // This text gets no time and no line end added, so the caller supplies the CRLF; the file is
  // still chosen by the date of the clock.
  WriteInLog("raw line\r\n");
  EXPECT_EQ(Log("SMSOUT-20240401.LOG"),
            "2024-04-01 08:00:00,d,,,a month later\r\n2024-04-01 08:00:00,e,,,\r\n");
  EXPECT_EQ(Log("SMSIN-20240401.LOG"), "raw line\r\n");
}

// Held lines reach their files only when the outermost holder ends, in their order, each in the
// file of its own date; lines of other threads are not held, nor SMSOUT lines under FlushOutLog,
// which still come after the SMSOUT lines held before them.
TEST_F(MessageLogsTest, HeldLinesAreWrittenTogetherWhenTheHoldEnds) {
  {
    HeldLogLines outer;
    LogWebMessage("a", "bob", "Q1.req", "Text");
    {
      HeldLogLines inner;
      LogWebMessage("b", "bob", "Q2.req", "Text");
    }
    LogOutMessage("Q1.req", "", "+49", "held");
    LogInMessage("+49", "If", "");
    // Joined at once, so the line of the other thread is surely logged before the checks below. It
    // reaches the file ahead of "a" and "b", which were logged earlier but are still held by this
    // thread.
    std::thread([] { LogWebMessage("other", "thread", "", ""); }).join();
    EXPECT_FALSE(Exists(home_.dir() + "SMSOUT-20240229.LOG"));
    EXPECT_FALSE(Exists(home_.dir() + "SMSIN-20240229.LOG"));
    EXPECT_EQ(Log("SMSWEB-20240229.LOG"), "2024-02-29 23:59:59,other,thread,,\r\n");
    // With the switch on, an SMSOUT line may not wait. It first pushes out the held "Q1.req" line,
    // so the file keeps the order of logging, while the held SMSIN line stays where it is.
    Settings().flush_out_log = true;
    LogOutMessage("Q2.req", "", "+49", "flushed");
    EXPECT_EQ(Log("SMSOUT-20240229.LOG"),
              "2024-02-29 23:59:59,Q1.req,,+49,held\r\n"
              "2024-02-29 23:59:59,Q2.req,,+49,flushed\r\n");
    Settings().flush_out_log = false;
    g_now = LocalSeconds(2024, 3, 1, 0, 0, 0);
    LogWebMessage("c", "bob", "Q3.req", "Binary");
    // The next day's line sent the held ones of the day before into their file.
    EXPECT_EQ(Lines(Log("SMSWEB-20240229.LOG")).size(), 3u);
    EXPECT_FALSE(Exists(home_.dir() + "SMSWEB-20240301.LOG"));
  }
  EXPECT_EQ(Log("SMSWEB-20240229.LOG"),
            "2024-02-29 23:59:59,other,thread,,\r\n"
            "2024-02-29 23:59:59,a,bob,Q1.req,Text\r\n"
            "2024-02-29 23:59:59,b,bob,Q2.req,Text\r\n");
  EXPECT_EQ(Log("SMSWEB-20240301.LOG"), "2024-03-01 00:00:00,c,bob,Q3.req,Binary\r\n");
  EXPECT_EQ(Log("SMSIN-20240229.LOG"), "2024-02-29 23:59:59,+49,If\r\n");
  // With the hold gone, a line is written straight away again and joins "c" in the file.
  LogWebMessage("d", "", "", "");
  EXPECT_EQ(Lines(Log("SMSWEB-20240301.LOG")).size(), 2u);
}

// A process that dies in a hold loses the lines it held then, and only those; no line is cut.
TEST_F(MessageLogsTest, ACrashInAHoldLosesOnlyTheHeldLines) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HeldLogLines held;
    LogOutMessage("written-1", "", "", "OK");
    LogOutMessage("written-2", "", "", "OK");
    // From here the two lines above belong to the file, while the hold goes on for the line after
    // it. SIGKILL cannot be caught, so no destructor or exit handler gets a chance to write that
    // last line.
    WriteHeldLogLines();
    LogOutMessage("held", "", "", "OK");
    ::raise(SIGKILL);
    // Should raise ever return, this keeps the child from running on into the parent's checks; the
    // parent would then see a normal exit and fail at WIFSIGNALED.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Log("SMSOUT-20240229.LOG"),
            "2024-02-29 23:59:59,written-1,,,OK\r\n2024-02-29 23:59:59,written-2,,,OK\r\n");
}

TEST_F(MessageLogsTest, SwitchedOffLogsWriteNothing) {
  Settings().disable_out_log = true;
  Settings().disable_in_log = true;
  Settings().disable_web_log = true;
  LogOutMessage("a", "b", "c", "d");
  LogInMessage("a", "b", "c");
  LogWebMessage("a", "b", "c", "d");
  // A missing file shows more than an empty one would: a log that is switched off is not even
  // created.
  EXPECT_FALSE(Exists(home_.dir() + "SMSOUT-20240229.LOG"));
  EXPECT_FALSE(Exists(home_.dir() + "SMSIN-20240229.LOG"));
  EXPECT_FALSE(Exists(home_.dir() + "SMSWEB-20240229.LOG"));
}

TEST_F(MessageLogsTest, LineBreaksAndNulsInsideFieldsAreEscaped) {
  // The length is given because a string built from the literal alone would end at the NUL.
  const std::string nul("x\0y", 3);
  // Unescaped, the rest of this name would begin a line of its own with a believable time in
  // front. Escaping keeps one message on one line, whatever its fields contain.
  LogOutMessage("Q.req\r\n2024-01-01 00:00:00,forged", nul, "+2", "OK", false, 0, 0, "",
                "line 1\r\nline 2", "bob\n");
  // The line break is hidden in the UCS-2 data: 000A0041 decodes to a line feed and "A". Seeing \n
  // in the log proves that escaping happens after decoding.
  LogInMessage("+1\r", "If", "+2\n", true, 0, 0x08, "", "000A0041");
  LogWebMessage("127.0.0.1", "bob\r\nfake", "Q.req", "Text");
  EXPECT_EQ(Log("SMSOUT-20240229.LOG"),
            "2024-02-29 23:59:59,Q.req\\r\\n2024-01-01 00:00:00,forged,x\\0y,+2,OK,"
            "SubmitUser=bob\\n;Text=\"line 1\\r\\nline 2\"\r\n");
  EXPECT_EQ(Log("SMSIN-20240229.LOG"),
            "2024-02-29 23:59:59,+1\\r,If,DCS=8;Text=\"\\nA\";Recip=+2\\n\r\n");
  EXPECT_EQ(Log("SMSWEB-20240229.LOG"),
            "2024-02-29 23:59:59,127.0.0.1,bob\\r\\nfake,Q.req,Text\r\n");
}

TEST_F(MessageLogsTest, LongFieldsAreCutAtTheirLimits) {
  const std::string long_text(3000, 'x');
  LogOutMessage("Q.req", "", "+2", "OK", false, 0, 0, "", long_text, long_text);
  LogOutMessage(long_text, "", "", "");
  LogWebMessage("127.0.0.1", long_text, "Q.req", "Text");
  std::vector<std::string> out = Lines(Log("SMSOUT-20240229.LOG"));
  ASSERT_EQ(out.size(), 2u);
  // The limit of 1023 holds for each item and includes its label: "SubmitUser=" takes 11, leaving
  // 1012 characters, and Text=" takes 6, leaving 1017. The closing quote falls to the cut as well.
  EXPECT_EQ(out[0], "2024-02-29 23:59:59,Q.req,,+2,OK,SubmitUser=" + std::string(1023 - 11, 'x') +
                        ";Text=\"" + std::string(1023 - 6, 'x'));
  // The leading columns have a limit of 1023 too. The time and its comma take 20, so 1003
  // characters of the name remain and the columns after it are lost, but the line end is still
  // written.
  EXPECT_EQ(out[1], "2024-02-29 23:59:59," + std::string(1023 - 20, 'x'));
  std::string web = Log("SMSWEB-20240229.LOG");
  // For SMSWEB the 1023 cover the whole line with its CRLF, so the visible text ends after 1021
  // characters.
  EXPECT_EQ(web.size(), 1023u);
  EXPECT_EQ(web.substr(0, 40), "2024-02-29 23:59:59,127.0.0.1," + std::string(10, 'x'));
  EXPECT_EQ(web.substr(1021), "\r\n");
}

// Each line whole and each thread's lines in their order, also from threads that hold their
// lines (each past the bounds of a hold many times, and writing them now and then).
TEST_F(MessageLogsTest, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  for (bool hold : {false, true}) {
    CloseOutLog();
    ::unlink((home_.dir() + "SMSOUT-20240229.LOG").c_str());
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i, hold] {
        // Each thread has its own letter and its own length, from 200 to 550, so a piece of
        // another thread's line changes either the letters or the length.
        const std::string text(200 + i * 50, static_cast<char>('a' + i));
        // A hold belongs to the thread that makes it, so it is built inside the thread. It is
        // destroyed when the lambda returns, and its last lines are therefore in the file before
        // join comes back.
        std::optional<HeldLogLines> held;
        if (hold) held.emplace();
        for (int j = 0; j < kPerThread; ++j) {
          LogOutMessage("Q" + std::to_string(i) + "-" + std::to_string(j) + ".req", "", "+2", "OK",
                        false, 0, 0, "", text);
          // This happens after j = 0, 97, 194, 291 and 388, which leaves the last 11 lines for the
          // end of the hold. In the pass without a hold there is nothing waiting to write.
          if (j % 97 == 0) WriteHeldLogLines();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    std::vector<std::string> lines = Lines(Log("SMSOUT-20240229.LOG"));
    ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread}) << hold;
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
      // The time and its comma fill positions 0 to 19 and "Q" is at 20, so the thread number is at
      // 21. One digit is enough for eight threads. The check below must come before i is used as
      // an index.
      int i = line[21] - '0';
      ASSERT_TRUE(i >= 0 && i < kThreads) << line.substr(0, 40);
      // The counter of each thread advances with each of its lines, so a line lost, doubled or out
      // of order fails here. The order between threads is left open.
      const std::string expected = "2024-02-29 23:59:59,Q" + std::to_string(i) + "-" +
                                   std::to_string(next[i]++) + ".req,,+2,OK,Text=\"" +
                                   std::string(200 + i * 50, static_cast<char>('a' + i)) + "\"";
      ASSERT_EQ(line, expected) << hold;
    }
    for (int count : next) EXPECT_EQ(count, kPerThread) << hold;
  }
}

// Everything the write end of a pipe holds now, without waiting.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  // The pipe must be non-blocking: once it is empty, read returns -1 and the loop ends. A blocking
  // read would wait for ever, as the write end is still open.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(MessageLogsTest, WithDebugEchoesReachAPipeAsTheyHappen) {
  // A service manager reads the console through a pipe; nothing may wait in a buffer for exit.
  Settings().debug = true;
  int out_pipe[2], err_pipe[2];
  ASSERT_EQ(::pipe2(out_pipe, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err_pipe, O_NONBLOCK | O_CLOEXEC), 0);
  // Whatever earlier output is still buffered must go to the real console now, or it would turn up
  // in the pipes and spoil the comparison.
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(out_pipe[1], STDOUT_FILENO);
  ::dup2(err_pipe[1], STDERR_FILENO);
  LogOutMessage("Q0000001.req", "", "+4912345", "OK -- SMPP - a");
  LogWebMessage("127.0.0.1", "bob", "Q0000002.req", "Text");
  // Read without flushing stdout first, so the text can be there just because the logging calls
  // flushed it themselves.
  const std::string out = Drain(out_pipe[0]);
  DebugLog("tag", "text");
  const std::string err = Drain(err_pipe[0]);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  for (int fd : {saved_out, saved_err, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
    ::close(fd);
  ResetDebugLogForTests();

  // The checks wait until the real descriptors are back, because the test library reports failures
  // on stdout. The log lines are echoed there with their CRLF, and the debug line goes to stderr.
  EXPECT_EQ(out,
            "2024-02-29 23:59:59,Q0000001.req,,+4912345,OK -- SMPP - a\r\n"
            "2024-02-29 23:59:59,127.0.0.1,bob,Q0000002.req,Text\r\n");
  EXPECT_EQ(err, "tag: text\n");
}

}  // namespace
