// The modem dialogs through their real widgets: Add Modem lists the free port and adds it only
// with a test to run, Modem Connection follows "Receive SMS Messages" with its enabling and
// returns the pairs of what was changed, and the SMSC page opens it through its modem hook.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "control/model/control_test_support.h"
#include "control/model/sheet_pages.h"
#include "control/model/smsc_page.h"
#include "control/qt/modem_dialogs_view.h"
#include "control/qt/qt_clock.h"
#include "control/qt/sheet_dialog.h"
#include "support/modem_emulator.h"

namespace {

using smsc_testing::AtModemEmulator;
using testing_support::WriteFile;

class ModemDialogsViewTest : public control_testing::ControlTest {
 protected:
  void TearDown() override {
    control::SmscHooks() = control::SmscPageHooks{};
    ControlTest::TearDown();
  }
};

TEST_F(ModemDialogsViewTest, AddModemAddsTheTestedPortWithItsPin) {
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  control::AddModemDialog model({}, {modem.device_path()});
  {
    control::AddModemView untestable(model, nullptr, nullptr);
    EXPECT_FALSE(untestable.findChild<QPushButton*>("testAndAdd")->isEnabled());
  }
  std::string tested_pin;
  control::AddModemView view(
      model,
      [&tested_pin](const std::string&, const std::string& pin) {
        tested_pin = pin;
        return true;
      },
      nullptr);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  auto* list = view.findChild<QListWidget*>("modemList");
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->currentItem()->text().toStdString(), modem.device_path());
  QTest::keyClicks(view.findChild<QLineEdit*>("pin"), "4321");
  QTest::mouseClick(view.findChild<QPushButton*>("testAndAdd"), Qt::LeftButton);
  EXPECT_EQ(view.result(), QDialog::Accepted);
  EXPECT_EQ(tested_pin, "4321");
  EXPECT_EQ(model.result(), modem.device_path() + "\tPIN=4321");
}

TEST_F(ModemDialogsViewTest, ModemConnectionFollowsReceiveAndReturnsChangedPairs) {
  WriteFile(parlen_ini(),
            "[PARLEN]\r\nModem1=COM3:\r\n[Modem - COM3:]\r\nReceiveSMS=Yes\r\nReceiveMMS=Yes\r\n"
            "ReceiveTo=ME\r\n");
  control::ModemLinkDialog model(parlen_ini(), "COM3:", prompter_);
  control::ModemLinkView view(model, nullptr);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  auto* storage = view.findChild<QComboBox*>("storage");
  auto* receive = view.findChild<QCheckBox*>("receiveSms");
  auto* mms = view.findChild<QPushButton*>("mmsSettings");
  EXPECT_EQ(storage->currentText(), "Device Memory");
  EXPECT_TRUE(storage->isEnabled());
  EXPECT_TRUE(mms->isEnabled());
  EXPECT_EQ(view.findChild<QLineEdit*>("username"), nullptr);  // no IP modem
  QTest::mouseClick(view.findChild<QCheckBox*>("receiveMms"), Qt::LeftButton);
  EXPECT_FALSE(mms->isEnabled());
  QTest::mouseClick(view.findChild<QCheckBox*>("receiveMms"), Qt::LeftButton);
  receive->click();
  EXPECT_FALSE(storage->isEnabled());
  EXPECT_FALSE(view.findChild<QCheckBox*>("receiveMms")->isEnabled());
  EXPECT_FALSE(mms->isEnabled());
  receive->click();
  storage->setCurrentIndex(4);
  QTest::keyClicks(view.findChild<QLineEdit*>("routeField"), "44*");
  QTest::mouseClick(view.findChild<QPushButton*>("addRoute"), Qt::LeftButton);
  EXPECT_EQ(view.findChild<QListWidget*>("routes")->count(), 1);
  EXPECT_TRUE(view.findChild<QLineEdit*>("routeField")->text().isEmpty());
  view.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  EXPECT_EQ(view.result(), QDialog::Accepted);
  EXPECT_EQ(view.text(), "COM3:\tReceiveTo=Direct\tAllowPhase2Plus=Yes\tRoute1=44*");
}

TEST_F(ModemDialogsViewTest, IpModemShowsItsLoginMasked) {
  control::ModemLinkDialog model(parlen_ini(), "IPModem - 127.0.0.1:2323", prompter_);
  control::ModemLinkView view(model, nullptr);
  auto* password = view.findChild<QLineEdit*>("password");
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  QTest::keyClicks(view.findChild<QLineEdit*>("username"), "op");
  QTest::keyClicks(password, "pw");
  view.accept();
  EXPECT_NE(view.text().find("\tUsername=sealed:"), std::string::npos);
  EXPECT_NE(view.text().find("\tPassword=sealed:"), std::string::npos);
}

// The page's Properties opens Modem Connection through the hook the SMSC view fills.
TEST_F(ModemDialogsViewTest, SmscPagePropertiesOpensModemConnection) {
  WriteFile(parlen_ini(), "[PARLEN]\r\nModem1=COM3:\r\n");
  control::ProgramSetup setup;
  setup.parlen_ini = parlen_ini();
  control::QtClock clock;
  control::PropertySheet sheet("Title", false, clock, prompter_);
  const size_t start = control::AddSheetPages(sheet, setup, "");
  control::SheetDialog dialog(sheet, start);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  ASSERT_TRUE(control::SmscHooks().modem_dialog);
  bool seen = false;
  QTimer::singleShot(0, [&seen] {
    auto* link = dynamic_cast<control::ModemLinkView*>(QApplication::activeModalWidget());
    if (!link) return;
    seen = true;
    link->findChild<QLineEdit*>("phoneNumber")->setText("+4477001");
    link->accept();
  });
  QTest::mouseClick(dialog.findChild<QPushButton*>("propertiesButton"), Qt::LeftButton);
  EXPECT_TRUE(seen);
  auto* page = static_cast<control::SmscPage*>(&sheet.page(sheet.FindPage(control::PageSlot::kSmsc)));
  EXPECT_EQ(page->entries()[0].find("COM3:\tPhoneNumber=+4477001"), 0u);
}

}  // namespace
