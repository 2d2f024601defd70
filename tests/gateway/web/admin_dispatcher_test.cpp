// The /ADMIN dispatcher through the real web listener on 127.0.0.1: access control, static
// files of WEBADMIN and their escapes, administration commands, and the template language.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <tuple>
#include <utility>

#include "gateway/web/admin_dispatcher.h"
#include "gateway/web/web_server_test_support.h"
#include "platform/process.h"
#include "text/password_scrambler.h"
#include "text/text_encodings.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

// Builds the whole header line, with its CRLF, so a caller can place further header lines right
// behind it, as the POST in IndexFormChoosesAPage does.
std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
}

// Fixture for requests to /ADMIN. SetUp lets the base class go first, then makes the WEBADMIN
// directory and settings with the login admin and pw. A test that needs other settings calls
// SetAdminIni again before its next request.
class AdminDispatcher : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    fs::create_directories(Admin());
    SetAdminIni("");
  }
  void TearDown() override {
    // CommandsRunWithoutAShell lowers this limit to 300. Setting it here, not at the end of that
    // test, keeps the short limit from later tests even when an assertion stops the test early.
    SetAdminCommandTimeoutForTests(60000);
    WebServerTest::TearDown();
  }
  // The keys follow the two login lines and so share their section; text that opens a section of
  // its own goes into the second argument. Each key must end in CRLF.
  void SetAdminIni(const std::string& keys, const std::string& sections = "") {
    SetIni("AdminUser=admin\r\nAdminPassword=" + Scrambled("pw") + "\r\n" + keys, sections);
  }
  // Scrambles with the program's own key, so the settings hold the stored form of a password while
  // the requests carry the clear one.
  static std::string Scrambled(const std::string& clear) {
    return ScramblePassword(GetPasswordScramblerKey(), clear);
  }
  std::string Admin() const { return Home() + "prog/WEBADMIN/"; }
  // Each call opens a new connection. A test that wants no credentials must pass an empty string,
  // as the default logs in as admin.
  HttpReply Get(const std::string& target, const std::string& headers = BasicAuth("admin", "pw")) {
    Client client(port_);
    return client.Get(target, headers);
  }
  // A shell script in the program directory.
  void WriteScript(const std::string& name, const std::string& body) {
    std::string path = Home() + "prog/" + name;
    // The #! line lets the file be started directly, with no shell to interpret its name; the
    // execute bit set next is needed for the same reason.
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0750);
  }
};

TEST_F(AdminDispatcher, CurlGetsTheIndexPageWithTheAdminLogin) {
  WriteFile(Admin() + "INDEX.HTM", "<FORM ACTION=\"@@PostURL@@\">\r\n<A HREF=\"@@QuitURL@@\">\r\n");
  std::string out = Home() + "curl.out";
  // Curl writes straight into this descriptor, and -i puts the header in front of the body, so the
  // file ends up holding the complete reply for the exact comparison below.
  platform::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = out_fd.get();
  int code = -1;
  ASSERT_TRUE(platform::RunProcess({"curl", "-s", "-i", "-u", "admin:pw",
                                    "http://127.0.0.1:" + std::to_string(port_) + "/ADMIN/"},
                                   options, 20000, &code));
  EXPECT_EQ(code, 0);
  // The comparison covers every byte, so it also fixes that a filled page carries no
  // Content-Length, unlike the static files further down. On the index page QuitURL is the site
  // root.
  EXPECT_EQ(ReadFile(out),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<FORM ACTION=\"/ADMIN\">\r\n"
            "<A HREF=\"/\">\r\n");
}

