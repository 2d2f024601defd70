// Recipient routing: the outbound table with its longest match, route protocols, the routing
// callback against an in-test server, short codes and entry prefixes, and reloads of the table
// while eight threads route.
#include "relay/core/recipient_routing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "plugins/plugin_test_support.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_http.h"

namespace {

using relay_testing::RelayHome;
using web_testing::OkResponse;
using web_testing::Reply;
using web_testing::ScriptedHttpServer;

// The text opens its own section, so lines a test puts before it stay in [TOLVEX], and lines put
// after it become further routes until a new section header. For +447700900001 the patterns
// "+4477*" of A and "+44?7*" of B both match and are equally long, which gives the tie that
// several tests use.
constexpr char kTable[] =
    "[Outbound MMS Routing]\r\nA=+4420*,+4477*\r\nB=+44*,+44?7*\r\nR1=+33*\r\nR2=+34*\r\n"
    "M=*@mail.example\r\n";

// Routes one recipient without a VASP sender address or a size. RouteRecipientList rewrites the
// entry in place, so the result holds the address and its /TYPE= suffix together.
std::string Routed(const std::string& sender, const std::string& recipient) {
  std::vector<std::string> entries = {recipient};
  RouteRecipientList(sender, entries, "", "", 0);
  return entries[0];
}

// home.dir() ends in a slash, so the parts can simply be joined. The INI cache is not flushed
// here: a test that rewrites a file already read has to call IniFlushCache itself.
void WriteVaspIni(const RelayHome& home, const std::string& route, const std::string& text) {
  std::filesystem::create_directories(home.dir() + "VASPOUT/" + route);
  testing_support::WriteFile(home.dir() + "VASPOUT/" + route + "/VASP.INI", text);
}

// The check interval, the user lookup, the preferred senders and the keep-alive pool are state of
// the whole process, so they are put back around each test. The user lookup is cleared in SetUp
// alone, and that is what stops a lookup installed by one test from deciding routes in the next.
class RecipientRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an interval of 0 a table rewritten in the middle of a test counts at the next routing
    // call.
    SetRoutingTableCheckSecondsForTests(0);
    SetRelayUserLookupForTests(0, nullptr);
    SetPreferredSenderTable({});
  }
  void TearDown() override {
    SetRoutingTableCheckSecondsForTests(15);
    SetPreferredSenderTable({});
    // Kept connections lead to a server that lived in the test body and is gone by now, so none
    // may be left for a later test.
    MmsRoutingKeepAlivePool().CloseAll();
  }
  RelayHome home_;
};

TEST_F(RecipientRoutingTest, LongestPatternWinsAndTiesAreJoined) {
  home_.WriteTolvexIni(std::string("[TOLVEX]\r\n") + kTable);
  // A matches with the six characters of "+4420*" and B with the four of "+44*", so A alone is
  // named.
  EXPECT_EQ(Routed("+441632960000", "+442071234567"), "+442071234567/TYPE=VASP:A");
  EXPECT_EQ(Routed("+441632960000", "+447700900001"), "+447700900001/TYPE=VASP:A:B");
  // "+44?7*" needs a 7 as the fifth character and finds a 3, so B matches through its shorter
  // "+44*".
  EXPECT_EQ(Routed("+441632960000", "+443312345678"), "+443312345678/TYPE=VASP:B");
  // No pattern and no default: the relay notifies the phone itself.
  EXPECT_EQ(Routed("+441632960000", "+4915112345678"), "+4915112345678/TYPE=PLMN");

  struct Case {
    const char* required;
    bool collect;
    int result;
    const char* route;
  };
  // The number ties A and B. Without collect the first route of the table is returned, with it
  // both are. A required route filters the matches without regard to case and comes back in the
  // table's spelling, so "a" gives A. R1 has no pattern for a +44 number and gives 0.
  const Case cases[] = {
      {"", false, 1, "A"},  {"", true, 1, "A:B"},      {"B", false, 1, "B"},
      {"a", false, 1, "A"}, {"R1", false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.required) + (c.collect ? " collect" : ""));
    // Starting from "stale" makes sure a successful call really sets route. After a result of 0
    // its content is not checked.
    std::string route = "stale";
    EXPECT_EQ(CheckOutboundRouting("+441632960000", "+447700900001/TYPE=PLMN", c.required,
                                   c.collect, true, route),
              c.result);
    if (c.route) {
      EXPECT_EQ(route, c.route);
    }
  }
  // Mail recipients meet only the "@" patterns and get no default.
  std::string route;
  // The address is taken out of the display name and angle brackets before "*@mail.example" is
  // tried.
  EXPECT_EQ(CheckOutboundRouting("", "Bob <bob@mail.example>", "", true, true, route), 1);
  EXPECT_EQ(route, "M");
  home_.WriteTolvexIni(std::string("[TOLVEX]\r\nDefaultOutboundRoute=R9\r\n") + kTable);
  EXPECT_EQ(CheckOutboundRouting("", "bob@other.example", "", true, true, route), 0);
  EXPECT_EQ(CheckOutboundRouting("", "+4915112345678", "", true, true, route), 1);
  EXPECT_EQ(route, "R9");
  // With the fifth argument false the default route is not used, so the number that just got R9
  // now gets 0.
  EXPECT_EQ(CheckOutboundRouting("", "+4915112345678", "", true, false, route), 0);
}

