// Reports to local phones: the pushes and stored read messages a report call leaves in a
// temporary relay's folders.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/deliver/phone_reports.h"
#include "runtime/data_directories.h"

namespace {

using namespace std::string_literals;
using testing_support::ReadFile;

// The tests call the report branch directly, without the engine around it. Run fills in the
// context, the branch writes pushes and stored messages below the temporary home, and the helpers
// read those folders back.
class PhoneReports : public ::testing::Test {
 protected:
  // Every file below dir with its content.
  std::vector<std::pair<std::string, std::string>> Files(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    // A std::function held by reference lets the lambda call itself for subfolders; an auto lambda
    // could not name itself.
    std::function<void(const std::string&)> walk = [&](const std::string& d) {
      for (const platform::DirEntry& e : platform::ListDirectory(d, "*")) {
        // Skipping "." and ".." keeps the walk from going round in circles. Other names that start
        // with a dot are left out too.
        if (e.name == "." || e.name == ".." || e.name[0] == '.') continue;
        if (e.is_dir) {
          walk(d + "/" + e.name);
        } else {
          out.emplace_back(d + "/" + e.name, ReadFile(d + "/" + e.name));
        }
      }
    };
    walk(dir);
    return out;
  }
  // Only the contents are returned, in the order the folders list them, so tests with two pushes
  // make the same checks on both instead of relying on a position.
  std::vector<std::string> QueuedPushes() {
    std::vector<std::string> out;
    for (const auto& f : Files(home_.dir() + "Q")) out.push_back(f.second);
    return out;
  }
  // Whatever the recipient text says, it is classed as a phone here, so leaving out a D-TO line or
  // a mail address is up to the branch itself.
  void Run(MmsPduKind kind, const std::string& pdu, std::vector<std::string> recipients) {
    MmsDeliveryArgs args;
    args.recipients = std::move(recipients);
    args.sender = "VASP:acme";
    args.display_sender = "+4470001";
    args.peer = "127.0.0.1";
    args.message_number = 0x1234;
    args.store_id = "20261227/07/000000AA@mms.test";
    args.message_id = "20261227/07/000000AA@mms.test";
    args.pdu = pdu;
    DeliveryContext ctx(args);
    ctx.pdu_kind = kind;
    ctx.notify_host = "mms.test";
    // kinds runs parallel to recipients, so it needs one entry for each of them before the branch
    // starts.
    ctx.kinds.assign(args.recipients.size(), RecipientKind::kPhone);
    PhoneReportsBranch(ctx);
    // The context ends with this method, so the record lines are copied into the fixture for the
    // test to look at.
    versions_ = ctx.records.versions;
    notify_lines_ = ctx.records.notify_pdus + ctx.records.notify_ids;
  }

