// The Status and Service pages against the real gateway on a throw-away data root: service
// states and port conflicts, interface and route errors, counters, the queue count beside the
// gateway's own, SMPP clients with a Net::SMPP client bound, and the event viewer.
#include "control/model/status_pages.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>
#include <filesystem>

#include "control/model/event_log_view.h"
#include "control/model/program_state.h"
#include "platform/clock.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/user_store.h"
#include "queue/interface_error_file.h"
#include "queue/stats_counters.h"
#include "service_test_support.h"
#include "support/peer_required.h"
#include "text/password_scrambler.h"

namespace {
using namespace control_test;
using control::ServicePage;
using control::StatusPage;
namespace fs = std::filesystem;

// The day the counter readers take as today, where a test moves it.
time_t g_counter_now = 0;

// A listening socket on 127.0.0.1 that holds a port for the test's lifetime.
class PortHolder {
 public:
  // Binding with port 0 lets the kernel pick a free port, and getsockname() then tells which one,
  // so no fixed number can clash with another program on the machine.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // A constructor cannot use ASSERT, so the outcome is kept for the test to assert through ok()
    // before it relies on the port being taken.
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // sin_port is in network byte order, while the tests write port() as decimal text into the INI
    // file, so it is converted here.
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

class StatusPageTest : public ServiceTest {
 protected:
  // The base SetUp runs before home_ is used. Both INI names are set before the cache is dropped,
  // so later reads come from this test's own files.
  void SetUp() override {
    ServiceTest::SetUp();
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    quendal::IniFlushCache();
    // control::Program() is state of the whole process, so a count or a flag left by an earlier
    // test would show up in this one's page.
    control::Program().queued_message_count = 0;
    control::Program().unsaved_changes = false;
    control::Program().changes_applied = false;
    setup_.parlen_ini = home_ / "PARLEN.INI";
  }
  // These resets stand here and not only at the end of a test because a failed ASSERT leaves the
  // test early. The hooks matter most: a test's hook may refer to its local variables, which are
  // gone by now.
  void TearDown() override {
    SetStatsCounterClockForTests(nullptr);
    control::StatusHooks() = {};
    ServiceTest::TearDown();
    quendal::IniFlushCache();
  }

  // The keys go at the very end of the file and so belong to whatever section is last there.
  // Callers supply the line endings. Without the flush, this process could still read the values
  // it had cached.
  void AddIni(const std::string& keys) {
    WriteFile(home_ / "PARLEN.INI", ReadFile(home_ / "PARLEN.INI") + keys);
    quendal::IniFlushCache();
  }
  void InstallGateway() {
    // The install starts the program without waiting for it.
    ASSERT_TRUE(Switches({"-INSTALLSMSSERVICE"}));
    // A failed ASSERT in here ends this helper and not the calling test, which then goes on to its
    // own checks.
    ASSERT_TRUE(WaitForServiceRunning(ServiceKind::kGateway)) << Output(ServiceKind::kGateway);
    // A running service need not accept web requests yet, so this waits for the listener as well.
    // It cannot be used where the web port is meant to be taken.
    WaitForWebListener(ServiceKind::kGateway);
  }
  // Refreshes until the text of id is want, up to the limit.
  static bool ShowsWithin(control::ServiceControlsPage& page, int id, const std::string& want,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The refresh belongs inside the polled condition, because the page's text changes only when
    // the page is refreshed. The whole text has to match, not a part of it.
    return WaitFor(
        [&] {
          page.Refresh();
          return page.text(id) == want;
        },
        limit);
  }
  // A counter file of STATS/ for year with every slot one, today's slot today_value.
  void WriteCounter(const std::string& name, int year, uint32_t today_value) {
    DailyCounterBuffer buffer;
    for (int i = 0; i < kDailyCounterDays; ++i) SetDailyCounter(buffer, i, 1);
    const platform::LocalTime now = platform::LocalTimeNow();
    // For another year today_value is ignored and the slots all stay one, which is why the call
    // for the previous year can pass 0.
    if (year == now.year)
      SetDailyCounter(buffer, DayOfYearIndex(now.year, now.month, now.day), today_value);
    fs::create_directories(home_ / "STATS");
    WriteFile(home_ / ("STATS/" + name + "-" + std::to_string(year) + ".CTR"),
              std::string(buffer.begin(), buffer.end()));
  }

