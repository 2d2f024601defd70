// Segments in gateway users' inboxes: naming, joining at login, MMS notifications handed to the
// gateway, the waiting limit, name clashes, interrupted joins and concurrent runs.
#include "relay/mail/sar_recombine.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "mail_test_support.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "support/crash_child.h"
#include "text/text_format.h"

namespace {
using mail_testing::MailHome;
using mail_testing::TextSegment;
using testing_support::ReadFile;

constexpr int64_t kMinuteNs = 60LL * 1000000000LL;

// Wall-clock time in nanoseconds, as file write times are compared with it; a steady clock has no
// relation to them.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SarRecombine : public ::testing::Test {
 protected:
  // The pattern has to match in either letter case: messages arrive as .req, while named segments
  // end in .REQ. The tests compare the result with fixed lists and so rely on sorted names.
  std::vector<std::string> Requests() { return MailHome::Files(inbox_, "*.REQ"); }
  MailHome home_;
  // Initialised from home_, which must therefore stay declared above it.
  std::string inbox_ = home_.Inbox("ann");
};

TEST(DcsTests, DefaultAlphabetAndUcs2) {
  // The low class bits and 0x10 do not change the alphabet, so 0x09 and 0x18 are UCS-2 just as
  // 0x08 is. The last three rows are 8-bit data, for which both functions must say no.
  struct Case {
    uint8_t dcs;
    bool default_alphabet;
    bool ucs2;
  } cases[] = {{0x00, true, false},  {0x01, true, false},  {0x10, true, false}, {0xF0, true, false},
               {0xF1, true, false},  {0x08, false, true},  {0x09, false, true}, {0x18, false, true},
               {0xF4, false, false}, {0x04, false, false}, {0xF5, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsDcsDefaultAlphabet(c.dcs), c.default_alphabet) << int(c.dcs);
    EXPECT_EQ(IsGeneralDcsUcs2(c.dcs), c.ucs2) << int(c.dcs);
  }
}

TEST_F(SarRecombine, NamesSegmentsInBackgroundAndJoinsThemInOrderAtLogin) {
  // The parts arrive as 2, 3, 1. In 050003AB0302 the last three octets are reference AB, three
  // parts in all, and part 2; the segment's name is made of the sender and these values.
  MailHome::Put(inbox_ + "00000011.req", TextSegment("+4477002", "050003AB0302", "brown fox "));
  MailHome::Put(inbox_ + "00000012.req", TextSegment("+4477002", "050003AB0303", "jumps."));
  MailHome::Put(inbox_ + "00000013.req", TextSegment("+4477002", "050003AB0301", "The quick "));
  MailHome::Put(inbox_ + "00000014.req", "[SMS]\r\nSender=+1\r\nData=single\r\n");

  // With false the run just names the segments, so it reports 0 joined messages although the set
  // is complete. The single message has no UDH and keeps its name.
  EXPECT_EQ(RecombineSARMessages(inbox_, false), 0);
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"00000014.req", "SAR-+4477002-AB-3-1.REQ",
                                      "SAR-+4477002-AB-3-2.REQ", "SAR-+4477002-AB-3-3.REQ"}));
  EXPECT_TRUE(testing_support::Exists(inbox_ + "SCAN.FLG"));
  // Nothing changed: a second background run leaves the set alone.
  EXPECT_EQ(RecombineSARMessages(inbox_, false), 0);
  EXPECT_EQ(Requests().size(), 4u);

  EXPECT_EQ(RecombineSARMessages(inbox_, true), 1);
  std::vector<std::string> left = Requests();
  ASSERT_EQ(left.size(), 2u);
  // The name of the joined file is not known beforehand and may sort on either side of the single
  // message, so it is found by elimination.
  const std::string joined = left[0] == "00000014.req" ? left[1] : left[0];
  EXPECT_EQ(joined.find("SAR-"), std::string::npos);
  const std::string text = ReadFile(inbox_ + joined);
  // The comparison covers the whole file: the UDH is gone, the parts are in number order, and the
  // text is stored plainly with Binary=0.
  EXPECT_EQ(text,
            "[SMS]\r\nSender=+4477002\r\nPhoneNumber=+4477001\r\nBinary=0\r\n"
            "Data=The quick brown fox jumps.\r\n");
}

