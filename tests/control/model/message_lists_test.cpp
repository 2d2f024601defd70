// The message lists: queue files read as the lists show them, the three listings over real
// folders (also files the running gateway wrote), sorting, refresh, and deletes of files a
// claim holds.
#include "control/model/message_lists.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "control/model/launcher.h"
#include "control/model/message_list_test_support.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "queue/queue_file.h"
#include "support/gateway_process.h"
#include "support/smsc_sink.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using control::MessageListDialog;
using control::MessageListKind;
using control::MessageListSelection;
using control::MessageListTable;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Takes a queue file's text through a real file, because ReadQueueFile reads from a descriptor.
// The cases reuse one file name, and the descriptor stays owned here.
SMSMessageRecord ReadText(const TempDir& dir, const std::string& text) {
  const std::string path = dir / "case.REQ";
  WriteFile(path, text);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  SMSMessageRecord record;
  control::ReadQueueFile(fd.get(), record);
  return record;
}

// Each case pairs a file text with a function that checks the record read from it. The cases run
// through ReadQueueFile; the last block runs the services' own loader on similar text to pin down
// where the two differ.
TEST(QueueFileReader, ReadsTheCasesTheListsDependOn) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const SMSMessageRecord&)> check;
  };
  const std::vector<Case> cases = {
      {"retry block after the message",
       "[SMS]\r\nPhoneNumber=4477\r\n[ErrorDetail]\r\nRetryCount=3\r\nLastRetryTime=20261228101112"
       "\r\nLastErrorInfo=No answer -- SMPP\r\n",
       [](const SMSMessageRecord& r) {
         // The retry values come from the ErrorDetail block, although it follows the message. The
         // time is fourteen digits without separators: 20261228101112 gives year 2026 and second
         // 12.
         EXPECT_EQ(r.retry_count, 3u);
         EXPECT_EQ(r.last_error_info, "No answer -- SMPP");
         EXPECT_EQ(r.last_retry_time.year, 2026);
         EXPECT_EQ(r.last_retry_time.second, 12);
       }},
      {"retry block before the header",
       "[ErrorDetail]\r\nRetryCount=7\r\nLastErrorInfo=x\r\nFirstAttemptTime=bad\r\n[SMS]\r\n"
       "PhoneNumber=1\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.retry_count, 7u);
         EXPECT_EQ(r.last_error_info, "x");
         // A time that can't be read doesn't fail the file: the field reads as the year 2000, and
         // the recipient after it is still loaded.
         EXPECT_EQ(r.first_attempt_time.year, 2000);
         EXPECT_EQ(r.recipient, "1");
       }},
      {"no header", "PhoneNumber=4477\r\nData=Hi\r\n",
       [](const SMSMessageRecord& r) {
         // Keys count only below a message header, so a file without one gives an empty record.
         // The outbound list relies on this to leave such files out.
         EXPECT_TRUE(r.recipient.empty());
         EXPECT_TRUE(r.data.empty());
       }},
      {"keys in any case and as prefixes", "[sms-in]\r\nPHONENUMBER=123\r\nsender=44\r\n",
       [](const SMSMessageRecord& r) {
         EXPECT_EQ(r.recipient, "123");
         EXPECT_EQ(r.sender, "44");
       }},
      {"escaped line breaks, hex numbers, the control program's yes",
       "  [SMS]\r\nData=a\\r\\nb\r\npid=41zz\r\ndcs=f4\r\nbinary=On\r\nReplyRequested=Yes\r\n"
       "ReceiptFailed=1\r\nNonDelReceiptRequested=On\r\n",
       [](const SMSMessageRecord& r) {
         // The file holds the four characters backslash, r, backslash, n between a and b. They are
         // read back as a real carriage return and line feed.
         EXPECT_EQ(r.data, "a\r\nb");
         // Read as hexadecimal up to the first character that is no hex digit, so "41zz" gives
         // 0x41.
         EXPECT_EQ(r.pid, 0x41);
         EXPECT_EQ(r.dcs, 0xF4);
         // "On" does not count as yes for the control program, so binary stays false here, while
         // the loader at the end of this test takes the same text as true.
         EXPECT_FALSE(r.binary);
         // ReplyRequested=Yes and ReceiptFailed=1 together make 0x25. NonDelReceiptRequested=On
         // adds nothing, for the same reason as binary.
         EXPECT_EQ(r.flags, 0x01u | 0x24u);
       }},
      {"a later key wins", "[SMS]\r\nPhoneNumber=1\r\nPhoneNumber=2\r\n[Other]\r\nSender=3\r\n",
       [](const SMSMessageRecord& r) {
         // The second PhoneNumber replaces the first. Sender stands below [Other], which ends the
         // message section, so it is not taken.
         EXPECT_EQ(r.recipient, "2");
         EXPECT_TRUE(r.sender.empty());
       }},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the checks inside the functions can't tell
    // which case they belong to.
    SCOPED_TRACE(c.name);
    c.check(ReadText(dir, c.text));
  }
  // The services' own rule still takes "On" and ignores a block before the header.
  SMSMessageRecord gateway;
  LoadSMSMessageFromText("[ErrorDetail]\r\nRetryCount=7\r\n[SMS]\r\nbinary=On\r\n", gateway);
  EXPECT_TRUE(gateway.binary);
  EXPECT_EQ(gateway.retry_count, 0u);
}