TEST_F(RecipientRoutingTest, PreferredSenderLimitsTheRoutes) {
  home_.WriteTolvexIni(std::string("[TOLVEX]\r\n") + kTable);
  SetPreferredSenderTable({{"+441111", "B"}, {"+442222", "R1"}});
  std::string route;
  // A would win on length, but only B serves this sender.
  EXPECT_EQ(CheckOutboundRouting("+441111", "+442071234567", "", true, true, route), 1);
  EXPECT_EQ(route, "B");
  // No route of this sender matches: its preferred route stays.
  EXPECT_EQ(CheckOutboundRouting("+442222", "+442071234567", "", true, true, route), 1);
  EXPECT_EQ(route, "R1");
}

TEST_F(RecipientRoutingTest, RouteProtocolsAndSpecialRoutes) {
  // kTable ends inside the routing section, so these three lines are more routes. Direct and
  // WAPPush get no VASP.INI below: their names alone lead to PLMN and WAPP.
  home_.WriteTolvexIni(std::string("[TOLVEX]\r\n") + kTable +
                       "Direct=+49*\r\nWAPPush=+48*\r\n../../x=+47*\r\n");
  WriteVaspIni(home_, "R1", "[VASP]\r\nProtocol=SMS\r\n");
  WriteVaspIni(home_, "R2", "[VASP]\r\nProtocol=BlockMessage\r\n");
  WriteVaspIni(home_, "B", "[VASP]\r\nProtocol=SMSPush\r\n");
  struct Case {
    const char* recipient;
    const char* routed;
  };
  // Protocol SMS keeps the route name in the suffix, while BlockMessage gives a bare DENY and
  // SMSPush a bare SMSP. The order matters: the +33 entry with the PLMN suffix has to be the last
  // one that looks up a route's protocol, since the check after the loop needs R1 in the cache.
  const Case cases[] = {
      {"+33123456789", "+33123456789/TYPE=SMS::R1"},
      {"+34123456789", "+34123456789/TYPE=DENY"},
      {"+443312345678", "+443312345678/TYPE=SMSP"},
      {"+49123456789", "+49123456789/TYPE=PLMN"},
      {"+48123456789", "+48123456789/TYPE=WAPP"},
      // A route name is never a path out of VASPOUT.
      {"+47123456789", "+47123456789/TYPE=VASP:../../x"},
      // An explicit route stays; a PLMN suffix is routed anew.
      {"+33123456789/TYPE=VASP:Z", "+33123456789/TYPE=VASP:Z"},
      {"+33123456789/TYPE=PLMN", "+33123456789/TYPE=SMS::R1"},
      {"system-user", "system-user/TYPE=PLMN"},
  };
  for (const Case& c : cases) EXPECT_EQ(Routed("+441632960000", c.recipient), c.routed);
  // The protocol of the last route stays cached for the process.
  WriteVaspIni(home_, "R1", "[VASP]\r\nProtocol=MM7\r\n");
  // The flush rules out the INI cache as the source of the old value: MM7 is on disk now, so SMS
  // can come only from the protocol the routing code has kept.
  quendal::IniFlushCache();
  EXPECT_EQ(Routed("+441632960000", "+33123456780"), "+33123456780/TYPE=SMS::R1");
}

