// The per-minute delivery jobs over a real message store, with the clock moved instead of the
// records' ages.
#include "relay/core/delivery_jobs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_logs.h"
#include "runtime/data_directories.h"
#include "runtime/vasp_directories.h"

namespace {

using relay_testing::RelayHome;
using testing_support::Exists;
namespace fs = std::filesystem;

// Drives the delivery jobs over records written into a temporary home and checks what they leave
// behind: queue files, recorded deliveries, reports, deletions and marks in the record's ini. A
// record is an .INI with recipient states and a .MMS beside it, in a folder named for day and
// hour. The jobs take the current time as an argument, so a test calls them just before and just
// after a limit without waiting. State written back by one call, such as RetryCount or Scanned,
// decides what the next one does, so the calls within a test depend on their order.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testing_support::WriteFile(path, text);
}

// Patterns are separated by commas, and spaces around them do not count. An empty list matches
// nothing, and neither do the empty entries of ",,".
TEST(MatchPatternList, AnyPatternOfTheListMatches) {
  struct Case {
    const char* text;
    const char* list;
    int expect;
  } cases[] = {
      {"+447700900001", "", 0},
      {"+447700900001", "+44770090000?", 1},
      {"+447700900001", "+331*,  +44*  ", 1},
      {"+447700900001", "+331*, +449*", 0},
      {"spam@example.com", "*@example.com", 1},
      {"x", ",,", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchPatternList(c.text, c.list), c.expect) << c.list;
}

TEST(SplitNotifyPdu, SegmentsByTheBinaryLength) {
  RelayHome home;
  const std::string hex300(300, 'A');
  // The header is 12 bytes, its length byte included, so 128 of a message's 140 bytes are left:
  // 256 hex digits, then the remaining 44. Of 0x1C7 the header keeps C7, followed by total 02 and
  // the part number.
  std::vector<NotifySegment> two = SplitNotifyPdu(hex300, 0x1C7);  // the low byte is the ref
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].udh, "0B05040B8423F00003C70201");
  EXPECT_EQ(two[1].udh, "0B05040B8423F00003C70202");
  EXPECT_EQ(two[0].data.size(), 256u);
  EXPECT_EQ(two[1].data.size(), 44u);
  // 266 hex digits still fit one message.
  std::vector<NotifySegment> one = SplitNotifyPdu(std::string(266, 'B'), 5);
  ASSERT_EQ(one.size(), 1u);
  // Without the concatenation part the header is 7 bytes. With 266 digits, or 133 bytes, it fills
  // the 140 exactly.
  EXPECT_EQ(one[0].udh, "0605040B8423F0");
  EXPECT_EQ(one[0].data.size(), 266u);
  EXPECT_TRUE(SplitNotifyPdu("", 5).empty());

  home.WriteParlenIni("[PARLEN]\r\nConcatRef16Bit=Yes\r\n");
  home.WriteTolvexIni("[TOLVEX]\r\n");
  std::vector<NotifySegment> wide = SplitNotifyPdu(hex300, 7);
  // A 16-bit reference makes the header 13 bytes and leaves 127, so 300 digits split into 254 and
  // 46. The reference 7 is written as 0007.
  ASSERT_EQ(wide.size(), 2u);  // chunks of 254
  EXPECT_EQ(wide[0].udh, "0C05040B8423F00804000702" "01");
  EXPECT_EQ(wide[0].data.size(), 254u);
  EXPECT_EQ(wide[1].data.size(), 46u);

  home.WriteParlenIni("[PARLEN]\r\nSendLongMessagesAsIs=Yes\r\n");
  home.WriteTolvexIni("[TOLVEX]\r\n");
  std::vector<NotifySegment> whole = SplitNotifyPdu(std::string(600, 'C'), 7);
  // Split by the usual 256 digits, this text would take three segments; with SendLongMessagesAsIs
  // it stays in one.
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].data.size(), 511u);
}

