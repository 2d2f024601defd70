// The MMS Settings dialog through its real widgets: the enabling of the routing choices and of
// the connection group, OK writing the section, and the live test on the progress runner while
// the window keeps handling its events.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "control/model/control_test_support.h"
#include "control/model/progress_runner.h"
#include "control/qt/mms_settings_view.h"
#include "control/qt/qt_progress.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Stub dial program: reports the link up once the test lets it ("go" appears).
constexpr char kDialer[] = R"SH(#!/bin/sh
dir=$(dirname "$0")
while [ ! -f "$dir/go" ]; do sleep 0.05; done
echo "local  IP address 10.64.1.2"
exec sleep 600
)SH";

// Tests the MMS settings view over a real settings file, with a stub script standing in for the
// dial program. SetUp lays out a peers folder with one profile, the script, and a WENDRAL.INI that
// points to both. The script waits for a file named "go" beside it, which lets a test hold the
// connection open for as long as it needs. Plugin bindings are reset before and after each test,
// so none carries over with another test's paths.
class MmsSettingsViewTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    ::ResetPluginBindingsForTests();
    std::filesystem::create_directories(home_ / "peers");
    // The file's name is the profile's name: "gprs" is what the connection list offers and what is
    // stored as DialUpProfile.
    WriteFile(home_ / "peers/gprs", "/dev/null\n");
    WriteFile(home_ / "dialer", kDialer);
    ::chmod((home_ / "dialer").c_str(), 0755);
    WriteFile(home_ / "WENDRAL.INI", "[WENDRAL]\nDialProgram=" + (home_ / "dialer") +
                                         "\nPeersDirectory=" + (home_ / "peers") + "\n");
  }
  void TearDown() override {
    // The live test registers a runner that is a local of its body, so the pointer must not stay
    // set once that test has ended.
    control::SetProgramProgressRunner(nullptr);
    ::ResetPluginBindingsForTests();
    ControlTest::TearDown();
  }
  // As a member it is set before SetUp runs and lasts until the fixture is destroyed, so it covers
  // TearDown too.
  testing_support::ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR",
                                          testing_support::ProgramDirectory()};
};

TEST_F(MmsSettingsViewTest, EnablingFollowsTheChoicesAndOkWritesTheSection) {
  const std::string section = "SMPP - mmsc:2775";
  control::MmsSettingsDialog model(parlen_ini(), section, prompter_, {});
  ASSERT_TRUE(model.Open());
  control::MmsSettingsView view(model, nullptr);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_FALSE(view.findChild<QRadioButton*>("routeMm7")->isEnabled());  // no MM7 route
  EXPECT_TRUE(view.findChild<QRadioButton*>("routeMmsIn")->isChecked());
  auto* email = view.findChild<QLineEdit*>("email");
  EXPECT_FALSE(email->isEnabled());
  view.findChild<QRadioButton*>("routeEmail")->click();
  EXPECT_TRUE(email->isEnabled());
  auto* use_dial = view.findChild<QCheckBox*>("useDial");
  auto* gateway = view.findChild<QLineEdit*>("wapGateway");
  EXPECT_TRUE(use_dial->isEnabled());
  EXPECT_FALSE(gateway->isEnabled());
  // Turning dialling on opens the gateway field, but the access point name stays disabled.
  use_dial->click();
  EXPECT_TRUE(gateway->isEnabled());
  EXPECT_FALSE(view.findChild<QLineEdit*>("apn")->isEnabled());
  EXPECT_EQ(view.findChild<QLineEdit*>("apnPassword")->echoMode(), QLineEdit::Password);
  // Typed with its scheme but stored without it: the check below expects just "mmsc.example".
  QTest::keyClicks(view.findChild<QLineEdit*>("mmsUrl"), "http://mmsc.example");
  QTest::keyClicks(email, "mms@example.org");
  QTest::keyClicks(gateway, "10.0.0.1");
  auto* connection = view.findChild<QComboBox*>("connection");
  EXPECT_EQ(connection->currentIndex(), -1);  // none stored, none chosen
  // The only entry comes from the peers folder, so index 0 is "gprs".
  connection->setCurrentIndex(0);
  view.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  EXPECT_EQ(view.result(), QDialog::Accepted);
  // Drops cached settings first, so that the checks read what OK wrote to the file.
  quendal::IniFlushCache();
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), section, "MMSURL", ""), "mmsc.example");
  // For the e-mail route the address itself is the stored routing value.
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), section, "MMSRouting", ""), "mms@example.org");
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), section, "DialUpProfile", ""), "gprs");
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), section, "WAPGatewayIP", ""), "10.0.0.1");
}

TEST_F(MmsSettingsViewTest, LiveTestRunsWhileTheWindowKeepsHandlingEvents) {
  control::QtProgressRunner runner;
  // Must be registered before the button is clicked, as the connection test runs on it.
  control::SetProgramProgressRunner(&runner);
  // A complete dial-up section, so the test can run without any field being typed in.
  WriteFile(parlen_ini(), "[SMPP - mmsc:2775]\r\nMMSURL=mmsc\r\nUseDial=Yes\r\n"
                          "DialUpProfile=gprs\r\nWAPGatewayIP=10.0.0.1\r\n");
  control::MmsSettingsDialog model(parlen_ini(), "SMPP - mmsc:2775", prompter_, {});
  ASSERT_TRUE(model.Open());
  control::MmsSettingsView view(model, nullptr);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  // While the dial waits, the window thread still runs its timers and shows the wait box; the
  // dial is let through only after that was seen.
  int ticks = 0;
  bool box_seen = false;
  QTimer timer;
  // Runs inside the click below, while the test is waiting for the dial. It can only fire if the
  // window's event loop is still being served, which is what the tick count proves.
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    view.update();
    // The wait box belongs to the runner and the test has no pointer to it, so it is looked for
    // among the top-level windows by its type and the start of its label.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QProgressDialog*>(w); box && box->isVisible() &&
                                                       box->labelText().startsWith("Connection test"))
        box_seen = true;
    // Both conditions must hold before the dial is let through. Five ticks of 10 ms mean at least
    // about 50 ms of waiting, and the script looks for the file every 50 ms. The file is written
    // once only.
    if (box_seen && ticks >= 5 && !Exists(home_ / "go")) WriteFile(home_ / "go", "");
  });
  timer.start(10);
  // The click returns only when the connection test is over, so the timer has to be started before
  // it.
  view.findChild<QPushButton*>("testConnection")->click();
  timer.stop();
  EXPECT_TRUE(box_seen);
  EXPECT_GE(ticks, 5);
  // Stops here if nothing was asked, since back() on an empty list is undefined.
  ASSERT_FALSE(prompter_.asked.empty());
  EXPECT_EQ(prompter_.asked.back(), "Connection Test OK!");
}

}  // namespace