TEST_F(RecipientRoutingTest, ShortCodesPrefixesMailAndLocalNumbers) {
  home_.WriteTolvexIni(std::string("[TOLVEX]\r\nSystemUser1=Robot\r\n") + kTable +
                       "[ShortCode]\r\n2222=+442071234567\r\n3333=info@shop.example\r\n"
                       "[IPNotify]\r\n+443312345678=192.0.2.9\r\n");
  // "2222" is replaced by its number and then routed, while "3333" becomes a mail address, and
  // mail addresses get no suffix here, not even bob's, which M matches. TO:, CC: and BCC: stay in
  // front with their blanks; the D-CC: entry is left as it is. In 07700900001 the leading 0
  // becomes +44 before the match. The number under IPNotify gets PLMN although B matches it, and
  // "/type=vasp:" counts as an explicit route in lower case too.
  std::vector<std::string> entries = {"2222",
                                      "D-CC: +442071234567",
                                      "TO: 07700900001",
                                      "  CC:+443312345678",
                                      "BCC: bob@mail.example",
                                      "3333",
                                      "Robot",
                                      "+4420/type=vasp:X"};
  RouteRecipientList("+441632960000", entries, "", "", 0);
  EXPECT_EQ(entries[0], "+442071234567/TYPE=VASP:A");
  EXPECT_EQ(entries[1], "D-CC: +442071234567");
  EXPECT_EQ(entries[2], "TO: +447700900001/TYPE=VASP:A:B");
  EXPECT_EQ(entries[3], "  CC:+443312345678/TYPE=PLMN");
  EXPECT_EQ(entries[4], "BCC: bob@mail.example");
  EXPECT_EQ(entries[5], "info@shop.example");
  EXPECT_EQ(entries[6], "Robot/TYPE=PLMN");
  EXPECT_EQ(entries[7], "+4420/type=vasp:X");

  // Relay users are delivered here unless the callback is forced.
  SetRelayUserLookupForTests(
      1, [](const char* phone) { return std::string(phone) == "+442071234567" ? 1 : 0; });
  EXPECT_EQ(Routed("+441632960000", "+442071234567"), "+442071234567/TYPE=PLMN");
  home_.WriteTolvexIni(std::string("[TOLVEX]\r\nForceRoutingCallback=Yes\r\n") + kTable);
  // The lookup still reports a relay user, but the setting overrides it. No callback URL is set,
  // so the table decides and A is back.
  EXPECT_EQ(Routed("+441632960000", "+442071234567"), "+442071234567/TYPE=VASP:A");
}