TEST_F(SarRecombine, WideReferenceNamesAndSubFoldersAreWalked) {
  const std::string sub = inbox_ + "work/";
  // The element 08 04 carries a two-octet reference, so all four digits of 1A2B appear in the
  // name. Cut to one octet, sets from the same sender could be mixed up.
  MailHome::Put(sub + "00000021.req", TextSegment("+4477003", "0608041A2B0201", "one "));
  MailHome::Put(sub + "00000022.req", TextSegment("+4477003", "0608041A2B0202", "two"));
  EXPECT_EQ(RecombineSARMessagesInTree(inbox_, false), 0);
  EXPECT_EQ(MailHome::Files(sub, "*.REQ"),
            (std::vector<std::string>{"SAR-+4477003-1A2B-2-1.REQ", "SAR-+4477003-1A2B-2-2.REQ"}));
  // The call names the inbox, yet the set below it is joined, and the message stays in the
  // sub-folder where its segments lay.
  EXPECT_EQ(RecombineSARMessagesInTree(inbox_, true), 1);
  std::vector<std::string> left = MailHome::Files(sub, "*.REQ");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(ReadFile(sub + left[0]).find("Data=one two\r\n"), std::string::npos);
}

TEST_F(SarRecombine, MmsNotificationGoesToTheGatewayInboundFolder) {
  // A push PDU announcing an MMS: transaction id, PDU type Push, header length, content type
  // application/vnd.wap.mms-message (0x3E), then the notification body, split in two.
  const std::string pdu = "010602BEAF848C8298414243008D90";
  // Fourteen hex digits are seven whole octets, so the cut does not split one. The push header
  // falls entirely into the first part.
  const std::string first = pdu.substr(0, 14), second = pdu.substr(14);
  auto segment = [](const std::string& udh, const std::string& data) {
    return "[SMS]\r\nSender=+4477004\r\nPhoneNumber=+4477001\r\nModemName=modem1\r\nUDH=" + udh +
           "\r\nData=" + data + "\r\ndcs=F5\r\nBinary=1\r\n";
  };
  MailHome::Put(inbox_ + "00000031.req", segment("0B05040B8423F00003070201", first));
  MailHome::Put(inbox_ + "00000032.req", segment("0B05040B8423F00003070202", second));
  // A background run is enough here, unlike for text sets, which wait for a login. The
  // notification is meant for the gateway, so nothing of it is left in the user's inbox.
  EXPECT_EQ(RecombineSARMessages(inbox_, false), 1);
  EXPECT_TRUE(Requests().empty());
  const std::string sms_in = GetSmsInQueueDirectory();
  std::vector<std::string> in = MailHome::Files(sms_in, "*.in");
  ASSERT_EQ(in.size(), 1u);
  const std::string text = ReadFile(sms_in + in[0]);
  EXPECT_EQ(text.rfind("[SMS-IN]\r\n", 0), 0u) << text;
  // The part-numbering element is taken out and the port element stays, so the length octet
  // shrinks from 0B to 06.
  EXPECT_NE(text.find("UDH=0605040B8423F0\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Data=" + pdu + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ModemName=modem1\r\n"), std::string::npos);
}

TEST_F(SarRecombine, WapPushTest) {
  // Transaction id, PDU type, header length, then the content type.
  struct Case {
    // In the first row, BE is the code 3E with its top bit set. In the text row the header length
    // 20 is 32 octets: 31 characters and the closing zero. The lone "01" ends before the PDU type
    // and must give false without a read past its end.
    const char* hex;
    bool mms;
  } cases[] = {
      {"010601BE", true},
      {"0106206170706C69636174696F6E2F766E642E7761702E6D6D732D6D65737361676500",
       true},                  // the type as text
      {"01060302BE81", true},  // a length, then the code
      {"010601B0", false},     // another type
      {"010701BE", false},     // not a push
      {"01", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWapPushMmsNotification(c.hex), c.mms) << c.hex;
}

TEST_F(SarRecombine, EightBitSetWithoutPortsKeepsItsHexAndCoding) {
  auto segment = [](const std::string& udh, const std::string& data) {
    return "[SMS]\r\nSender=+4477005\r\nUDH=" + udh + "\r\nData=" + data +
           "\r\npid=7F\r\ndcs=F5\r\nBinary=1\r\n";
  };
  // The UDH numbers the parts but has no ports, so nothing marks the set as a push, and it is
  // joined in the user's inbox at login like a text.
  MailHome::Put(inbox_ + "00000041.req", segment("050003010201", "AABB"));
  MailHome::Put(inbox_ + "00000042.req", segment("050003010202", "CCDD"));
  EXPECT_EQ(RecombineSARMessages(inbox_, true), 1);
  std::vector<std::string> left = Requests();
  ASSERT_EQ(left.size(), 1u);
  // The hex parts are put together undecoded. The pid, dcs and Binary fields are carried over,
  // because without them the hex could not be read back. No PhoneNumber appears, as the segments
  // had none.
  EXPECT_EQ(ReadFile(inbox_ + left[0]),
            "[SMS]\r\nSender=+4477005\r\npid=7F\r\ndcs=F5\r\nBinary=1\r\nData=AABBCCDD\r\n");
}

TEST_F(SarRecombine, MissingSegmentIsAwaitedForHalfAnHour) {
  MailHome::Put(inbox_ + "00000051.req", TextSegment("+4477006", "050003050201", "first"));
  EXPECT_EQ(RecombineSARMessages(inbox_, false), 0);
  // The reference octet 05 is written as 5, without a leading zero.
  const std::string named = inbox_ + "SAR-+4477006-5-2-1.REQ";
  ASSERT_TRUE(testing_support::Exists(named));
  // The wait is measured from the file's write time, so the test ages the file and need not sleep.
  // Ten minutes is inside the limit and the segment stays.
  platform::SetWriteTime(named, NowNs() - 10 * kMinuteNs);
  EXPECT_EQ(RecombineSARMessages(inbox_, true), 0);
  EXPECT_TRUE(testing_support::Exists(named));
  platform::SetWriteTime(named, NowNs() - 40 * kMinuteNs);
  // At forty minutes the half hour is over, and the part that did come is delivered as a message
  // instead of being held for good.
  EXPECT_EQ(RecombineSARMessages(inbox_, true), 1);
  std::vector<std::string> left = Requests();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(ReadFile(inbox_ + left[0]).find("Data=first\r\n"), std::string::npos);
}

TEST_F(SarRecombine, SendersThatCannotBeNamedOrJoined) {
  // A "-" in the sender: named, but the name cannot be split back, so never joined.
  MailHome::Put(inbox_ + "00000061.req", TextSegment("a-b", "050003090101", "x"));
  // Characters file names refuse elsewhere: not named at all.
  MailHome::Put(inbox_ + "00000062.req", TextSegment("a:b", "050003090101", "y"));
  MailHome::Put(inbox_ + "00000063.req", TextSegment("a\"b", "050003090101", "z"));
  EXPECT_EQ(RecombineSARMessages(inbox_, false), 0);
  EXPECT_EQ(RecombineSARMessages(inbox_, true), 0);
  // All three files are still there: a segment that cannot be handled stays in the inbox and is
  // not dropped.
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"00000062.req", "00000063.req", "SAR-a-b-9-1-1.REQ"}));
}

