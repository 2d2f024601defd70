// The MM7 route against a real peer: a second relay, started as a process on its own data root,
// whose MM7 server takes the route's SubmitReq over TLS with the login of a VASP account.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mm7_vasp_peer.h"
#include "platform/dir_walk.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "queue/vasp_queue_entry.h"
#include "relay/routes/mm7_route.h"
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

// The route under test runs inside this process on home_, while relay B runs as a program of its
// own on b_home_. The two share nothing but the https connection, so B's side can be checked only
// through the files it writes and its error output.
class Mm7RoutePeerTest : public route_test::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    // With no retry delay, the pause caused by the refused login does not hold up the second pass,
    // which uses the same thread state.
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nInitRetryDelay=0\r\nInitRetryDelayMax=0\r\n");
    quendal::IniFlushCache();
    Services().check_outbound_routing = [](auto, auto, auto) { return std::string("toB"); };
    RegisterRouteSection(RouteProtocol::kMM7, MakeMm7RouteSection());
  }
  // The thread state is ended while the section is still registered. Relay B is not stopped here:
  // relay_ is a member declared after b_home_, so it is destroyed before B's data root is.
  void TearDown() override {
    if (state_) EndRouteThreadState(*state_);
    RegisterRouteSection(RouteProtocol::kMM7, nullptr);
    RouteFixture::TearDown();
  }

  ::testing::AssertionResult StartRelayB() {
    // Sets relay_ and ssl_port_, so Route() may be called only after this has succeeded.
    return route_test::StartRelayB(b_home_, "mm7-route-peer", relay_, ssl_port_);
  }

  // A second call rewrites the same route with another password, which is how the test goes from
  // the refused login to the accepted one.
  void Route(const std::string& password) {
    WriteRoute("toB",
               ("[VASP]\r\nProtocol=MM7\r\nServer=https://127.0.0.1:" + std::to_string(ssl_port_) +
                "/mm7\r\nUserName=acme\r\nPassword=" + password + "\r\n")
                   .c_str());
  }

  // Made on first use and then kept, so the second pass goes on with the state that the refused
  // login left behind.
  RouteThreadState& State() {
    if (!state_) {
      state_ = std::make_unique<RouteThreadState>();
      state_->route = "toB";
      state_->throttle = OpenRouteThrottle("toB");
    }
    return *state_;
  }

  testing_support::TempDir b_home_;
  testing_support::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
  std::unique_ptr<testing_support::ProgramRun> relay_;
  std::unique_ptr<RouteThreadState> state_;
  uint16_t ssl_port_ = 0;
};

TEST_F(Mm7RoutePeerTest, SecondRelayTakesTheSubmissionOverTlsWithTheVaspLogin) {
  ASSERT_TRUE(StartRelayB());
  if (!SslAvailable()) GTEST_SKIP() << "no libFenlis.so";
  // A wrong password is refused: the route pauses with the authorization failure.
  Route("not-the-password");
  WriteEntry("W1", BuildVaspQueueIni("mid-W1", "+4911", {"+4917012345"}),
             SendReq({"+4917012345/TYPE=PLMN"}));
  RunRoutePass(State());
  // A refused login is not the recipient's fault, so the entry keeps its recipient.
  EXPECT_TRUE(Has(IniOf("W1"), "Recip1=")) << IniOf("W1");
  bool refused = false;
  for (const auto& a : rec_.Activity())
    refused = refused || Has(a, "Retry Pending - MM7 - got authorization failure");
  EXPECT_TRUE(refused) << testing::PrintToString(rec_.Activity());
  // No message file under B's data directory shows that the refused submission was not stored.
  EXPECT_EQ(0u, route_test::CountFiles(b_home_ / "TOLVEXDATA", ".MMS"));

  // The account's password: B answers SubmitRsp 1000 with a MessageID and stores the message.
  std::filesystem::remove(QueueDir() + "W1.INI");
  // W1 is removed so that the next pass carries E1 alone. If it were sent as well, B would hold
  // two messages and the count of one below would fail.
  std::filesystem::remove(QueueDir() + "W1.MMS");
  Route("Acme7Secret");
  WriteEntry("E1", BuildVaspQueueIni("mid-E1", "+4911", {"+4917012345"}),
             SendReq({"+4917012345/TYPE=PLMN"}));
  RunRoutePass(State());
  // The OK line shows that B's answer was accepted, and the checks after it look at what B did
  // with the message.
  EXPECT_EQ(1u, rec_.CountActivity("MMSOUT,VASP:toB,+4911/TYPE=PLMN,+4917012345,OK,E1.MMS"))
      << testing::PrintToString(rec_.Activity()) << relay_->Stderr();
  EXPECT_TRUE(rec_.HasDebug("MM7 - got MessageID"));
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return route_test::CountFiles(b_home_ / "TOLVEXDATA", ".MMS") == 1; },
      std::chrono::seconds(20)));
  // B's local phone is told: a gateway push file under B's root names it.
  auto notified = [&] {
    // B is still running and may add or delete files during the walk. With an error code the walk
    // ends quietly instead of throwing, and WaitFor() simply tries again.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(b_home_.dir(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      // The extension is accepted in either case, and the number is searched for without its plus
      // sign.
      if ((ext == ".REQ" || ext == ".req") && Has(ReadFile(it->path().string()), "4917012345"))
        return true;
    }
    return false;
  };
  EXPECT_TRUE(testing_support::WaitFor(notified, std::chrono::seconds(20))) << relay_->Stderr();
  // Neither relay's logs hold the password.
  std::string cmd = "grep -rl 'Acme7Secret' " + home_.dir() + "TOLVEXDEBUG.LOG " + b_home_.dir() +
                    "TOLVEXDEBUG.LOG > /dev/null 2>&1";
  EXPECT_NE(0, std::system(cmd.c_str()));
  EXPECT_FALSE(Has(relay_->Stderr(), "Acme7Secret"));
  for (const auto& d : rec_.debug) EXPECT_FALSE(Has(d, "Acme7Secret"));
}

}  // namespace

