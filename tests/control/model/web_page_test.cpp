// The web page: the address normalisers, what the page shows of PARLEN.INI, its apply refusals
// (nothing written), the lists' rewrite and the admin login as the gateway reads it.
#include "control/model/web_page.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <set>

#include "control/model/service_control.h"
#include "control/model/settings_batch.h"
#include "control_test_support.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "quendal/user_store.h"
#include "support/gateway_process.h"
#include "text/password_scrambler.h"

namespace {

using control::PromptAnswer;
using control::WebPage;
using testing_support::ReadFile;
using testing_support::WriteFile;

TEST(NormalizeIPAddressTest, PatternsAndAddressesTakeTheirCanonicalForm) {
  const struct {
    const char* in;
    bool pattern_ok;
    const char* pattern_out;
    bool address_ok;
    const char* address_out;
  } cases[] = {
      {"10.0.0.*", true, "10.0.0.*", false, "10.0.0.*"},
      {" 10.1 ", true, "10.1.0.0", true, "10.1.0.0"},
      {"10.*", true, "10.*.0.0", false, "10.*"},
      {"192.168.010.1\t\r\n", true, "192.168.10.1", true, "192.168.10.1"},
      {"12*.1.1.1", true, "*.1.1.1", false, "12*.1.1.1"},
      {"300*.1.1.1", true, "*.1.1.1", false, "300*.1.1.1"},
      {"1.2.3.256", false, "1.2.3.256", false, "1.2.3.256"},
      {"99999999999*.1.1.1", false, "99999999999*.1.1.1", false, "99999999999*.1.1.1"},
      {"300.1.1.1", false, "300.1.1.1", false, "300.1.1.1"},
      {"1.2.3.4.5", false, "1.2.3.4.5", false, "1.2.3.4.5"},
      {"*5", false, "*5", false, "*5"},
      {"99999999999999999999.1.1.1", false, "99999999999999999999.1.1.1", false,
       "99999999999999999999.1.1.1"},
      {"host.example ", false, "host.example", false, "host.example"},
  };
  // Each function gets a fresh copy, because the first call may already have changed the text.
  for (const auto& c : cases) {
    std::string pattern = c.in;
    EXPECT_EQ(control::NormalizeIPAddressPattern(pattern), c.pattern_ok) << c.in;
    EXPECT_EQ(pattern, c.pattern_out) << c.in;
    std::string address = c.in;
    EXPECT_EQ(control::NormalizeIPAddress(address), c.address_ok) << c.in;
    EXPECT_EQ(address, c.address_out) << c.in;
  }
}

// A test writes PARLEN.INI first and then calls Open, so the page loads from that file. Changes
// are made on the page, and sheet_.Apply() writes them back.
class WebPageTest : public control_testing::ControlTest {
 protected:
  // The sheet takes ownership of the page, so the returned reference is good for as long as sheet_
  // lives. Each call adds another page to the same sheet, so a test calls it once.
  WebPage& Open(bool ssl = true, bool cert = false) {
    setup_.parlen_ini = parlen_ini();
    setup_.ssl_available = ssl;
    setup_.server_cert_exists = cert;
    auto page = std::make_unique<WebPage>(setup_);
    WebPage* raw = page.get();
    sheet_.AddPage(std::move(page));
    sheet_.Create(0);
    return *raw;
  }
  // The store is opened and closed within the call, so no handle of the test is left open when the
  // page looks for accounts.
  void AddUser(const char* name) {
    UserStoreHandle* store = nullptr;
    ASSERT_NE(SMSOpenUserFile(&store, control_kReadWrite), 0);
    SMSUserRecord record{};
    // The record is zeroed and the copy stops one byte short of the field, so the name stays
    // terminated even when it is cut.
    std::strncpy(record.user_name, name, sizeof record.user_name - 1);
    ASSERT_NE(SMSAddUser(store, record), 0);
    SMSCloseUserFile(store);
  }
  static constexpr uint32_t control_kReadWrite = kUserStoreRead | kUserStoreWrite;

