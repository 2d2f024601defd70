// The status page, the XML status document and the log-file pages through the real web
// listener on 127.0.0.1, reading real error, counter, queue and flag files of a data root.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "queue/interface_error_file.h"
#include "gateway/web/status_pages.h"
#include "gateway/web/web_server_test_support.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/shared_block.h"
#include "quendal/ini_access.h"
#include "queue/stats_counters.h"
#include "support/gateway_process.h"
#include "text/password_scrambler.h"
#include "text/text_encodings.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

// Ends with its own CRLF because it is passed as a ready header block; the login must match the
// one SetAdminIni writes.
const std::string kAuth = "Authorization: Basic " + Base64Encode("admin:pw") + "\r\n";

// Each call starts from a zeroed buffer, so a slot not given reads as 0 and nothing carries over
// from an earlier call. The path needs a parent folder, which is created when absent.
void WriteCounter(const std::string& path, const std::vector<std::pair<int, uint32_t>>& slots) {
  DailyCounterBuffer buffer{};
  for (const auto& [index, value] : slots) SetDailyCounter(buffer, index, value);
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

// Slots count from 0, so 3 January is slot 2. Local time is used so that the slot written here is
// the one the pages read as today.
int TodayIndex() {
  platform::LocalTime now = platform::LocalTimeNow();
  return DayOfYearIndex(now.year, now.month, now.day);
}

// Daily counters are kept in one file per year, with the year in the file name.
std::string ThisYear() {
  return std::to_string(platform::LocalTimeNow().year);
}

class StatusPages : public WebServerTest {
 protected:
  // The base class goes first: the folder and the ini below belong to the data root it provides.
  // The ini is written even without keys so that every test can log in.
  void SetUp() override {
    WebServerTest::SetUp();
    fs::create_directories(Admin());
    SetAdminIni("");
  }
  // The login lines are written together with the keys each time, so a test that sets its own keys
  // can still log in. The password is stored scrambled while requests carry it plain. Each key
  // line must bring its own CRLF.
  void SetAdminIni(const std::string& keys) {
    SetIni("AdminUser=admin\r\nAdminPassword=" + ScramblePassword(GetPasswordScramblerKey(), "pw") +
           "\r\n" + keys);
  }
  std::string Admin() const { return Home() + "prog/WEBADMIN/"; }
  // Each call opens a new connection. Pass "" as headers to send the request without the login.
  HttpReply Get(const std::string& target, const std::string& headers = kAuth) {
    Client client(port_);
    return client.Get(target, headers);
  }
};

TEST_F(StatusPages, XmlStatusReportsInterfacesQueuesAndCounters) {
  SetAdminIni("Modem1=SMSC:one/two\r\nModem2=Good\r\n");
  // The colon and the slash of the interface name cannot stay in the file name; both become
  // dashes, which the next line checks before the page is asked.
  WriteErrorStatusFile("SMSC:one/two", "Bind <refused> & closed");
  ASSERT_TRUE(fs::exists(Home() + "SMSC-one-two.ERR"));
  const int today = TodayIndex();
  // An interface's own counter lies directly in the data root, while the totals below lie in
  // STATS. The failing interface gets no counter file, so its three figures are expected as 0.
  WriteCounter(Home() + "Good-" + ThisYear() + ".CTR", {{today, 4}});
  WriteCounter(Home() + "STATS/SMSSUBMIT-" + ThisYear() + ".CTR", {{today, 5}});
  // The two MMSIN counters are added up in one element: 1 here and 2 in the next file give the 3
  // of MMSProcessedVASP.
  WriteCounter(Home() + "STATS/MMSIN-VASP-" + ThisYear() + ".CTR", {{today, 1}});
  WriteCounter(Home() + "STATS/MMSIN-MODEM-" + ThisYear() + ".CTR", {{today, 2}});
  // Slot 0 of the two size files holds a queue length, not a day. SMSOUTQ is expected as 3, one
  // more than the 2 written here, so the figure is not the counter alone; SMSINQ is the plain 7.
  WriteCounter(Home() + "STATS/SMSQSIZE.CTR", {{0, 2}});
  WriteCounter(Home() + "STATS/SMSINQSIZE.CTR", {{0, 7}});
  fs::create_directories(QueueDir() + "MMSQ__route");
  WriteFile(QueueDir() + "MMSQ__route/A.REQ", "x");
  WriteFile(QueueDir() + "MMSQ__route/B.TMP", "x");
  fs::create_directories(Home() + "VASPQ");
  WriteFile(Home() + "VASPQ/1.MMS", "x");

  EXPECT_EQ(Get("/ADMIN/XMLSTATUS", "").status, 401);
  HttpReply reply = Get("/ADMIN/XMLSTATUS");
  ASSERT_TRUE(reply.ok);
  // There is no Content-Length, so the body ends where the server closes the connection.
  EXPECT_EQ(reply.header,
            "HTTP/1.0 200 OK\r\nContent-Type: application/xml\r\nExpires: Tue, 01 Jan 1980 12:00 "
            "GMT\r\nCache-Control: max-age=0\r\nCache-Control: must-revalidate\r\n\r\n");
  // Has no CRLF at its end: an interface block breaks the line before its closing tag, while the
  // totals close their tag on the same line.
  const std::string zeros =
      "<MessagesToday>0</MessagesToday>\r\n<MessagesLast7Days>0</MessagesLast7Days>\r\n"
      "<MessagesLast30Days>0</MessagesLast30Days>";
  // Interfaces come in the order of their Modem keys, and StatusDetail appears only for the one in
  // error. With no relay routes and no SMPP server, their blocks are absent altogether rather than
  // empty.
  const std::string expected =
      "<DaviziVOVStatus>\r\n"
      "<SMSCStatus>\r\n<Name>SMSC:one/two</Name>\r\n<Status>ERROR</Status>\r\n"
      "<StatusDetail>Bind &lt;refused&gt; &amp; closed</StatusDetail>\r\n" +
      zeros + "\r\n</SMSCStatus>\r\n" +
      "<SMSCStatus>\r\n<Name>Good</Name>\r\n<Status>OK</Status>\r\n"
      "<MessagesToday>4</MessagesToday>\r\n<MessagesLast7Days>4</MessagesLast7Days>\r\n"
      "<MessagesLast30Days>4</MessagesLast30Days>\r\n</SMSCStatus>\r\n"
      "<SMSOUTQ>3</SMSOUTQ>\r\n<SMSINQ>7</SMSINQ>\r\n<SMSRCPTQ>0</SMSRCPTQ>\r\n"
      "<MMSOUTQ>1</MMSOUTQ>\r\n"
      "<SMSSubmitted><MessagesToday>5</MessagesToday>\r\n<MessagesLast7Days>5</MessagesLast7Days>"
      "\r\n<MessagesLast30Days>5</MessagesLast30Days></SMSSubmitted>\r\n"
      "<SMSSent>" +
      zeros +
      "</SMSSent>\r\n"
      "<SMSReceived>" +
      zeros +
      "</SMSReceived>\r\n"
      "<SMSFailed>" +
      zeros +
      "</SMSFailed>\r\n"
      "<SMSRetried>" +
      zeros +
      "</SMSRetried>\r\n"
      "<MMSProcessedUser>" +
      zeros +
      "</MMSProcessedUser>\r\n"
      "<MMSProcessedVASP><MessagesToday>3</MessagesToday>\r\n<MessagesLast7Days>3"
      "</MessagesLast7Days>\r\n<MessagesLast30Days>3</MessagesLast30Days></MMSProcessedVASP>\r\n"
      "<MMSSentTolvex>" +
      zeros +
      "</MMSSentTolvex>\r\n"
      "<MMSSentVASP>" +
      zeros +
      "</MMSSentVASP>\r\n"
      "<MMSRetrieved>" +
      zeros +
      "</MMSRetrieved>\r\n"
      "</DaviziVOVStatus>\r\n";
  EXPECT_EQ(reply.body, expected);
}

TEST_F(StatusPages, StatusPageFillsItsTokens) {
  // The brackets make a token that is replaced by nothing visible. The list token stands on a line
  // of its own because that whole line is repeated for each client and dropped when there is none.
  WriteFile(Admin() + "STATUS.HTM",
            "[@@SMSCSTATUS@@]\r\n[@@SMSQCOUNT@@]\r\n[@@SMSSUBMITTED1@@|@@SMSSUBMITTED7@@|"
            "@@SMSSUBMITTED30@@]\r\n[@@SMSSENT1@@]\r\n[@@SMPPCLIENTCOUNT@@]\r\n"
            "<LI>@@SMPPCLIENTLIST@@\r\n[@@PostURL@@|@@QuitURL@@|@@TOLVEXSTATUS@@]\r\n");
  SetAdminIni("Modem1=Alpha\r\nModem2=Beta\r\n");
  // The query string must not keep the path from being recognised.
  HttpReply reply = Get("/ADMIN/STATUS?x=1");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.header,
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nExpires: Tue, 01 Jan 1980 12:00 "
            "GMT\r\nCache-Control: max-age=0\r\nCache-Control: must-revalidate\r\n\r\n");
  // A counter without a file gives empty text here, where the XML document gives 0, and a missing
  // queue size reads "Empty".
  EXPECT_EQ(reply.body, "[All Connections OK]\r\n[Empty]\r\n[||]\r\n[]\r\n[]\r\n[/ADMIN|/ADMIN|"
                        "ERROR:  Service is NOT Installed]\r\n");

  WriteErrorStatusFile("Beta", "Timeout <5s>");
  WriteCounter(Home() + "STATS/SMSSUBMIT-" + ThisYear() + ".CTR", {{TodayIndex(), 9}});
  WriteCounter(Home() + "STATS/SMSQSIZE.CTR", {{0, 12}});
  reply = Get("/ADMIN/STATUS");
  // Only the failing interface is named, and its line brings its own CRLF, so the closing bracket
  // moves to the next line. Today's 9 falls within all three periods, hence 9|9|9.
  EXPECT_EQ(
      reply.body,
      "[Beta : Timeout &lt;5s&gt;\r\n]\r\n[12]\r\n[9|9|9]\r\n[]\r\n[]\r\n[/ADMIN|/ADMIN|ERROR:  "
      "Service is NOT Installed]\r\n");

  fs::remove(Admin() + "STATUS.HTM");
  reply = Get("/ADMIN/STATUS");
  EXPECT_EQ(reply.header, "HTTP/1.0 404 File Not Found\r\n\r\n");
}

