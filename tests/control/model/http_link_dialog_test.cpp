// The HTTP link dialog: template checks, the server-type presets, the character sets, the
// connection test against a closed port, a closed proxy and a python3 http.server fixture, and
// the entry text the SMSC page stores.
#include "control/model/http_link_dialog.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "control/model/page_clock.h"
#include "control/model/property_sheet.h"
#include "control/model/smsc_page.h"
#include "control_test_support.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/free_port.h"
#include "support/gateway_process.h"

namespace {

using control::HttpField;
using control::HttpLinkDialog;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Prints "listening <port>", then "connection" for every connection it accepts and the request
// line of every request, which it answers with 200 and "OK".
constexpr char kFixture[] = R"(
import http.server, sys
class Server(http.server.ThreadingHTTPServer):
    def verify_request(self, request, client_address):
        print("connection", flush=True)
        return True
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")
    def log_message(self, format, *args):
        print("request " + self.requestline, flush=True)
server = Server(("127.0.0.1", 0), Handler)
print("listening %d" % server.server_address[1], flush=True)
server.serve_forever()
)";

// The fixture as a child process, killed at the end.
struct Fixture {
  // The script binds port 0, so the system picks a free port, and the fixture learns it from the
  // script's first output line. Returns false when python3 can't be spawned, when no "listening "
  // line shows up in 20 seconds, or when the port reads as 0.
  bool Start(const std::string& out) {
    // O_TRUNC empties what an earlier run left in the file, so the "listening " found below is
    // from this child. The descriptor closes when Start returns, and the tests then follow the
    // output by reading the file by name.
    platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
    platform::SpawnOptions options;
    options.stdout_fd = fd.get();
    // Errors share the file with normal output, so a Python traceback shows up in the failure
    // messages that print ReadFile(out).
    options.stderr_fd = fd.get();
    if (!platform::SpawnProcess({"python3", "-c", kFixture}, options, &pid)) return false;
    // This works because the script prints with flush=True. Python buffers output that goes to a
    // file, so without the flush the line would sit in the child while this wait ran out.
    if (!WaitFor([&] { return ReadFile(out).find("listening ") != std::string::npos; },
                 std::chrono::seconds(20)))
      return false;
    // "listening " is 10 characters, so for "listening 40123" the text from offset 10 is "40123",
    // and atoi stops at the line end. Text that is no number gives 0, which the return below
    // reports as a failed start.
    port = static_cast<uint16_t>(std::atoi(ReadFile(out).substr(10).c_str()));
    return port != 0;
  }
  // The server loop has no end of its own, so the child has to be killed. A pid still at 0 means
  // that nothing was spawned and there is nothing to kill.
  ~Fixture() {
    if (pid > 0) platform::KillProcessTree(pid);
  }
  pid_t pid = 0;
  uint16_t port = 0;
};

class HttpDialogTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // The dialog reads stored links from the file named here, so pointing it at parlen_ini() lets
    // a test prepare a section and then open it by name.
    setup_.parlen_ini = parlen_ini();
  }
  HttpLinkDialog Dialog(const std::string& text = "") {
    HttpLinkDialog dialog(setup_, nullptr, prompter_);
    dialog.Open(text);
    return dialog;
  }
  control::ProgramSetup setup_;
};