TEST_F(SarRecombine, NamingNeverReplacesAQueuedSegment) {
  // Both messages have the same sender, reference, total and part number and so claim the same
  // name, but their texts differ. An identical copy would be dropped instead, as
  // RepeatedSegmentsAreDroppedAndTheSetJoinedOnce shows.
  const std::string queued = TextSegment("+4477007", "050003110201", "older");
  MailHome::Put(inbox_ + "SAR-+4477007-11-2-1.REQ", queued);
  MailHome::Put(inbox_ + "00000071.req", TextSegment("+4477007", "050003110201", "newer"));
  EXPECT_EQ(RecombineSARMessages(inbox_, false), 0);
  EXPECT_EQ(ReadFile(inbox_ + "SAR-+4477007-11-2-1.REQ"), queued);
  EXPECT_TRUE(testing_support::Exists(inbox_ + "00000071.req"));
  // Once the older set is joined, the waiting file gets its name.
  MailHome::Put(inbox_ + "00000072.req", TextSegment("+4477007", "050003110202", " set"));
  // Part 2 gets its name in this run, while the newer part 1 is still held back because its name
  // is taken.
  EXPECT_EQ(RecombineSARMessages(inbox_, false), 0);
  EXPECT_EQ(RecombineSARMessages(inbox_, true), 1);
  // The join has removed the older segments and freed the name, so the held file can now take it
  // and start a set of its own.
  EXPECT_EQ(RecombineSARMessages(inbox_, false), 0);
  EXPECT_TRUE(testing_support::Exists(inbox_ + "SAR-+4477007-11-2-1.REQ"));
  EXPECT_FALSE(testing_support::Exists(inbox_ + "00000071.req"));
}

