// The SSL/TLS page's widgets on the offscreen platform with the real SSL plug-in: the request
// dialog keeps itself open on a refusal, generates on its button, and the page shows the result.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "control/model/control_test_support.h"
#include "control/model/sheet_pages.h"
#include "control/model/ssl_page.h"
#include "control/qt/qt_clock.h"
#include "control/qt/sheet_dialog.h"
#include "control/qt/ssl_view.h"
#include "platform/file_io.h"
#include "runtime/plugin_binding.h"

namespace {

using control::SslCertificateDialog;
using control::SslPage;

class SslViewTest : public control_testing::ControlTest {
 protected:
  void TearDown() override {
    dialog_.reset();
    sheet_.reset();
    ControlTest::TearDown();
  }
  void Show() {
    ResetPluginBindingsForTests();
    ASSERT_TRUE(SslAvailable());
    setup_.parlen_ini = parlen_ini();
    setup_.ssl_available = true;
    sheet_ = std::make_unique<control::PropertySheet>("Title", false, clock_, prompter_);
    control::AddSheetPages(*sheet_, setup_, "");
    const size_t index = sheet_->FindPage(control::PageSlot::kSsl);
    ASSERT_NE(index, std::string::npos);
    dialog_ = std::make_unique<control::SheetDialog>(*sheet_, index);
    dialog_->tabs()->setCurrentIndex(static_cast<int>(index));
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
  }
  template <typename W>
  W* Find(const char* name) {
    W* w = dialog_->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // The plug-in is bound from the programs' folder, as the control program binds it.
  testing_support::ScopedEnv programs_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
  control::ProgramSetup setup_;
  control::QtClock clock_;
  std::unique_ptr<control::PropertySheet> sheet_;
  std::unique_ptr<control::SheetDialog> dialog_;
};

TEST_F(SslViewTest, TheRequestDialogGeneratesAndThePageShowsTheCertificate) {
  ASSERT_NO_FATAL_FAILURE(Show());
  auto* line2 = Find<QLabel>("line2");
  auto* ca = Find<QPushButton>("requestFromCa");
  ASSERT_TRUE(line2 && ca);
  EXPECT_EQ(line2->text().toStdString(), SslPage::kLine2NotEnabled);
  EXPECT_FALSE(Find<QLabel>("line3")->isVisible());
  EXPECT_FALSE(ca->isVisible());

  // First a mismatch (the dialog stays), then matching passwords generate.
  int rounds = 0;
  bool stayed_open = false;
  QTimer::singleShot(0, [&] {
    auto* view =
        dynamic_cast<control::SslCertificateDialogView*>(QApplication::activeModalWidget());
    ASSERT_NE(view, nullptr);
    auto type = [&](const char* name, const char* text) {
      auto* edit = view->findChild<QLineEdit*>(name);
      ASSERT_NE(edit, nullptr) << name;
      edit->clear();
      QTest::keyClicks(edit, text);
    };
    type("host", "gw.example.test");
    type("email", "ops@example.test");
    type("company", "Zorvat Tests");
    type("country", "GB");
    type("password", "secret-1");
    type("passwordAgain", "secret-2");
    auto* generate = view->findChild<QPushButton*>("generate");
    QTest::mouseClick(generate, Qt::LeftButton);
    ++rounds;
    stayed_open = view->isVisible();
    EXPECT_EQ(view->focusWidget(), view->findChild<QLineEdit*>("password"));
    type("passwordAgain", "secret-1");
    QTest::mouseClick(generate, Qt::LeftButton);
    ++rounds;
    if (view->isVisible()) view->reject();  // never leave the test waiting on the dialog
  });
  QTest::mouseClick(Find<QPushButton>("generateCertificate"), Qt::LeftButton);
  EXPECT_EQ(rounds, 2);
  EXPECT_TRUE(stayed_open);
  EXPECT_EQ(prompter_.asked, std::vector<std::string>{"Passwords must match"});
  EXPECT_TRUE(platform::StatPath(home_ / "SSL.CSR").exists);
  EXPECT_EQ(line2->text().toStdString(), SslPage::kLine2Enabled);
  EXPECT_EQ(Find<QLabel>("line3")->text().toStdString(), SslPage::kLine3Unsigned);
  EXPECT_TRUE(ca->isVisible());
  EXPECT_TRUE(setup_.server_cert_exists);
}

}  // namespace
