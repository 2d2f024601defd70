// Pictures of the outbound queue, received SMS and received MMS dialogs.
#include <gtest/gtest.h>

#include <QTest>

#include "control/model/control_test_support.h"
#include "control/model/message_list_test_support.h"
#include "control/qt/message_list_dialogs.h"
#include "platform/file_io.h"
#include "screenshot_support.h"

namespace {

using screenshot_testing::CheckAndSave;
using screenshot_testing::ScreenshotTest;
using testing_support::WriteFile;

// Fills three folders with sample messages, then shows one list window per kind and the details of
// the MMS, saving a picture of each once it is exposed. All files are in place before the first
// window is built.
TEST_F(ScreenshotTest, MessageListDialogsAreDrawnOnARealXServer) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const std::string queue = home_ / "Q/";
  const std::string sms_in = home_ / "SMS-IN/";
  const std::string mms_in = home_ / "MMS-IN/";
  // Making M1 also makes the MMS folder above it, which M1.HDR needs.
  for (const std::string& dir : {queue, sms_in, mms_in + "M1"}) platform::MakeDirectories(dir);
  WriteFile(queue + "ZV00000001.REQ", control_testing::QueueFileText("447700900001", "admin"));
  // Three attempts and a reason, so the queue picture shows a retry beside a message not yet
  // tried.
  WriteFile(queue + "ZV00000002.REQ",
            control_testing::QueueFileText("447700900002", "web", 3, "No answer -- SMPP"));
  WriteFile(sms_in + "ZV00000003.IN",
            "[SMS-IN]\r\nSender=447700900003\r\nPhoneNumber=88000\r\nData=Hello there\r\n");
  // Received messages come with two endings, .IN and .SMS. This one is marked binary and has its
  // data as hex digits, unlike the plain text above.
  WriteFile(sms_in + "ZV00000004.SMS",
            "[SMS-IN]\r\nSender=447700900004\r\nPhoneNumber=88000\r\nbinary=Yes\r\ndcs=08\r\n"
            "Data=004800E9006C006C006F\r\n");
  // No photo.jpg is written, so the part is known from this header line alone.
  WriteFile(mms_in + "M1.HDR",
            "From: +447700900005/TYPE=PLMN\r\nTo: +88000/TYPE=PLMN\r\nSubject: Holiday\r\n"
            "X-ZorvatMMS-Content-Location: M1\\photo.jpg;image/jpeg\r\n");

  const struct {
    control::MessageListKind kind;
    std::string dir;
    const char* name;
  } dialogs[] = {{control::MessageListKind::kOutboundQueue, queue, "outbound-queue"},
                 {control::MessageListKind::kReceivedSms, sms_in, "received-sms"},
                 {control::MessageListKind::kReceivedMms, mms_in, "received-mms"}};
  for (const auto& d : dialogs) {
    // The window lives for one pass only, so each one is closed before the next is shown.
    control::MessageListWindow window(d.kind, nullptr, d.dir);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    CheckAndSave(window, d.name);
  }
  control::MmsDetailsWindow details(mms_in + "M1.HDR", nullptr, mms_in);
  details.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&details));
  CheckAndSave(details, "mms-details");
}

}  // namespace
