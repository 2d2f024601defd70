// Pictures of the modem dialogs (Add Modem, Modem Connection, the IP modem's), the wait box of
// the connection test and the MMS Settings dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressDialog>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "control/model/control_test_support.h"
#include "control/qt/mms_settings_view.h"
#include "control/qt/modem_dialogs_view.h"
#include "control/qt/qt_progress.h"
#include "runtime/plugin_binding.h"
#include "screenshot_support.h"
#include "support/gateway_process.h"
#include "support/modem_emulator.h"

namespace {

using screenshot_testing::CheckAndSave;
using screenshot_testing::ScreenshotTest;
using testing_support::WriteFile;

void Show(QWidget& window) {
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
}

TEST_F(ScreenshotTest, ModemDialogsAndMmsSettingsAreDrawnOnARealXServer) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  // The WAP gateway plug-in bound, with one dial-up entry, as on a machine set up for GPRS.
  testing_support::ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", testing_support::ProgramDirectory());
  ::ResetPluginBindingsForTests();
  std::filesystem::create_directories(home_ / "peers");
  WriteFile(home_ / "peers/gprs", "/dev/null\n");
  WriteFile(home_ / "WENDRAL.INI", "[WENDRAL]\nPeersDirectory=" + (home_ / "peers") + "\n");
  WriteFile(parlen_ini(),
            "[PARLEN]\r\nModem1=COM3:\r\n[Modem - COM3:]\r\nPhoneNumber=+447700900123\r\n"
            "ReceiveSMS=Yes\r\nReceiveTo=SM\r\nRoute1=44*\r\nRoute2=33*\r\n"
            "[SMPP - mmsc:2775]\r\nMMSURL=mmsc.example/mms\r\nUseDial=Yes\r\n"
            "DialUpProfile=gprs\r\nWAPGatewayIP=10.0.0.1\r\nAPN=internet\r\nMMSRouting=ops@example.org\r\n");
  smsc_testing::AtModemEmulator modem(smsc_testing::AtModemEmulator::Kind::kPty);
  control::AddModemDialog add_model({}, {modem.device_path()});
  control::AddModemView add(add_model, [](const std::string&, const std::string&) { return true; },
                            nullptr);
  Show(add);
  CheckAndSave(add, "add-modem");

  control::ModemLinkDialog link_model(parlen_ini(), "COM3:", prompter_);
  control::ModemLinkView link(link_model, nullptr);
  Show(link);
  CheckAndSave(link, "modem-connection");

  control::ModemLinkDialog ip_model(parlen_ini(), "IPModem - 127.0.0.1:2323", prompter_);
  ip_model.username = "operator";
  ip_model.password = "secret";
  control::ModemLinkView ip(ip_model, nullptr);
  Show(ip);
  CheckAndSave(ip, "ip-modem-connection");

  control::MmsSettingsDialog mms_model(parlen_ini(), "SMPP - mmsc:2775", prompter_, {});
  ASSERT_TRUE(mms_model.Open());
  control::MmsSettingsView mms(mms_model, nullptr);
  Show(mms);
  CheckAndSave(mms, "mms-settings");

  // The wait box of the connection test, taken while its work waits for the picture.
  control::QtProgressRunner runner;
  std::atomic<bool> taken{false};
  bool seen = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QProgressDialog*>(w);
      if (!box || !box->isVisible() || taken.load()) continue;
      box->resize(std::max(box->width(), 360), std::max(box->height(), 160));
      CheckAndSave(*box, "connection-test-wait");
      seen = true;
      taken.store(true);
    }
  });
  poll.start(20);
  runner.Run(control::MmsSettingsDialog::kWaitText, [&taken] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!taken.load() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  poll.stop();
  EXPECT_TRUE(seen);
  ::ResetPluginBindingsForTests();
}

}  // namespace
