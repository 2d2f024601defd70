// The SMSC page through its real widgets: the list shows the names only, the buttons reach the
// page's actions, the hint replaces the list when it empties, and the status lines follow the
// page's timer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "control/model/control_test_support.h"
#include "control/model/sheet_pages.h"
#include "control/model/smsc_page.h"
#include "control/qt/link_statistics_dialog.h"
#include "control/qt/qt_clock.h"
#include "control/qt/sheet_dialog.h"
#include "queue/stats_counters.h"

namespace {

using control::PromptAnswer;
using testing_support::ReadFile;
using testing_support::WriteFile;

class SmscViewTest : public control_testing::ControlTest {
 protected:
  void TearDown() override {
    dialog_.reset();
    sheet_.reset();
    control::SmscHooks() = control::SmscPageHooks{};
    ControlTest::TearDown();
  }
  control::SheetDialog& Show() {
    // Pages may keep a reference to the setup: it lives as long as the fixture.
    setup_.parlen_ini = parlen_ini();
    setup_.mordax_bound = true;
    // Message boxes are answered from the script, so no modal box stops the test.
    sheet_ = std::make_unique<control::PropertySheet>("Title", false, clock_, prompter_);
    const size_t start = control::AddSheetPages(*sheet_, setup_, "");
    dialog_ = std::make_unique<control::SheetDialog>(*sheet_, start);
    dialog_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    return *dialog_;
  }
  template <typename W>
  W* Find(const char* name) {
    return dialog_->findChild<W*>(name);
  }
  QStringList Names() {
    QStringList names;
    auto* list = Find<QListWidget>("interfaceList");
    for (int i = 0; i < list->count(); ++i) names << list->item(i)->text();
    return names;
  }

  control::QtClock clock_;
  control::ProgramSetup setup_;
  std::unique_ptr<control::PropertySheet> sheet_;
  std::unique_ptr<control::SheetDialog> dialog_;
};

TEST_F(SmscViewTest, ButtonsEditTheListAndApplyWritesIt) {
  WriteFile(parlen_ini(), "[PARLEN]\nModem1=SMPP - a:1\nModem2=COM3:\n");
  control::SheetDialog& dialog = Show();
  EXPECT_EQ(dialog.tabs()->tabText(dialog.tabs()->currentIndex()), "SMSC");
  EXPECT_EQ(Names(), (QStringList{"SMPP - a:1", "COM3:"}));
  EXPECT_EQ(Find<QListWidget>("interfaceList")->currentRow(), 0);
  EXPECT_FALSE(Find<QLabel>("noConnectionsHint")->isVisible());

  // The two hooks answer in place of the dialogs that Add would open, so the click runs through
  // without a modal window.
  control::SmscHooks().choose_type = [](bool, bool) { return 1; };
  control::SmscHooks().link_dialog = [](control::SmscPage& page, control::LinkKind,
                                        std::string& text) {
    // "SMPP - a:1" is already listed, so the unique name becomes "SMPP - a#2:1". The text after
    // the tab is a setting that travels with the entry until Apply writes it into the section of
    // that name.
    text = page.UniqueName("SMPP - ", "a", 1) + "\tUserName=u";
    return true;
  };
  QTest::mouseClick(Find<QPushButton>("addButton"), Qt::LeftButton);
  // The pending pair stays out of sight.
  EXPECT_EQ(Names(), (QStringList{"SMPP - a:1", "COM3:", "SMPP - a#2:1"}));
  EXPECT_EQ(Find<QListWidget>("interfaceList")->currentRow(), 2);

  // The middle entry is removed on purpose: the one after it then has to take over its number when
  // the list is written.
  Find<QListWidget>("interfaceList")->setCurrentRow(1);
  // Queued before the click, since the question is asked and answered while the click is being
  // handled.
  prompter_.answers = {PromptAnswer::kYes};
  QTest::mouseClick(Find<QPushButton>("removeButton"), Qt::LeftButton);
  EXPECT_EQ(prompter_.asked.back(), "Remove connection from the selected list?");
  EXPECT_EQ(Names(), (QStringList{"SMPP - a:1", "SMPP - a#2:1"}));

  QPushButton* apply = dialog.button(QDialogButtonBox::Apply);
  ASSERT_TRUE(apply->isEnabled());
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_FALSE(apply->isEnabled());
  // Other pages of the sheet write their own keys in the same Apply; the list is this page's.
  const std::string ini = ReadFile(parlen_ini());
  // The added entry was third in the list and is now second, so it is written as Modem2, with no
  // gap and no Modem3.
  EXPECT_NE(ini.find("Modem1=SMPP - a:1\nModem2=SMPP - a#2:1\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("Modem3="), std::string::npos) << ini;
  EXPECT_NE(ini.find("\n[SMPP - a#2:1]\nUserName=u\n"), std::string::npos) << ini;
}

// Add asks the kind first, in the window's own type dialog, and opens that kind's dialog; the
// UCP/EMI and CIMD2 choices show only with their plug-ins, Cancel opens nothing.
TEST_F(SmscViewTest, AddAsksTheTypeAndOpensThatKindsDialog) {
  struct Case {
    bool ucp, cimd;
    const char* click;  // a radio button, or null for the preselected one
    bool ok;
    const char* opened;  // "modem", a link kind's number, or "" for none
  } cases[] = {
      {false, false, nullptr, true, "modem"}, {false, false, "typeHttp", true, "2"},
      {true, true, "typeCimd", true, "4"},    {true, false, "typeUcp", true, "3"},
      {true, true, "typeSmpp", false, ""},
  };
  for (const Case& c : cases) {
    dialog_.reset();
    sheet_.reset();
    setup_.ulvane_bound = c.ucp;
    setup_.corvish_bound = c.cimd;
    Show();
    std::string opened;
    control::SmscHooks().link_dialog = [&](control::SmscPage&, control::LinkKind kind,
                                           std::string&) {
      opened = std::to_string(static_cast<int>(kind));
      return false;
    };
    control::SmscHooks().modem_dialog = [&](control::SmscPage&, std::string&) {
      opened = "modem";
      return false;
    };
    bool seen = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || modal->objectName() != "smscTypeDialog" || !modal->isVisible()) return;
      poll.stop();
      seen = true;
      EXPECT_EQ(modal->windowTitle(), "SMSC Connection Type");
      EXPECT_TRUE(modal->findChild<QRadioButton*>("typeModem")->isChecked());
      EXPECT_TRUE(modal->findChild<QRadioButton*>("typeSmpp")->isVisible());
      EXPECT_EQ(modal->findChild<QRadioButton*>("typeUcp")->isVisible(), c.ucp);
      EXPECT_EQ(modal->findChild<QRadioButton*>("typeCimd")->isVisible(), c.cimd);
      if (c.click) QTest::mouseClick(modal->findChild<QRadioButton*>(c.click), Qt::LeftButton);
      auto* box = modal->findChild<QDialogButtonBox*>();
      QTest::mouseClick(box->button(c.ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel),
                        Qt::LeftButton);
    });
    poll.start();
    QTest::mouseClick(Find<QPushButton>("addButton"), Qt::LeftButton);
    EXPECT_TRUE(seen);
    EXPECT_EQ(opened, c.opened) << (c.click ? c.click : "preselected");
    EXPECT_TRUE(Names().isEmpty());
  }
}

