// The sheet, its message boxes, the debug log page and the table adaptor through the real
// widgets on Qt's offscreen platform: clicks go to the buttons, answers to the boxes shown.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>

#include "control/model/control_test_support.h"
#include "control/model/debug_log_page.h"
#include "control/model/program_startup.h"
#include "control/model/restart_watch.h"
#include "control/model/sheet_pages.h"
#include "control/qt/qt_clock.h"
#include "control/qt/qt_progress.h"
#include "control/qt/qt_prompter.h"
#include "control/qt/row_table.h"
#include "control/qt/sheet_dialog.h"
#include "runtime/product_banner.h"

namespace {

using control::SheetDialog;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Runs the event loop until cond holds or ms pass; the last value of cond.
bool WaitWithEvents(const std::function<bool()>& cond, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!cond()) {
    // The condition is asked once more at the deadline, so a change since the loop's last check
    // still counts.
    if (timer.elapsed() > ms) return cond();
    // qWait handles events while it waits. A plain sleep would stall the Qt timers that many
    // conditions here depend on.
    QTest::qWait(10);
  }
  return true;
}

// What a message box showed before the test answered it.
struct SeenBox {
  QString text;
  QString title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // Stays false if no box came up, which the tests check before trusting the other fields.
  bool seen = false;
};

// Presses button (or Esc when it is NoButton) on the next message box once it shows. before runs
// while the box is open, on the window thread.
void AnswerNextBox(QMessageBox::StandardButton button, SeenBox* seen,
                   std::function<void()> before = nullptr) {
  // Call this before the step that opens the box, since that step blocks until the box is
  // answered. The timer lives on the heap because this function returns first; the box's own event
  // loop then fires it. It keeps polling until a message box shows, so seen must live that long.
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, button, seen, before] {
    // A modal window of another kind casts to null here, and the poll simply goes on.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    // Stopped before anything else, so that events handled during before or the key press cannot
    // run this a second time. The object itself is freed later, because its own signal is still
    // being delivered.
    poll->stop();
    poll->deleteLater();
    seen->text = box->text();
    seen->title = box->windowTitle();
    seen->icon = box->icon();
    seen->seen = true;
    // Runs after the box's contents are recorded and before the press, so the box is still open
    // for as long as it takes.
    if (before) before();
    if (button == QMessageBox::NoButton)
      QTest::keyClick(box, Qt::Key_Escape);
    else
      QTest::mouseClick(box->button(button), Qt::LeftButton);
  });
  poll->start();
}

// Holds a real sheet and dialog for a test. Write the settings files first, then call Show(), and
// only then use Box, ViewButton or Button, which all look inside dialog_.
class SheetWidgetsTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // Questions asked through the program-wide prompter now appear as real message boxes, which
    // AnswerNextBox can press.
    control::SetProgramPrompter(&qt_prompter_);
    setup_.parlen_ini = parlen_ini();
  }
  void TearDown() override {
    // The dialog goes first because it was built on a reference to the sheet.
    dialog_.reset();
    sheet_.reset();
    ControlTest::TearDown();
  }
  SheetDialog& Show(bool has_help = false) {
    sheet_ =
        std::make_unique<control::PropertySheet>(kProductBanner, has_help, clock_, qt_prompter_);
    // The pages must be in place before the dialog is made, because FindPage looks for the
    // starting page among them.
    control::AddSheetPages(*sheet_, setup_, "");
    // These tests drive the debug log page, so the sheet opens on it.
    dialog_ = std::make_unique<SheetDialog>(*sheet_, sheet_->FindPage(control::PageSlot::kDebugLog));
    dialog_->show();
    // Not an ASSERT, because that returns without a value and this method has to return a
    // reference.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    return *dialog_;
  }
  // Finds the box by object name, or null if there is none. Box 0 belongs to PARLEN.INI, 1 to
  // TOLVEX.INI and 2 to WENDRAL.INI.
  QCheckBox* Box(int b) { return dialog_->findChild<QCheckBox*>(QString("debugBox%1").arg(b)); }
  QPushButton* ViewButton(int b) {
    return dialog_->findChild<QPushButton*>(QString("viewLogButton%1").arg(b));
  }
  // Null for a button the dialog was not given, such as Help when has_help is false.
  QPushButton* Button(QDialogButtonBox::StandardButton which) { return dialog_->button(which); }

  control::ProgramSetup setup_;
  // The sheet is built with this clock and the prompter below. Members are destroyed in reverse
  // order, so both are declared ahead of sheet_ and dialog_ to outlive them.
  control::QtClock clock_;
  control::QtPrompter qt_prompter_;
  std::unique_ptr<control::PropertySheet> sheet_;
  std::unique_ptr<SheetDialog> dialog_;
};