// Gives each test its own home and one fixed starting time. hour_dir_ is derived from the same
// now_ that Minutes() counts from, so a record's folder and the job's clock agree even if the real
// hour turns during the test.
class DeliveryJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recorded calls outlive a test, so taking them here drops what an earlier one left.
    TakeRecordedDeliverMmsCalls();
    now_ = time(nullptr);
    platform::LocalTime lt = platform::ToLocalTime(now_);
    char folders[16];
    std::snprintf(folders, sizeof folders, "%04d%02d%02d/%02d/", lt.year, lt.month, lt.day,
                  lt.hour);
    hour_dir_ = GetTolvexDataDirectory() + folders;
  }
  // The expiry reports open the activity log of this data root; the next test has its own.
  void TearDown() override { CloseActivityLog(); }
  // A stored record with its .MMS; recipients as "number=state" lines.
  std::string Record(const std::string& name, const std::string& sender,
                     const std::string& recipients, const std::string& extra = "") {
    // The extra text follows the recipient lines directly. It can add further recipients or open
    // new sections, provided it starts on a fresh line, so recipients must end with a line break.
    const std::string ini = hour_dir_ + name + ".INI";
    WriteFile(ini, "[Message]\r\nSender=" + sender + "\r\nSubject=Hello\r\n" +
                       "OriginalMessageID=orig-" + name + "\r\n[Recipient Status]\r\n" +
                       recipients + extra);
    WriteFile(hour_dir_ + name + ".MMS", "mms bytes of " + name);
    return ini;
  }
  std::string Get(const std::string& ini, const char* section, const char* key) {
    // The jobs change the ini behind the test's back; flushing makes the read go to the file and
    // not to a cached copy.
    quendal::IniFlushCache();
    return quendal::IniGetString(ini, section, key, "");
  }
  std::vector<std::string> Files(const std::string& dir, const char* pattern = "*") {
    std::vector<std::string> out;
    for (const platform::DirEntry& e : platform::ListDirectory(dir, pattern)) {
      // Folders are left out, and names come back as full paths ready for reading or removing.
      if (!e.is_dir) out.push_back(dir + e.name);
    }
    return out;
  }
  time_t Minutes(int n) const { return now_ + n * 60; }

  RelayHome home_;
  time_t now_ = 0;
  std::string hour_dir_;
};

