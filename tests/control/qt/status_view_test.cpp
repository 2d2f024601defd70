// The Status and Service pages' widgets on the offscreen platform: the model's texts and red
// lines reach the labels, the View buttons follow their hooks, and the Event Log and Manage
// Alerts buttons open their dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "control/model/control_test_support.h"
#include "control/model/event_log_view.h"
#include "control/model/service_control.h"
#include "control/model/sheet_pages.h"
#include "control/model/status_pages.h"
#include "control/qt/event_log_dialogs.h"
#include "control/qt/qt_clock.h"
#include "control/qt/sheet_dialog.h"
#include "control/qt/status_view.h"
#include "platform/clock.h"
#include "queue/stats_counters.h"

namespace {

using control::ServicePage;
using control::StatusPage;

class StatusViewTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    control::UnbindRelayLibrary();
    setup_.parlen_ini = parlen_ini();
    testing_support::WriteFile(parlen_ini(), "[PARLEN]\r\nModem1=Link\r\n");
  }
  void TearDown() override {
    dialog_.reset();
    sheet_.reset();
    control::StatusHooks() = {};
    ControlTest::TearDown();
  }
  void Show(control::PageSlot slot) {
    sheet_ = std::make_unique<control::PropertySheet>("Title", false, clock_, prompter_);
    const size_t start = control::AddSheetPages(*sheet_, setup_, "Link");
    ASSERT_EQ(sheet_->FindPage(slot), start);
    dialog_ = std::make_unique<control::SheetDialog>(*sheet_, start);
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
  }
  template <typename W>
  W* Control(int id) {
    W* w = dialog_->findChild<W*>(QString("control%1").arg(id));
    EXPECT_NE(w, nullptr) << id;
    return w;
  }
  // Clicks button and closes the modal dialog it opens: "event log", "alerts" or "" for none.
  std::string OpenAndClose(QPushButton* button) {
    std::string seen;
    QTimer::singleShot(0, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        if (dynamic_cast<control::EventLogDialog*>(modal)) seen = "event log";
        if (dynamic_cast<control::AlertDialog*>(modal)) seen = "alerts";
        if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
      }
    });
    QTest::mouseClick(button, Qt::LeftButton);
    return seen;
  }

  control::ProgramSetup setup_;
  control::QtClock clock_;
  std::unique_ptr<control::PropertySheet> sheet_;
  std::unique_ptr<control::SheetDialog> dialog_;
};

TEST_F(StatusViewTest, TheStatusPageShowsTheModelInItsWidgets) {
  DailyCounterBuffer buffer{};
  const platform::LocalTime now = platform::LocalTimeNow();
  SetDailyCounter(buffer, DayOfYearIndex(now.year, now.month, now.day), 5);
  std::filesystem::create_directories(home_ / "STATS");
  testing_support::WriteFile(home_ / ("STATS/SMSSENT-" + std::to_string(now.year) + ".CTR"),
                             std::string(buffer.begin(), buffer.end()));
  testing_support::WriteFile(parlen_ini(),
                             "[PARLEN]\r\nModem1=Link\r\nAlertEMailQueueSize=100\r\n");
  quendal::IniFlushCache();
  control::Program().queued_message_count = 101;
  Show(control::PageSlot::kStatus);

  auto* state = Control<QLabel>(StatusPage::kGatewayState);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->text(), "Service is NOT Installed");
  EXPECT_EQ(state->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(Control<QLabel>(StatusPage::kSmscState)->text(), "Service is NOT active");
  EXPECT_EQ(Control<QLabel>(StatusPage::kQueueValue)->text(), "101");
  EXPECT_EQ(Control<QLabel>(StatusPage::kQueueLabel)->palette().color(QPalette::WindowText),
            QColor(255, 0, 0));
  EXPECT_EQ(Control<QLabel>(114)->text(), "5");
  EXPECT_EQ(Control<QLabel>(115)->text(), "5");
  EXPECT_EQ(Control<QLabel>(122)->text(), "");
  // The relay text keeps its placeholder without the relay library.
  EXPECT_EQ(Control<QLabel>(StatusPage::kRelayState)->text(), "(status)");
  EXPECT_NE(Control<QLabel>(StatusPage::kRelayState)->palette().color(QPalette::WindowText),
            QColor(255, 0, 0));
  for (int id : {StatusPage::kRelayBox, StatusPage::kRelayStart, StatusPage::kRelayStop,
                 StatusPage::kGatewayStart, StatusPage::kGatewayStop, StatusPage::kSmppView,
                 StatusPage::kQueueView})
    EXPECT_FALSE(dialog_->findChild<QWidget*>(QString("control%1").arg(id))->isEnabled()) << id;
  EXPECT_FALSE(Control<QCheckBox>(StatusPage::kGatewayBox)->isChecked());

  // The queue count falls under the threshold: black again, at the next tick.
  int opened = 0;
  control::StatusHooks().show_queue = [&] { ++opened; };
  control::Program().queued_message_count = 0;
  ASSERT_TRUE(testing_support::WaitFor([&] {
    QTest::qWait(50);
    return Control<QLabel>(StatusPage::kQueueValue)->text() == "Empty";
  }));
  EXPECT_NE(Control<QLabel>(StatusPage::kQueueValue)->palette().color(QPalette::WindowText),
            QColor(255, 0, 0));
  auto* view = Control<QPushButton>(StatusPage::kQueueView);
  ASSERT_TRUE(view->isEnabled());
  QTest::mouseClick(view, Qt::LeftButton);
  EXPECT_EQ(opened, 1);

  EXPECT_EQ(OpenAndClose(Control<QPushButton>(StatusPage::kEventLog)), "event log");
  EXPECT_EQ(OpenAndClose(Control<QPushButton>(StatusPage::kManageAlerts)),
            "alerts");
}

TEST_F(StatusViewTest, TheServiceFormHasTheServiceControlsOnly) {
  setup_.status_dialog_enabled = false;
  Show(control::PageSlot::kService);
  EXPECT_EQ(dialog_->findChild<QWidget*>("statusPage"), nullptr);
  ASSERT_NE(dialog_->findChild<QWidget*>("servicePage"), nullptr);
  EXPECT_FALSE(Control<QCheckBox>(ServicePage::kGatewayBox)->isChecked());
  for (int id : {ServicePage::kGatewayStart, ServicePage::kGatewayStop, ServicePage::kRelayBox,
                 ServicePage::kRelayLabel, ServicePage::kRelayStart, ServicePage::kRelayStop})
    EXPECT_FALSE(dialog_->findChild<QWidget*>(QString("control%1").arg(id))->isEnabled()) << id;
  EXPECT_TRUE(Control<QPushButton>(ServicePage::kEventLog)->isEnabled());
  EXPECT_EQ(OpenAndClose(Control<QPushButton>(ServicePage::kEventLog)),
            "event log");
}

}  // namespace
