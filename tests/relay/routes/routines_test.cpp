// Routines other relay parts call: VASP account credit and alerts, the remote message-id index
// and the XML element finder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "relay/core/relay_alerts.h"
#include "relay/routes/message_id_tracking.h"
#include "relay/routes/vasp_credit.h"
#include "relay/routes/xml_element.h"
#include "runtime/vasp_directories.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

// The tests run the credit, alert and message-id code against a temporary data root and judge it
// by return values and by the files it leaves: balances, markers, alert mails and monthly indexes.
// The fixture points ZORVAT_HOME and both INI file names at that root, so SetUp must run before
// the tested functions are called. Retry time, clock and hourly alert memory belong to the process
// and not to the fixture, so SetUp and TearDown reset them between tests. The XML finder keeps no
// files, and its table test works without the fixture.
class RelayFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    SMSIniSetFilename(dir_ / "PARLEN.INI");
    TolvexIniSetFilename(dir_ / "TOLVEX.INI");
    WriteFile(dir_ / "PARLEN.INI",
              "[PARLEN]\r\nDisableEventLog=Yes\r\nAlertEMailRecip=ops@example.com\r\n");
    WriteFile(dir_ / "TOLVEX.INI", "[TOLVEX]\r\n");
    // Flushed after both files are written, so that settings cached from an earlier test's folder
    // are not used by the calls that follow.
    SMSIniFlushCache();
    ConfigureRelayAlerts();
    // The hourly memory outlives a test. Without this reset, an alert for "acme" in one test would
    // swallow the one the next test expects.
    ResetHourlyAccountAlertsForTests();
  }
  void TearDown() override {
    SetVaspCreditRetryForTest(0);
    // The clocks set by tests capture a local of the test body by reference. That local is gone by
    // now, so the clock must be dropped before anything asks for the date again.
    SetMessageIdTrackingClockForTest(nullptr);
  }
  // Returns the text of each alert mail waiting in the outgoing folder. The order is the
  // directory's, so tests look into mails[0] only after asserting that there is exactly one.
  std::vector<std::string> Mails() {
    std::vector<std::string> out;
    for (const auto& e : platform::ListDirectory(dir_ / "TOLVEXOUT/", "*.RFC"))
      if (!e.is_dir) out.push_back(ReadFile(dir_ / ("TOLVEXOUT/" + e.name)));
    return out;
  }
  std::string Account(const std::string& name) {
    return GetVaspConfigDirectory() + "VASPIN/" + name + "/";
  }
  // Writes the balance as the credit file holds it, 4 raw bytes: 5 becomes 05 00 00 00. The
  // account folder is made first, so a test can start with any account name.
  void SetBalance(const std::string& account, int32_t balance) {
    std::filesystem::create_directories(Account(account));
    std::string raw(4, '\0');
    memcpy(raw.data(), &balance, 4);  // little-endian host
    WriteFile(Account(account) + "MMS.CTR", raw);
  }
  // A file shorter than 4 bytes reads as 0, so a 0 here does not prove that a balance was written.
  int32_t Balance(const std::string& account) {
    std::string raw = ReadFile(Account(account) + "MMS.CTR");
    int32_t v = 0;
    if (raw.size() >= 4) memcpy(&v, raw.data(), 4);
    return v;
  }
  // Must stay above home_, whose initializer reads this path. Members are built in this order and
  // destroyed in reverse.
  TempDir dir_;
  ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

using VaspCredit = RelayFiles;

