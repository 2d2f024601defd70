// The AnnyWay and LogicaCMG forms against a real peer: a second relay, started as a process on
// its own data root, whose MM7 server takes the submitRequest and the PAP push-message over TLS
// with the login of a VASP account and answers each in its own form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "mm7_vasp_peer.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "queue/vasp_queue_entry.h"
#include "relay/routes/mm7_dialects.h"
#include "relay/routes/route_test_support.h"
#include "relay_b_peer.h"
#include "route_tls_certificates.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"
#include "text/text_encodings.h"

namespace {

using namespace routes;
using testing_support::ReadFile;
using testing_support::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Mm7DialectsPeerTest : public route_test::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nInitRetryDelay=0\r\nInitRetryDelayMax=0\r\n");
    quendal::IniFlushCache();
    Services().check_outbound_routing = [this](auto, auto, auto) { return route_; };
    RegisterRouteSection(RouteProtocol::kMM7AnnyWay, MakeAnnyWayRouteSection());
    RegisterRouteSection(RouteProtocol::kMM7LogicaCMG, MakeLogicaCmgRouteSection());
  }
  void TearDown() override {
    if (state_) EndRouteThreadState(*state_);
    RegisterRouteSection(RouteProtocol::kMM7AnnyWay, nullptr);
    RegisterRouteSection(RouteProtocol::kMM7LogicaCMG, nullptr);
    RouteFixture::TearDown();
  }

  ::testing::AssertionResult StartRelayB() {
    return route_test::StartRelayB(b_home_, "mm7-dialects-peer", relay_, ssl_port_);
  }

  // Sends one message on a route of the dialect to B and says which half failed, if one did.
  void SendThroughDialect(const std::string& route, const std::string& dialect,
                          const std::string& id_text) {
    SCOPED_TRACE(route);
    route_ = route;
    WriteRoute(route, ("[VASP]\r\nProtocol=MM7\r\n" + dialect +
                       "\r\nServer=https://127.0.0.1:" + std::to_string(ssl_port_) +
                       "/mm7\r\nUserName=acme\r\nPassword=Acme7Secret\r\n")
                          .c_str());
    if (state_) EndRouteThreadState(*state_);
    state_ = std::make_unique<RouteThreadState>();
    state_->route = route;
    state_->throttle = OpenRouteThrottle(route);
    const size_t stored = route_test::CountFiles(b_home_ / "TOLVEXDATA", ".MMS");
    const std::string name = "E" + route;
    WriteEntry(name, BuildVaspQueueIni("mid-" + route, "+4911", {"+4917012345"}),
               SendReq({"+4917012345/TYPE=PLMN"}));
    {
      std::lock_guard lock(rec_.mutex);
      rec_.debug.clear();
    }
    RunRoutePass(*state_);
    // B's answer as A logged it, right after the 2xx line.
    std::string answer;
    {
      std::lock_guard lock(rec_.mutex);
      for (size_t i = 0; i + 1 < rec_.debug.size(); ++i)
        if (Has(rec_.debug[i], "MM7 - got http ok response")) answer = rec_.debug[i + 1];
    }
    const bool b_stored = testing_support::WaitFor(
        [&] { return route_test::CountFiles(b_home_ / "TOLVEXDATA", ".MMS") == stored + 1; },
        std::chrono::seconds(20));
    const bool a_accepted =
        rec_.CountActivity("MMSOUT,VASP:" + route + ",+4911/TYPE=PLMN,+4917012345,OK,") == 1;
    EXPECT_TRUE(b_stored) << "relay B's half: it did not store the message; its answer: " << answer
                          << relay_->Stderr();
    if (!Has(answer, id_text)) {
      ADD_FAILURE() << "relay B's half: its answer names no " << id_text << ": " << answer;
    } else {
      EXPECT_TRUE(a_accepted) << "relay A's half: B answered with an id A did not take: " << answer
                              << "\n"
                              << testing::PrintToString(rec_.Activity()) << IniOf(name);
      EXPECT_TRUE(rec_.HasDebug("MM7 - got MessageID"));
      EXPECT_TRUE(rec_.HasDebug("@relay-b.test for mid-" + route)) << "the id is recorded";
    }
  }

  testing_support::TempDir b_home_;
  testing_support::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
  std::unique_ptr<testing_support::ProgramRun> relay_;
  std::unique_ptr<RouteThreadState> state_;
  std::string route_;
  uint16_t ssl_port_ = 0;
};

TEST_F(Mm7DialectsPeerTest, SecondRelayTakesAnnyWayAndLogicaCmgOverTls) {
  ASSERT_TRUE(StartRelayB());
  if (!SslAvailable()) GTEST_SKIP() << "no libFenlis.so";
  SendThroughDialect("annyway", "AnnyWay=Yes", "<Message-ID>");
  SendThroughDialect("logica", "LogicaCMG=Yes", "message-id=\"");
  // Neither relay's logs hold the password or its Basic token.
  const std::string token = Base64Encode("acme:Acme7Secret");
  const std::string logs = ReadFile(b_home_ / "TOLVEXDEBUG.LOG") + relay_->Stderr();
  EXPECT_TRUE(Has(logs, "ProcessMM7Request")) << "B's debug log is written";
  for (const std::string& secret : {std::string("Acme7Secret"), token}) {
    EXPECT_FALSE(Has(logs, secret)) << secret;
    for (const auto& d : rec_.debug) EXPECT_FALSE(Has(d, secret)) << d;
  }
}

}  // namespace