TEST(QueueFileReader, AlphabetsOfTheDataCodingScheme) {
  struct Case {
    uint8_t dcs;
    bool gsm7;
    bool ucs2;
  };
  // No row has both flags set, and rows with neither are data that is not turned into text. 0xF0
  // and 0xF4 differ in a single bit, yet the first is 7-bit text and the second is not.
  const Case cases[] = {{0x00, true, false},  {0xF0, true, false},  {0xF4, false, false},
                        {0x40, false, false}, {0x7F, false, false}, {0x08, false, true},
                        {0x18, false, true},  {0xE0, false, true},  {0xC0, true, false},
                        {0xD3, true, false},  {0x04, false, false}, {0x0C, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dcs));
    EXPECT_EQ(control::IsDcsGsm7Bit(c.dcs), c.gsm7);
    EXPECT_EQ(control::IsDcsUcs2(c.dcs), c.ucs2);
  }
  // The length is given because a plain literal would end at the zero byte. That byte is shown as
  // '-', so the text after it isn't lost.
  EXPECT_EQ(control::UTF8ToLocalString(std::string("a\0b", 3), 100), "a-b");
  // The limit is counted in bytes: "ab" takes two and the accented letter two more, which makes
  // four. With a limit of 3 the letter would be split, so it is left out whole.
  EXPECT_EQ(control::UTF8ToLocalString("ab\xC3\xA9", 3), "ab");
}

// Sort states, delete timings and the launcher belong to the program and not to a dialog, so this
// class sets them for each test. Without that, one test's sorting or shortened timings would leak
// into the next.
class MessageListTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // A sort order outlives the dialog it was chosen in, so the tests that expect the starting
    // order need this reset.
    control::ResetMessageListSortStates();
    control::SetMessageDeleteTimings({});
    // Viewing a message then starts no real editor or opener but is recorded in editor_. A test
    // that needs the default launcher passes nullptr.
    control::SetProgramLauncher(&editor_);
  }
  void TearDown() override {
    // Some tests shorten the retry times, and these must not stay in force after the test.
    control::SetMessageDeleteTimings({});
    ControlTest::TearDown();
  }
  // The folder names end in a slash because the tests append file names to them directly.
  std::string Queue() const { return home_ / "Q/"; }
  std::string SmsIn() const { return home_ / "SMS-IN/"; }
  std::string MmsIn() const { return home_ / "MMS-IN/"; }

  control_testing::EditingLauncher editor_;
};

// Queue files are looked for in the folder and one level below it. The total counts queue files
// found, and the rows hold those with a recipient: A, B and C make a total of 3, and C has no
// recipient, which leaves 2 rows.
TEST_F(MessageListTest, OutboundRowsShowStatusAndSkipFilesWithoutRecipient) {
  platform::MakeDirectories(Queue() + "sub/deeper");
  WriteFile(Queue() + "A.REQ", control_testing::QueueFileText("4477001", "alice", 3, "No answer"));
  WriteFile(Queue() + "sub/B.REQ", control_testing::QueueFileText("4477002", "bob"));
  WriteFile(Queue() + "C.REQ", "PhoneNumber=1\r\n");  // no header: no row
  WriteFile(Queue() + "sub/deeper/D.REQ", control_testing::QueueFileText("1", "x"));  // too deep
  WriteFile(Queue() + "E.TXT", control_testing::QueueFileText("1", "x"));  // not a queue file
  MessageListTable table;
  control::ListOutboundQueue(Queue(), table);
  EXPECT_EQ(table.total, 3u);
  ASSERT_EQ(table.rows.size(), 2u);
  // A folder is read in no fixed order, so the rows are sorted before they are checked by index.
  // +1 means the first visible column, upwards.
  control::SortMessageRows(table.rows, +1);
  const auto& a = table.rows[0].fields;
  ASSERT_EQ(a.size(), 6u);
  // Field 0 is the path below the listed folder, and the visible columns start at field 1. A row
  // of 6 fields therefore has 5 columns, and column n of the dialog is field n + 1.
  EXPECT_EQ(a[0], "A.REQ");
  EXPECT_EQ(a[1], "A.REQ");
  EXPECT_EQ(a[2], "alice");
  EXPECT_EQ(a[3], "4477001");
  // The time depends on the run, so only its form is checked: 19 characters with a hyphen after
  // the four-digit year.
  EXPECT_EQ(a[4].size(), 19u);
  EXPECT_EQ(a[4][4], '-');
  // Made from the ErrorDetail block with RetryCount=3 and its error text. B.REQ has no such block
  // and is shown as Queued.
  EXPECT_EQ(a[5], "Retry -  3 attempt(s) - No answer");
  EXPECT_EQ(table.rows[1].fields[0], "sub/B.REQ");
  EXPECT_EQ(table.rows[1].fields[5], "Queued");

  MessageListDialog dialog(MessageListKind::kOutboundQueue, Queue());
  dialog.Open();
  // The status line gives the total and not the rows: 3 messages, although 2 are listed.
  EXPECT_EQ(dialog.StatusText(), "Outbound SMS Message Queue:  3 messages");
  EXPECT_EQ(dialog.Title(), "Outbound SMS Queue");
  EXPECT_EQ(dialog.ColumnCount(), 5u);
  EXPECT_EQ(dialog.ColumnTitle(3), "Submit Time");
  // A row past the end gives empty text and is not an error.
  EXPECT_EQ(dialog.Cell(5, 0), "");
  // A folder that doesn't exist is shown like an empty one.
  MessageListDialog empty(MessageListKind::kOutboundQueue, home_ / "none");
  empty.Open();
  EXPECT_EQ(empty.StatusText(), "Outbound SMS Message Queue:  Empty");
  // The outbound folder is the one the settings name.
  EXPECT_EQ(control::MessageListDirectory(MessageListKind::kOutboundQueue), Queue());
}

