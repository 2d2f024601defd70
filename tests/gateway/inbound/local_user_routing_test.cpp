// Routing of received messages to local users and their delivery, through the inbound worker.
#include "gateway/inbound/local_user_routing.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/inbound/inbound_filing.h"
#include "gateway/inbound/inbound_worker.h"
#include "inbound_test_support.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "runtime/data_directories.h"
#include "text/wildcard_match.h"

namespace {

using inbound_testing::FilesIn;
using inbound_testing::InboundHome;
using testing_support::ReadFile;

// One row of the routing table test: section is written to PARLEN.INI under the section header,
// and the other fields are the lookup's inputs and its expected result.
struct RouteCase {
  const char* section;  // lines of [Inbound SMS Routing]
  const char* recipient;
  const char* service_type;
  const char* user;  // expected, "" = none
};

TEST(LocalUserRoutingTest, RoutingSectionPicksTheBestEntry) {
  // 4471234 fits both 44* and 447*, and bob wins though listed second, so file order does not
  // decide. An item with "!" vetoes: 4479000 fits * but !4479* leaves no user. When an entry has
  // both a service_type and a number item, both must fit, so dora needs X* and 44* together. The
  // wap row shows that service types compare without case.
  const RouteCase cases[] = {
      {"ann=44*\nbob=447*\n", "4471234", "", "bob"},
      {"ann=44*\nbob=447*\n", "4481234", "", "ann"},
      {"ann=*,!4479*\n", "4478000", "", "ann"},
      {"ann=*,!4479*\n", "4479000", "", ""},
      {"ann=44*\ncarl=service_type=WAP\n", "4412", "WAP", "carl"},
      {"ann=44*\ncarl=service_type=WAP\n", "4412", "TXT", "ann"},
      {"ann=44*,!service_type=WAP\n", "4412", "wap", ""},
      {"dora=service_type=X*,44*\n", "4412", "XY", "dora"},
      {"dora=service_type=X*,44*\n", "4412", "Y", ""},
      {"dora=service_type=X*,44*\n", "4512", "XY", ""},
      {"ann=44*, 45*\n", "4512", "", ""},  // the second item keeps its blank
      {"ann=*ab\n", "abab", "", ""},       // no backtracking
      {"ann=ab*\n", "abab", "", "ann"},
      {"../evil=*\n", "4412", "", ""},  // never a path outside USERS
  };
  for (const RouteCase& c : cases) {
    // A new home for each row, with WriteIni dropping the cached routes, keeps one row's entries
    // from answering the next lookup.
    InboundHome home;
    home.WriteIni(std::string("[Inbound SMS Routing]\n") + c.section);
    // The non-empty start value proves that a failed lookup clears the output instead of leaving
    // it untouched.
    std::string user = "stale";
    const bool found = FindInboundSMSRoute(c.recipient, c.service_type, "", &user);
    EXPECT_EQ(found, *c.user != '\0') << c.section << " " << c.recipient;
    EXPECT_EQ(user, c.user) << c.section << " " << c.recipient;
  }
}

// A candidate wins over the routing section only with both an account and RECV.FLG; otherwise the
// lookup falls back to ann, who needs no account to be returned here. BOB comes back in the stored
// spelling, and ~SMSIN is accepted without an account.
TEST(LocalUserRoutingTest, CandidateNeedsMarkerAndAccount) {
  InboundHome home;
  home.WriteIni("[Inbound SMS Routing]\nann=44*\n");
  home.AddAccount("bob", true);
  home.AddAccount("quiet", false);
  const struct {
    const char* candidate;
    const char* user;
  } cases[] = {{"bob", "bob"},   {"BOB", "bob"},       {"quiet", "ann"},
               {"ghost", "ann"}, {"~SMSIN", "~SMSIN"}, {"../bob", "ann"}};
  for (const auto& c : cases) {
    std::string user;
    EXPECT_TRUE(FindInboundSMSRoute("4412", "", c.candidate, &user)) << c.candidate;
    EXPECT_EQ(user, c.user) << c.candidate;
  }
}

TEST(LocalUserRoutingTest, WildcardListSkipsLeadingBlanks) {
  // The same list fails for 4512 in the routing section above, so the two matchers treat the blank
  // differently.
  EXPECT_TRUE(WildcardMatchList("44*, 45*", "4512"));
  EXPECT_FALSE(WildcardMatchList("44*,46*", "4512"));
  EXPECT_TRUE(WildcardMatch("4?1*", "4415"));
}

class InboundDeliveryTest : public ::testing::Test {
 protected:
  InboundHome home_;
};

TEST_F(InboundDeliveryTest, WorkerDeliversToTheBestMatchingReceiver) {
  home_.WriteIni(
      "[PARLEN]\nReceiveSMS=Yes\nAccountingExtended=No\n"
      "[Inbound SMS Routing]\nann=44*\nbob=447*\n");
  home_.AddAccount("ann", true);
  home_.AddAccount("bob", true);
  // 4477001 fits both entries and must go to bob; 4480002 fits only 44* and goes to ann.
  ProcessInboundSMS("", "999", "4477001", "", "to bob", 0, 0, 0, false, "");
  ProcessInboundSMS("", "999", "4480002", "", "to ann", 0, 0, 0, false, "");
  EXPECT_EQ(ScanInboundQueueOnce(0), 2);

  const std::vector<std::string> bob = FilesIn(GetUserBulkQueueDirectory("bob"), ".req");
  const std::vector<std::string> ann = FilesIn(GetUserBulkQueueDirectory("ann"), ".req");
  ASSERT_EQ(bob.size(), 1u);
  ASSERT_EQ(ann.size(), 1u);
  SMSMessageRecord record;
  LoadSMSMessageFromText(ReadFile(bob[0]), record);
  EXPECT_EQ(record.data, "to bob");
  EXPECT_EQ(record.recipient, "4477001");
  // rfind with position 0 can match only at the start, so this checks that the file begins with
  // these lines in this order.
  EXPECT_EQ(ReadFile(bob[0]).rfind("[SMS]\r\nSender=999\r\nPhoneNumber=4477001\r\n", 0), 0u);
  LoadSMSMessageFromText(ReadFile(ann[0]), record);
  EXPECT_EQ(record.data, "to ann");
  // A delivered message leaves nothing behind in SMS-IN, not even an .SMS copy.
  EXPECT_TRUE(FilesIn(GetSmsInDirectory()).empty());

  std::string out_log;
  for (const std::string& log : FilesIn(home_.dir(), ".LOG")) {
    if (log.find("SMSOUT-") != std::string::npos) out_log += ReadFile(log);
  }
  EXPECT_NE(out_log.find("OK -- LocalUser:bob"), std::string::npos) << out_log;
  EXPECT_NE(out_log.find("OK -- LocalUser:ann"), std::string::npos) << out_log;
}

TEST_F(InboundDeliveryTest, PseudoUserWritesBackIntoSmsIn) {
  SMSMessageRecord record;
  record.sender = "1";
  record.recipient = "2";
  // The line break must be stored as the escaped text \r\n, or the value would spill over into a
  // second line of the file.
  record.data = "a\r\nb";
  record.flags = kFlagIsReceipt | kFlagReceiptFailed;
  record.receipt_message_id = "r1";
  const struct {
    const char* user;
    // The text after "::" picks the extension, and .in is used without it. For ../x only .x
    // remains, and the file is still found below SMS-IN.
    const char* suffix;
  } cases[] = {{"~SMSIN::BAD", ".BAD"}, {"~smsin", ".in"}, {"~SMSIN::../x", ".x"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(DeliverToLocalUser(record, c.user, "src.in")) << c.user;
    const std::vector<std::string> files = FilesIn(GetSmsInDirectory(), c.suffix);
    ASSERT_EQ(files.size(), 1u) << c.user;
    // Comparing the whole content fixes the key order too, so an added or moved key fails here.
    EXPECT_EQ(ReadFile(files[0]),
              "[SMS-IN]\r\nSender=1\r\nPhoneNumber=2\r\nData=a\\r\\nb\r\npid=00\r\ndcs=00\r\n"
              "Binary=0\r\nReceiptFailed=Yes\r\nReceiptMessageId=r1\r\n");
    std::filesystem::remove(files[0]);
  }
}

}  // namespace
