// The accounting callbacks against python's http.server.
#include "relay/core/relay_accounting.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "http/request_parameters.h"
#include "plugins/plugin_test_support.h"
#include "relay/core/accounting_test_server.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_http.h"
#include "support/test_support.h"

namespace {

using relay_testing::Logged;
using relay_testing::RelayHome;

// A test points the relay at a URL with Tolvex, makes a callback and compares what the server
// logged. Requests hands out the requests since its previous call, so each check counts from zero.
// Answer sets the reply for the requests that follow. If the server does not start, the assertion
// in SetUp keeps the test body from running.
class RelayAccounting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    base_ = server_.base();
    Tolvex("MMSAccountingURL=" + base_ + "\r\n");
  }
  void TearDown() override {
    // The pools outlive server_, so connections to it must be closed before the next test starts
    // its own server.
    MmsAccountingKeepAlivePool().CloseAll();
    SmsAccountingKeepAlivePool().CloseAll();
  }
  // A new URL starts without the connections kept for the previous one.
  void Tolvex(const std::string& lines) {
    MmsAccountingKeepAlivePool().CloseAll();
    // The whole file is replaced, so settings from an earlier call are gone. A test that adds a
    // setting has to repeat MMSAccountingURL with it.
    home_.WriteTolvexIni("[TOLVEX]\r\n" + lines);
  }
  void Answer(const std::string& text) { server_.Answer(text); }
  std::vector<Logged> Requests() { return server_.Requests(); }
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  static std::string Enc(std::string_view v) { return UrlEncodeValue(v); }
  // No server listens on the port, so a callback to this URL fails at connecting instead of
  // getting an answer.
  std::string DeadUrl() {
    return "http://127.0.0.1:" + std::to_string(plugin_testing::FreePort()) + "/acct";
  }

  RelayHome home_;
  relay_testing::AccountingServer server_;
  std::string base_;
};

TEST_F(RelayAccounting, PreAuthRequestAndAnswers) {
  std::string text;
  // The suffixes are taken off for To. VASP lists the routes by position, R for the first
  // recipient and nothing for the PLMN one, which gives "R,".
  EXPECT_EQ(MmsAccountingPreAuth("MMSSend", "+447700900001",
                                 "+447700900002/TYPE=VASP:R,+447700900003/TYPE=PLMN", 1, 300, "",
                                 nullptr, &text),
            1);
  std::vector<Logged> got = Requests();
  ASSERT_EQ(got.size(), 1u);
  const std::string& t = got[0].target;
  EXPECT_EQ(t.rfind("/acct?PreAuth=Yes&Type=MMSSend&From=" + Enc("+447700900001") +
                        "&To=" + Enc("+447700900002,+447700900003") + "&VASP=" + Enc("R,") +
                        "&MsgCount=1&Size=300",
                    0),
            0u)
      << t;

  // A VASP account reports the address it gave and its name; a URL with a query gets "&".
  Tolvex("MMSAccountingURL=" + base_ + "?k=1\r\n");
  // From is the address passed as the sixth argument, without its suffix, and VASPIN is the name
  // behind "VASP:". No recipient has a VASP route and the size is 0, so the VASP and Size
  // parameters are both left out.
  EXPECT_EQ(MmsAccountingPreAuth("MMSSend", "VASP:acct", "+447700900002/TYPE=PLMN", 2, 0,
                                 "+447700900009/TYPE=PLMN", nullptr, &text),
            1);
  got = Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/acct?k=1&PreAuth=Yes&Type=MMSSend&From=" + Enc("+447700900009") +
                               "&VASPIN=acct&To=" + Enc("+447700900002") + "&MsgCount=2");

  struct Case {
    const char* answer;
    int result;
    const char* text;
  };
  // The answer is read without regard to case. The reject text ends at the line break, so "more"
  // is not part of it, and a denial without a text gets the standard one.
  const Case cases[] = {
      {"PreAuth=Deny RejectMessage=Nope\r\nmore", 0, "Nope"},
      {"preauth=deny", 0, "Message rejected"},
      {"PreAuth=Yes", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Answer(c.answer);
    // Cleared in each round, so that the denial text of the previous case cannot be taken for this
    // one's.
    text.clear();
    EXPECT_EQ(MmsAccountingPreAuth("MMSSend", "+447700900001", "+447700900002/TYPE=PLMN", 1, 0, "",
                                   nullptr, &text),
              c.result);
    EXPECT_EQ(text, c.text);
  }
  Tolvex("MMSAccountingURL=" + DeadUrl() + "\r\n");
  // An unreachable server counts as a denial: the result is 0 with the same text as a denial that
  // gives no reason.
  EXPECT_EQ(MmsAccountingPreAuth("MMSSend", "+447700900001", "+447700900002/TYPE=PLMN", 1, 0, "",
                                 nullptr, &text),
            0);
  EXPECT_EQ(text, "Message rejected");
}

