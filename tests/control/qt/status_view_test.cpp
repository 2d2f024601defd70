// The Status and Service pages' widgets on the offscreen platform: the model's texts and red
// lines reach the labels, the View buttons follow their hooks, and the Event Log and Manage
// Alerts buttons open their dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <chrono>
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
  EXPECT_EQ(OpenAndClose(Control<QPushButton>(StatusPage::kManageAlerts)), "alerts");
}

TEST_F(StatusViewTest, ViewLogFilesFiltersWithoutCaseAndOpensTheChosenFile) {
  const std::string logs = StatusPage::LogFilesDirectory();
  for (const char* name : {"SMSOUT-20261229.LOG", "SMSIN-20261229.LOG", "NOTES.TXT"})
    testing_support::WriteFile(logs + name, "line\r\n");
  Show(control::PageSlot::kStatus);

  // The names the dialog lists under a filter; its model fills them in the background.
  auto listed = [](QFileDialog* dialog) {
    QStringList names;
    auto* view = dialog->findChild<QListView*>("listView");
    auto* model = view ? qobject_cast<QFileSystemModel*>(view->model()) : nullptr;
    if (!model) return names;
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < model->rowCount(root); ++row) {
      const QModelIndex index = model->index(row, 0, root);
      if (!model->isDir(index)) names << index.data().toString();
    }
    names.sort();
    return names;
  };
  QStringList filters, selected_filter, all_logs, smsout_logs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    if (std::chrono::steady_clock::now() > deadline) return dialog->reject();
    if (filters.isEmpty()) {
      filters = dialog->nameFilters();
      selected_filter << dialog->selectedNameFilter();
    }
    const QStringList now_listed = listed(dialog);
    const bool in = now_listed.contains("SMSIN-20261229.LOG");
    const bool out = now_listed.contains("SMSOUT-20261229.LOG");
    if (all_logs.isEmpty()) {
      if (in && out) {
        all_logs = now_listed;
        dialog->selectNameFilter(filters.value(1));
      }
      return;
    }
    if (in || !out) return;
    smsout_logs = now_listed;
    // Typed as the operator would, then OK.
    if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
      name->setText("SMSOUT-20261229.LOG");
    static_cast<QDialog*>(dialog)->accept();  // the file dialog's own accept checks the choice
  });
  poll.start(50);
  QTest::mouseClick(Control<QPushButton>(StatusPage::kViewLogFiles), Qt::LeftButton);
  poll.stop();

  ASSERT_EQ(filters.size(), 7);
  EXPECT_EQ(filters[0], "DaviziVOV Log Files (*.log)");
  EXPECT_EQ(filters[1], "SMS Out Log Files (smsout*.log)");
  EXPECT_EQ(filters[6], "All Files (*.*)");
  EXPECT_EQ(selected_filter, QStringList{filters[0]});
  ASSERT_FALSE(all_logs.isEmpty()) << "the log files were never listed";
  EXPECT_FALSE(all_logs.contains("NOTES.TXT"));
  EXPECT_EQ(smsout_logs, QStringList{"SMSOUT-20261229.LOG"});
  std::string dir = logs;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  EXPECT_EQ(
      launcher_.opened,
      (std::vector<std::pair<std::string, std::string>>{{logs + "SMSOUT-20261229.LOG", dir}}));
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
  EXPECT_EQ(OpenAndClose(Control<QPushButton>(ServicePage::kEventLog)), "event log");
}

}  // namespace
