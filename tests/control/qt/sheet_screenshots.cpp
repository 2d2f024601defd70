// Pictures of the sheet and of each of its pages, and of the link statistics dialog.
#include <gtest/gtest.h>

#include <QTabWidget>
#include <QTest>
#include <string>

#include "control/model/control_test_support.h"
#include "control/model/sheet_pages.h"
#include "control/qt/link_statistics_dialog.h"
#include "control/qt/qt_clock.h"
#include "control/qt/qt_prompter.h"
#include "control/qt/sheet_dialog.h"
#include "quendal/user_store.h"
#include "queue/stats_counters.h"
#include "runtime/product_banner.h"
#include "screenshot_support.h"

namespace {

using screenshot_testing::CheckAndSave;
using screenshot_testing::ScreenshotTest;

std::string SlotName(control::PageSlot slot) {
  switch (slot) {
    case control::PageSlot::kStatus:
      return "status";
    case control::PageSlot::kService:
      return "service";
    case control::PageSlot::kSmsc:
      return "smsc";
    case control::PageSlot::kWeb:
      return "web";
    case control::PageSlot::kSmsUsers:
      return "sms-users";
    case control::PageSlot::kTwoWay:
      return "two-way";
    case control::PageSlot::kRelay:
      return "relay";
    case control::PageSlot::kSsl:
      return "ssl";
    case control::PageSlot::kDebugLog:
      return "debug-log";
  }
  return "page";
}

TEST_F(ScreenshotTest, SheetAndEveryPageAreDrawnOnARealXServer) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  testing_support::WriteFile(parlen_ini(),
                             "[PARLEN]\nDebug=Yes\nModem1=SMPP - 127.0.0.1:2775\n"
                             "Modem2=UCP - 10.0.0.5:5000\nModem3=COM3:\n");
  testing_support::WriteFile(home_ / "SMSDEBUG.LOG", "x\r\n");
  {
    // Accounts for the SMS Users page to list.
    UserStoreHandle* store = nullptr;
    ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
    for (const char* name : {"alice", "bob", "carol"}) {
      SMSUserRecord r{};
      SetRecordText(r.user_name, sizeof r.user_name, name);
      SetRecordText(r.full_name, sizeof r.full_name, std::string(name) + " (sales)");
      ASSERT_TRUE(SMSAddUser(store, r));
    }
    SMSCloseUserFile(store);
  }
  control::ProgramSetup setup;
  setup.parlen_ini = parlen_ini();
  control::QtClock clock;
  control::QtPrompter prompter;
  control::PropertySheet sheet(kProductBanner, false, clock, prompter);
  const size_t start = control::AddSheetPages(sheet, setup, "");
  control::SheetDialog dialog(sheet, start);
  dialog.resize(560, 420);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  CheckAndSave(dialog, "sheet");
  for (int i = 0; i < dialog.tabs()->count(); ++i) {
    dialog.tabs()->setCurrentIndex(i);
    CheckAndSave(dialog, "page-" + SlotName(sheet.page(static_cast<size_t>(i)).Slot()));
  }

  // The statistics of an interface with two days counted.
  DailyCounterBuffer counters{};
  SetDailyCounter(counters, 59, 12);
  SetDailyCounter(counters, 60, 3);
  testing_support::WriteFile(GetNamedCounterPathForYear("COM3:", 2024),
                             std::string(reinterpret_cast<const char*>(counters.data()),
                                         counters.size()));
  control::LinkStatisticsDialog statistics("COM3:", &dialog);
  statistics.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&statistics));
  CheckAndSave(statistics, "link-statistics");
}

}  // namespace
