// Stored message records: retrieval marking with its counter, accounting event and delivery
// report, versions, original ids, web-view replies and the MMS-to-SMS twin, on real files, with
// python's http.server as the accounting server.
#include "relay/core/stored_message.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "http/request_parameters.h"
#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "queue/stats_counters.h"
#include "relay/core/accounting_test_server.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_counters.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_settings.h"
#include "runtime/data_directories.h"
#include "support/test_support.h"

namespace {

using relay_testing::RelayHome;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The name has no extension because one stored message is addressed in several ways: the tests
// append .MMS, .WML or .INI, or a host name to form a message id.
constexpr const char* kStore = "20270615/12/0000ABCD";
constexpr const char* kPhone = "+447700900001";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets its own data root and accounting server. A typical test writes settings with
// Tolvex, creates a record with Store, calls the code under test, then looks at the INI record,
// the queued mails, the logged requests and the day's counter.
class StoredMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be running first, because Tolvex writes its address into the settings.
    ASSERT_TRUE(server_.Start());
    Tolvex("");
    InitCounterFiles();
  }
  void TearDown() override {
    CloseStatsCounters();
    MmsAccountingKeepAlivePool().CloseAll();
  }
  void Tolvex(const std::string& lines) {
    // Pooled accounting connections are dropped before the settings change, so the next request
    // connects anew under the new ones.
    MmsAccountingKeepAlivePool().CloseAll();
    home_.WriteTolvexIni("[TOLVEX]\r\nMMSAccountingURL=" + server_.base() +
                         "\r\nDomainName=relay.example\r\n" + lines);
  }
  std::string Ini() { return GetTolvexDataDirectory() + kStore + ".INI"; }
  // A stored message of sender for one pending recipient, with a 123-byte MMS.
  void Store(const std::string& sender, bool report) {
    // A test may store the same name several times. The INI layer caches files, so after the
    // removal its cache is flushed too; otherwise a "Delivrd" from the previous case could show up
    // in the new record.
    std::filesystem::remove(Ini());
    quendal::IniFlushCache();
    std::filesystem::create_directories(GetTolvexDataDirectory() + "20270615/12");
    WriteFile(GetTolvexDataDirectory() + kStore + ".MMS", std::string(123, 'm'));
    WriteMessageIni(std::string(kStore) + ".MMS", sender + "/TYPE=PLMN", "Hello",
                    "orig-1@elsewhere", "app1", "", report);
    // The recipient goes in with its /TYPE=PLMN suffix, but the record is keyed by the bare
    // number, which is how the tests read the status back.
    SetRecipientPending(std::string(kStore) + ".MMS", std::string(kPhone) + "/TYPE=PLMN");
  }
  // Reading a mail also deletes it, so each call returns just what was queued since the previous
  // call on that folder. An empty result therefore means that nothing new was sent.
  std::vector<std::string> Mails(const std::string& dir) {
    std::vector<std::string> out;
    const std::string path = GetProgramDataDirectory() + dir + "/";
    for (const auto& e : platform::ListDirectory(path, "*.RFC")) {
      if (e.is_dir) continue;
      EXPECT_EQ(e.name.size(), 12u) << e.name;  // <8 hex>.RFC
      out.push_back(ReadFile(path + e.name));
      std::filesystem::remove(path + e.name);
    }
    return out;
  }
  // Reads the counter from the file itself: one 4-byte little-endian number per day of the year.
  // The loop starts at the highest byte, so 10 00 00 00 (hex) gives 16. A file too short to reach
  // today's slot counts as 0.
  uint32_t Retrieved() {
    const platform::LocalTime now = platform::LocalTimeNow();
    const std::string data = ReadFile(GetPrivateDataDirectory() + "STATS/MMSRETRIEVED-" +
                                      std::to_string(now.year) + ".CTR");
    const size_t at = DayOfYearIndex(now.year, now.month, now.day) * 4;
    if (data.size() < at + 4) return 0;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(data[at + i]);
    return v;
  }

  RelayHome home_;
  relay_testing::AccountingServer server_;
};

