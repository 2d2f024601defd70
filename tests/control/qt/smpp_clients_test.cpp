// The SMPP options and client connections dialogs through their real widgets on Qt's offscreen
// platform: the options written on OK only, the list and details drawn from held flag files, and
// the Web page's "SMPP Options" button opening the options dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "control/model/control_test_support.h"
#include "control/model/page_clock.h"
#include "control/model/web_page.h"
#include "control/qt/smpp_clients_view.h"
#include "control/qt/web_view.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"

namespace {

class SmppClientsViewTest : public control_testing::ControlTest {
 protected:
  std::string Key(const char* section, const char* key) {
    quendal::IniFlushCache();
    return quendal::IniGetString(parlen_ini(), section, key, "<none>");
  }
  // The web page keeps a reference to its setup.
  control::ProgramSetup setup_;
  control::ManualClock clock_;
  control::PropertySheet sheet_{"Title", false, clock_, prompter_};
};

TEST_F(SmppClientsViewTest, OptionsAreWrittenOnOkOnly) {
  {
    control::SmppServerOptionsDialog model;
    control::SmppServerOptionsView view(model, nullptr);
    EXPECT_EQ(view.enquire_link_field()->text(), "120");
    EXPECT_EQ(view.max_connections_field()->text(), "4");
    EXPECT_EQ(view.charset_list()->currentText(), "Default");
    view.charset_list()->setCurrentIndex(3);
    view.reject();
  }
  EXPECT_EQ(Key("SMPP", "SMSCCharset"), "<none>");
  control::SmppServerOptionsDialog model;
  control::SmppServerOptionsView view(model, nullptr);
  view.charset_list()->setCurrentIndex(3);
  view.tlv_box()->setChecked(true);
  view.accept();
  EXPECT_EQ(Key("SMPP", "SMSCCharset"), "iso-8859-15");
  EXPECT_EQ(Key("SMPP", "UseTLV"), "Yes");
  EXPECT_EQ(Key("PARLEN", "SMPPServerEnquireLink"), "120");
}

TEST_F(SmppClientsViewTest, WebPageButtonOpensTheOptions) {
  setup_.parlen_ini = parlen_ini();
  auto page = std::make_unique<control::WebPage>(setup_);
  control::WebPage* raw = page.get();
  sheet_.AddPage(std::move(page));
  sheet_.Create(0);
  control::WebView web(*raw, nullptr);
  auto* button = web.findChild<QPushButton*>("smppOptions");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isEnabled());
  bool shown = false;
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, &shown] {
    auto* d = dynamic_cast<control::SmppServerOptionsView*>(QApplication::activeModalWidget());
    if (!d || !d->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    shown = d->windowTitle() == "SMPP Server Configuration Options";
    d->reject();
  });
  poll->start();
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(shown);
}

TEST_F(SmppClientsViewTest, ListAndDetailsFollowTheHeldFlagFiles) {
  const std::string dir = control::SmppActiveUsersDirectory();
  ASSERT_TRUE(platform::MakeDirectories(dir));
  std::vector<platform::UniqueFd> held;
  for (const char* name : {"127.0.0.1-4001-T-bob.FLG", "127.0.0.1-4002-T-bob.FLG",
                           "127.0.0.2-4003-R-bob.FLG", "127.0.0.1-4004-T-eve.FLG"})
    held.push_back(platform::OpenAndHold(dir + name, true));
  control::SmppClientsDialog model;
  control::SmppClientsView view(model, nullptr);
  view.show();
  ASSERT_EQ(view.list()->count(), 2);
  EXPECT_EQ(view.list()->item(0)->text(), "bob\t3 connections");
  EXPECT_EQ(view.list()->item(1)->text(), "eve\t1 connection");
  EXPECT_TRUE(view.details()->text().isEmpty());
  view.list()->setCurrentRow(0);
  EXPECT_TRUE(view.details()->text().contains("127.0.0.1 - 2 transceiver\n"))
      << view.details()->text().toStdString();
  EXPECT_TRUE(view.details()->text().contains("127.0.0.2 - 1 receiver\n"));
  held.erase(held.begin() + 3);  // eve's session ends
  view.RefreshNow();
  ASSERT_EQ(view.list()->count(), 1);
  EXPECT_EQ(view.list()->currentRow(), 0);  // bob stays selected
  held.clear();
  view.RefreshNow();
  EXPECT_EQ(view.list()->count(), 0);
  EXPECT_TRUE(view.details()->text().isEmpty());
}

}  // namespace