// 300 hex digits, delay 15 x 2: re-sent 30, 60 and 90 minutes after the previous send, each as
// two segment files for the gateway; then, all delivered, the record is marked scanned.
TEST_F(DeliveryJobs, NotificationsAreResentOnTheirSchedule) {
  home_.WriteTolvexIni(
      "[TOLVEX]\r\nNotifyRetryAttempts=3\r\nNotifyRetryDelay=15\r\nNotifyRetryDelayMultiplier=2\r\n");
  const std::string pdu(300, '0');
  const std::string ini = Record("0000A001", "+447700900009",
                                 "+447700900001=Pending\r\n+447700900002=Delivrd\r\n",
                                 "[NotifyPDU]\r\n+447700900001=" + pdu +
                                     "\r\n+447700900002=" + pdu + "\r\n[NotifyID]\r\n" +
                                     "+447700900001=258\r\n");
  const std::string q = GetGatewayQueueDirectory("", 0);
  EXPECT_NE(q.find("MMSQ__"), std::string::npos) << q;
  // The first wait is 15 x 2 = 30 minutes, so 29 is still too early.
  RetryMmsNotifications(Minutes(29));
  EXPECT_TRUE(Files(q).empty());

  time_t sent = Minutes(31);
  RetryMmsNotifications(sent);
  std::vector<std::string> files = Files(q);
  ASSERT_EQ(files.size(), 2u);
  std::string first = testing_support::ReadFile(files[0]);
  std::string second = testing_support::ReadFile(files[1]);
  // The listing's order is not relied on. NotifyID 258 is 0x102, whose low byte gives reference
  // 02, so the headers end in 020201 and 020202. Just the second has 0202 right before the line
  // break, and the data is zeros, so the search cannot hit it by accident.
  if (first.find("0202\r\n") != std::string::npos) std::swap(first, second);
  for (const std::string& f : {first, second}) {
    // rfind from position 0 tests for a prefix. Both files must name the pending recipient, which
    // shows that the one in state Delivrd was left out.
    EXPECT_EQ(f.rfind("[SMS]\r\nSubmitUser=localsystem-tolvex\r\nPhoneNumber=+447700900001\r\n", 0),
              0u)
        << f;
    EXPECT_NE(f.find("\r\npid=00\r\ndcs=F5\r\nBinary=1\r\n"), std::string::npos) << f;
  }
  EXPECT_NE(first.find("Data=" + std::string(256, '0') + "\r\nUDH=0B05040B8423F00003020201\r\n"),
            std::string::npos)
      << first;
  EXPECT_NE(second.find("Data=" + std::string(44, '0') + "\r\nUDH=0B05040B8423F00003020202\r\n"),
            std::string::npos)
      << second;
  EXPECT_EQ(Get(ini, "Retry", "RetryCount"), "1");
  EXPECT_EQ(Get(ini, "Retry", "LastRetry").size(), 14u);
  for (const std::string& f : files) fs::remove(f);

  // The next falls 60 minutes after the last send, then 90 after that.
  RetryMmsNotifications(sent + 59 * 60);
  EXPECT_TRUE(Files(q).empty());
  // The wait is counted from the last send, not from the record's age, so sent moves along with
  // each successful run. The waits grow as 30 times the number of the attempt: 60 here and 90 for
  // the third.
  sent += 61 * 60;
  RetryMmsNotifications(sent);
  EXPECT_EQ(Files(q).size(), 2u);  // the same segment names: replaced, not added
  EXPECT_EQ(Get(ini, "Retry", "RetryCount"), "2");
  for (const std::string& f : Files(q)) fs::remove(f);
  RetryMmsNotifications(sent + 89 * 60);
  EXPECT_TRUE(Files(q).empty());
  sent += 91 * 60;
  RetryMmsNotifications(sent);
  EXPECT_EQ(Files(q).size(), 2u);
  EXPECT_EQ(Get(ini, "Retry", "RetryCount"), "3");
  for (const std::string& f : Files(q)) fs::remove(f);
  RetryMmsNotifications(sent + 1000 * 60);  // attempts used up
  EXPECT_TRUE(Files(q).empty());
  // Running out of attempts does not mark the record, as somebody is still undelivered.
  EXPECT_EQ(Get(ini, "UndeliveredScan", "Scanned"), "");

  // All delivered: the next due check marks the record, sending nothing.
  home_.WriteTolvexIni("[TOLVEX]\r\nNotifyRetryAttempts=5\r\nNotifyRetryDelay=15\r\n");
  // The limit has just been raised to 5, since a record with three retries would otherwise no
  // longer be due. "Delivered" counts the same as "Delivrd" above.
  quendal::IniWriteString(ini, "Recipient Status", "+447700900001", std::string("Delivered"));
  RetryMmsNotifications(sent + 1000 * 60);
  EXPECT_TRUE(Files(q).empty());
  EXPECT_EQ(Get(ini, "UndeliveredScan", "Scanned"), "Yes");
  EXPECT_EQ(Get(ini, "Retry", "RetryCount"), "3");
}