namespace {

// The fixture's m-send-req builder, for a test without the fixture.
struct Pdus : route_test::RouteFixture {
  using RouteFixture::SendReq;
};

// Relay A as a process: one route over plain http with Digest to the VASP fixture, one over https
// while no SSL plug-in lies beside the program.
TEST(Mm7RouteProgram, DigestOverHttpAndHttpsWithoutThePlugIn) {
  // Declared first so that it is destroyed last: the peers and the relay all keep their files
  // below it.
  testing_support::TempDir a;
  route_test::VaspPeer vasp;
  ASSERT_TRUE(vasp.Start(a / "vasp", {"--digest", "u:Route5Secret"})) << vasp.Output();
  route_test::VaspPeer refusing;
  // This peer asks for no login and answers with a refusal whose text must come back in the
  // sender's report.
  WriteFile(a / "refuse.jsonl",
            "{\"status_code\": \"4004\", \"status_text\": \"Unknown subscriber\"}\n");
  ASSERT_TRUE(refusing.Start(a / "refusing", {"--script", a / "refuse.jsonl"}))
      << refusing.Output();
  // The TLS peer is up and able to answer, so finding no connection at its end later on is the
  // relay's doing.
  route_test::VaspPeer tls_vasp;
  ASSERT_TRUE(route_test::MakeTestCertificate(a.dir()));
  ASSERT_TRUE(tls_vasp.Start(a / "tlsvasp", {"--tls", a / "cert.pem", a / "key.pem"}))
      << tls_vasp.Output();
  // Each of the three entries queued below goes to a route of its own by the recipient's prefix:
  // +49 to plain, +44 to secure and +33 to refusing. The sender is +4911 in all three.
  WriteFile(a / "TOLVEX.INI",
            "[TOLVEX]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nHostName=relay-a.test\r\nDebug=Yes\r\n"
                "[Outbound MMS Routing]\r\nplain=+49*\r\nsecure=+44*\r\nrefusing=+33*\r\n");
  WriteFile(a / "PARLEN.INI", "[PARLEN]\r\n");
  // The three routes share one login and differ only in the scheme and port of their server.
  for (const auto& [route, server] :
       {std::pair<std::string, std::string>{
            "plain", "http://127.0.0.1:" + std::to_string(vasp.port()) + "/mm7"},
        {"secure", "https://127.0.0.1:" + std::to_string(tls_vasp.port()) + "/mm7"},
        {"refusing", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/mm7"}}) {
    std::filesystem::create_directories(a / ("VASPOUT/" + route));
    WriteFile(a / ("VASPOUT/" + route + "/VASP.INI"),
              "[VASP]\r\nProtocol=MM7\r\nServer=" + server +
                  "\r\nUserName=u\r\nPassword=Route5Secret\r\n");
  }
  const std::string queue = a / "VASPQ/";
  std::filesystem::create_directories(queue);
  ASSERT_TRUE(WriteVaspQueueEntry(queue, BuildVaspQueueIni("mid-1", "+4911", {"+4917012345"}),
                                  Pdus::SendReq({"+4917012345/TYPE=PLMN"}), false));
  ASSERT_TRUE(WriteVaspQueueEntry(queue, BuildVaspQueueIni("mid-2", "+4911", {"+447700900"}),
                                  Pdus::SendReq({"+447700900/TYPE=PLMN"}), false));
  ASSERT_TRUE(WriteVaspQueueEntry(queue, BuildVaspQueueIni("mid-3", "+4911", {"+33612345678"}),
                                  Pdus::SendReq({"+33612345678/TYPE=PLMN"}), false));
  testing_support::ProgramRun relay("Tolvex", a.path(),
                                    "mm7-route-program-a-" + std::to_string(::getpid()));
  // The relay is pointed at an empty directory so that it finds no SSL plug-in there. This has to
  // be set before Start().
  relay.SetProgramDirectory(a / "no-plug-ins");
  std::filesystem::create_directories(a / "no-plug-ins");
  ASSERT_TRUE(relay.Start());

  // The plain route: one 401, then the SubmitReq with a Digest the fixture verified.
  ASSERT_TRUE(vasp.WaitForCount(2, std::chrono::seconds(40))) << relay.Stderr();
  EXPECT_EQ("401", vasp.Request(1).Meta("status"));
  EXPECT_EQ("digest", vasp.Request(2).Meta("auth"));
  EXPECT_EQ("yes", vasp.Request(2).Meta("auth_ok")) << vasp.Request(2).Meta("auth_reason");
  EXPECT_TRUE(Has(vasp.Request(2).body, "<Number>+4917012345</Number>"));
  // The day log's full name is not fixed, so every file starting with "TOLVEX-" is read. The debug
  // log has no hyphen there and stays out.
  auto day_log = [&] {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(a.path()))
      if (e.path().filename().string().rfind("TOLVEX-", 0) == 0) all += ReadFile(e.path());
    return all;
  };
  EXPECT_TRUE(testing_support::WaitFor([&] { return Has(day_log(), "MMSOUT,VASP:plain,+4911"); },
                                       std::chrono::seconds(20)));
  EXPECT_TRUE(Has(day_log(), "+4917012345,OK")) << day_log();

  // The https route sends nothing without the plug-in and pauses with its error file.
  const std::string error_file = a / "TOLVEXROUTE--secure.ERR";
  // No request will reach the TLS peer, so the route's error file, which carries the route's name,
  // is the sign to wait for.
  ASSERT_TRUE(testing_support::WaitFor([&] { return testing_support::Exists(error_file); },
                                       std::chrono::seconds(30)))
      << relay.Stderr();
  EXPECT_TRUE(Has(ReadFile(error_file),
                  "MM7 - unable to negotiate SSL/TLS connection with server 127.0.0.1:" +
                      std::to_string(tls_vasp.port())))
      << ReadFile(error_file);
  EXPECT_EQ(0u, tls_vasp.Count());
  // Not even a bare connection may be opened, so the lack of the plug-in has to be noticed before
  // connecting.
  EXPECT_FALSE(Has(tls_vasp.Connections(), "open")) << "no connection without TLS";

  // The refused recipient's sender gets a "Rejected" report carrying the VASP's StatusText.
  auto reports = [&] {
    // The report may lie in either directory when it is looked for, so both are read. The error
    // code makes a directory that does not exist yet count as empty.
    std::string all;
    for (const char* dir : {"TOLVEXIN", "TOLVEXOUT"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(a / dir, ec))
        all += ReadFile(e.path());
    }
    return all;
  };
  EXPECT_TRUE(testing_support::WaitFor([&] { return Has(reports(), "Unknown subscriber"); },
                                       std::chrono::seconds(30)))
      << day_log();
  EXPECT_TRUE(Has(reports(), "Rejected")) << reports();
  // The report is written before the recipient's line is logged.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return Has(day_log(), "+33612345678,FAILED - MM7 returned StatusCode=4004"); },
      std::chrono::seconds(20)))
      << day_log();

  // Neither the password, its Basic token nor the Digest response reached a log.
  const std::string head = vasp.Request(2).head;
  const size_t at = head.find("response=\"");
  ASSERT_NE(std::string::npos, at);
  // The text response=" is 10 characters long, and the value after it is an MD5 digest of 32 hex
  // digits.
  const std::string response = head.substr(at + 10, 32);
  // Gathered at the very end, when the delivery, the refusal and the failed https route have all
  // been logged.
  const std::string logs = ReadFile(a / "TOLVEXDEBUG.LOG") + relay.Stderr() + day_log();
  // Shows that request heads are logged at all, without which the search for secrets below would
  // prove nothing.
  EXPECT_TRUE(Has(logs, "POST /mm7 HTTP/1.1")) << "the request head is in the debug log";
  for (const std::string& secret :
       {std::string("Route5Secret"), Base64Encode("u:Route5Secret"), response})
    EXPECT_FALSE(Has(logs, secret)) << secret;
}

}  // namespace
