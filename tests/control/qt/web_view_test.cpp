// The web page's widgets on the offscreen platform: typed ports and clicked boxes reach the
// model, the enabling follows the boxes, Add fills the list and a refused apply focuses the field.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "control/model/control_test_support.h"
#include "control/model/sheet_pages.h"
#include "control/model/web_page.h"
#include "control/qt/qt_clock.h"
#include "control/qt/sheet_dialog.h"
#include "control/qt/web_view.h"

namespace {

using control::WebPage;

// Opens the full sheet on its web page. Tests act on the widgets through Find and look at the
// model through page_, which points into sheet_ and is valid only while that exists.
class WebViewTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    setup_.parlen_ini = parlen_ini();
    setup_.ssl_available = true;
  }
  void TearDown() override {
    dialog_.reset();
    sheet_.reset();
    ControlTest::TearDown();
  }
  control::SheetDialog& Show() {
    sheet_ = std::make_unique<control::PropertySheet>("Title", false, clock_, prompter_);
    control::AddSheetPages(*sheet_, setup_, "");
    // The page is looked up by slot, so the test does not depend on its position among the tabs.
    // The start index that AddSheetPages returns is not needed here.
    const size_t web = sheet_->FindPage(control::PageSlot::kWeb);
    EXPECT_NE(web, std::string::npos);
    dialog_ = std::make_unique<control::SheetDialog>(*sheet_, web);
    dialog_->tabs()->setCurrentIndex(static_cast<int>(web));
    dialog_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    // The cast is unchecked and relies on the kWeb slot holding a WebPage.
    page_ = static_cast<WebPage*>(&sheet_->page(web));
    return *dialog_;
  }
  // A missing widget fails the test by name, but null is still returned. The test therefore
  // asserts its pointers before using them.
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
  WebPage* page_ = nullptr;
};

TEST_F(WebViewTest, WidgetsFollowThePageAndARefusalFocusesTheSmppPort) {
  testing_support::WriteFile(parlen_ini(), "[PARLEN]\nAdminUser=admin\n");
  Show();
  auto* web_port = Find<QLineEdit>("webPort");
  auto* smpp_box = Find<QCheckBox>("smppEnable");
  auto* smpp_port = Find<QLineEdit>("smppPort");
  auto* admin_box = Find<QCheckBox>("adminEnable");
  auto* admin_user = Find<QLineEdit>("adminUser");
  ASSERT_TRUE(web_port && smpp_box && smpp_port && admin_box && admin_user);
  EXPECT_EQ(web_port->text(), "8800");
  EXPECT_FALSE(Find<QLineEdit>("webPortSsl")->isVisible());  // no certificate
  EXPECT_TRUE(Find<QLineEdit>("smppPortSsl")->isVisible());
  EXPECT_FALSE(smpp_port->isEnabled());
  EXPECT_TRUE(admin_box->isChecked());
  EXPECT_EQ(admin_user->text(), "admin");
  // Loading the fields from the INI file must not count as an edit.
  EXPECT_FALSE(sheet_->apply_enabled());

  // The box is ticked first because a disabled field takes no typed keys.
  QTest::mouseClick(smpp_box, Qt::LeftButton);
  EXPECT_TRUE(smpp_port->isEnabled());
  EXPECT_TRUE(sheet_->apply_enabled());
  // The same number as the web port, so the Apply below has a clash to refuse.
  QTest::keyClicks(smpp_port, "8800");
  EXPECT_EQ(page_->text(WebPage::kSmppPort), "8800");
  QTest::mouseClick(admin_box, Qt::LeftButton);
  EXPECT_FALSE(admin_user->isEnabled());

  EXPECT_FALSE(sheet_->Apply());
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_EQ(prompter_.asked[0], "Port numbers must be unique");
  // Asks the dialog for its own focus child, which does not depend on the window being the active
  // one.
  EXPECT_EQ(dialog_->focusWidget(), smpp_port);
  // The admin box was already cleared, yet the file is untouched: a refused Apply writes nothing
  // at all.
  EXPECT_EQ(testing_support::ReadFile(parlen_ini()), "[PARLEN]\nAdminUser=admin\n");

  // Add puts the canonical form in the list and clears the field; Remove takes it out.
  auto* entry = Find<QLineEdit>("allowedEntry");
  auto* list = Find<QListWidget>("allowedList");
  // The blanks are trimmed and the missing parts filled with zeros, so " 10.1 " is listed as
  // 10.1.0.0.
  QTest::keyClicks(entry, " 10.1 ");
  QTest::mouseClick(Find<QPushButton>("allowedAdd"), Qt::LeftButton);
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->text(), "10.1.0.0");
  EXPECT_EQ(entry->text(), "");
  list->setCurrentRow(0);
  QTest::mouseClick(Find<QPushButton>("allowedRemove"), Qt::LeftButton);
  EXPECT_EQ(list->count(), 0);

  // Takes the last digit off, so 8800 becomes 880 and no longer clashes with the web port.
  QTest::keyClick(smpp_port, Qt::Key_Backspace);
  ASSERT_TRUE(sheet_->Apply());
  const std::string written = testing_support::ReadFile(parlen_ini());
  EXPECT_NE(written.find("SMPPPort=880\n"), std::string::npos) << written;
  // Clearing the admin box removes the key from the file when the sheet is applied.
  EXPECT_EQ(written.find("AdminUser"), std::string::npos) << written;
}

}  // namespace
