// The debug log page: its switches as the programs read them, its buttons following the log
// files, the writes of an apply, and the launcher for the logs.
#include "control/model/debug_log_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control_test_support.h"

namespace {

using control::DebugLogPage;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Fixture that puts the page on a property sheet with a manual clock, so the page's timer runs
// only when a test advances it. A test writes its settings files, calls Open, changes boxes on the
// page and applies through the sheet, then reads the files back.
class DebugLogPageTest : public control_testing::ControlTest {
 protected:
  // The sheet takes ownership of the page. The raw pointer is taken before the move, and the
  // returned reference must not be used once sheet_ has gone.
  DebugLogPage& Open() {
    control::ProgramSetup setup;
    setup.parlen_ini = parlen_ini();
    auto page = std::make_unique<DebugLogPage>(setup);
    DebugLogPage* raw = page.get();
    sheet_.AddPage(std::move(page));
    sheet_.Create(0);
    return *raw;
  }
  control::ManualClock clock_;
  control::PropertySheet sheet_{"Title", false, clock_, prompter_};
};

// The programs do not share one rule for Debug: On ticks the gateway box, though IsYesValue
// refuses that word.
TEST_F(DebugLogPageTest, SwitchesShowWhatEachProgramWillDo) {
  WriteFile(parlen_ini(), "[PARLEN]\nDebug=On\n");
  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\nDebug=No\n");
  WriteFile(home_ / "WENDRAL.INI", "[WENDRAL]\nDebug=y\n");  // the WAP component wants Yes, On, 1
  DebugLogPage& page = Open();
  EXPECT_TRUE(page.checked(DebugLogPage::kGateway));
  EXPECT_FALSE(page.checked(DebugLogPage::kRelay));
  EXPECT_FALSE(page.checked(DebugLogPage::kWap));
  // Filling the boxes from the files must not count as an edit, or Apply would be enabled on a
  // sheet nobody touched.
  EXPECT_FALSE(sheet_.apply_enabled());
}

TEST_F(DebugLogPageTest, ButtonsEnableWithinFiveSecondsOfTheirLogAppearing) {
  DebugLogPage& page = Open();
  for (int b = 0; b < DebugLogPage::kBoxCount; ++b)
    EXPECT_FALSE(page.button_enabled(static_cast<DebugLogPage::Box>(b)));
  const struct {
    DebugLogPage::Box box;
    const char* log;
  } logs[] = {{DebugLogPage::kGateway, "SMSDEBUG.LOG"},
              {DebugLogPage::kRelay, "TOLVEXDEBUG.LOG"},
              {DebugLogPage::kWap, "WENDRALDEBUG.LOG"}};
  for (const auto& l : logs) {
    WriteFile(home_ / l.log, "line\r\n");
    EXPECT_EQ(page.LogPath(l.box), home_ / l.log);
    // The two steps add up to exactly one timer period, so the next pass of the loop again starts
    // right after a look at the files.
    clock_.Advance(DebugLogPage::kTimerMillis - 1);
    EXPECT_FALSE(page.button_enabled(l.box)) << l.log;  // no look before the timer's step
    clock_.Advance(1);
    EXPECT_TRUE(page.button_enabled(l.box)) << l.log;
    page.OpenLog(l.box);
    ASSERT_FALSE(launcher_.opened.empty());
    EXPECT_EQ(launcher_.opened.back().first, home_ / l.log);
    EXPECT_EQ(launcher_.opened.back().second, home_.dir());
  }
  // The button follows the file both ways: it is disabled again at the first look after the log is
  // gone.
  ASSERT_EQ(::unlink((home_ / "SMSDEBUG.LOG").c_str()), 0);
  clock_.Advance(DebugLogPage::kTimerMillis);
  EXPECT_FALSE(page.button_enabled(DebugLogPage::kGateway));
}

TEST_F(DebugLogPageTest, ClearedBoxDeletesTheKeyAndATickedOneWritesYes) {
  // This file ends its lines with CRLF and the other two with LF, so the apply must also keep each
  // file's own line ending.
  WriteFile(parlen_ini(), "[PARLEN]\r\nModem1=SMPP - a\r\nDebug=Yes\r\nDebugMaxSize=10\r\n");
  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\nDebug=On\nWebPort=8080\n");
  WriteFile(home_ / "WENDRAL.INI", "[WENDRAL]\nDialProgram=pppd\n");
  DebugLogPage& page = Open();
  page.SetChecked(DebugLogPage::kGateway, false);
  page.SetChecked(DebugLogPage::kRelay, false);
  page.SetChecked(DebugLogPage::kWap, true);
  EXPECT_TRUE(sheet_.apply_enabled());
  EXPECT_TRUE(control::Program().unsaved_changes);
  ASSERT_TRUE(sheet_.Apply());
  // Only the key named exactly Debug goes; DebugMaxSize, which begins with the same letters,
  // stays.
  EXPECT_EQ(ReadFile(parlen_ini()), "[PARLEN]\r\nModem1=SMPP - a\r\nDebugMaxSize=10\r\n");
  EXPECT_EQ(ReadFile(home_ / "TOLVEX.INI"), "[TOLVEX]\nWebPort=8080\n");
  EXPECT_EQ(ReadFile(home_ / "WENDRAL.INI"), "[WENDRAL]\nDialProgram=pppd\nDebug=Yes\n");

  // A box the user did not touch is not written again: a change made meanwhile stays.
  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\nDebug=Yes\n");
  // Since the last apply only this box has changed. If an apply wrote every box, the cleared relay
  // box would delete the Debug=Yes just put in TOLVEX.INI.
  page.SetChecked(DebugLogPage::kGateway, true);
  ASSERT_TRUE(sheet_.Apply());
  // The key returns at the end of the section, after DebugMaxSize, not at its former place.
  EXPECT_EQ(ReadFile(parlen_ini()),
            "[PARLEN]\r\nModem1=SMPP - a\r\nDebugMaxSize=10\r\nDebug=Yes\r\n");
  EXPECT_EQ(ReadFile(home_ / "TOLVEX.INI"), "[TOLVEX]\nDebug=Yes\n");
}

}  // namespace
