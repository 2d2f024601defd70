// Sign-up, the user pages and password recovery over the real connection handler, with a stub
// gateway web interface and the gateway's outbound queue in the data root.
#include <filesystem>

#include "pages_test_support.h"
#include "relay/pages/page_codes.h"
#include "relay/pages/page_send_limits.h"

namespace {

using namespace pages_testing;
namespace fs = std::filesystem;

// Outgoing messages leave by two routes, and the tests watch both. Authorisation codes for sign-up
// and number changes appear as .req files in the queue folder, while phone settings, test messages
// and recovery codes arrive as HTTP requests at the stub gateway.
class SelfServicePages : public PagesTest {
 protected:
  // The base SetUp comes first because it creates home_, which the gateway settings are written
  // to. The stub reads gateway_fails_ at every request, so a test can switch between success and
  // failure midway. The recovery limits are cleared because they outlive a single test, and
  // earlier requests would otherwise count against this one.
  void SetUp() override {
    PagesTest::SetUp();
    gateway_ = std::make_unique<web_testing::ScriptedHttpServer>([this](const std::string&, int) {
      return web_testing::Reply{gateway_fails_ ? "HTTP/1.0 500 Broken\r\nContent-Length: 0\r\n\r\n"
                                               : web_testing::OkResponse("OK")};
    });
    home_->WriteParlenIni("[PARLEN]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                          std::to_string(gateway_->port()) + "\r\n");
    relay_pages::RecoveryByNumber().ClearForTests();
    relay_pages::RecoveryByAddress().ClearForTests();
  }

  // Every queue file below folder (the data root's Q when empty).
  std::vector<std::string> QueueFiles(std::string folder = "") {
    if (folder.empty()) folder = home_->path("Q");
    std::vector<std::string> out;
    // With an error code the iterator becomes the end iterator when the folder does not exist, so
    // a queue that was never created reads as empty instead of throwing. Directory order is
    // unspecified, so callers may rely on files[0] only after checking that there is exactly one
    // file.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file() && it->path().extension() == ".req") {
        out.push_back(testing_support::ReadFile(it->path().string()));
      }
    }
    return out;
  }

  // The four letters after "is " at the end of the Data line.
  static std::string CodeIn(const std::string& text) {
    // Works backwards from the line end: in "is AKAK\r\n" the seven characters before the break
    // are "is " and the code, so end - 7 is the 'i' and end - 4 the first letter. The end < 7 test
    // keeps the unsigned subtraction from wrapping. Without a Data line both searches give npos
    // and the result is empty.
    size_t end = text.find("\r\n", text.find("Data="));
    if (end == std::string::npos || end < 7 || text.compare(end - 7, 3, "is ") != 0) return "";
    std::string code = text.substr(end - 4, 4);
    auto in = [](char c, char from, char to) { return c >= from && c <= to; };
    // Letters one and three must lie in A to P, letters two and four in K to Z; anything else
    // counts as no code, and callers notice by the length.
    if (!in(code[0], 'A', 'P') || !in(code[1], 'K', 'Z') || !in(code[2], 'A', 'P') ||
        !in(code[3], 'K', 'Z')) {
      return "";
    }
    return code;
  }
  // The ten characters after marker, when all are capitals or digits 2 to 9.
  static std::string LoginCodeAfter(const std::string& text, const std::string& marker) {
    // Takes the first place where marker occurs. A code that ends exactly at the end of text is
    // accepted, a shorter remainder is not.
    size_t at = text.find(marker);
    if (at == std::string::npos || at + marker.size() + 10 > text.size()) return "";
    std::string code = text.substr(at + marker.size(), 10);
    for (char c : code) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9'))) return "";
    }
    return code;
  }

  // The list grows through the whole test, so back() is the latest request and a changed size
  // shows that something was sent.
  std::vector<std::string> GatewayCalls() { return gateway_->requests(); }

  std::unique_ptr<web_testing::ScriptedHttpServer> gateway_;
  // Atomic because the test changes it while the stub server may be answering.
  std::atomic<bool> gateway_fails_{false};
};