TEST_F(AdminDispatcher, AccessControl) {
  WriteFile(Admin() + "INDEX.HTM", "index\r\n");
  const std::string challenge =
      "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"DaviziVOV "
      "Administration\"\r\n\r\n";
  // Empty headers mean that no Authorization line is sent. The row with the scrambled text guards
  // against comparing the stored password directly with what the client sends.
  struct Case {
    const char* what;
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"no credentials", "/ADMIN", "", 401},
      {"wrong password", "/ADMIN", BasicAuth("admin", "nope"), 401},
      {"wrong user", "/ADMIN", BasicAuth("root", "pw"), 401},
      {"case ignored", "/ADMIN", BasicAuth("ADMIN", "PW"), 200},
      {"parameters", "/ADMIN?User=admin&Password=pw", "", 200},
      {"UserName parameter", "/ADMIN?UserName=admin&Password=pw", "", 200},
      {"scrambled text is not the password", "/ADMIN", BasicAuth("admin", Scrambled("pw")), 401},
  };
  for (const Case& c : cases) {
    HttpReply reply = Get(c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(reply.header, challenge) << c.what;
    }
  }

  // Without AdminUser nothing gets in, whatever is sent.
  SetIni("AdminUser=\r\nAdminPassword=" + Scrambled("pw") + "\r\n");
  // The default login is sent here, so its password matches the stored one, and the empty
  // AdminUser alone must refuse it. The next request sends an empty name, which must not count as
  // equal to the empty setting.
  EXPECT_EQ(Get("/ADMIN").status, 401);
  EXPECT_EQ(Get("/ADMIN?User=&Password=", "").status, 401);
  SetIni("AdminUser=admin\r\n");
  // With no AdminPassword key at all, an empty password must not match the absent one.
  EXPECT_EQ(Get("/ADMIN", BasicAuth("admin", "")).status, 401);

  // The delete and modify passwords open the pages too.
  SetAdminIni("AdminPasswordDelete=" + Scrambled("del") + "\r\n");
  EXPECT_EQ(Get("/ADMIN", BasicAuth("admin", "del")).status, 200);

  SetAdminIni("AdminIPAddressList=10.1.*.*\r\n");
  HttpReply reply = Get("/ADMIN");
  EXPECT_EQ(reply.header, "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(reply.body,
            "<HTML><HEAD><TITLE>\r\nConnection not allowed\r\n</TITLE></HEAD><BODY>\r\n"
            "ERROR:  Connection not allowed from 127.0.0.1.\r\n</BODY></HTML>\r\n");
  SetAdminIni("AdminIPAddressList= 10.1.*.* ; 127.0.0.1\r\n");
  // Blanks around the entries are ignored, and one matching entry in the semicolon-separated list
  // is enough.
  EXPECT_EQ(Get("/ADMIN").status, 200);
  EXPECT_EQ(DebugLogText().find(Scrambled("pw")), std::string::npos);
}

TEST_F(AdminDispatcher, FailedLoginsWaitLongerPerClientAddress) {
  WriteFile(Admin() + "INDEX.HTM", "index\r\n");
  constexpr int kUnit = 150;
  SetFailedLoginDelayUnitForTests(kUnit);
  using Clock = std::chrono::steady_clock;
  // Status and milliseconds of one request from a loopback address.
  auto timed = [&](const char* source, const std::string& target, const std::string& headers) {
    // The clock starts before the connection is made, so the measured time covers connecting, any
    // delay and the reply.
    auto start = Clock::now();
    Client client(port_, source);
    int status = client.Get(target, headers).status;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return std::pair<int, long>(status, static_cast<long>(ms));
  };
  const std::string wrong = BasicAuth("admin", "nope");
  const std::string good = BasicAuth("admin", "pw");
  // Taken before the first wrong password, for the comparison at the end of the test.
  const unsigned account_failures = GetFailedLoginCountForTests();
  // Earlier tests of this process may have left failures counted.
  ASSERT_EQ(timed("127.0.0.1", "/ADMIN", good).first, 200);
  ASSERT_EQ(timed("127.0.0.2", "/ADMIN", good).first, 200);

  // The n-th failure in a row waits n units, on /ADMIN and /PROVISION alike.
  const std::string targets[] = {"/ADMIN", "/PROVISION?Type=SMS&AdminAction=Add&Name=x",
                                 "/ADMIN/STATUS"};
  for (int n = 1; n <= 3; ++n) {
    auto [status, ms] = timed("127.0.0.1", targets[n - 1], wrong);
    EXPECT_EQ(status, 401) << n;
    // With a unit of 150, the first failure must take 150 to below 400 ms and the third 450 to
    // below 700 ms. The extra 100 in the upper bound allows for a slow machine.
    EXPECT_GE(ms, n * kUnit) << n;
    EXPECT_LT(ms, (n + 1) * kUnit + 100) << n;
  }
  // A request without a name is answered at once and counts nothing.
  auto [status, ms] = timed("127.0.0.1", "/ADMIN", "");
  EXPECT_EQ(status, 401);
  EXPECT_LT(ms, kUnit);
  // Another address starts its own count.
  std::tie(status, ms) = timed("127.0.0.2", "/ADMIN", wrong);
  EXPECT_EQ(status, 401);
  EXPECT_GE(ms, kUnit);
  // The bound of 450 ms tells separate counts from a shared one: as a fourth failure in a common
  // count this request would wait 600 ms.
  EXPECT_LT(ms, 3 * kUnit);
  // The right password still gets in at once, and starts the address's count again.
  std::tie(status, ms) = timed("127.0.0.1", "/ADMIN", good);
  EXPECT_EQ(status, 200);
  EXPECT_LT(ms, kUnit);
  std::tie(status, ms) = timed("127.0.0.1", "/ADMIN", wrong);
  EXPECT_EQ(status, 401);
  EXPECT_GE(ms, kUnit);
  // The same bound proves the reset: had the good login not cleared the three earlier failures,
  // this would be the fourth and wait 600 ms.
  EXPECT_LT(ms, 3 * kUnit);
  // The address that failed last still counts on from where it was.
  std::tie(status, ms) = timed("127.0.0.2", "/ADMIN", wrong);
  EXPECT_EQ(status, 401);
  EXPECT_GE(ms, 2 * kUnit);
  // Account logins keep their own count.
  EXPECT_EQ(GetFailedLoginCountForTests(), account_failures);
}

