// Pictures of the SMPP link dialogs: the main dialog of a configured interface and its advanced
// dialog.
#include <gtest/gtest.h>

#include <QTest>

#include "control/model/smpp_link_dialogs.h"
#include "control/qt/smpp_link_dialogs_view.h"
#include "screenshot_support.h"

namespace {

using screenshot_testing::CheckAndSave;
using screenshot_testing::ScreenshotTest;

TEST_F(ScreenshotTest, SmppLinkDialogsAreDrawnOnARealXServer) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  testing_support::WriteFile(parlen_ini(),
                             "[SMPP - smsc.example.net:2775]\r\nUserName=gateway\r\n"
                             "Password=secret\r\nSystemType=VMA\r\nSenderAddress=4400\r\n"
                             "Receive=Yes\r\nRoute1=44\r\nRoute2=46\r\nKeepAlive=30\r\n"
                             "WindowSize=10\r\nSMSCCharset=IA5\r\n");
  control::ProgramSetup setup;
  setup.parlen_ini = parlen_ini();
  setup.mordax_bound = true;
  control::SmppLinkDialog model(setup, nullptr, "SMPP - smsc.example.net:2775");
  control::SmppLinkView main(model, nullptr);
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  CheckAndSave(main, "smpp-link");

  control::SmppAdvancedDialog advanced_model = model.Advanced();
  control::SmppAdvancedView advanced(advanced_model, nullptr);
  advanced.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&advanced));
  CheckAndSave(advanced, "smpp-advanced");
}

}  // namespace