TEST_F(SheetWidgetsTest, TickApplyAndCancelThroughTheRealWidgets) {
  WriteFile(parlen_ini(), "[PARLEN]\nDebug=Yes\nWebPort=8800\n");
  SheetDialog& dialog = Show();
  EXPECT_EQ(dialog.windowTitle().toStdString(), kProductBanner);
  int debug_tab = -1;
  for (int i = 0; i < dialog.tabs()->count(); ++i)
    if (dialog.tabs()->tabText(i) == "Debug Log") debug_tab = i;
  ASSERT_EQ(debug_tab, dialog.tabs()->count() - 1);
  dialog.tabs()->setCurrentIndex(debug_tab);
  EXPECT_EQ(dialog.tabs()->tabText(0), "Service");
  EXPECT_EQ(dialog.tabs()->tabText(1), "Modems");  // no SMPP plug-in
  EXPECT_EQ(Button(QDialogButtonBox::Help), nullptr);  // no manual, no help
  ASSERT_NE(Box(0), nullptr);
  EXPECT_TRUE(Box(0)->isChecked());
  EXPECT_FALSE(Box(1)->isChecked());
  EXPECT_FALSE(Button(QDialogButtonBox::Apply)->isEnabled());

  QTest::mouseClick(Box(0), Qt::LeftButton);
  EXPECT_FALSE(Box(0)->isChecked());
  EXPECT_TRUE(Button(QDialogButtonBox::Apply)->isEnabled());
  QTest::mouseClick(Button(QDialogButtonBox::Apply), Qt::LeftButton);
  // The other pages write their own keys beside it.
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "Debug", "-"), "-");
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "WebPort", ""), "8800");
  EXPECT_FALSE(Button(QDialogButtonBox::Apply)->isEnabled());

  // An edit, then Cancel: the question; No keeps the sheet open, Yes closes it unsaved.
  QTest::mouseClick(Box(1), Qt::LeftButton);
  SeenBox seen;
  AnswerNextBox(QMessageBox::No, &seen);
  QTest::mouseClick(Button(QDialogButtonBox::Cancel), Qt::LeftButton);
  ASSERT_TRUE(seen.seen);
  EXPECT_EQ(seen.text, "Exit without saving configuration changes?");
  EXPECT_EQ(seen.title.toStdString(), kProductBanner);
  EXPECT_EQ(seen.icon, QMessageBox::Question);
  EXPECT_TRUE(dialog.isVisible());

  SeenBox again;
  AnswerNextBox(QMessageBox::Yes, &again);
  QTest::keyClick(&dialog, Qt::Key_Escape);  // Esc takes the same road as Cancel
  ASSERT_TRUE(again.seen);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(ReadFile(home_ / "TOLVEX.INI"), "");
}