TEST_F(AdminDispatcher, StaticFilesAndPathEscapes) {
  // The length is given because the data holds a zero byte, at which a plain literal would end: 6
  // + 4 + 2 + 1 = 13 bytes. The zero, the CRLF and the 0xFF show that the file is sent without
  // text translation.
  std::string gif("GIF89a\0\1\2\3\r\n\xff", 13);
  WriteFile(Admin() + "logo.gif", gif);
  fs::create_directories(Admin() + "css");
  WriteFile(Admin() + "css/site.css", "body{}");
  WriteFile(Admin() + "notes.TXT", "text");
  WriteFile(Admin() + "README", "plain");
  // The dot belongs to the directory, not to the file, so dir.d/data must be typed like README, as
  // a file without extension.
  fs::create_directories(Admin() + "dir.d");
  WriteFile(Admin() + "dir.d/data", "x");
  // A sibling whose name begins with WEBADMIN: a check that only compared the start of the
  // resolved path would let it through.
  fs::create_directories(Home() + "prog/WEBADMINX");
  WriteFile(Home() + "prog/WEBADMINX/a.txt", "other");

  HttpReply reply = Get("/ADMIN/logo.gif");
  EXPECT_EQ(reply.header,
            "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 13\r\n\r\n");
  EXPECT_EQ(reply.body, gif);
  struct Case {
    const char* target;
    const char* type;  // null: 404
  } cases[] = {
      {"/ADMIN/notes.TXT", "text/plain"},
      {"/ADMIN/README", "application/octet-stream"},
      {"/ADMIN/dir.d/data", "application/octet-stream"},
      {"/ADMIN/css/site.css", "text/css"},
      {"/ADMIN/../PARLEN.INI", nullptr},
      {"/ADMIN/css/../../PARLEN.INI", nullptr},
      {"/ADMIN/..%2F..%2FPARLEN.INI", nullptr},
      {"/ADMIN/..\\PARLEN.INI", nullptr},
      {"/ADMIN//etc/passwd", nullptr},
      {"/ADMIN/../WEBADMINX/a.txt", nullptr},
      {"/ADMIN/css", nullptr},
      {"/ADMIN/missing.gif", nullptr},
      {"/ADMINX", nullptr},
  };
  for (const Case& c : cases) {
    reply = Get(c.target);
    if (c.type) {
      EXPECT_EQ(reply.status, 200) << c.target;
      EXPECT_NE(reply.header.find(std::string("Content-Type: ") + c.type + "\r\n"),
                std::string::npos)
          << c.target << reply.header;
    } else {
      // Refused paths, directories and missing files share one header and an empty body, so the
      // reply does not tell which it was. The escapes are tried plainly, percent-encoded, with a
      // backslash and with a doubled slash.
      EXPECT_EQ(reply.header, "HTTP/1.0 404 Not Found\r\n\r\n") << c.target;
      EXPECT_EQ(reply.body, "") << c.target;
    }
  }
}

