// Inbound MMS: pushes into the notification queue, the entry format, and the retrieval worker
// against a loopback MMS server (fetch, store, acknowledgement, failures on a set clock,
// routing, reports), the folder lock under concurrent starts, and seeded random input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "gateway/inbound/fuzz/mms_push_driver.h"
#include "gateway/inbound/inbound_worker.h"
#include "gateway/inbound/mms_in_queue.h"
#include "gateway/inbound/mms_pushes.h"
#include "gateway/inbound/mms_retrieval.h"
#include "inbound_test_support.h"
#include "mms/mms_test_support.h"
#include "mms_server_support.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/shared_library.h"
#include "post_test_support.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_registry.h"
#include "runtime/vasp_directories.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {

using inbound_testing::FilesIn;
using inbound_testing::InboundHome;
using inbound_testing::Lines;
using inbound_testing::MmsServer;
using mms_testing::B;
using mms_testing::Body;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::Part;
using mms_testing::Raw;
using mms_testing::Text;
using mms_testing::ValueLength;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

// The interface name contains a colon, which becomes a dash in the queue folder's name. Entries
// keep the original spelling in ModemName.
constexpr const char* kModem = "SMPP - 127.0.0.1:2775";
constexpr const char* kFolder = "SMPP - 127.0.0.1-2775";
constexpr const char* kNumber = "+447700900001";
constexpr const char* kMmsType = "application/vnd.wap.mms-message";

time_t g_now = 0;
// Time stands still unless a test moves g_now. The one test that does so scans on its own thread,
// so the variable needs no lock.
time_t TestClock() {
  return g_now;
}

// The smallest notification the queue takes. Its transaction id T1 comes back in the
// acknowledgements the tests compare.
Bytes NotificationFor(const std::string& location) {
  return Cat({B("8C 82 98 'T1' 00 8D 92 83"), Text(location)});
}

std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // High half first, in upper case: 8C becomes '8' (8C >> 4 = 8) and 'C' (8C & 15 = 12).
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The WAP push (transaction 01, push, headers BE AF 84) around an MMS PDU.
std::string PushHex(const Bytes& pdu) {
  // The 03 is the length of the header block and has to match the three bytes BE AF 84; what
  // follows them is taken as the PDU.
  return Hex(Cat({B("01 06 03 BE AF 84"), pdu}));
}

// m-retrieve-conf: From +4477002/TYPE=PLMN, no transaction id or To, one utf-8 text part t.txt.
Bytes Retrieved(const std::string& subject = "") {
  // An empty subject leaves the field out altogether. With the transaction id and the To missing
  // as well, the stored header has to take T1 from the notification and the recipient from the
  // queue entry.
  Bytes subject_field;
  if (!subject.empty()) subject_field = Cat({B("96"), Text(subject)});
  return Cat({B("8C 84 8D 92 89"), ValueLength(Cat({B("80"), Text("+4477002/TYPE=PLMN")})),
              subject_field, B("84 A3"),
              Body({Part(Cat({ValueLength(B("83 81 EA")), B("8E 't.txt' 00")}), Raw("hello"))})});
}

std::string Str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

SMSMessageRecord PushRecord(const std::string& data, const std::string& modem = kModem,
                            const std::string& number = kNumber) {
  // The user data header names 16-bit ports: 0B84 is 2948, the WAP push port, and 23F0 is 9200.
  // The data itself is hex text, not raw bytes.
  SMSMessageRecord record;
  record.modem_name = modem;
  record.recipient = number;
  record.sender = "+4477002";
  record.udh = "0605040B8423F0";
  record.data = data;
  record.binary = true;
  return record;
}

class InboundMms : public ::testing::Test {
 protected:
  // Paths, log and clock are set up before a test body runs. The hook records the interface names
  // for which a worker is asked; the lock is there because a call may come from another thread.
  InboundMms() {
    TolvexIniSetFilename(home_.dir() + "TOLVEX.INI");
    WriteFile(home_.dir() + "TOLVEX.INI", "[TOLVEX]\r\n");
    Settings().debug = true;
    ResetDebugLogForTests();
    SetMmsThreadStartHookForTests([this](std::string_view name) {
      std::lock_guard<std::mutex> lock(starts_mutex_);
      starts_.emplace_back(name);
    });
    // Starts from the real time, so stamps written during a test look current; from then on time
    // moves only by assignment.
    g_now = ::time(nullptr);
    SetInboundMmsClockForTests(&TestClock);
  }
  // The hook holds a pointer to this fixture, so it has to go before the members do. The clock and
  // the debug setting are global and would otherwise reach the next test.
  ~InboundMms() override {
    SetMmsThreadStartHookForTests(nullptr);
    SetInboundMmsClockForTests(nullptr);
    Settings().debug = false;
    ResetDebugLogForTests();
  }
  // PARLEN.INI with the interface section carrying extra ("\n" separated) keys.
  void Configure(const std::string& parlen, const std::string& section) {
    // The interface section is glued on right after the extra keys, so these must end with a line
    // break or the section name would become part of the last key.
    home_.WriteIni("[PARLEN]\nReceiveSMS=Yes\nReceiveMMS=Yes\n" + parlen + "[" +
                   std::string(kModem) + "]\nReceive=Yes\n" + section);
  }
  // Replaces the file as a whole, so a later call must repeat the keys it still needs, such as
  // WebPort.
  void Tolvex(const std::string& lines) {
    std::string text = "[TOLVEX]\r\n";
    for (char c : lines) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    WriteFile(home_.dir() + "TOLVEX.INI", text);
    SMSIniFlushCache();
  }
  std::string QueueDir(const std::string& modem = kModem) { return GetMmsInQueueDirectory(modem); }
  // Writes an entry for location as the push path would; its path.
  std::string Queue(const std::string& location, const std::string& modem = kModem,
                    const std::string& extra = "") {
    // The extra text goes behind the finished entry and so has to be whole lines ending in CR LF.
    // Tests use it to give an entry a retry history it did not earn.
    PendingQueueFile file = CreateUniqueFile(QueueDir(modem), "Q");
    const std::string path = file.path();
    EXPECT_TRUE(CommitQueueFile(
        file, BuildMmsInQueueEntry(kNumber, modem, NotificationFor(location), location) + extra));
    return path;
  }
  // A new retriever for each scan carries nothing over in memory, so what a later scan knows about
  // a failure must have come from the entry file.
  int Scan(const std::string& modem = kModem) {
    InboundMmsRetriever retriever(modem);
    return retriever.ScanOnce();
  }
  std::string Log() { return ReadFile(GetDebugLogDirectory() + "SMSDEBUG.LOG"); }
  std::string EventLog() { return ReadFile(home_.dir() + "EVENTLOG.LOG"); }
  std::vector<std::string> Stored() { return FilesIn(GetMMSInDirectory(), ".hdr"); }
  // Takes off the two characters of ".Q": 00000001.Q becomes 00000001.BAD, the name under which a
  // given-up entry is kept.
  static std::string Bad(const std::string& path) {
    return path.substr(0, path.size() - 2) + ".BAD";
  }