// Ok() checks the fields in a fixed order and stops at the first failure with one message and the
// focus on the field at fault. The rows lean on that order: where the text template is bad, its
// message is expected whatever the binary template holds.
TEST_F(HttpDialogTest, TemplatesNeedTheirTokensInAnyCase) {
  struct Case {
    const char* text;
    const char* binary;
    const char* message;  // "" passes the checks (and reaches the closed port)
    HttpField focus;
  } cases[] = {
      {"", "/?n=@@PhoneNumber@@&d=@@DataBin@@", "Field is required", HttpField::kTemplateText},
      {"/?t=@@Text@@", "/?n=@@PhoneNumber@@&d=@@DataBin@@",
       "Template must contain @@PhoneNumber@@ parameter!", HttpField::kTemplateText},
      {"/?n=@@PhoneNumber@@", "/?n=@@PhoneNumber@@&d=@@DataBin@@",
       "Template must contain @@Text@@ or @@Data@@ or @@DataBin@@ parameter!",
       HttpField::kTemplateText},
      {"/?n=@@PhoneNumber@@&t=@@Text@@", "", "Field is required", HttpField::kTemplateBinary},
      {"/?n=@@PhoneNumber@@&t=@@Text@@", "/?n=@@PhoneNumber@@&d=@@Data@@",
       "Template must contain @@UDH@@ or @@UDHBin@@ parameter!", HttpField::kTemplateBinary},
      {"/?n=@@PhoneNumber@@&t=@@Text@@", "/?n=@@PhoneNumber@@&d=@@DataBin@@", "", HttpField::kHost},
      {"/?n=@@phonenumber@@&t=@@text@@", "/?n=@@phonenumber@@&d=@@data@@&u=@@udhbin@@", "",
       HttpField::kHost},
  };
  // Nothing listens on this port, so a row whose templates pass still ends in a connection error.
  // That error is the proof that the template checks were passed.
  const uint16_t closed = testing_support::FreeTcpPort();
  for (const Case& c : cases) {
    // The prompter is shared by the rows, so its record is emptied first. Otherwise the size check
    // below would count messages of earlier rows.
    prompter_.asked.clear();
    HttpLinkDialog dialog = Dialog();
    dialog.host = "127.0.0.1";
    dialog.port = std::to_string(closed);
    dialog.template_text = c.text;
    dialog.template_binary = c.binary;
    // False for good and bad templates alike, because the good ones fail at the closed port. The
    // message and the focus tell the two apart.
    EXPECT_FALSE(dialog.Ok());
    ASSERT_EQ(prompter_.asked.size(), 1u);
    // The first character of the message decides: an empty literal starts with its terminating
    // zero, which is false, and so selects the connection error.
    const std::string expected =
        *c.message ? c.message : "Unable to connect to server 127.0.0.1:" + std::to_string(closed);
    EXPECT_EQ(prompter_.asked[0], expected) << c.text << " " << c.binary;
    EXPECT_EQ(dialog.focus(), c.focus) << c.text;
  }

  // Field checks come first: host, port, then the proxy.
  HttpLinkDialog dialog = Dialog();
  EXPECT_EQ(dialog.port, "80");
  prompter_.asked.clear();
  // The host is still empty here, which gives the first "Field is required".
  EXPECT_FALSE(dialog.Ok());
  dialog.host = "h";
  // One above 65535, the highest TCP port.
  dialog.port = "65536";
  EXPECT_FALSE(dialog.Ok());
  dialog.port = "80";
  dialog.use_proxy = true;
  EXPECT_FALSE(dialog.Ok());
  // The record was not cleared between the three calls, so it lists their messages in order: empty
  // host, port out of range, empty proxy.
  EXPECT_EQ(prompter_.asked, (std::vector<std::string>{"Field is required", "Invalid Port Number",
                                                       "Field is required"}));
  EXPECT_EQ(dialog.focus(), HttpField::kProxy);
  dialog.proxy = "127.0.0.1:" + std::to_string(closed);
  // Fills both templates so that their checks pass and Ok() gets as far as connecting. With the
  // proxy on, the error names the proxy and not the host "h".
  dialog.ChooseServerType(0);
  prompter_.asked.clear();
  EXPECT_FALSE(dialog.Ok());
  EXPECT_EQ(prompter_.asked,
            std::vector<std::string>{"Unable to connect to proxy server 127.0.0.1:" +
                                     std::to_string(closed)});
  EXPECT_EQ(dialog.focus(), HttpField::kProxy);
}

