// The statistics of an interface: day and month lines from its yearly counter files, as the
// gateway's own counter routines write them.
#include "control/model/link_statistics.h"

#include <gtest/gtest.h>

#include <ctime>

#include "control_test_support.h"
#include "queue/stats_counters.h"

namespace {

using control::LinkStatisticsLines;
using testing_support::WriteFile;

// Writes counter files directly, so that a test can choose years, days and file lengths freely.
class LinkStatisticsTest : public control_testing::ControlTest {
 protected:
  // Day indexes start at 0 for 1 January. A size below the full one cuts the file short; it must
  // not exceed the buffer.
  void WriteYear(const std::string& name, int year, const std::vector<std::pair<int, uint32_t>>& days,
                 size_t size = kDailyCounterFileSize) {
    // Days not named stay 0, and a day with a count of 0 gets no line.
    DailyCounterBuffer buffer{};
    for (auto [index, count] : days) SetDailyCounter(buffer, index, count);
    WriteFile(GetNamedCounterPathForYear(name, year),
              std::string(reinterpret_cast<const char*>(buffer.data()), size));
  }
};

TEST_F(LinkStatisticsTest, LeapDaysMonthTotalsAndShortFiles) {
  // The colon of the name becomes a hyphen, followed by the hyphen before the year.
  EXPECT_EQ(GetNamedCounterPathForYear("COM3:", 2024), home_ / "COM3--2024.CTR");
  // January and February have 31 + 28 = 59 days in a common year, so index 59 is 29 February in
  // 2024 but 1 March in 2023.
  WriteYear("COM3:", 2024, {{59, 7}});
  WriteYear("COM3:", 2023, {{59, 2}, {0, 1}, {364, 4}});
  // A short file of 2022: 40 days, the 32nd (1 February) counted.
  WriteYear("COM3:", 2022, {{31, 5}}, 40 * 4);
  // Days come out in date order whatever order they were set in, and each month with a count
  // closes with its total. The year 2025 has no file and adds nothing. Stopping at 2023 drops the
  // two lines of 2024, which leaves 8 of the 10.
  EXPECT_EQ(LinkStatisticsLines("COM3:", 2025),
            (std::vector<std::string>{
                "February 1, 2022\t5 messages", "   TOTAL - February 2022\t5 messages",
                "January 1, 2023\t1 messages", "   TOTAL - January 2023\t1 messages",
                "March 1, 2023\t2 messages", "   TOTAL - March 2023\t2 messages",
                "December 31, 2023\t4 messages", "   TOTAL - December 2023\t4 messages",
                "February 29, 2024\t7 messages", "   TOTAL - February 2024\t7 messages"}));
  // The last year asked for bounds the walk; another interface has no files.
  EXPECT_EQ(LinkStatisticsLines("COM3:", 2023).size(), 8u);
  EXPECT_TRUE(LinkStatisticsLines("SMPP - 127.0.0.1:2775", 2025).empty());
}

TEST_F(LinkStatisticsTest, FiguresAreThoseTheGatewayCounted) {
  const std::string name = "SMPP - 127.0.0.1:2775";
  for (int i = 0; i < 3; ++i) AddNamedDailyCounter(name, 1);
  // The counts must be in the file before the statistics read it.
  FlushNamedCounters();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::vector<std::string> lines = LinkStatisticsLines(name);
  // All three messages fall on one day, which gives one day line and one month total.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(", " + std::to_string(local.tm_year + 1900) + "\t3 messages"),
            std::string::npos)
      << lines[0];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[1].rfind("   TOTAL - ", 0), 0u);
  EXPECT_NE(lines[1].find("\t3 messages"), std::string::npos);
}

}  // namespace