TEST_F(MessageListTest, ReceivedSmsRowsDecodeTheirText) {
  platform::MakeDirectories(SmsIn());
  WriteFile(SmsIn() + "1.IN",
            "[SMS-IN]\r\nSender=4401\r\nPhoneNumber=88\r\nData=Hello\\nthere\r\n");
  // With dcs 08 the data is UTF-16 in hex: 0048 is H and 0069 is i.
  WriteFile(SmsIn() + "2.REC",
            "[SMS-IN]\r\nSender=4402\r\nbinary=Yes\r\ndcs=08\r\nData=00480069\r\n");
  // With dcs F0 the data is packed 7-bit text: the five bytes C8 32 9B FD 06 hold the five letters
  // of Hello.
  WriteFile(SmsIn() + "3.SMS",
            "[SMS-IN]\r\nSender=4403\r\nbinary=Yes\r\ndcs=F0\r\nData=C8329BFD06\r\n");
  // With dcs 04 the data is neither kind of text, so the list shows the hex digits as they are.
  WriteFile(SmsIn() + "4.SMS", "[SMS-IN]\r\nSender=4404\r\nbinary=Yes\r\ndcs=04\r\nData=0102\r\n");
  WriteFile(SmsIn() + "5.SMS", "no header\r\n");
  MessageListTable table;
  control::ListReceivedSms(SmsIn(), table);
  EXPECT_EQ(table.total, 5u);
  // Unlike the outbound list, this one keeps a row for a file without a header. 5.SMS is listed
  // with empty sender and text.
  ASSERT_EQ(table.rows.size(), 5u);
  control::SortMessageRows(table.rows, +1);
  // Name, sender, recipient, status and text, checked against fields 1, 2, 3, 5 and 6. Field 4 is
  // left out because it holds the file's time. The status follows the extension: .IN and .REC are
  // Queued, .SMS is Received.
  const std::vector<std::vector<std::string>> expected = {
      {"1.IN", "4401", "88", "Queued", "Hello\nthere"},
      {"2.REC", "4402", "", "Queued", "Hi"},
      {"3.SMS", "4403", "", "Received", "Hello"},
      {"4.SMS", "4404", "", "Received", "0102"},
      {"5.SMS", "", "", "Received", ""},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& f = table.rows[i].fields;
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[1], expected[i][0]);
    EXPECT_EQ(f[2], expected[i][1]);
    EXPECT_EQ(f[3], expected[i][2]);
    EXPECT_EQ(f[5], expected[i][3]);
    EXPECT_EQ(f[6], expected[i][4]);
  }
  MessageListDialog dialog(MessageListKind::kReceivedSms, SmsIn());
  dialog.Open();
  EXPECT_EQ(dialog.StatusText(), "Received SMS Messages:  5 messages");
  EXPECT_EQ(dialog.ColumnTitle(5), "Text");
}

// The header holds addresses with a routing suffix. "/TYPE=PLMN" is cut off in either case, so
// +4477/TYPE=PLMN is shown as +4477. Of the two To lines the later one counts, without the blanks
// before its value.
TEST_F(MessageListTest, ReceivedMmsRowsCutTheRoutingType) {
  platform::MakeDirectories(MmsIn() + "M1");
  WriteFile(MmsIn() + "M1.HDR",
            "X-Mms-Message-Type: m-send-req\r\nFrom: +4477/TYPE=PLMN\r\nTo: x\r\n"
            "To:   +123/type=plmn\r\nSubject: Holiday \xC3\xA9t\xC3\xA9\r\n");
  MessageListTable table;
  control::ListReceivedMms(MmsIn(), table);
  // The folder M1 beside the header file holds the message's parts and makes no row of its own.
  ASSERT_EQ(table.rows.size(), 1u);
  const auto& f = table.rows[0].fields;
  EXPECT_EQ(f[1], "M1.HDR");
  EXPECT_EQ(f[2], "+4477");
  EXPECT_EQ(f[3], "+123");
  EXPECT_EQ(f[5], "Holiday \xC3\xA9t\xC3\xA9");
  MessageListDialog dialog(MessageListKind::kReceivedMms, MmsIn());
  dialog.Open();
  // A count of one takes the singular "message".
  EXPECT_EQ(dialog.StatusText(), "Received MMS Messages:  1 message");
  MessageListDialog none(MessageListKind::kReceivedMms, home_ / "nothing");
  none.Open();
  EXPECT_EQ(none.StatusText(), "Received MMS Messages:  None");
}

