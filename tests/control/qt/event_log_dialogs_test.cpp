// The event viewer and alert dialogs driven through their widgets on Qt's offscreen platform.
#include "control/qt/event_log_dialogs.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "control/model/control_test_support.h"
#include "logs/event_log.h"

namespace {

using control::AlertSettingsDialog;

// The tests lean on two things from the base fixture: parlen_ini(), the settings file under test,
// and prompter_, which takes its replies from answers and keeps what it was asked in asked.
class EventLogDialogsTest : public control_testing::ControlTest {};

TEST_F(EventLogDialogsTest, TheListShowsNewestFirstPicksUpNewEventsAndClears) {
  // The number picks the word in the row: 0 gives Info, 1 Error and 2 Warning, as the checks below
  // spell out.
  ReportEventLog(0, "first");
  ReportEventLog(1, "second");
  control::EventLogViewer viewer(prompter_);
  control::EventLogDialog dialog(viewer, nullptr);
  // This has to stop the test on a mismatch, because item() returns null for a row that does not
  // exist.
  ASSERT_EQ(dialog.list()->count(), 2);
  EXPECT_TRUE(dialog.list()->item(0)->text().endsWith(" - Error: second"));
  EXPECT_TRUE(dialog.list()->item(1)->text().endsWith(" - Info: first"));

  // The dialog's own timer reads on.
  ReportEventLog(2, "third");
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        // A Qt timer fires only while its thread's event loop runs, so the condition has to pump
        // events itself.
        QCoreApplication::processEvents();
        return dialog.list()->count() == 3;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(dialog.list()->item(0)->text().endsWith(" - Warning: third"));

  // The reply is queued before the click, because the click runs the button's handler, question
  // included, before it returns.
  prompter_.answers.push_back(control::PromptAnswer::kYes);
  QTest::mouseClick(dialog.clear_button(), Qt::LeftButton);
  EXPECT_EQ(dialog.list()->count(), 0);
  ReportEventLog(0, "fourth");
  // Refreshing by hand shows the new event without waiting for the timer. The count is 1, not 4,
  // so the cleared events stay gone.
  viewer.Refresh();
  ASSERT_EQ(dialog.list()->count(), 1);
  EXPECT_TRUE(dialog.list()->item(0)->text().endsWith(" - Info: fourth"));
}

TEST_F(EventLogDialogsTest, AlertBoxesFollowTheModelAndOkWritesTheKeys) {
  testing_support::WriteFile(parlen_ini(), "[PARLEN]\r\nAlertEMailRecip=ops@example.org\r\n");
  AlertSettingsDialog model(parlen_ini(), prompter_);
  control::AlertDialog dialog(model, nullptr);
  dialog.show();
  QCheckBox* queue = dialog.box(AlertSettingsDialog::kQueueAlert);
  QCheckBox* warning = dialog.box(AlertSettingsDialog::kSendWarning);
  EXPECT_TRUE(dialog.box(AlertSettingsDialog::kEnableAlerts)->isChecked());
  EXPECT_EQ(dialog.edit(AlertSettingsDialog::kRecipient)->text(), "ops@example.org");
  EXPECT_FALSE(dialog.edit(AlertSettingsDialog::kThreshold)->isEnabled());

  // The warning box can be unticked while the queue alert is off. Ticking the queue alert ticks it
  // again, and from then on a click leaves it ticked.
  QTest::mouseClick(warning, Qt::LeftButton);
  EXPECT_FALSE(warning->isChecked());
  QTest::mouseClick(queue, Qt::LeftButton);
  EXPECT_TRUE(queue->isChecked());
  EXPECT_TRUE(warning->isChecked());
  EXPECT_TRUE(dialog.edit(AlertSettingsDialog::kThreshold)->isEnabled());
  QTest::mouseClick(warning, Qt::LeftButton);
  EXPECT_TRUE(warning->isChecked());
  // One prompt in all for the three clicks above.
  EXPECT_EQ(prompter_.asked.size(), 1u);
  QTest::keyClicks(dialog.edit(AlertSettingsDialog::kThreshold), "500");

  QTest::mouseClick(dialog.box(AlertSettingsDialog::kEnableAlerts), Qt::LeftButton);
  EXPECT_FALSE(dialog.edit(AlertSettingsDialog::kRecipient)->isEnabled());
  EXPECT_FALSE(queue->isEnabled());
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  quendal::IniFlushCache();
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "AlertEMailRecip", "<none>"), "<none>");
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "AlertEMailQueueSize", "<none>"), "500");
}

}  // namespace
