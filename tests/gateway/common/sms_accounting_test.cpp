// The accounting callbacks against a scripted accounting server on 127.0.0.1: answers and their
// codes, the request items in order, the kept-alive connection, a server that is down or
// silent, route checks, the allowed rewrites, recipient lists and the notifications.
#include "gateway/common/sms_accounting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "http/request_parameters.h"
#include "quendal/ini_access.h"
#include "support/web_test_support.h"

namespace {

using testing_support::WriteFile;
using web_testing::DebugHome;
using web_testing::OkResponse;
using web_testing::Reply;
using web_testing::ScriptedHttpServer;
using web_testing::WaitFor;

// Runs the accounting calls against a local scripted server and checks both directions: the query
// a call sends, and what the answer does to the result code and the caller's strings. A typical
// test starts the server with Serve, sets the body with Answer, makes the call and reads the
// recorded request through LastQuery. Messages and outputs hold pointers to the test's own
// strings, which is how a rewrite becomes visible. Settings, the INI cache and kept connections
// are shared state, so the fixture resets them around each test.
std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// The query of a recorded request ("GET /acct?<query> HTTP/1.1").
std::string Query(const std::string& request) {
  std::string line = RequestLine(request);
  // For "GET /acct?PreAuth=Yes HTTP/1.1" start is 9 and end is 21, so the 11 characters from
  // position 10 are returned: "PreAuth=Yes". A request without a question mark gives an empty
  // string.
  size_t start = line.find('?');
  size_t end = line.rfind(" HTTP/");
  return start == std::string::npos ? "" : line.substr(start + 1, end - start - 1);
}

class SmsAccountingTest : public ::testing::Test {
 protected:
  // Connections left open by an earlier test are closed first, because the keep-alive test counts
  // them. The accounting URL is not set here: a test gets it from Serve or sets it itself.
  void SetUp() override {
    CloseAllAccountingKeepAlives();
    SMSIniSetFilename(home_.dir() / "PARLEN.INI");
    SetParlen("");
    Settings().accounting_keep_alive = true;
    Settings().use_route_queues = false;
  }
  // Runs before the members are destroyed, so kept connections are closed while the server still
  // exists. The timeout is reset because the silent-server test shortens it to one second.
  void TearDown() override {
    CloseAllAccountingKeepAlives();
    SetAccountingTimeoutForTests(0);
  }
  // The keys land inside [PARLEN], ahead of the route's own section, so each must end with a line
  // break or the next section header would join its line. The flush makes later reads see the
  // rewritten file instead of cached values.
  void SetParlen(const std::string& keys) {
    WriteFile(home_.dir() / "PARLEN.INI", "[PARLEN]\r\nModem1=SMPP - one\r\nModem2=UCP - two\r\n" +
                                              keys + "[SMPP - one]\r\nRouteName=fast\r\n");
    SMSIniFlushCache();
  }
  // Starts a server answering every request with the current body, connections kept open.
  void Serve() {
    // The lock is needed because the test may change the body through Answer while the server is
    // serving. Calling Serve again replaces the server, so the recorded requests and the
    // connection count start from zero.
    server_ = std::make_unique<ScriptedHttpServer>([this](const std::string&, int) {
      std::lock_guard<std::mutex> lock(body_lock_);
      return Reply{OkResponse(body_), false};
    });
    Settings().sms_accounting_url = server_->base() + "/acct";
  }
  // The body stays in force for later requests until it is changed, and it may be set before or
  // after Serve. Before the first call it is empty, which the pre-authorization accepts.
  void Answer(const std::string& body) {
    std::lock_guard<std::mutex> lock(body_lock_);
    body_ = body;
  }
  std::string LastQuery() const {
    std::vector<std::string> requests = server_->requests();
    return requests.empty() ? "<none>" : Query(requests.back());
  }