TEST_F(VaspCredit, ChecksAndDebitsFromFive) {
  std::string message;
  SetBalance("acme", 5);
  // The result is the balance less the amount, 5 - 3 = 2. With true as last argument it is only
  // worked out, so the file still holds 5; the same call with false stores the 2.
  EXPECT_EQ(CheckVaspCredit("acme", &message, 3, true), 2);
  EXPECT_EQ(Balance("acme"), 5);
  EXPECT_EQ(CheckVaspCredit("acme", &message, 3, false), 2);
  EXPECT_EQ(Balance("acme"), 2);
  EXPECT_TRUE(message.empty());
  EXPECT_TRUE(Mails().empty());

  SetBalance("acme", 5);
  // 5 - 7 = -2: a negative result is a refusal and tells how much is missing. The file keeps its
  // 5, and the refusal leaves a text, a marker file and a mail.
  EXPECT_EQ(CheckVaspCredit("acme", &message, 7, false), -2);
  EXPECT_EQ(Balance("acme"), 5) << "a refused debit takes nothing";
  EXPECT_EQ(message, "VASP Account acme:  credit limit exceeded.");
  EXPECT_TRUE(Exists(Account("acme") + "QUOTA.ERR"));
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("VASP Account acme:  credit limit exceeded."), std::string::npos);
  // Once a day, also for the "VASP:" form of the name.
  EXPECT_EQ(CheckVaspCredit("acme", &message, 7, true), -2);
  // The prefix is dropped whatever its case, so both forms meet the marker that the refusal above
  // left for acme.
  RaiseVaspAccountAlert("VASP:acme", "again");
  RaiseVaspAccountAlert("vasp:acme", "again");
  EXPECT_EQ(Mails().size(), 1u);
  // A marker of an earlier day is replaced and the alert goes out again.
  ASSERT_TRUE(platform::SetWriteTime(Account("acme") + "QUOTA.ERR",
                                     (time(nullptr) - 3 * 86400) * 1000000000LL));
  // The marker's age is taken from its write time, which was just moved back three days (3 * 86400
  // seconds, given in nanoseconds).
  RaiseVaspAccountAlert("VASP:acme", "next day");
  EXPECT_EQ(Mails().size(), 2u);

  // Without a message buffer no alert is raised.
  SetBalance("quiet", 1);
  EXPECT_EQ(CheckVaspCredit("quiet", nullptr, 2, false), -1);
  EXPECT_FALSE(Exists(Account("quiet") + "QUOTA.ERR"));
}

TEST_F(VaspCredit, SpecialFilesAndNames) {
  std::string message;
  EXPECT_EQ(CheckVaspCredit("LocalSystem", &message, 5, false), kVaspCreditLocalSystem);
  // Asking about the file already creates the account folder, but no credit file. The check below
  // therefore reports no credit control, which is not the same as a balance of 0.
  EXPECT_FALSE(HasVaspCreditFile("none"));
  EXPECT_TRUE(std::filesystem::is_directory(Account("none"))) << "the account folder is made";
  EXPECT_EQ(CheckVaspCredit("none", &message, 1, false), kVaspNoCreditControl);
  // Short and negative files hold 0.
  std::filesystem::create_directories(Account("short"));
  // Fewer than the 4 bytes of a balance, so the content is ignored: amount 0 gives 0 and amount 1
  // gives -1.
  WriteFile(Account("short") + "MMS.CTR", "\x09\x00");
  EXPECT_EQ(CheckVaspCredit("short", nullptr, 0, true), 0);
  EXPECT_EQ(CheckVaspCredit("short", nullptr, 1, true), -1);
  SetBalance("negative", -40);
  // -40 counts as 0, so the result is 0 - 1 = -1 and not -41.
  EXPECT_EQ(CheckVaspCredit("negative", nullptr, 1, true), -1);
  // Something that is not a file under the name is no "no credit control".
  std::filesystem::create_directories(Account("dir") + "MMS.CTR");
  EXPECT_EQ(CheckVaspCredit("dir", nullptr, 1, false), kVaspCreditUnavailable);
  // Account names become folder names. Empty names, dot names, separators of either kind and
  // control characters are refused before they can lead to another folder.
  for (const char* name : {"", ".", "..", "../acme", "a/b", "a\\b", "a\x01"}) {
    EXPECT_EQ(CheckVaspCredit(name, &message, 1, false), kVaspCreditUnavailable) << name;
    EXPECT_FALSE(HasVaspCreditFile(name));
  }
  EXPECT_LT(kVaspCreditUnavailable, 0) << "a caller that tests for 0 or more refuses";
}

