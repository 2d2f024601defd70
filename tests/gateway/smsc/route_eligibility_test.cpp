// Route eligibility: which of several interfaces accepts a message under route patterns,
// blocked routes, RoutePrefOnly, allowed users, message types, service types, preferred
// senders and virtual-SMSC registrations; and the route list of the route cache.
#include "gateway/smsc/route_eligibility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "queue/interface_list.h"
#include "gateway/common/startup_tables.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "smsc_test_support.h"

namespace {

using smsc_testing::GatewayHome;

// The constructor lets the tables leave off trailing fields: {"4412", "", "bob"} is a text message
// from user bob with no sender and no service type.
struct Message {
  Message(std::string r, std::string s = "", std::string u = "", bool b = false, std::string t = "")
      : recipient(std::move(r)),
        sender(std::move(s)),
        user(std::move(u)),
        binary(b),
        service_type(std::move(t)) {}
  std::string recipient;
  std::string sender;
  std::string user;
  bool binary = false;
  std::string service_type;
};

// A message goes with the whole set of interfaces that take it, so an interface missing from the
// set is expected to refuse. An empty set without no_route means that all refuse though none
// reports that a route is lacking.
struct Case {
  Case(Message m, std::set<std::string> a, bool n = false)
      : message(std::move(m)), accepted(std::move(a)), no_route(n) {}
  Message message;
  std::set<std::string> accepted;  // interfaces whose threads send it
  bool no_route = false;           // every refusing interface reports no-route
};

struct Scenario {
  const char* name;
  const char* ini;
  std::vector<Case> cases;
};

// Callers keep the message alive as long as they use the query; the one temporary message lasts
// until the end of the call it is built for.
RouteQuery Query(const Message& m) {
  RouteQuery q;
  q.submit_user = m.user;
  q.sender = m.sender;
  q.recipient = m.recipient;
  q.binary = m.binary;
  q.service_type = m.service_type;
  return q;
}

std::string Describe(const Message& m) {
  return "to " + m.recipient + " from '" + m.sender + "' user '" + m.user + "' type '" +
         m.service_type + "'" + (m.binary ? " binary" : "");
}

const char kThreeInterfaces[] =
    "[PARLEN]\n"
    "Modem1=SMPP - A\n"
    "Modem2=SMPP - B\n"
    "Modem3=SMPP - C\n";

// Each scenario is a complete settings text with the messages tried against it. Length decides
// between matching patterns: 447700900 fits 44* and 447*, so only SMPP - B takes it. Recipient and
// service type are separate contests, and an interface that loses either refuses: for 4455 with
// PROMO1, SMPP - A loses the recipient, SMPP - B the service type, and neither accepts. A
// preferred sender narrows the contest to the interfaces that list it, so 447712 from 12345 goes
// to 447* on SMPP - B although SMPP - C has the longer 4477*.
std::vector<Scenario> Scenarios() {
  return {
      {"longest prefix wins",
       "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\nModem3=SMPP - C\n"
       "[SMPP - A]\nRoute1=44*\n"
       "[SMPP - B]\nRoute1=447*\n",
       {
           {{"447700900"}, {"SMPP - B"}},
           {{"4420"}, {"SMPP - A"}},
           // No pattern matches: every interface with RoutePrefOnly No takes it.
           {{"33123"}, {"SMPP - A", "SMPP - B", "SMPP - C"}},
       }},
      {"equal patterns are shared",
       "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\nModem3=SMPP - C\n"
       "[SMPP - A]\nRoute1=44*\n"
       "[SMPP - B]\nRoute1=44*\n"
       "[SMPP - C]\nRoute1=4*\n",
       {
           {{"4455"}, {"SMPP - A", "SMPP - B"}},
           {{"4155"}, {"SMPP - C"}},
       }},
      {"blocked patterns exclude, even as default route",
       "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\n"
       "[SMPP - A]\nRoute1=!4477*\n"
       "[SMPP - B]\nRoute1=33*\n",
       {
           {{"447712"}, {"SMPP - B"}},
           {{"4455"}, {"SMPP - A", "SMPP - B"}},
           {{"3312"}, {"SMPP - B"}},
       }},
      {"RoutePrefOnly everywhere",
       "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\n"
       "[SMPP - A]\nRoutePrefOnly=Yes\nRoute1=44*\n"
       "[SMPP - B]\nRoutePrefOnly=Yes\nRoute1=33*\n",
       {
           {{"4412"}, {"SMPP - A"}},
           {{"3312"}, {"SMPP - B"}},
           {{"1555"}, {}, /*no_route=*/true},
       }},
      {"RoutePrefOnly with one default interface",
       "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\n"
       "[SMPP - A]\nRoutePrefOnly=Yes\nRoute1=44*\n",
       {
           {{"1555"}, {"SMPP - B"}},  // A refuses, but B can take it: no no-route
       }},
      {"allowed users",
       "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\n"
       "[SMPP - A]\nRoute1=44*\nAllowedUserOnly=Yes\nAllowedUser1=localsystem\n"
       "AllowedUser2=alice2\nAllowedUser3=bob\n"
       "[SMPP - B]\nRoute1=4*\n",
       {
           {{"4412", "", "localsystem-2way"}, {"SMPP - A"}},
           {{"4412", "", "LocalSystem"}, {"SMPP - A"}},
           {{"4412", "", "localsystem2"}, {"SMPP - B"}},
           {{"4412", "", "BOB"}, {"SMPP - A"}},
           // A name that is only the beginning of an allowed one is another account.
           {{"4412", "", "alice"}, {"SMPP - B"}},
           {{"4412", "", "bo"}, {"SMPP - B"}},
           {{"4412", "", ""}, {"SMPP - B"}},
       }},
      {"binary or text only",
       "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\n"
       "[SMPP - A]\nRoute1=44*\nBinaryOrTextOnly=Binary\n"
       "[SMPP - B]\nRoute1=4*\nBinaryOrTextOnly=text\n",
       {
           {{"4412", "", "", /*binary=*/true}, {"SMPP - A"}},
           {{"4412", "", "", /*binary=*/false}, {"SMPP - B"}},
       }},
      {"service types",
       "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\n"
       "[SMPP - A]\nRoute1=service_type=PROMO*\n"
       "[SMPP - B]\nRoute1=44*\n",
       {
           {{"33", "", "", false, "PROMO1"}, {"SMPP - A"}},
           // B loses to A's service-type route, A loses the recipient to B.
           {{"4455", "", "", false, "PROMO1"}, {}},
           {{"4455"}, {"SMPP - B"}},
           // An interface with service-type routes serves only those service types.
           {{"33"}, {"SMPP - B"}},
           {{"33", "", "", false, "NEWS"}, {"SMPP - B"}},
       }},
      {"longer service-type pattern wins",
       "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\nModem3=SMPP - C\n"
       "[SMPP - A]\nRoute1=service_type=PROMO*\n"
       "[SMPP - B]\nRoute1=service_type=PROMO9*\nRoute2=44*\n"
       "[SMPP - C]\nRoute1=44*\nRoute2=!service_type=X*\n",
       {
           {{"4455", "", "", false, "PROMO9a"}, {"SMPP - B"}},
           {{"33", "", "", false, "PROMO1"}, {"SMPP - A"}},
           // B's service-type route does not match: blocked for B; C takes the recipient.
           {{"4455"}, {"SMPP - C"}},
           {{"4455", "", "", false, "X1"}, {}},
       }},
      {"preferred senders",
       "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\nModem3=SMPP - C\n"
       "[SMPP - A]\nPhoneNumber=12345\n"
       "[SMPP - B]\nPhoneNumber=12345, 999\n"
       "[SMPP - C]\nRoute1=44*\n",
       {
           // Each preferred interface picks itself.
           {{"4412", "12345"}, {"SMPP - A", "SMPP - B"}},
           {{"4412", "999"}, {"SMPP - B"}},
           {{"4412", "555"}, {"SMPP - C"}},
       }},
      {"preferred sender with its own routes",
       "[PARLEN]\nModem1=SMPP - A\nModem2=SMPP - B\nModem3=SMPP - C\n"
       "[SMPP - A]\nPhoneNumber=12345\nRoute1=44*\n"
       "[SMPP - B]\nPhoneNumber=12345\nRoute1=447*\n"
       "[SMPP - C]\nRoute1=4477*\n",
       {
           {{"447712", "12345"}, {"SMPP - B"}},
           {{"4412", "12345"}, {"SMPP - A"}},
           // No preferred route matches: A and B, both RoutePrefOnly No, pick themselves.
           {{"33", "12345"}, {"SMPP - A", "SMPP - B"}},
       }},
  };
}

// Every case is decided again with the routing settings kept for the whole scenario, as an
// interface thread keeps them between its settings checks: the answers must not change.
TEST(RouteEligibility, TableOfInterfacesAndRoutes) {
  for (const bool kept : {false, true}) {
    for (const Scenario& scenario : Scenarios()) {
      SCOPED_TRACE(scenario.name + std::string(kept ? ", settings kept" : ""));
      GatewayHome home;
      home.WriteIni(scenario.ini);
      // The reuse scope starts after the scenario's settings are written and ends with the loop
      // pass, so no scenario decides by the settings of the one before.
      std::optional<RouteSettingsReuse> reuse;
      if (kept) reuse.emplace();
      std::vector<ListedInterface> interfaces =
          EnumerateInterfaces(InterfaceScan::kStopAtFirstEmpty);
      ASSERT_FALSE(interfaces.empty());
      for (const Case& c : scenario.cases) {
        SCOPED_TRACE(Describe(c.message));
        RouteQuery q = Query(c.message);
        std::set<std::string> accepted;
        for (const ListedInterface& i : interfaces) {
          // -1 is not an expected answer, so the comparison below also proves that the call writes
          // no_route when it accepts, where 0 is expected.
          int no_route = -1;
          bool ok = CheckRouteForMessage(q, i.name, &no_route);
          if (ok) accepted.insert(i.name);
          // Refusing alone does not make this 1: for 1555 with SMPP - B as the default interface,
          // SMPP - A refuses but reports 0, since another interface can take the message.
          EXPECT_EQ(no_route, (!ok && c.no_route) ? 1 : 0) << i.name;
        }
        EXPECT_EQ(accepted, c.accepted);
        // The route cache's list names exactly the interfaces that accept.
        std::vector<std::string> routes = {"stale"};
        // The list starts with an entry that is no route, so the call must replace the contents,
        // not append to them.
        GetRoutesForMessage(q, routes);
        EXPECT_EQ(std::set<std::string>(routes.begin(), routes.end()), c.accepted);
        // The set hides a name listed twice; the size of the vector shows it.
        EXPECT_EQ(routes.size(), c.accepted.size());
      }
    }
  }
}

// Kept routing settings are those of the last settings check: an edit shows after the next
// one (Forget) or once the scope ends, and at once where nothing keeps them.
TEST(RouteEligibility, KeptRoutingSettingsChangeAtTheSettingsCheck) {
  GatewayHome home;
  const std::string users =
      "[PARLEN]\nModem1=SMPP - A\n[SMPP - A]\nRoute1=44*\nAllowedUserOnly=Yes\n";
  home.WriteIni(users + "AllowedUser1=bob\n");
  const Message from_alice("4412", "", "alice");
  const RouteQuery alice = Query(from_alice);
  {
    RouteSettingsReuse reuse;
    EXPECT_FALSE(CheckRouteForMessage(alice, "SMPP - A"));
    home.WriteIni(users + "AllowedUser1=bob\nAllowedUser2=alice\n");
    EXPECT_FALSE(CheckRouteForMessage(alice, "SMPP - A")) << "kept until the settings check";
    // Forget is static and works on the scope that is open, which goes on to keep whatever the
    // next decision reads.
    RouteSettingsReuse::Forget();
    EXPECT_TRUE(CheckRouteForMessage(alice, "SMPP - A"));
    home.WriteIni(users + "AllowedUser1=bob\n");
    EXPECT_TRUE(CheckRouteForMessage(alice, "SMPP - A")) << "kept until the settings check";
  }
  // The scope has closed, so the settings are read again and bob alone is allowed; the next edit
  // then shows without a Forget.
  EXPECT_FALSE(CheckRouteForMessage(alice, "SMPP - A"));
  home.WriteIni(users + "AllowedUser1=alice\n");
  EXPECT_TRUE(CheckRouteForMessage(alice, "SMPP - A"));
}

TEST(RouteEligibility, EqualPatternsAreListedInTableOrder) {
  GatewayHome home;
  // For 4412 the pattern 44* on SMPP - A ties with 44* on SMPP - C, and 4* on SMPP - B is shorter.
  // SMPP - C has it as its second route and still appears once, after SMPP - A as in the ModemN
  // lines.
  home.WriteIni(std::string(kThreeInterfaces) +
                "[SMPP - A]\nRoute1=44*\n[SMPP - B]\nRoute1=4*\n[SMPP - C]\nRoute1=4?*\n"
                "Route2=44*\n");
  std::vector<std::string> routes;
  GetRoutesForMessage(Query({"4412"}), routes);
  EXPECT_EQ(routes, (std::vector<std::string>{"SMPP - A", "SMPP - C"}));
}

TEST(RouteEligibility, VirtualSmscRegistrations) {
  GatewayHome home;
  home.WriteIni(
      "[PARLEN]\nModem1=SMPP - A\nModem2=DUDOduv - client1\n"
      "[SMPP - A]\nRoute1=44*\n"
      "[DUDOduv]\n4477001=client1\n");
  Settings().dudoduv_enabled = true;
  const Message to_registered("4477001");
  const Message to_plain("4412");
  RouteQuery registered = Query(to_registered);
  RouteQuery plain = Query(to_plain);
  EXPECT_TRUE(CheckRouteForMessage(registered, "DUDOduv - client1"));
  // The prefix decides, whatever the case of its letters; the name after it need not be the one in
  // the registration.
  EXPECT_TRUE(CheckRouteForMessage(registered, "dudoduv - other"));
  // 4477001 also fits 44*, but a registration shuts the pattern routes out.
  EXPECT_FALSE(CheckRouteForMessage(registered, "SMPP - A"));
  EXPECT_FALSE(CheckRouteForMessage(plain, "DUDOduv - client1"));
  EXPECT_TRUE(CheckRouteForMessage(plain, "SMPP - A"));
  std::vector<std::string> routes;
  GetRoutesForMessage(registered, routes);
  // The list holds one common name for the virtual SMSC rather than that of an interface in the
  // settings.
  EXPECT_EQ(routes, std::vector<std::string>{"DUDODUV - VirtualSMSC"});

  // Registrations count only while the virtual SMSC is enabled.
  Settings().dudoduv_enabled = false;
  EXPECT_TRUE(CheckRouteForMessage(registered, "SMPP - A"));
  EXPECT_FALSE(CheckRouteForMessage(registered, "DUDOduv - client1"));
}

TEST(RouteEligibility, SingleTests) {
  GatewayHome home;
  // The two interfaces have service-type patterns of different length, PROMO* and PROMO1*, and
  // SMPP - A also has a blocked one. Gsm1 is asked for by its bare name while its settings stand
  // under Modem - Gsm1.
  home.WriteIni(
      "[PARLEN]\nModem1=SMPP - A\nModem2=Gsm1\n"
      "[SMPP - A]\nRoute1=service_type=PROMO*\nRoute2=!service_type=PROMOX*\n"
      "Route3=odd=value\nPhoneNumber=777\nAlphaSenderAddressBug=Yes\n"
      "[Modem - Gsm1]\nRoute1=service_type=PROMO1*\n");
  EXPECT_TRUE(MatchRoutePattern("44*", "4412", ""));
  // A pattern that begins with = names the value it is compared with. For service_type that is the
  // third argument, without regard to case, so the recipient does not count even where it would
  // fit, as in the next line.
  EXPECT_TRUE(MatchRoutePattern("=SERVICE_TYPE=promo*", "4412", "Promo2"));
  EXPECT_FALSE(MatchRoutePattern("=service_type=PROMO*", "PROMO1", ""));
  EXPECT_FALSE(MatchRoutePattern("=odd=value", "value", "value"));

  // PROMO2 fits only PROMO* on SMPP - A, so there is no other interface to give way to. PROMO12
  // also fits the longer PROMO1* on Gsm1, which then takes it from SMPP - A.
  EXPECT_TRUE(IsBestServiceTypeRoute("SMPP - A", "PROMO2"));
  EXPECT_FALSE(HasOtherServiceTypeRoute("SMPP - A", "PROMO2"));
  EXPECT_TRUE(IsBestServiceTypeRoute("Gsm1", "PROMO12"));
  EXPECT_TRUE(HasOtherServiceTypeRoute("SMPP - A", "PROMO12"));
  // A type that fits no pattern has no best route here, but no better one elsewhere either, so the
  // two functions are not opposites.
  EXPECT_FALSE(IsBestServiceTypeRoute("SMPP - A", "NEWS"));
  EXPECT_FALSE(HasOtherServiceTypeRoute("SMPP - A", "NEWS"));

  EXPECT_FALSE(CheckBlockedRoute("SMPP - A", "4412", "PROMO2"));
  // The debug lines name the recipient, service type, interface and the blocking pattern.
  ResetDebugLogForTests();
  Settings().debug = true;
  Settings().debug2 = true;
  // PROMOX1 fits PROMO* as well, but the blocked pattern overrules it.
  EXPECT_TRUE(CheckBlockedRoute("SMPP - A", "4412", "PROMOX1"));  // the "!" service type
  EXPECT_TRUE(CheckBlockedRoute("SMPP - A", "4412", ""));         // no service type at all
  // The log is closed before it is read, so that the lines are in the file by then.
  CloseDebugLog();
  ResetDebugLogForTests();
  Settings().debug = false;
  Settings().debug2 = false;
  const std::string log = testing_support::ReadFile(home.dir() + "SMSDEBUG.LOG");
  // The pattern is logged without its "!" and with a leading =, the form MatchRoutePattern is
  // given above.
  EXPECT_NE(log.find("CheckBlockedRoute:  4412/PROMOX1 is blocked for route SMPP - A: "
                     "=service_type=PROMOX*\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" does not match service type for route SMPP - A\r\n"), std::string::npos);

  EXPECT_TRUE(IsPreferredSenderRoute("777", "smpp - a"));
  EXPECT_FALSE(IsPreferredSenderRoute("778", "SMPP - A"));
  EXPECT_TRUE(IsAlphaSenderAddressBug("SMPP - A"));
  EXPECT_FALSE(IsAlphaSenderAddressBug("Gsm1"));
}

// The text fields get values of their own, so two of them swapped in the copy would show; binary
// is true because a forgotten copy could pass unnoticed with false.
TEST(RouteEligibility, QueryFromRecord) {
  SMSMessageRecord record;
  record.submit_user = "alice";
  record.sender = "123";
  record.recipient = "4412";
  record.binary = true;
  record.service_type = "T";
  RouteQuery q = RouteQueryFromRecord(record);
  EXPECT_EQ(q.submit_user, "alice");
  EXPECT_EQ(q.sender, "123");
  EXPECT_EQ(q.recipient, "4412");
  EXPECT_TRUE(q.binary);
  EXPECT_EQ(q.service_type, "T");
}

}  // namespace