  DebugHome home_;
  std::mutex body_lock_;
  std::string body_;
  // Declared last and so destroyed first, while the body and the lock used by its handler are
  // still there.
  std::unique_ptr<ScriptedHttpServer> server_;
};

TEST_F(SmsAccountingTest, AnswersGiveTheirCodesAndTexts) {
  struct Case {
    const char* body;
    int result;
    const char* error;
  };
  // A denial gives 88, while a nonzero error code is returned as the number itself: 0x45 is 69 and
  // 0x0B is 11. A zero code does not cancel a denial beside it. Keys match in either case, and a
  // blank before or a semicolon after the number is skipped. A reject message ends at "<br>" or
  // the line end and loses leading blanks but keeps trailing ones.
  const Case cases[] = {
      {"PreAuth=Deny", 88, "Request rejected by accounting callback"},
      {"SMPPErrorCode=0x45", 69, "Request rejected by accounting callback"},
      {"SMPPErrorCode=0x0B\r\n", 11, "Request rejected by accounting callback"},
      {"SMPPErrorCode=0\r\nPreAuth=Deny\r\n", 88, "Request rejected by accounting callback"},
      {"SMPPErrorCode=0", 0, ""},
      {"", 0, ""},
      {"PreAuth=Yes&Balance=12", 0, ""},
      {"smpperrorcode= 20;", 20, "Request rejected by accounting callback"},
      {"PreAuth=Deny\r\nRejectMessage=Out of credit<br>Call us\r\n", 88, "Out of credit"},
      {"SMPPErrorCode=0x58 RejectMessage=  Busy  \r\n", 88, "Busy  "},
  };
  Serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(c.body);
    std::string recipient = "+447700900123";
    SmsAccountingMessage message;
    message.account = "alice";
    message.recipient = &recipient;
    // Starts non-empty so that the accepted cases prove the text is cleared, not just left alone.
    std::string error = "stale";
    EXPECT_EQ(SMSAccountingPreAuth("SMSSend", message, 1, {nullptr, nullptr, nullptr, &error}),
              c.result);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(SmsAccountingTest, PreAuthRequestHoldsTheItemsInOrder) {
  Serve();
  // The URL already has a query, so the items must be joined to it with an ampersand, not a second
  // question mark.
  Settings().sms_accounting_url = server_->base() + "/acct?key=k1";
  // The line break must arrive percent-encoded; sent raw, it would end the request line and turn
  // the rest into a header of its own.
  std::string recipient = "+44 77\r\nX-Injected: 1";
  std::string sender = "Shop";
  std::string service_type = "WAP";
  std::string validity = "60";
  // Only options with both a name and a value are sent, so the third and fourth drop out. The
  // prefix matches in either case and is passed on as written, and the blank before "x y" is
  // trimmed.
  std::string options = "SMPPOption_a=1;smppoption_b= x y;SMPPOption_=5;SMPPOption_c=";
  SmsAccountingMessage message;
  message.account = "alice";
  message.recipient = &recipient;
  message.submit_address = "127.0.0.1";
  message.sender = &sender;
  message.binary = true;
  // Both numbers go out as upper-case hexadecimal without a prefix, here 7F and F5.
  message.pid = 0x7F;
  message.dcs = 0xF5;
  message.udh = "050003010201";
  message.data = "0102FF";
  message.receipt_requested = true;
  message.accounting_info = "dept 1";
  message.requested_route = "fast";
  message.smpp_options = &options;
  message.validity = &validity;
  message.service_type = &service_type;
  EXPECT_EQ(SMSAccountingPreAuth("SMSSend", message, 2, {}), 0);
  EXPECT_EQ(LastQuery(),
            "key=k1&PreAuth=Yes&Type=SMSSend&From=alice&To=" + UrlEncodeValue(recipient) +
                "&MsgCount=2&SubmitIP=127.0.0.1&SMSCRoute=fast&Sender=Shop&Binary=1&PID=7F&DCS=F5"
                "&UDH=050003010201&ServiceType=WAP&Validity=60&Data=0102FF&ReceiptRequested=Yes"
                "&AcctInfo=dept%201&SMPPOption_a=1&smppoption_b=x%20y");
  EXPECT_EQ(LastQuery().find('\r'), std::string::npos);

  // Absent and empty items are left out; 7-bit and UCS-2 binary data go as text.
  SmsAccountingMessage bare;
  bare.account = "bob";
  bare.binary = true;
  bare.dcs = 0;
  // Characters are packed seven bits each, low bits first: the low seven bits of C8 are 48, "H";
  // its top bit and the low six bits of 32 make 65, "e". A coding of 0 is not sent as an item, and
  // neither is the binary mark.
  bare.data = "C8329BFD06";  // "Hello" in septets
  SMSAccountingPreAuth("SMSSend", bare, 1, {});
  EXPECT_EQ(LastQuery(), "key=k1&PreAuth=Yes&Type=SMSSend&From=bob&MsgCount=1&Text=Hello");
  bare.dcs = 0x08;
  // Two bytes for each character: 0048 is "H" and 0069 is "i". The coding goes out as 8, without a
  // leading zero.
  bare.data = "00480069";
  SMSAccountingPreAuth("SMSSend", bare, 1, {});
  EXPECT_EQ(LastQuery(), "key=k1&PreAuth=Yes&Type=SMSSend&From=bob&MsgCount=1&DCS=8&Text=Hi");
}

TEST_F(SmsAccountingTest, KeepAliveReusesOneConnectionForThreeCalls) {
  for (bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive ? "AccountingKeepAlive=Yes" : "AccountingKeepAlive=No");
    // Closes what the previous round kept open, so each round counts only its own connections.
    CloseAllAccountingKeepAlives();
    Settings().accounting_keep_alive = keep_alive;
    Serve();
    Answer("OK");
    SmsAccountingMessage message;
    message.account = "alice";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SMSAccountingPreAuth("SMSSend", message, 1, {}), 0);
    EXPECT_EQ(server_->requests().size(), 3u);
    EXPECT_EQ(server_->connections(), keep_alive ? 1 : 3);
  }
}