TEST_F(RelayAccounting, DeniedRecipientsRefuseWithoutAsking) {
  // Runs without and with an accounting URL, because DENY has to refuse in both. "set" is just a
  // marker; the real address comes from base_.
  for (const char* url : {"", "set"}) {
    SCOPED_TRACE(url);
    Tolvex(*url ? "MMSAccountingURL=" + base_ + "\r\n" : "");
    std::string text;
    // The list is refused at its first DENY entry, so the text names +447700900004 and not the
    // later +447700900005. The "CC: " in front is not part of the reported number.
    EXPECT_EQ(PreAuthRecipientList("MMSSend", "+447700900001",
                                   {"TO: +447700900002/TYPE=PLMN", "CC: +447700900004/TYPE=DENY",
                                    "BCC:+447700900005/TYPE=DENY"},
                                   1, 0, "", nullptr, &text),
              0);
    EXPECT_EQ(text, "Unsupported recipient - +447700900004");
    EXPECT_EQ(MmsAccountingPreAuth("MMSSend", "+447700900001", "+447700900004/type=deny", 1, 0, "",
                                   nullptr, &text),
              0);
    EXPECT_EQ(text, "Unsupported recipient - +447700900004");
    // Here the recipients arrive joined in one string, and the refusal names no number. The single
    // recipient above is named.
    EXPECT_EQ(MmsAccountingPreAuth("MMSSend", "+447700900001",
                                   "+447700900002/TYPE=PLMN,+447700900004/TYPE=DENY", 1, 0, "",
                                   nullptr, &text),
              0);
    EXPECT_EQ(text, "Unsupported recipient");
    EXPECT_TRUE(Requests().empty());
  }
  // The prefixes go before the list is asked.
  std::string text;
  // "TO: " goes together with its blank, but "D-TO:" is not one of the removed prefixes and
  // reaches the server as part of the list.
  EXPECT_EQ(PreAuthRecipientList("MMSSend", "+447700900001",
                                 {"TO: +447700900002/TYPE=PLMN", "D-TO:+447700900003/TYPE=PLMN"}, 1,
                                 0, "", nullptr, &text),
            1);
  std::vector<Logged> got = Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(Has(got[0].target, "&To=" + Enc("+447700900002,D-TO:+447700900003") + "&"))
      << got[0].target;
}

TEST_F(RelayAccounting, EventsShareOneKeptConnection) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    // Tolvex closes the pool before it writes the setting, so the second round cannot take over
    // the connection kept by the first.
    Tolvex("MMSAccountingURL=" + base_ + "\r\nAccountingKeepAlive=" + (keep ? "Yes" : "No") +
           "\r\n");
    for (int i = 0; i < 3; ++i) {
      MmsAccountingCallback("MMSSend", "+447700900001", "+447700900002/TYPE=PLMN",
                            "20270615/12/0000ABCD", 0, "", "", nullptr);
    }
    std::vector<Logged> got = Requests();
    ASSERT_EQ(got.size(), 3u);
    std::set<std::string> ports;
    // The client's port identifies the connection: three requests from one port shared it, three
    // ports mean a new connection for each.
    for (const Logged& l : got) ports.insert(l.port);
    EXPECT_EQ(ports.size(), keep ? 1u : 3u);
    EXPECT_EQ(got[0].target, "/acct?Type=MMSSend&From=" + Enc("+447700900001") +
                                 "&To=" + Enc("+447700900002") + "&MessageID=20270615/12/0000ABCD");
  }
}