  control::ProgramSetup setup_;
  control::ManualClock clock_;
  // Declared after clock_, which is passed to its constructor, so the clock is built before the
  // sheet and outlives it.
  control::PropertySheet sheet_{"Title", false, clock_, prompter_};
};

TEST_F(WebPageTest, ShowsDefaultsAndStoredValuesWithoutMarkingChanged) {
  WebPage& page = Open();
  // This test stores no port before opening the page, so 8800 is the page's own default.
  EXPECT_EQ(page.text(WebPage::kWebPort), "8800");
  EXPECT_TRUE(page.checked(WebPage::kWebMenu));
  EXPECT_FALSE(page.checked(WebPage::kWebAuth));
  EXPECT_FALSE(page.checked(WebPage::kSmppEnable));
  // The SMPP port fields are disabled while the SMPP box is clear. Visibility is a separate
  // matter: the SSL web port needs a certificate, the SSL SMPP port shows without one.
  EXPECT_FALSE(page.enabled(WebPage::kSmppPort));
  EXPECT_FALSE(page.enabled(WebPage::kSmppPortSsl));
  EXPECT_FALSE(page.visible(WebPage::kWebPortSsl));  // no certificate
  EXPECT_FALSE(page.visible(WebPage::kSslRedirect));
  EXPECT_TRUE(page.visible(WebPage::kSmppPortSsl));
  EXPECT_FALSE(page.enabled(WebPage::kAdminUser));
  ASSERT_FALSE(page.addresses().empty());
  EXPECT_EQ(page.addresses()[0], WebPage::kAllAvailable);
  EXPECT_EQ(page.address_index(), 0u);
  EXPECT_FALSE(sheet_.apply_enabled());

  // A certificate appears on the SSL page: the SSL web port shows on the next activation.
  setup_.server_cert_exists = true;
  // The page sees the change made to setup_ after it was built, and activation alone refreshes the
  // visibility. That must not count as an edit, so Apply stays disabled.
  page.Activated();
  EXPECT_TRUE(page.visible(WebPage::kWebPortSsl));
  EXPECT_FALSE(sheet_.apply_enabled());
}

TEST_F(WebPageTest, SslOnlyConfigurationKeepsAnEmptyWebPort) {
  WriteFile(parlen_ini(), "[PARLEN]\nWebPortSSL=443\nSSLRedirect=Yes\nIPAddress=10.9.9.9\n");
  WebPage& page = Open(true, true);
  // The 8800 default does not step in here: with an SSL port stored and no WebPort key, the field
  // stays empty.
  EXPECT_EQ(page.text(WebPage::kWebPort), "");
  EXPECT_EQ(page.text(WebPage::kWebPortSsl), "443");
  EXPECT_FALSE(page.checked(WebPage::kSslRedirect));  // read only beside a plain web port
  EXPECT_EQ(page.address_index(), 0u);                // not one of this computer's addresses
  ASSERT_TRUE(sheet_.Apply());
  // Applying an untouched page still normalises the file. The foreign IPAddress fell back to the
  // first entry, so its key goes, as does SSLRedirect, while the empty port is written out as a
  // bare WebPort= line.
  EXPECT_EQ(ReadFile(parlen_ini()),
            "[PARLEN]\nWebPortSSL=443\nWebAuth=No\nWebMenu=Yes\nWebPort=\n");
}

TEST_F(WebPageTest, TheListenAddressIsOneOfThisComputersOwn) {
  WriteFile(parlen_ini(), "[PARLEN]\nWebPort=8800\nIPAddress=127.0.0.1\n");
  WebPage& page = Open();
  const std::vector<std::string>& addresses = page.addresses();
  // The first entry stands for all addresses, so at least one real address has to follow it for
  // the selections below.
  ASSERT_GT(addresses.size(), 1u);
  // A set drops duplicates, so equal sizes mean that no address is listed twice.
  EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(), addresses.size());
  ASSERT_EQ(addresses[page.address_index()], "127.0.0.1");
  EXPECT_FALSE(sheet_.apply_enabled());