TEST_F(AdminDispatcher, ContentTypes) {
  // Supplies a type through the [Extensions] section. The key is written with a dot, while the
  // lookup below asks for 3gp without one.
  WriteFile(Home() + "prog/TOLVEXTYPE.INI", "[Extensions]\r\n.3gp=video/3gpp\r\n");
  struct Case {
    const char* extension;
    const char* type;
  } cases[] = {
      {"gif", "image/gif"},
      {".JPEG", "image/jpeg"},
      {".mms", "application/vnd.wap.mms-message"},
      {".wml", "text/vnd.wap.wml"},
      {"3gp", "video/3gpp"},
      {"text/x-own", "text/x-own"},
      {".zzqq", "application/zzqq"},
  };
  // The leading dot is optional and case is ignored. Text with a slash is taken as a type already
  // and returned unchanged, and an unknown extension is appended to application/, so .zzqq gives
  // application/zzqq.
  for (const Case& c : cases) EXPECT_EQ(GetContentTypeForExtension(c.extension), c.type);
  // The comparison ignores case and returns -1, 0 or 1; when one name is the start of the other,
  // the longer sorts last.
  EXPECT_EQ(CompareForSort("alice", "BOB"), -1);
  EXPECT_EQ(CompareForSort("Bob", "bob"), 0);
  EXPECT_EQ(CompareForSort("bobby", "BOB"), 1);
}