  control::ProgramSetup setup_;
};

TEST_F(StatusPageTest, WithoutTheGatewayItsStateIsRedAndItsControlsDisabled) {
  StatusPage page(setup_);
  page.Create();
  EXPECT_EQ(page.text(StatusPage::kGatewayState), "Service is NOT Installed");
  EXPECT_EQ(page.text(StatusPage::kSmscState), "Service is NOT active");
  EXPECT_EQ(page.text(StatusPage::kSmscErrors), "");
  // The error box goes red along with the state although its text is empty.
  for (int id : {StatusPage::kGatewayState, StatusPage::kSmscLabel, StatusPage::kSmscState,
                 StatusPage::kSmscErrors})
    EXPECT_TRUE(page.red(id)) << id;
  for (int id : {StatusPage::kGatewayStart, StatusPage::kGatewayStop, StatusPage::kSmppLabel,
                 StatusPage::kSmppValue, StatusPage::kSmppView, StatusPage::kQueueView})
    EXPECT_FALSE(page.enabled(id)) << id;
  EXPECT_FALSE(page.checked(StatusPage::kGatewayBox));
  EXPECT_EQ(page.text(StatusPage::kSmppValue), "");
}

TEST_F(StatusPageTest, RelayControlsNeedTheRelayLibraryAndItsTextStaysWithout) {
  // An earlier test in this process may have bound the library, so it is let go first. The program
  // directory then points at the data root, where the bind finds no library.
  control::UnbindRelayLibrary();
  ScopedEnv no_library{"ZORVAT_PROGRAM_DIR", home_.path()};
  ASSERT_FALSE(control::BindRelayLibrary());
  StatusPage page(setup_);
  page.Create();
  for (int id : {StatusPage::kRelayLabel, StatusPage::kRelayBox, StatusPage::kRelayStart,
                 StatusPage::kRelayStop})
    EXPECT_FALSE(page.enabled(id)) << id;
  // The placeholder text is still there because no relay state has been read, and it is not red:
  // an unknown state is not shown as an error.
  EXPECT_EQ(page.text(StatusPage::kRelayState), "(status)");
  EXPECT_FALSE(page.red(StatusPage::kRelayState));
  ServicePage service(setup_);
  service.Create();
  for (int id : {ServicePage::kRelayLabel, ServicePage::kRelayBox, ServicePage::kRelayStart,
                 ServicePage::kRelayStop})
    EXPECT_FALSE(service.enabled(id)) << id;
  // A click without the library does nothing.
  page.ClickRelayBox(true);
  EXPECT_TRUE(prompter_.texts.empty());
}

TEST_F(StatusPageTest, WithTheRelayLibraryTheRelayStateIsShown) {
  ASSERT_TRUE(control::BindRelayLibrary());
  StatusPage page(setup_);
  page.Create();
  EXPECT_EQ(page.text(StatusPage::kRelayState), "Service is NOT Installed");
  EXPECT_TRUE(page.red(StatusPage::kRelayState));
  EXPECT_TRUE(page.enabled(StatusPage::kRelayBox));
  // A service that is not installed can be neither started nor stopped, so both buttons are grey
  // and the box alone is usable.
  EXPECT_FALSE(page.enabled(StatusPage::kRelayStart));
  EXPECT_FALSE(page.enabled(StatusPage::kRelayStop));
  ASSERT_TRUE(Switches({"-INSTALLMMSSERVICE"}));
  // The switch returns before the relay is up, so the state is polled and not read once.
  EXPECT_TRUE(ShowsWithin(page, StatusPage::kRelayState, "Service is Active"))
      << page.text(StatusPage::kRelayState) << Output(ServiceKind::kRelay);
  EXPECT_FALSE(page.red(StatusPage::kRelayState));
  EXPECT_TRUE(page.checked(StatusPage::kRelayBox));
  EXPECT_TRUE(page.enabled(StatusPage::kRelayStop));
  EXPECT_FALSE(page.enabled(StatusPage::kRelayStart));

  // The library gone: the text keeps what it last showed, the relay controls go grey.
  control::UnbindRelayLibrary();
  page.Refresh();
  EXPECT_EQ(page.text(StatusPage::kRelayState), "Service is Active");
  for (int id : {StatusPage::kRelayLabel, StatusPage::kRelayBox, StatusPage::kRelayStart,
                 StatusPage::kRelayStop})
    EXPECT_FALSE(page.enabled(id)) << id;
}

TEST_F(StatusPageTest, ARunningGatewayShowsItsInterfacesRoutesAndCounters) {
  const platform::LocalTime now = platform::LocalTimeNow();
  // With ones in the other slots and a different number for today, a sum shows both how many days
  // it covers and whether today is among them.
  WriteCounter("SMSSENT", now.year, 5);
  WriteCounter("SMSSENT", now.year - 1, 0);
  WriteCounter("MMSIN-VASP", now.year, 2);
  WriteCounter("MMSIN-MODEM", now.year, 3);
  InstallGateway();
  // Listed after the start, so the gateway runs none of these links and leaves their files.
  AddIni("Modem1=LinkA\r\nModem150=LinkB\r\nModem203=LinkC\r\n");
  WriteErrorStatusFile("LinkA", "Connection refused");
  // Numbers 1 and 150 are both expected in the list in spite of the long gap between them, while
  // 203 lies beyond the part that is read.
  WriteErrorStatusFile("LinkB", "No answer");
  WriteErrorStatusFile("LinkC", "Never read");
  fs::create_directories(home_ / "VASPOUT/r1");
  // The hidden directory has an error file just as r1 has, so its absence from the list shows that
  // names with a leading dot are passed over.
  fs::create_directories(home_ / "VASPOUT/.hidden");
  WriteErrorStatusFile("TOLVEXROUTE--r1", "MM7 server down");
  WriteErrorStatusFile("TOLVEXROUTE--.hidden", "not a route");

  StatusPage page(setup_);
  page.Create();
  EXPECT_EQ(page.text(StatusPage::kGatewayState), "Service is Active");
  EXPECT_FALSE(page.red(StatusPage::kGatewayState));
  EXPECT_TRUE(page.checked(StatusPage::kGatewayBox));
  EXPECT_TRUE(page.enabled(StatusPage::kGatewayStop));
  EXPECT_FALSE(page.enabled(StatusPage::kGatewayStart));
  EXPECT_EQ(page.text(StatusPage::kSmscState), "ERROR");
  // Interfaces come first in the order of their numbers, then the routes. Each line is the name, "
  // : " and the text, and ends in CR LF, the last one too.
  EXPECT_EQ(page.text(StatusPage::kSmscErrors),
            "LinkA : Connection refused\r\nLinkB : No answer\r\nTolvex Route r1 : MM7 server "
            "down\r\n");
  EXPECT_TRUE(page.red(StatusPage::kSmscLabel));

  // Today's slot, then the last 7 and 30 days, across New Year when the window reaches back.
  EXPECT_EQ(page.text(114), "5");
  // Today's 5 and six earlier days of one make 11, and with 29 earlier days it is 34. In early
  // January those days come from last year's SMSSENT file, which is all ones, so the result is the
  // same.
  EXPECT_EQ(page.text(115), "11");
  EXPECT_EQ(page.text(116), "34");
  // The first counter gives 2 + 6 = 8 and the second 3 + 6 = 9, together 17.
  EXPECT_EQ(page.text(135), "17");  // MMS Processed (VASP): both counters, 7 days each
  // This test writes no counter for these figures, and they show an empty text, not a 0.
  for (int id : {122, 123, 124, 167, 168, 169}) EXPECT_EQ(page.text(id), "") << id;

  // Early in a year the sums reach back into the previous year's file, from its 31 December.
  const int year = now.year + 1;
  // With year one ahead of the real one, the file for year - 1 replaces the SMSSENT file that was
  // written for the current year above.
  DailyCounterBuffer last_year;
  for (int i = 0; i < kDailyCounterDays; ++i) SetDailyCounter(last_year, i, 1);
  // The large value marks one single day, so a sum that misses 31 December or counts it twice is
  // off by 1000. Finding the slot by date keeps this right in leap years too.
  SetDailyCounter(last_year, DayOfYearIndex(year - 1, 12, 31), 1000);
  DailyCounterBuffer this_year{};
  // Slot 0 is 1 January, so the new year starts with 1, 1 and 5.
  SetDailyCounter(this_year, 0, 1);
  SetDailyCounter(this_year, 1, 1);
  SetDailyCounter(this_year, 2, 5);
  WriteFile(home_ / ("STATS/SMSSENT-" + std::to_string(year - 1) + ".CTR"),
            std::string(last_year.begin(), last_year.end()));
  WriteFile(home_ / ("STATS/SMSSENT-" + std::to_string(year) + ".CTR"),
            std::string(this_year.begin(), this_year.end()));
  struct Day {
    int day;
    const char* figures[3];
  };
  // On 3 January the new year gives 5 + 1 + 1 = 7. Seven days add four of last year, 1000 + 3,
  // making 1010; thirty add 27, 1000 + 26, making 1033. On 1 January the sums are 1 + 1000 + 5 =
  // 1006 and 1 + 1000 + 28 = 1029.
  for (const Day& d : {Day{3, {"5", "1010", "1033"}}, Day{1, {"1", "1006", "1029"}}}) {
    SCOPED_TRACE(d.day);
    std::tm noon = {};
    noon.tm_year = year - 1900;
    noon.tm_mon = 0;
    noon.tm_mday = d.day;
    // Noon with tm_isdst at -1 leaves daylight saving to mktime(), and an hour's shift either way
    // could not move the time to another date.
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    g_counter_now = std::mktime(&noon);
    SetStatsCounterClockForTests([] { return g_counter_now; });
    page.Refresh();
    EXPECT_EQ(page.text(114), d.figures[0]);
    EXPECT_EQ(page.text(115), d.figures[1]);
    EXPECT_EQ(page.text(116), d.figures[2]);
  }
  // The rest of the test runs on the real clock again.
  SetStatsCounterClockForTests(nullptr);

  // A text that differs only in letter case is not set again.
  const uint64_t sets = page.text_sets(StatusPage::kSmscErrors);
  WriteErrorStatusFile("LinkA", "CONNECTION REFUSED");
  page.Refresh();
  EXPECT_EQ(page.text_sets(StatusPage::kSmscErrors), sets);
  // The box keeps the old spelling, which shows that the comparison ignores case and that the new
  // text was dropped, not merely left uncounted.
  EXPECT_NE(page.text(StatusPage::kSmscErrors).find("Connection refused"), std::string::npos);
  // An empty text means no error. LinkC and .hidden keep theirs, so the state can turn to OK only
  // if neither of them is read.
  WriteErrorStatusFile("LinkA", "");
  WriteErrorStatusFile("LinkB", "");
  WriteErrorStatusFile("TOLVEXROUTE--r1", "");
  page.Refresh();
  EXPECT_EQ(page.text(StatusPage::kSmscState), "All Connections OK");
  EXPECT_EQ(page.text(StatusPage::kSmscErrors), "");
  EXPECT_FALSE(page.red(StatusPage::kSmscState));

  // Unticking and answering No to "Are you sure?" keeps the service; the box comes back.
  page.ClickGatewayBox(false);
  ASSERT_EQ(prompter_.texts.back(), "Are you sure?");
  // The model leaves the box as the click set it, even after a No. The next refresh sets it again
  // from the installed state.
  EXPECT_FALSE(page.checked(StatusPage::kGatewayBox));
  page.Refresh();
  EXPECT_TRUE(page.checked(StatusPage::kGatewayBox));
  EXPECT_TRUE(control::IsGatewayServiceInstalled());

  // After an applied change the next tick asks the restart question once.
  control::ManualClock clock;
  // The sheet's timer runs on a ManualClock, so a tick comes exactly when Advance() is called and
  // the test needs no waiting.
  control::PropertySheet sheet("Parlen", false, clock, prompter_);
  sheet.AddPage(std::make_unique<StatusPage>(setup_));
  sheet.Create(0);
  sheet.page(0).MarkChanged();
  ASSERT_TRUE(sheet.Apply());
  // The flag is set once Apply has succeeded, and the tick that asks the question clears it. That
  // is why the second tick below asks nothing.
  EXPECT_TRUE(control::Program().unsaved_changes.load());
  const size_t asked = prompter_.texts.size();
  clock.Advance(StatusPage::kTimerMillis);
  ASSERT_EQ(prompter_.texts.size(), asked + 1);
  EXPECT_EQ(prompter_.texts.back(),
            "Configuration changes have been applied, do you wish to restart the service for "
            "the changes to take effect?");
  EXPECT_FALSE(control::Program().unsaved_changes.load());
  clock.Advance(StatusPage::kTimerMillis);
  EXPECT_EQ(prompter_.texts.size(), asked + 1);
}

TEST_F(StatusPageTest, ABusyWebPortShowsTheWebMessageEvenWithTheSmppPortBusy) {
  PortHolder holder;
  ASSERT_TRUE(holder.ok());
  // The file is replaced and not added to, so this WebPort is the only one in it.
  WriteFile(home_ / "PARLEN.INI",
            "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(holder.port()) + "\r\n");
  quendal::IniFlushCache();
  // InstallGateway() will not do here: it waits for a web listener, which cannot come up while the
  // holder has the port.
  ASSERT_TRUE(Switches({"-INSTALLSMSSERVICE"}));
  StatusPage page(setup_);
  ASSERT_TRUE(ShowsWithin(page, StatusPage::kGatewayState, "ERROR:  Web Port already in use"))
      << page.text(StatusPage::kGatewayState) << Output(ServiceKind::kGateway);
  EXPECT_TRUE(page.red(StatusPage::kGatewayState));
  // The second conflict is made by hand, by setting the gateway's own flag in its shared block.
  // With both ports reported busy, the web message has to win.
  platform::SharedBlock block;
  ASSERT_TRUE(block.Open(platform::SharedBlockName(kGatewaySharedBlockName), 512));
  block.data()[kSharedSmppPortBusy] = 1;
  page.Refresh();
  EXPECT_EQ(page.text(StatusPage::kGatewayState), "ERROR:  Web Port already in use");

  // The Service page says it once, until its gateway box is clicked.
  ServicePage service(setup_);
  // Create() already shows the message, so the count is taken after it, and the plain refresh that
  // follows must leave that count alone.
  service.Create();
  const std::string message =
      "Gateway is not active.  Port number for web interface in use by another "
      "application.\r\n\r\nPlease change the port number on the Web page of this dialog.";
  ASSERT_FALSE(prompter_.texts.empty());
  EXPECT_EQ(prompter_.texts.back(), message);
  const size_t shown = prompter_.texts.size();
  service.Refresh();
  EXPECT_EQ(prompter_.texts.size(), shown);
  EXPECT_TRUE(service.port_message_shown());
  // A click on the gateway box (its removal answered No) lets the next refresh say it again.
  service.ClickGatewayBox(false);
  // The one new text is the removal question. The port message returns with the next refresh, not
  // with the click itself.
  ASSERT_EQ(prompter_.texts.size(), shown + 1);
  EXPECT_EQ(prompter_.texts.back(), "Are you sure?");
  EXPECT_FALSE(service.port_message_shown());
  service.Refresh();
  EXPECT_EQ(prompter_.texts.back(), message);
  EXPECT_TRUE(service.port_message_shown());
  EXPECT_TRUE(control::IsGatewayServiceInstalled());
}

TEST_F(StatusPageTest, ABusySmppPortShowsTheSmppMessage) {
  PortHolder holder;
  ASSERT_TRUE(holder.ok());
  // Only the SMPP port is taken here, so the gateway's web listener still comes up and
  // InstallGateway() can wait for it.
  AddIni("SMPPPort=" + std::to_string(holder.port()) + "\r\n");
  InstallGateway();
  StatusPage page(setup_);
  EXPECT_TRUE(
      ShowsWithin(page, StatusPage::kGatewayState, "ERROR:  SMPP Server Port already in use"))
      << page.text(StatusPage::kGatewayState) << Output(ServiceKind::kGateway);
  EXPECT_FALSE(page.enabled(StatusPage::kSmppView));
}

TEST_F(StatusPageTest, QueueSizeIsRedOnlyAboveTheAlertThreshold) {
  AddIni("AlertEMailQueueSize=100\r\n");
  StatusPage page(setup_);
  page.Create();
  EXPECT_EQ(page.text(StatusPage::kQueueValue), "Empty");
  struct Case {
    uint32_t count;
    const char* shown;
    bool red;
  };
  // The threshold is 100: a count of 100 is still plain, 101 is red, and 0 reads "Empty" and not
  // "0".
  for (const Case& c : {Case{100, "100", false}, Case{101, "101", true}, Case{0, "Empty", false}}) {
    // The page does no counting of its own on a refresh. It shows the number held in
    // control::Program().
    control::Program().queued_message_count = c.count;
    page.Refresh();
    EXPECT_EQ(page.text(StatusPage::kQueueValue), c.shown);
    EXPECT_EQ(page.red(StatusPage::kQueueLabel), c.red) << c.count;
    EXPECT_EQ(page.red(StatusPage::kQueueValue), c.red) << c.count;
  }
  // The View buttons follow their hooks.
  EXPECT_FALSE(page.enabled(StatusPage::kQueueView));
  int opened = 0;
  // The button takes notice of the hook at the next refresh, not when the hook is set.
  control::StatusHooks().show_queue = [&] { ++opened; };
  page.Refresh();
  EXPECT_TRUE(page.enabled(StatusPage::kQueueView));
  page.ClickQueueView();
  EXPECT_EQ(opened, 1);
}

TEST_F(StatusPageTest, CacheQSizeChoosesTheCountWithTheGauge) {
  const std::string q = home_ / "Q/";
  fs::create_directories(q + "MMSQ__one");
  for (const char* f : {"a.REQ", "b.REQ", "MMSQ__one/c.REQ"}) WriteFile(q + std::string(f), "x");
  fs::create_directories(home_ / "STATS");
  // Counting the files gives a.REQ, b.REQ and MMSQ__one/c.REQ, so 3. With the gauge, its 7 stands
  // in for the two files directly in Q/, and the one in the MMSQ__ directory is still counted, so
  // 8.
  DailyCounterBuffer gauge{};
  SetDailyCounter(gauge, 0, 7);
  WriteFile(home_ / "STATS/SMSQSIZE.CTR", std::string(gauge.begin(), gauge.end()));
  struct Case {
    const char* value;
    uint32_t count;
  };
  // The control program's yes/no rule: "On" is no.
  for (const Case& c : {Case{"", 3}, Case{"Yes", 8}, Case{"y", 8}, Case{"On", 3}, Case{"No", 3}}) {
    // The whole file is written anew for each value, so no CacheQSize from an earlier round
    // remains in it.
    WriteFile(home_ / "PARLEN.INI", std::string("[PARLEN]\r\nCacheQSize=") + c.value + "\r\n");
    quendal::IniFlushCache();
    EXPECT_EQ(control::CountOutboundQueue(), c.count) << c.value;
  }
}

TEST_F(StatusPageTest, TheCountEqualsTheGatewaysOwnForMessagesItQueued) {
  // The INI holds the password in scrambled form, while curl below sends the plain "pw". Both have
  // to stand for the same password or the status request is refused.
  AddIni("AdminUser=admin\r\nAdminPassword=" + ScramblePassword(GetPasswordScramblerKey(), "pw") +
         "\r\n");
  InstallGateway();
  for (int i = 1; i <= 3; ++i) {
    // The start value of -1 cannot pass for curl's success code 0 if no exit code is ever stored.
    int code = -1;
    ASSERT_TRUE(platform::RunProcess({"curl", "-s", "-o", "/dev/null", "--max-time", "10",
                                      "http://127.0.0.1:" + std::to_string(web_port_) +
                                          "/?PhoneNumber=4477001" + std::to_string(i) + "&Text=Hi"},
                                     {}, 20000, &code));
    // Without its fail option curl also exits with 0 on an HTTP error status, so it is the counts
    // below that show the messages were queued.
    ASSERT_EQ(code, 0);
  }
  const std::string out = home_ / "xml.out";
  auto gateway_count = [&]() -> std::string {
    // O_TRUNC empties the file on each call, so a request that fails cannot be answered from the
    // reply of the one before.
    platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions options;
    options.stdout_fd = fd.get();
    int code = -1;
    platform::RunProcess({"curl", "-s", "--max-time", "10", "-u", "admin:pw",
                          "http://127.0.0.1:" + std::to_string(web_port_) + "/ADMIN/XMLSTATUS"},
                         options, 20000, &code);
    const std::string xml = ReadFile(out);
    // The tag is 9 characters long, so the number starts at at + 9 and runs to the next "<":
    // "<SMSOUTQ>3<" gives "3". A reply without the tag gives an empty string, and the caller keeps
    // polling.
    const size_t at = xml.find("<SMSOUTQ>");
    if (at == std::string::npos) return "";
    return xml.substr(at + 9, xml.find('<', at + 9) - at - 9);
  };
  // The gateway writes its gauge back once a second.
  ASSERT_TRUE(WaitFor([&] { return gateway_count() == "3"; })) << ReadFile(out);
  // CacheQSize is not set by this test yet, so this first count is compared with the gateway's
  // number before the second one is taken with the setting on.
  EXPECT_EQ(control::CountOutboundQueue(), 3u);
  AddIni("CacheQSize=Yes\r\n");
  EXPECT_EQ(control::CountOutboundQueue(), 3u);

  // The watch thread's count is what the page shows.
  control::Program().queued_message_count = control::CountOutboundQueue();
  StatusPage page(setup_);
  page.Create();
  EXPECT_EQ(page.text(StatusPage::kQueueValue), "3");
  EXPECT_EQ(page.text(167), "3");  // SMS Submitted today
}

// An SMPP server port with an account "wes" that may bind to it.
class SmppClientsTest : public StatusPageTest {
 protected:
  void SetUp() override {
    StatusPageTest::SetUp();
    int perl = -1;
    // Loading the module and doing nothing else tells whether it is installed. A perl that cannot
    // be started counts as missing too.
    if (!platform::RunProcess({"perl", "-MNet::SMPP", "-e", "1"}, {}, 20000, &perl) || perl != 0)
      SKIP_OR_FAIL_WITHOUT_PEER() << "Net::SMPP (libnet-smpp-perl) is not installed";
    smpp_port_ = FreePort();
    // Both the port and the account are written before a test starts its gateway, so they are in
    // place when it comes up.
    AddIni("SMPPPort=" + std::to_string(smpp_port_) + "\r\n");
    UserStoreHandle* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, kUserStoreRead | kUserStoreWrite), 0);
    SMSUserRecord r{};
    SetRecordText(r.user_name, sizeof r.user_name, "wes");
    SetRecordText(r.password, sizeof r.password, "secret");
    r.smpp_login_enabled = 1;
    // EXPECT and not ASSERT, so that the user file is closed even when adding the account fails.
    EXPECT_NE(SMSAddUser(h, r), 0);
    SMSCloseUserFile(h);
    // An empty hook is enough, since the View button asks only whether there is one.
    control::StatusHooks().show_smpp_clients = [] {};
  }
  void TearDown() override {
    // The client goes before the base fixture is taken down. Zero means that none was started or
    // that the test has already ended it.
    if (esme_ > 0) platform::KillProcessTree(esme_);
    StatusPageTest::TearDown();
  }
  // Binds wes with the Net::SMPP client, which stays bound for a minute.
  void BindClient() {
    platform::SpawnOptions options;
    platform::UniqueFd out(
        ::open((home_ / "esme.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    options.stdout_fd = out.get();
    options.stderr_fd = out.get();
    // This returns as soon as the client is started. Whether the bind succeeded shows in the
    // page's count, and the client's output is kept for the failure message.
    ASSERT_TRUE(platform::SpawnProcess({"perl", std::string(SMPP_PEER_DIR) + "/esme-client.pl",
                                        "--port", std::to_string(smpp_port_), "--user", "wes",
                                        "--pass", "secret", "--n", "0", "--wait", "60"},
                                       options, &esme_));
  }
  uint16_t smpp_port_ = 0;
  pid_t esme_ = 0;
};

TEST_F(SmppClientsTest, SmppClientsAreCountedWhileTheServerRuns) {
  InstallGateway();
  // InstallGateway() waits for the web listener, which says nothing about the SMPP port, so that
  // is awaited separately.
  ASSERT_TRUE(WaitFor([&] { return CanConnect(smpp_port_); }));
  StatusPage page(setup_);
  page.Create();
  EXPECT_TRUE(page.enabled(StatusPage::kSmppLabel));
  // A running server without clients shows "0". The empty text is kept for a server that is not
  // running, as the end of this test checks.
  EXPECT_EQ(page.text(StatusPage::kSmppValue), "0");

  BindClient();
  EXPECT_TRUE(ShowsWithin(page, StatusPage::kSmppValue, "1"))
      << page.text(StatusPage::kSmppValue) << ReadFile(home_ / "esme.out");
  EXPECT_TRUE(page.enabled(StatusPage::kSmppView));
  platform::KillProcessTree(esme_);
  // The process is gone and its number may be given to another one, so TearDown must not kill it
  // again.
  esme_ = 0;

  ASSERT_TRUE(Switches({"-STOPSMSSERVICE"}));
  page.Refresh();
  for (int id : {StatusPage::kSmppLabel, StatusPage::kSmppValue, StatusPage::kSmppView})
    EXPECT_FALSE(page.enabled(id)) << id;
  EXPECT_EQ(page.text(StatusPage::kSmppValue), "");
}

// A gateway started by hand, as ./run.sh starts it, is not installed: its interface health reads
// as not active, but its SMPP server's clients are counted and can be viewed.
TEST_F(SmppClientsTest, AGatewayStartedByHandShowsItsSmppClients) {
  testing_support::ProgramRun gateway("Parlens", home_.path(),
                                      testing_support::TestInstance("svc"));
  ASSERT_TRUE(gateway.Start());
  // No service is installed that could be asked for its state, so the open SMPP port is the sign
  // that the gateway is up.
  ASSERT_TRUE(WaitFor([&] { return CanConnect(smpp_port_); }, std::chrono::seconds(30)))
      << gateway.Stderr();
  StatusPage page(setup_);
  page.Create();
  // The gateway state goes by the installed service, while the client count goes by the running
  // server, so the two may disagree as they do here.
  EXPECT_EQ(page.text(StatusPage::kGatewayState), "Service is NOT Installed");
  EXPECT_EQ(page.text(StatusPage::kSmscState), "Service is NOT active");
  BindClient();
  EXPECT_TRUE(ShowsWithin(page, StatusPage::kSmppValue, "1"))
      << page.text(StatusPage::kSmppValue) << ReadFile(home_ / "esme.out");
  EXPECT_TRUE(page.enabled(StatusPage::kSmppView));
}

TEST_F(StatusPageTest, TheEventViewerShowsTheRunningGatewaysLineWithinFiveSeconds) {
  control::EventLogViewer viewer(prompter_);
  viewer.Open();
  // The count is taken before the gateway starts, so the lines it writes while starting are seen
  // as new. The five seconds run from the end of InstallGateway().
  const size_t before = viewer.line_count();
  InstallGateway();
  EXPECT_TRUE(WaitFor(
      [&] {
        viewer.Refresh();
        return viewer.line_count() > before;
      },
      std::chrono::seconds(5)))
      << ReadFile(control::EventLogViewer::LogPath());
  EXPECT_NE(viewer.line(0).find(" - Info: "), std::string::npos) << viewer.line(0);
}

}  // namespace