TEST_F(StoredMessageTest, RetrievalMarksCountsAccountsAndReportsOnce) {
  Store("+447700900009", true);
  // This path starts with a slash, while other tests pass the name without one; both forms must
  // find the same record.
  const std::string path = std::string("/") + kStore + ".MMS";
  std::string sender;
  MarkRecipientRetrieved(path, kPhone, &sender, nullptr);
  EXPECT_EQ(sender, "+447700900009");
  EXPECT_EQ(quendal::IniGetString(Ini(), "Recipient Status", kPhone, ""), "Delivrd");
  EXPECT_EQ(Retrieved(), 1u);
  std::vector<relay_testing::Logged> got = server_.Requests();
  ASSERT_GE(got.size(), 1u);
  // The message id is the store name without extension or host, and Size is the length of the .MMS
  // file that Store wrote.
  EXPECT_EQ(got[0].target, "/acct?Type=MMSRetrieve&From=" + UrlEncodeValue("+447700900009") +
                               "&To=" + UrlEncodeValue(kPhone) + "&MessageID=" + kStore +
                               "&Size=123");
  // The sender is a phone number, so the report is queued in TOLVEXIN; a report to a mail address
  // goes to TOLVEXOUT instead.
  std::vector<std::string> in = Mails("TOLVEXIN");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].find("X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: "
                       "MM4_delivery_report.REQ\r\nX-TOLVEX-RCPT-TO: +447700900009/TYPE=PLMN\r\n"
                       "To: +447700900009/TYPE=PLMN@" +
                       GetDomainName() +
                       "\r\n"
                       "X-Mms-Message-ID: \"orig-1@elsewhere\"\r\n"),
            0u)
      << in[0];
  // The domain is read once per process.
  for (const std::string& line :
       {std::string("X-Mms-Status: retrieved\r\n"), std::string("X-Mms-Applic-ID: app1\r\n"),
        std::string("From: +447700900001\r\n"), std::string("Subject: Delivered: Hello\r\n\r\n"),
        "Sender: system-user@" + GetDomainName() + "\r\n"}) {
    EXPECT_TRUE(Has(in[0], line)) << line;
  }
  EXPECT_FALSE(Has(in[0], "Reply-Applic-ID"));
  EXPECT_TRUE(Has(in[0],
                  "\r\n\r\nThe MMS message that you sent to \"+447700900001\" with subject "
                  "\"Hello\" was delivered"));
  // Pre-authorised and reported.
  ASSERT_EQ(got.size(), 3u);
  // The order matters: the retrieval event comes first, then the question whether the report may
  // be sent, and the report's own event last.
  EXPECT_TRUE(
      Has(got[1].target, "PreAuth=Yes&Type=MMSDeliveryReport&From=" + UrlEncodeValue(kPhone)));
  EXPECT_TRUE(Has(got[2].target, "Type=MMSDeliveryReport&From=" + UrlEncodeValue(kPhone) +
                                     "&To=" + UrlEncodeValue("+447700900009") + "&MessageID="));

  // The second retrieval changes nothing.
  MarkRecipientRetrieved(path, kPhone, &sender, nullptr);
  EXPECT_EQ(Retrieved(), 1u);
  // Requests() hands over the log and empties it, so the three requests of the first retrieval do
  // not count here. The status is already "Delivrd", which makes the second call do nothing.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(Mails("TOLVEXIN").empty());

  // Unknown recipients and missing records only report the retrieval.
  MarkRecipientRetrieved(path, "+447700900077", &sender, nullptr);
  MarkRecipientRetrieved("/20270101/00/FFFFFFFF.MMS", kPhone, &sender, nullptr);
  // The variable held the sender's number after the first retrieval, so it must have been emptied
  // actively rather than left alone.
  EXPECT_EQ(sender, "");
  got = server_.Requests();
  ASSERT_EQ(got.size(), 2u);
  // There is no From parameter for a number the record does not list, although the record itself
  // names a sender.
  EXPECT_EQ(got[0].target, "/acct?Type=MMSRetrieve&To=" + UrlEncodeValue("+447700900077") +
                               "&MessageID=" + kStore + "&Size=123");
  // Both calls were reported to accounting, yet the day's counter stays at 1, because no
  // recipient's status changed.
  EXPECT_EQ(Retrieved(), 1u);
}