TEST_F(SarRecombine, AJoinCutOffBeforeItsSegmentsWentIsFinishedOnce) {
  MailHome::Put(inbox_ + "SAR-+4477008-3-2-1.REQ", TextSegment("+4477008", "050003030201", "a"));
  MailHome::Put(inbox_ + "SAR-+4477008-3-2-2.REQ", TextSegment("+4477008", "050003030202", "b"));
  // Has no PhoneNumber, which a fresh join of the two segments would add. The comparison below
  // thus proves that this very text was delivered.
  const std::string joined = "[SMS]\r\nSender=+4477008\r\nBinary=0\r\nData=ab\r\n";
  MailHome::Put(inbox_ + "SAR-+4477008-3-2.JOIN", joined);
  // The .JOIN file stands for a join whose text was written while its segments remained. The run
  // turns it into the message and removes the segments; it returns 0 because no further set is
  // joined.
  EXPECT_EQ(RecombineSARMessages(inbox_, true), 0);
  std::vector<std::string> left = Requests();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(ReadFile(inbox_ + left[0]), joined);
  EXPECT_TRUE(MailHome::Files(inbox_, "*.JOIN").empty());
}

// Each .REQ of the inbox once joined: the texts of every message, the count each text has.
size_t CountIn(const std::vector<std::string>& texts, const std::string& text) {
  size_t count = 0;
  for (const std::string& t : texts) {
    // Counts repeats inside one message as well as across several, so a part joined twice and a
    // part delivered in two messages both show up.
    for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++count;
  }
  return count;
}

// Segments out of order and twice over (before and after they were named): the repeats go, so
// the mailbox shows no stray copy and the joined message holds each part once.
TEST_F(SarRecombine, RepeatedSegmentsAreDroppedAndTheSetJoinedOnce) {
  const std::string second = TextSegment("+4477010", "050003120302", "second ");
  MailHome::Put(inbox_ + "00000091.req", TextSegment("+4477010", "050003120303", "third"));
  MailHome::Put(inbox_ + "00000092.req", second);
  MailHome::Put(inbox_ + "00000093.req", second);
  EXPECT_EQ(RecombineSARMessages(inbox_, false), 0);
  // Two equal copies of part 2 came in. One took the name, and the other was deleted and not left
  // behind as an unnamed .req.
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{"SAR-+4477010-12-3-2.REQ", "SAR-+4477010-12-3-3.REQ"}));
  // This copy meets a segment that already bears its name, so it must be recognised by comparing
  // it with the named file.
  MailHome::Put(inbox_ + "00000094.req", second);
  MailHome::Put(inbox_ + "00000095.req", TextSegment("+4477010", "050003120301", "first "));
  EXPECT_EQ(RecombineSARMessages(inbox_, true), 1);
  const std::vector<std::string> left = Requests();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(ReadFile(inbox_ + left[0]).find("Data=first second third\r\n"), std::string::npos);
}