TEST_F(HttpDialogTest, PresetsFillTheTemplatesAndTypingSwitchesToCustom) {
  HttpLinkDialog dialog = Dialog();
  // The positions in this list are the numbers that server_type and ChooseServerType use, so a new
  // order would change what 0, 1 and 2 mean throughout these tests.
  ASSERT_EQ(control::HttpServerTypes(),
            (std::vector<std::string>{"Zorvat SMS", "BT Ignite", "Custom"}));
  EXPECT_EQ(dialog.server_type, 0);
  EXPECT_TRUE(dialog.template_text.empty());  // only the operator's choice fills them
  dialog.ChooseServerType(0);
  EXPECT_EQ(dialog.template_text, "/?PhoneNumber=@@PhoneNumber@@&Text=@@Text@@");
  EXPECT_TRUE(dialog.http_use_auth);
  dialog.ChooseServerType(1);
  EXPECT_EQ(dialog.template_text,
            "/IgniteSolns/sms-bin/wapper.pl?user=@@UserName@@&pass=@@Password@@&number="
            "@@PhoneNumber@@&message=@@Text@@");
  EXPECT_EQ(dialog.template_binary,
            "/IgniteSolns/sms-bin/wapper.pl?user=@@UserName@@&pass=@@Password@@&number="
            "@@PhoneNumber@@&binary=1&message=@@UDH@@@@Data@@");
  // This preset carries the user name and password in the URL itself, and choosing it switches off
  // the HTTP authentication that preset 0 had switched on.
  EXPECT_FALSE(dialog.http_use_auth);
  // Kept to show that editing the text template leaves the binary one alone, although the type
  // changes to Custom.
  const std::string binary = dialog.template_binary;
  dialog.EditTemplateText(dialog.template_text + "&x=1");
  EXPECT_EQ(dialog.server_type, HttpLinkDialog::kCustomType);
  EXPECT_EQ(dialog.template_binary, binary);
  // Set by hand because the last preset left it false. Still being true after Custom is chosen
  // shows that Custom clears the templates but does not touch this setting.
  dialog.http_use_auth = true;
  dialog.ChooseServerType(HttpLinkDialog::kCustomType);
  EXPECT_TRUE(dialog.template_text.empty());
  EXPECT_TRUE(dialog.template_binary.empty());
  EXPECT_TRUE(dialog.http_use_auth);

  // The character sets: iconv's names of the fixed list, "utf-8" first and selected.
  const std::vector<std::string>& charsets = control::HttpCharsets();
  // An ASSERT, since charsets[0] on an empty list would read out of bounds.
  ASSERT_GT(charsets.size(), 10u);
  EXPECT_EQ(charsets[0], "utf-8");
  EXPECT_EQ(dialog.charset, 0);
}

TEST_F(HttpDialogTest, ConnectionTestReachesTheServerAndTheEntryHoldsTheChangedKeys) {
  Fixture fixture;
  ASSERT_TRUE(fixture.Start(home_ / "fixture.out"));
  const std::string out = home_ / "fixture.out";
  const std::string port = std::to_string(fixture.port);

  // The stored values differ from what the dialog is set to later, apart from UserName, which
  // stays as it is and so must be absent from the result.
  WriteFile(parlen_ini(), "[HTTP - 127.0.0.1:" + port +
                              "]\r\nCharset=iso-8859-1\r\nThreadCount=4\r\nServerType=Custom\r\n"
                              "UserName=u\r\nRemovePlus=Yes\r\n");
  // The file was written directly and not through the ini routines, so their cache is dropped
  // before the dialog reads the section.
  quendal::IniFlushCache();
  const std::string name = "HTTP - 127.0.0.1:" + port;
  HttpLinkDialog dialog = Dialog(name);
  EXPECT_EQ(dialog.host, "127.0.0.1");
  EXPECT_EQ(dialog.port, port);
  EXPECT_EQ(control::HttpCharsets()[dialog.charset], "iso-8859-1");
  EXPECT_EQ(dialog.max_connections, "4");
  EXPECT_EQ(dialog.server_type, 2);
  EXPECT_TRUE(dialog.remove_plus);
  dialog.ChooseServerType(0);
  dialog.charset = 0;            // utf-8: the key goes
  dialog.max_connections = "0";  // reads as 1
  dialog.remove_plus = false;
  // Comes out as LongTextAsText=Yes in the result: the stored key says the opposite of this field.
  dialog.long_text_7bit = false;
  ASSERT_TRUE(dialog.Ok()) << testing::PrintToString(prompter_.asked);
  EXPECT_EQ(prompter_.asked,
            std::vector<std::string>{
                "HTTP Connection OK.\r\nSend a test message to verify proper configuration."});
  // The result is the link name followed by tab-separated key=value pairs for what differs from
  // the section. RemovePlus and Charset were stored and are now at their defaults, so they appear
  // with an empty value. ThreadCount goes from 4 to 1, and UserName=u is unchanged and left out.
  EXPECT_EQ(dialog.result(),
            name +
                "\tTemplateText=/?PhoneNumber=@@PhoneNumber@@&Text=@@Text@@"
                "\tTemplateBinary=/?PhoneNumber=@@PhoneNumber@@&Binary=1&Data=@@Data@@&UDH=@@UDH@@"
                "&pid=@@pid@@&dcs=@@dcs@@\tServerType=Zorvat SMS\tHTTPUseAuth=Yes"
                "\tSenderAddressOverride=Yes\tUseSSL=No\tRemovePlus=\tThreadCount=1"
                "\tLongTextAsText=Yes\tCharset=");
  // The fixture took the connection; the test sends no request, so no message goes out.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(out).find("connection") != std::string::npos; }))
      << ReadFile(out);
  // Looked at after the connection has been logged, so the missing request line isn't just a
  // server that had not been reached yet.
  EXPECT_EQ(ReadFile(out).find("request "), std::string::npos) << ReadFile(out);
}