TEST_F(MessageListTest, OneFileMoreThanTheLimitIsCountedButNotListed) {
  platform::MakeDirectories(Queue());
  const std::string text = control_testing::QueueFileText("4477", "u");
  // The <= makes one file more than the limit: with 100000 rows allowed, 100001 files are written.
  for (size_t i = 0; i <= control::kMessageListMaxRows; ++i) {
    const std::string path = Queue() + std::to_string(i) + ".REQ";
    // Closed again at the end of each pass. Keeping them open would run into the process's limit
    // on open files long before the last one.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  MessageListTable table;
  control::ListOutboundQueue(Queue(), table);
  EXPECT_EQ(table.rows.size(), 100000u);
  // Counting goes on past the limit, so the status line can still give the true number.
  EXPECT_EQ(table.total, 100001u);
}

// Rows whose names, recipients and statuses sort in different orders.
void WriteSortFixture(const std::string& queue) {
  // Sorted by recipient the order is B (100), C (200), A (300), while the names run A, B, C. By
  // status B comes first as Queued, then C with 1 attempt and A with 2.
  platform::MakeDirectories(queue);
  WriteFile(queue + "A.REQ", control_testing::QueueFileText("300", "u", 2, "b"));
  WriteFile(queue + "B.REQ", control_testing::QueueFileText("100", "u"));
  WriteFile(queue + "C.REQ", control_testing::QueueFileText("200", "u", 1, "a"));
}

// The visible text of one column from top to bottom, so a test can check a whole sort order in one
// comparison.
std::vector<std::string> Column(const MessageListDialog& dialog, size_t column) {
  std::vector<std::string> out;
  for (size_t i = 0; i < dialog.RowCount(); ++i) out.push_back(dialog.Cell(i, column));
  return out;
}

TEST_F(MessageListTest, SortingTogglesAndAReopenedQueueSortsBySubmitTime) {
  WriteSortFixture(Queue());
  {
    MessageListDialog dialog(MessageListKind::kOutboundQueue, Queue());
    dialog.Open();
    // The sort state is the column counted from 1, with the sign as the direction. 4 is Submit
    // Time, which is column 3 counted from 0, with the oldest first.
    EXPECT_EQ(dialog.sort_state(), 4);
    // A, B, C is the order of writing as well as of the names, so it doesn't matter whether the
    // files fall into the same second.
    EXPECT_EQ(Column(dialog, 0), (std::vector<std::string>{"A.REQ", "B.REQ", "C.REQ"}));
    // Status twice: up, then down; the selected row follows.
    MessageListSelection s = dialog.SortByColumn(4, {0});
    EXPECT_EQ(dialog.sort_state(), 5);
    EXPECT_EQ(Column(dialog, 0), (std::vector<std::string>{"B.REQ", "C.REQ", "A.REQ"}));
    ASSERT_TRUE(s.selected);
    // A.REQ was selected at row 0 and now stands at row 2. The caller has to take over the
    // returned row, because the old index points at B.REQ after the sort.
    EXPECT_EQ(*s.selected, 2u);
    dialog.SortByColumn(4, {});
    // Choosing the column already sorted by turns the direction round: 5 becomes -5.
    EXPECT_EQ(dialog.sort_state(), -5);
    EXPECT_EQ(Column(dialog, 0), (std::vector<std::string>{"A.REQ", "C.REQ", "B.REQ"}));
    // Another column sorts that one up.
    dialog.SortByColumn(2, {});
    EXPECT_EQ(dialog.sort_state(), 3);
    EXPECT_EQ(Column(dialog, 2), (std::vector<std::string>{"100", "200", "300"}));
  }
  MessageListDialog reopened(MessageListKind::kOutboundQueue, Queue());
  reopened.Open();
  // The closed dialog left the state at 3, by recipient, yet a newly opened queue is shown by
  // submit time.
  EXPECT_EQ(Column(reopened, 0), (std::vector<std::string>{"A.REQ", "B.REQ", "C.REQ"}));
  reopened.Refresh({});
  // The refresh falls back on the order left by the earlier dialog, and the recipients are sorted
  // again. The state was therefore kept, although opening did not use it.
  EXPECT_EQ(Column(reopened, 2), (std::vector<std::string>{"100", "200", "300"}));
  // The received lists start newest first.
  MessageListDialog received(MessageListKind::kReceivedSms, SmsIn());
  EXPECT_EQ(received.sort_state(), -4);
}

// The time text is fixed-width, so text order is time order; texts sort with case folded.
TEST_F(MessageListTest, TimesSortOldestFirstAndTextsIgnoreCase) {
  platform::MakeDirectories(Queue());
  platform::MakeDirectories(SmsIn());
  // The older file has the later name; the newer one is made in a later second.
  WriteFile(Queue() + "Z.REQ", control_testing::QueueFileText("1", "alice"));
  WriteFile(SmsIn() + "Z.IN", "[SMS-IN]\r\nSender=1\r\n");
  // The file's change time in whole seconds, which is as fine as the listed time gets, or 0 when
  // the file can't be read.
  auto file_second = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
  };
  const std::string probe = home_ / "probe";
  // Rewrites a probe file until its time falls in a later second than that of Z.REQ. The file
  // system's own times are compared, because they are what the list shows; files made in the same
  // second would have equal time texts.
  ASSERT_TRUE(WaitFor(
      [&] {
        WriteFile(probe, "x");
        return file_second(probe) > file_second(Queue() + "Z.REQ");
      },
      3s));
  WriteFile(Queue() + "A.REQ", control_testing::QueueFileText("2", "Bob"));
  WriteFile(Queue() + "M.REQ", control_testing::QueueFileText("3", "carol"));
  WriteFile(SmsIn() + "A.IN", "[SMS-IN]\r\nSender=2\r\n");

  MessageListDialog queue(MessageListKind::kOutboundQueue, Queue());
  queue.Open();
  ASSERT_EQ(queue.RowCount(), 3u);
  // The oldest file comes first although its name is the last one, so the order can't have come
  // from the names.
  EXPECT_EQ(queue.Cell(0, 0), "Z.REQ");
  EXPECT_LT(queue.Cell(0, 3), queue.Cell(1, 3));
  queue.SortByColumn(1, {});
  // Comparing bytes would put Bob first, since capitals come before small letters.
  EXPECT_EQ(Column(queue, 1), (std::vector<std::string>{"alice", "Bob", "carol"}));
  queue.SortByColumn(1, {});
  EXPECT_EQ(Column(queue, 1), (std::vector<std::string>{"carol", "Bob", "alice"}));
  // The received lists open newest first.
  MessageListDialog received(MessageListKind::kReceivedSms, SmsIn());
  received.Open();
  EXPECT_EQ(Column(received, 0), (std::vector<std::string>{"A.IN", "Z.IN"}));
}