TEST_F(SmscViewTest, EmptyListShowsTheHintAndStatusLinesFollowTheTimer) {
  Show();
  EXPECT_TRUE(Find<QLabel>("noConnectionsHint")->isVisible());
  EXPECT_FALSE(Find<QListWidget>("interfaceList")->isVisible());
  EXPECT_FALSE(Find<QPushButton>("removeButton")->isVisible());
  EXPECT_TRUE(Find<QPushButton>("addButton")->isVisible());
  // Waiting runs the event loop, which lets the page's timer tick. The status text is polled for
  // up to three seconds instead of being expected at once.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return Find<QLabel>("statusLine")->text() == "SMSC Status:  Service is NOT active"; },
      3000));
  EXPECT_EQ(Find<QLabel>("queueLine")->text(), "Outbound Message Queue:  Empty");
}

TEST_F(SmscViewTest, StatsOpensTheStatisticsOfTheSelectedInterface) {
  WriteFile(parlen_ini(), "[PARLEN]\nModem1=COM3:\n");
  DailyCounterBuffer buffer{};
  SetDailyCounter(buffer, 59, 4);
  WriteFile(GetNamedCounterPathForYear("COM3:", 2024),
            std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  Show();
  std::vector<QString> lines;
  int selected = -2;
  // Polls for the modal dialog, reads it and closes it.
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = dynamic_cast<control::LinkStatisticsDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    poll.stop();
    EXPECT_EQ(dialog->windowTitle(), "Statistics");
    for (int i = 0; i < dialog->list()->count(); ++i)
      lines.push_back(dialog->list()->item(i)->text());
    selected = dialog->list()->currentRow();
    // The figures start in one column past the longest date or total.
    const QFontMetrics metrics(dialog->list()->font());
    for (const QString& line : lines)
      EXPECT_GT(dialog->tab_stop(), metrics.horizontalAdvance(line.left(line.indexOf('\t'))));
    EXPECT_GT(dialog->tab_stop(), metrics.horizontalAdvance("   TOTAL - September 2024"));
    dialog->accept();
  });
  poll.start();
  QTest::mouseClick(Find<QPushButton>("statsButton"), Qt::LeftButton);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "February 29, 2024\t4 messages");
  EXPECT_EQ(lines[1], "   TOTAL - February 2024\t4 messages");
  EXPECT_EQ(selected, static_cast<int>(lines.size()) - 1);
}

}  // namespace
