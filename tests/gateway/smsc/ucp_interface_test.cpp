// The UCP interface against a UCP/EMI test SMSC on the plug-in's codec: login, submits with
// positive and negative acknowledgements and the reject list, the GSM, alphanumeric and UCS-2
// codings, and a login refused.
#include <gtest/gtest.h>

#include <string>

#include "ucp_cimd_test_support.h"
#include "ucp_test_smsc.h"

namespace {

using smsc_testing::CountOccurrences;
using testing_support::WaitFor;
using ucp_cimd_testing::LinkHome;
using ucp_testing::UcpTestSmsc;

class UcpLinkTest : public ::testing::Test {
 protected:
  UcpTestSmsc smsc_{"4471", "secret"};
  LinkHome h_{"UCP - "};
};

TEST_F(UcpLinkTest, LoginAndSubmitAreAcknowledged) {
  smsc_.Start();
  h_.Configure(smsc_.port(), "UserName=4471\nPassword=secret\n");
  h_.Queue("PhoneNumber=4477001\nSender=4412345\nData=Hello\n");
  h_.Start();
  ASSERT_TRUE(h_.WaitForOut("OK -- " + h_.name)) << h_.OutLog();
  ASSERT_EQ(smsc_.logins(), 1);
  const ulvane::Frame login = smsc_.Logins().at(0);
  EXPECT_EQ(login.At(ulvane::k60STYP), "1");
  EXPECT_EQ(login.At(ulvane::k60PWD), "736563726574");  // "secret" in IRA
  const ulvane::Frame submit = smsc_.Submits().at(0);
  EXPECT_EQ(submit.At(ulvane::kAdC), "4477001");
  EXPECT_EQ(submit.At(ulvane::kOAdC), "4412345");
  EXPECT_EQ(submit.At(ulvane::kMT), "3");
  EXPECT_EQ(submit.At(ulvane::kMsg), "48656C6C6F");
  EXPECT_TRUE(WaitFor([&] { return h_.QueuedFiles() == 0; }));
}

TEST_F(UcpLinkTest, TextsAndSendersAreCodedAsUcpDescribes) {
  std::string gsm160;
  const std::string pattern = "@\xC2\xA3$_abcXYZ 0123456789.";  // @ £ $ _ and plain characters
  while (gsm160.size() < 400) gsm160 += pattern;
  // Cut at 160 characters (the pattern's £ is two bytes).
  std::string cut;
  size_t characters = 0;
  for (size_t i = 0; i < gsm160.size() && characters < 160; ++characters) {
    const size_t width = (static_cast<unsigned char>(gsm160[i]) == 0xC2) ? 2 : 1;
    cut += gsm160.substr(i, width);
    i += width;
  }
  struct Case {
    std::string recipient, sender, text;
    std::string mt, otoa;
  } cases[] = {
      {"4477011", "4412345", cut, "3", ""},
      {"4477012", "Zorvat", "alpha sender", "3", "5039"},
      {"4477013", "4412345", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "4", ""},
  };
  smsc_.Start();
  h_.Configure(smsc_.port(), "UserName=4471\nPassword=secret\n");
  for (const Case& c : cases)
    h_.Queue("PhoneNumber=" + c.recipient + "\nSender=" + c.sender + "\nData=" + c.text + "\n");
  h_.Start();
  ASSERT_TRUE(h_.WaitForOut("OK -- " + h_.name, 3)) << h_.OutLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipient);
    bool seen = false;
    for (const ulvane::Frame& f : smsc_.Submits()) {
      if (f.At(ulvane::kAdC) != c.recipient) continue;
      seen = true;
      EXPECT_EQ(f.At(ulvane::kMT), c.mt);
      EXPECT_EQ(f.At(ulvane::kOTOA), c.otoa);
      const std::string sender = c.otoa == "5039"
                                     ? ulvane::DecodeAlphanumericAddress(f.At(ulvane::kOAdC))
                                     : f.At(ulvane::kOAdC);
      EXPECT_EQ(sender, c.sender);
      if (c.mt == "3") {
        EXPECT_EQ(ulvane::DecodeIraText(f.At(ulvane::kMsg)), c.text);
        if (c.text == cut) {
          EXPECT_EQ(f.At(ulvane::kMsg).size(), 320u);
        }
      } else {
        std::string udh, octets;
        int dcs = -1;
        ASSERT_TRUE(ulvane::DecodeXSer(f.At(ulvane::kXSer), udh, dcs));
        EXPECT_EQ(dcs, 8);
        ASSERT_TRUE(ulvane::FromHex(f.At(ulvane::kMsg), octets));
        EXPECT_EQ(f.At(ulvane::kNB), std::to_string(octets.size() * 8));
        EXPECT_EQ(ulvane::Ucs2ToUtf8(octets), c.text);
      }
    }
    EXPECT_TRUE(seen);
  }
}

TEST_F(UcpLinkTest, NegativeAcknowledgementsFailAtOnceOrRetry) {
  struct Case {
    const char* recipient;
    int code;
    bool permanent;
  } cases[] = {
      {"4477021", 24, true},   // in UCPRejectErrorCodes: message too long
      {"4477022", 5, false},   // call barring active: tried again later
  };
  smsc_.submit_handler = [&](const ulvane::Frame& f) {
    for (const Case& c : cases)
      if (f.At(ulvane::kAdC) == c.recipient) return c.code;
    return 0;
  };
  smsc_.Start();
  h_.Configure(smsc_.port(), "UserName=4471\nPassword=secret\n",
               "UCPRejectErrorCodes=24,26\nRetryMaxAttempts=5\n");
  for (const Case& c : cases) h_.Queue(std::string("PhoneNumber=") + c.recipient + "\nData=x\n");
  h_.Start();
  ASSERT_TRUE(h_.WaitForOut("Retry Pending")) << h_.OutLog();
  ASSERT_TRUE(WaitFor([&] { return h_.QueuedFiles() == 1; })) << h_.OutLog();
  h_.Stop();
  const std::string log = h_.OutLog();
  for (const Case& c : cases) {
    size_t submits = 0;
    for (const ulvane::Frame& f : smsc_.Submits())
      if (f.At(ulvane::kAdC) == c.recipient) ++submits;
    const std::string retry = std::string(",") + c.recipient + ",Retry Pending";
    if (c.permanent) {
      EXPECT_EQ(submits, 1u) << log;
      EXPECT_EQ(CountOccurrences(log, retry), 0) << log;
      EXPECT_NE(log.find(std::string(",") + c.recipient + ",Message too long"), std::string::npos)
          << log;
    } else {
      EXPECT_GE(CountOccurrences(log, retry), 1) << log;
    }
  }
}

TEST_F(UcpLinkTest, WrongPasswordIsALoginFailure) {
  smsc_.Start();
  h_.Configure(smsc_.port(), "UserName=4471\nPassword=wrong\n");
  h_.Queue("PhoneNumber=4477001\nData=never\n");
  h_.Start();
  ASSERT_TRUE(h_.WaitForOut(",System,," + h_.name +
                            ",UCP Failure -- Unable to login to UCP server with specified "
                            "parameters:  Authentication failure"))
      << h_.OutLog();
  h_.Stop();
  EXPECT_EQ(smsc_.SubmitCount(), 0u);
  EXPECT_EQ(h_.QueuedFiles(), 1);
}

}  // namespace
