// The account and statistics dialogs through their real widgets on Qt's offscreen platform: the
// masked password, enabling that follows the boxes, a refused name keeping the dialog open, and
// the page's Edit and Stats buttons opening them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "control/model/control_test_support.h"
#include "control/model/page_clock.h"
#include "control/model/sms_users_page.h"
#include "control/qt/sms_users_view.h"
#include "control/qt/user_dialogs_view.h"
#include "platform/file_io.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"

namespace {

using control::UserInfoDialog;
using control::UserInfoDialogView;

// Runs fn on the next modal dialog of type T once it shows.
template <typename T, typename Fn>
void OnNextModal(Fn fn) {
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, fn] {
    auto* dialog = dynamic_cast<T*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    fn(dialog);
  });
  poll->start();
}

class UserDialogsViewTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    ASSERT_TRUE(SMSOpenUserFile(&store_, kUserStoreRead | kUserStoreWrite));
  }
  void TearDown() override {
    if (store_) SMSCloseUserFile(store_);
    ControlTest::TearDown();
  }
  static SMSUserRecord Record(const std::string& name) {
    SMSUserRecord r{};
    SetRecordText(r.user_name, sizeof r.user_name, name);
    SetRecordText(r.password, sizeof r.password, "secret");
    return r;
  }
  UserStoreHandle* store_ = nullptr;
  control::ManualClock clock_;
  control::PropertySheet sheet_{"Title", false, clock_, prompter_};
};

TEST_F(UserDialogsViewTest, BoxesEnableTheirFieldsAndOkBuildsTheRecord) {
  SMSUserRecord r = Record("bob");
  ASSERT_TRUE(SMSAddUser(store_, r));
  UserInfoDialog model(r, store_);
  UserInfoDialogView view(model, nullptr);
  view.show();
  auto* password = qobject_cast<QLineEdit*>(view.widget(UserInfoDialog::kPassword));
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(password->text(), "secret");
  auto* smpp = qobject_cast<QCheckBox*>(view.widget(UserInfoDialog::kSmppLogin));
  auto* route = qobject_cast<QCheckBox*>(view.widget(UserInfoDialog::kRoute));
  EXPECT_FALSE(route->isEnabled());
  smpp->click();
  EXPECT_TRUE(route->isEnabled());
  EXPECT_FALSE(view.widget(UserInfoDialog::kRouteAddresses)->isEnabled());
  route->click();
  auto* addresses = qobject_cast<QLineEdit*>(view.widget(UserInfoDialog::kRouteAddresses));
  ASSERT_TRUE(addresses->isEnabled());
  QTest::keyClicks(addresses, "4477*");
  // Without default limits the box stays ticked and disabled.
  EXPECT_FALSE(view.widget(UserInfoDialog::kUseDefault)->isEnabled());
  EXPECT_FALSE(view.widget(UserInfoDialog::kDayLimit)->isEnabled());
  auto* credit = qobject_cast<QCheckBox*>(view.widget(UserInfoDialog::kCredit));
  credit->click();
  auto* add = qobject_cast<QLineEdit*>(view.widget(UserInfoDialog::kCreditsToAdd));
  ASSERT_TRUE(add->isEnabled());
  QTest::keyClicks(add, "2.5");
  qobject_cast<QComboBox*>(view.widget(UserInfoDialog::kWebMenu))->setCurrentIndex(1);
  view.accept();
  EXPECT_EQ(view.result(), QDialog::Accepted);
  EXPECT_EQ(int{view.record().smpp_login_enabled}, 1);
  EXPECT_EQ(int{view.record().web_menu_option}, 177);
  EXPECT_EQ(control::CheckCreditLimit("bob", nullptr, 0, true), 2500);
  quendal::IniFlushCache();
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "Inbound SMS Routing", "bob", ""), "4477*");
}

TEST_F(UserDialogsViewTest, TakenNameKeepsTheDialogOpen) {
  ASSERT_TRUE(SMSAddUser(store_, Record("bob")));
  SMSUserRecord fresh{};
  UserInfoDialog model(fresh, store_);
  UserInfoDialogView view(model, nullptr);
  view.show();
  QTest::keyClicks(qobject_cast<QLineEdit*>(view.widget(UserInfoDialog::kUserName)), "bob");
  view.accept();
  EXPECT_TRUE(view.isVisible());
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_EQ(prompter_.asked[0], "User bob is already defined.");
}

TEST_F(UserDialogsViewTest, PageButtonsOpenTheAccountAndStatisticsDialogs) {
  ASSERT_TRUE(SMSAddUser(store_, Record("bob")));
  DailyCounterBuffer buffer{};
  SetDailyCounter(buffer, DayOfYearIndex(2003, 2, 3), 5);
  ASSERT_TRUE(platform::MakeDirectories(GetUsersDirectory("bob")));
  testing_support::WriteFile(GetUsersDirectory("bob") + "2003.QTA",
                             std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  control::ProgramSetup setup;
  setup.parlen_ini = parlen_ini();
  auto page = std::make_unique<control::SmsUsersPage>(setup);
  control::SmsUsersPage* raw = page.get();
  sheet_.AddPage(std::move(page));
  sheet_.Create(0);
  control::SmsUsersView users(*raw, nullptr);
  users.show();

  QStringList lines;
  OnNextModal<control::UserStatsDialogView>([&](control::UserStatsDialogView* d) {
    for (int i = 0; i < d->list()->count(); ++i) lines << d->list()->item(i)->text();
    EXPECT_EQ(d->list()->currentRow(), d->list()->count() - 1);
    d->accept();
  });
  QTest::mouseClick(users.stats_button(), Qt::LeftButton);
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(lines[0], "February 3, 2003\t5 messages");
  EXPECT_EQ(lines[1], "   TOTAL - February 2003\t5 messages");

  OnNextModal<UserInfoDialogView>([](UserInfoDialogView* d) {
    auto* name = qobject_cast<QLineEdit*>(d->widget(UserInfoDialog::kFullName));
    QTest::keyClicks(name, "Bob Smith");
    d->accept();
  });
  QTest::mouseClick(users.edit_button(), Qt::LeftButton);
  SMSUserRecord stored;
  ASSERT_TRUE(SMSFindUserRecord(raw->store(), "bob", &stored));
  EXPECT_EQ(GetRecordText(stored.full_name, sizeof stored.full_name), "Bob Smith");
  EXPECT_EQ(GetRecordText(stored.password, sizeof stored.password), "secret");
}

}  // namespace