TEST_F(DeliveryJobs, UndeliveredRecipientsGoToTheSmsRouteOnce) {
  // The route's own ini decides whether it can be used: the protocol must be SMS, written here in
  // lower case, and MM7 is turned down.
  WriteFile(GetVaspConfigDirectory() + "VASPOUT/R1/VASP.INI", "[VASP]\r\nProtocol=sms\r\n");
  WriteFile(GetVaspConfigDirectory() + "VASPOUT/R2/VASP.INI", "[VASP]\r\nProtocol=MM7\r\n");
  const std::string ini = Record("0000B001", "+447700900009",
                                 "+447700900001=Pending\r\n+447700900002=Delivered\r\n");
  const std::string blocked = Record("0000B002", "spam@example.com", "+447700900003=Pending\r\n");

  // Another protocol, or no route: nothing.
  home_.WriteTolvexIni("[TOLVEX]\r\nUndeliverableRouteToSMS=R2\r\n");
  ConvertUndeliveredMessagesToSMS(Minutes(500));
  // A route name containing a path is treated like a missing route, although R1 itself exists. The
  // record stays unmarked in both cases, so a later run with a usable route can still pick it up.
  home_.WriteTolvexIni("[TOLVEX]\r\nUndeliverableRouteToSMS=../R1\r\n");
  ConvertUndeliveredMessagesToSMS(Minutes(500));
  EXPECT_TRUE(TakeRecordedDeliverMmsCalls().empty());
  EXPECT_EQ(Get(ini, "UndeliveredScan", "Scanned"), "");

  home_.WriteTolvexIni(
      "[TOLVEX]\r\nUndeliverableRouteToSMS=R1\r\nUndeliverableRouteToSMSBlockSender=x*, "
      "*@example.com\r\n");
  // No waiting time is configured, so the built-in two hours apply: nothing at 119 minutes, a
  // conversion at 121.
  ConvertUndeliveredMessagesToSMS(Minutes(119));
  EXPECT_TRUE(TakeRecordedDeliverMmsCalls().empty());
  ConvertUndeliveredMessagesToSMS(Minutes(121));
  std::vector<DeliverMmsCall> calls = TakeRecordedDeliverMmsCalls();
  ASSERT_EQ(calls.size(), 1u);
  const DeliverMmsCall& c = calls[0];
  // The undelivered recipient alone is passed on, with the type and the route appended to the
  // number.
  EXPECT_EQ(c.recipients, (std::vector<std::string>{"+447700900001/TYPE=SMS::R1"}));
  EXPECT_EQ(c.sender, "localsystem-resend");
  EXPECT_EQ(c.display_sender, "+447700900009");
  EXPECT_EQ(c.message_id, "orig-0000B001");
  EXPECT_EQ(c.pdu, "mms bytes of 0000B001");
  EXPECT_TRUE(c.full_name.empty() && c.peer.empty() && c.submitter.empty() && !c.from_email);
  ASSERT_EQ(c.store_id.size(), 20u);
  // The first 11 characters are the day and hour folders, as in 20000101/05. That folder must
  // already exist when the delivery is called.
  EXPECT_TRUE(fs::is_directory(GetTolvexDataDirectory() + c.store_id.substr(0, 11)));
  EXPECT_EQ(Get(ini, "UndeliveredScan", "Scanned"), "Yes");
  EXPECT_EQ(Get(blocked, "UndeliveredScan", "Scanned"), "Yes");  // marked, not converted
  // The Scanned mark is what keeps a later run from sending the same message again.
  ConvertUndeliveredMessagesToSMS(Minutes(200));
  EXPECT_TRUE(TakeRecordedDeliverMmsCalls().empty());
  EXPECT_NE(home_.Log().find("0000B001.INI - +447700900001"), std::string::npos);

  // The engine, once set, takes the calls.
  Record("0000B003", "+447700900009", "+447700900004=Pending\r\n");
  // The hook captures this local by reference, so it has to be taken out again before the test
  // returns. The two earlier records are already marked, which leaves 0000B003 as the one call.
  int taken = 0;
  SetDeliverMmsHook([&](const DeliverMmsCall&, std::string*) { return ++taken; });
  ConvertUndeliveredMessagesToSMS(Minutes(200));
  SetDeliverMmsHook(nullptr);
  EXPECT_EQ(taken, 1);
}

