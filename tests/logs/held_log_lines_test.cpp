// The thread's hold of its log lines: which writes of the logs' append step it makes and when,
// and its bounds. Its lines on real files: message_logs_test.cpp.
#include "logs/held_log_lines.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logs/log_append_internal.h"
#include "support/log_test_support.h"

namespace {

using testing_support::FakeSteadyMs;
using testing_support::g_steady_ms;

class HeldLogLinesTest : public ::testing::Test {
 protected:
  // With a fake clock the age bound of a hold is reached when a test moves g_steady_ms, not when
  // the machine happens to be slow.
  void SetUp() override { SetHeldLogLinesClockForTests(FakeSteadyMs); }
  void TearDown() override { SetHeldLogLinesClockForTests(nullptr); }
};

// The writes the append step made, as "<log>:<day>:<account>:<text>", "|" between them.
std::string g_calls;

void Record(int log, const LogFileKey& key, std::string_view text) {
  // The bar goes before each write but the first, so the string neither starts nor ends with one
  // and ByLog can split it without empty parts. The texts used here must not contain a bar
  // themselves.
  if (!g_calls.empty()) g_calls += '|';
  g_calls += std::to_string(log) + ":" + std::to_string(key.day) + ":" + std::string(key.account) +
             ":" + std::string(text);
}
// Append passes the same key for both logs, so the writer function is what tells the held lines of
// one log from those of the other.
void WriteLog1(const LogFileKey& key, std::string_view text) {
  Record(1, key, text);
}
void WriteLog2(const LogFileKey& key, std::string_view text) {
  Record(2, key, text);
}

// The writes of each log in their order; the order between logs is not kept.
std::map<char, std::vector<std::string>> ByLog(const std::string& calls) {
  // The key is the first character of a write, which works as long as log numbers have one digit.
  // An empty string gives an empty map, which is what a step without writes is compared with.
  std::map<char, std::vector<std::string>> logs;
  size_t from = 0;
  while (from < calls.size()) {
    size_t bar = calls.find('|', from);
    // The last write has no bar after it, so the end of the string stands in for one; from then
    // passes the end and the loop stops.
    if (bar == std::string::npos) bar = calls.size();
    logs[calls[from]].push_back(calls.substr(from, bar - from));
    from = bar + 1;
  }
  return logs;
}

void Append(int log, int day, std::string_view account, std::string_view text,
            bool may_hold = true) {
  AppendLogLines(log == 1 ? WriteLog1 : WriteLog2, LogFileKey{2024, 2, day, account}, text,
                 may_hold);
}

TEST_F(HeldLogLinesTest, WritesEachLogsFileOnceAndInOrder) {
  enum Kind { kOpen, kClose, kLine, kLineNow, kWriteHeld };
  struct Step {
    Kind kind;
    int log = 1;
    int day = 29;
    const char* account = "";
    const char* text = "";
    const char* calls = "";  // the writes this step led to
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // Each log holds lines for one file at a time. In the case with two accounts, bob's "a" waits
  // until carol's "b" arrives, "b" waits until bob's "c" arrives, and "c" goes out when the hold
  // closes. A change of file in one log leaves the other log's lines held, as "x" shows in the
  // case with a new day.
  const Case cases[] = {
      {"without a hold each line is written at once",
       {{kLine, 1, 29, "", "a", "1:29::a"}, {kLine, 1, 29, "", "b", "1:29::b"}}},
      {"the end of the hold writes each log's lines in one write",
       {{kOpen},
        {kLine, 2, 29, "", "x"},
        {kLine, 1, 29, "", "a"},
        {kLine, 2, 29, "", "y"},
        {kLine, 1, 29, "", "b"},
        {kClose, 1, 29, "", "", "2:29::xy|1:29::ab"}}},
      {"an inner hold's end writes nothing",
       {{kOpen},
        {kLine, 1, 29, "", "a"},
        {kOpen},
        {kLine, 1, 29, "", "b"},
        {kClose},
        {kLine, 1, 29, "", "c"},
        {kClose, 1, 29, "", "", "1:29::abc"}}},
      {"a new day writes the held lines of the day before",
       {{kOpen},
        {kLine, 1, 29, "", "a"},
        {kLine, 2, 29, "", "x"},
        {kLine, 1, 1, "", "b", "1:29::a"},
        {kLine, 1, 1, "", "c"},
        {kClose, 1, 29, "", "", "2:29::x|1:1::bc"}}},
      {"another account of the log writes the held lines of the first",
       {{kOpen},
        {kLine, 1, 29, "bob", "a"},
        {kLine, 1, 29, "carol", "b", "1:29:bob:a"},
        {kLine, 1, 29, "bob", "c", "1:29:carol:b"},
        {kClose, 1, 29, "", "", "1:29:bob:c"}}},
      {"a line that may not wait goes at once, after the log's held lines only",
       {{kOpen},
        {kLine, 1, 29, "", "a"},
        {kLine, 2, 29, "", "x"},
        {kLineNow, 1, 29, "", "b", "1:29::a|1:29::b"},
        {kLine, 1, 29, "", "c"},
        {kClose, 1, 29, "", "", "2:29::x|1:29::c"}}},
      {"a write of the held lines leaves the hold on",
       {{kOpen},
        {kWriteHeld},
        {kLine, 1, 29, "", "a"},
        {kLine, 2, 29, "", "x"},
        {kWriteHeld, 1, 29, "", "", "1:29::a|2:29::x"},
        {kLine, 1, 29, "", "b"},
        {kClose, 1, 29, "", "", "1:29::b"}}},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    // Holds made by earlier steps stay alive until the step that closes them.
    std::vector<std::unique_ptr<HeldLogLines>> holds;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      switch (s.kind) {
        case kOpen:
          holds.push_back(std::make_unique<HeldLogLines>());
          break;
        case kClose:
          // The newest hold is destroyed first, so nested holds end from the inside out, as they
          // would as local objects.
          holds.pop_back();
          break;
        case kLine:
        case kLineNow:
          // Both kinds of line share this call; kLineNow differs in passing false for may_hold.
          Append(s.log, s.day, s.account, s.text, s.kind == kLine);
          break;
        case kWriteHeld:
          WriteHeldLogLines();
          break;
      }
      // Comparing per log lets "2:29::xy|1:29::ab" match whichever log was written first. The
      // clearing below makes each step answer for its own writes, so one that comes a step early
      // or late fails.
      EXPECT_EQ(ByLog(g_calls), ByLog(s.calls)) << c.what << ", step " << i << ": " << g_calls;
      g_calls.clear();
    }
  }
}

TEST_F(HeldLogLinesTest, BoundsWriteWhatIsHeldWhileTheHoldGoesOn) {
  g_calls.clear();
  HeldLogLines held;
  // 128 lines, over two logs.
  for (int i = 0; i < 127; ++i) Append(i % 2 + 1, 29, "", "l");
  EXPECT_EQ(g_calls, "");
  // The first 127 lines gave 64 to log 1 and 63 to log 2. This one is the 128th in total, which
  // shows that the count runs over both logs together and that reaching it writes both, the new
  // line included.
  Append(2, 29, "", "l");
  EXPECT_EQ(ByLog(g_calls),
            ByLog("1:29::" + std::string(64, 'l') + "|2:29::" + std::string(64, 'l')));
  g_calls.clear();

  // 64 KiB.
  const std::string line(16 * 1024 - 1, 'x');
  for (int i = 0; i < 4; ++i) Append(1, 29, "", line);
  EXPECT_EQ(g_calls, "");
  // Four lines of 16383 bytes make 65532, just under the bound, and these four bytes bring it to
  // exactly 65536. Reaching the bound is enough, and the line that reaches it goes out in the same
  // write.
  Append(1, 29, "", "yyyy");
  EXPECT_EQ(g_calls, "1:29::" + line + line + line + line + "yyyy");
  g_calls.clear();

  // 20 ms: the next line after that writes both.
  Append(1, 29, "", "old");
  // The age counts from the oldest held line. "mid" comes at 19 ms and still waits; "new" comes at
  // 20 ms after "old" and sends all three, though "mid" is then just 1 ms old.
  g_steady_ms += 19;
  Append(1, 29, "", "mid");
  EXPECT_EQ(g_calls, "");
  g_steady_ms += 1;
  Append(1, 29, "", "new");
  EXPECT_EQ(g_calls, "1:29::oldmidnew");
  g_calls.clear();
}

}  // namespace