// A credit file that cannot be used refuses every message of its account: the operator hears of
// it once per account and hour, whatever the reason and however many messages are refused.
TEST_F(VaspCredit, UnusableCreditFileAlertsOncePerAccountAndHour) {
  std::string message;
  std::filesystem::create_directories(Account("acme") + "MMS.CTR");
  // Six refusals, by debit and by check, with and without a message buffer, must add up to a
  // single mail.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CheckVaspCredit("acme", &message, 1, false), kVaspCreditUnavailable);
    EXPECT_EQ(CheckVaspCredit("acme", nullptr, 1, true), kVaspCreditUnavailable);
  }
  std::vector<std::string> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("VASP Account acme:  credit file "), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("MMS.CTR cannot be used"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("Alert - ERROR"), std::string::npos) << mails[0];
  // Another account has its own alert; a locked file counts as unusable too.
  SetBalance("shop", 5);
  // Keeps the two refused calls below short, as each tries for this long before it gives up.
  SetVaspCreditRetryForTest(50);
  int fd = open((Account("shop") + "MMS.CTR").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // No message buffer is given, yet the alert is raised. Only the credit limit alert depends on
  // the buffer.
  EXPECT_EQ(CheckVaspCredit("shop", nullptr, 1, false), kVaspCreditUnavailable);
  EXPECT_EQ(CheckVaspCredit("shop", nullptr, 1, true), kVaspCreditUnavailable);
  // Closing the only descriptor of this open file also releases its lock.
  close(fd);
  EXPECT_EQ(Mails().size(), 2u);
  // 5 - 1 = 4 shows that the refused calls before it took nothing.
  EXPECT_EQ(CheckVaspCredit("shop", nullptr, 1, false), 4);  // usable again: no alert
  EXPECT_EQ(Mails().size(), 2u);
  // Past the hour the same fault is raised again.
  ResetHourlyAccountAlertsForTests();
  EXPECT_EQ(CheckVaspCredit("acme", nullptr, 1, false), kVaspCreditUnavailable);
  EXPECT_EQ(Mails().size(), 3u);
}

TEST_F(VaspCredit, LockedFileIsUnavailable) {
  SetBalance("acme", 5);
  SetVaspCreditRetryForTest(300);
  // Another holder of the lock (a separate open file, as another process has).
  int fd = open((Account("acme") + "MMS.CTR").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file, not to the process, so it also blocks the tested code,
  // which opens the file for itself.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(CheckVaspCredit("acme", nullptr, 1, false), kVaspCreditUnavailable);
  EXPECT_EQ(CheckVaspCredit("acme", nullptr, 1, true), kVaspCreditUnavailable);
  // Two calls that each retry for 300 ms take about 600 ms; the lower bound of 500 leaves room for
  // timer steps.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  // A shared holder blocks debits, not checks.
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  // The second flock turned the held lock into a shared one. The check gets through and reports 5
  // - 1 = 4 without storing it, while the debit needs the file to itself.
  EXPECT_EQ(CheckVaspCredit("acme", nullptr, 1, true), 4);
  EXPECT_EQ(CheckVaspCredit("acme", nullptr, 1, false), kVaspCreditUnavailable);
  // Released within the retry time: the debit goes through.
  SetVaspCreditRetryForTest(10000);
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(fd);
  });
  // Starts while the lock is still held and succeeds on a later try, after the thread closes the
  // descriptor at about 200 ms, well inside the 10 s.
  EXPECT_EQ(CheckVaspCredit("acme", nullptr, 1, false), 4);
  release.join();
  EXPECT_EQ(Balance("acme"), 4);
}

TEST_F(VaspCredit, ConcurrentDebitsAreExact) {
  // Far more than the 8 * 1000 debits of 1 can use up, so a refusal can only come from the lock
  // and never from the balance.
  SetBalance("acme", 100000);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (CheckVaspCredit("acme", nullptr, 1, false) < 0) ++refused;
    });
  for (auto& t : threads) t.join();
  // Every debit made is counted once. A debit whose lock tries (every 100 ms) keep meeting
  // the other threads' holds may run out of its retry time on a loaded machine: refused, and
  // then not counted.
  EXPECT_LT(refused.load(), 80);
  // With 3 refusals, for example, 7997 debits were made and 92003 must remain. A lost update would
  // leave more.
  EXPECT_EQ(Balance("acme"), 100000 - (8000 - refused.load()));
}