TEST_F(SmsAccountingTest, ServerDownOrSilentRefusesWithoutHanging) {
  // The port is bound and then released at the closing brace, which leaves an address where
  // nothing is expected to be listening.
  uint16_t port = 0;
  { platform::UniqueFd gone = web_testing::ListenLoopback(port); }
  Settings().sms_accounting_url = "http://127.0.0.1:" + std::to_string(port) + "/acct";
  SmsAccountingMessage message;
  message.account = "alice";
  std::string error;
  EXPECT_EQ(SMSAccountingPreAuth("SMSSend", message, 1, {nullptr, nullptr, nullptr, &error}), 88);
  // A search backwards from position 0 can only match at the start, so this is a prefix check; the
  // rest of the text depends on the failure.
  EXPECT_EQ(error.rfind("Error from Accounting Callback -- ", 0), 0u) << error;
  SMSAccountingCallback("SMSSend", message, {});  // a failed notification is ignored

  // A server that takes the request and never answers: refused once the time-out passes.
  std::atomic<bool> release{false};
  // The handler holds the request until the test releases it, or for ten seconds at most, so a
  // broken timeout cannot hang the run for good.
  ScriptedHttpServer silent([&](const std::string&, int) {
    WaitFor([&] { return release.load(); }, std::chrono::seconds(10));
    return Reply{"", true, true};
  });
  Settings().sms_accounting_url = silent.base() + "/acct";
  SetAccountingTimeoutForTests(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SMSAccountingPreAuth("SMSSend", message, 1, {nullptr, nullptr, nullptr, &error}), 88);
  // Five seconds lies between the one-second timeout and the ten seconds the handler would hold
  // on, so passing shows that the timeout ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(error.rfind("Error from Accounting Callback", 0), 0u) << error;
  // Lets the handler finish before the server goes out of scope; the flag was declared first and
  // so outlives it.
  release = true;
}

TEST_F(SmsAccountingTest, NoUrlAcceptsWithoutARequest) {
  Settings().sms_accounting_url.clear();
  SmsAccountingMessage message;
  message.account = "alice";
  std::string error = "x";
  // No server is running and a failed request would give 88, so 0 shows that the call was accepted
  // without one. The list form below follows the same rule.
  EXPECT_EQ(SMSAccountingPreAuth("SMSSend", message, 1, {nullptr, nullptr, nullptr, &error}), 0);
  StringList recipients = {"1", "2"};
  EXPECT_EQ(SMSAccountingPreAuthRecipients("SMSSend", message, recipients, 2, nullptr, nullptr,
                                           nullptr, &error),
            0);
}

TEST_F(SmsAccountingTest, RouteChargeUserDataAndOnlyConfiguredRoutes) {
  struct Case {
    const char* route_answer;
    const char* route;
  };
  // A route is known by its RouteName or by the name in a Modem key, compared without regard to
  // case and handed back as the answer spelled it. An unknown name does not refuse the message; it
  // only empties the route.
  const Case cases[] = {
      {"fast", "fast"}, {"smpp - ONE", "smpp - ONE"}, {"UCP - two", "UCP - two"}, {"nowhere", ""}};
  Serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route_answer);
    // The charge stops at the first blank, leaving "1.25", while the user data keeps its inner
    // blank and loses the trailing one.
    Answer(std::string("RouteCharge= 1.25 credits\r\nUserData=ref 42 \r\nSMSCRoute=") +
           c.route_answer + "\r\n");
    SmsAccountingMessage message;
    message.account = "alice";
    // The old value shows that an unknown route clears the string, not merely leaves it unset.
    std::string route = "old", charge, user_data;
    EXPECT_EQ(SMSAccountingPreAuth("SMSSend", message, 1, {&route, &charge, &user_data, nullptr}),
              0);
    EXPECT_EQ(route, c.route);
    EXPECT_EQ(charge, "1.25");
    EXPECT_EQ(user_data, "ref 42");
  }
  EXPECT_NE(home_.Log().find("SMSAccountingPreAuth:  Unknown smscRoute=nowhere"), std::string::npos)
      << home_.Log();
}

