// Pictures of the Status page with counters and a red queue, and of the compact Service page.
#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>

#include "control/model/control_test_support.h"
#include "control/model/program_state.h"
#include "control/model/service_control.h"
#include "control/model/sheet_pages.h"
#include "control/qt/qt_clock.h"
#include "control/qt/qt_prompter.h"
#include "control/qt/sheet_dialog.h"
#include "platform/clock.h"
#include "queue/stats_counters.h"
#include "runtime/product_banner.h"
#include "screenshot_support.h"

namespace {

using screenshot_testing::CheckAndSave;
using screenshot_testing::ScreenshotTest;

void ShowFirstPage(const control::ProgramSetup& setup, const std::string& name) {
  control::QtClock clock;
  control::QtPrompter prompter;
  control::PropertySheet sheet(kProductBanner, false, clock, prompter);
  const size_t start = control::AddSheetPages(sheet, setup, "Link");
  control::SheetDialog dialog(sheet, start);
  dialog.resize(620, 640);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  CheckAndSave(dialog, name);
}

TEST_F(ScreenshotTest, StatusAndServicePagesAreDrawnOnARealXServer) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  control::UnbindRelayLibrary();
  testing_support::WriteFile(parlen_ini(),
                             "[PARLEN]\r\nModem1=Link\r\nAlertEMailQueueSize=10\r\n");
  const platform::LocalTime now = platform::LocalTimeNow();
  std::filesystem::create_directories(home_ / "STATS");
  DailyCounterBuffer counters{};
  for (int back = 0; back < 30; ++back) {
    const int slot = DayOfYearIndex(now.year, now.month, now.day) - back;
    if (slot >= 0) SetDailyCounter(counters, slot, static_cast<uint32_t>(10 + back));
  }
  for (const char* name : {"SMSSUBMIT", "SMSSENT", "MMSIN-USER"})
    testing_support::WriteFile(home_ / ("STATS/" + std::string(name) + "-" +
                                        std::to_string(now.year) + ".CTR"),
                               std::string(counters.begin(), counters.end()));
  control::Program().queued_message_count = 12;

  control::ProgramSetup setup;
  setup.parlen_ini = parlen_ini();
  ShowFirstPage(setup, "status-page");
  setup.status_dialog_enabled = false;
  ShowFirstPage(setup, "service-page");
}

}  // namespace
