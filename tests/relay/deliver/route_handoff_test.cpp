// The route queue hand-off writing real entries into a temporary relay's VASP queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "queue/vasp_queue_entry.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_counters.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/stored_message.h"
#include "relay/deliver/route_handoff.h"
#include "runtime/data_directories.h"
#include "runtime/vasp_directories.h"

namespace {

using testing_support::ReadFile;

// Zero bytes survive only if the view has an explicit length, so callers pass a std::string built
// with a count.
std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// An m-send-req as a phone sends it: a Subject, a Content-Type (text/plain, 0x83) and a body.
std::vector<uint8_t> SendReq(bool content_type = true) {
  std::vector<uint8_t> pdu = {0x8C, 0x80, 0x98, 'T', '1', 0, 0x8D, 0x90};
  // The count of 4 covers the header byte, "Hi" and the closing zero, which a plain literal would
  // drop.
  const std::vector<uint8_t> subject = Bytes(std::string("\x96Hi\0", 4));
  pdu.insert(pdu.end(), subject.begin(), subject.end());
  // This asks for a delivery report; the stored record later shows it as DeliveryNotification=Yes.
  pdu.insert(pdu.end(), {0x86, 0x80});
  // Content-Type has to come last, since whatever follows its value is the body.
  if (content_type) pdu.insert(pdu.end(), {0x84, 0x83, 'b', 'o', 'd', 'y'});
  return pdu;
}

// The fixture feeds the hand-off and reads back what it queued. Call builds the input and Entries
// returns the queue as pairs of message and routing text.
class RouteHandoff : public ::testing::Test {
 protected:
  // The queue's bucket state belongs to the process while the folders belong to one test's home,
  // so it is reset before the next test gets a new home.
  void TearDown() override { ResetVaspQueueBucketsForTests(); }
  // Every entry of the queue: .MMS bytes by .INI text, in name order.
  std::vector<std::pair<std::string, std::string>> Entries() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string dir = GetRelayVaspQueueDirectory();
    std::vector<std::string> names;
    for (const platform::DirEntry& e : platform::ListDirectory(dir, "*.MMS")) {
      names.push_back(e.name);
    }
    // The folder may list its files in any order; sorting makes the index of an entry the same on
    // each run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      // Cutting three characters leaves the dot in place, so "x.MMS" becomes "x.INI". An entry is
      // complete only with both files.
      const std::string ini = dir + n.substr(0, n.size() - 3) + "INI";
      EXPECT_TRUE(platform::StatPath(ini).exists) << n;
      out.emplace_back(ReadFile(dir + n), ReadFile(ini));
    }
    return out;
  }
  // The call holds a pointer to the recipients, so the list is kept in the fixture and outlives
  // this method. A second Call replaces that list, also for a call object built earlier, so use
  // one before building the next.
  RouteHandoffCall Call(const std::vector<std::string>& recipients,
                        const std::vector<uint8_t>& pdu) {
    recipients_ = recipients;
    pdu_ = pdu;
    RouteHandoffCall c;
    c.recipients = &recipients_;
    c.sender = "VASP:acme";
    c.display_sender = "+4470001";
    c.peer = "127.0.0.1";
    c.message_number = 0xABC;
    c.store_id = "20261227/07/00000ABC";
    c.message_id = "20261227/07/00000ABC@mms.test";
    c.pdu = pdu_;
    return c;
  }

  relay_testing::RelayHome home_;
  std::vector<std::string> recipients_;
  std::vector<uint8_t> pdu_;
};