  InboundHome home_;
  MmsServer server_;
  std::mutex starts_mutex_;
  std::vector<std::string> starts_;
};

TEST_F(InboundMms, NotificationPushBecomesOneEntryAndARepeatAddsNothing) {
  Configure("", "");
  const std::string location = "http://127.0.0.1:1/m1";
  const Bytes notification = NotificationFor(location);
  EXPECT_EQ(ProcessMmsPush(PushRecord(PushHex(notification))), MmsPushResult::kDone);
  // The path is spelled out here and not taken from QueueDir(), so the folder naming itself is
  // under test.
  const std::string dir = GetPrivateDataDirectory() + "MMSINQ/" + kFolder + "/";
  const std::vector<std::string> entries = FilesIn(dir, ".Q");
  ASSERT_EQ(entries.size(), 1u);
  // Eight characters of name and the two of ".Q".
  EXPECT_EQ(platform::BaseNameOf(entries[0]).size(), 10u);
  // The number gets its /TYPE=PLMN on the way in. The notification is kept whole in hex beside the
  // location, since the acknowledgement later needs its transaction id.
  EXPECT_EQ(Lines(ReadFile(entries[0])),
            (std::vector<std::string>{
                "[MMSINQ]", "To=+447700900001/TYPE=PLMN", "ModemName=SMPP - 127.0.0.1:2775",
                "Notification=" + Hex(notification), "ContentLocation=" + location}));
  EXPECT_EQ(starts_, std::vector<std::string>{kModem});

  // The network repeats itself: nothing new, no thread start.
  EXPECT_EQ(ProcessMmsPush(PushRecord(PushHex(notification))), MmsPushResult::kDone);
  // Counted from the queue's root down, so a repeat that landed in some other folder would show as
  // well.
  EXPECT_EQ(FilesIn(GetPrivateDataDirectory() + "MMSINQ/", ".Q").size(), 1u);
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_NE(Log().find("MMS Notification is a duplicate, discarding..."), std::string::npos);

  // The same location on another interface is its own notification.
  EXPECT_EQ(ProcessMmsPush(PushRecord(PushHex(notification), "SMPP - other/x")),
            MmsPushResult::kDone);
  // A slash is replaced like the colon, or the interface name would open a further folder level.
  // Duplicates are looked for per interface, so the same location is accepted here.
  EXPECT_EQ(FilesIn(GetPrivateDataDirectory() + "MMSINQ/SMPP - other-x/", ".Q").size(), 1u);
}

TEST_F(InboundMms, EntryWithoutNumberOrInterface) {
  Configure("", "");
  const Bytes notification = NotificationFor("http://127.0.0.1:1/m2");
  // With both values empty, the To and ModemName lines are left out and the entry lies directly in
  // the queue root. Without an interface name there is no worker to start.
  ASSERT_EQ(ProcessMmsPush(PushRecord(PushHex(notification), "", "")), MmsPushResult::kDone);
  const std::vector<std::string> entries = FilesIn(GetPrivateDataDirectory() + "MMSINQ/", ".Q");
  ASSERT_EQ(entries.size(), 1u);
  // FilesIn also looks into subfolders, so the place of the file needs its own check.
  EXPECT_EQ(platform::DirectoryOf(entries[0]) + "/", GetPrivateDataDirectory() + "MMSINQ/");
  EXPECT_EQ(Lines(ReadFile(entries[0])),
            (std::vector<std::string>{"[MMSINQ]", "Notification=" + Hex(notification),
                                      "ContentLocation=http://127.0.0.1:1/m2"}));
  EXPECT_TRUE(starts_.empty());
}