TEST_F(MessageListTest, RefreshKeepsOneSelectedRowAndStopsForTwo) {
  WriteSortFixture(Queue());
  MessageListDialog dialog(MessageListKind::kOutboundQueue, Queue());
  dialog.Open();
  // Written after Open, so the dialog can't know of it until a refresh reads the folder again.
  WriteFile(Queue() + "0.REQ", control_testing::QueueFileText("50", "u"));
  // Two selected: nothing happens, the new file stays out.
  EXPECT_FALSE(dialog.Refresh({0, 1}).refreshed);
  EXPECT_EQ(dialog.RowCount(), 3u);
  // One selected (C.REQ, row 2): found again at its new place, compared without case.
  MessageListSelection s = dialog.Refresh({2});
  EXPECT_TRUE(s.refreshed);
  EXPECT_EQ(dialog.RowCount(), 4u);
  EXPECT_EQ(dialog.StatusText(), "Outbound SMS Message Queue:  4 messages");
  ASSERT_TRUE(s.selected);
  // Checked through the returned row and not a fixed number, since the place of C.REQ depends on
  // where the new 0.REQ is sorted in.
  EXPECT_EQ(dialog.Cell(*s.selected, 0), "C.REQ");
  // The selected file went: nothing selected.
  std::filesystem::remove(dialog.FullPath(*s.selected));
  // A refresh whose selected file is gone still reads the folder again and just returns no
  // selection.
  EXPECT_FALSE(dialog.Refresh({*s.selected}).selected);
  EXPECT_EQ(dialog.RowCount(), 3u);
}

// The claim stands for a service that is working on the file. Delete can't remove a claimed file
// at once, so it drops the row and leaves the file to a retry in the background. The test follows
// this from the held claim to its release.
TEST_F(MessageListTest, DeletingAClaimedFileDropsTheRowAndTheFileGoesOnRelease) {
  platform::MakeDirectories(Queue());
  WriteFile(Queue() + "A.REQ", control_testing::QueueFileText("1", "u"));
  WriteFile(Queue() + "B.REQ", control_testing::QueueFileText("2", "u"));
  // The retry interval as in use; only the pause of the window thread is left out.
  control::SetMessageDeleteTimings({5s, 120s, 0ms});
  MessageListDialog dialog(MessageListKind::kOutboundQueue, Queue());
  dialog.Open();
  platform::UniqueFd claim = platform::ClaimQueueFile(Queue() + "A.REQ");
  ASSERT_TRUE(claim);
  // No answers Yes: nothing goes.
  EXPECT_FALSE(dialog.Delete({0, 1}));
  // The question gives the number for several rows, while one row gets "Delete Message?". With no
  // answer queued the prompter doesn't say yes, and both rows stay.
  EXPECT_EQ(prompter_.asked.back(), "Delete 2 messages?");
  EXPECT_EQ(dialog.RowCount(), 2u);
  // One queued answer serves one question, so the second delete below queues its own.
  prompter_.answers.push_back(control::PromptAnswer::kYes);
  EXPECT_TRUE(dialog.Delete({0}));
  EXPECT_EQ(prompter_.asked.back(), "Delete Message?");
  EXPECT_EQ(dialog.RowCount(), 1u);
  EXPECT_EQ(dialog.Cell(0, 0), "B.REQ");
  // The row is gone but the file is still there, because the claim is held.
  EXPECT_TRUE(testing_support::Exists(Queue() + "A.REQ"));
  claim.reset();
  // Tries come 5 seconds apart, so a claim released just after one waits up to 5 seconds for the
  // next. The 5500 ms leave half a second to spare.
  EXPECT_TRUE(WaitFor([&] { return !testing_support::Exists(Queue() + "A.REQ"); }, 5500ms));
  // An unheld file goes at once.
  prompter_.answers.push_back(control::PromptAnswer::kYes);
  EXPECT_TRUE(dialog.Delete({0}));
  EXPECT_FALSE(testing_support::Exists(Queue() + "B.REQ"));
}