TEST_F(SmsAccountingTest, AllowedChangesRewriteTheTextsThatWerePassed) {
  Serve();
  struct Case {
    const char* answer_option;
    const char* options_after;
  };
  // Setting an option removes its old entry and appends the new one: taking a=1 out leaves
  // ";SMPPOption_b=2", and a=3 goes on the end. An empty value only removes, and an option not yet
  // in the list is simply appended.
  const Case cases[] = {{"SMPPOption_a=3", ";SMPPOption_b=2;SMPPOption_a=3"},
                        {"SMPPOption_a=", ";SMPPOption_b=2"},
                        {"SMPPOption_c = 9 ", "SMPPOption_a=1;SMPPOption_b=2;SMPPOption_c=9"}};
  for (bool allowed : {true, false}) {
    SetParlen(allowed ? "SMSAccountingAllowChanges=Yes\r\n" : "");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(allowed ? "allowed: " : "not allowed: ") + c.answer_option);
      Answer(std::string("ServiceType=WAP\r\nValidity=1440\r\nSender=NewShop\r\n") +
             c.answer_option + "\r\n");
      // The validity is empty but its address is passed, and that is enough for the answer to fill
      // it in.
      std::string service_type = "CMT", validity, sender = "Shop";
      std::string options = "SMPPOption_a=1;SMPPOption_b=2";
      SmsAccountingMessage message;
      message.account = "alice";
      message.service_type = &service_type;
      message.validity = &validity;
      message.sender = &sender;
      message.smpp_options = &options;
      EXPECT_EQ(SMSAccountingPreAuth("SMSSend", message, 1, {}), 0);
      EXPECT_EQ(service_type, allowed ? "WAP" : "CMT");
      EXPECT_EQ(validity, allowed ? "1440" : "");
      EXPECT_EQ(sender, allowed ? "NewShop" : "Shop");
      EXPECT_EQ(options, allowed ? c.options_after : "SMPPOption_a=1;SMPPOption_b=2");
    }
  }
  // A text the caller did not pass is neither sent nor rewritten.
  SetParlen("SMSAccountingAllowChanges=Yes\r\n");
  Answer("To=+4411\r\n");
  SmsAccountingMessage message;
  message.account = "alice";
  EXPECT_EQ(SMSAccountingPreAuth("SMSSend", message, 1, {}), 0);
  EXPECT_EQ(LastQuery().find("To="), std::string::npos);
}

