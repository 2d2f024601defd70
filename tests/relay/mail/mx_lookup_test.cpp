// The MX client: answers checked against the datagram (a table of malformed ones), the order
// of exchangers from dnsmasq, name errors and false answers from a dnslib server, and the
// name-server list.
#include "relay/mail/mx_lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mail_peer_support.h"
#include "relay/core/relay_core_test_support.h"
#include "support/gateway_process.h"
#include "support/peer_required.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Values come in as ints so that characters, lengths and shifted parts can stand in one list. The
// low byte of a value is what is stored.
void Append(Bytes& b, std::initializer_list<int> bytes) {
  for (int x : bytes) b.push_back(static_cast<uint8_t>(x));
}

// Header (id 0x1234, a response) and the question for example.test; the question name is at
// offset 12.
Bytes Head(int answers, int authority = 0) {
  Bytes b;
  // The section counts are two-byte fields with the high byte fixed at 0, so answers and authority
  // must stay under 256. Whatever count is given here, the caller has to append the records
  // itself.
  Append(b, {0x12, 0x34, 0x81, 0x80, 0, 1, 0, answers, 0, authority, 0, 0});
  // The name takes 14 bytes and type MX and class IN take four, so the datagram is 30 bytes long
  // before the first record.
  Append(b, {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 15, 0, 1});
  return b;
}

// One MX answer record naming the question; rdata after the preference as given.
void MxRecordOf(Bytes& b, int preference, const Bytes& host, int rdlength = -1) {
  Append(b, {0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 60});
  // With the default of -1 the length is the true one: the host bytes plus two for the preference.
  // A value given by the caller is written as it is, even when it is false.
  int len = rdlength >= 0 ? rdlength : static_cast<int>(host.size()) + 2;
  Append(b, {len >> 8, len & 0xFF, preference >> 8, preference & 0xFF});
  b.insert(b.end(), host.begin(), host.end());
}

// A compression pointer to offset at, after the bytes before.
Bytes Pointer(int at, Bytes before = {}) {
  // The two top bits mark a pointer and the other 14 hold the offset, so offset 44 becomes C0 2C.
  before.push_back(static_cast<uint8_t>(0xC0 | at >> 8));
  before.push_back(static_cast<uint8_t>(at & 0xFF));
  return before;
}

// Writes a name as length-prefixed labels closed by a zero byte: "mx.example.test" becomes 2 mx 7
// example 4 test 0, which is 17 bytes.
Bytes Name(const std::string& dotted) {
  Bytes b;
  size_t pos = 0;
  while (pos < dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(static_cast<uint8_t>(dot - pos));
    b.insert(b.end(), dotted.begin() + pos, dotted.begin() + dot);
    // After the last label this steps past the end of the string and so ends the loop; a dot at
    // the end adds no empty label.
    pos = dot + 1;
  }
  b.push_back(0);
  return b;
}

// The records go in as 20, 10, 10. Besides the sort, the host checks require that mxa, the first
// of the two equal exchangers, comes out ahead of mxb.
TEST(ParseMxAnswer, SortsByPreferenceAndFollowsPointers) {
  Bytes b = Head(3);
  MxRecordOf(b, 20, Name("mx20.example.test"));
  MxRecordOf(b, 10, {3, 'm', 'x', 'a', 0xC0, 12});  // mxa + pointer to example.test
  MxRecordOf(b, 10, Name("mxb.example.test"));
  MxAnswer a = ParseMxAnswer(b);
  ASSERT_FALSE(a.malformed);
  ASSERT_EQ(a.records.size(), 3u);
  EXPECT_EQ(a.records[0].preference, 10);
  EXPECT_EQ(a.records[1].preference, 10);
  EXPECT_EQ(a.records[2].preference, 20);
  EXPECT_EQ(a.records[0].host, "mxa.example.test");
  EXPECT_EQ(a.records[2].host, "mx20.example.test");
}