// Goes through sign-up in order: phone number, code by SMS, account form, and the redirect to the
// user pages. Each stage uses the code taken from the queue file, so the steps cannot be
// reordered.
TEST_F(SelfServicePages, SignUp) {
  EXPECT_NE(Get("/SIGNUP/ACCOUNT").find("ACTION=\"/SIGNUP\""), std::string::npos);
  const std::string bad_format = "Invalid format for phone number, please use international format";
  // The four cases are a number without a plus, one with a zero after the plus, one with a gap and
  // one with a letter. In form data a plain '+' means a space, so the third arrives as "+4477
  // 78001210"; a real plus has to be written %2B.
  for (const char* phone : {"447778001210", "%2B0447778001210", "%2B4477+78001210", "%2B44x"}) {
    EXPECT_NE(Post("/SIGNUP", std::string("PhoneNumber=") + phone).find(bad_format), std::string::npos) << phone;
  }
  EXPECT_NE(Post("/SIGNUP", "PhoneNumber=").find("Please enter your phone number"), std::string::npos);
  AddUser("+4470", "", "x");
  EXPECT_NE(Post("/SIGNUP", "PhoneNumber=%2B4470").find("Phone number is already registered"),
            std::string::npos);
  // None of the refused numbers may have queued an SMS; this also makes the count of one below
  // belong to the valid request alone.
  EXPECT_TRUE(QueueFiles().empty());

  const std::string phone = "PhoneNumber=%2B447778001210";
  std::string page = Post("/SIGNUP", phone);
  EXPECT_NE(page.find("ACTION=\"/SIGNUP/AUTHCODE\""), std::string::npos) << page;
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  // rfind with position 0 can match only at the very start, so this checks that the file begins
  // with exactly these lines.
  EXPECT_EQ(files[0].rfind("[SMS]\r\nSubmittedBy=SYSTEM - MMS SignUpAuth\r\nPhoneNumber=+447778001210\r\nData=", 0), 0u) << files[0];
  const std::string code = CodeIn(files[0]);
  ASSERT_EQ(code.size(), 4u) << files[0];
  // A repeat sends nothing more.
  EXPECT_NE(Post("/SIGNUP", phone).find("/SIGNUP/AUTHCODE"), std::string::npos);
  EXPECT_EQ(QueueFiles().size(), 1u);

  // The code is accepted in lower case too. Entering it on this page does not use it up, as the
  // account form has to send it again.
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_NE(Post("/SIGNUP/AUTHCODE", phone + "&AuthCode=").find("Please enter your authorisation code"),
            std::string::npos);
  EXPECT_NE(Post("/SIGNUP/AUTHCODE", phone + "&AuthCode=" + lower).find("ACTION=\"/SIGNUP/ACCOUNT\""),
            std::string::npos);
  // Every account post carries number and code. The four refusals below leave the code valid, or
  // the successful post after them would fail.
  const std::string account = phone + "&AuthCode=" + code;
  struct Case {
    std::string fields, message;
  } refused[] = {
      {"&EMailAlias=al&Password1=Pw&Password2=pX", "Password fields do not match."},
      {"&EMailAlias=al&Password1=&Password2=", "Password is required"},
      {"&EMailAlias=&Password1=a&Password2=A", "MMS E-Mail Account name is required"},
      {"&EMailAlias=taken&Password1=a&Password2=a", "E-Mail Account taken is already in use"},
  };
  // Only the last row needs this account; it must exist before the loop runs.
  AddUser("+4471", "taken", "x");
  for (const Case& c : refused) {
    EXPECT_NE(Post("/SIGNUP/ACCOUNT", account + c.fields).find(c.message), std::string::npos) << c.fields;
  }
  // Pass1 and PASS1 are taken as equal, since passwords are compared without regard to case; the
  // check with "pass1" below confirms it for the stored one.
  page = Post("/SIGNUP/ACCOUNT", account + "&EMailAlias=newbie&FullName=New+Bie&Password1=Pass1&Password2=PASS1");
  EXPECT_NE(page.find("Welcome to"), std::string::npos) << page;
  EXPECT_EQ(page.find("Pass1"), std::string::npos);
  EXPECT_EQ(User("+447778001210").alias, "newbie");
  EXPECT_TRUE(relay_pages::VerifyPassword("+447778001210", "pass1"));
  // The code has served: it opens nothing again.
  EXPECT_NE(Post("/SIGNUP/AUTHCODE", account).find("Invalid authorisation code.  Please re-enter"),
            std::string::npos);

  // A text without the code's place sends nothing; the code page still follows.
  WriteTolvex("SMSAuthCodeTemplate=No code here\r\n");
  // A number not used before is needed here: for one with a code still pending nothing would be
  // sent anyway, and the unchanged count would prove nothing.
  EXPECT_NE(Post("/SIGNUP", "PhoneNumber=%2B447778001211").find("/SIGNUP/AUTHCODE"), std::string::npos);
  EXPECT_EQ(QueueFiles().size(), 1u);

  // The number goes into the address as the login name, so the browser can offer it at the user
  // pages. Without a number that part and its '@' are left out.
  EXPECT_EQ(Post("/SIGNUP/SUCCESS", phone),
            "HTTP/1.0 302 Redirect\r\nLocation: http://+447778001210@relay.test:8080/USER\r\n\r\n");
  EXPECT_EQ(Post("/SIGNUP/SUCCESS", "PhoneNumber="),
            "HTTP/1.0 302 Redirect\r\nLocation: http://relay.test:8080/USER\r\n\r\n");
}