TEST_F(InboundMms, PushesTheQueueDoesNotTake) {
  Configure("", "");
  struct Case {
    const char* what;
    std::string hex;
    MmsPushResult result;
    const char* log;
  };
  const Bytes n = NotificationFor("http://127.0.0.1:1/x");
  // Each bad push breaks one step of the reading order: push type 07 for 06, no data, content type
  // 83 (text/plain), no message type in front, type 80 (128) for 82, no location, and a location
  // byte 81 that is no text. The last push is valid: header length 04 covers 03 BE 81 EA, a
  // content type with its own length and a charset.
  const std::vector<Case> cases = {
      {"not a push", Hex(Cat({B("01 07 03 BE AF 84"), n})), MmsPushResult::kUnhandled,
       "WAP Push header is missing"},
      {"nothing after the headers", Hex(B("01 06 03 BE AF 84")), MmsPushResult::kUnhandled,
       "WAP Push data missing"},
      {"another content type", Hex(Cat({B("01 06 01 83"), n})), MmsPushResult::kUnhandled,
       "Content type not processed:  text/plain"},
      {"no message type", Hex(B("01 06 03 BE AF 84 98 'T' 00")), MmsPushResult::kUnhandled,
       "MMS Message-type header missing"},
      {"a send request", Hex(B("01 06 03 BE AF 84 8C 80 98 'T' 00")), MmsPushResult::kUnhandled,
       "MMS Message-type 128 invalid, should be m-notification-ind"},
      {"no location", Hex(B("01 06 03 BE AF 84 8C 82 98 'T' 00")), MmsPushResult::kUnhandled,
       "MMS Content-location header missing"},
      {"a location that is no text", Hex(B("01 06 03 BE AF 84 8C 82 83 81")),
       MmsPushResult::kUnhandled, "MMS Content-location is invalid"},
      {"short-length general form", Hex(Cat({B("01 06 04 03 BE 81 EA"), n})), MmsPushResult::kDone,
       "MMS Content-location: http://127.0.0.1:1/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessMmsPush(PushRecord(c.hex)), c.result) << c.what;
    // The log keeps growing through the loop, which does no harm because each case looks for a
    // text of its own.
    EXPECT_NE(Log().find(c.log), std::string::npos) << c.what << "\n" << Log();
  }
}

TEST_F(InboundMms, EntryReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    bool found;
    std::function<void(const MmsInQueueEntry&)> check;
  };
  // 9 characters of prefix and 300 more make 309, well past the 249 that a location may keep.
  const std::string long_location = "http://h/" + std::string(300, 'a');
  // In the hex case z counts as 0 and an odd last digit is the high half: 8C, z2, AB, C give 8C 02
  // AB C0. A repeated key takes the later value, and a seven-digit time falls back to January
  // 2000. In the overlong line, "ModemName=" plus 1013 letters fill 1023 characters; what follows
  // still belongs to that line and must not be read as a key.
  const std::vector<Case> cases = {
      {"no section", "To=x\r\nContentLocation=y\r\n", false,
       [](const MmsInQueueEntry& e) { EXPECT_TRUE(e.content_location.empty()); }},
      {"long location cut, blanks and case",
       "junk\r\n  [mmsinq] \r\n  contentlocation=" + long_location + "\r\n", true,
       [&](const MmsInQueueEntry& e) {
         EXPECT_EQ(e.content_location, long_location.substr(0, 249));
       }},
      {"hex digits", "[MMSINQ]\r\nNotification=8Cz2ABC\r\n", true,
       [](const MmsInQueueEntry& e) {
         EXPECT_EQ(e.notification, (Bytes{0x8C, 0x02, 0xAB, 0xC0}));
       }},
      {"times and counts",
       "[MMSINQ]\r\nRetryCount= -3x\r\nRetryCount=4\r\n"
       "LastRetryTime=2026122\r\nFirstAttemptTime=20261227101112\r\n",
       true,
       [](const MmsInQueueEntry& e) {
         EXPECT_EQ(e.retry_count, 4);
         EXPECT_EQ(e.last_retry_time.year, 2000);
         EXPECT_EQ(e.last_retry_time.month, 1);
         EXPECT_EQ(e.first_attempt_time.year, 2026);
         EXPECT_EQ(e.first_attempt_time.second, 12);
       }},
      {"another section ends it", "[MMSINQ]\r\nTo=a\r\n[Other]\r\nTo=b\r\n", true,
       [](const MmsInQueueEntry& e) { EXPECT_EQ(e.to, "a"); }},
      {"an overlong line's rest is no key",
       "[MMSINQ]\r\nModemName=" + std::string(1023 - 10, 'm') + "To=evil\r\n", true,
       [](const MmsInQueueEntry& e) {
         EXPECT_TRUE(e.to.empty());
         EXPECT_EQ(e.modem_name.size(), 249u);
       }},
  };
  for (const Case& c : cases) {
    // A new entry each time, so a field left over from the case before cannot satisfy a check.
    MmsInQueueEntry entry;
    EXPECT_EQ(ReadMmsInQueueEntry(c.text, entry), c.found) << c.what;
    c.check(entry);
  }
  // Outside text cannot add a key: control bytes go.
  const std::string written =
      BuildMmsInQueueEntry("+44\r\nModemName=x", "m", Bytes{1}, "http://a/\r\nTo=evil");
  MmsInQueueEntry entry;
  ASSERT_TRUE(ReadMmsInQueueEntry(written, entry));
  // The line breaks are gone and the rest of the text stays part of the value, so the injected
  // ModemName and To are never lines of their own.
  EXPECT_EQ(entry.to, "+44ModemName=x/TYPE=PLMN");
  EXPECT_EQ(entry.modem_name, "m");
  EXPECT_EQ(entry.content_location, "http://a/To=evil");
}