TEST(ParseMxAnswer, MalformedAnswersEndTheParse) {
  struct Case {
    const char* what;
    Bytes answer;
  };
  std::vector<Case> cases;
  {
    Bytes b = Head(1);
    // The host name starts 14 bytes into a record: ten up to the TTL, two for RDLENGTH and two for
    // the preference. After the 30 bytes of the head that is offset 44, so the pointer written
    // there points to 44.
    const int at = static_cast<int>(b.size()) + 14;  // where the host name will stand
    MxRecordOf(b, 10, Pointer(at));
    cases.push_back({"pointer to itself", b});
  }
  {
    Bytes b = Head(1);
    const int at = static_cast<int>(b.size()) + 14;
    // The label stands at 44 and the pointer at 46 leads back to it. Each round would yield one
    // more "a", so a parser that merely refuses a pointer to itself would not stop here.
    MxRecordOf(b, 10, Pointer(at, {1, 'a'}));
    cases.push_back({"pointer back to its own label", b});
  }
  {
    Bytes b = Head(1);
    // Offset 240 lies far outside this datagram of 46 bytes.
    MxRecordOf(b, 10, {0xC0, 0xF0});
    cases.push_back({"pointer past the end", b});
  }
  {
    Bytes b = Head(1);
    MxRecordOf(b, 10, Name("mx.example.test"), 200);
    cases.push_back({"RDLENGTH past the end", b});
  }
  {
    Bytes b = Head(1);
    MxRecordOf(b, 10, {40, 'a', 'b'});
    cases.push_back({"label past the end", b});
  }
  {
    Bytes b = Head(1);
    MxRecordOf(b, 10, Name("mx.example.test"));
    b.resize(b.size() - 3);
    cases.push_back({"record cut short", b});
  }
  {
    // The first record is whole, yet it must not be handed out: a fault further on discards what
    // was already read.
    Bytes b = Head(2);
    MxRecordOf(b, 10, Name("mx.example.test"));
    cases.push_back({"more records counted than present", b});
  }
  {
    Bytes b = {0x12, 0x34, 0x81};
    cases.push_back({"header cut short", b});
  }
  {
    Bytes b = Head(0, 1);
    // An NS record in the authority section, whose name points to offset 127 of a 44-byte
    // datagram. With no answers present, that section still has to be checked.
    Append(b, {0xC0, 12, 0, 2, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x7F});
    cases.push_back({"referral name past the end", b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MxAnswer a = ParseMxAnswer(c.answer);
    EXPECT_TRUE(a.malformed);
    EXPECT_TRUE(a.records.empty());
  }
  // An exchanger without labels is no exchanger.
  Bytes empty = Head(1);
  // The lone zero byte is a well-formed root name. The record is therefore left out of the result
  // without the answer counting as malformed.
  MxRecordOf(empty, 10, {0});
  MxAnswer a = ParseMxAnswer(empty);
  EXPECT_FALSE(a.malformed);
  EXPECT_TRUE(a.records.empty());
}

// Each refusal spoils one byte of an answer that would otherwise match, and the answer is built
// afresh before the next, so one failed rule cannot hide another.
TEST(IsAnswerToQuery, TheIdAndTheQuestionMustMatch) {
  Bytes query = BuildMxQuery("Example.Test", 0x1234);
  Bytes answer = Head(0);
  EXPECT_TRUE(IsAnswerToQuery(answer, query));  // names compared without case
  answer[1] = 0x35;
  EXPECT_FALSE(IsAnswerToQuery(answer, query));
  answer = Head(0);
  // Offset 12 holds the label length and 13 its first letter, so the question now asks for
  // fxample.test.
  answer[13] = 'f';
  EXPECT_FALSE(IsAnswerToQuery(answer, query));
  answer = Head(0);
  answer[2] = 0x01;  // a query, not a response
  EXPECT_FALSE(IsAnswerToQuery(answer, query));
}

// Lookups against real servers. The home gives every test its own log, which some of them read to
// see why a lookup ended as it did.
class MxServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mail_testing::HavePython("dnslib")) SKIP_OR_FAIL_WITHOUT_PEER() << "python3-dnslib is not installed";
  }
  relay_testing::RelayHome home_;
};