TEST_F(AdminDispatcher, CommandsRunWithoutAShell) {
  // Printing each argument in brackets makes the splitting of CmdLine visible, and the final cat
  // copies StdIn into the reply.
  WriteScript("page.sh", "echo '<HTML><BODY>'; for a in \"$@\"; do echo \"[$a]\"; done; cat\n");
  WriteScript("xml.sh", "echo '<?xml version=\"1.0\"?><a/>'\n");
  // With exec the sleep takes over the shell's process, so stopping that one process ends the
  // sleep as well.
  WriteScript("slow.sh", "echo started; exec sleep 30\n");
  SetAdminIni("", "[AdminCommands]\r\npage=page.sh\r\nxml=" + Home() +
                      "prog/xml.sh\r\nslow=slow.sh\r\nghost=ghost.sh\r\nSTATUSX=xml.sh\r\n");
  const std::string marker = Home() + "touched";
  // CmdLine decodes to one "two words" ;touch, the marker path and $(id). Quotes group words, but
  // a shell would also run touch and id; here they must arrive as plain arguments.
  HttpReply reply = Get("/ADMIN/page?CmdLine=one+%22two+words%22+%3Btouch+" + marker +
                        "+%24%28id%29&StdIn=from+stdin");
  std::string body =
      "<HTML><BODY>\n[one]\n[two words]\n[;touch]\n[" + marker + "]\n[$(id)]\nfrom stdin";
  EXPECT_EQ(reply.header, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(reply.body, body);
  EXPECT_FALSE(fs::exists(marker));

  reply = Get("/ADMIN/xml");
  // The type comes from the start of the output: an XML declaration gives text/xml, HTML gives
  // text/html, and the plain word of slow.sh gives text/plain.
  EXPECT_NE(reply.header.find("Content-Type: text/xml\r\n"), std::string::npos) << reply.header;
  EXPECT_EQ(Get("/ADMIN/ghost").header, "HTTP/1.0 404 Not Found\r\n\r\n");
  // Only a whole page name picks a page; a longer one may name a command.
  reply = Get("/ADMIN/statusx?a=b");
  EXPECT_NE(reply.header.find("Content-Type: text/xml\r\n"), std::string::npos) << reply.header;

  // A command past its time limit is stopped and what it wrote is the answer.
  SetAdminCommandTimeoutForTests(300);
  auto start = std::chrono::steady_clock::now();
  reply = Get("/ADMIN/slow");
  // Ten seconds is far above the limit of 300 ms and far below the 30-second sleep, so this passes
  // only if the command is really stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(reply.body, "started\n");
  EXPECT_NE(reply.header.find("Content-Type: text/plain\r\n"), std::string::npos);
  // No temporary files are left in the data directory.
  for (const auto& entry : fs::directory_iterator(Home())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(AdminDispatcher, TemplateLanguage) {
  const std::string path = Home() + "page.htm";
  WriteFile(path,
            "head @@PostURL@@\r\n"
            "@@BeginNoCrlf@@\r\n"
            "a\r\nb\r\nc\r\n"
            "@@EndNoCrlf@@\r\n"
            "@@BeginIfError@@\r\n"
            "err @@ErrorMessage@@\r\n"
            "@@EndIfError@@\r\n"
            "@@beginifhidden@@\r\n"
            "hidden\r\n"
            "@@ENDIFHIDDEN@@\r\n"
            "<OPTION VALUE=\"@@Item@@\">@@Item@@ @@Top@@\r\n"
            "<OPTION>@@Empty@@\r\n"
            "@@name@@:6|@@NAME@@:-6|\r\n"
            "tail\r\n");
  PageFill fill;
  fill.values = {
      {"@@PostURL@@", "/ADMIN"}, {"@@ErrorMessage@@", "<bad & \"worse\">"}, {"@@Name@@", "ab"}};
  fill.blocks = {{"IfError", true}, {"IfHidden", false}};
  // Each item has its own values and a flag for the selected one. A template line naming @@Item@@
  // is repeated per item, and a line whose list is empty disappears.
  fill.lists = {{"@@Item@@",
                 {{{{"@@Item@@", "x<y"}, {"@@Top@@", "0"}}, false},
                  {{{"@@Item@@", "z"}, {"@@Top@@", "1000"}}, true}}},
                {"@@Empty@@", {}}};
  std::string body;
  ASSERT_TRUE(FillPageTemplate(path, fill, body));
  // Marker lines leave no output. Inside NoCrlf the line ends go too, so abc runs straight into
  // err. Values are HTML-escaped, names match in any case, :6 pads ab on the right to six
  // characters and :-6 pads it on the left.
  EXPECT_EQ(body,
            "head /ADMIN\r\n"
            "abc"
            "err &lt;bad &amp; &quot;worse&quot;&gt;\r\n"
            "<OPTION VALUE=\"x&lt;y\">x&lt;y 0\r\n"
            "<OPTION SELECTED VALUE=\"z\">z 1000\r\n"
            "ab    |    ab|\r\n"
            "tail\r\n");
  EXPECT_FALSE(FillPageTemplate(Home() + "missing.htm", fill, body));
}

TEST_F(AdminDispatcher, IndexFormChoosesAPage) {
  WriteFile(Admin() + "INDEX.HTM", "index page\r\n");
  WriteFile(Admin() + "SMSUSERS.HTM", "account list @@QuitURL@@\r\n");
  auto post = [&](const std::string& form) {
    Client client(port_);
    client.Send("POST /ADMIN HTTP/1.0\r\n" + BasicAuth("admin", "pw") +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n\r\n" + form);
    return client.Read();
  };
  // QuitURL on this page leads back to /ADMIN, whereas on the index page it leads to the site
  // root.
  EXPECT_EQ(post("AdminOption=SMSUsers&AdminSelectOption=Go").body, "account list /ADMIN\r\n");
  // Browsers submit an image button as name.x and name.y, so the .x form must count as the button,
  // too.
  EXPECT_EQ(post("AdminOption=smsusers&AdminSelectOption.x=4").body, "account list /ADMIN\r\n");
  EXPECT_EQ(post("AdminOption=Nothing&AdminSelectOption=Go").body, "index page\r\n");
  // Without the AdminSelectOption button the chosen option is ignored, and the index page comes
  // back just as for an unknown option.
  EXPECT_EQ(post("AdminOption=SMSUsers").body, "index page\r\n");
  EXPECT_EQ(Get("/ADMIN/SMSUSERS?x=1").body, "account list /ADMIN\r\n");
  fs::remove(Admin() + "INDEX.HTM");
  EXPECT_EQ(Get("/ADMIN").header, "HTTP/1.0 404 Not Found\r\n\r\n");
}

}  // namespace
