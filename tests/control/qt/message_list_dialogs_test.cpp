// The message-list dialogs driven through their widgets on Qt's offscreen platform.
#include "control/qt/message_list_dialogs.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include "control/model/message_list_test_support.h"
#include "platform/file_io.h"
#include "support/test_support.h"

namespace {

using control::MessageListKind;
using control::MessageListWindow;
using testing_support::Exists;
using testing_support::WriteFile;

// Runs the list windows over real files in a temporary queue folder and checks the table, the
// status line and the files left on disk. SetUp writes three queue files and replaces the delete
// timings and the program launcher, which are program-wide settings. The tests then act through
// clicks, keys and Refresh, with questions answered by the fixture's prompter and opened files
// recorded in editor_.
class MessageListDialogsTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // Sort orders outlive the window that set them, so without this a test would start with the
    // order left by an earlier one.
    control::ResetMessageListSortStates();
    control::SetMessageDeleteTimings(
        {std::chrono::milliseconds(20), std::chrono::seconds(5), std::chrono::milliseconds(0)});
    control::SetProgramLauncher(&editor_);
    platform::MakeDirectories(Queue());
    // The numbers run against the file names: A has 300, B 100 and C 200. A sort by number
    // therefore gives B, C, A and cannot be mistaken for the order by name. The attempts and
    // reasons give three different status texts as well.
    WriteFile(Queue() + "A.REQ", control_testing::QueueFileText("300", "carol", 2, "busy"));
    WriteFile(Queue() + "B.REQ", control_testing::QueueFileText("100", "alice"));
    WriteFile(Queue() + "C.REQ", control_testing::QueueFileText("200", "bob", 1, "down"));
  }
  void TearDown() override {
    // The timings are shared by the whole program, so the shortened ones must not reach later
    // tests.
    control::SetMessageDeleteTimings({});
    ControlTest::TearDown();
  }
  std::string Queue() const { return home_ / "Q/"; }

  // Reads the text as displayed, with the row counted in the table's present order, so the same
  // row may be another file after a sort or refresh.
  static QString Cell(const MessageListWindow& w, int row, int column) {
    return w.table()->model()->index(row, column).data().toString();
  }
  // Replaces the selection by whole rows. It goes through the selection model, which leaves the
  // current index where it was.
  static void Select(MessageListWindow& w, std::initializer_list<int> rows) {
    w.table()->clearSelection();
    for (int r : rows)
      w.table()->selectionModel()->select(w.table()->model()->index(r, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // Clicks the middle of a column's header, the way a user sorts. A section starting at 200 and 80
  // wide is hit at x = 240. The click must go to the header's viewport, since that is the widget
  // that receives the mouse.
  static void ClickHeader(MessageListWindow& w, int column) {
    QHeaderView* header = w.table()->horizontalHeader();
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
  }

  control_testing::EditingLauncher editor_;
};

TEST_F(MessageListDialogsTest, TheQueueShowsItsColumnsStatusAndMinuteTimer) {
  MessageListWindow w(MessageListKind::kOutboundQueue, nullptr, Queue());
  w.show();
  EXPECT_EQ(w.windowTitle(), "Outbound SMS Queue");
  EXPECT_EQ(w.status()->text(), "Outbound SMS Message Queue:  3 messages");
  ASSERT_EQ(w.table()->model()->columnCount(), 5);
  EXPECT_EQ(w.table()->model()->headerData(4, Qt::Horizontal).toString(), "Status");
  EXPECT_EQ(Cell(w, 0, 0), "A.REQ");
  EXPECT_EQ(Cell(w, 0, 4), "Retry -  2 attempt(s) - busy");
  // In milliseconds, so one minute.
  EXPECT_EQ(w.refresh_timer()->interval(), 60000);
  EXPECT_TRUE(w.close_button()->isDefault());
  EXPECT_TRUE(w.table()->selectionModel()->selectedRows().isEmpty());
}

TEST_F(MessageListDialogsTest, OneSelectedRowSurvivesARefreshAndTwoStopIt) {
  MessageListWindow w(MessageListKind::kOutboundQueue, nullptr, Queue());
  w.show();
  Select(w, {2});  // C.REQ
  // A fourth file whose name comes before the others, so the row of C.REQ may shift. The checks
  // below therefore look for the file name and not for row 2.
  WriteFile(Queue() + "0.REQ", control_testing::QueueFileText("50", "dave"));
  w.Refresh();
  ASSERT_EQ(w.table()->model()->rowCount(), 4);
  EXPECT_EQ(w.status()->text(), "Outbound SMS Message Queue:  4 messages");
  ASSERT_EQ(w.SelectedRows().size(), 1u);
  EXPECT_EQ(Cell(w, static_cast<int>(w.SelectedRows()[0]), 0), "C.REQ");
  EXPECT_EQ(w.table()->currentIndex().row(), static_cast<int>(w.SelectedRows()[0]));

  // With two rows selected a refresh changes nothing: the folder now holds five files, yet the
  // table and the status stay at four and both rows stay selected.
  Select(w, {0, 1});
  WriteFile(Queue() + "1.REQ", control_testing::QueueFileText("60", "erin"));
  w.Refresh();
  EXPECT_EQ(w.table()->model()->rowCount(), 4);
  EXPECT_EQ(w.SelectedRows().size(), 2u);
  EXPECT_EQ(w.status()->text(), "Outbound SMS Message Queue:  4 messages");
}

TEST_F(MessageListDialogsTest, StatusClickedTwiceSortsUpThenDownAndReopeningSortsBySubmitTime) {
  {
    MessageListWindow w(MessageListKind::kOutboundQueue, nullptr, Queue());
    w.show();
    // The first click sorts upwards by the displayed text, where "Queued" comes before "Retry";
    // the second click turns the order round.
    ClickHeader(w, 4);
    EXPECT_EQ(Cell(w, 0, 4), "Queued");
    EXPECT_EQ(Cell(w, 2, 4), "Retry -  2 attempt(s) - busy");
    ClickHeader(w, 4);
    EXPECT_EQ(Cell(w, 0, 4), "Retry -  2 attempt(s) - busy");
    EXPECT_EQ(w.table()->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    // Another column starts upwards again, although the last sort was downwards.
    ClickHeader(w, 2);
    EXPECT_EQ(Cell(w, 0, 2), "100");
  }
  // The first window is gone by now. The new one starts with A first and C last, not with the
  // number sort left behind; that sort is back only after Refresh, when 100 leads again.
  MessageListWindow again(MessageListKind::kOutboundQueue, nullptr, Queue());
  again.show();
  EXPECT_EQ(Cell(again, 0, 0), "A.REQ");
  EXPECT_EQ(Cell(again, 2, 0), "C.REQ");
  again.Refresh();
  EXPECT_EQ(Cell(again, 0, 2), "100");
}

TEST_F(MessageListDialogsTest, DeleteAsksAndRemovesTheSelectedFiles) {
  MessageListWindow w(MessageListKind::kOutboundQueue, nullptr, Queue());
  w.show();
  Select(w, {0, 2});
  QTest::mouseClick(w.delete_button(), Qt::LeftButton);  // answered No
  EXPECT_EQ(prompter_.asked.back(), "Delete 2 messages?");
  EXPECT_EQ(w.table()->model()->rowCount(), 3);
  // The answer must be queued before the key press, because the question is asked and answered
  // inside keyClick.
  prompter_.answers.push_back(control::PromptAnswer::kYes);
  Select(w, {0, 2});
  // The Delete key has to do the same as the button. Rows 0 and 2 are A and C, so only B may
  // remain.
  QTest::keyClick(w.table(), Qt::Key_Delete);
  EXPECT_EQ(w.table()->model()->rowCount(), 1);
  EXPECT_EQ(Cell(w, 0, 0), "B.REQ");
  EXPECT_FALSE(Exists(Queue() + "A.REQ"));
  EXPECT_FALSE(Exists(Queue() + "C.REQ"));
  EXPECT_TRUE(Exists(Queue() + "B.REQ"));
  // The status waits for the next refresh.
  EXPECT_EQ(w.status()->text(), "Outbound SMS Message Queue:  3 messages");
  w.Refresh();
  EXPECT_EQ(w.status()->text(), "Outbound SMS Message Queue:  1 message");
  // Enter views the selected file in the editor.
  Select(w, {0});
  QTest::keyClick(w.table(), Qt::Key_Return);
  EXPECT_EQ(editor_.edited, (std::vector<std::string>{Queue() + "B.REQ"}));
}

TEST_F(MessageListDialogsTest, TheReceivedListsAndTheMmsDetails) {
  const std::string sms_in = home_ / "SMS-IN/";
  const std::string mms_in = home_ / "MMS-IN/";
  platform::MakeDirectories(sms_in);
  platform::MakeDirectories(mms_in + "M1");
  MessageListWindow empty(MessageListKind::kReceivedSms, nullptr, sms_in);
  // An empty folder is reported as "None", not as a count of 0.
  EXPECT_EQ(empty.status()->text(), "Received SMS Messages:  None");
  EXPECT_EQ(empty.table()->model()->columnCount(), 6);
  // The part's location is written with a backslash, M1\a.txt, while the file lies at M1/a.txt;
  // the dialog has to bring the two together.
  WriteFile(mms_in + "M1.HDR",
            "From: +44/TYPE=PLMN\r\nSubject: Hi\r\n"
            "X-ZorvatMMS-Content-Location: M1\\a.txt;text/plain\r\n");
  WriteFile(mms_in + "M1/a.txt", "hello");
  MessageListWindow mms(MessageListKind::kReceivedMms, nullptr, mms_in);
  EXPECT_EQ(mms.windowTitle(), "Received MMS Messages");
  // The list drops the /TYPE=PLMN ending from the sender, while the details window below shows the
  // header unchanged.
  EXPECT_EQ(Cell(mms, 0, 1), "+44");
  EXPECT_EQ(Cell(mms, 0, 4), "Hi");

  control::MmsDetailsWindow details(mms_in + "M1.HDR", nullptr, mms_in);
  EXPECT_EQ(details.windowTitle(), "MMS Message Details");
  EXPECT_TRUE(details.header()->toPlainText().startsWith("From: +44/TYPE=PLMN"));
  ASSERT_EQ(details.parts()->count(), 1);
  // Made from the location line: the file name without its folder, then the type after the
  // semicolon in brackets.
  EXPECT_EQ(details.parts()->item(0)->text(), "a.txt (text/plain)");
  // The test selects no part first, and the click still opens the only one.
  QTest::mouseClick(details.view_button(), Qt::LeftButton);
  ASSERT_EQ(editor_.opened.size(), 1u);
  EXPECT_EQ(editor_.opened[0].first, mms_in + "M1/a.txt");
}

}  // namespace