// A login run killed at each step of writing its joined message, and the segment it stopped
// waiting for arriving before the next login: every text reaches the mailbox exactly once.
TEST_F(SarRecombine, JoinKilledMidwayLosesAndDoublesNoSegment) {
  using queue_journal::CrashPoint;
  const CrashPoint points[] = {CrashPoint::kFileWritten, CrashPoint::kJournalSynced,
                               CrashPoint::kFilesPlaced};
  // The crash points belong to journalled writing, so that mode has to be on for the child to
  // reach them.
  SetQueueSyncMode(QueueSyncMode::kJournal);
  for (CrashPoint point : points) {
    SCOPED_TRACE(static_cast<int>(point));
    // Every round uses the same references and names, so messages left by the round before would
    // spoil the counts.
    for (const std::string& name : Requests()) ::unlink((inbox_ + name).c_str());
    MailHome::Put(inbox_ + "000000A1.req", TextSegment("+4477011", "050003130301", "alpha "));
    MailHome::Put(inbox_ + "000000A2.req", TextSegment("+4477011", "050003130302", "beta "));
    EXPECT_EQ(RecombineSARMessages(inbox_, false), 0);
    // Parts 1 and 2 of 3 are aged past the waiting limit, which makes the login run below join
    // them without part 3.
    for (const std::string& name : Requests())
      platform::SetWriteTime(inbox_ + name, NowNs() - 40 * kMinuteNs);
    // The run takes place in a child process that stops at the chosen point, leaving the files as
    // a kill would. The exit value shows that the point was reached and the run did not simply
    // finish.
    EXPECT_EQ(
        testing_support::RunChildToCrashPoint(point, [&] { RecombineSARMessages(inbox_, true); }),
        86);
    // Must come before the next run, which would otherwise work on a half-applied change.
    RecoverQueueJournals();

    MailHome::Put(inbox_ + "000000A3.req", TextSegment("+4477011", "050003130303", "gamma"));
    RecombineSARMessages(inbox_, true);
    // Part 3 may now be waiting alone, its companions having been delivered already. It is aged so
    // that the second run gives up waiting and delivers it as well.
    for (const std::string& name : Requests()) {
      if (name.rfind("SAR-", 0) == 0)
        platform::SetWriteTime(inbox_ + name, NowNs() - 40 * kMinuteNs);
    }
    RecombineSARMessages(inbox_, true);
    std::vector<std::string> texts;
    for (const std::string& name : Requests()) {
      EXPECT_EQ(name.find("SAR-"), std::string::npos) << name;
      texts.push_back(ReadFile(inbox_ + name));
    }
    // The texts may be spread over one message or two, depending on where the run stopped. What
    // must hold is that each occurs once in total.
    for (const char* text : {"alpha ", "beta ", "gamma"})
      EXPECT_EQ(CountIn(texts, text), 1u) << text;
    EXPECT_TRUE(MailHome::Files(inbox_, "*.JOIN").empty());
  }
}

TEST_F(SarRecombine, ScanMarkerGoesWithTheLastRequest) {
  MailHome::Put(inbox_ + "00000081.req", "[SMS]\r\nSender=+1\r\nData=x\r\n");
  RecombineSARMessages(inbox_, false);
  ASSERT_TRUE(testing_support::Exists(inbox_ + "SCAN.FLG"));
  ::unlink((inbox_ + "00000081.req").c_str());
  // The marker is not removed with the request itself; it takes a further run that finds the
  // folder without requests.
  RecombineSARMessages(inbox_, false);
  EXPECT_FALSE(testing_support::Exists(inbox_ + "SCAN.FLG"));
}

TEST_F(SarRecombine, ConcurrentRunsJoinEverySetExactlyOnce) {
  constexpr int kSets = 60;
  for (int set = 0; set < kSets; ++set) {
    for (int part = 1; part <= 3; ++part) {
      // The set number serves as the reference octet, so kSets must not exceed 256. Set 7, part 1
      // gets UDH 050003070301 and the text "s7p1 ".
      MailHome::Put(inbox_ + Printf("%04X%04X.req", set, part),
                    TextSegment("+4477009", Printf("050003%02X03%02X", set, part),
                                Printf("s%dp%d ", set, part)));
    }
  }
  std::vector<std::thread> runs;
  // Two login runs and two background runs work on one folder at once, so naming and joining
  // compete for the same files.
  for (int i = 0; i < 4; ++i)
    runs.emplace_back([&, i] { RecombineSARMessages(inbox_, i % 2 == 0); });
  for (std::thread& t : runs) t.join();
  // A set may have been named after the last login run had passed it, so one more run on its own
  // joins what is left.
  RecombineSARMessages(inbox_, true);
  std::vector<std::string> left = Requests();
  ASSERT_EQ(left.size(), static_cast<size_t>(kSets));
  std::set<std::string> texts;
  for (const std::string& name : left) {
    EXPECT_EQ(name.find("SAR-"), std::string::npos) << name;
    texts.insert(ReadFile(inbox_ + name));
  }
  // The number of files rules out a set joined twice or left in pieces; the number of different
  // texts rules out one message standing in for another. The check after it looks at one set in
  // full, with its parts in order.
  EXPECT_EQ(texts.size(), static_cast<size_t>(kSets));
  EXPECT_EQ(texts.count("[SMS]\r\nSender=+4477009\r\nPhoneNumber=+4477001\r\nBinary=0\r\n"
                        "Data=s7p1 s7p2 s7p3 \r\n"),
            1u);
}

}  // namespace