TEST_F(MxServerTest, AnAuthoritativeNameErrorIsMinusOne) {
  mail_testing::Peer dns;
  ASSERT_TRUE(dns.Start({"/usr/bin/python3", mail_testing::PeerScript("dns_peer.py"), "nxdomain"}));
  std::vector<MxRecord> records;
  EXPECT_EQ(LookupMXRecord("nope.test", "127.0.0.1:" + std::to_string(dns.port()), records, 20, 10),
            -1);
  EXPECT_TRUE(records.empty());
  EXPECT_NE(home_.Log().find("DNS lookup for nope.test MX record failed!"), std::string::npos);
}

TEST_F(MxServerTest, FalseAnswersAreIgnored) {
  mail_testing::Peer dns;
  ASSERT_TRUE(dns.Start({"/usr/bin/python3", mail_testing::PeerScript("dns_peer.py"), "tricks"}));
  std::vector<MxRecord> records;
  // A result of 0 together with the log line below shows that a datagram was dropped and the
  // lookup still went on to the good answer.
  ASSERT_EQ(LookupMXRecord("example.test", "127.0.0.1:" + std::to_string(dns.port()), records, 20,
                           10),
            0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].host, "good.example.test");
  const std::string log = home_.Log();
  EXPECT_NE(log.find("Datagram that does not answer the query ignored"), std::string::npos);
}

TEST_F(MxServerTest, AMalformedAnswerGivesOne) {
  Bytes b = Head(1);
  const int at = static_cast<int>(b.size()) + 14;
  MxRecordOf(b, 10, Pointer(at));
  std::string hex;
  char two[3];
  // The two id bytes are left out, because the lookup picks its own id and an answer carrying
  // 0x1234 would be taken for a stranger's.
  for (size_t i = 2; i < b.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    hex += two;
  }
  mail_testing::Peer dns;
  ASSERT_TRUE(
      dns.Start({"/usr/bin/python3", mail_testing::PeerScript("dns_peer.py"), "raw", hex}));
  std::vector<MxRecord> records;
  EXPECT_EQ(LookupMXRecord("example.test", "127.0.0.1:" + std::to_string(dns.port()), records, 20,
                           10),
            1);
  EXPECT_TRUE(records.empty());
}

TEST_F(MxServerTest, DnsmasqExchangersComeInPreferenceOrder) {
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) SKIP_OR_FAIL_WITHOUT_PEER() << "dnsmasq-base is not installed";
  const uint16_t port = testing_support::FreePort();
  testing_support::TempDir dir;
  plugin_testing::ChildProgram dnsmasq;
  // dnsmasq answers its MX lines last first: 20 comes before the two 10s.
  ASSERT_TRUE(dnsmasq.Start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-daemon",
                             "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                             "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
                             "--pid-file=", "--mx-host=example.test,127.0.0.3,10",
                             "--mx-host=example.test,127.0.0.2,10",
                             "--mx-host=example.test,127.0.0.4,20"},
                            dir / "dnsmasq.log"));
  std::vector<MxRecord> records;
  int result = 1;
  // The server may not be listening yet, and such a try gives 1, so it is repeated. Both 0 and -1
  // end the wait, which is why the result is checked again afterwards.
  ASSERT_TRUE(web_testing::WaitFor([&] {
    result = LookupMXRecord("example.test", "127.0.0.1:" + std::to_string(port), records, 20, 2);
    return result != 1;
  })) << testing_support::ReadFile(dir / "dnsmasq.log");
  EXPECT_EQ(result, 0);
  ASSERT_EQ(records.size(), 3u);
  // The two exchangers with preference 10 may come in either order, so their hosts are not
  // compared.
  EXPECT_EQ(records[0].preference, 10);
  EXPECT_EQ(records[1].preference, 10);
  EXPECT_EQ(records[2].preference, 20);
  EXPECT_EQ(records[2].host, "127.0.0.4");
}

TEST(GetNameServerList, TheOverrideSettingComesFirst) {
  relay_testing::RelayHome home;
  home.WriteTolvexIni("[TOLVEX]\r\nNameServerOverride=127.0.0.1:5300, 127.0.0.2\r\n");
  std::vector<std::string> servers;
  // Exactly the two entries are expected: the space after the comma is trimmed, the port stays
  // with its address, and no servers from elsewhere are added.
  EXPECT_EQ(GetNameServerList(servers), 2);
  EXPECT_EQ(servers, (std::vector<std::string>{"127.0.0.1:5300", "127.0.0.2"}));
}

}  // namespace
