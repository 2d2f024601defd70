// Pictures of the account dialog, the statistics dialog and the two SMPP server dialogs.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QTest>

#include "control/model/control_test_support.h"
#include "control/qt/smpp_clients_view.h"
#include "control/qt/user_dialogs_view.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "queue/account_files.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "screenshot_support.h"

namespace {

using screenshot_testing::CheckAndSave;
using screenshot_testing::ScreenshotTest;

TEST_F(ScreenshotTest, AccountStatisticsAndSmppDialogsAreDrawnOnARealXServer) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  testing_support::WriteFile(parlen_ini(),
                             "[PARLEN]\r\nDefaultMsgLimitPerDay=100\r\nDefaultMsgLimitPerMonth=2000\r\n"
                             "[Inbound SMS Routing]\r\nbob=4477*\r\n");
  UserStoreHandle* store = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
  SMSUserRecord r{};
  SetRecordText(r.user_name, sizeof r.user_name, "bob");
  SetRecordText(r.password, sizeof r.password, "secret");
  SetRecordText(r.full_name, sizeof r.full_name, "Bob Smith");
  r.smpp_login_enabled = 1;
  SetRecordText(r.throttle, sizeof r.throttle, "5/10");
  ASSERT_TRUE(SMSAddUser(store, r));
  ASSERT_TRUE(CreateUserCreditFile("bob"));
  ASSERT_EQ(ApplyUserCreditFile("bob", -42500, kCreditDebit, 1000).result, 42500);
  DailyCounterBuffer buffer{};
  SetDailyCounter(buffer, DayOfYearIndex(2003, 2, 3), 5);
  SetDailyCounter(buffer, DayOfYearIndex(2003, 2, 9), 12);
  SetDailyCounter(buffer, DayOfYearIndex(2003, 3, 1), 3);
  ASSERT_TRUE(platform::MakeDirectories(GetUsersDirectory("bob")));
  testing_support::WriteFile(GetUsersDirectory("bob") + "2003.QTA",
                             std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()));

  {
    control::UserInfoDialog model(r, store);
    control::UserInfoDialogView view(model, nullptr);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    CheckAndSave(view, "user-account");
  }
  {
    control::UserStatsDialogView view("bob", nullptr);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    CheckAndSave(view, "user-statistics");
  }
  {
    control::SmppServerOptionsDialog model;
    control::SmppServerOptionsView view(model, nullptr);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    CheckAndSave(view, "smpp-options");
  }
  {
    const std::string dir = control::SmppActiveUsersDirectory();
    ASSERT_TRUE(platform::MakeDirectories(dir));
    std::vector<platform::UniqueFd> held;
    for (const char* name : {"127.0.0.1-4001-T-bob.FLG", "127.0.0.1-4002-T-bob.FLG",
                             "127.0.0.2-4003-R-bob.FLG", "127.0.0.1-4004-T-eve.FLG"})
      held.push_back(platform::OpenAndHold(dir + name, true));
    control::SmppClientsDialog model;
    control::SmppClientsView view(model, nullptr);
    view.list()->setCurrentRow(0);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    CheckAndSave(view, "smpp-clients");
  }
  SMSCloseUserFile(store);
}

}  // namespace