namespace {

struct Pdus : route_test::RouteFixture {
  using RouteFixture::SendReq;
};

// Relay A as a process: the relay's own sections carry a PHP form post (read by PHP through
// php-cgi) and an AnnyWay submitRequest, and its debug log keeps the credentials out.
TEST(Mm7DialectsProgram, RelayPostsThePhpFormAndTheAnnyWayRequest) {
  testing_support::TempDir a;
  route_test::VaspPeer php;
  ASSERT_TRUE(php.Start(
      a / "php", {"--basic", "u:Form4Secret", "--php",
                  std::string(ZORVAT_SOURCE_DIR) + "/tests/relay/routes/peers/form_dump.php"}))
      << php.Output();
  route_test::VaspPeer anny;
  WriteFile(a / "anny.jsonl",
            "{\"body\": \"<mm7:submitResponse><Request-Status>1000</Request-Status>"
            "<Message-ID>aw-1</Message-ID></mm7:submitResponse>\"}\n");
  ASSERT_TRUE(anny.Start(a / "anny", {"--basic", "u:Form4Secret", "--script", a / "anny.jsonl"}))
      << anny.Output();
  WriteFile(a / "TOLVEX.INI", "[TOLVEX]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                                  "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                                  "\r\nHostName=relay-a.test\r\nDebug=Yes\r\n"
                                  "[Outbound MMS Routing]\r\nphpform=+49*\r\nannyway=+44*\r\n");
  WriteFile(a / "PARLEN.INI", "[PARLEN]\r\n");
  for (const auto& [route, dialect, port] :
       {std::tuple<std::string, std::string, uint16_t>{"phpform", "PHPMultipartPost", php.port()},
        {"annyway", "AnnyWay", anny.port()}}) {
    std::filesystem::create_directories(a / ("VASPOUT/" + route));
    WriteFile(a / ("VASPOUT/" + route + "/VASP.INI"),
              "[VASP]\r\nProtocol=MM7\r\n" + dialect + "=Yes\r\nServer=127.0.0.1:" +
                  std::to_string(port) + "/index.php\r\nUserName=u\r\nPassword=Form4Secret\r\n");
  }
  const std::string queue = a / "VASPQ/";
  std::filesystem::create_directories(queue);
  ASSERT_TRUE(WriteVaspQueueEntry(queue, BuildVaspQueueIni("mid-1", "+4911", {"+4917012345"}),
                                  Pdus::SendReq({"+4917012345/TYPE=PLMN"}), false));
  ASSERT_TRUE(WriteVaspQueueEntry(queue, BuildVaspQueueIni("mid-2", "+4911", {"+447700900"}),
                                  Pdus::SendReq({"+447700900/TYPE=PLMN"}), false));
  testing_support::ProgramRun relay("Tolvex", a.path(),
                                    "mm7-dialects-program-a-" + std::to_string(::getpid()));
  ASSERT_TRUE(relay.Start());

  ASSERT_TRUE(php.WaitForCount(1, std::chrono::seconds(40))) << relay.Stderr();
  EXPECT_EQ("yes", php.Request(1).Meta("auth_ok")) << php.Request(1).Meta("auth_reason");
  EXPECT_EQ("/index.php", php.Request(1).Meta("path"));
  const std::string posted = ReadFile(php.out() + "0001.php");
  EXPECT_TRUE(
      posted.starts_with("{\"post\":{\"MMSFrom\":\"+4911\",\"PhoneNumber\":\"+4917012345\","))
      << posted;
  EXPECT_TRUE(Has(posted, "\"data\":[\"aGVsbG8=\"]")) << posted;
  ASSERT_TRUE(anny.WaitForCount(1, std::chrono::seconds(40))) << relay.Stderr();
  EXPECT_TRUE(Has(anny.Request(1).body, "<mm7:submitRequest")) << anny.Request(1).body;
  auto day_log = [&] {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(a.path()))
      if (e.path().filename().string().starts_with("TOLVEX-")) all += ReadFile(e.path());
    return all;
  };
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        const std::string log = day_log();
        return Has(log, "MMSOUT,VASP:phpform,+4911/TYPE=PLMN,+4917012345,OK") &&
               Has(log, "MMSOUT,VASP:annyway,+4911/TYPE=PLMN,+447700900,OK");
      },
      std::chrono::seconds(20)))
      << day_log();
  const std::string logs = ReadFile(a / "TOLVEXDEBUG.LOG") + relay.Stderr() + day_log();
  EXPECT_TRUE(Has(logs, "POST /index.php HTTP/1.1")) << "the request head is in the debug log";
  for (const std::string& secret : {std::string("Form4Secret"), Base64Encode("u:Form4Secret")})
    EXPECT_FALSE(Has(logs, secret)) << secret;
}

}  // namespace