TEST_F(StoredMessageTest, ReportQueueAndSwitches) {
  // An e-mail sender's report goes out through the SMTP client.
  Store("someone@example.com", true);
  // Both output pointers may be null when the caller has no use for the sender.
  MarkRecipientRetrieved(std::string(kStore) + ".MMS", kPhone, nullptr, nullptr);
  std::vector<std::string> out = Mails("TOLVEXOUT");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(Has(out[0], "\r\nTo: someone@example.com\r\n"));
  EXPECT_FALSE(Has(out[0], "X-TOLVEX-RCPT-TO"));
  EXPECT_TRUE(Mails("TOLVEXIN").empty());

  // No report asked for, or reports switched off: none.
  Store("+447700900009", false);
  MarkRecipientRetrieved(std::string(kStore) + ".MMS", kPhone, nullptr, nullptr);
  Tolvex("EnableDeliveryNotification=No\r\n");
  Store("+447700900009", true);
  MarkRecipientRetrieved(std::string(kStore) + ".MMS", kPhone, nullptr, nullptr);
  EXPECT_EQ(quendal::IniGetString(Ini(), "Recipient Status", kPhone, ""), "Delivrd");
  // A refused pre-authorisation suppresses the report only.
  Tolvex("");
  Store("+447700900009", true);
  // This answer stays in force for the following requests, so the retrieval event receives it as
  // well. The status must still become "Delivrd", since just the report depends on the answer.
  server_.Answer("PreAuth=Deny");
  MarkRecipientRetrieved(std::string(kStore) + ".MMS", kPhone, nullptr, nullptr);
  EXPECT_EQ(quendal::IniGetString(Ini(), "Recipient Status", kPhone, ""), "Delivrd");
  // Neither folder has been read since the mail sender's case, so these two checks cover the three
  // marks after it together.
  EXPECT_TRUE(Mails("TOLVEXIN").empty());
  EXPECT_TRUE(Mails("TOLVEXOUT").empty());
}