TEST_F(InboundMms, RetryLinesKeepTheFirstAttempt) {
  const std::string base = BuildMmsInQueueEntry(kNumber, kModem, Bytes{0x8C}, "http://a/");
  int count = 0;
  const time_t first = 1798365600;  // 2026-12-27 local-ish; only the digits matter
  // The first failure adds three lines, with both times equal. The count is returned as well as
  // written.
  const std::string once = WithRetryLines(base, first, &count);
  EXPECT_EQ(count, 1);
  const std::string stamp1 = FormatQueueTimestamp(SystemTimeFromUnix(first));
  EXPECT_EQ(once, base + "FirstAttemptTime=" + stamp1 +
                      "\r\nRetryCount=1\r\nLastRetryTime=" + stamp1 + "\r\n");
  // Ten minutes later the old retry lines are replaced, not added to: the result is again the base
  // and three lines, with the first stamp kept. The first attempt decides when a message is too
  // old, so it must not move.
  const std::string twice = WithRetryLines(once, first + 600, &count);
  EXPECT_EQ(count, 2);
  const std::string stamp2 = FormatQueueTimestamp(SystemTimeFromUnix(first + 600));
  EXPECT_EQ(twice, base + "FirstAttemptTime=" + stamp1 +
                       "\r\nRetryCount=2\r\nLastRetryTime=" + stamp2 + "\r\n");
}

TEST_F(InboundMms, FetchedMessageIsStoredAcknowledgedAndCalledBack) {
  testing_support::TempDir tools;
  // The script writes each argument in brackets, which shows how the command line was split, and
  // then copies the header file named by its second argument.
  const std::string script = tools.path() + "/cb";
  // The program sees the header file whole: it keeps a copy of what it found.
  WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done >> " + tools.path() +
                        "/calls\ncat \"" + GetMMSInDirectory() + "$2\" > " + tools.path() +
                        "/copy\n");
  ::chmod(script.c_str(), 0755);
  // The quoted "a b" has to arrive as one argument, and @@Filename@@ as the bare name of the
  // header file. MMSURL is given without a scheme on purpose.
  Configure("ReceiveMMSCallback=" + script + " \"a b\" @@Filename@@\n",
            "MMSURL=127.0.0.1:" + std::to_string(server_.port()) + "/ack\n");
  server_.Reply("/m1", MmsServer::Ok(kMmsType, Str(Retrieved())));
  server_.Reply("/ack", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::string entry = Queue(server_.Url("/m1"));

  EXPECT_EQ(Scan(), 1);
  const std::vector<std::string> stored = Stored();
  ASSERT_EQ(stored.size(), 1u) << Log();
  // The eight characters before ".hdr" also name the folder that holds the message's parts.
  const std::string id = platform::BaseNameOf(stored[0]).substr(0, 8);
  const std::string r = std::string(kNumber) + "/TYPE=PLMN";
  // T1 comes from the notification and both recipient lines come from the queue entry, since the
  // retrieved PDU has neither. Part locations are written with a backslash, whatever the platform.
  EXPECT_EQ(mms_testing::Lines(ReadFile(stored[0])),
            (std::vector<std::string>{
                "X-ZorvatMMS-RCPT-TO: " + r, "Message-type: m-retrieve-conf", "Transaction-id: T1",
                "MMS-version: 1.2", "From: +4477002/TYPE=PLMN", "To: " + r,
                "Content-Type: application/vnd.wap.multipart.mixed",
                "X-ZorvatMMS-Content-Location: " + id + "\\t.txt;text/plain;charset=utf-8"}));
  EXPECT_EQ(ReadFile(GetMMSInDirectory() + id + "/t.txt"), "hello");

  const std::vector<std::string> acks = server_.Requests("POST /ack HTTP/1.0\r\n");
  // The body after the blank line is an m-notifyresp-ind (83) that returns T1, status 95 81 for
  // retrieved and 91 80 for reports allowed. The 4 skips the CR LF CR LF itself.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].substr(acks[0].find("\r\n\r\n") + 4),
            Str(B("8C 83 98 'T1' 00 8D 92 95 81 91 80")));
  EXPECT_NE(acks[0].find("Content-Type: application/vnd.wap.mms-message\r\n"), std::string::npos);
  EXPECT_FALSE(testing_support::Exists(entry));
  EXPECT_EQ(ReadFile(tools.path() + "/calls"), "[a b]\n[" + id + ".hdr]\n");
  // Equal copies mean that the header file was already complete when the program ran.
  EXPECT_EQ(ReadFile(tools.path() + "/copy"), ReadFile(stored[0]));
}

