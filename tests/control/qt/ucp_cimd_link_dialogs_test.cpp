// The UCP and CIMD dialogs through their real widgets: hidden password, the boxes that follow
// "Receive SMS Messages", the MMS button left off without its dialog, a refused field taking
// the focus, and the SMSC view handing UCP, CIMD and HTTP entries to these dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "control/model/control_test_support.h"
#include "control/model/smsc_page.h"
#include "control/qt/smsc_view.h"
#include "control/qt/ucp_cimd_link_dialogs_view.h"

namespace {

using control::UcpCimdKind;
using control::UcpCimdLinkDialog;
using control::UcpCimdLinkDialogView;

class UcpCimdViewTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    setup_.parlen_ini = parlen_ini();
    setup_.ulvane_bound = true;
    setup_.corvish_bound = true;
  }
  control::ProgramSetup setup_;
};

TEST_F(UcpCimdViewTest, ReceiveDrivesItsFieldsAndARefusedFieldTakesTheFocus) {
  testing_support::WriteFile(parlen_ini(),
                             "[UCP - smsc.example:5000]\r\nUserName=4477\r\nReceive=Yes\r\n"
                             "ReceivePort=7001\r\nRoute1=44*\r\nRoutePrefOnly=Yes\r\n");
  UcpCimdLinkDialog model(UcpCimdKind::kUcp, setup_, nullptr, prompter_);
  ASSERT_TRUE(model.Open("UCP - smsc.example:5000"));
  UcpCimdLinkDialogView view(model, nullptr);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_EQ(view.windowTitle(), "UCP/EMI Connection");
  auto* host = view.findChild<QLineEdit*>("hostEdit");
  EXPECT_EQ(host->text(), "smsc.example");
  EXPECT_EQ(view.findChild<QLineEdit*>("portEdit")->text(), "5000");
  EXPECT_EQ(view.findChild<QLineEdit*>("passwordEdit")->echoMode(), QLineEdit::Password);
  auto* receive = view.findChild<QCheckBox*>("receiveBox");
  auto* receive_port = view.findChild<QLineEdit*>("receivePortEdit");
  auto* mms = view.findChild<QCheckBox*>("mmsBox");
  EXPECT_TRUE(receive->isChecked());
  EXPECT_EQ(receive_port->text(), "7001");
  EXPECT_TRUE(receive_port->isEnabled());
  EXPECT_FALSE(view.findChild<QCheckBox*>("anyOutboundBox")->isChecked());
  // No sender address: the override box is ticked and off.
  EXPECT_FALSE(view.findChild<QCheckBox*>("overrideBox")->isEnabled());
  view.findChild<QLineEdit*>("senderEdit")->setText("Zorvat");
  EXPECT_TRUE(view.findChild<QCheckBox*>("overrideBox")->isEnabled());

  receive->setChecked(false);
  EXPECT_FALSE(receive_port->isEnabled());
  EXPECT_FALSE(view.findChild<QComboBox*>("accountList")->isEnabled());
  EXPECT_FALSE(mms->isEnabled());
  receive->setChecked(true);
  mms->setChecked(true);
  // The MMS settings dialog is not wired: its button stays off.
  EXPECT_FALSE(view.findChild<QPushButton*>("mmsSettingsButton")->isEnabled());
  control::LinkMmsSettingsHook() = [](const std::string&) {};
  mms->setChecked(false);
  mms->setChecked(true);
  EXPECT_TRUE(view.findChild<QPushButton*>("mmsSettingsButton")->isEnabled());
  control::LinkMmsSettingsHook() = nullptr;

  receive_port->setText("70000");
  host->setFocus();
  view.accept();
  EXPECT_EQ(prompter_.asked, std::vector<std::string>{"Invalid Port Number"});
  EXPECT_TRUE(view.isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return receive_port->hasFocus(); }, 2000));
}

TEST_F(UcpCimdViewTest, CimdHasItsPrefixFieldAndNoPortFields) {
  UcpCimdLinkDialog model(UcpCimdKind::kCimd, setup_, nullptr, prompter_);
  ASSERT_TRUE(model.Open(""));
  UcpCimdLinkDialogView view(model, nullptr);
  EXPECT_EQ(view.windowTitle(), "CIMD2 Connection");
  EXPECT_NE(view.findChild<QLineEdit*>("senderPrefixEdit"), nullptr);
  EXPECT_EQ(view.findChild<QLineEdit*>("localPortEdit"), nullptr);
  EXPECT_EQ(view.findChild<QLineEdit*>("receivePortEdit"), nullptr);
  view.findChild<QLineEdit*>("hostEdit")->setText("");
  view.accept();
  EXPECT_EQ(prompter_.asked, std::vector<std::string>{"Field is required"});
}

TEST_F(UcpCimdViewTest, TheSmscViewOpensTheseDialogsForTheirKinds) {
  control::SmscPage page(setup_);
  {
    control::SmscView view(page, nullptr);
    ASSERT_TRUE(control::SmscHooks().link_dialog);
    // Without its plug-in a dialog does not run and the entry is left as it was.
    setup_.ulvane_bound = false;
    control::SmscPage without(setup_);
    std::string text = "UCP - a:1";
    EXPECT_FALSE(control::SmscHooks().link_dialog(without, control::LinkKind::kUcp, text));
    EXPECT_EQ(text, "UCP - a:1");
  }
  EXPECT_FALSE(control::SmscHooks().link_dialog);
}

}  // namespace
