// The SMPP link dialogs through their real widgets: fields filled from the entry and the section,
// the enabling rules, the advanced dialog's OK and Cancel, OK's validation and a failed live test
// keeping the dialog open, and the SMSC view's hook for the SMPP kind.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "control/model/control_test_support.h"
#include "control/model/smpp_link_dialogs.h"
#include "control/model/smsc_page.h"
#include "control/qt/smpp_link_dialogs_view.h"
#include "control/qt/smsc_view.h"
#include "support/free_port.h"

namespace {

using control::SmppLinkDialog;
using control::SmppLinkView;
using testing_support::WriteFile;

class SmppLinkViewTest : public control_testing::ControlTest {
 protected:
  control::ProgramSetup BaseSetup() {
    control::ProgramSetup setup;
    setup.parlen_ini = parlen_ini();
    setup.mordax_bound = true;
    return setup;
  }
  template <typename W>
  static W* Find(QWidget& parent, const char* name) {
    W* w = parent.findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Runs act on the next modal dialog once it shows, while the caller's exec() waits.
  static void OnModal(const std::function<void(QDialog&)>& act) {
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
      auto* dialog = dynamic_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible()) return;
      poll->stop();
      poll->deleteLater();
      act(*dialog);
    });
    poll->start();
  }
};

TEST_F(SmppLinkViewTest, FieldsEnablingAndTheAdvancedDialog) {
  WriteFile(parlen_ini(),
            "[SMPP - s.example:2775]\r\nSMPPVersion=v3.3\r\nPassword=secret\r\nUseSSL=Yes\r\n"
            "Route1=44\r\n");
  control::ProgramSetup setup = BaseSetup();
  SmppLinkDialog model(setup, nullptr, "SMPP - s.example:2775\tUserName=u");
  SmppLinkView view(model, nullptr);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_EQ(view.windowTitle(), "SMPP Connection");
  EXPECT_EQ(Find<QLineEdit>(view, "host")->text(), "s.example");
  EXPECT_EQ(Find<QLineEdit>(view, "port")->text(), "2775");
  EXPECT_EQ(Find<QLineEdit>(view, "userName")->text(), "u");
  EXPECT_EQ(Find<QLineEdit>(view, "password")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(Find<QRadioButton>(view, "v33")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>(view, "useSsl")->isVisible());  // no SSL plug-in here
  EXPECT_TRUE(Find<QCheckBox>(view, "anyTraffic")->isChecked());

  // Sender address drives the override box; Receive drives the account list and MMS box.
  auto* sender_override = Find<QCheckBox>(view, "senderOverride");
  EXPECT_FALSE(sender_override->isEnabled());
  QTest::keyClicks(Find<QLineEdit>(view, "senderAddress"), "4400");
  EXPECT_TRUE(sender_override->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>(view, "receiveMms")->isEnabled());
  Find<QCheckBox>(view, "receive")->setChecked(true);
  EXPECT_TRUE(Find<QCheckBox>(view, "receiveMms")->isEnabled());
  EXPECT_TRUE(Find<QComboBox>(view, "routeLocal")->isEnabled());
  Find<QCheckBox>(view, "receiveMms")->setChecked(true);
  EXPECT_FALSE(Find<QPushButton>(view, "mmsSettingsButton")->isEnabled());  // no MMS dialog yet

  // The advanced dialog: OK keeps its pairs, a later Cancel keeps them too.
  OnModal([](QDialog& advanced) {
    EXPECT_EQ(advanced.windowTitle(), "SMPP Advanced Configuration Options");
    auto* window = Find<QLineEdit>(advanced, "windowSize");
    EXPECT_FALSE(window->isEnabled());
    Find<QCheckBox>(advanced, "asyncMode")->setChecked(true);
    EXPECT_TRUE(window->isEnabled());
    EXPECT_EQ(window->text(), "5");
    Find<QLineEdit>(advanced, "bindTon")->setText("1");
    EXPECT_EQ(Find<QLineEdit>(advanced, "keepAlive")->text(), "58");
    QTest::mouseClick(Find<QPushButton>(advanced, "okButton"), Qt::LeftButton);
  });
  QTest::mouseClick(Find<QPushButton>(view, "advancedButton"), Qt::LeftButton);
  EXPECT_EQ(model.advanced_text(), "SMPP - s.example:2775\tLongSMSAlt=No\tBindTON=1\tWindowSize=5");
  OnModal([](QDialog& advanced) {
    Find<QLineEdit>(advanced, "bindTon")->setText("2");
    QTest::mouseClick(Find<QPushButton>(advanced, "cancelButton"), Qt::LeftButton);
  });
  QTest::mouseClick(Find<QPushButton>(view, "advancedButton"), Qt::LeftButton);
  EXPECT_EQ(model.advanced_text(), "SMPP - s.example:2775\tLongSMSAlt=No\tBindTON=1\tWindowSize=5");

  // Route list buttons.
  QTest::keyClicks(Find<QLineEdit>(view, "routeField"), "46");
  QTest::mouseClick(Find<QPushButton>(view, "addRouteButton"), Qt::LeftButton);
  EXPECT_EQ(model.routes, (std::vector<std::string>{"44", "46"}));
  EXPECT_TRUE(Find<QLineEdit>(view, "routeField")->text().isEmpty());

  // OK with an empty host: the message, the focus on the host, the dialog stays open.
  Find<QLineEdit>(view, "host")->clear();
  QTest::mouseClick(Find<QPushButton>(view, "okButton"), Qt::LeftButton);
  EXPECT_EQ(prompter_.asked, std::vector<std::string>{"Field is required"});
  EXPECT_TRUE(view.isVisible());
  EXPECT_EQ(view.focusWidget(), Find<QLineEdit>(view, "host"));
}

TEST_F(SmppLinkViewTest, AFailedLiveTestKeepsTheDialogOpenAndTheViewHooksTheSmppKind) {
  testing_support::ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", testing_support::TestBinDir());
  control::ProgramSetup setup = BaseSetup();
  control::PrepareProgram(setup);
  ASSERT_TRUE(setup.mordax_bound);
  const uint16_t closed = testing_support::FreeTcpPort();

  control::SmscPage page(setup);
  control::SmscView smsc(page, nullptr);
  ASSERT_TRUE(static_cast<bool>(control::SmscHooks().link_dialog));

  // Test of an entry: OK runs at once, fails, and the dialog stays open.
  bool was_open = false;
  OnModal([&](QDialog& dialog) {
    was_open = true;
    EXPECT_EQ(dialog.windowTitle(), "SMPP Connection");
    dialog.reject();
  });
  std::string text = "TEST:SMPP - 127.0.0.1:" + std::to_string(closed);
  EXPECT_FALSE(control::SmscHooks().link_dialog(page, control::LinkKind::kSmpp, text));
  EXPECT_TRUE(was_open);
  EXPECT_EQ(prompter_.asked, std::vector<std::string>{"Unable to connect to SMPP server at "
                                                      "127.0.0.1:" +
                                                      std::to_string(closed)});
  EXPECT_EQ(text, "TEST:SMPP - 127.0.0.1:" + std::to_string(closed));
}

}  // namespace