TEST_F(RouteHandoff, OneEntryForTwoRoutes) {
  home_.WriteTolvexIni("[TOLVEX]\r\nHostName=mms.test\r\n");
  // Two of the four recipients are routed, and they share one entry although their routes differ.
  // The BCC phone and the D-TO line are not routed.
  EXPECT_EQ(WriteRouteQueueEntries(Call({"TO: +491/TYPE=VASP:R1", "CC: +492/TYPE=VASP:R2:R3",
                                         "BCC: +493/TYPE=PLMN", "D-TO: +494/TYPE=VASP:R1"},
                                        SendReq())),
            1u);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string& mms = entries[0].first;
  EXPECT_EQ(mms.substr(0, 2), "\x8C\x80");
  // The transaction ID of the phone, T1, is replaced by the message number as eight digits. The
  // length of 10 is the header byte, those digits and the closing zero.
  EXPECT_NE(mms.find(std::string("\x98"
                                 "00000ABC\0",
                                 10)),
            std::string::npos);
  EXPECT_NE(mms.find(std::string("\x8B"
                                 "20261227/07/00000ABC@mms.test\0",
                                 31)),
            std::string::npos);
  // The From length 14 is 20: the address token 80, 18 characters of address and the closing zero.
  // With the header byte and the length byte that makes the 22 compared here.
  EXPECT_NE(mms.find(std::string("\x89\x14\x80+4470001/TYPE=PLMN\0", 22)), std::string::npos);
  // In the message itself the routed recipients appear as plain phone numbers. The route after
  // VASP: is found only in the .INI text.
  EXPECT_NE(mms.find(std::string("\x97+491/TYPE=PLMN\0", 16)), std::string::npos);
  EXPECT_NE(mms.find(std::string("\x82+492/TYPE=PLMN\0", 16)), std::string::npos);
  // The D-TO recipient is shown in To although it is not routed by this entry.
  EXPECT_NE(mms.find(std::string("\x97+494/TYPE=PLMN\0", 16)), std::string::npos);
  // A BCC recipient must not be visible to the others, so the number may not appear anywhere in
  // the message.
  EXPECT_EQ(mms.find("+493"), std::string::npos);
  EXPECT_NE(mms.find("\x96Hi"), std::string::npos);
  EXPECT_EQ(mms.substr(mms.size() - 6),
            "\x84\x83"
            "body");
  // The whole text is compared, so nothing else may be in it. Recip lines are numbered from 1,
  // hold just the routed recipients without TO: or CC:, and keep a route such as R2:R3 in full.
  EXPECT_EQ(entries[0].second,
            "[Routing]\r\nMessageID=20261227/07/00000ABC@mms.test\r\n"
            "SenderAddress=+4470001/TYPE=PLMN\r\n\r\n[Recipients]\r\n"
            "Recip1=+491/TYPE=VASP:R1\r\nRecip2=+492/TYPE=VASP:R2:R3\r\n\r\n");
  // The stored message's record gets its [Message] section.
  const std::string record = ReadFile(GetTolvexDataDirectory() + "20261227/07/00000ABC.INI");
  // The subject and the report request come from the headers of the submitted message, Hi and 86
  // 80.
  EXPECT_NE(record.find("Subject=Hi"), std::string::npos) << record;
  EXPECT_NE(record.find("DeliveryNotification=Yes"), std::string::npos);
}

TEST_F(RouteHandoff, SplitsTable) {
  // most is the limit per entry, routed the number of routed recipients and counts the recipients
  // expected in each entry. Five at 2 per entry give 2, 2 and 1; four at 2 give 2, 2 and a last
  // entry with none. A limit of 0 means no limit, so all five share one entry.
  struct Case {
    uint32_t most;
    size_t routed;
    std::vector<size_t> counts;
  } cases[] = {{2, 5, {2, 2, 1}}, {2, 4, {2, 2, 0}}, {0, 5, {5}}, {1000, 3, {3}}};
  for (const Case& c : cases) {
    RelaySettingsRecord().max_recips_per_mms = c.most;
    std::vector<std::string> recipients;
    for (size_t i = 0; i < c.routed; ++i) {
      recipients.push_back("TO: +49" + std::to_string(i) + "/TYPE=VASP:R1");
      // A phone follows each routed recipient in the list. It must not use up the limit: five
      // routed at 2 per entry still split as 2, 2, 1.
      recipients.push_back("TO: +44" + std::to_string(i) + "/TYPE=PLMN");
    }
    const std::string dir = GetRelayVaspQueueDirectory();
    // The queue is emptied before each case, so the entries counted below belong to that case
    // alone. Folders are left where they are.
    for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
      if (!e.is_dir) ::unlink((dir + e.name).c_str());
    }
    EXPECT_EQ(WriteRouteQueueEntries(Call(recipients, SendReq())), c.counts.size());
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), c.counts.size()) << c.most << "/" << c.routed;
    for (size_t i = 0; i < entries.size(); ++i) {
      // A split changes only the recipient list. The message bytes and the [Routing] section are
      // the same in all entries of one call.
      EXPECT_EQ(entries[i].first, entries[0].first);
      const std::string& ini = entries[i].second;
      EXPECT_EQ(ini.substr(0, ini.find("[Recipients]")),
                entries[0].second.substr(0, entries[0].second.find("[Recipients]")));
      size_t lines = 0;
      // The line end in front of "Recip" makes this count recipient lines only; the [Recipients]
      // heading has a bracket there and does not match.
      for (size_t at = ini.find("\r\nRecip"); at != std::string::npos;
           at = ini.find("\r\nRecip", at + 1)) {
        ++lines;
      }
      EXPECT_EQ(lines, c.counts[i]) << ini;
      if (c.counts[i] > 0) {
        // Numbering starts again at 1 in each entry that has recipients.
        EXPECT_NE(ini.find("\r\nRecip1=+49"), std::string::npos) << ini;
      }
    }
  }
}

