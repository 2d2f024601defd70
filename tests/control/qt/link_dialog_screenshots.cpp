// Pictures of the UCP/EMI, CIMD2 and HTTP link dialogs filled in for an existing interface, and
// of the type question the SMSC page's Add asks first.
#include <gtest/gtest.h>

#include <QTest>

#include "control/model/control_test_support.h"
#include "control/qt/http_link_dialog_view.h"
#include "control/qt/qt_prompter.h"
#include "control/qt/smsc_type_dialog.h"
#include "control/qt/ucp_cimd_link_dialogs_view.h"
#include "screenshot_support.h"

namespace {

using screenshot_testing::CheckAndSave;
using screenshot_testing::ScreenshotTest;

// Stores one UCP, one CIMD and one HTTP section, opens each in its dialog model and takes a
// picture of the view laid over it. The type question comes last and needs neither a model nor the
// settings file. Models and views are locals of the test, each model declared before its view, so
// that the view is destroyed first.
TEST_F(ScreenshotTest, LinkDialogsAreDrawnOnARealXServer) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  // Each section name is the link's type, host and port, and the same text must be passed to Open
  // below. The UCP section also has a receive port and two numbered routes, so those fields are
  // filled in the picture.
  testing_support::WriteFile(
      parlen_ini(),
      "[UCP - smsc.example:5000]\r\nUserName=4477\r\nReceive=Yes\r\nReceivePort=7001\r\n"
      "KeepAlive=30\r\nRoute1=44*\r\nRoute2=33*\r\n"
      "[CIMD - cimd.example:9971]\r\nUserName=foo\r\nSenderPrefix=44\r\nSenderAddress=Zorvat\r\n"
      "[HTTP - http.example:8080]\r\nServerType=BT Ignite\r\nUserName=u\r\n"
      "TemplateText=/IgniteSolns/sms-bin/wapper.pl?number=@@PhoneNumber@@&message=@@Text@@\r\n"
      "TemplateBinary=/IgniteSolns/sms-bin/wapper.pl?number=@@PhoneNumber@@&binary=1&message="
      "@@UDH@@@@Data@@\r\nCharset=iso-8859-1\r\n");
  control::QtPrompter prompter;
  control::ProgramSetup setup;
  setup.parlen_ini = parlen_ini();
  // Both flags are set before any model is given the setup; the test itself binds nothing.
  setup.ulvane_bound = true;
  setup.corvish_bound = true;

  control::UcpCimdLinkDialog ucp(control::UcpCimdKind::kUcp, setup, nullptr, prompter);
  ASSERT_TRUE(ucp.Open("UCP - smsc.example:5000"));
  control::UcpCimdLinkDialogView ucp_view(ucp, nullptr);
  ucp_view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&ucp_view));
  CheckAndSave(ucp_view, "ucp-link-dialog");

  // UCP and CIMD share one model class and one view class; the kind passed here tells them apart.
  control::UcpCimdLinkDialog cimd(control::UcpCimdKind::kCimd, setup, nullptr, prompter);
  ASSERT_TRUE(cimd.Open("CIMD - cimd.example:9971"));
  control::UcpCimdLinkDialogView cimd_view(cimd, nullptr);
  cimd_view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cimd_view));
  CheckAndSave(cimd_view, "cimd-link-dialog");

  control::HttpLinkDialog http(setup, nullptr, prompter);
  http.Open("HTTP - http.example:8080");
  control::HttpLinkDialogView http_view(http, nullptr);
  http_view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&http_view));
  CheckAndSave(http_view, "http-link-dialog");

  control::SmscTypeDialog type(true, true, nullptr);
  type.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&type));
  CheckAndSave(type, "smsc-type-dialog");
}

}  // namespace
