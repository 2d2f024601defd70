// Pictures of the sheet and of each of its pages, drawn by a real X server (Xvfb on a display it
// picks itself, so parallel runs never meet) and saved as PNG files in screenshots/ of the build.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QImage>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <set>
#include <string>

#include "control/model/control_test_support.h"
#include "control/model/sheet_pages.h"
#include "control/qt/event_log_dialogs.h"
#include "control/qt/link_statistics_dialog.h"
#include "control/qt/qt_clock.h"
#include "control/qt/qt_prompter.h"
#include "control/qt/sheet_dialog.h"
#include "platform/process.h"
#include "quendal/user_store.h"
#include "queue/stats_counters.h"
#include "runtime/product_banner.h"

namespace {

pid_t g_xvfb = 0;

// The X server on PATH, as a path (a server that dies with this process needs one).
std::string FindXvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Starts Xvfb with -displayfd on a pipe and returns the display it chose ("" on failure). The
// server is killed when this process ends, however it ends.
std::string StartXvfb() {
  const std::string xvfb = FindXvfb();
  int fds[2];
  if (xvfb.empty() || ::pipe(fds) != 0) return "";
  // Its complaints go to the test's own error stream, never into the pipe read below.
  platform::SpawnOptions options;
  options.stdout_fd = fds[1];
  options.stderr_fd = STDERR_FILENO;
  options.end_with_starting_thread = true;
  if (!platform::SpawnProcess(
          {xvfb, "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
          options, &g_xvfb)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "";
  }
  ::close(fds[1]);
  std::string number;
  char c = 0;
  // The server writes the number and a newline once it accepts clients.
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  return number.empty() ? "" : ":" + number;
}

std::string SlotName(control::PageSlot slot) {
  switch (slot) {
    case control::PageSlot::kStatus:
      return "status";
    case control::PageSlot::kService:
      return "service";
    case control::PageSlot::kSmsc:
      return "smsc";
    case control::PageSlot::kWeb:
      return "web";
    case control::PageSlot::kSmsUsers:
      return "sms-users";
    case control::PageSlot::kTwoWay:
      return "two-way";
    case control::PageSlot::kRelay:
      return "relay";
    case control::PageSlot::kSsl:
      return "ssl";
    case control::PageSlot::kDebugLog:
      return "debug-log";
  }
  return "page";
}

// Saves the window's picture as name.png and checks it: drawn, of the window's size, and of more
// than one colour.
void CheckAndSave(QWidget& window, const std::string& name) {
  QApplication::processEvents();
  const QImage image = window.grab().toImage();
  ASSERT_FALSE(image.isNull()) << name;
  EXPECT_EQ(image.size(), window.size() * window.devicePixelRatio()) << name;
  EXPECT_GE(image.width(), 200) << name;
  EXPECT_GE(image.height(), 150) << name;
  std::set<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < 16; y += 3)
    for (int x = 0; x < image.width() && colours.size() < 16; x += 3)
      colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 3u) << name << " is (nearly) one colour";
  std::filesystem::create_directories(ZORVAT_SCREENSHOT_DIR);
  const std::string path = std::string(ZORVAT_SCREENSHOT_DIR) + "/" + name + ".png";
  ASSERT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
  EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
}

class ScreenshotTest : public control_testing::ControlTest {};

TEST_F(ScreenshotTest, SheetAndEveryPageAreDrawnOnARealXServer) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  testing_support::WriteFile(parlen_ini(),
                             "[PARLEN]\nDebug=Yes\nModem1=SMPP - 127.0.0.1:2775\n"
                             "Modem2=UCP - 10.0.0.5:5000\nModem3=COM3:\n");
  testing_support::WriteFile(home_ / "SMSDEBUG.LOG", "x\r\n");
  {
    // Accounts for the SMS Users page to list.
    UserStoreHandle* store = nullptr;
    ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
    for (const char* name : {"alice", "bob", "carol"}) {
      SMSUserRecord r{};
      SetRecordText(r.user_name, sizeof r.user_name, name);
      SetRecordText(r.full_name, sizeof r.full_name, std::string(name) + " (sales)");
      ASSERT_TRUE(SMSAddUser(store, r));
    }
    SMSCloseUserFile(store);
  }
  control::ProgramSetup setup;
  setup.parlen_ini = parlen_ini();
  control::QtClock clock;
  control::QtPrompter prompter;
  control::PropertySheet sheet(kProductBanner, false, clock, prompter);
  const size_t start = control::AddSheetPages(sheet, setup, "");
  control::SheetDialog dialog(sheet, start);
  dialog.resize(560, 420);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  CheckAndSave(dialog, "sheet");
  for (int i = 0; i < dialog.tabs()->count(); ++i) {
    dialog.tabs()->setCurrentIndex(i);
    CheckAndSave(dialog, "page-" + SlotName(sheet.page(static_cast<size_t>(i)).Slot()));
  }

  // The statistics of an interface with two days counted.
  DailyCounterBuffer counters{};
  SetDailyCounter(counters, 59, 12);
  SetDailyCounter(counters, 60, 3);
  testing_support::WriteFile(GetNamedCounterPathForYear("COM3:", 2024),
                             std::string(reinterpret_cast<const char*>(counters.data()),
                                         counters.size()));
  control::LinkStatisticsDialog statistics("COM3:", &dialog);
  statistics.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&statistics));
  CheckAndSave(statistics, "link-statistics");
}

TEST_F(ScreenshotTest, EventViewerAndAlertDialogAreDrawnOnARealXServer) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  testing_support::WriteFile(parlen_ini(),
                             "[PARLEN]\r\nAlertEMailRecip=ops@example.org\r\n"
                             "AlertEMailQueueSize=500\r\n");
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
  alerts.resize(420, 320);
  alerts.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&alerts));
  CheckAndSave(alerts, "alert-settings");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string display = StartXvfb();
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb could not be started\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int result = 1;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  platform::KillProcessTree(g_xvfb);
  return result;
}