TEST_F(RouteHandoff, ReportsAndOddMessages) {
  // A read report for a route: m-read-orig-ind 1.2 with the report's own Message-ID.
  std::vector<uint8_t> read_rec = {0x8C, 0x87, 0x8D, 0x92};
  const std::vector<uint8_t> id = Bytes(std::string("\x8Bremote-1\0", 10));
  read_rec.insert(read_rec.end(), id.begin(), id.end());
  RouteHandoffCall call = Call({"+491/TYPE=VASP:R1"}, read_rec);
  std::vector<uint8_t> pdu = BuildRouteQueuePdu(call);
  ASSERT_GE(pdu.size(), 4u);
  // The type changes from 87, the report as the phone sends it, to 88, the form that is passed on,
  // while version 1.2 stays.
  EXPECT_EQ(std::vector<uint8_t>(pdu.begin(), pdu.begin() + 4),
            (std::vector<uint8_t>{0x8C, 0x88, 0x8D, 0x92}));
  // The report gave no read status, so 9B80, read, is added at the end.
  EXPECT_EQ(std::vector<uint8_t>(pdu.end() - 2, pdu.end()), (std::vector<uint8_t>{0x9B, 0x80}));
  // The ID comes from the report, remote-1, and not from the message_id that Call sets.
  EXPECT_NE(BuildRouteQueueEntries(call)[0].ini.find("MessageID=remote-1\r\n"), std::string::npos);

  // A delivery report: 1.0, the sender as To, Retrieved when the report names no status.
  call = Call({"+491/TYPE=VASP:R1"}, {0x8C, 0x86, 0x8D, 0x90});
  pdu = BuildRouteQueuePdu(call);
  const std::string text(pdu.begin(), pdu.end());
  EXPECT_EQ(text.substr(0, 4), "\x8C\x86\x8D\x90");
  EXPECT_NE(text.find(std::string("\x97\x13+4470001/TYPE=PLMN\0", 21)), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\x95\x81");

  // No Content-Type: 84 A3 and no body.
  call = Call({"+491/TYPE=VASP:R1"}, SendReq(false));
  pdu = BuildRouteQueuePdu(call);
  EXPECT_EQ(std::vector<uint8_t>(pdu.end() - 2, pdu.end()), (std::vector<uint8_t>{0x84, 0xA3}));

  // Eleven entries: no To or Cc headers; ten: all of them.
  for (size_t n : {10u, 11u}) {
    // The same address is repeated on purpose: the ten headers counted below show that duplicates
    // are not merged.
    std::vector<std::string> recipients(n, "TO: +491/TYPE=VASP:R1");
    call = Call(recipients, SendReq());
    pdu = BuildRouteQueuePdu(call);
    const std::string s(pdu.begin(), pdu.end());
    size_t to = 0;
    for (size_t at = s.find("\x97+491"); at != std::string::npos; at = s.find("\x97+491", at + 1)) {
      ++to;
    }
    EXPECT_EQ(to, n == 10 ? 10u : 0u);
  }
}

TEST_F(RouteHandoff, RoutedRecipientsCountAgainstTheSendersQuota) {
  // The record starts out zeroed, so the name and the daily limit of 3 are the only fields with a
  // value.
  unsigned char record[512] = {};
  relay_accounts::SetText(record, relay_accounts::kVaspName, relay_accounts::kVaspNameWidth,
                          "acme");
  relay_accounts::SetInt32(record, relay_accounts::kVaspLimitPerDay, 3);
  relay_testing::StoreVaspAccount(record);
  RelaySettingsRecord().max_recips_per_mms = 1;  // two entries, counted one after the other
  WriteRouteQueueEntries(
      Call({"TO: +491/TYPE=VASP:R1", "TO: +492/TYPE=VASP:R1", "TO: +443/TYPE=PLMN"}, SendReq()));
  // Two of the three are used, which leaves room for one more. Had the phone recipient been
  // counted as well, the limit would be reached already and this would fail.
  EXPECT_TRUE(CheckMmsQuota("VASP:acme", 1, true, nullptr));
  WriteRouteQueueEntries(Call({"TO: +493/TYPE=VASP:R1"}, SendReq()));
  // The third routed recipient fills the day's limit, so asking for even one more is refused.
  EXPECT_FALSE(CheckMmsQuota("VASP:acme", 1, true, nullptr));
}

// The branch inside the engine: the record's write starts beside the entries' files and the
// end of the call finishes it with what a later branch added; the received-messages counter
// goes up by every routed recipient, in one step per entry.
TEST_F(RouteHandoff, EngineRecordStartsWithTheEntriesAndKeepsLaterSections) {
  // The counter files must be set up before the first reading below, and they are closed again
  // once the last value has been read.
  InitCounterFiles();
  DeliveryBranchHooks hooks;
  hooks.route_queue = RouteQueueBranch;
  // A branch after the route one that still adds lines to the record.
  hooks.email = [](DeliveryContext& ctx) { ctx.records.versions += "a@mail.test=1.2\r\n"; };
  SetDeliveryBranchHooks(hooks);
  // The test compares the difference and not the total, so it does not depend on what the counter
  // held before.
  const uint32_t before = GetStatsCounterValue(kRelayMmsInVasp);
  const std::vector<uint8_t> pdu = SendReq();
  MmsDeliveryArgs a;
  a.recipients = {"TO: +491/TYPE=VASP:R1", "TO: +492/TYPE=VASP:R1", "CC: +493/TYPE=VASP:R1",
                  "TO: a@mail.test"};
  a.sender = "VASP:acme";
  a.display_sender = "+4470001";
  a.peer = "127.0.0.1";
  a.message_number = 0xABD;
  a.store_id = "20261227/07/00000ABD";
  a.message_id = a.store_id + "@mms.test";
  // The view refers to the bytes in pdu, which therefore has to stay alive and unchanged until the
  // delivery returns.
  a.pdu = std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  EXPECT_EQ(DeliverMMSMessage(a), 1) << a.error_text;
  // The hooks are shared by the process, so they are cleared at once to keep this test's branches
  // out of later deliveries.
  SetDeliveryBranchHooks({});
  // Three recipients are routed, which makes 3; the mail recipient is not counted here.
  EXPECT_EQ(GetStatsCounterValue(kRelayMmsInVasp), before + 3);
  CloseStatsCounters();

  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].second.find("Recip3=+493/TYPE=VASP:R1"), std::string::npos);
  const std::string record = ReadFile(StoredMessageIniPath(a.store_id, false));
  // The record must begin with the message section that the route branch started, with nothing in
  // front of it.
  EXPECT_EQ(record.rfind("[Message]\r\nSender=+4470001\r\nSubject=Hi\r\n", 0), 0u) << record;
  EXPECT_NE(record.find("OriginalMessageID=20261227/07/00000ABD@mms.test\r\n"), std::string::npos)
      << record;
  // The line added by the mail hook is there too, so the record was finished only after that later
  // branch had run.
  EXPECT_NE(record.find("[Recipient MMS Version]\r\na@mail.test=1.2\r\n"), std::string::npos)
      << record;
}

