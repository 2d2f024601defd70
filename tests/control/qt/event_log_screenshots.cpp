// Pictures of the event viewer and of the alert settings dialog.
#include <gtest/gtest.h>

#include <QTest>

#include "control/model/control_test_support.h"
#include "control/model/event_log_view.h"
#include "control/qt/event_log_dialogs.h"
#include "control/qt/qt_prompter.h"
#include "screenshot_support.h"

namespace {

using screenshot_testing::CheckAndSave;
using screenshot_testing::ScreenshotTest;

// Writes an alert section and a small event log to disk, then shows the event viewer and the alert
// dialog built on those paths. Each window must be exposed before CheckAndSave gets it, and a
// failed wait ends the test there.
TEST_F(ScreenshotTest, EventViewerAndAlertDialogAreDrawnOnARealXServer) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  testing_support::WriteFile(parlen_ini(),
                             "[PARLEN]\r\nAlertEMailRecip=ops@example.org\r\n"
                             "AlertEMailQueueSize=500\r\n");
  // The log goes where the viewer's own LogPath points. Its fields are split by tabs, with one
  // line of each type; the warning's 501 is one above the limit of 500 set above.
  testing_support::WriteFile(control::EventLogViewer::LogPath(),
                             "2026-12-28 10:00:00\tInformation\tDaviziVOV\tService started\r\n"
                             "2026-12-28 10:05:00\tWarning\tDaviziVOV\tQueue size 501\r\n"
                             "2026-12-28 10:06:00\tError\tDaviziVOV\tModem1 : no answer\r\n");
  control::QtPrompter prompter;
  control::EventLogViewer viewer(prompter);
  control::EventLogDialog events(viewer, nullptr);
  events.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&events));
  CheckAndSave(events, "event-log");
  control::AlertSettingsDialog alerts_model(parlen_ini(), prompter);
  control::AlertDialog alerts(alerts_model, nullptr);
  // A fixed size keeps the picture from depending on the dialog's own size hint.
  alerts.resize(420, 320);
  alerts.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&alerts));
  CheckAndSave(alerts, "alert-settings");
}

}  // namespace