TEST_F(RecipientRoutingTest, RoutingCallback) {
  // Atomic because the server's handler reads it while the test's own thread waits for the answer
  // or changes the value between calls.
  std::atomic<int> route_length{2};
  ScriptedHttpServer server([&](const std::string& request, int) {
    if (request.find("VASPIN=acme") != std::string::npos)
      return Reply{OkResponse("nothing here"), false};
    // The value 2 stands for the answer R7; another value gives a route name of that many
    // characters.
    std::string route = route_length == 2 ? "R7" : std::string(route_length, 'r');
    // The blank after "Route=" and the line end and markup after the name must all be dropped by
    // the parser, as the expected suffix VASP:R7 shows.
    return Reply{OkResponse("<html>Route= " + route + "\r\n</html>"), false};
  });
  home_.WriteTolvexIni("[TOLVEX]\r\nMMSRoutingURL=" + server.base() + "/route?key=1\r\n" + kTable);
  std::vector<std::string> entries = {"+447700900001"};
  RouteRecipientList("+441632960000", entries, "Shop <shop@example.com>", "", 1234);
  EXPECT_EQ(entries[0], "+447700900001/TYPE=VASP:R7");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  // Searching backwards from position 0 tests for a prefix. The URL already has a query, so the
  // parameters follow with "&". "+" is sent as %2B and a blank as %20, while "@" stays as it is.
  EXPECT_EQ(request.rfind("GET /route?key=1&Type=MMSRouteCheck&From=%2B441632960000"
                          "&To=%2B447700900001&VaspSender=Shop%20%3Cshop@example.com%3E"
                          "&Size=1234 HTTP/1.1\r\n",
                          0),
            0u)
      << request;
  // Kept alive in the routing pool: the next callback takes the same connection.
  EXPECT_EQ(Routed("+441632960000", "+447700900002"), "+447700900002/TYPE=VASP:R7");
  EXPECT_EQ(server.connections(), 1);

  // A VASP account: its own parameters; no route from the callback and no MMSRouting of its
  // own, so the table decides.
  std::vector<std::string> vasp = {"+447700900003"};
  RouteRecipientList("VASP:acme", vasp, "+441632960000", "", 0);
  EXPECT_EQ(vasp[0], "+447700900003/TYPE=VASP:A:B");
  // The blank at the end of the searched text closes the request target, so To is the last
  // parameter: a size of 0 sends no Size.
  EXPECT_NE(server.requests().back().find("&From=%2B441632960000&VASPIN=acme&To=%2B447700900003 "),
            std::string::npos)
      << server.requests().back();
  std::filesystem::create_directories(home_.dir() + "VASPIN/acme");
  testing_support::WriteFile(home_.dir() + "VASPIN/acme/VASP.INI", "[VASP]\r\nMMSRouting=R5\r\n");
  quendal::IniFlushCache();
  // The first call left "/TYPE=VASP:A:B" in the entry. Explicit routes are kept, so without a
  // fresh entry the second call would have nothing to decide.
  vasp = {"+447700900003"};
  RouteRecipientList("VASP:acme", vasp, "", "", 0);
  // With MMSRouting set for the account the table is not applied: the entry gets PLMN although A
  // and B match, and R5 is not written into it.
  EXPECT_EQ(vasp[0], "+447700900003/TYPE=PLMN");

  // A route that cannot fit a recipient entry gives no route (and here no table route either).
  route_length = 1023;
  EXPECT_EQ(Routed("+441632960000", "+4915112345678"), "+4915112345678/TYPE=PLMN");
  route_length = 400;
  EXPECT_EQ(Routed("+441632960000", "+4915112345678"),
            "+4915112345678/TYPE=VASP:" + std::string(400, 'r'));
}

TEST_F(RecipientRoutingTest, DeadCallbackServerFallsBackToTheTable) {
  // Nothing listens on this port, so the callback fails at connecting. That must not cost the
  // recipient its route from the table.
  uint16_t port = plugin_testing::FreePort();
  home_.WriteTolvexIni("[TOLVEX]\r\nMMSRoutingURL=http://127.0.0.1:" + std::to_string(port) +
                       "/route\r\n" + kTable);
  EXPECT_EQ(Routed("+441632960000", "+442071234567"), "+442071234567/TYPE=VASP:A");
}

TEST_F(RecipientRoutingTest, EightThreadsRouteWhileTheTableIsRewritten) {
  const std::string ini = home_.path("TOLVEX.INI");
  const std::string versions[2] = {"[Outbound MMS Routing]\r\nOld=+44*\r\n",
                                   "[Outbound MMS Routing]\r\nNew=+44*,+4477*\r\n"};
  home_.WriteTolvexIni(versions[0]);
  // The matcher writes a line per comparison on stderr; not here.
  int saved = dup(STDERR_FILENO);
  // Descriptor 2 belongs to the whole process, so one redirect covers all eight threads. It is
  // restored after they are joined, or their last lines would still reach the terminal.
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDERR_FILENO);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> routed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        std::string route;
        // No default is allowed, so an empty or half-read table would leave route empty and be
        // counted as bad.
        CheckOutboundRouting("+441632960000", "+447700900001", "", true, false, route);
        if (route != "Old" && route != "New") ++bad;
        ++routed;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 1; i <= 15; ++i) {
      std::string temp = ini + ".tmp";
      testing_support::WriteFile(temp, versions[i % 2]);
      ::rename(temp.c_str(), ini.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
  });
  writer.join();
  for (std::thread& t : threads) t.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(null_fd);
  EXPECT_EQ(bad, 0);
  // Guards against an empty success: threads that hardly ran would also leave bad at 0.
  EXPECT_GT(routed, 100);
}

}  // namespace