TEST_F(InboundMms, FailedFetchesOnASetClock) {
  Configure("", "MMSURL=127.0.0.1:" + std::to_string(server_.port()) + "/ack\n");
  server_.Reply("/html", MmsServer::Ok("text/html", "<html/>"));
  server_.Reply("/ack", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");

  // 404: given up at once, with the warning in the event log.
  const std::string missing = Queue(server_.Url("/gone"));
  EXPECT_EQ(Scan(), 0);
  EXPECT_TRUE(testing_support::Exists(Bad(missing)));
  EXPECT_FALSE(testing_support::Exists(missing));
  EXPECT_NE(EventLog().find("MMS Message could not be retrieved.  URL = " + server_.Url("/gone") +
                            "; Modem = " + kModem),
            std::string::npos)
      << EventLog();
  std::filesystem::remove(Bad(missing));

  // The wrong content type: given up, not acknowledged.
  const std::string html = Queue(server_.Url("/html"));
  // The scan reports 1 although this message is given up, while the 404 above gave 0, so the
  // number is no count of stored messages.
  EXPECT_EQ(Scan(), 1);
  EXPECT_TRUE(testing_support::Exists(Bad(html)));
  EXPECT_NE(Log().find("MMS Content Server returned invalid content type text/html"),
            std::string::npos);
  // An acknowledgement would tell the server that the message had arrived.
  EXPECT_TRUE(server_.Requests("POST /ack").empty());
  std::filesystem::remove(Bad(html));

  // No server: kept, with the retry lines, due again after RetryCount minutes (at most 15).
  const uint16_t closed = testing_support::FreePort();
  // A refused connection is no answer, so unlike the 404 it leaves the entry in the queue.
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/m";
  const std::string kept = Queue(url);
  const time_t start = g_now;
  EXPECT_EQ(Scan(), 0);
  MmsInQueueEntry e;
  ASSERT_TRUE(ReadMmsInQueueEntry(ReadFile(kept), e));
  // The retry history lives in the entry file, and its times come from the set clock, so they
  // equal start to the second.
  EXPECT_EQ(e.retry_count, 1);
  EXPECT_EQ(SystemTimeToUnix(e.first_attempt_time), start);
  EXPECT_EQ(SystemTimeToUnix(e.last_retry_time), start);
  EXPECT_NE(ReadFile(kept).find("\r\nRetryCount=1\r\n"), std::string::npos);
  const std::string before = Log();
  // One failure means a wait of one minute: 59 seconds after it the entry must be left alone, at
  // 60 it is tried again. The unchanged log size shows that the early scan did not touch it.
  g_now = start + 59;  // not due yet: not even opened for processing
  Scan();
  EXPECT_EQ(Log().size(), before.size());
  g_now = start + 60;
  Scan();
  ASSERT_TRUE(ReadMmsInQueueEntry(ReadFile(kept), e));
  EXPECT_EQ(e.retry_count, 2);
  EXPECT_EQ(SystemTimeToUnix(e.first_attempt_time), start);
  std::filesystem::remove(kept);

  // RetryCount 3 two minutes ago is skipped; RetryCount 20 waits 15 minutes.
  for (int count : {3, 20}) {
    // Both entries last failed 120 seconds ago. Count 3 is due at 180, so 60 more seconds are
    // enough. Count 20 is held to 15 minutes, or 900 seconds, which is 120 plus 13 times 60.
    const std::string last = FormatQueueTimestamp(SystemTimeFromUnix(g_now - 120));
    const std::string path =
        Queue(url, kModem,
              "FirstAttemptTime=" + last + "\r\nRetryCount=" + std::to_string(count) +
                  "\r\nLastRetryTime=" + last + "\r\n");
    const std::string content = ReadFile(path);
    Scan();
    // A tried entry is rewritten with new retry lines, so unchanged text means that it was
    // skipped.
    EXPECT_EQ(ReadFile(path), content) << count;
    g_now += (count == 3 ? 60 : 13 * 60);
    Scan();
    EXPECT_NE(ReadFile(path), content) << count;
    std::filesystem::remove(path);
  }

  // A day and an hour after the first failure: refused unfetched, 95 82.
  const std::string old_time = FormatQueueTimestamp(SystemTimeFromUnix(g_now - 25 * 3600));
  // The last retry is 25 hours back, so the entry is due despite its count of 9. It is the first
  // attempt's age that gets it refused.
  const std::string stale = Queue(
      server_.Url("/m-stale"), kModem,
      "FirstAttemptTime=" + old_time + "\r\nRetryCount=9\r\nLastRetryTime=" + old_time + "\r\n");
  Scan();
  EXPECT_TRUE(server_.Requests("GET /m-stale").empty());
  EXPECT_TRUE(testing_support::Exists(Bad(stale)));
  std::vector<std::string> acks = server_.Requests("POST /ack");
  // This is the first acknowledgement in the whole test: neither the 404, the wrong type nor the
  // unreachable server caused one. Status 82 says rejected, where a stored message sends 81.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].substr(acks[0].find("\r\n\r\n") + 4),
            Str(B("8C 83 98 'T1' 00 8D 92 95 82 91 80")));

  // What is no web address is never requested.
  for (const std::string location : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    const size_t requests = server_.Requests().size();
    const std::string path = Queue(location);
    Scan();
    EXPECT_TRUE(testing_support::Exists(Bad(path))) << location;
    // The one request allowed is the refusal posted to MMSURL; the location itself must cause
    // none.
    EXPECT_EQ(server_.Requests().size(), requests + 1) << "only the refusal is sent";
    EXPECT_TRUE(Stored().empty());
  }
}

TEST_F(InboundMms, RedirectsStayOnTheLocationsHost) {
  Configure("", "");
  server_.Reply("/r1", "HTTP/1.0 302 Found\r\nLocation: /m1\r\nContent-Length: 0\r\n\r\n");
  server_.Reply("/m1", MmsServer::Ok(kMmsType, Str(Retrieved())));
  server_.Reply("/away", "HTTP/1.0 302 Found\r\nLocation: http://localhost:" +
                             std::to_string(server_.port()) + "/m1\r\nContent-Length: 0\r\n\r\n");
  // The relative redirect stays on the same host and is followed to the message.
  Queue(server_.Url("/r1"));
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(Stored().size(), 1u);
  // localhost leads to this same server under another name. A redirect that was followed would
  // therefore be seen as one more GET /m1, and the unchanged count shows that names are compared,
  // not addresses.
  const std::string away = Queue(server_.Url("/away"));
  const size_t fetched = server_.Requests("GET /m1").size();
  Scan();
  EXPECT_EQ(server_.Requests("GET /m1").size(), fetched);
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_TRUE(testing_support::Exists(away));  // a 3xx is no final answer: tried again later
}