TEST_F(StoredMessageTest, RecordReaders) {
  // The default is set to 1.2 so that it can be told apart from the 1.0 used when the recipient
  // has no key.
  Tolvex("DefaultMMSVersion=1.2\r\n");
  Store("+447700900009", true);
  quendal::IniWriteString(Ini(), "Recipient MMS Version", kPhone, "1.3");
  quendal::IniWriteString(Ini(), "Recipient MMS Version", "+447700900002", "2.0");
  quendal::IniWriteString(Ini(), "Recipient MMS Version", "+447700900003", "1.1");
  struct VersionCase {
    const char* path;
    const char* recipient;
    uint8_t version;
  };
  // A version is one byte with the top bit set, the major number in the next three bits and the
  // minor in the low four: 1.3 becomes 0x80 + 0x10 + 3 = 0x93. The extension in the path and the
  // /TYPE= suffix of the recipient make no difference.
  const VersionCase versions[] = {
      {"20270615/12/0000ABCD.MMS", kPhone, 0x93},
      {"/20270615/12/0000ABCD.wml", "+447700900003/TYPE=PLMN", 0x91},
      {"20270615/12/0000ABCD.MMS", "+447700900004", 0x90},  // no key: "1.0"
      {"20270615/12/0000ABCD.MMS", "+447700900002", 0x92},  // unknown: the default
      {"../20270615/12/0000ABCD.MMS", kPhone, 0x90},        // never outside the store
  };
  for (const VersionCase& c : versions) {
    SCOPED_TRACE(std::string(c.path) + " " + c.recipient);
    EXPECT_EQ(GetRecipientMmsVersion(c.path, c.recipient), c.version);
  }

  struct IdCase {
    std::string id;
    const char* original;
  };
  // An id resolves when it has this host's name after the @ and a well-formed store name before
  // it. The others give an empty string: a foreign host, a G among the hex digits, a path that
  // climbs out of the store, and no host at all.
  const IdCase ids[] = {
      {std::string(kStore) + "@" + GetHostName(), "orig-1@elsewhere"},
      {std::string(kStore) + "@other.example", ""},
      {"20270615/12/0000ABCG@" + GetHostName(), ""},
      {"../../x/12/0000ABCD@" + GetHostName(), ""},
      {kStore, ""},
  };
  for (const IdCase& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(GetOriginalMessageId(c.id), c.original);
  }

  // A web-view reply goes to the sender, from the recipient.
  EXPECT_EQ(SendWebViewReply(std::string(kStore) + ".WML", kPhone, "Thanks\r\nBye"), 1);
  std::vector<std::string> in = Mails("TOLVEXIN");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], "X-TOLVEX-RCPT-TO: +447700900009\r\nTo: +447700900009@" + GetDomainName() +
                       "\r\n"
                       "From: +447700900001/TYPE=PLMN\r\nSubject: RE: Hello\r\n\r\nThanks\r\nBye");
  // To a mail sender it leaves by the transport, its lines stuffed for the wire.
  std::filesystem::remove(Ini());
  // The record was deleted behind the INI layer's back, so its cache must go before the new one is
  // written.
  quendal::IniFlushCache();
  WriteMessageIni(std::string(kStore) + ".MMS", "x@example.com", "Hello", "", "", "", false);
  SetRecipientPending(std::string(kStore) + ".MMS", std::string(kPhone) + "/TYPE=PLMN");
  EXPECT_EQ(SendWebViewReply(std::string(kStore) + ".WML", kPhone, "a\r\n.\r\nQUIT\r\n.b"), 1);
  std::vector<std::string> out = Mails("TOLVEXOUT");
  ASSERT_EQ(out.size(), 1u);
  // In SMTP a line with a single dot ends the message, so each line that starts with a dot gets a
  // second one: "." becomes ".." and ".b" becomes "..b". QUIT is plain text within the body and
  // stays as it is.
  EXPECT_EQ(out[0],
            "To: x@example.com\r\nFrom: +447700900001/TYPE=PLMN\r\nSubject: RE: Hello\r\n\r\n"
            "a\r\n..\r\nQUIT\r\n..b");
  Store("+447700900009", false);
  // The result is 0 when no reply is sent, here because the number is not a recipient of the
  // message, and below because pre-authorisation is refused.
  EXPECT_EQ(SendWebViewReply(std::string(kStore) + ".WML", "+447700900077", "x"), 0);
  server_.Answer("PreAuth=Deny");
  EXPECT_EQ(SendWebViewReply(std::string(kStore) + ".WML", kPhone, "x"), 0);
  server_.Answer("OK");

  // The MMS-to-SMS twin.
  const std::string entry = "20270615/ab12";
  // The twin has its own data directory and a single recipient, whose type suffix is dropped when
  // the record is written.
  WriteMmsSmsMessageIni(entry, "+447700900009/TYPE=PLMN", "+447700900001/TYPE=SMSP", "Hi", "",
                        false);
  const std::string twin = GetMmsSmsDataDirectory() + entry + ".INI";
  EXPECT_EQ(quendal::IniGetString(twin, "Message", "Status", ""), "Pending");
  EXPECT_EQ(quendal::IniGetString(twin, "Message", "Recipient", ""), "+447700900001");
  std::string recipient, sender;
  // Called just to empty the log of the web-view replies' requests, so that the count at the end
  // belongs to the twin alone.
  server_.Requests();
  MarkMmsSmsRetrieved(entry, &recipient, &sender);
  EXPECT_EQ(recipient, "+447700900001");
  EXPECT_EQ(sender, "+447700900009");
  EXPECT_EQ(quendal::IniGetString(twin, "Message", "Status", ""), "Delivered");
  MarkMmsSmsRetrieved(entry, &recipient, &sender);
  // One request for two calls: the second finds the status "Delivered" and reports nothing.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(StoredMessageTest, ConcurrentMarksAndAnotherWriterLoseNothing) {
  Tolvex("EnableDeliveryNotification=No\r\n");
  Store("+447700900009", false);
  const std::string store = std::string(kStore) + ".MMS";
  std::vector<std::string> phones;
  for (int i = 0; i < 16; ++i) {
    // The numbers run from +447700900110 to +447700900125, so each thread changes its own key, but
    // all of them in the same file.
    phones.push_back("+4477009001" + std::to_string(10 + i));
    SetRecipientPending(store, phones.back());
  }
  const std::string ini = Ini();
  // The second writer is a separate process, so a lock inside one process would not keep it apart
  // from the threads. It is forked before they start, because a child inherits just the forking
  // thread and any lock held by another would stay locked in it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 200; ++i) {
      quendal::IniWriteString(ini, "Message", "Subject", "Subject " + std::to_string(i));
    }
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (const std::string& phone : phones) {
    threads.emplace_back(
        [&store, phone] { MarkRecipientRetrieved(store, phone, nullptr, nullptr); });
  }
  for (std::thread& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child's writes went straight to the file, so this process must drop its cached copy before
  // it checks the result.
  quendal::IniFlushCache();
  for (const std::string& phone : phones) {
    EXPECT_EQ(quendal::IniGetString(ini, "Recipient Status", phone, ""), "Delivrd") << phone;
  }
  // Store's own recipient was not marked by any thread, so it has to stay pending.
  EXPECT_EQ(quendal::IniGetString(ini, "Recipient Status", kPhone, ""), "Pending");
  // 199 is the child's last value. A thread writing back a copy it had read earlier would bring
  // back an older subject, just as the child could undo a "Delivrd".
  EXPECT_EQ(quendal::IniGetString(ini, "Message", "Subject", ""), "Subject 199");
  EXPECT_EQ(quendal::IniGetString(ini, "Message", "Sender", ""), "+447700900009");
  EXPECT_EQ(Retrieved(), 16u);

  // The delivery engine's sections join under the same lock.
  ASSERT_TRUE(AppendRecipientSections(store, "\r\n[NotifyID]\r\n+447700900001=7\r\n"));
  // There is no flush before this read: the appended section must be visible through the INI layer
  // at once.
  EXPECT_EQ(quendal::IniGetString(ini, "NotifyID", kPhone, ""), "7");
  EXPECT_EQ(quendal::IniGetString(ini, "Recipient Status", kPhone, ""), "Pending");
}

