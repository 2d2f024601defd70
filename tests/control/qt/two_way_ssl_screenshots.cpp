// Pictures of the 2-Way page with a command table and one entry being edited, of the SSL/TLS page
// before and after a certificate with its request dialog, and of the Web page's address lists,
// the boxes their Add shows for a host name, and its SSL ports once a certificate exists.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <deque>

#include "control/model/control_test_support.h"
#include "control/model/sheet_pages.h"
#include "control/model/ssl_page.h"
#include "control/model/two_way_page.h"
#include "control/model/web_page.h"
#include "control/qt/qt_clock.h"
#include "control/qt/qt_prompter.h"
#include "control/qt/sheet_dialog.h"
#include "control/qt/ssl_view.h"
#include "runtime/plugin_binding.h"
#include "runtime/product_banner.h"
#include "screenshot_support.h"

namespace {

using screenshot_testing::CheckAndSave;
using screenshot_testing::CheckAndSaveImage;
using screenshot_testing::ScreenshotTest;

// The program's own message boxes, each saved under the next name once shown, as the screen
// shows it over the window beneath, and then closed as Esc closes it (No, or OK for a notice).
class PicturePrompter : public control::Prompter {
 public:
  explicit PicturePrompter(QWidget*& beneath) : beneath_(beneath) {}
  control::PromptAnswer Ask(const std::string& text, control::PromptButtons buttons,
                            control::PromptIcon icon) override {
    asked.push_back(text);
    std::string name = names.empty() ? "prompt" : names.front();
    if (!names.empty()) names.pop_front();
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [this, poll, name] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible() || !QTest::qWaitForWindowExposed(box)) return;
      poll->stop();
      poll->deleteLater();
      QApplication::processEvents();
      QRect area = box->frameGeometry();
      if (beneath_) area = area.united(beneath_->frameGeometry());
      CheckAndSaveImage(
          box->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage(),
          name);
      box->reject();
    });
    poll->start();
    return boxes_.Ask(text, buttons, icon);
  }
  std::deque<std::string> names;
  std::vector<std::string> asked;

 private:
  QWidget*& beneath_;
  control::QtPrompter boxes_;
};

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
  QWidget* shown = nullptr;
  PicturePrompter boxes(shown);
  control::PropertySheet sheet(kProductBanner, false, clock, boxes);
  control::AddSheetPages(sheet, setup, "x");
  control::SheetDialog dialog(sheet, 0);
  dialog.resize(600, 640);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  shown = &dialog;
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

  auto* web = static_cast<control::WebPage*>(show(control::PageSlot::kWeb));
  CheckAndSave(dialog, "web-address-lists");
  // A host name typed into a list: the question for one that resolves, the error for one
  // that does not (a name no resolver is asked about).
  boxes.names = {"web-address-list-question", "web-address-list-not-resolved"};
  web->SetText(control::WebPage::kAllowedEntry, "localhost");
  web->AddToList(control::WebPage::kAllowed);
  web->SetText(control::WebPage::kBlockedEntry, "no..such..host");
  web->AddToList(control::WebPage::kBlocked);
  ASSERT_EQ(boxes.asked.size(), 2u);
  EXPECT_EQ(boxes.asked[0],
            "Host name localhost resolves to IP address 127.0.0.1.\r\nAdd to allowed list?");
  EXPECT_EQ(boxes.asked[1], "Host name no..such..host not resolved");
  EXPECT_EQ(web->list(control::WebPage::kAllowed).size(), 2u);  // No adds nothing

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
  // Shown again, the Web page offers the SSL web port.
  show(control::PageSlot::kWeb);
  ASSERT_TRUE(web->visible(control::WebPage::kWebPortSsl));
  CheckAndSave(dialog, "web-ssl-ports");
}

}  // namespace