TEST_F(InboundMms, RoutingValuesDecideWhereTheMessageGoes) {
  server_.Reply("/m", MmsServer::Ok(kMmsType, Str(Retrieved())));
  // Stands in for the relay and accepts whatever is posted, so mail forwarding succeeds in this
  // test.
  inbound_testing::WholeRequestServer relay("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  Tolvex("WebPort=" + std::to_string(relay.port()) + "\nDomainName=mms.test\n");
  const std::string vasp = GetVaspConfigDirectory() + "VASPOUT/R1/";
  std::filesystem::create_directories(vasp);
  // R1 can be a route because its VASP.INI has a Protocol; R2 in the table has no folder at all.
  WriteFile(vasp + "VASP.INI", "[VASP]\r\nProtocol=MM7\r\n");
  home_.AddAccount("bob", false);
  {
    UserStoreHandle* store = nullptr;
    ASSERT_NE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite), 0);
    // Zeroed first, so the fields not set here have defined values. The mail login flag is set for
    // ann, and the table expects a post for her but plain storage for bob.
    SMSUserRecord ann{};
    std::snprintf(ann.user_name, sizeof ann.user_name, "ann");
    ann.smtp_login_enabled = 1;
    EXPECT_NE(SMSAddUser(store, ann), 0);
    SMSCloseUserFile(store);
  }
  struct Case {
    std::string routing;
    int vasp_entries;
    int relay_posts;
    int stored;
  };
  // A route that cannot be used is no loss: bob, the unknown R2 and the path ../R1 all end in
  // MMS-IN, and each case fills exactly one of the three places.
  for (const Case& c : std::vector<Case>{{"R1", 1, 0, 0},
                                         {"localuser:ann", 0, 1, 0},
                                         {"localuser:bob", 0, 0, 1},
                                         {"R2", 0, 0, 1},
                                         {"../R1", 0, 0, 1}}) {
    // The two folders are emptied for each case, but the relay keeps its requests over the loop,
    // so posts are counted as a difference.
    std::filesystem::remove_all(GetRelayVaspQueueDirectory());
    std::filesystem::remove_all(GetMMSInDirectory());
    const size_t posts = relay.requests().size();
    Configure("", "MMSRouting=" + c.routing + "\n");
    Queue(server_.Url("/m"));
    Scan();
    EXPECT_EQ(FilesIn(GetRelayVaspQueueDirectory(), ".mms").size(),
              static_cast<size_t>(c.vasp_entries))
        << c.routing;
    EXPECT_EQ(relay.requests().size() - posts, static_cast<size_t>(c.relay_posts)) << c.routing;
    EXPECT_EQ(Stored().size(), static_cast<size_t>(c.stored)) << c.routing;
    if (c.relay_posts) {
      // The user name is joined with DomainName to make the address.
      const std::string post = relay.requests().back();
      EXPECT_NE(post.find("ann@mms.test"), std::string::npos) << post;
    }
  }
}

// A delivery report PDU with a Message-ID.
Bytes Report(const std::string& message_id) {
  // Apart from the id the bytes are the same for each call, so a forwarded report can be compared
  // with Report() of the replaced id.
  return Cat({B("8C 86 8D 92 8B"), Text(message_id),
              B("97 '+4477002/TYPE=PLMN' 00 85 04 5F 5E 10 00 95 81")});
}

TEST_F(InboundMms, ReportsAreForwardedOrStored) {
  testing_support::ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", testing_support::ProgramDirectory());
  ResetPluginBindingsForTests();
  // The id tables sit behind a plug-in that is looked up in the program directory. The variable
  // therefore has to be set and old bindings dropped before it is loaded.
  ASSERT_NE(LoadSqlLibrary(), nullptr);
  // Two steps lead from a report to its route: remote-1 stands for LOCAL1, and LOCAL1 belongs to
  // R1.
  ASSERT_NE(Sarvoq().sqlMMSRemoteIDAdd("remote-1", "LOCAL1"), 0);
  ASSERT_NE(Sarvoq().sqlMMSLocalIDAdd("LOCAL1", "+4477002", "R1"), 0);
  const std::string vasp = GetVaspConfigDirectory() + "VASPOUT/R1/";
  std::filesystem::create_directories(vasp);
  WriteFile(vasp + "VASP.INI", "[VASP]\r\nProtocol=MM7\r\n");
  Configure("", "");

  EXPECT_EQ(ProcessMmsPush(PushRecord(PushHex(Report("remote-1")))), MmsPushResult::kDone);
  const std::vector<std::string> entries = FilesIn(GetRelayVaspQueueDirectory(), ".mms");
  ASSERT_EQ(entries.size(), 1u) << Log();
  // The VASP gets the report with the id it knows. The other fields, which follow the id, must
  // survive the change of its length from 8 to 6 characters.
  EXPECT_EQ(ReadFile(entries[0]), Str(Report("LOCAL1")));
  EXPECT_TRUE(Stored().empty());

  // Unmapped: no route, into MMS-IN.
  EXPECT_EQ(ProcessMmsPush(PushRecord(PushHex(Report("other")))), MmsPushResult::kDone);
  // An id without a mapping and an interface without MMSRouting leave no target, and the report is
  // stored like a message.
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_NE(ReadFile(Stored()[0]).find("Message-type: m-delivery-ind\r\n"), std::string::npos);
  std::filesystem::remove_all(GetMMSInDirectory());

  // A forward that fails keeps the report in MMS-IN: e-mail through a relay that is not there.
  Tolvex("WebPort=" + std::to_string(testing_support::FreePort()) + "\nDomainName=mms.test\n");
  home_.AddAccount("carl", false);
  {
    UserStoreHandle* store = nullptr;
    ASSERT_NE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite), 0);
    // The account may receive mail, so a route exists and the forward is really tried. Without
    // this the report would be stored for want of a route and the failure would not be tested.
    SMSUserRecord carl{};
    std::snprintf(carl.user_name, sizeof carl.user_name, "carl");
    carl.smtp_login_enabled = 1;
    EXPECT_NE(SMSAddUser(store, carl), 0);
    SMSCloseUserFile(store);
  }
  Configure("", "MMSRouting=localuser:carl\n");
  EXPECT_EQ(ProcessMmsPush(PushRecord(PushHex(Report("other2")))), MmsPushResult::kDone);
  EXPECT_EQ(Stored().size(), 1u) << Log();
  ResetPluginBindingsForTests();
}