// An entry that cannot be written fails the call instead of answering the submitter that the
// message was taken.
TEST_F(RouteHandoff, EngineFailsWhenAnEntryCannotBeWritten) {
  // The queue folder's name taken by a plain file: no entry can be made there.
  const std::string dir = GetRelayVaspQueueDirectory();
  // The trailing slash is cut off, since a plain file can only be created under the bare name.
  std::string folder = dir.substr(0, dir.size() - 1);
  std::error_code ec;
  // The folder has to go first, otherwise its name could not be used for a file. The error code
  // overload does not throw if there is nothing to remove.
  std::filesystem::remove_all(folder, ec);
  ASSERT_TRUE(platform::WriteWholeFile(folder, "not a folder"));
  DeliveryBranchHooks hooks;
  hooks.route_queue = RouteQueueBranch;
  SetDeliveryBranchHooks(hooks);
  const std::vector<uint8_t> pdu = SendReq();
  MmsDeliveryArgs a;
  a.recipients = {"TO: +491/TYPE=VASP:R1"};
  a.sender = "VASP:acme";
  a.display_sender = "+4470001";
  a.store_id = "20261227/07/00000ABE";
  a.message_id = a.store_id + "@mms.test";
  a.pdu = std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  // Zero is the failure answer, where a delivery that worked gives 1. storage_failed tells the
  // caller that the cause was the storage and not the message.
  EXPECT_EQ(DeliverMMSMessage(a), 0);
  EXPECT_TRUE(a.storage_failed);
  SetDeliveryBranchHooks({});
  std::filesystem::remove(folder, ec);
}

}  // namespace