using MessageIdTracking = RelayFiles;

TEST_F(MessageIdTracking, MonthsAndCleanUp) {
  platform::LocalTime now{};
  now.year = 2027;
  now.month = 1;
  now.day = 31;
  // The clock reads now by reference, so changing its month below moves the time without setting
  // the clock again, which would also clear what the index code remembers.
  SetMessageIdTrackingClockForTest([&] { return now; });
  const std::string dir = GetVaspConfigDirectory() + "VASPOUT/";
  std::filesystem::create_directories(dir);
  // Near misses of the index name, which is ID, six digits and .D2A or .D2I: no digits, four,
  // seven, another prefix, another extension. The clean-up must leave them alone.
  for (const char* keep : {"IDX.D2A", "ID2026.D2A", "ID2026123.D2A", "OTHER.D2A", "ID202612.TXT"})
    WriteFile(dir + keep, "");
  ASSERT_EQ(AddMM7MessageIDTracking("r1", "l1"), 1);
  EXPECT_TRUE(Exists(dir + "ID202701.D2A"));
  EXPECT_TRUE(Exists(dir + "ID202701.D2I"));
  std::string local = "untouched";
  ASSERT_EQ(FindMM7MessageIDTracking("r1", local), 1);
  EXPECT_EQ(local, "l1");
  local = "untouched";
  EXPECT_EQ(FindMM7MessageIDTracking("r2", local), 0);
  EXPECT_EQ(local, "untouched");
  // The output may be the id itself.
  std::string same = "r1";
  ASSERT_EQ(FindMM7MessageIDTracking(same, same), 1);
  EXPECT_EQ(same, "l1");

  now.month = 2;
  now.day = 1;
  // An id recorded on 31 January is still found on 1 February, because a look-up reads the current
  // month and the one before.
  ASSERT_EQ(FindMM7MessageIDTracking("r1", local), 1) << "last month's index is read";
  ASSERT_EQ(AddMM7MessageIDTracking("r3", "l3"), 1);
  EXPECT_TRUE(Exists(dir + "ID202701.D2A")) << "last month survives";
  ASSERT_EQ(FindMM7MessageIDTracking("r3", local), 1);
  EXPECT_EQ(local, "l3");

  now.month = 3;
  ASSERT_EQ(FindMM7MessageIDTracking("r1", local), 0) << "two months back is not read";
  EXPECT_TRUE(Exists(dir + "ID202701.D2A")) << "look-ups delete nothing";
  // The first recording in a new month runs the clean-up: in March, January's pair of files goes
  // and February's stays.
  ASSERT_EQ(AddMM7MessageIDTracking("r4", "l4"), 1);
  EXPECT_FALSE(Exists(dir + "ID202701.D2A"));
  EXPECT_FALSE(Exists(dir + "ID202701.D2I"));
  EXPECT_TRUE(Exists(dir + "ID202702.D2A"));
  for (const char* keep : {"IDX.D2A", "ID2026.D2A", "ID2026123.D2A", "OTHER.D2A", "ID202612.TXT"})
    EXPECT_TRUE(Exists(dir + keep)) << keep;

  // December is January's previous month; files of the month before it go at start.
  now = {};
  now.year = 2028;
  now.month = 1;
  // Only the presence of these files is checked, so their content is filler. The lower-case name
  // shows that the clean-up ignores case.
  WriteFile(dir + "ID202712.D2A", "x");
  WriteFile(dir + "id202711.d2i", "x");
  SetMessageIdTrackingClockForTest([&] { return now; });  // as at start: nothing remembered
  ASSERT_EQ(AddMM7MessageIDTracking("r5", "l5"), 1);
  EXPECT_TRUE(Exists(dir + "ID202712.D2A"));
  EXPECT_FALSE(Exists(dir + "id202711.d2i"));
}