  page.SelectAddress(0);
  EXPECT_TRUE(sheet_.apply_enabled());
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "IPAddress", "<none>"), "<none>");

  // The selection is now entry 0, so this picks entry 1, which the size check above guarantees to
  // exist.
  page.SelectAddress(page.address_index() == 1 ? 2 : 1);
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "IPAddress", "<none>"),
            addresses[page.address_index()]);
}

TEST_F(WebPageTest, ApplyRefusalsWriteNothingAndFocusTheField) {
  const std::string before = "[PARLEN]\nWebPort=8800\nWebPortSSL=8801\n";
  // A row gives the page's complete port and authentication input and the one refusal expected.
  // smpp_ssl stands last with a default so that most rows can leave it out. On a clash the focus
  // goes to the later field in the order web, web SSL, SMPP, SMPP SSL: 443 as both web SSL and
  // SMPP port puts it on the SMPP port. Empty ports never clash with each other, and a web port of
  // 0 counts as none.
  const struct {
    const char* web;
    const char* web_ssl;
    const char* smpp;
    bool auth;
    const char* message;
    WebPage::Control focus;
    const char* smpp_ssl = "";
  } cases[] = {
      {"8800", "8800", "", false, "Port numbers must be unique", WebPage::kWebPortSsl},
      {"8800", "", "8800", false, "Port numbers must be unique", WebPage::kSmppPort},
      {"8800", "443", "443", false, "Port numbers must be unique", WebPage::kSmppPort},
      {"8800", "", "", false, "Port numbers must be unique", WebPage::kSmppPortSsl, "8800"},
      {"8800", "443", "2775", false, "Port numbers must be unique", WebPage::kSmppPortSsl, "443"},
      {"8800", "443", "2775", false, "Port numbers must be unique", WebPage::kSmppPortSsl, "2775"},
      {"0", "", "", false, "A port number is required to enable the web interface",
       WebPage::kWebPort},
      {"", "0", "", false, "A port number is required to enable the web interface",
       WebPage::kWebPort},
      {"8800", "", "", true,
       "No SMS Users are defined.  To enable authentication for the web interface, please "
       "define a user account on the SMS Users dialog.",
       WebPage::kWebAuth},
  };
  WriteFile(parlen_ini(), before);
  WebPage& page = Open(true, true);
  for (const auto& c : cases) {
    // The rows share one page, so every field is set each time and nothing carries over from the
    // row before.
    page.SetText(WebPage::kWebPort, c.web);
    page.SetText(WebPage::kWebPortSsl, c.web_ssl);
    page.SetChecked(WebPage::kSmppEnable, true);
    page.SetText(WebPage::kSmppPort, c.smpp);
    page.SetText(WebPage::kSmppPortSsl, c.smpp_ssl);
    page.SetChecked(WebPage::kWebAuth, c.auth);
    prompter_.asked.clear();
    EXPECT_FALSE(sheet_.Apply()) << c.message;
    ASSERT_EQ(prompter_.asked.size(), 1u) << c.message;
    EXPECT_EQ(prompter_.asked[0], c.message);
    EXPECT_EQ(prompter_.icons[0], control::PromptIcon::kError);
    EXPECT_EQ(page.focus(), c.focus) << c.message;
    // The whole file is compared, so a refusal that came after some keys had been written would
    // show.
    EXPECT_EQ(ReadFile(parlen_ini()), before) << c.message;
  }
  // With an account the authentication is accepted.
  AddUser("alice");
  // Emptying the SSL port removes the WebPortSSL key that the file has had since the start of the
  // test.
  page.SetText(WebPage::kWebPortSsl, "");
  page.SetText(WebPage::kSmppPort, "0");  // box ticked, port 0: the key goes
  page.SetChecked(WebPage::kWebAuth, true);
  page.SetText(WebPage::kWebPort, "8800");
  ASSERT_TRUE(sheet_.Apply());
  const std::string after = ReadFile(parlen_ini());
  EXPECT_NE(after.find("WebAuth=Yes\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("WebPortSSL"), std::string::npos) << after;
  EXPECT_EQ(after.find("SMPPPort"), std::string::npos) << after;
}

TEST_F(WebPageTest, ListsLoadAcrossGapsAndAreRewrittenWithoutThem) {
  WriteFile(parlen_ini(),
            "[PARLEN]\nWebPort=8800\n[IPRestrictions]\nAllowed1=10.0.0.*\nAllowed5=10.2.0.0\n"
            "Blocked40=192.168.1.1\nOther=kept\n");
  WebPage& page = Open();
  // The numbers in the file are 1 and 5 for the allowed list and 40 for the blocked one, so
  // loading must not stop at the first missing number.
  ASSERT_EQ(page.list(WebPage::kAllowed), (std::vector<std::string>{"10.0.0.*", "10.2.0.0"}));
  ASSERT_EQ(page.list(WebPage::kBlocked), (std::vector<std::string>{"192.168.1.1"}));

  // Already listed (without case), empty, and new entries in their canonical form.
  page.SetText(WebPage::kAllowedEntry, "10.0.0.*");
  // Adding an entry that is already listed empties the field but changes nothing, so Apply stays
  // disabled.
  page.AddToList(WebPage::kAllowed);
  EXPECT_EQ(page.text(WebPage::kAllowedEntry), "");
  EXPECT_FALSE(sheet_.apply_enabled());
  page.SetText(WebPage::kAllowedEntry, " 10.1 ");
  page.AddToList(WebPage::kAllowed);
  page.SetText(WebPage::kAllowedEntry, "10.*");
  page.AddToList(WebPage::kAllowed);
  EXPECT_TRUE(sheet_.apply_enabled());
  // The list is kept in text order. The star sorts before the digits, which puts 10.*.0.0 ahead of
  // 10.0.0.* although it was added last.
  EXPECT_EQ(page.list(WebPage::kAllowed),
            (std::vector<std::string>{"10.*.0.0", "10.0.0.*", "10.1.0.0", "10.2.0.0"}));
  EXPECT_TRUE(prompter_.asked.empty());

  // A host name: No keeps the text, Yes adds its address; one that does not resolve is named.
  page.SetText(WebPage::kBlockedEntry, "localhost");
  page.AddToList(WebPage::kBlocked);
  // No answer is queued for this first question, and the prompter's reply then counts as a No.
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_EQ(prompter_.asked[0],
            "Host name localhost resolves to IP address 127.0.0.1.\r\nAdd to blocked list?");
  EXPECT_EQ(page.text(WebPage::kBlockedEntry), "localhost");
  // The queued Yes is used up by the next question, so the same host name is now added to the
  // allowed list as its address.
  prompter_.answers.push_back(PromptAnswer::kYes);
  page.SetText(WebPage::kAllowedEntry, "localhost");
  page.AddToList(WebPage::kAllowed);
  EXPECT_EQ(prompter_.asked.back(),
            "Host name localhost resolves to IP address 127.0.0.1.\r\nAdd to allowed list?");
  EXPECT_EQ(page.list(WebPage::kAllowed).back(), "127.0.0.1");
  // The two dots leave an empty label between them, which no valid host name has, so the lookup
  // fails whatever name server the machine uses.
  page.SetText(WebPage::kBlockedEntry, "no..such..host");
  page.AddToList(WebPage::kBlocked);
  EXPECT_EQ(prompter_.asked.back(), "Host name no..such..host not resolved");
  EXPECT_EQ(prompter_.icons.back(), control::PromptIcon::kError);
  EXPECT_EQ(page.text(WebPage::kBlockedEntry), "no..such..host");

  // Remove selects the entry before; the lists are written from 1 without gaps.
  EXPECT_EQ(page.RemoveFromList(WebPage::kAllowed, 1), 0u);  // 10.0.0.*
  // Removing the only entry leaves nothing to select, so npos comes back. A second call on the now
  // empty list gives the same result and does no harm.
  EXPECT_EQ(page.RemoveFromList(WebPage::kBlocked, 0), std::string::npos);
  EXPECT_EQ(page.RemoveFromList(WebPage::kBlocked, 0), std::string::npos);
  ASSERT_TRUE(sheet_.Apply());
  // The old numbered keys are gone and the new ones follow the unrelated key, which is kept. The
  // four remaining entries are numbered 1 to 4, and the emptied blocked list leaves no key behind.
  EXPECT_EQ(ReadFile(parlen_ini()),
            "[PARLEN]\nWebPort=8800\nWebAuth=No\nWebMenu=Yes\n[IPRestrictions]\nOther=kept\n"
            "Allowed1=10.*.0.0\nAllowed2=10.1.0.0\nAllowed3=10.2.0.0\nAllowed4=127.0.0.1\n");
}

TEST_F(WebPageTest, AdminLoginIsStoredScrambledAndClearingKeepsTheAddressList) {
  WriteFile(parlen_ini(), "[PARLEN]\nWebPort=8800\nAdminIPAddressList=127.0.0.1\n");
  WebPage& page = Open();
  // An address list alone does not tick the box, as there is no admin user in the file.
  EXPECT_FALSE(page.checked(WebPage::kAdminEnable));
  page.SetChecked(WebPage::kAdminEnable, true);
  EXPECT_TRUE(page.enabled(WebPage::kAdminPassword));
  page.SetText(WebPage::kAdminUser, "admin");
  page.SetText(WebPage::kAdminPassword, "secret");
  page.SetText(WebPage::kAdminIpList, "127.0.0.*");
  ASSERT_TRUE(sheet_.Apply());
  const std::string stored = ReadFile(parlen_ini());
  EXPECT_EQ(stored.find("secret"), std::string::npos) << stored;
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "AdminUser", ""), "admin");
  // Unscrambling with the key that GetPasswordScramblerKey returns must give back the typed text.
  // Together with the search above, this shows that the value is stored in changed form but can be
  // recovered.
  EXPECT_EQ(UnscramblePassword(GetPasswordScramblerKey(),
                               quendal::IniGetString(parlen_ini(), "PARLEN", "AdminPassword", "")),
            "secret");

  // A second sheet reads the login back; clearing the box removes it but not the address list.
  control::PropertySheet again("Title", false, clock_, prompter_);
  // A new page in a new sheet has only the file to load from, so these values cannot come from the
  // first page's controls.
  auto second = std::make_unique<WebPage>(setup_);
  WebPage& reread = *second;
  again.AddPage(std::move(second));
  again.Create(0);
  EXPECT_TRUE(reread.checked(WebPage::kAdminEnable));
  EXPECT_EQ(reread.text(WebPage::kAdminPassword), "secret");
  EXPECT_EQ(reread.text(WebPage::kAdminIpList), "127.0.0.*");
  reread.SetChecked(WebPage::kAdminEnable, false);
  EXPECT_FALSE(reread.enabled(WebPage::kAdminUser));
  ASSERT_TRUE(again.Apply());
  // The "-" default tells a missing key from one that is present but empty.
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "AdminUser", "-"), "-");
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "AdminPassword", "-"), "-");
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "AdminIPAddressList", ""), "127.0.0.*");
}

