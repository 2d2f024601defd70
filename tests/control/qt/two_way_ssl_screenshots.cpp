// Pictures of the 2-Way page with a command table and one entry being edited, of the SSL/TLS page
// before and after a certificate with its request dialog, and of the Web page's address lists.
#include <gtest/gtest.h>

#include <QTabWidget>
#include <QTest>

#include "control/model/control_test_support.h"
#include "control/model/sheet_pages.h"
#include "control/model/ssl_page.h"
#include "control/model/two_way_page.h"
#include "control/model/web_page.h"
#include "control/qt/qt_clock.h"
#include "control/qt/sheet_dialog.h"
#include "control/qt/ssl_view.h"
#include "runtime/plugin_binding.h"
#include "runtime/product_banner.h"
#include "screenshot_support.h"

namespace {

using screenshot_testing::CheckAndSave;
using screenshot_testing::ScreenshotTest;

TEST_F(ScreenshotTest, TwoWaySslAndWebListsAreDrawnOnARealXServer) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  testing_support::ScopedEnv programs("ZORVAT_PROGRAM_DIR", testing_support::TestBinDir());
  ResetPluginBindingsForTests();
  ASSERT_TRUE(SslAvailable());
  testing_support::WriteFile(
      parlen_ini(),
      "[PARLEN]\nModem1=SMPP - "
      "127.0.0.1:2775\nReceiveSMS=Yes\nReceiveMMS=Yes\n2WayMMSPostURL=http://mms.example/in\n"
      "ReceiveSMSCommand1=INFO\thttp://app.example/info?from=@@SENDER@@&text=@@SMS@@\tYes\n"
      "ReceiveSMSCommand2=MAIL\tmailto:support@example.com\tNo\n"
      "ReceiveSMSCommand3=*\t/usr/local/bin/inbound @@SENDER@@ @@FULLSMS@@\tNo\t12345\n"
      "[IPRestrictions]\nAllowed1=10.0.0.*\nAllowed2=127.0.0.1\nBlocked1=192.168.7.*\n");
  control::ProgramSetup setup;
  setup.parlen_ini = parlen_ini();
  setup.ssl_available = true;
  control::QtClock clock;
  control::PropertySheet sheet(kProductBanner, false, clock, prompter_);
  control::AddSheetPages(sheet, setup, "x");
  control::SheetDialog dialog(sheet, 0);
  dialog.resize(600, 640);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto show = [&](control::PageSlot slot) {
    const size_t index = sheet.FindPage(slot);
    EXPECT_NE(index, std::string::npos);
    dialog.tabs()->setCurrentIndex(static_cast<int>(index));
    return &sheet.page(index);
  };

  auto* two_way = static_cast<control::TwoWayPage*>(show(control::PageSlot::kTwoWay));
  ASSERT_EQ(two_way->commands().size(), 3u);
  CheckAndSave(dialog, "two-way-commands");
  two_way->Select(2);
  two_way->EditSelected();
  CheckAndSave(dialog, "two-way-command-entry");

  show(control::PageSlot::kWeb);
  CheckAndSave(dialog, "web-address-lists");

  auto* ssl = static_cast<control::SslPage*>(show(control::PageSlot::kSsl));
  CheckAndSave(dialog, "ssl-no-certificate");
  control::SslCertificateDialog request(prompter_);
  request.Open();
  request.SetText(control::SslCertificateDialog::kHost, "gw.example.com");
  request.SetText(control::SslCertificateDialog::kEmail, "ops@example.com");
  request.SetText(control::SslCertificateDialog::kCompany, "Example Ltd");
  request.SetText(control::SslCertificateDialog::kCountry, "GB");
  request.SetText(control::SslCertificateDialog::kPassword, "challenge");
  request.SetText(control::SslCertificateDialog::kPasswordAgain, "challenge");
  {
    control::SslCertificateDialogView view(request, &dialog);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    CheckAndSave(view, "ssl-certificate-request");
  }
  ASSERT_TRUE(request.Generate());
  ssl->Refresh();
  CheckAndSave(dialog, "ssl-certificate");
}

}  // namespace