// Each recording is synced before it returns; recorders of many threads share the syncs and
// lose no pair.
TEST_F(MessageIdTracking, RecordingsAreSyncedBeforeTheyReturn) {
  platform::LocalTime now{};
  now.year = 2027;
  now.month = 6;
  SetMessageIdTrackingClockForTest([&] { return now; });
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = GetMessageIdTrackingSyncCount();
    ASSERT_EQ(AddMM7MessageIDTracking("alone" + std::to_string(i), "l"), 1);
    // With no other recorder to share with, each call costs exactly one sync.
    EXPECT_EQ(GetMessageIdTrackingSyncCount(), before + 1);
  }
  const uint64_t before = GetMessageIdTrackingSyncCount();
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Adds the return value, 1 for a stored pair, so the total must reach 8 * 40 = 320. Ids
        // differ between threads: thread 3, step 7 records r3-7 with l3007.
        stored += AddMM7MessageIDTracking("r" + std::to_string(t) + "-" + std::to_string(i),
                                          "l" + std::to_string(t * 1000 + i));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(stored.load(), 320);
  const uint64_t syncs = GetMessageIdTrackingSyncCount() - before;
  EXPECT_GE(syncs, 1u);
  // How many recordings share a sync depends on timing, so only the limits are fixed: at least one
  // in all, at most one per recording.
  EXPECT_LE(syncs, 320u);
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 40; ++i) {
      std::string local;
      ASSERT_EQ(FindMM7MessageIDTracking("r" + std::to_string(t) + "-" + std::to_string(i), local),
                1);
      EXPECT_EQ(local, "l" + std::to_string(t * 1000 + i));
    }
  }
}

TEST_F(MessageIdTracking, IndexThatDoesNotOpenIsNeverRecreated) {
  platform::LocalTime now{};
  now.year = 2027;
  now.month = 5;
  SetMessageIdTrackingClockForTest([&] { return now; });
  const std::string dir = GetVaspConfigDirectory() + "VASPOUT/";
  // A folder under the index's name makes opening fail although the name exists. The recording
  // must report 0 and must not create the other half.
  std::filesystem::create_directories(dir + "ID202705.D2A");  // exists, cannot be opened
  EXPECT_EQ(AddMM7MessageIDTracking("r1", "l1"), 0);
  EXPECT_FALSE(Exists(dir + "ID202705.D2I"));
  std::filesystem::remove(dir + "ID202705.D2A");
  // Now only the second file exists. An incomplete pair is also a failure, and the missing half is
  // not made anew.
  WriteFile(dir + "ID202705.D2I", "");  // an index half there
  EXPECT_EQ(AddMM7MessageIDTracking("r1", "l1"), 0);
  EXPECT_FALSE(Exists(dir + "ID202705.D2A"));
  // Ids longer than the record's fields are kept to 255 bytes.
  std::filesystem::remove(dir + "ID202705.D2I");
  ASSERT_EQ(AddMM7MessageIDTracking(std::string(400, 'r'), std::string(400, 'l')), 1);
  std::string local;
  // The look-up cuts its id to 255 bytes as the recording did, so the 400-byte id still matches.
  ASSERT_EQ(FindMM7MessageIDTracking(std::string(400, 'r'), local), 1);
  EXPECT_EQ(local, std::string(255, 'l'));
}

// One call of the finder and its expected result. The index counts matches from 0; an empty
// content means found but empty, unlike nullptr.
struct XmlCase {
  const char* name;
  int index;
  const char* text;
  const char* content;  // nullptr: not found
};