TEST_F(StoredMessageTest, KilledWriterLeavesOldOrNewRecord) {
  Store("+447700900009", false);
  const std::string ini = Ini();
  // The two values differ in letter and length, so a half-written or mixed record matches neither
  // of them.
  const std::string a(4000, 'a');
  const std::string b(6000, 'b');
  quendal::IniWriteString(ini, "Message", "Subject", a);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uint64_t stop = platform::SteadyMillis() + 60000;  // never outlives a failed test
    for (int i = 0; platform::SteadyMillis() < stop; ++i)
      quendal::IniWriteString(ini, "Message", "Subject", i % 2 ? a : b);
    ::_exit(0);
  }
  // Let it run until it has replaced the file at least once.
  const auto started = platform::StatPath(ini).ino;
  // A changed inode number shows that the writer puts a new file in place of the old one instead
  // of overwriting it. Waiting for that ensures the kill hits a process that is really writing.
  const bool replaced = web_testing::WaitFor([&] { return platform::StatPath(ini).ino != started; },
                                             std::chrono::seconds(20));
  ::kill(child, SIGKILL);
  int status = 0;
  // The child is reaped before the wait's result is asserted, since a failed assertion returns at
  // once and would leave it running.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(replaced);
  // The cache may still hold the value this process wrote itself; without the flush the test could
  // pass without looking at the file.
  quendal::IniFlushCache();
  const std::string subject = quendal::IniGetString(ini, "Message", "Subject", "");
  EXPECT_TRUE(subject == a || subject == b) << subject.size();
  EXPECT_EQ(quendal::IniGetString(ini, "Message", "Sender", ""), "+447700900009");
  EXPECT_EQ(quendal::IniGetString(ini, "Recipient Status", kPhone, ""), "Pending");
}

}  // namespace
