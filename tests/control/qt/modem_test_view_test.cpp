// The SMSC page's Test of a modem through the real widgets: the walk runs beside the window,
// which keeps painting, against a modem of our own on a pseudo-terminal.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>

#include "control/model/control_test_support.h"
#include "control/model/progress_runner.h"
#include "control/model/sheet_pages.h"
#include "control/model/smsc_page.h"
#include "control/qt/qt_clock.h"
#include "control/qt/qt_progress.h"
#include "control/qt/sheet_dialog.h"
#include "support/modem_emulator.h"

namespace {

using smsc_testing::AtModemEmulator;
using testing_support::WriteFile;

class PaintCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
  std::atomic<int> paints{0};
};

class ModemTestViewTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    control::SetProgramProgressRunner(&runner_);
  }
  void TearDown() override {
    dialog_.reset();
    sheet_.reset();
    control::SetProgramProgressRunner(nullptr);
    control::SmscHooks() = control::SmscPageHooks{};
    ControlTest::TearDown();
  }
  // The sheet on its SMSC page, on the settings file of the test.
  void ShowSheet() {
    setup_.parlen_ini = parlen_ini();
    sheet_ = std::make_unique<control::PropertySheet>("Title", false, clock_, prompter_);
    const size_t start = control::AddSheetPages(*sheet_, setup_, "");
    dialog_ = std::make_unique<control::SheetDialog>(*sheet_, start);
    dialog_->show();
  }
  control::ProgramSetup setup_;
  control::QtProgressRunner runner_;
  control::QtClock clock_;
  std::unique_ptr<control::PropertySheet> sheet_;
  std::unique_ptr<control::SheetDialog> dialog_;
};

TEST_F(ModemTestViewTest, TheWindowKeepsPaintingWhileAModemIsTested) {
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  WriteFile(parlen_ini(), "[PARLEN]\nModem1=" + modem.device_path() + "\n");
  PaintCounter counter;
  // The send command is answered only once the window has painted a few more times while the
  // test was waiting.
  std::atomic<bool> painted_meanwhile{false};
  modem.SetHandler([&](const std::string& command) -> std::optional<std::string> {
    if (command != "AT+CMGS=86") return std::nullopt;
    const int before = counter.paints;
    painted_meanwhile = testing_support::WaitFor([&] { return counter.paints >= before + 5; });
    return std::string("\r\n> ");
  });

  ShowSheet();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
  ASSERT_TRUE(static_cast<bool>(control::SmscHooks().test_modem));
  dialog_->installEventFilter(&counter);
  QTimer repaint;
  QObject::connect(&repaint, &QTimer::timeout, dialog_.get(), [this] { dialog_->update(); });
  repaint.start(20);

  auto* list = dialog_->findChild<QListWidget*>("interfaceList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 1);
  list->setCurrentRow(0);
  QTest::mouseClick(dialog_->findChild<QPushButton*>("testButton"), Qt::LeftButton);

  EXPECT_TRUE(painted_meanwhile);
  ASSERT_FALSE(prompter_.asked.empty());
  EXPECT_EQ(prompter_.asked.back(), "Modem successfully tested!");
  // A modem that passed stays in the list.
  EXPECT_EQ(list->count(), 1);
  EXPECT_EQ(modem.CountCommand("AT+CMGS=86"), 1);
}

// A silent modem would hold the test for minutes: Cancel in the progress box ends it within a
// second, with no result shown and the modem kept in the list.
TEST_F(ModemTestViewTest, CancelInTheProgressBoxEndsATestOfASilentModem) {
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  modem.SetSilent(true);
  WriteFile(parlen_ini(), "[PARLEN]\nModem1=" + modem.device_path() + "\n");
  ShowSheet();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
  auto* list = dialog_->findChild<QListWidget*>("interfaceList");
  ASSERT_NE(list, nullptr);
  list->setCurrentRow(0);

  // Once the modem is being spoken to, the box's Cancel is pressed.
  std::chrono::steady_clock::time_point cancelled{};
  QTimer canceller;
  QObject::connect(&canceller, &QTimer::timeout, [&] {
    if (modem.commands().empty()) return;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QProgressDialog*>(top);
      if (!box || !box->isVisible()) continue;
      auto* button = box->findChild<QPushButton*>();
      if (!button) continue;
      cancelled = std::chrono::steady_clock::now();
      canceller.stop();
      button->click();
      return;
    }
  });
  canceller.start(20);
  QTest::mouseClick(dialog_->findChild<QPushButton*>("testButton"), Qt::LeftButton);
  ASSERT_NE(cancelled, std::chrono::steady_clock::time_point{}) << "no Cancel in the box";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::milliseconds(1000));
  EXPECT_TRUE(prompter_.asked.empty());
  EXPECT_EQ(list->count(), 1);
}

}  // namespace