TEST(FindXmlElement, Table) {
  // The rows fix these rules: names match in any case; a prefix may be left out, but not one with
  // a hyphen; a ">" inside quotes does not end a tag; outer white space is trimmed; nested
  // elements of the same name are paired. An unfinished start tag is not found, while a missing
  // end tag gives an empty content. In a path, the index counts the last name within its parent.
  const XmlCase cases[] = {
      {"MessageID", 0, "<a><mm7:MessageID>id-1</mm7:MessageID></a>", "id-1"},
      {"MessageID", 0, "<MessageID xmlns=\"u\" a='x>y'>id-2</MessageID>", "id-2"},
      {"MessageID", 0, "<MessageID >id-3</MessageID>", "id-3"},
      {"MessageID", 0, "< MessageID>id-4</MessageID>", "id-4"},
      {"messageid", 0, "<MESSAGEID>id-5</MESSAGEID>", "id-5"},
      {"MessageID", 0, "<MessageIDs>no</MessageIDs>", nullptr},
      {"MessageID", 0, "<MessageIDs>no</MessageIDs><MessageID>yes</MessageID>", "yes"},
      {"MessageID", 0, "<x><MessageID/></x>", ""},
      {"MessageID", 0, "<x><MessageID attr=\"a/b\" /></x>", ""},
      {"MessageID", 0, "<MessageID>\r\n  in  side \t\r\n</MessageID>", "in  side"},
      {"MessageID", 0, "<MessageID>never ends", ""},
      {"MessageID", 0, "<MessageID attr=\"x", nullptr},
      {"MessageID", 0, "<MessageID", nullptr},
      {"MessageID", 0, "", nullptr},
      {"a", 0, "<a><a>in</a></a>", "<a>in</a>"},
      {"a", 0, "<a>x<br/>y<b k=\"/\">z</b></a>", "x<br/>y<b k=\"/\">z</b>"},
      {"Body", 0, "<soap-env:Body>b</soap-env:Body>", nullptr},
      {"soap-env:Body", 0, "<soap-env:Body>b</soap-env:Body>", "b"},
      {"Body", 0, "<env:Body>b</env:Body>", "b"},
      {"Recipients/To", 0, "<Recipients><To>t1</To><Cc>c</Cc><To>t2</To></Recipients>", "t1"},
      {"Recipients/To", 1, "<Recipients><To>t1</To><Cc>c</Cc><To>t2</To></Recipients>", "t2"},
      {"Recipients/To", 2, "<Recipients><To>t1</To><Cc>c</Cc><To>t2</To></Recipients>", nullptr},
      {"Recipients/To", 0, "<To>outside</To><Recipients><Cc>c</Cc></Recipients><To>x</To>",
       nullptr},
      {"Recipients/To", 0, "<To>outside</To>", nullptr},
      {"Recipient", 1, "<Recipient>a</Recipient><Recipient>b</Recipient>", "b"},
  };
  for (const XmlCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.text);
    const std::string text = c.text;
    // Deliberately wrong start values, never dereferenced: they prove that a miss sets both
    // outputs to null and 0.
    const char* start = reinterpret_cast<const char*>(1);
    size_t length = 99;
    int found = FindXmlElement(c.name, c.index, text.data(), text.size(), &start, &length);
    if (!c.content) {
      EXPECT_EQ(found, 0);
      EXPECT_EQ(start, nullptr);
      EXPECT_EQ(length, 0u);
      continue;
    }
    ASSERT_EQ(found, 1);
    ASSERT_NE(start, nullptr);
    EXPECT_GE(start, text.data());
    // The result is a view into the caller's text, so it must lie within it, even when empty.
    EXPECT_LE(start + length, text.data() + text.size());
    EXPECT_EQ(std::string(start, length), c.content);
  }
  // A self-closing element points at its ">".
  const std::string empty = "<x><MessageID/></x>";
  const char* start = nullptr;
  size_t length = 1;
  ASSERT_EQ(FindXmlElement("MessageID", 0, empty.data(), empty.size(), &start, &length), 1);
  EXPECT_EQ(*start, '>');
  EXPECT_EQ(length, 0u);
  // Only the given length is read, and the text is never written (read-only memory here).
  static const char kConst[] = "<To>a</To><To>b</To>";
  // Five bytes cover only "<To>a", so the element is found but its content counts as empty.
  ASSERT_EQ(FindXmlElement("To", 0, kConst, 5, &start, &length), 1);
  EXPECT_EQ(length, 0u) << "its end tag lies beyond the length";
  // Ten bytes hold exactly "<To>a</To>", so a second element must not be seen.
  EXPECT_EQ(FindXmlElement("To", 1, kConst, 10, &start, &length), 0);
}

}  // namespace
