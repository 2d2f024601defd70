// Submitter identification in process: MSISDN header forms, number completion, trusted
// gateways and the internal account's local-only rule.
#include "relay/mm1/submitter_identity.h"

#include <gtest/gtest.h>

#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_settings.h"
#include "runtime/loopback_password.h"

namespace {

using relay_testing::RelayHome;

// Each case writes its own settings and sends one header. The header names to look for come from
// the call, and the absent first name must not stop the search for the second.
TEST(MsisdnHeader, FormsTable) {
  RelayHome home;
  struct Case {
    std::string settings;
    std::string header;
    std::string number;  // empty: none found
  };
  // The Nokia form wants an address, a comma and then the number; reversed order, two addresses or
  // a lone number find nothing. In the Ericsson form the part after the space is hexadecimal text,
  // so 2B3434 gives "+44", and a value without such a part is taken as it is. The prefix rule 0:44
  // turns 07700 into 447700, and "9:" with nothing behind it just drops the 9.
  const Case cases[] = {
      {"", "X-MSISDN: 447700\r\n", "447700"},
      {"MSISDNHeaderNokiaFormat=Yes\r\n", "X-MSISDN: 10.0.0.1,447700\r\n", "447700"},
      {"MSISDNHeaderNokiaFormat=Yes\r\n", "X-MSISDN: 447700,10.0.0.1\r\n", ""},
      {"MSISDNHeaderNokiaFormat=Yes\r\n", "X-MSISDN: 10.0.0.1,10.0.0.2\r\n", ""},
      {"MSISDNHeaderNokiaFormat=Yes\r\n", "X-MSISDN: 447700\r\n", ""},
      {"MSISDNHeaderEricssonFormat=Yes\r\n", "X-MSISDN: 10.0.0.1 2B3434\r\n", "+44"},
      {"MSISDNHeaderEricssonFormat=Yes\r\n", "X-MSISDN: 447700\r\n", "447700"},
      {"MSISDNHeaderPrefixConvert=0:44, 9:\r\n", "X-MSISDN: 07700\r\n", "447700"},
      {"MSISDNHeaderPrefixConvert=0:44, 9:\r\n", "X-MSISDN: 97700\r\n", "7700"},
      // Only at the start of a line: a value naming the header does not count.
      {"", "X-Other: X-MSISDN: 1\r\nx-msisdn: 2\r\n", "2"},
      {"", "X-Other: 1\r\n", ""},
  };
  for (const Case& c : cases) {
    home.WriteTolvexIni("[TOLVEX]\r\nMSISDNHeader=X-MSISDN\r\n" + c.settings);
    // Starts with old content so that a failed search is seen to clear it, not leave it standing.
    std::string out = "stale";
    const std::string request = "POST / HTTP/1.1\r\n" + c.header + "\r\n";
    EXPECT_EQ(ParseMsisdnHeader(request, "X-Absent, X-MSISDN", out, 101), !c.number.empty())
        << c.header;
    EXPECT_EQ(out, c.number) << c.settings << c.header;
  }
}

TEST(MsisdnHeader, InternationalNumbers) {
  RelayHome home;
  home.WriteTolvexIni("[TOLVEX]\r\nMSISDNHeaderDefaultCountryCode=+44\r\n");
  // With country code 44 all four spellings meet in one number: the 0 of 07700 gives way to 44,
  // 447700 only gains the plus, 0447700 loses its 0, and 7700 gets the code in front.
  for (const char* in : {"07700", "447700", "0447700", "7700"}) {
    std::string number = in;
    MakeInternationalNumber(number);
    EXPECT_EQ(number, "+447700") << in;
  }
  // A leading plus means the number is already complete, so it stays even with another country
  // code.
  std::string kept = "+12345";
  MakeInternationalNumber(kept);
  EXPECT_EQ(kept, "+12345");
}

TEST(MsisdnHeader, TrustedGateways) {
  RelayHome home;
  home.WriteTolvexIni("[TOLVEX]\r\nMSISDNHeaderGateways=10.0.0.*; 192.168.1.5\r\n");
  EXPECT_TRUE(IsTrustedMsisdnSource("10.0.0.77"));
  EXPECT_TRUE(IsTrustedMsisdnSource("192.168.1.5"));
  // This machine gets no special standing: it is believed only if the list covers it. Without the
  // setting, as checked next, the gateway believed before is not believed either.
  EXPECT_FALSE(IsTrustedMsisdnSource("127.0.0.1"));
  home.WriteTolvexIni("[TOLVEX]\r\n");
  EXPECT_FALSE(IsTrustedMsisdnSource("10.0.0.77"));
}

TEST(Identify, InternalAccountOnlyFromThisMachine) {
  RelayHome home;
  // Here each peer may name a number by header, and each request does. The internal account must
  // still depend on the password in the path and the local peer alone.
  home.WriteTolvexIni("[TOLVEX]\r\nMSISDNHeader=X-MSISDN\r\nMSISDNHeaderGateways=*.*.*.*\r\n");
  const std::string secret = GetLoopbackPassword();
  // With an empty password, the last case, which sends none, would be the correct one.
  ASSERT_FALSE(secret.empty());
  struct Case {
    std::string path;
    std::string peer;
    bool internal;
  };
  const Case cases[] = {
      {"/localsystem=" + secret + "?opt=1", "127.0.0.1", true},
      {"/LOCALSYSTEM=" + secret, "127.0.0.1", true},
      {"/localsystem=" + secret, "10.0.0.9", false},
      {"/localsystem=wrong", "127.0.0.1", false},
      {"/localsystem=", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    RelayRequest req;
    req.peer = c.peer;
    req.request = "POST " + c.path + " HTTP/1.1\r\nX-MSISDN: 4477002\r\n\r\n";
    req.header_length = req.request.size();
    SubmitterIdentity id;
    // Order matters: the path's credentials go into id first, and IdentifySubmitter then works on
    // that same id.
    ParseSubmitPath(req, id);
    IdentifySubmitter(req, 0x90, id);
    EXPECT_EQ(id.internal, c.internal) << c.path << " from " << c.peer;
    if (!c.internal) continue;
    EXPECT_TRUE(id.identified);
    EXPECT_EQ(id.submitted_by, "LocalSystem");
    EXPECT_TRUE(id.account.empty());
  }
}

TEST(SubmitPath, PrefixesCredentialsAndOptions) {
  struct Case {
    std::string line;
    bool mm1;
    bool eaif;
    std::string user;
    std::string password;
    std::vector<std::string> options;
  };
  // Prefixes match in either case and are removed before user and password are split at "=". A
  // full address loses its scheme and host, and the password ends at the next slash, so x=y/z
  // gives "x" and "y". Options are split at "&" and then decoded.
  const Case cases[] = {
      {"POST /mm1/u1=p1?a=1&b=%41%2 HTTP/1.1",
       true,
       false,
       "u1",
       "p1",
       {"a=1", "b=A2"}},  // a bad escape loses its "%"
      {"POST /mm1 HTTP/1.1", true, false, "", "", {}},
      {"POST /EAIF/vasp HTTP/1.1", false, true, "vasp", "", {}},
      {"POST /eaif HTTP/1.1", false, true, "", "", {}},
      {"POST http://relay/x=y/z HTTP/1.1", false, false, "x", "y", {}},
  };
  for (const Case& c : cases) {
    RelayRequest req;
    req.request = c.line + "\r\n\r\n";
    req.header_length = req.request.size();
    SubmitterIdentity id;
    ParseSubmitPath(req, id);
    EXPECT_EQ(id.mm1_path, c.mm1) << c.line;
    EXPECT_EQ(id.eaif_path, c.eaif) << c.line;
    EXPECT_EQ(id.user_name, c.user) << c.line;
    EXPECT_EQ(id.password, c.password) << c.line;
    EXPECT_EQ(id.query_options, c.options) << c.line;
  }
  // Basic credentials come before the path's.
  RelayRequest req;
  req.request = "POST /a=b HTTP/1.1\r\nAuthorization: Basic dTI6cDI=\r\n\r\n";
  req.header_length = req.request.size();
  SubmitterIdentity id;
  ParseSubmitPath(req, id);
  EXPECT_EQ(id.user_name, "u2");
  EXPECT_EQ(id.password, "p2");
}

}  // namespace
