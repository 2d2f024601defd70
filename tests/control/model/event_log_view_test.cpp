// The event viewer against a real EVENTLOG.LOG in a throw-away data root, written by the
// services' own event routine and by hand where a line must be odd.
#include "control/model/event_log_view.h"

#include <gtest/gtest.h>

#include <string>

#include "control_test_support.h"
#include "logs/event_log.h"

namespace {

using control::EventLogViewer;
using control::FormatEventLine;
using control::PromptAnswer;

// The tests write, by hand or through ReportEventLog, the same file the viewer reads, and compare
// its lines, its byte position and the questions it asked.
class EventLogViewTest : public control_testing::ControlTest {
 protected:
  // Asking the viewer for the path keeps hand-written lines and the viewer on one file.
  std::string log() const { return EventLogViewer::LogPath(); }
};

// A line has four fields parted by tabs: time, type, source and text. The source decides whether
// it is shown and is compared without regard to case; an unknown type is shown as Info, and a
// closing carriage return is dropped.
TEST(EventLogLineTest, OnlyTheServicesLinesAreShownWithTheirType) {
  struct Case {
    const char* line;
    const char* shown;  // nullptr: not shown
  };
  const Case cases[] = {
      {"2026-12-29 01:02:03\tError\tDaviziVOV\tModem failed\r", "2026-12-29 01:02:03 - Error: Modem failed"},
      {"2026-12-29 01:02:03\tWarning\tdavizivov\tQueue large", "2026-12-29 01:02:03 - Warning: Queue large"},
      {"2026-12-29 01:02:03\tInformation\tDaviziVOV\tStarted", "2026-12-29 01:02:03 - Info: Started"},
      {"2026-12-29 01:02:03\tAudit\tDaviziVOV\tOdd type", "2026-12-29 01:02:03 - Info: Odd type"},
      // A time that is not one is left out, the event is kept.
      {"yesterday\tError\tDaviziVOV\tx", "Error: x"},
      {"2026-12-29 01:02:03\tError\tOtherApp\tnot ours", nullptr},
      {"no tabs at all", nullptr},
      {"2026-12-29 01:02:03\tError\tDaviziVOV", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto shown = FormatEventLine(c.line);
    if (c.shown == nullptr) {
      EXPECT_FALSE(shown.has_value());
    } else {
      ASSERT_TRUE(shown.has_value());
      EXPECT_EQ(*shown, c.shown);
    }
  }
  // An overlong line is cut on a character boundary.
  std::string text;
  // The shown prefix, time and "Error: " included, takes 29 bytes and the text 3000, so the cut
  // falls inside the text. As 29 is odd, an even limit would split a character, and the cut must
  // then be one byte shorter than the limit.
  for (int i = 0; i < 1500; ++i) text += "\xc3\xa9";  // two bytes each
  const auto cut = FormatEventLine("2026-12-29 01:02:03\tError\tDaviziVOV\t" + text);
  ASSERT_TRUE(cut.has_value());
  EXPECT_LE(cut->size(), EventLogViewer::kMaxLineBytes);
  EXPECT_GE(cut->size(), EventLogViewer::kMaxLineBytes - 1);
  // Ending on both bytes of the character shows that no half of one was left behind.
  EXPECT_EQ(cut->substr(cut->size() - 2), "\xc3\xa9");
}

TEST_F(EventLogViewTest, NewestFirstReadOnFromTheLastRefreshAndAfterAShrink) {
  testing_support::WriteFile(log(),
                             "2026-12-28 10:00:00\tInformation\tDaviziVOV\tfirst\r\n"
                             "2026-12-28 10:00:01\tError\tOtherApp\tforeign\r\n"
                             "2026-12-28 10:00:02\tError\tDaviziVOV\tsecond\r\n");
  EventLogViewer viewer(prompter_);
  int refreshed = 0;
  viewer.on_refresh = [&] { ++refreshed; };
  viewer.Open();
  EXPECT_EQ(viewer.Lines(), (std::vector<std::string>{"2026-12-28 10:00:02 - Error: second",
                                                      "2026-12-28 10:00:00 - Info: first"}));
  // The position is a byte offset into the file, so lines that are not shown count towards it too.
  const uint64_t whole = testing_support::ReadFile(log()).size();
  EXPECT_EQ(viewer.next_offset(), whole);
  EXPECT_EQ(refreshed, 1);

  // A foreign line still moves the position on; a line without its end waits.
  const std::string foreign = "2026-12-28 10:00:03\tError\tOtherApp\tforeign\r\n";
  const std::string half = "2026-12-28 10:00:04\tWarning\tDaviziVOV\thal";
  // Writing the old content plus more stands for an append: the bytes before the viewer's position
  // do not change.
  testing_support::WriteFile(log(), testing_support::ReadFile(log()) + foreign + half);
  viewer.Refresh();
  EXPECT_EQ(viewer.line_count(), 2u);
  // The position stops at the start of the half line, so that the next refresh reads that line
  // again from its first byte.
  EXPECT_EQ(viewer.next_offset(), whole + foreign.size());
  // No shown line was added, so the callback stays silent although the position moved.
  EXPECT_EQ(refreshed, 1);
  testing_support::WriteFile(log(), testing_support::ReadFile(log()) + "f\r\n");
  viewer.Refresh();
  ASSERT_EQ(viewer.line_count(), 3u);
  // The line arrives as one event, "hal" and "f" joined, and as the newest it has index 0.
  EXPECT_EQ(viewer.line(0), "2026-12-28 10:00:04 - Warning: half");

  // The services' own routine, as the running gateway writes it.
  ReportEventLog(1, "Gateway line\nwith a break");
  viewer.Refresh();
  ASSERT_EQ(viewer.line_count(), 4u);
  // Type 1 is shown as Error, and the line break in the message has become a space, so one event
  // stays one line. The time is that of the run, hence the search instead of a full comparison.
  EXPECT_NE(viewer.line(0).find(" - Error: Gateway line with a break"), std::string::npos)
      << viewer.line(0);

  // Cleared by someone else: read again from the start.
  testing_support::WriteFile(log(), "2026-12-28 11:00:00\tWarning\tDaviziVOV\tafter\r\n");
  // The file is now shorter than the viewer's position. That makes the viewer drop its old lines
  // and start again at 0.
  viewer.Refresh();
  EXPECT_EQ(viewer.Lines(), (std::vector<std::string>{"2026-12-28 11:00:00 - Warning: after"}));
  EXPECT_TRUE(prompter_.asked.empty());
}

TEST_F(EventLogViewTest, AMissingLogIsEmptyAndAnUnreadableOneSaysSo) {
  EventLogViewer viewer(prompter_);
  // Nothing has been logged in this fresh root, so there is no file; that is an ordinary state and
  // brings no notice.
  viewer.Open();
  EXPECT_EQ(viewer.line_count(), 0u);
  EXPECT_TRUE(prompter_.asked.empty());
  // A directory in its place cannot be read as the log.
  std::filesystem::create_directories(log());
  viewer.Refresh();
  EXPECT_EQ(prompter_.asked, (std::vector<std::string>{"Unable to open event log"}));
}

TEST_F(EventLogViewTest, ClearAsksThenEmptiesListAndFileAndTheNextEventAppears) {
  ReportEventLog(0, "before");
  EventLogViewer viewer(prompter_);
  viewer.Open();
  ASSERT_EQ(viewer.line_count(), 1u);

  // The script is empty here, so the prompter falls back to No for a question that has more than
  // an OK button.
  viewer.Clear();  // answered No
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_EQ(prompter_.asked[0],
            "This will clear all events from the application event log for this system, which "
            "includes events from applications other than DaviziVOV.\r\n\r\nContinue?");
  // A refusal must leave both the list and the file as they were.
  EXPECT_EQ(viewer.line_count(), 1u);
  EXPECT_FALSE(testing_support::ReadFile(log()).empty());

  prompter_.answers.push_back(PromptAnswer::kYes);
  viewer.Clear();
  EXPECT_EQ(viewer.line_count(), 0u);
  // The position has to go back to 0 with the file. Otherwise a log that outgrew the old position
  // before the next refresh would be read from its middle.
  EXPECT_EQ(viewer.next_offset(), 0u);
  // Clearing empties the file but does not remove it.
  EXPECT_TRUE(std::filesystem::exists(log()));
  EXPECT_TRUE(testing_support::ReadFile(log()).empty());

  ReportEventLog(2, "after the clear");
  viewer.Refresh();
  ASSERT_EQ(viewer.line_count(), 1u);
  EXPECT_NE(viewer.line(0).find(" - Warning: after the clear"), std::string::npos);
}

TEST_F(EventLogViewTest, ALogOfManyBlocksIsReadWholeAndTheListIsBounded) {
  std::string text;
  // The events are numbered from 0 to kMaxLines + 4, so five of them do not fit.
  const size_t count = EventLogViewer::kMaxLines + 5;
  // A line takes 44 bytes plus the digits of its number; 48 is only an estimate to spare regrowth.
  text.reserve(count * 48);
  for (size_t i = 0; i < count; ++i)
    text += "2026-12-28 10:00:00\tError\tDaviziVOV\tevent " + std::to_string(i) + "\r\n";
  testing_support::WriteFile(log(), text);
  EventLogViewer viewer(prompter_);
  viewer.Open();
  ASSERT_EQ(viewer.line_count(), EventLogViewer::kMaxLines);
  // Reading goes from the oldest event on and stops when the list is full, so the top line is the
  // last that fitted, not the newest in the file.
  EXPECT_EQ(viewer.line(0), "2026-12-28 10:00:00 - Error: event " +
                                std::to_string(EventLogViewer::kMaxLines - 1));
  // Five events are left over, but the user is told once.
  EXPECT_EQ(prompter_.asked, (std::vector<std::string>{
                                 "Too many events.  Please use Windows Event Log viewer to view "
                                 "all events."}));
  // The position stays at the refused line.
  EXPECT_EQ(viewer.next_offset(), text.find("event " + std::to_string(EventLogViewer::kMaxLines)) -
                                      std::string("2026-12-28 10:00:00\tError\tDaviziVOV\t").size());
}

}  // namespace
