// The HTTP dialog through its real widgets: the operator's server-type choice fills the
// templates, typing into one switches to "Custom", the proxy field follows its box, and a
// refused template takes the focus.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "control/model/control_test_support.h"
#include "control/qt/http_link_dialog_view.h"

namespace {

using control::HttpLinkDialog;
using control::HttpLinkDialogView;

// Drives the HTTP link dialog by finding its child widgets by object name and acting on them as an
// operator would. The fixture keeps the setup that the model is built from; the test opens the
// model first, then lays the view over it and reads the results back from the widgets. Refusals do
// not open a box here but end up in the fixture's prompter.
class HttpViewTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    setup_.parlen_ini = parlen_ini();
  }
  control::ProgramSetup setup_;
};

TEST_F(HttpViewTest, ServerTypeChoiceFillsTheTemplatesAndTypingMakesItCustom) {
  HttpLinkDialog model(setup_, nullptr, prompter_);
  model.Open("");
  HttpLinkDialogView view(model, nullptr);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_EQ(view.windowTitle(), "HTTP Connection");
  auto* type = view.findChild<QComboBox*>("serverTypeList");
  auto* text = view.findChild<QLineEdit*>("templateTextEdit");
  auto* binary = view.findChild<QLineEdit*>("templateBinaryEdit");
  auto* auth = view.findChild<QCheckBox*>("authBox");
  EXPECT_EQ(type->currentText(), "Zorvat SMS");
  EXPECT_TRUE(text->text().isEmpty());
  // The view is already shown, so an invisible box here is one the dialog hides itself.
  EXPECT_FALSE(view.findChild<QCheckBox*>("sslBox")->isVisible());
  EXPECT_EQ(view.findChild<QComboBox*>("charsetList")->currentText(), "utf-8");
  EXPECT_EQ(view.findChild<QLineEdit*>("portEdit")->text(), "80");

  // The operator picks "BT Ignite" from the list.
  type->setFocus();
  // A key press counts as the user's choice, which setCurrentIndex in code would not: Qt sends the
  // combo box's activated signal only for user action.
  QTest::keyClick(type, Qt::Key_Down);
  EXPECT_EQ(type->currentText(), "BT Ignite");
  EXPECT_TRUE(text->text().startsWith("/IgniteSolns/sms-bin/wapper.pl?"));
  EXPECT_FALSE(auth->isChecked());
  // Kept to prove that typing into the text template leaves the binary one as the server type
  // filled it.
  const QString binary_before = binary->text();
  QTest::keyClicks(text, "&x=1");
  EXPECT_EQ(type->currentText(), "Custom");
  EXPECT_TRUE(text->text().endsWith("&x=1"));
  EXPECT_EQ(binary->text(), binary_before);

  auto* proxy_box = view.findChild<QCheckBox*>("proxyBox");
  auto* proxy = view.findChild<QLineEdit*>("proxyEdit");
  EXPECT_FALSE(proxy->isEnabled());
  proxy_box->setChecked(true);
  EXPECT_TRUE(proxy->isEnabled());
  proxy_box->setChecked(false);

  view.findChild<QLineEdit*>("hostEdit")->setText("127.0.0.1");
  // This template has @@Data@@ but neither of the UDH parameters, so accept() is refused.
  binary->setText("/?n=@@PhoneNumber@@&d=@@Data@@");
  view.accept();
  // The whole list is compared, so a second question or an earlier one would fail the test too.
  EXPECT_EQ(prompter_.asked,
            std::vector<std::string>{"Template must contain @@UDH@@ or @@UDHBin@@ parameter!"});
  // Focus may arrive through the event loop, hence a wait of up to two seconds rather than a
  // direct check.
  EXPECT_TRUE(QTest::qWaitFor([&] { return binary->hasFocus(); }, 2000));
}

}  // namespace