TEST_F(InboundMms, EntryWithoutLocationGoesWithoutTraffic) {
  Configure("", "");
  // Written by hand because Queue() always adds a location.
  const std::string path = GetMmsInQueueDirectory(kModem) + "00000001.Q";
  WriteFile(path, "[MMSINQ]\r\nTo=x\r\n");
  EXPECT_EQ(Scan(), 0);
  // There is nothing to fetch and nothing worth a retry, so the entry leaves the queue, and no
  // acknowledgement is sent.
  EXPECT_FALSE(testing_support::Exists(path));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(InboundMms, ConcurrentStartsLeaveOneThread) {
  Configure("", "");
  // Without the hook, starts create real threads, which is what this test is about.
  SetMmsThreadStartHookForTests(nullptr);
  const std::string lock = GetMmsInQueueDirectory(kModem) + "MMSINQ.LCK";
  // Taken before the starts, since only the difference says how many workers have stayed.
  const uint32_t running = GetRunningThreadCount();
  std::vector<std::thread> starters;
  // Ten callers ask at once for the same interface. The lock file in its queue folder decides
  // between them.
  for (int i = 0; i < 10; ++i) starters.emplace_back([] { StartInboundMMSThread(kModem); });
  for (std::thread& t : starters) t.join();
  // Threads that lost the lock end at once; one stays.
  EXPECT_TRUE(WaitFor([&] { return GetRunningThreadCount() == running + 1; }));

  // Exactly one holder: the lock cannot be had, and only one thread told of holding it.
  EXPECT_FALSE(AcquireMmsInQueueLock(GetMmsInQueueDirectory(kModem)).valid());
  // The file is in use, so it cannot be removed from under its holder.
  EXPECT_FALSE(platform::TryDeleteIfUnused(lock));
  // The thread that won takes queued work.
  server_.Reply("/m", MmsServer::Ok(kMmsType, Str(Retrieved())));
  // Queued after the worker began, so it has to be found by a later pass of the running thread. No
  // Scan() is called here.
  Queue(server_.Url("/m"));
  EXPECT_TRUE(WaitFor([&] { return Stored().size() == 1; }));
  EXPECT_EQ(GetRunningThreadCount(), running + 1);
  // The worker ends on the flag and its lock file disappears. The flag is global and is cleared
  // only after that: cleared sooner, the thread might miss it, and left set, it would stop workers
  // in later tests.
  SetStopFlag();
  EXPECT_TRUE(WaitFor([&] { return !testing_support::Exists(lock); }));
  ResetStopFlagForTests();
}

// The WAP gateway road through the stand-in plug-in: dial-up and modem failures retry, a 200 is
// stored and acknowledged over the same session, a 4xx gives up.
TEST_F(InboundMms, WapGatewayRoadThroughThePlugIn) {
  testing_support::ScopedEnv program_dir(
      "ZORVAT_PROGRAM_DIR", std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
                                "/plugin-stubs/wendral-wsp");
  ResetPluginBindingsForTests();
  ASSERT_NE(LoadWapGatewayLibrary(), nullptr);
  platform::SharedLibrary stub;
  // Opening the same library file again gives the copy already loaded, so what is set through
  // these symbols is what the gateway's own calls meet.
  ASSERT_TRUE(stub.Open(std::string(getenv("ZORVAT_PROGRAM_DIR")) + "/libWendral.so"));
  auto set =
      reinterpret_cast<void (*)(int, int, const char*, unsigned)>(stub.Symbol("StubWendralSet"));
  auto request =
      reinterpret_cast<const char* (*)(unsigned, unsigned*)>(stub.Symbol("StubWendralRequest"));
  ASSERT_TRUE(set && request);
  // Collects the recorded requests until the stub returns null. The length is passed on because a
  // body may contain zero bytes, at which a plain C string would end.
  auto requests = [&] {
    std::vector<std::string> out;
    unsigned length = 0;
    for (unsigned i = 0; const char* r = request(i, &length); ++i) out.emplace_back(r, length);
    return out;
  };
  // A gateway address sends the fetch through the plug-in and not over a direct connection.
  // Dial-up and a modem are both turned on so that each can be made to fail.
  Configure("",
            "WAPGatewayIP=10.0.0.1\nUseDial=Yes\nDialUpProfile=gprs\nUseModem=m1\n"
            "MMSURL=http://mmsc.test/ack\n");
  const std::string location = "http://mmsc.test/m1";

  set(678, 1, "", 0);
  // The dial result is 678, with the modem free. The failure comes before any request, so the
  // entry stays with one retry counted.
  const std::string dial = Queue(location);
  Scan();
  MmsInQueueEntry e;
  ASSERT_TRUE(ReadMmsInQueueEntry(ReadFile(dial), e));
  EXPECT_EQ(e.retry_count, 1);
  EXPECT_NE(Log().find("After WSPRasDial - failed -- RAS Error 678 -- Remote computer did not "
                       "respond"),
            std::string::npos);
  EXPECT_TRUE(requests().empty());
  std::filesystem::remove(dial);

  set(0, 0, "", 0);
  // Now dialling works but the modem is taken, which is retried in the same way. Each kept entry
  // is removed before the next case uses the same location.
  const std::string busy = Queue(location);
  Scan();
  ASSERT_TRUE(ReadMmsInQueueEntry(ReadFile(busy), e));
  EXPECT_EQ(e.retry_count, 1);
  EXPECT_NE(Log().find("Modem Busy - m1"), std::string::npos);
  std::filesystem::remove(busy);

  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" + Str(Retrieved());
  set(0, 1, ok.data(), static_cast<unsigned>(ok.size()));
  const std::string fetched = Queue(location);
  EXPECT_EQ(Scan(), 1);
  EXPECT_FALSE(testing_support::Exists(fetched));
  EXPECT_EQ(Stored().size(), 1u);
  std::vector<std::string> sent = requests();
  // The fetch and the acknowledgement, in this order.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            "GET http://mmsc.test/m1 HTTP/1.1\r\nAccept: application/vnd.wap.mms-message"
            "\r\nHost: mmsc.test\r\n\r\n");
  // The 12 bytes are 2 for the type, 4 for the transaction id with its end byte, and 2 each for
  // version, status and report flag. Both request lines carry the full address, because the
  // gateway has to know the server.
  EXPECT_EQ(sent[1],
            "POST http://mmsc.test/ack HTTP/1.1\r\nContent-length: 12\r\n"
            "Content-Type: application/vnd.wap.mms-message\r\n"
            "Accept: application/vnd.wap.mms-message\r\nHost: mmsc.test\r\n\r\n" +
                Str(B("8C 83 98 'T1' 00 8D 92 95 81 91 80")));

  const std::string refused = "HTTP/1.1 404 Not Found\r\n\r\n";
  set(0, 1, refused.data(), static_cast<unsigned>(refused.size()));
  const std::string gone = Queue(location);
  Scan();
  EXPECT_TRUE(testing_support::Exists(Bad(gone)));
  // The recording has started over since the two requests above, so the 1 is the GET alone.
  EXPECT_EQ(requests().size(), 1u) << "no acknowledgement after a refusal";
  EXPECT_NE(Log().find("mm1 - got error response"), std::string::npos);
  ResetPluginBindingsForTests();
}