TEST_F(MessageListTest, AFileHeldPastTheRetryTimeStaysAndComesBack) {
  platform::MakeDirectories(Queue());
  const std::string path = Queue() + "A.REQ";
  WriteFile(path, control_testing::QueueFileText("1", "u"));
  // A try every 20 ms for at most 300 ms and no pause, so that giving up can be watched without a
  // long wait.
  control::SetMessageDeleteTimings({20ms, 300ms, 0ms});
  MessageListDialog dialog(MessageListKind::kOutboundQueue, Queue());
  dialog.Open();
  platform::UniqueFd claim = platform::ClaimQueueFile(path);
  ASSERT_TRUE(claim);
  prompter_.answers.push_back(control::PromptAnswer::kYes);
  ASSERT_TRUE(dialog.Delete({0}));
  // The row goes at once, although the file can't be deleted yet.
  EXPECT_EQ(dialog.RowCount(), 0u);
  // The retry thread gives up after its limit; a released file then stays.
  const auto given_up = std::chrono::steady_clock::now() + 2s;
  // Runs the same retry on this thread with the claim still held, so it returns once its 300 ms
  // are over. The background retry began earlier with the same limit and has used up its time too,
  // so releasing the claim afterwards can't lead to a late delete.
  control::ThreadDeleteFileRetry(path, {20ms, 300ms, 0ms});  // as the background one does
  EXPECT_LT(std::chrono::steady_clock::now(), given_up);
  EXPECT_TRUE(testing_support::Exists(path));
  claim.reset();
  ASSERT_TRUE(WaitFor([&] {
    // Reads the folder again, where the file still is. Giving up therefore loses no message: its
    // row returns to the list.
    dialog.Refresh({});
    return dialog.RowCount() == 1;
  }));
  EXPECT_TRUE(testing_support::Exists(path));
}

TEST_F(MessageListTest, DeletingAReceivedMmsTakesItsPartFolder) {
  platform::MakeDirectories(MmsIn() + "M1");
  // The header names its parts with a backslash between folder and file, so M1\a.txt is the file
  // a.txt in the folder M1.
  WriteFile(MmsIn() + "M1.HDR",
            "From: 1\r\nX-ZorvatMMS-Content-Location: M1\\a.txt;text/plain\r\n");
  WriteFile(MmsIn() + "M1/a.txt", "hello");
  WriteFile(MmsIn() + "M2.HDR", "From: 2\r\n");
  MessageListDialog dialog(MessageListKind::kReceivedMms, MmsIn());
  dialog.Open();
  ASSERT_EQ(dialog.RowCount(), 2u);
  // Both headers may carry the same time, so the row is found by its name and not assumed.
  size_t m1 = dialog.Cell(0, 0) == "M1.HDR" ? 0 : 1;
  EXPECT_EQ(dialog.View({m1}), MmsIn() + "M1.HDR");
  // For an MMS header View just returns the path and starts no editor; its parts are opened
  // through ViewMmsPart.
  EXPECT_TRUE(editor_.edited.empty());
  prompter_.answers.push_back(control::PromptAnswer::kYes);
  ASSERT_TRUE(dialog.Delete({m1}));
  EXPECT_FALSE(testing_support::Exists(MmsIn() + "M1.HDR"));
  // The folder with the parts goes together with its header, while the other message stays.
  EXPECT_FALSE(testing_support::Exists(MmsIn() + "M1"));
  EXPECT_TRUE(testing_support::Exists(MmsIn() + "M2.HDR"));
  EXPECT_EQ(dialog.RowCount(), 1u);
}

TEST_F(MessageListTest, ViewOpensQueueFilesAsTextAndReceivedOnesAlsoWithTheOpener) {
  WriteSortFixture(Queue());
  MessageListDialog queue(MessageListKind::kOutboundQueue, Queue());
  queue.Open();
  // Without a selected row there is nothing to view, and the returned path is empty.
  EXPECT_EQ(queue.View({}), "");
  EXPECT_EQ(queue.View({1}), Queue() + "B.REQ");
  EXPECT_EQ(editor_.edited, (std::vector<std::string>{Queue() + "B.REQ"}));
  EXPECT_TRUE(editor_.opened.empty());
  platform::MakeDirectories(SmsIn());
  WriteFile(SmsIn() + "1.SMS", "[SMS-IN]\r\nSender=1\r\n");
  MessageListDialog sms(MessageListKind::kReceivedSms, SmsIn());
  sms.Open();
  sms.View({0});
  ASSERT_EQ(editor_.opened.size(), 1u);
  // A received message goes to both ways of opening: the opener, checked here, and the text
  // editor, checked on the next line.
  EXPECT_EQ(editor_.opened[0].first, SmsIn() + "1.SMS");
  EXPECT_EQ(editor_.edited.back(), SmsIn() + "1.SMS");
}

