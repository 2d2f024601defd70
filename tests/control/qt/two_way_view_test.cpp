// The 2-Way page's widgets on the offscreen platform: the table shows the stored commands, typed
// fields and Add reach the model, the SMS box enables the table block, a refusal focuses the
// command field.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "control/model/control_test_support.h"
#include "control/model/sheet_pages.h"
#include "control/model/two_way_page.h"
#include "control/qt/qt_clock.h"
#include "control/qt/sheet_dialog.h"

namespace {

using control::TwoWayPage;

class TwoWayViewTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    setup_.parlen_ini = parlen_ini();
  }
  void TearDown() override {
    dialog_.reset();
    sheet_.reset();
    ControlTest::TearDown();
  }
  void Show() {
    sheet_ = std::make_unique<control::PropertySheet>("Title", false, clock_, prompter_);
    control::AddSheetPages(*sheet_, setup_, "");
    const size_t index = sheet_->FindPage(control::PageSlot::kTwoWay);
    ASSERT_NE(index, std::string::npos);
    dialog_ = std::make_unique<control::SheetDialog>(*sheet_, index);
    dialog_->tabs()->setCurrentIndex(static_cast<int>(index));
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    page_ = static_cast<TwoWayPage*>(&sheet_->page(index));
  }
  template <typename W>
  W* Find(const char* name) {
    W* w = dialog_->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  control::ProgramSetup setup_;
  control::QtClock clock_;
  std::unique_ptr<control::PropertySheet> sheet_;
  std::unique_ptr<control::SheetDialog> dialog_;
  TwoWayPage* page_ = nullptr;
};

TEST_F(TwoWayViewTest, TheTableAndItsFieldsDriveThePage) {
  testing_support::WriteFile(parlen_ini(),
                             "[PARLEN]\nReceiveSMS=Yes\nReceiveSMSCommand1=INFO http://x No\n");
  ASSERT_NO_FATAL_FAILURE(Show());
  auto* table = Find<QTreeWidget>("commandList");
  auto* command = Find<QLineEdit>("command");
  auto* prefix = Find<QLineEdit>("prefix");
  auto* sms = Find<QCheckBox>("receiveSms");
  ASSERT_TRUE(table && command && prefix && sms);
  ASSERT_EQ(table->topLevelItemCount(), 1);
  EXPECT_EQ(table->topLevelItem(0)->text(0), "INFO");
  EXPECT_EQ(table->topLevelItem(0)->text(1), "http://x");
  EXPECT_EQ(table->topLevelItem(0)->text(2), "No");
  EXPECT_FALSE(Find<QPushButton>("viewSms")->isEnabled());  // no received-list dialog yet
  EXPECT_EQ(Find<QComboBox>("charset")->currentText(), "utf-8");
  EXPECT_FALSE(sheet_->apply_enabled());

  // A program without variables is refused, the focus on the command.
  QTest::keyClicks(command, "/bin/echo hi");
  QTest::mouseClick(Find<QPushButton>("add"), Qt::LeftButton);
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_EQ(prompter_.asked[0].rfind("You must include one or more", 0), 0u);
  EXPECT_EQ(dialog_->focusWidget(), command);
  EXPECT_EQ(table->topLevelItemCount(), 1);

  QTest::keyClicks(command, " @@SMS@@");
  QTest::keyClicks(prefix, "ECHO");
  QTest::mouseClick(Find<QPushButton>("add"), Qt::LeftButton);
  ASSERT_EQ(table->topLevelItemCount(), 2);
  EXPECT_EQ(table->topLevelItem(0)->text(0), "ECHO");
  EXPECT_EQ(table->currentItem(), table->topLevelItem(0));
  EXPECT_EQ(command->text(), "");
  EXPECT_TRUE(sheet_->apply_enabled());

  // Double click edits the entry.
  const QPoint second = table->visualItemRect(table->topLevelItem(1)).center();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, second);
  EXPECT_EQ(page_->selection(), 1u);
  QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, second);
  EXPECT_EQ(page_->editing(), 1);
  EXPECT_EQ(command->text(), "http://x");

  QTest::mouseClick(sms, Qt::LeftButton);
  EXPECT_FALSE(table->isEnabled());
  EXPECT_FALSE(command->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>("receiveMms")->isEnabled());
  ASSERT_TRUE(sheet_->Apply());
  quendal::IniFlushCache();
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "ReceiveSMSCommand1", ""),
            "ECHO\t/bin/echo hi @@SMS@@\tNo");
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "ReceiveSMSCommand2", ""),
            "INFO\thttp://x\tNo");
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "ReceiveMMS", ""), "No");
}

}  // namespace
