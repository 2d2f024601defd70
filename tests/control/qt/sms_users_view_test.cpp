// The SMS Users page through its real widgets on Qt's offscreen platform: the list drawn from
// the store, the fields' enabling, the keys and type-ahead, and a delete answered in its box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include "control/model/control_test_support.h"
#include "control/model/sms_users_page.h"
#include "control/qt/qt_clock.h"
#include "control/qt/qt_prompter.h"
#include "control/qt/sms_users_view.h"

namespace {

using control::SmsUsersPage;
using control::SmsUsersView;

// Presses Yes on the next message box once it shows; its text into *text.
void AnswerYes(QString* text) {
  // Heap-allocated because the timer has to outlive this function. It fires later, inside the
  // message box's own event loop, and deletes itself once it has found the box.
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    // Stopping before the click keeps a later tick from acting on the same box. The timer is
    // inside its own signal here, so it is freed with deleteLater and not with delete.
    poll->stop();
    poll->deleteLater();
    *text = box->text();
    // The text is read before this click because the click closes the box.
    QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
  });
  poll->start();
}

class SmsUsersViewTest : public control_testing::ControlTest {
 protected:
  void Show() {
    control::ProgramSetup setup;
    setup.parlen_ini = parlen_ini();
    auto page = std::make_unique<SmsUsersPage>(setup);
    page_ = page.get();
    sheet_.AddPage(std::move(page));
    sheet_.Create(0);
    view_ = std::make_unique<SmsUsersView>(*page_, nullptr);
    view_->resize(560, 420);
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  }
  void AddUsers(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      SMSUserRecord r{};
      SetRecordText(r.user_name, sizeof r.user_name, n);
      SetRecordText(r.full_name, sizeof r.full_name, std::string(n) + " Full");
      ASSERT_TRUE(SMSAddUser(page_->store(), r));
    }
    page_->Refresh();
  }
  std::string Cell(int row, int column) {
    auto* model = view_->list()->model();
    return model->data(model->index(row, column)).toString().toStdString();
  }
  // Rows the table itself knows of (its row header follows only what the model announced).
  int ShownRows() const { return view_->list()->verticalHeader()->count(); }
  void TearDown() override {
    view_.reset();
    ControlTest::TearDown();
  }

  // sheet_ is constructed from the clock and the prompter, so both must be declared above it.
  control::QtClock clock_;
  control::QtPrompter qt_prompter_;
  control::PropertySheet sheet_{"Title", false, clock_, qt_prompter_};
  SmsUsersPage* page_ = nullptr;
  std::unique_ptr<SmsUsersView> view_;
};

TEST_F(SmsUsersViewTest, ListFieldsAndEnablingFollowThePage) {
  testing_support::WriteFile(parlen_ini(),
                             "[PARLEN]\nDefaultMsgLimitPerDay=5\nSeparateUserQueues=No\n");
  Show();
  AddUsers({"bob", "alice"});
  ASSERT_EQ(view_->list()->model()->rowCount(), 2);
  EXPECT_EQ(ShownRows(), 2);
  EXPECT_EQ(Cell(0, 0), "alice");
  EXPECT_EQ(Cell(1, 1), "bob Full");
  EXPECT_FALSE(view_->limits_box()->isChecked());
  EXPECT_FALSE(view_->day_field()->isEnabled());
  EXPECT_EQ(view_->day_field()->text(), "5");
  EXPECT_FALSE(view_->threshold_field()->isEnabled());
  EXPECT_EQ(view_->threshold_field()->text(), "Default");

  QTest::mouseClick(view_->limits_box(), Qt::LeftButton);
  EXPECT_TRUE(view_->day_field()->isEnabled());
  EXPECT_TRUE(sheet_.apply_enabled());
  QTest::mouseClick(view_->queue_box(), Qt::LeftButton);
  EXPECT_TRUE(view_->threshold_field()->isEnabled());
  view_->threshold_field()->selectAll();
  QTest::keyClicks(view_->threshold_field(), "25");
  QTest::keyClicks(view_->month_field(), "100");
  ASSERT_TRUE(sheet_.Apply());
  quendal::IniFlushCache();
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "UserQueueThreshold", ""), "25");
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "DefaultMsgLimitPerMonth", ""), "100");
}

TEST_F(SmsUsersViewTest, TypeAheadFindsThroughTheStoreAndDeleteKeyAsks) {
  Show();
  AddUsers({"carl", "bob", "bobby", "anna"});
  view_->list()->setFocus();
  QTest::keyClicks(view_->list(), "bobb");
  ASSERT_EQ(view_->SelectedRows(), std::vector<int>{2});
  std::string edited;
  page_->account_dialog = [&](SMSUserRecord& r, UserStoreHandle*) {
    edited = GetRecordText(r.user_name, sizeof r.user_name);
    return false;
  };
  QTest::keyClick(view_->list(), Qt::Key_Return);
  EXPECT_EQ(edited, "bobby");

  QString asked;
  AnswerYes(&asked);
  QTest::keyClick(view_->list(), Qt::Key_Delete);
  EXPECT_EQ(asked, "Delete User?");
  ASSERT_EQ(view_->list()->model()->rowCount(), 3);
  EXPECT_EQ(ShownRows(), 3);
  EXPECT_EQ(Cell(2, 0), "carl");
}

// The table draws what the page lists after each button: the row count the table was told, not
// only the one the model answers, follows an Add and a Delete.
TEST_F(SmsUsersViewTest, TableShowsTheRowsAfterAddAndDelete) {
  Show();
  EXPECT_EQ(ShownRows(), 0);
  page_->account_dialog = [](SMSUserRecord& r, UserStoreHandle*) {
    SetRecordText(r.user_name, sizeof r.user_name, "bob");
    SetRecordText(r.full_name, sizeof r.full_name, "Bob Smith");
    return true;
  };
  QTest::mouseClick(view_->add_button(), Qt::LeftButton);
  ASSERT_EQ(ShownRows(), 1);
  const QModelIndex first = view_->list()->indexAt(
      view_->list()->visualRect(view_->list()->model()->index(0, 1)).center());
  EXPECT_EQ(first.row(), 0);
  EXPECT_EQ(first.data().toString().toStdString(), "Bob Smith");

  AddUsers({"carl"});
  EXPECT_EQ(ShownRows(), 2);
  view_->list()->selectRow(0);
  QString asked;
  AnswerYes(&asked);
  QTest::mouseClick(view_->delete_button(), Qt::LeftButton);
  EXPECT_EQ(asked, "Delete User?");
  EXPECT_EQ(ShownRows(), 1);
  EXPECT_EQ(Cell(0, 0), "carl");
}

}  // namespace