TEST_F(SelfServicePages, SignUpCodeTriesAndQueueFolder) {
  const std::string other = testing_support::TempDir().path();
  const std::string qdir = home_->path("OtherQ");
  // QDir moves the queue away from the default Q folder; the checks below want the file in the new
  // place and nothing in the old one.
  home_->WriteParlenIni("[PARLEN]\r\nQDir=" + qdir + "\r\n");
  const std::string phone = "PhoneNumber=%2B447778001299";
  Post("/SIGNUP", phone);
  std::vector<std::string> files = QueueFiles(qdir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(QueueFiles().empty());
  const std::string code = CodeIn(files[0]);
  // AKAK is itself a code that could be drawn, so BLBL takes its place in that case. Both have
  // letters from the valid ranges, which makes them wrong only in value.
  const std::string wrong = code == "AKAK" ? "BLBL" : "AKAK";
  // Five wrong tries leave the code usable, as the right one still opens the account form. Six
  // more wrong ones end it, and then even the right code is refused. The test does not settle
  // whether the right entry in between resets the count.
  for (int i = 0; i < 5; ++i) Post("/SIGNUP/AUTHCODE", phone + "&AuthCode=" + wrong);
  EXPECT_NE(Post("/SIGNUP/AUTHCODE", phone + "&AuthCode=" + code).find("/SIGNUP/ACCOUNT"), std::string::npos);
  for (int i = 0; i < 6; ++i) Post("/SIGNUP/AUTHCODE", phone + "&AuthCode=" + wrong);
  EXPECT_NE(Post("/SIGNUP/AUTHCODE", phone + "&AuthCode=" + code).find("Invalid authorisation code"),
            std::string::npos);
  // Once ended, asking again sends a new code.
  Post("/SIGNUP", phone);
  // The first file is still there, so two files mean exactly one new code.
  EXPECT_EQ(QueueFiles(qdir).size(), 2u);
  // A code lives 30 minutes.
  relay_pages::SignupCodes().AgeForTests(std::chrono::minutes(31));
  Post("/SIGNUP", phone);
  EXPECT_EQ(QueueFiles(qdir).size(), 3u);
}

TEST_F(SelfServicePages, LoginAndPhoneSettings) {
  AddUser("+447700900001", "alice", "Secret9", "Alice A");
  // This account's stored password is a marker, not something to log in with: below, both the
  // marker text and an empty password must be refused.
  AddUser("+4490", "", "*AUTO-PROVISIONED*");
  // Logged in by alias, the user name is the name typed.
  std::string page = Get("/USER", "ALICE:secret9");
  EXPECT_NE(page.find("User: ALICE<BR>Phone number: +447700900001<BR>Name: Alice A"), std::string::npos) << page;
  const std::string refused = Get("/USER", "alice:wrong");
  EXPECT_EQ(refused.rfind("HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"Tolvex User Settings\"\r\n", 0), 0u);
  EXPECT_NE(refused.find("Forgot your password?  Click <a href=\"/password\">here</a>."), std::string::npos);
  EXPECT_NE(Get("/USER", "+4490:*AUTO-PROVISIONED*").find("401"), std::string::npos);
  EXPECT_NE(Get("/USER", "+4490:").find("401"), std::string::npos);
  EXPECT_NE(Get("/USER/INDEX.HTM").find("401"), std::string::npos);  // static files after login only

  // Operator profiles from a template folder of the test's own.
  testing_support::TempDir root;
  // The shipped templates are copied so that the pages render as usual and only Operators.ini
  // differs.
  fs::copy(plugin_testing::BinDir() + "/TOLVEXUSER", root / "TOLVEXUSER");
  // A section name starts with the number prefix it applies to. For bob's +447711 both +44 and
  // +4477 fit, while +33 does not. A value between @@ marks is one the user fills in: its text
  // becomes the field's label, whereas plain values become hidden fields.
  testing_support::WriteFile(root / "TOLVEXUSER/Operators.ini",
                             "[+44-Big]\r\nCountry=UK\r\nOperator=Big\r\nOTA_GPRS_ACCESSPOINTNAME=internet\r\n"
                             "OTA_PROXY=10.0.0.1\r\nOTA_PIN=@@Your PIN@@\r\n"
                             "[+4477-Small]\r\nCountry=UK\r\nOperator=Small\r\nOTA_BEARER=CSD\r\n"
                             "[+33-Fr]\r\nOperator=Fr\r\n");
  relay_pages::SetPagesRootForTests(root.path());
  AddUser("+447711", "bob", "pw");
  page = Get("/USER/PHONE", "bob:pw");
  ASSERT_NE(page.find("<H2>Big (UK)</H2>"), std::string::npos) << page;
  // Profiles appear in file order; the longer prefix of Small does not move it ahead of Big.
  EXPECT_LT(page.find("<H2>Big (UK)</H2>"), page.find("<H2>Small (UK)</H2>"));
  EXPECT_NE(page.find("<INPUT TYPE=\"hidden\" NAME=\"OTA_GPRS_ACCESSPOINTNAME\" VALUE=\"internet\">"), std::string::npos);
  EXPECT_NE(page.find("<P>Your PIN: <INPUT TYPE=\"text\" NAME=\"OTA_PIN\"></P>"), std::string::npos);
  // The search covers the whole answer, so template wording that contains "Fr" would break this
  // check as well.
  EXPECT_EQ(page.find("Fr"), std::string::npos);
  EXPECT_EQ(page.find("IncludeOTA"), std::string::npos);
  page = Get("/USER/PHONE/MANUAL", "bob:pw");
  EXPECT_NE(page.find("<TD>internet</TD>"), std::string::npos) << page;
  EXPECT_NE(page.find("<TD>(blank)</TD>"), std::string::npos);
  // Small has the bearer CSD, so the manual GPRS page leaves it out although its prefix fits.
  EXPECT_EQ(page.find("Small"), std::string::npos);  // not GPRS

  // Without any settings in the query the page only lists the profiles, and the gateway must not
  // be asked.
  EXPECT_NE(Get("/USER/PHONE/OTA", "bob:pw").find("<H2>Big (UK)</H2>"), std::string::npos);
  EXPECT_TRUE(GatewayCalls().empty());
  // The query mixes good and foreign values: another phone number, an unknown field, a changed
  // proxy and a PIN. Country and Operator pick the profile. Only the PIN may be taken over,
  // because the profile marks it as the user's to fill in; number and proxy must come from the
  // login and the file.
  page = Get("/USER/PHONE/OTA?PhoneNumber=%2B999&Foo=1&Country=UK&Operator=Big&OTA_GPRS_ACCESSPOINTNAME=internet"
             "&OTA_PROXY=10.9.9.9&OTA_PIN=1234",
             "bob:pw");
  EXPECT_NE(page.find("Settings sent"), std::string::npos) << page;
  ASSERT_EQ(GatewayCalls().size(), 1u);
  const std::string call = GatewayCalls()[0];
  EXPECT_NE(call.find("PhoneNumber=%2B447711"), std::string::npos) << call;
  EXPECT_NE(call.find("OTA_PROXY=10.0.0.1&"), std::string::npos);  // hidden values from the file
  EXPECT_NE(call.find("OTA_PIN=1234&"), std::string::npos);
  EXPECT_EQ(call.find("Foo"), std::string::npos);
  EXPECT_EQ(call.find("999"), std::string::npos);
  EXPECT_NE(call.find("Authorization: Basic"), std::string::npos);
  gateway_fails_ = true;
  // The stub is reachable and answers 500, yet the page reports the same error as for a failed
  // connection.
  EXPECT_NE(Get("/USER/PHONE/OTA?OTA_PIN=1", "bob:pw").find("Internal Error - Unable to connect to SMS Gateway to send settings"),
            std::string::npos);
}

// The order of requests matters here, since repeats by the same user are recognised and the
// gateway's list is read through its last entry.
TEST_F(SelfServicePages, TestMessages) {
  AddUser("+447700900001", "alice", "pw");
  AddUser("+447700900002", "carol", "pw");
  const std::string sms = "UserOption=UserTestSMS";
  EXPECT_NE(Post("/USER", sms, "alice:pw").find("SMS Message Submitted"), std::string::npos);
  // The leading '?' pins the number as the first parameter. The default text greets the user by
  // alias and is percent-encoded, with %2C for the comma.
  EXPECT_NE(GatewayCalls().back().find("?PhoneNumber=%2B447700900001&Text=Hello%20alice%2C%20this%20is%20a%20test%20message."),
            std::string::npos) << GatewayCalls().back();
  EXPECT_NE(Post("/USER", sms, "alice:pw").find("Duplicate request ignored"), std::string::npos);
  EXPECT_NE(Post("/USER", sms + "&TestSMS=hi", "carol:pw").find("SMS Message Submitted"), std::string::npos);
  // The space after "hi" is the one that ends the target in the request line, so the text is
  // exactly the typed one.
  EXPECT_NE(GatewayCalls().back().find("&Text=hi "), std::string::npos);
  gateway_fails_ = true;
  // This is the text alice sent before, but with carol's request in between it goes to the gateway
  // again. Placed directly after alice's first message it could be answered as a duplicate.
  EXPECT_NE(Post("/USER", sms, "alice:pw").find("Internal Error - Unable to connect to SMS Gateway to send message"),
            std::string::npos);
  gateway_fails_ = false;
  // Taken after the failed send, since the stub records that request too; the MMS attempt without
  // a configured address must not add to it.
  const size_t calls = GatewayCalls().size();

  EXPECT_NE(Post("/USER", "UserOption=UserTestMMS", "alice:pw").find("Internal Error - MMSURL not configured"),
            std::string::npos);
  EXPECT_EQ(GatewayCalls().size(), calls);
  WriteTolvex("TestMMSURL=http://content.test/demo.mms\r\n");
  // The address in the form is ignored in favour of the configured one, which reaches the gateway
  // unencoded.
  EXPECT_NE(Post("/USER", "UserOption=UserTestMMS&TestMMSURL=http%3A%2F%2Fevil.test%2F", "carol:pw")
                .find("MMS Message Submitted"),
            std::string::npos);
  EXPECT_NE(GatewayCalls().back().find("&MMSURL=http://content.test/demo.mms "), std::string::npos)
      << GatewayCalls().back();
}

TEST_F(SelfServicePages, EditAccountAndNumberChange) {
  AddUser("+447700900001", "alice", "pw");
  AddUser("+447700900002", "carol", "pw");
  EXPECT_NE(Post("/USER", "UserOption=UserEdit", "alice:pw").find("NAME=\"NewPhoneNumber\" VALUE=\"+447700900001\""),
            std::string::npos);
  // Names carol's number as the old one, although alice is logged in for every post that uses it.
  // The first two posts fail on a taken alias and a taken number, and the third succeeds for
  // alice's own account.
  const std::string save = "SaveUser=1&OldPhoneNumber=%2B447700900002&Alias=";
  EXPECT_NE(Post("/USER/EDIT", save + "carol&NewPhoneNumber=%2B447700900001", "alice:pw").find("Alias carol already in use by +447700900002"),
            std::string::npos);
  EXPECT_NE(Post("/USER/EDIT", save + "al&NewPhoneNumber=%2B447700900002", "alice:pw").find("Phone number already defined"),
            std::string::npos);
  // The form's old number is ignored: only the logged-in account changes.
  EXPECT_EQ(Post("/USER/EDIT", save + "al2&FullName=A&NewPhoneNumber=%2B447700900001", "alice:pw"),
            "HTTP/1.0 302 Redirect\r\nLocation: http://+447700900001@relay.test:8080/USER\r\n\r\n");
  EXPECT_EQ(User("+447700900001").alias, "al2");
  EXPECT_EQ(User("+447700900002").alias, "carol");
  EXPECT_TRUE(relay_pages::VerifyPassword("+447700900001", "pw"));  // empty fields keep it

  // A new number gets a code first; nothing changes without it.
  const std::string move = "SaveUser=1&Alias=al2&NewPhoneNumber=%2B447700900009&Password=new&ConfirmPassword=new";
  EXPECT_NE(Post("/USER/EDIT", move, "al2:pw").find("An authorisation code has been sent to +447700900009"),
            std::string::npos);
  EXPECT_NE(Post("/USER/EDIT", move, "al2:pw").find("An authorisation code has been sent"),
            std::string::npos);
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);  // asked twice, sent once
  EXPECT_NE(files[0].find("PhoneNumber=+447700900009\r\n"), std::string::npos);
  const std::string code = CodeIn(files[0]);
  ASSERT_EQ(code.size(), 4u);
  // The fallback value guards against the drawn code being AKAK, which would make this the right
  // one.
  EXPECT_NE(Post("/USER/EDIT", move + "&AuthCode=" + (code == "AKAK" ? "BLBL" : "AKAK"), "al2:pw").find("Invalid authorisation code"),
            std::string::npos);
  EXPECT_EQ(User("+447700900009").phone, "");
  EXPECT_EQ(User("+447700900001").alias, "al2");

  // The whole form is sent again together with the code, and number and password change in this
  // one step.
  EXPECT_EQ(Post("/USER/EDIT", move + "&AuthCode=" + code, "al2:pw"),
            "HTTP/1.0 302 Redirect\r\nLocation: http://+447700900009@relay.test:8080/USER\r\n\r\n");
  // The account moves instead of being copied: nothing remains under the old number, and the alias
  // belongs to the new one.
  EXPECT_EQ(User("+447700900001").phone, "");
  EXPECT_EQ(User("+447700900009").alias, "al2");
  EXPECT_TRUE(relay_pages::VerifyPassword("+447700900009", "NEW"));
  EXPECT_NE(Get("/USER", "al2:new").find("200 OK"), std::string::npos);
}