// The applied link is what the real gateway sends with: the preset's template, filled with the
// user name and the password the dialog sealed, reaches the fixture as the request.
TEST_F(HttpDialogTest, TheGatewayRequestsTheAppliedTemplateWithTheSealedPassword) {
  Fixture fixture;
  const std::string out = home_ / "fixture.out";
  ASSERT_TRUE(fixture.Start(out));
  control::ProgramSetup setup = setup_;
  setup.mordax_bound = true;
  control::ManualClock clock;
  control::PropertySheet sheet{"Title", false, clock, prompter_};
  auto owned = std::make_unique<control::SmscPage>(setup);
  // Taken before the move below. AddPage leaves owned empty, while the page lives on inside the
  // sheet and can still be reached through this reference.
  control::SmscPage& page = *owned;
  sheet.AddPage(std::move(owned));
  sheet.Create(0);

  HttpLinkDialog dialog(setup, &page, prompter_);
  dialog.Open("");
  dialog.host = "127.0.0.1";
  dialog.port = std::to_string(fixture.port);
  dialog.ChooseServerType(1);  // "BT Ignite"
  dialog.user_name = "u";
  dialog.password = "s3cret";
  ASSERT_TRUE(dialog.Ok()) << testing::PrintToString(prompter_.asked);
  EXPECT_NE(dialog.result().find("\tPassword=sealed:"), std::string::npos) << dialog.result();
  // The way of a link into the settings: the dialog's result text goes to the page as an entry,
  // and Apply writes it to the ini file, where it becomes Modem1.
  page.AppendEntry(dialog.result());
  ASSERT_TRUE(sheet.Apply());
  const std::string name = "HTTP - 127.0.0.1:" + std::to_string(fixture.port);
  quendal::IniFlushCache();
  EXPECT_EQ(quendal::IniGetString(parlen_ini(), "PARLEN", "Modem1", ""), name);
  // The file as a whole must not hold the plain password, whichever key it might have ended up
  // under.
  EXPECT_EQ(ReadFile(parlen_ini()).find("s3cret"), std::string::npos);
  const uint16_t web_port = testing_support::FreeTcpPort();
  // Written before the gateway starts, so that it listens on a port known to the curl call below.
  quendal::IniWriteString(parlen_ini(), "PARLEN", "WebPort", std::to_string(web_port));

  testing_support::ProgramRun gateway("Parlens", home_.path(),
                                      testing_support::TestInstance("httplink"));
  ASSERT_TRUE(gateway.Start());
  int code = -1;
  // The gateway needs time to open its web port. Until then curl is refused and exits with an
  // error, and the call is repeated; the first exit code of 0 ends the loop.
  EXPECT_TRUE(WaitFor(
      [&] {
        return platform::RunProcess({"curl", "-s", "-o", "/dev/null", "--max-time", "5",
                                     "http://127.0.0.1:" + std::to_string(web_port) +
                                         "/?PhoneNumber=4477001&Text=Hello"},
                                    platform::SpawnOptions{}, 10000, &code) &&
               code == 0;
      },
      std::chrono::seconds(30)))
      << gateway.Stderr();
  // The prefix stops at "number=" so that the match doesn't depend on how the gateway writes the
  // start of the phone number. The rest is checked on the captured line.
  const std::string expected =
      "request GET /IgniteSolns/sms-bin/wapper.pl?user=u&pass=s3cret&number=";
  std::string request;
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadFile(out);
        const size_t at = text.find(expected);
        if (at == std::string::npos) return false;
        // Cuts the one log line out of the output. If the line end isn't there yet, the count
        // becomes very large and substr takes the text up to its end.
        request = text.substr(at, text.find('\n', at) - at);
        return true;
      },
      std::chrono::seconds(60)))
      << ReadFile(out) << gateway.Stderr();
  // The space after Hello is the one that ends the URL in a request line, before "HTTP/1.1". It
  // shows that nothing follows the message text.
  EXPECT_NE(request.find("4477001&message=Hello "), std::string::npos) << request;
  gateway.Signal(SIGTERM);
  EXPECT_GE(gateway.Wait(30000), 0);
}

}  // namespace