// Random pushes and server answers: nothing crashes, every entry ends somewhere.
TEST_F(InboundMms, SeededRandomPushesAndAnswers) {
  Configure("", "");
  // A fixed seed gives the same inputs on each run, so a failure can be repeated. The values are
  // reduced with a remainder, because the library's distributions may differ between platforms.
  std::mt19937 random(20261227);
  const Bytes good = Cat({B("01 06 03 BE AF 84"), NotificationFor("http://127.0.0.1:1/m")});
  const Bytes answer = Retrieved("s");
  const Bytes entry_text =
      Raw(BuildMmsInQueueEntry(kNumber, kModem, Bytes{0x8C, 0x82}, "http://a/") +
          "FirstAttemptTime=20261227000000\r\nRetryCount=2\r\n");
  // Makes one to four edits on its own copy: overwrite a byte, cut the tail or insert a byte. A
  // cut at position 0 empties the input, and the loop must stop there, since the next position
  // would be a remainder by zero.
  auto mutate = [&](Bytes bytes) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits && !bytes.empty(); ++i) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0:
          bytes[at] = static_cast<uint8_t>(random());
          break;
        case 1:
          bytes.resize(at);
          break;
        default:
          bytes.insert(bytes.begin() + static_cast<long>(at), static_cast<uint8_t>(random()));
      }
    }
    return bytes;
  };
  // Four starting points for four readers: a notification push, a retrieved message, an entry file
  // and a report push. They are taken in turn, 2500 times each, and stay close enough to valid
  // input to get past the first checks.
  const std::vector<Bytes> seeds = {good, answer, entry_text,
                                    Cat({B("01 06 03 BE AF 84"), Report("remote-1")})};
  // Durability is not what this test is about; the readers are.
  SetQueueSyncMode(QueueSyncMode::kNone);
  for (int i = 0; i < 10000; ++i) {
    const Bytes input = mutate(seeds[static_cast<size_t>(i) % seeds.size()]);
    mms_push_fuzz::RunOne(input.data(), input.size());
  }
  // Stored answers: a few hundred mutated bodies through the whole retrieval.
  for (int i = 0; i < 100; ++i) {
    server_.Reply("/r", MmsServer::Ok(kMmsType, Str(mutate(answer))));
    // The empty interface name puts these entries in the queue root, so the scan and the final
    // check have to use the same empty name.
    Queue(server_.Url("/r"), "");
    Scan("");
  }
  // The mode is global and would otherwise stay off for the tests that follow.
  SetQueueSyncMode(QueueSyncMode::kJournal);
  // However damaged the answer, no entry may stay waiting: each one was answered, so it has to be
  // finished or given up, never left for a retry.
  EXPECT_TRUE(platform::ListDirectory(GetMmsInQueueDirectory(""), "*.Q").empty());
}

}  // namespace
