// The alert dialog: its keys read from and written to a real PARLEN.INI in a temp data root.
#include "control/model/alert_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "control_test_support.h"

namespace {

using control::AlertSettingsDialog;

// Gives the tests a way to check what the dialog really left in the INI file, apart from what the
// dialog itself reports.
class AlertSettingsTest : public control_testing::ControlTest {
 protected:
  std::string Key(const char* key) {
    quendal::IniFlushCache();
    return quendal::IniGetString(parlen_ini(), "PARLEN", key, "<none>");
  }
};

TEST_F(AlertSettingsTest, DefaultsEnablingAndEveryTypeTickedStoresNoTypeKeys) {
  // There is no recipient in this file, and that alone makes the dialog start with alerts off.
  testing_support::WriteFile(parlen_ini(), "[PARLEN]\r\nAlertEMailSendInfo=Yes\r\n");
  AlertSettingsDialog dialog(parlen_ini(), prompter_);
  dialog.Init();
  EXPECT_FALSE(dialog.enable_alerts());
  EXPECT_TRUE(dialog.send_info() && dialog.send_warning() && dialog.send_error());
  EXPECT_FALSE(dialog.queue_alert());
  EXPECT_TRUE(dialog.enabled(AlertSettingsDialog::kEnableAlerts));
  // While alerts are off, the box that turns them on is usable and these fields are not.
  for (auto id : {AlertSettingsDialog::kRecipient, AlertSettingsDialog::kSender,
                  AlertSettingsDialog::kSendWarning, AlertSettingsDialog::kQueueAlert,
                  AlertSettingsDialog::kThreshold})
    EXPECT_FALSE(dialog.enabled(id)) << id;

  dialog.ClickEnableAlerts(true);
  EXPECT_TRUE(dialog.enabled(AlertSettingsDialog::kRecipient));
  EXPECT_TRUE(dialog.enabled(AlertSettingsDialog::kQueueAlert));
  // The threshold waits for the queue alert's own box, not just for alerts to be on.
  EXPECT_FALSE(dialog.enabled(AlertSettingsDialog::kThreshold));
  dialog.SetRecipient("ops@example.org");
  dialog.SetSender("gateway@example.org");
  ASSERT_TRUE(dialog.Ok());
  EXPECT_EQ(Key("AlertEMailRecip"), "ops@example.org");
  EXPECT_EQ(Key("AlertEMailSender"), "gateway@example.org");
  // A ticked type is the default and is stored as no key at all, so even the
  // AlertEMailSendInfo=Yes that the file began with is gone.
  for (const char* key :
       {"AlertEMailSendInfo", "AlertEMailSendWarning", "AlertEMailSendError", "AlertEMailQueueSize"})
    EXPECT_EQ(Key(key), "<none>") << key;
  EXPECT_TRUE(prompter_.asked.empty());
}

TEST_F(AlertSettingsTest, AQueueAlertNeedsWarningAlerts) {
  testing_support::WriteFile(parlen_ini(),
                             "[PARLEN]\r\nAlertEMailRecip=ops@example.org\r\n"
                             "AlertEMailSendWarning=No\r\nAlertEMailSendError=no\r\n");
  AlertSettingsDialog dialog(parlen_ini(), prompter_);
  dialog.Init();
  EXPECT_FALSE(dialog.send_warning());
  // Ticking the queue alert also ticks warnings, which the file had switched off.
  dialog.ClickQueueAlert(true);
  EXPECT_TRUE(dialog.send_warning());
  EXPECT_TRUE(dialog.enabled(AlertSettingsDialog::kThreshold));
  // Unticking warnings is refused with a box while the queue alert depends on them.
  dialog.ClickSendWarning(false);
  EXPECT_TRUE(dialog.send_warning());
  EXPECT_EQ(prompter_.asked,
            (std::vector<std::string>{"Warning alerts must be enabled to support queue size alerts"}));
  EXPECT_EQ(prompter_.icons.back(), control::PromptIcon::kWarning);

  dialog.SetThreshold("250");
  ASSERT_TRUE(dialog.Ok());
  EXPECT_EQ(Key("AlertEMailQueueSize"), "250");
  // Warnings went from No to ticked, so their key is deleted; errors stayed off, and the file's
  // "no" is written back as "No".
  EXPECT_EQ(Key("AlertEMailSendWarning"), "<none>");
  EXPECT_EQ(Key("AlertEMailSendError"), "No");

  // Read back: the stored threshold ticks the box; without a queue alert warnings may go.
  AlertSettingsDialog again(parlen_ini(), prompter_);
  again.Init();
  EXPECT_TRUE(again.queue_alert());
  EXPECT_EQ(again.threshold(), "250");
  again.ClickQueueAlert(false);
  again.ClickSendWarning(false);
  EXPECT_FALSE(again.send_warning());
  // Still the one box from the first dialog: with the queue alert off, warnings could be unticked
  // without a message.
  EXPECT_EQ(prompter_.asked.size(), 1u);
}

TEST_F(AlertSettingsTest, ClearingAlertsDeletesOnlyTheRecipientAndABadThresholdDeletesItsKey) {
  testing_support::WriteFile(parlen_ini(),
                             "[PARLEN]\r\nAlertEMailRecip=ops@example.org\r\n"
                             "AlertEMailSender=gw@example.org\r\nAlertEMailSendInfo=No\r\n"
                             "AlertEMailQueueSize=100\r\nWebPort=8800\r\n");
  struct Case {
    const char* threshold;
    const char* stored;
  };
  // The cases share one file, so each starts from what the previous one stored: 100 is deleted by
  // "12abc", stays absent for "0" and the empty text, and becomes 101 at the end. The part after
  // the loop relies on that 101.
  for (const Case& c : {Case{"12abc", "<none>"}, Case{"0", "<none>"}, Case{"", "<none>"},
                        Case{"101", "101"}}) {
    SCOPED_TRACE(c.threshold);
    AlertSettingsDialog dialog(parlen_ini(), prompter_);
    dialog.Init();
    dialog.SetThreshold(c.threshold);
    // From the second case on no threshold is stored, so the box starts unticked and has to be
    // ticked for the new text to count.
    dialog.ClickQueueAlert(true);
    ASSERT_TRUE(dialog.Ok());
    EXPECT_EQ(Key("AlertEMailQueueSize"), c.stored);
  }
  AlertSettingsDialog dialog(parlen_ini(), prompter_);
  dialog.Init();
  dialog.ClickEnableAlerts(false);
  ASSERT_TRUE(dialog.Ok());
  // The missing recipient is what marks alerts as off; the other settings stay, ready for when
  // alerts are enabled again.
  EXPECT_EQ(Key("AlertEMailRecip"), "<none>");
  EXPECT_EQ(Key("AlertEMailSender"), "gw@example.org");
  EXPECT_EQ(Key("AlertEMailSendInfo"), "No");
  EXPECT_EQ(Key("AlertEMailQueueSize"), "101");
  // A key the dialog does not own must survive its save.
  EXPECT_EQ(Key("WebPort"), "8800");
  EXPECT_TRUE(prompter_.asked.empty());
}

TEST_F(AlertSettingsTest, AFileThatCannotBeWrittenKeepsTheDialogOpen) {
  const std::string blocked = home_ / "blocked";
  // A directory with the INI file's name makes the write fail for every user, even root, whom
  // permission bits would not stop.
  std::filesystem::create_directories(blocked + "/PARLEN.INI");
  AlertSettingsDialog dialog(blocked + "/PARLEN.INI", prompter_);
  dialog.Init();
  dialog.ClickSendInfo(false);
  // A failed save must return false, so that the dialog stays open, and show exactly one box
  // naming the problem.
  EXPECT_FALSE(dialog.Ok());
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_NE(prompter_.asked[0].find("Unable to save the configuration changes to "),
            std::string::npos);
}

}  // namespace