TEST_F(SheetWidgetsTest, OkWritesEveryFileAndCloses) {
  SheetDialog& dialog = Show();
  QTest::mouseClick(Box(1), Qt::LeftButton);
  QTest::mouseClick(Box(2), Qt::LeftButton);
  QTest::mouseClick(Button(QDialogButtonBox::Ok), Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // The whole text is compared, so an extra key written to this file would fail the test too.
  EXPECT_EQ(ReadFile(home_ / "TOLVEX.INI"), "[TOLVEX]\nDebug=Yes\n");
  EXPECT_EQ(ReadFile(home_ / "WENDRAL.INI"), "[WENDRAL]\nDebug=Yes\n");
  EXPECT_TRUE(control::Program().changes_applied);
}

TEST_F(SheetWidgetsTest, ViewLogButtonEnablesWithinFiveSecondsAndOpensTheLog) {
  Show();
  for (int b = 0; b < control::DebugLogPage::kBoxCount; ++b)
    EXPECT_FALSE(ViewButton(b)->isEnabled());
  WriteFile(home_ / "TOLVEXDEBUG.LOG", "x\r\n");
  QElapsedTimer took;
  took.start();
  // The page notices the new log by itself while events run. The limit is the five seconds of the
  // test's name plus 500 ms of slack.
  ASSERT_TRUE(WaitWithEvents([&] { return ViewButton(1)->isEnabled(); }, 5500));
  EXPECT_LE(took.elapsed(), 5500);
  // The new file enables its own button and leaves the one for box 0 alone.
  EXPECT_FALSE(ViewButton(0)->isEnabled());
  QTest::mouseClick(ViewButton(1), Qt::LeftButton);
  // The fixture's launcher_ records what was to be opened, so the test can check the path.
  ASSERT_EQ(launcher_.opened.size(), 1u);
  EXPECT_EQ(launcher_.opened[0].first, home_ / "TOLVEXDEBUG.LOG");
}

TEST_F(SheetWidgetsTest, HelpButtonOpensTheManual) {
  // This is a reference to program-wide settings. They are copied here and put back at the end, so
  // that later tests in the process do not find a manual.
  control::ProgramSetup& setup = control::Setup();
  const control::ProgramSetup saved = setup;
  setup.manual_found = true;
  setup.manual_path = home_ / "davizivov.pdf";
  Show(/*has_help=*/true);
  ASSERT_NE(Button(QDialogButtonBox::Help), nullptr);
  QTest::mouseClick(Button(QDialogButtonBox::Help), Qt::LeftButton);
  ASSERT_EQ(launcher_.opened.size(), 1u);
  EXPECT_EQ(launcher_.opened[0].first, home_ / "davizivov.pdf");
  EXPECT_EQ(launcher_.opened[0].second, home_.path());
  setup = saved;
}

// The result boxes of the switches and the questions, as the window shows them.
TEST_F(SheetWidgetsTest, MessageBoxesCarryTheTitleTheIconAndTheAnswer) {
  // A press of NoButton stands for Esc: with Yes and No it must give kNo, and with a Cancel button
  // kCancel.
  const struct {
    const char* text;
    control::PromptButtons buttons;
    control::PromptIcon icon;
    QMessageBox::StandardButton press;
    control::PromptAnswer answer;
    QMessageBox::Icon shown;
  } cases[] = {
      {"Service successfully installed!", control::PromptButtons::kOk,
       control::PromptIcon::kInformation, QMessageBox::Ok, control::PromptAnswer::kOk,
       QMessageBox::Information},
      {"Service installation failed!", control::PromptButtons::kOk, control::PromptIcon::kError,
       QMessageBox::Ok, control::PromptAnswer::kOk, QMessageBox::Critical},
      {"Delete Configuration files for DaviziVOV?", control::PromptButtons::kYesNo,
       control::PromptIcon::kQuestion, QMessageBox::Yes, control::PromptAnswer::kYes,
       QMessageBox::Question},
      {"Delete Configuration files for DaviziVOV?", control::PromptButtons::kYesNo,
       control::PromptIcon::kQuestion, QMessageBox::NoButton, control::PromptAnswer::kNo,
       QMessageBox::Question},
      {"Save configuration changes?", control::PromptButtons::kYesNoCancel,
       control::PromptIcon::kQuestion, QMessageBox::NoButton, control::PromptAnswer::kCancel,
       QMessageBox::Question},
  };
  for (const auto& c : cases) {
    SeenBox seen;
    AnswerNextBox(c.press, &seen);
    // Ask blocks in the box's event loop, where the poll started one line earlier finds the box
    // and presses the button.
    EXPECT_EQ(qt_prompter_.Ask(c.text, c.buttons, c.icon), c.answer) << c.text;
    ASSERT_TRUE(seen.seen) << c.text;
    EXPECT_EQ(seen.text.toStdString(), c.text);
    EXPECT_EQ(seen.title.toStdString(), kProductBanner);
    EXPECT_EQ(seen.icon, c.shown) << c.text;
  }
}

TEST_F(SheetWidgetsTest, OpenMessageBoxDelaysARelaunchUntilItIsAnswered) {
  WriteFile(parlen_ini(), "[PARLEN]\nConfigurationUpdateTriggerRestart=20260101120000\n");
  // Atomic because the watch thread raises it through the hook while this thread reads it.
  std::atomic<int> relaunches{0};
  control::WatchHooks hooks;
  hooks.relaunch = [&] { relaunches.fetch_add(1); };
  ASSERT_TRUE(control::StartWatchThread(hooks));
  // The watch has to know the first value before the file changes. Otherwise it could take the
  // second value as its starting point and never see a change.
  ASSERT_TRUE(
      WaitWithEvents([] { return control::LastRestartTrigger() == "20260101120000"; }, 10000));
  SeenBox seen;
  // No real count is -1, so the check for 0 fails if the callback did not run.
  int while_open = -1;
  AnswerNextBox(QMessageBox::Ok, &seen, [&] {
    WriteFile(parlen_ini(), "[PARLEN]\nConfigurationUpdateTriggerRestart=20260101120001\n");
    // One pass may already be under way with the old text, so a single further pass proves
    // nothing. With 7 passes counted the target is 10: pass 8 may have read the old file, but 9
    // and 10 start after the write.
    const uint64_t target = control::WatchPasses() + 3;
    testing_support::WaitFor([&] { return control::WatchPasses() >= target; });
    while_open = relaunches;
  });
  qt_prompter_.Ask("Service successfully started!", control::PromptButtons::kOk,
                   control::PromptIcon::kInformation);
  EXPECT_EQ(while_open, 0);
  // The held-back relaunch must follow within a second of the answer, and without another write to
  // the file.
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return relaunches == 1; }, std::chrono::milliseconds(1000)));
  // The hook refers to a local variable, so the watch has to end before this function returns.
  control::CloseSheetAndWaitForWatch();
}