// The relay's part of the status page and its routes' blocks in the XML status: not installed
// beside the gateway, installed but stopped, running (the real relay), running with a failing
// route, and running with its web port taken by another program.
TEST_F(StatusPages, TheRelayIsShownInstalledStoppedAndRunning) {
  // The relay is started below with the same instance name; the shared block opened later is found
  // only if both sides agree on it.
  ScopedEnv instance("ZORVAT_INSTANCE", testing_support::TestInstance("status"));
  // The fixture points the installation directory at its own folder; the programs are built
  // beside this test's folder.
  const char* built = getenv("ZORVAT_TEST_BIN_DIR");
  // The value is copied into a string before the variable is changed, because changing it may
  // invalidate the pointer getenv returned. An empty variable counts as unset.
  ScopedEnv bin("ZORVAT_TEST_BIN_DIR",
                built && *built
                    ? std::string(built)
                    : fs::read_symlink("/proc/self/exe").parent_path().string() + "/../bin");
  WriteFile(Admin() + "STATUS.HTM", "[@@TOLVEXSTATUS@@]\r\n");
  // A folder below VASPOUT is what makes a route; one whose name starts with a dot must not be
  // taken for a route.
  fs::create_directories(Home() + "VASPOUT/RouteA");
  fs::create_directories(Home() + "VASPOUT/.hidden");
  WriteCounter(Home() + "TOLVEXROUTE--RouteA-" + ThisYear() + ".CTR", {{TodayIndex(), 3}});
  auto status = [&] { return Get("/ADMIN/STATUS").body; };
  const std::string route_a =
      "<TolvexRouteStatus>\r\n<Name>RouteA</Name>\r\n<Status>OK</Status>\r\n"
      "<MessagesToday>3</MessagesToday>\r\n<MessagesLast7Days>3</MessagesLast7Days>\r\n"
      "<MessagesLast30Days>3</MessagesLast30Days>\r\n</TolvexRouteStatus>\r\n";
  EXPECT_EQ(status(), "[ERROR:  Service is NOT Installed]\r\n");

  // A link to the program in the prog folder is enough to count as installed, so the text changes
  // from "NOT Installed" to "NOT Active".
  fs::create_symlink(testing_support::ProgramDirectory() + "/Tolvex", Home() + "prog/Tolvex");
  EXPECT_EQ(status(), "[ERROR:  Service is NOT Active]\r\n");
  // The routes are listed whether or not the relay runs, so a stopped route still shows.
  std::string xml = Get("/ADMIN/XMLSTATUS").body;
  // The text searched for reaches up to the queue figures, so RouteA must be the last route block
  // before them.
  EXPECT_NE(xml.find("\r\n" + route_a + "<SMSOUTQ>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("hidden"), std::string::npos) << xml;

  // The relay gets free ports of its own so that it can run beside other programs and tests on
  // this machine.
  const uint16_t relay_port = testing_support::FreePort();
  WriteFile(Home() + "TOLVEX.INI",
            "[TOLVEX]\r\nWebPort=" + std::to_string(relay_port) +
                "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nPOP3Port=" + std::to_string(testing_support::FreePort()) +
                "\r\nRelayHost=127.0.0.1:" + std::to_string(testing_support::FreePort()) + "\r\n");
  // The ini was written straight to disk, so values cached from before must be dropped.
  SMSIniFlushCache();
  testing_support::ProgramRun relay("Tolvex", Home(), testing_support::TestInstance("status"));
  ASSERT_TRUE(relay.Start());
  // A started process is not yet a listening one; asking for the status before the web port
  // answers would make the result depend on timing.
  ASSERT_TRUE(WaitFor([&] { return testing_support::CanConnect(relay_port); },
                      std::chrono::seconds(30)))
      << relay.Stderr();
  EXPECT_EQ(status(), "[OK]\r\n");

  fs::create_directories(Home() + "VASPOUT/RouteB");
  WriteFile(Home() + "TOLVEXROUTE--RouteB.ERR", "Connect <refused>");
  // Once the relay runs, a failing route takes the place of "OK", and the healthy RouteA is not
  // mentioned.
  EXPECT_EQ(status(), "[Tolvex Route RouteB : Connect &lt;refused&gt;\r\n]\r\n");
  xml = Get("/ADMIN/XMLSTATUS").body;
  EXPECT_NE(xml.find(route_a +
                     "<TolvexRouteStatus>\r\n<Name>RouteB</Name>\r\n<Status>ERROR</Status>\r\n"
                     "<StatusDetail>Connect &lt;refused&gt;</StatusDetail>\r\n"),
            std::string::npos)
      << xml;

  {
    // Opened, not created: this is the running relay's own block. Bytes 2 and 6 are set one at a
    // time and cleared again so that each message is seen alone. RouteB still has its error file,
    // so a taken port is reported instead of the route's error. The inner scope lets go of the
    // block before the relay is stopped.
    platform::SharedBlock block;
    ASSERT_TRUE(block.Open(platform::SharedBlockName("ZORVAT_TOLVEX_ShMem"), 512));
    block.data()[2] = 1;
    EXPECT_EQ(status(), "[ERROR:  HTTP Port already in use]\r\n");
    block.data()[2] = 0;
    block.data()[6] = 1;
    EXPECT_EQ(status(), "[ERROR:  SMTP Port already in use]\r\n");
    block.data()[6] = 0;
  }

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(30000), 0) << relay.Stderr();
  // The error file of RouteB is still there, but a relay that is not running is reported first.
  EXPECT_EQ(status(), "[ERROR:  Service is NOT Active]\r\n");
}

TEST_F(StatusPages, SmppClientsAreCountedAndStaleFlagFilesRemoved) {
  // The process id keeps the shared block apart from those of other test runs; the Create below
  // insists on making a new one.
  ScopedEnv instance("ZORVAT_INSTANCE", "statuspages" + std::to_string(::getpid()));
  WriteFile(Admin() + "STATUS.HTM", "[@@SMPPCLIENTCOUNT@@]\r\n<LI>@@SMPPCLIENTLIST@@\r\n");
  const std::string dir = Home() + "SMPPData/ActiveUsers/";
  fs::create_directories(dir);
  // The descriptors must stay open to the end of the test: a flag file counts as a live session
  // only while it is held.
  std::vector<platform::UniqueFd> held;
  // The names carry address, port, connection type and user. Two users differ only in case, to
  // show how the page groups them.
  for (const char* name :
       {"127.0.0.1-4000-T-abc.FLG", "127.0.0.1-4001-R-ABC.FLG", "10.0.0.2-4002-S-xyz.FLG"}) {
    held.push_back(platform::OpenAndHold(dir + name, true));
    ASSERT_TRUE(held.back());
  }
  WriteFile(dir + "127.0.0.1-4003-T-abc.FLG", "");  // left behind by a crashed session

  // Without the server listening the list stays empty and the files stay.
  HttpReply reply = Get("/ADMIN/STATUS");
  EXPECT_EQ(reply.body, "[]\r\n");
  EXPECT_TRUE(fs::exists(dir + "127.0.0.1-4003-T-abc.FLG"));

  platform::SharedBlock block;
  ASSERT_EQ(block.Create(platform::SharedBlockName("ZORVAT_PARLEN_ShMem"), 512),
            platform::SharedBlock::CreateResult::kCreated);
  // Byte 3 marks the server as listening; until it is set, the flag files are neither counted nor
  // cleaned up.
  block.data()[3] = 1;
  reply = Get("/ADMIN/STATUS");
  // Users in the order their first live file is listed.
  EXPECT_EQ(reply.body, "[4]\r\n<LI>xyz - 1 connection\r\n<LI>abc - 2 connections\r\n");
  EXPECT_FALSE(fs::exists(dir + "127.0.0.1-4003-T-abc.FLG"));

  reply = Get("/ADMIN/XMLSTATUS");
  // The XML lists each connection by itself, so abc and ABC stay apart here with their own type
  // and address.
  const std::string list =
      "<SMPPClientList>\r\n<ActiveConnectionCount>3</ActiveConnectionCount>\r\n"
      "<ActiveConnection><Name>xyz</Name><ConnectionType>S</ConnectionType><IPAddress>10.0.0.2"
      "</IPAddress></ActiveConnection>\r\n"
      "<ActiveConnection><Name>abc</Name><ConnectionType>T</ConnectionType><IPAddress>127.0.0.1"
      "</IPAddress></ActiveConnection>\r\n"
      "<ActiveConnection><Name>ABC</Name><ConnectionType>R</ConnectionType><IPAddress>127.0.0.1"
      "</IPAddress></ActiveConnection>\r\n"
      "</SMPPClientList>\r\n</DaviziVOVStatus>\r\n";
  // Checked first because the subtraction below would wrap around on a shorter body. Only the end
  // is compared; the other elements are covered by the first test.
  ASSERT_GE(reply.body.size(), list.size());
  EXPECT_EQ(reply.body.substr(reply.body.size() - list.size()), list);
}

TEST(StatusCounters, SevenAndThirtyDaysReachIntoThePreviousYear) {
  TempDir dir;
  // The reader gets a function from year to path, not a single path, because its periods may reach
  // into the file of the year before.
  auto path = [&](int year) { return dir.path() + "/C-" + std::to_string(year) + ".CTR"; };
  // 2025 is no leap year: 31 December is slot 364.
  WriteCounter(path(2026), {{0, 1}, {1, 10}, {2, 100}, {3, 5000}});
  // Each value sits at an edge: slot 361 is the last of the seven days and 360 is just outside;
  // 338 is the last of the thirty and 337 is just outside. The differing sizes show which slot was
  // wrongly counted.
  WriteCounter(path(2025), {{364, 1000}, {361, 10000}, {360, 7}, {338, 3}, {337, 50000}});
  CounterFigures f = ReadDailyCounterFigures(path, 2026, 1, 3);
  EXPECT_EQ(f.today, 100u);
  EXPECT_EQ(f.seven_days, 111u + 1000 + 10000);           // 3..1 January, 31..28 December
  EXPECT_EQ(f.thirty_days, 111u + 1000 + 10000 + 7 + 3);  // back to 5 December
  // Leap year before: 31 December is slot 365.
  WriteCounter(path(2028), {{365, 8}, {364, 9}});
  WriteCounter(path(2029), {{0, 1}});
  f = ReadDailyCounterFigures(path, 2029, 1, 1);
  // 1 + 8 + 9. Taking 2028 for a year of 365 days would start at slot 364, lose the 8 and give 10.
  EXPECT_EQ(f.seven_days, 18u);
  // No files at all: zeros.
  f = ReadDailyCounterFigures(path, 2031, 6, 1);
  EXPECT_EQ(f.today + f.seven_days + f.thirty_days, 0u);
}

TEST_F(StatusPages, LogFilesAreListedAndDownloadedByPlainNameOnly) {
  // The OPTION line is repeated for each log, as the client line is on the status page.
  WriteFile(Admin() + "LOGFILES.HTM",
            "<FORM ACTION=\"@@PostURL@@\">\r\n<OPTION>@@LogFileList@@\r\n</FORM>\r\n");
  const std::string log(5000, 'L');
  WriteFile(Home() + "SMSOUT-20260101.LOG", log);
  WriteFile(Home() + "SMSIN-20260101.LOG", "in\r\n");
  WriteFile(Home() + "TOLVEX-20260101.LOG", "relay\r\n");
  WriteFile(Home() + "SMS<b>.LOG", "odd\r\n");
  // A folder with a log's name must not be listed.
  fs::create_directories(Home() + "SMSDIR.LOG");
  // Makes sure SMSDEBUG.LOG exists, for the list and for the download further down.
  DebugLog("test", "a line");

  HttpReply reply = Get("/ADMIN/LOGFILES");
  ASSERT_TRUE(reply.ok);
  // The debug log comes first, outside the name order: sorted by bytes, "SMS<b>.LOG" would stand
  // before it.
  EXPECT_EQ(reply.body,
            "<FORM ACTION=\"/ADMIN/LOGFILES\">\r\n<OPTION>SMSDEBUG.LOG\r\n"
            "<OPTION>SMS&lt;b&gt;.LOG\r\n<OPTION>SMSIN-20260101.LOG\r\n"
            "<OPTION>SMSOUT-20260101.LOG\r\n<OPTION>TOLVEX-20260101.LOG\r\n</FORM>\r\n");

  // The name is given in lower case and still finds the file.
  reply = Get("/ADMIN/LOGFILES?LogFile=smsout-20260101.log");
  EXPECT_EQ(reply.header,
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(reply.body, log);
  // The debug log grows by this very request while it is sent: exactly the announced length.
  Client client(port_);
  // Sent by hand on a client kept by the test, because the check for the closed connection must
  // look at this same connection after the reply. The last CRLF is the blank line that ends the
  // headers.
  ASSERT_TRUE(
      client.Send("GET /ADMIN/LOGFILES?LogFile=SMSDEBUG.LOG HTTP/1.0\r\n" + kAuth + "\r\n"));
  reply = client.Read();
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(client.ClosedByPeer());

  // A name with a separator, slash or backslash, plain or percent-encoded, gets an empty 404
  // rather than the list. The last one shows that this holds without any leading dots.
  for (const char* target :
       {"/ADMIN/LOGFILES?LogFile=..%5CPARLEN.INI", "/ADMIN/LOGFILES?LogFile=../SMSIN-20260101.LOG",
        "/ADMIN/LOGFILES?LogFile=%2Fetc%2Fpasswd.LOG", "/ADMIN/LOGFILES?LogFile=a%5CSMSIN.LOG"}) {
    reply = Get(target);
    EXPECT_EQ(reply.header, "HTTP/1.0 404 File Not Found\r\n\r\n") << target;
    EXPECT_EQ(reply.body, "") << target;
  }
  // Names of the data root that are no log, and logs that do not exist, show the list.
  WriteFile(Home() + "NOTES.LOG.TXT", "secret");
  // NOTES.LOG.TXT exists but only contains .LOG; the name has to end with it.
  for (const char* target :
       {"/ADMIN/LOGFILES?LogFile=PARLEN.INI", "/ADMIN/LOGFILES?LogFile=NOTES.LOG.TXT",
        "/ADMIN/LOGFILES?LogFile=SMSOUT-19990101.LOG"}) {
    reply = Get(target);
    // rfind with position 0 tests whether the body starts with this text.
    EXPECT_EQ(reply.body.rfind("<FORM ACTION=\"/ADMIN/LOGFILES\">", 0), 0u) << target;
  }
}

}  // namespace