// The header text comes from outside, so the names and types in it decide nothing by themselves.
// run.sh claims to be a picture and card.desktop plain text, yet both open as text in the editor.
// Each part file exists, so a refusal can't be put down to a missing file.
TEST_F(MessageListTest, MmsDetailsListThePartsAndOpenEachTheRightWay) {
  platform::MakeDirectories(MmsIn() + "M1");
  WriteFile(MmsIn() + "M1.HDR",
            "From: 1\r\n"
            "X-ZorvatMMS-Content-Location: M1\\note.txt;text/plain;charset=utf-8\r\n"
            "x-zorvatmms-content-location: M1\\note;text/plain\r\n"
            "X-ZorvatMMS-Content-Location: M1\\start.smil;application/smil\r\n"
            "X-ZorvatMMS-Content-Location: M1\\run.sh;image/jpeg\r\n"
            "X-ZorvatMMS-Content-Location: M1\\bare\r\n"
            "X-ZorvatMMS-Content-Location: ..\\..\\etc\\passwd;text/plain\r\n"
            "X-ZorvatMMS-Content-Location: M1\\Setup.EXE;application/octet-stream\r\n"
            "X-ZorvatMMS-Content-Location: M1\\card.desktop;text/plain\r\n");
  for (const char* name :
       {"note.txt", "note", "start.smil", "run.sh", "bare", "Setup.EXE", "card.desktop"})
    WriteFile(MmsIn() + "M1/" + name, "x");
  ::chmod((MmsIn() + "M1/run.sh").c_str(), 0750);
  const control::MmsMessageDetails details = control::ReadMmsMessageDetails(MmsIn() + "M1.HDR");
  EXPECT_EQ(details.header_text.substr(0, 9), "From: 1\r\n");
  // The eight locations are listed in the order of the header, also the one that leads out of the
  // folder. It is refused later, when it is to be viewed.
  ASSERT_EQ(details.parts.size(), 8u);
  // The visible name and type come first, then a tab and the location as stored. ViewMmsPart takes
  // the location from behind the tab. The charset after the type is left out, and a part without a
  // type has no parentheses.
  EXPECT_EQ(details.parts[0], "note.txt (text/plain)\tM1\\note.txt");
  EXPECT_EQ(details.parts[4], "bare\tM1\\bare");

  // A text part with an extension goes to the opener in its folder; without one, and SMIL, to
  // the editor; an executable part, or one of a type the desktop would run, opens as text; a
  // path out of MMS-IN opens nothing.
  EXPECT_TRUE(control::ViewMmsPart(details.parts[0], MmsIn()));
  ASSERT_EQ(editor_.opened.size(), 1u);
  EXPECT_EQ(editor_.opened[0].first, MmsIn() + "M1/note.txt");
  EXPECT_EQ(editor_.opened[0].second, MmsIn() + "M1");
  // In order: note, start.smil, run.sh, Setup.EXE and card.desktop, the parts that belong in the
  // editor.
  for (size_t i : {1, 2, 3, 6, 7}) EXPECT_TRUE(control::ViewMmsPart(details.parts[i], MmsIn()));
  EXPECT_EQ(editor_.edited,
            (std::vector<std::string>{MmsIn() + "M1/note", MmsIn() + "M1/start.smil",
                                      MmsIn() + "M1/run.sh", MmsIn() + "M1/Setup.EXE",
                                      MmsIn() + "M1/card.desktop"}));
  // This location climbs two folders up from MMS-IN, so it is refused before anything is opened.
  EXPECT_FALSE(control::ViewMmsPart(details.parts[5], MmsIn()));
  EXPECT_FALSE(control::ViewMmsPart("no tab", MmsIn()));
  EXPECT_EQ(editor_.opened.size(), 1u);
  EXPECT_TRUE(control::ReadMmsMessageDetails(MmsIn() + "missing.HDR").parts.empty());
}

// The default launcher: an executable file is shown through the editor, never run.
TEST_F(MessageListTest, TheEditorOpensAnExecutableFileAsText) {
  const std::string part = home_ / "run.sh";
  const std::string marker = home_ / "ran";
  WriteFile(part, "#!/bin/sh\ntouch " + marker + "\n");
  ::chmod(part.c_str(), 0750);
  const std::string editor = home_ / "editor.sh";
  const std::string seen = home_ / "seen";
  // Stands in for an editor: it writes its first two arguments to a file, which shows how it was
  // called.
  WriteFile(editor, "#!/bin/sh\necho \"$1 $2\" > " + seen + "\n");
  ::chmod(editor.c_str(), 0750);
  // Puts the default launcher back in place of the recording one set up for these tests, so that a
  // real process is started.
  control::SetProgramLauncher(nullptr);
  // The extra blanks are there on purpose. The setting is split into the program and its option
  // "-n", the blanks are dropped, and the file to edit is added as the last argument.
  testing_support::ScopedEnv visual("VISUAL", " " + editor + "  -n ");
  EXPECT_TRUE(control::ProgramLauncher().Edit(part));
  // The editor is a separate process that may write its file after Edit has returned, so the
  // result is waited for.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(seen) == "-n " + part + "\n"; }));
  // The script would have created this file if it had been run and not just handed to the editor.
  EXPECT_FALSE(testing_support::Exists(marker));
}