// The HTTP status curl gets for url with extra arguments ("" when curl fails to run).
std::string CurlStatus(const std::string& scratch, std::vector<std::string> args,
                       const std::string& url) {
  // curl's standard output goes to this file, and since the body is sent to /dev/null only the
  // status code lands there. Truncating it first keeps the status of an earlier call from being
  // read again.
  platform::UniqueFd fd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = fd.get();
  // When no HTTP reply arrives curl writes 000 as the code. The exit code can therefore be
  // ignored: a failed connection still differs from any status a test expects.
  std::vector<std::string> argv = {"curl", "-s",           "-o",         "/dev/null",
                                   "-w",   "%{http_code}", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  int code = -1;
  if (!platform::RunProcess(argv, options, 20000, &code)) return "";
  return ReadFile(scratch);
}

TEST_F(WebPageTest, TheGatewayServesWhatThePageApplied) {
  const uint16_t port = testing_support::FreePort();
  // A scrambler key of this installation: the page and the gateway's admin check must share it.
  WriteFile(parlen_ini(),
            "[PARLEN]\nWebPort=" + std::to_string(port) + "\nPasswordScramblerKey=site-key-5\n");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string scratch = home_ / "curl.out";
  auto from = [&](const char* address, std::vector<std::string> args, const std::string& path) {
    args.insert(args.begin(), {"--interface", address});
    return CurlStatus(scratch, args, base + path);
  };

  // The gateway runs before the page changes anything: every loopback client is served.
  control_testing::LocalService service(ServiceKind::kGateway);
  // Started before the page is opened, so that the requests up to the restart show the gateway
  // working without any of the page's settings.
  control::StartGatewayService(1);
  ASSERT_TRUE(IsServiceRunning(ServiceKind::kGateway)) << service.Output();
  // Without page files beside the test programs a served request finds nothing: 404.
  EXPECT_EQ(from("127.0.0.2", {}, "/"), "404") << service.Output();

  WebPage& page = Open(false, false);
  // 127.0.0.2 is on both lists, so only the blocked list can turn it away; 127.0.0.4 is on
  // neither, so only the allowed list can.
  for (const char* allowed : {"127.0.0.2", " 127.0.0.3 "}) {
    page.SetText(WebPage::kAllowedEntry, allowed);
    page.AddToList(WebPage::kAllowed);
  }
  page.SetText(WebPage::kBlockedEntry, "127.0.0.2");
  page.AddToList(WebPage::kBlocked);
  page.SetChecked(WebPage::kAdminEnable, true);
  page.SetText(WebPage::kAdminUser, "admin");
  page.SetText(WebPage::kAdminPassword, "secret");
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(ReadFile(parlen_ini()).find("secret"), std::string::npos);

  // Read at the start: the running gateway goes on as before until the restart.
  EXPECT_EQ(from("127.0.0.4", {}, "/"), "404");
  // The lists and the admin login take effect only with this restart, so the checks for 401 and
  // 403 have to follow it.
  control::RestartGatewayService(1);
  ASSERT_TRUE(IsServiceRunning(ServiceKind::kGateway)) << service.Output();
  // The text after << is evaluated only when the check fails, and then asked has a first entry to
  // show.
  EXPECT_TRUE(prompter_.asked.empty()) << prompter_.asked[0];

  EXPECT_EQ(CurlStatus(scratch, {}, base + "/"), "404") << service.Output();
  EXPECT_EQ(from("127.0.0.3", {}, "/"), "404");
  // Being on the allowed list does not help an address that is also blocked: the blocked list
  // wins.
  EXPECT_EQ(from("127.0.0.2", {}, "/"), "403");
  EXPECT_EQ(from("127.0.0.4", {}, "/"), "403");
  // A 404 here means that the login was accepted and only the page file is absent, since a wrong
  // password gets 401. XMLSTATUS needs no page file, so it answers 200.
  EXPECT_EQ(CurlStatus(scratch, {"-u", "admin:secret"}, base + "/ADMIN"), "404");
  EXPECT_EQ(CurlStatus(scratch, {"-u", "admin:secret"}, base + "/ADMIN/XMLSTATUS"), "200");
  EXPECT_EQ(CurlStatus(scratch, {}, base + "/ADMIN/XMLSTATUS"), "401");
  EXPECT_EQ(CurlStatus(scratch, {"-u", "admin:wrong"}, base + "/ADMIN"), "401");
  // The correct login does not get a blocked address in: the answer is 403, the same as without a
  // login.
  EXPECT_EQ(from("127.0.0.2", {"-u", "admin:secret"}, "/ADMIN"), "403");
}

}  // namespace