  relay_testing::RelayHome home_;
  std::string versions_;
  std::string notify_lines_;
};

TEST_F(PhoneReports, ReadReportForNewerPhonesIsPushed) {
  home_.WriteTolvexIni("[TOLVEX]\r\nHostName=mms.test\r\nDefaultMMSVersion=1.2\r\n");
  // The s suffix keeps the whole literal. Without it the text would end at the zero byte after
  // id-1 and the headers behind it would be lost.
  Run(MmsPduKind::kReadReport, "\x8C\x87\x8D\x92\x8Bid-1\0\x89\x01\x81"s,
      {"TO: +4412345/TYPE=PLMN", "D-TO: +4499/TYPE=PLMN", "TO: a@b.c"});
  const auto pushes = QueuedPushes();
  // Three recipients go in and one push comes out: the D-TO line and the mail address get none.
  ASSERT_EQ(pushes.size(), 1u);
  // In hex, the push goes on after its header with 8C88, the read report type sent to a phone,
  // where 8C87 came in. Then follow 8D92 for version 1.2 and 8B with "id-1" as 69642D31 and its
  // closing zero.
  EXPECT_NE(pushes[0].find("0603BEAF848C888D928B69642D3100"), std::string::npos) << pushes[0];
  EXPECT_NE(pushes[0].find("9B80"), std::string::npos);  // no read status given: Read
  EXPECT_EQ(notify_lines_, "");                          // a report adds no notify lines
}

TEST_F(PhoneReports, ReadReportForOldPhonesIsStored) {
  // One SMS file per notification, so each can be read whole.
  home_.WriteParlenIni("[PARLEN]\r\nSendLongMessagesAsIs=Yes\r\n");
  // Unlike the test above, no DefaultMMSVersion is set, and the phones are then handled as 1.0
  // phones that know no read report.
  home_.WriteTolvexIni("[TOLVEX]\r\nHostName=mms.test\r\n");
  // The reported message's record names its subject.
  const std::string data = GetTolvexDataDirectory();
  ASSERT_TRUE(platform::MakeDirectory(data + "20261227"));
  ASSERT_TRUE(platform::MakeDirectory(data + "20261227/07"));
  testing_support::WriteFile(data + "20261227/07/000000AA.INI", "[Message]\r\nSubject=Lunch\r\n");
  // The literal is split after \x8B because a hex escape takes in as many hex digits as follow it,
  // and the digits of the date would become part of it.
  Run(MmsPduKind::kReadReport,
      "\x8C\x87\x8D\x90\x8B"
      "20261227/07/000000AA@mms.test\0"s,
      {"TO: +4412345/TYPE=PLMN", "TO: +4412346/TYPE=PLMN"});
  std::vector<std::string> stored;
  for (const auto& f : Files(data)) {
    if (f.first.size() > 4 && f.first.substr(f.first.size() - 4) == ".MMS") {
      stored.push_back(f.second);
    }
  }
  ASSERT_EQ(stored.size(), 2u);
  for (const std::string& s : stored) {
    // The stored message is a ready m-retrieve-conf (8C84) of version 1.0 (8D90), which an old
    // phone fetches like an ordinary message.
    EXPECT_EQ(s.substr(0, 4), "\x8C\x84\x8D\x90");
    EXPECT_NE(s.find("\x96Read: Lunch\0"s), std::string::npos);
    EXPECT_NE(s.find("Message read:  Lunch\r\n"), std::string::npos);
  }
  EXPECT_NE(stored[0], stored[1]);
  const auto pushes = QueuedPushes();
  ASSERT_EQ(pushes.size(), 2u);
  for (const std::string& p : pushes) {
    // What is pushed is a notification (8C82) that points to the stored message, not the report
    // itself.
    EXPECT_NE(p.find("8C82"), std::string::npos) << p;
    // The message size as a two-byte integer: 01F4 is 500.
    EXPECT_NE(p.find("8E0201F4"), std::string::npos) << p;
    // The expiry is 5 bytes long: 81 marks a relative time, 03 is the length of the number and
    // 093A80 is 604800 seconds, or seven days.
    EXPECT_NE(p.find("88058103093A80"), std::string::npos) << p;
  }
  // Each read message's record: the recipient Pending and its version; the call's own record
  // gets nothing.
  size_t records = 0;
  for (const auto& f : Files(data)) {
    // The record written by hand above has Subject=Lunch without "Read: ", so it is not counted.
    if (f.second.find("Subject=Read: Lunch") == std::string::npos) continue;
    ++records;
    EXPECT_NE(f.second.find("=Pending"), std::string::npos) << f.second;
    EXPECT_NE(f.second.find("[Recipient MMS Version]"), std::string::npos) << f.second;
    EXPECT_NE(f.second.find("=1.0\r\n"), std::string::npos) << f.second;
  }
  EXPECT_EQ(records, 2u);
  EXPECT_EQ(versions_, "");
}

TEST_F(PhoneReports, DeliveryReportAndSubjectLookup) {
  home_.WriteTolvexIni("[TOLVEX]\r\nHostName=mms.test\r\nNokia3510Compatible=No\r\n");
  Run(MmsPduKind::kDeliveryReport, "\x8C\x86\x8D\x90\x8Bid-1\0\x95\x84"s,
      {"TO: +4412345/TYPE=PLMN", "TO: +4412346/TYPE=PLMN"});
  const auto pushes = QueuedPushes();
  ASSERT_EQ(pushes.size(), 2u);
  for (const std::string& p : pushes) {
    EXPECT_NE(p.find("0603BEAF848C86"), std::string::npos) << p;
    // The status byte of the incoming report, 84, reaches the phone unchanged.
    EXPECT_NE(p.find("9584"), std::string::npos) << p;
  }
  EXPECT_EQ(ReportPushHeaderHex(0x2A, false), "2A0603BEAF84");
  // The long form spells the content type out. Its length byte 22 is 34: 31 characters of
  // application/vnd.wap.mms-message, the closing zero and the two bytes AF84. The short form has
  // the one byte BE instead, which makes 3.
  EXPECT_EQ(ReportPushHeaderHex(0x2A, true),
            "2A06226170706C69636174696F6E2F766E642E7761702E6D6D732D6D65737361676500AF84");

  const std::string data = GetTolvexDataDirectory();
  // A file with a Subject line stands right in the data folder, so an id that was followed out of
  // its day and hour folders would return "secret".
  testing_support::WriteFile(data + "TOLVEX.INI", "[Message]\r\nSubject=secret\r\n");
  // Ids with "..", with a letter in the date or with no text at all must give an empty subject.
  for (const char* id : {"../../TOLVEX", "../TOLVEX@mms.test", "20261227/07/../../TOLVEX",
                         "2026122x/07/000000AA@h", ""}) {
    EXPECT_EQ(ReportedMessageSubject(id), "") << id;
  }
}

}  // namespace