// Files the running gateway wrote, read as the gateway itself reads them.
class GatewayFilesTest : public MessageListTest {};

TEST_F(GatewayFilesTest, AQueuedMessageAndAReceivedOneReadAsTheGatewayReadsThem) {
  using namespace testing_support;
  // Without an SMS centre the submitted message stays queued.
  uint16_t web_port = FreePort();
  // The settings name a web port and no modem, so the gateway takes messages but has nowhere to
  // send them.
  WriteFile(parlen_ini(), "[PARLEN]\r\nWebPort=" + std::to_string(web_port) + "\r\n");
  {
    ProgramRun gateway("Parlens", home_.path(), TestInstance("lists"));
    ASSERT_TRUE(gateway.Start());
    // Waits until the port takes connections, because the page is asked for once and not repeated.
    ASSERT_TRUE(WaitFor([&] { return CanConnect(web_port); }, 30s)) << gateway.Stderr();
    const std::string page =
        control_testing::CurlPage(home_, "http://127.0.0.1:" + std::to_string(web_port) +
                                             "/?PhoneNumber=4477001&Text=Hi%20list");
    ASSERT_NE(page.find("Message Submitted"), std::string::npos) << page;

    // No folder is given, so the dialog uses the one that the settings name.
    MessageListDialog queue(MessageListKind::kOutboundQueue);
    ASSERT_TRUE(WaitFor(
        [&] {
          queue.Refresh({});
          return queue.RowCount() == 1;
        },
        30s));
    SMSMessageRecord gateway_view;
    {
      platform::UniqueFd fd(::open(queue.FullPath(0).c_str(), O_RDONLY));
      // The gateway's own loader reads the same file, and the cells are compared with its record.
      // This ties the list's reader to what the gateway understands.
      LoadSMSMessage(fd.get(), gateway_view);
    }
    EXPECT_EQ(gateway_view.recipient, "4477001");
    EXPECT_EQ(gateway_view.data, "Hi list");
    EXPECT_EQ(queue.Cell(0, 2), gateway_view.recipient);
    EXPECT_EQ(queue.Cell(0, 1), gateway_view.submit_user);
    EXPECT_EQ(queue.Cell(0, 4), "Queued");
    EXPECT_EQ(queue.StatusText(), "Outbound SMS Message Queue:  1 message");
    // The first gateway has to be gone before the second part, which starts another one with the
    // same folder and instance name and rewrites the settings file.
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
  }

  // A message the Net::SMPP centre delivers is kept in SMS-IN with no 2-way command to take it.
  testing_support::SinkSmsc smsc;
  // The arguments make the centre deliver one message to the gateway once it is connected.
  ASSERT_TRUE(smsc.Start(home_ / "smsc.txt", {"--mo", "1"})) << smsc.Output();
  web_port = FreePort();
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  // Modem1 holds the name of the section with the link's settings, so the same text is used for
  // the value and for the section's heading.
  WriteFile(parlen_ini(), "[PARLEN]\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" + name +
                              "\r\nReceiveSMS=Yes\r\nInitRetryDelay=0\r\n[" + name +
                              "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\n"
                              "SenderAddress=4400\r\nReceive=Yes\r\n");
  quendal::IniFlushCache();
  ProgramRun gateway("Parlens", home_.path(), TestInstance("lists"));
  ASSERT_TRUE(gateway.Start());
  MessageListDialog received(MessageListKind::kReceivedSms);
  ASSERT_TRUE(WaitFor(
      [&] {
        received.Refresh({});
        // The status is waited for as well, so that a file listed as Queued doesn't end the loop
        // too early.
        return received.RowCount() == 1 && received.Cell(0, 4) == "Received";
      },
      30s))
      << smsc.Output() << gateway.Stderr();
  SMSMessageRecord received_view;
  {
    platform::UniqueFd fd(::open(received.FullPath(0).c_str(), O_RDONLY));
    LoadSMSMessage(fd.get(), received_view);
  }
  // Makes the comparison below mean something: two empty senders would be equal too.
  EXPECT_FALSE(received_view.sender.empty());
  EXPECT_EQ(received.Cell(0, 1), received_view.sender);
  EXPECT_EQ(received.Cell(0, 2), received_view.recipient);
  EXPECT_EQ(received_view.data, "MO test 1");
  // The text cell must match the message that the gateway's loader has just read from the same
  // file.
  EXPECT_EQ(received.Cell(0, 5), "MO test 1");
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
}

}  // namespace