// A long piece of work runs beside a window that keeps running its timers, and a question it asks
// is shown by the window thread.
TEST_F(SheetWidgetsTest, ProgressBoxKeepsTheWindowRunningWhileWorkAsks) {
  control::QtProgressRunner runner;
  int ticks = 0;
  QTimer window_timer;
  QObject::connect(&window_timer, &QTimer::timeout, [&] { ++ticks; });
  window_timer.start(10);
  std::atomic<bool> on_worker{false};
  control::PromptAnswer answer = control::PromptAnswer::kNo;
  SeenBox seen;
  // Set up ahead of Run so that the poll's timer belongs to the window thread, where the message
  // box will appear.
  AnswerNextBox(QMessageBox::Yes, &seen);
  runner.Run("Restarting the gateway service...", [&] {
    on_worker = QThread::currentThread() != QCoreApplication::instance()->thread();
    // Ticks grow only while the window thread handles its timers. If before is 2, the work waits
    // for 7, which a frozen window would never reach.
    const int before = ticks;
    testing_support::WaitFor([&] { return ticks >= before + 5; });
    answer = qt_prompter_.Ask("Save configuration changes?", control::PromptButtons::kYesNoCancel,
                              control::PromptIcon::kQuestion);
  });
  EXPECT_TRUE(on_worker);
  EXPECT_GE(ticks, 5);
  EXPECT_TRUE(seen.seen);
  EXPECT_EQ(answer, control::PromptAnswer::kYes);
  // Nothing modal may be left once the work is done, neither the question nor the progress box.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// 100,000 rows that count the cells asked for.
class CountingRows : public control::TableRows {
 public:
  size_t RowCount() const override { return 100000; }
  size_t ColumnCount() const override { return 3; }
  std::string ColumnTitle(size_t column) const override {
    return "Column " + std::to_string(column);
  }
  std::string Cell(size_t row, size_t column) const override {
    ++cells;
    return std::to_string(row) + ":" + std::to_string(column);
  }
  // Mutable because Cell is const yet has to count its calls.
  mutable std::atomic<size_t> cells{0};
};

TEST(RowTable, HundredThousandRowsCostOnlyTheCellsOnScreen) {
  CountingRows rows;
  QWidget window;
  control::RowTableModel model(rows);
  QTableView* view = control::MakeRowTableView(&model, &window);
  window.resize(640, 400);
  view->resize(640, 400);
  QElapsedTimer took;
  took.start();
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Jumping to the end shows that far rows can be drawn without first fetching those in between.
  view->scrollToBottom();
  QApplication::processEvents();
  // Paints at once rather than at the next event, so the cells of the last screen are in the count
  // checked below.
  view->viewport()->repaint();
  // A point just inside the bottom left of the visible area. Rows count from 0, so the last of
  // 100,000 is 99999.
  const QModelIndex last = view->indexAt(QPoint(5, view->viewport()->height() - 3));
  EXPECT_EQ(last.row(), 99999);
  EXPECT_EQ(model.headerData(2, Qt::Horizontal).toString(), "Column 2");
  EXPECT_EQ(model.data(model.index(12345, 1)).toString(), "12345:1");
  EXPECT_LT(rows.cells.load(), 5000u);  // a few screens' worth, not 300,000
  EXPECT_LT(took.elapsed(), 5000);
}

}  // namespace