TEST_F(SelfServicePages, PasswordRecoverySendsAOneTimeCode) {
  AddUser("+447700900001", "alice", "Secret9word");
  // An unknown number is reported on the page and causes no SMS.
  EXPECT_NE(Post("/PASSWORD", "RecoverPassword=1&PhoneNumber=%2B4400").find("Phone number not defined to system"),
            std::string::npos);
  EXPECT_TRUE(GatewayCalls().empty());
  EXPECT_NE(Get("/PASSWORD").find("ACTION=\"/PASSWORD\""), std::string::npos);

  std::string page = Post("/PASSWORD", "RecoverPassword=1&PhoneNumber=%2B447700900001");
  EXPECT_NE(page.find("Login code sent"), std::string::npos) << page;
  ASSERT_EQ(GatewayCalls().size(), 1u);
  const std::string call = GatewayCalls()[0];
  EXPECT_EQ(call.find("Secret9word"), std::string::npos);
  // The marker is the percent-encoded SMS text, with two spaces between the name and "Password:";
  // the code follows directly.
  const std::string code = LoginCodeAfter(call, "Username:%20alice%20%20Password:%20");
  ASSERT_EQ(code.size(), 10u) << call;

  // The code logs in for every step of the reset, up to saving the new password, then never.
  const std::string by_code = "alice:" + code;
  EXPECT_NE(Get("/USER", by_code).find("200 OK"), std::string::npos);
  EXPECT_NE(Post("/USER", "UserOption=UserEdit", by_code).find("NAME=\"NewPhoneNumber\""),
            std::string::npos);
  // The old password keeps working while a code is out, and using it does not end the code,
  // because the save below still logs in with it.
  EXPECT_NE(Get("/USER", "alice:secret9WORD").find("200 OK"), std::string::npos);
  // The number stays the same, so no authorisation code is asked for; setting the password is what
  // ends the login code.
  EXPECT_EQ(Post("/USER/EDIT",
                 "SaveUser=1&NewPhoneNumber=%2B447700900001&Alias=alice&Password=Fresh7pass"
                 "&ConfirmPassword=Fresh7pass",
                 by_code)
                .rfind("HTTP/1.0 302 Redirect", 0),
            0u);
  EXPECT_NE(Get("/USER", by_code).find("401"), std::string::npos);
  EXPECT_NE(Get("/USER", "alice:fresh7PASS").find("200 OK"), std::string::npos);
  EXPECT_NE(Get("/USER", "alice:Secret9word").find("401"), std::string::npos);

  // A code ends after 30 minutes.
  Post("/PASSWORD", "RecoverPassword=1&PhoneNumber=%2B447700900001");
  const std::string late = LoginCodeAfter(GatewayCalls().back(), "Password:%20");
  ASSERT_EQ(late.size(), 10u);
  relay_pages::LoginCodes().AgeForTests(std::chrono::minutes(31));
  EXPECT_NE(Get("/USER", "alice:" + late).find("401"), std::string::npos);

  gateway_fails_ = true;
  // This is the third recovery for this number. The limit per number is reached after three, so
  // another request earlier in this test would bring the limit message here instead of the gateway
  // error.
  EXPECT_NE(Post("/PASSWORD", "RecoverPassword=1&PhoneNumber=%2B447700900001").find("Internal Error - Unable to connect to SMS Gateway to send message"),
            std::string::npos);
  EXPECT_EQ(Post("/PASSWORD", "RecoverPasswordCancel=1&CancelRedirect=http%3A%2F%2Fhome.test%2F"),
            "HTTP/1.0 302 Redirect\r\nLocation: http://home.test/\r\n\r\n");

  // Neither the password nor a code is anywhere in the data root.
  for (const auto& entry : fs::recursive_directory_iterator(home_->dir())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = testing_support::ReadFile(entry.path().string());
    EXPECT_EQ(text.find("Secret9word"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(code), std::string::npos) << entry.path();
  }
}

TEST(PageTemplates, TokensMarkersAndNames) {
  relay_pages::PageTokens t;
  t.Add("@@Name@@", "<@@Other@@ & \"x\">");
  t.Add("@@Other@@", "o");
  t.AddUrl("@@NameURL@@", "a b&c");
  // Replacement is a single pass: the @@Other@@ inside the value of Name is escaped and stays as
  // text. Names match in any case. AddUrl values are percent-encoded, not HTML-escaped, hence
  // a%20b%26c. In "@@@Other@@" the first '@' stays and the token starts at the second, which gives
  // "@o".
  EXPECT_EQ(relay_pages::ReplacePageTokens("[@@name@@|@@OTHER@@|@@NameURL@@|@@@Other@@]", t, 1024),
            "[&lt;@@Other@@ &amp; &quot;x&quot;&gt;|o|a%20b%26c|@o]");
  // The limit counts one place more than the text may fill: 20 leaves 19 characters, and the token
  // after them is cut off.
  EXPECT_EQ(relay_pages::ReplacePageTokens(std::string(50, 'x') + "@@Other@@", t, 20), std::string(19, 'x'));

  testing_support::TempDir root;
  fs::create_directories(root / "TOLVEXSIGNUP");
  // Covers mixed line ends and markers in any case. Marker lines vanish, b and c are joined
  // without a break, and all other lines end in \r\n, even the last, which has none in the file.
  testing_support::WriteFile(root / "TOLVEXSIGNUP/page.htm",
                             "a @@Other@@\r\n@@BeginNoCrlf@@\r\nb\nc\n@@ENDNOCRLF@@\n"
                             "@@BeginIfError@@\nerror: @@ErrorMessage@@\n@@EndIfError@@\nend");
  relay_pages::SetPagesRootForTests(root.path());
  // The name is matched in any case, but the path returned has the spelling on disk.
  EXPECT_EQ(relay_pages::ResolvePageFile("TOLVEXSIGNUP", "PAGE.HTM"), root / "TOLVEXSIGNUP/page.htm");
  // The path would lead to an existing file, yet a name with folder parts resolves to nothing.
  EXPECT_EQ(relay_pages::ResolvePageFile("tolvexsignup", "../TOLVEXSIGNUP/page.htm"), "");
  // With no error the whole block between the markers disappears, so "bc" is followed by "end".
  // With "bad" the line "error: bad" comes between them.
  for (const char* error : {"", "bad"}) {
    relay_pages::PageRender r;
    r.tokens = t;
    r.error = error;
    r.tokens.Add("@@ErrorMessage@@", error);
    std::string out;
    ASSERT_TRUE(relay_pages::RenderPage(relay_pages::ResolvePageFile("TOLVEXSIGNUP", "page.HTM"), r, out));
    EXPECT_EQ(out, std::string("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\na o\r\nbc") +
                       (*error ? "error: bad\r\n" : "") + "end\r\n");
  }
  // A plain TEST has no TearDown to put the template folder back, and root is removed when the
  // test ends.
  relay_pages::SetPagesRootForTests("");
}

}  // namespace