TEST_F(DeliveryJobs, ExpiryReportsOncePerUndeliveredRecipient) {
  // One recipient for each outcome: Pending and Failed should be reported, Delivrd should not.
  Record("0000C001", "sender@example.com",
         "+447700900001=Pending\r\n+447700900002=Delivrd\r\n+447700900003=Failed\r\n");
  const std::string out = GetProgramDataDirectory() + "TOLVEXOUT/";
  // Without NonDeliveryNotificationTimeout the job does nothing, however old the record is.
  SendNonDeliveryNotifications(Minutes(1000));  // off
  EXPECT_TRUE(Files(out).empty());
  home_.WriteTolvexIni("[TOLVEX]\r\nNonDeliveryNotificationTimeout=60\r\n");
  SendNonDeliveryNotifications(Minutes(59));
  EXPECT_TRUE(Files(out).empty());
  SendNonDeliveryNotifications(Minutes(61));
  std::vector<std::string> reports = Files(out, "*.RFC");
  ASSERT_EQ(reports.size(), 2u);
  std::string all;
  // The reports are joined because it does not matter which file belongs to which recipient.
  for (const std::string& r : reports) all += testing_support::ReadFile(r);
  EXPECT_NE(all.find("Expired"), std::string::npos);
  EXPECT_NE(all.find("Message Expired without Delivery"), std::string::npos);
  EXPECT_NE(all.find("+447700900001"), std::string::npos);
  EXPECT_NE(all.find("+447700900003"), std::string::npos);
  EXPECT_EQ(all.find("+447700900002"), std::string::npos);
  // Much later the count is still two, so a recipient already reported is not reported again.
  SendNonDeliveryNotifications(Minutes(500));
  EXPECT_EQ(Files(out, "*.RFC").size(), 2u);
}

TEST_F(DeliveryJobs, WebCopiesOfDeliveredMessagesExpire) {
  home_.WriteTolvexIni("[TOLVEX]\r\nExpireDynamicLinks=30\r\n");
  // This record and the next differ in their recipient's state. The delivered one should go with
  // its page folder and companion files, and the pending one should stay whatever its age.
  const std::string done = Record("0000D001", "+1", "+447700900001=Delivered\r\n");
  WriteFile(hour_dir_ + "0000D001/page.htm", "x");
  WriteFile(hour_dir_ + "0000D001.wml", "x");
  WriteFile(hour_dir_ + "0000D001.hdr", "x");
  WriteFile(hour_dir_ + "0000D001.htm", "x");  // left to the hourly purge
  const std::string open = Record("0000D002", "+1", "+447700900001=Pending\r\n");
  // With no recipients listed, nothing is outstanding, so the record expires like a delivered one.
  const std::string routed = hour_dir_ + "0000D003.INI";  // no [Recipient Status]
  WriteFile(routed, "[Message]\r\nSender=+1\r\n");
  const std::string old_day = GetTolvexDataDirectory() + "20000101/";
  WriteFile(old_day + "05/0000D004.INI", "[Recipient Status]\r\n+1=Delivrd\r\n");
  // An hour folder that was empty from the start must go too, or the day folder above it could not
  // be removed.
  fs::create_directories(old_day + "06");
  fs::create_directories(hour_dir_ + "../23x");  // not an hour folder

  // One minute short of the 30 set above, so even the delivered record is kept.
  ExpireDynamicLinks(Minutes(29));
  EXPECT_TRUE(Exists(done));
  ExpireDynamicLinks(Minutes(31));
  EXPECT_FALSE(Exists(done));
  EXPECT_FALSE(Exists(hour_dir_ + "0000D001"));
  EXPECT_FALSE(Exists(hour_dir_ + "0000D001.wml"));
  EXPECT_FALSE(Exists(hour_dir_ + "0000D001.MMS"));
  EXPECT_FALSE(Exists(hour_dir_ + "0000D001.hdr"));
  EXPECT_TRUE(Exists(hour_dir_ + "0000D001.htm"));
  EXPECT_TRUE(Exists(open));
  EXPECT_TRUE(Exists(hour_dir_ + "0000D002.MMS"));
  EXPECT_FALSE(Exists(routed));
  EXPECT_FALSE(Exists(old_day));  // its records gone, its hour folders and itself emptied
  EXPECT_NE(home_.Log().find("Expiring dynamic link for message"), std::string::npos);

  // Today's hour folders stay, even empty.
  fs::remove(open);
  // Clearing the last files leaves the hour folder empty, the state in which the folders of the
  // old day were removed.
  fs::remove(hour_dir_ + "0000D002.MMS");
  fs::remove(hour_dir_ + "0000D001.htm");
  // At the folder's own time: half an hour later may already be tomorrow.
  ExpireDynamicLinks(now_);
  EXPECT_TRUE(fs::is_directory(hour_dir_));
}

}  // namespace