TEST_F(RelayAccounting, ExtraHeadersAndOutboundEvents) {
  // The names are trimmed and compared without regard to case, so " X-Msisdn " finds X-MSISDN in
  // the request. The parameter takes the spelling of the setting. X-Other is not in the request
  // and therefore adds no parameter.
  Tolvex("MMSAccountingURL=" + base_ + "\r\nAccountingExtraHeaders= X-Msisdn , X-Other\r\n");
  const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\nX-MSISDN: 447700900001\r\n\r\n";
  MmsAccountingCallback("MMSRetrieve", "", "", "20270615/12/0000ABCD", 77, "", "", &request);
  std::vector<Logged> got = Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target,
            "/acct?Type=MMSRetrieve&MessageID=20270615/12/0000ABCD&Size=77&X-Msisdn=447700900001");

  // The relay's own host name is cut off the message id, while the id of another host in the next
  // call keeps its "@elsewhere" part.
  MmsAccountingOut("+447700900001", "+447700900002/TYPE=VASP:R",
                   "20270615/12/0000ABCD@" + GetHostName(), 5, "R");
  MmsAccountingOutFailed("+447700900001", "x@y", "id@elsewhere.example", 0, "R");
  got = Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/acct?Type=MMSOut&From=" + Enc("+447700900001") + "&VASP=R&To=" +
                               Enc("+447700900002") + "&MessageID=20270615/12/0000ABCD&Size=5");
  EXPECT_TRUE(Has(got[1].target, "Type=MMSOutFailed&") && Has(got[1].target, "id@elsewhere"));
  // The switch turns off the MMSOut event even though a working URL is set.
  Tolvex("MMSAccountingURL=" + base_ + "\r\nMMSAccountingEnableMMSOut=No\r\n");
  MmsAccountingOut("+447700900001", "+447700900002", "id", 0, "R");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(RelayAccounting, SmsPreAuthFailsClosed) {
  // Set straight in the settings record, not through TOLVEX.INI. RelayHome resets the record when
  // the test ends, so the URL does not reach other tests.
  RelaySettingsRecord().sms_accounting_url = base_;
  std::string text;
  EXPECT_EQ(SmsAccountingPreAuth("SMSSend", "u1", "+447700900002", 1, &text), 1);
  SmsAccountingCallback("SMSSend", "u1", "+447700900002", "m1");
  std::vector<Logged> got = Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target,
            "/acct?PreAuth=Yes&Type=SMSSend&From=u1&To=" + Enc("+447700900002") + "&MsgCount=1");
  EXPECT_EQ(got[1].target,
            "/acct?Type=SMSSend&From=u1&To=" + Enc("+447700900002") + "&MessageID=m1");
  // A denial without a text gets the SMS wording, which differs from the "Message rejected" of the
  // MMS side.
  Answer("PreAuth=Deny");
  EXPECT_EQ(SmsAccountingPreAuth("SMSSend", "u1", "+447700900002", 1, &text), 0);
  EXPECT_EQ(text, "Quota exceeded for account");
  // Without this, a connection kept from the calls above could still be in the pool when the URL
  // changes to the dead one.
  SmsAccountingKeepAlivePool().CloseAll();
  RelaySettingsRecord().sms_accounting_url = DeadUrl();
  text.clear();
  EXPECT_EQ(SmsAccountingPreAuth("SMSSend", "u1", "+447700900002", 1, &text), 0);
  EXPECT_EQ(text, "Quota exceeded for account");
  // Without a URL there is nobody to ask and the message is allowed. The refusal on failure
  // applies when a URL is set but cannot be reached.
  RelaySettingsRecord().sms_accounting_url.clear();
  EXPECT_EQ(SmsAccountingPreAuth("SMSSend", "u1", "+447700900002", 1, &text), 1);
}

}  // namespace