TEST_F(SmsAccountingTest, RecipientListsInOneCallOrOneCallEach) {
  Serve();
  Answer("OK");
  SmsAccountingMessage message;
  message.account = "alice";

  // The list is sent as one comma-separated value with leading blanks dropped, and the given count
  // of 6 goes out unchanged.
  StringList three = {"+4410", "  +4411", "+4412"};
  EXPECT_EQ(SMSAccountingPreAuthRecipients("SMSSend", message, three, 6, nullptr, nullptr, nullptr,
                                           nullptr),
            0);
  EXPECT_EQ(LastQuery(),
            "PreAuth=Yes&Type=SMSSend&From=alice&To=%2B4410%2C%2B4411%2C%2B4412"
            "&MsgCount=6");

  StringList many;
  // With 101 recipients the To item is left out altogether and only the message count is sent.
  for (int i = 0; i < 101; ++i) StringListAdd(many, "+44" + std::to_string(1000 + i));
  EXPECT_EQ(SMSAccountingPreAuthRecipients("SMSSend", message, many, 101, nullptr, nullptr, nullptr,
                                           nullptr),
            0);
  EXPECT_EQ(LastQuery(), "PreAuth=Yes&Type=SMSSend&From=alice&MsgCount=101");

  // One call each, until one refuses; entry i of each list belongs to recipient i.
  SetParlen("SMSAccountingPreAuthPerRecip=Yes\r\nSMSAccountingAllowChanges=Yes\r\n");
  server_ = std::make_unique<ScriptedHttpServer>([](const std::string& request, int) {
    // The ampersand after the number makes the whole value match, so a longer number starting with
    // the same digits would not.
    if (request.find("To=%2B4410&") != std::string::npos)
      return Reply{OkResponse("RouteCharge=0.5\r\nTo=+4419\r\nSMSCRoute=fast\r\n"), false};
    if (request.find("To=%2B4411&") != std::string::npos)
      return Reply{OkResponse("UserData=u2\r\n"), false};
    return Reply{OkResponse("PreAuth=Deny\r\nRejectMessage=Barred\r\n"), false};
  });
  Settings().sms_accounting_url = server_->base() + "/acct";
  // Eight messages over four recipients makes two for each, which is the count the first request
  // must show.
  StringList four = {"+4410", "+4411", "+4412", "+4413"};
  StringList routes, charges, user_data;
  std::string error;
  EXPECT_EQ(SMSAccountingPreAuthRecipients("SMSSend", message, four, 8, &routes, &charges,
                                           &user_data, &error),
            88);
  EXPECT_EQ(error, "Barred");
  EXPECT_EQ(server_->requests().size(), 3u);  // the fourth is not asked
  EXPECT_NE(Query(server_->requests()[0]).find("&MsgCount=2"), std::string::npos);
  // The first recipient is rewritten in the caller's own list; the refused one and the one never
  // asked stay as they were.
  EXPECT_EQ(four, (StringList{"+4419", "+4411", "+4412", "+4413"}));
  // The refused recipient still gets an entry, and missing values are stored as empty strings, so
  // positions keep matching across the lists.
  EXPECT_EQ(routes, (StringList{"fast", "", ""}));
  EXPECT_EQ(charges, (StringList{"0.5", "", ""}));
  EXPECT_EQ(user_data, (StringList{"", "u2", ""}));
}

TEST_F(SmsAccountingTest, NotificationsReportTheEvent) {
  Serve();
  Answer("SMSCRoute=fast\r\nSender=Changed\r\nPreAuth=Deny\r\n");
  SetParlen("SMSAccountingAllowChanges=Yes\r\n");
  std::string recipient = "+4410";
  std::string sender = "Shop";
  SmsAccountingMessage message;
  message.account = "alice";
  message.recipient = &recipient;
  message.sender = &sender;
  message.data = "Hi there";
  message.accounting_info = "a1";
  SmsAccountingEvent event;
  event.message_id = "0000ABCD";
  event.smsc_message_id = "m1";
  event.receipt_message_id = "r1";
  event.receipt_message_id_orig = "R-1";
  event.interface_name = "SMPP - one";
  event.status = "OK";
  event.route_charge = "0.5";
  event.user_data = "u";
  std::string route;
  // The route is the event's one output, so the answer can change it although the other fields are
  // only reported.
  event.route = &route;
  SMSAccountingCallback("SMSSend", message, event);
  EXPECT_EQ(LastQuery(),
            "Type=SMSSend&From=alice&To=%2B4410&MessageID=0000ABCD&Sender=Shop&Text=Hi%20there"
            "&SMSCMsgId=m1&SMSCReceiptMsgId=r1&SMSCReceiptMsgIdOrig=R-1&SMSCName=SMPP%20-%20one"
            "&Status=OK&AcctInfo=a1&RouteCharge=0.5&UserData=u");
  EXPECT_EQ(route, "fast");
  EXPECT_EQ(sender, "Changed");  // the refusal keys mean nothing here

  // With route queues on and a route asked for, the answer's route is not taken.
  Settings().use_route_queues = true;
  message.requested_route = "fast";
  // Differs from the answer's "fast", so an overwrite would show.
  route = "kept";
  SMSAccountingCallback("SMSSend", message, event);
  EXPECT_EQ(route, "kept");

  // Put back because the notifications above changed it, and the report must start from a known
  // value.
  sender = "Shop";
  // The last text is split at the dashes: "Retry Pending" becomes the status and "UCP - two" the
  // SMSC name. The empty argument adds no item, and the requested route is sent because it was set
  // above.
  SMSAccountingCallbackOut("SMSOut", message, "0000ABCD", "m1", "", "Retry Pending --  UCP - two");
  EXPECT_EQ(LastQuery(),
            "Type=SMSOut&From=alice&To=%2B4410&MessageID=0000ABCD&Sender=Shop&Text=Hi%20there"
            "&SMSCRoute=fast&SMSCMsgId=m1&SMSCName=UCP%20-%20two&Status=Retry%20Pending"
            "&AcctInfo=a1");
  EXPECT_EQ(sender, "Shop");  // the send report never rewrites
}

}  // namespace
