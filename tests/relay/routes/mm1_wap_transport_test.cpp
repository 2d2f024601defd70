// The MM1 route through libWendral.so: the request through the recording fixture playing the WAP
// gateway's HTTP proxy side, the dial-up through a stub dial program, and the borrowed modem's
// reset, release and hang-up steps in the route thread's frame.
#include "relay/routes/mm1_wap_transport.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "binary_route_fixture.h"
#include "platform/modem_sharing.h"
#include "relay/routes/mm1_route.h"
#include "runtime/plugin_binding.h"

namespace {

using namespace routes;
using route_test::BinaryPdu;
using route_test::Has;
using route_test::VaspRequest;
using testing_support::ReadFile;
using testing_support::WriteFile;

// An accepting m-send-conf with message id "c-1".
std::string SendConfReply() {
  const std::string conf = std::string(
      "\x8C\x81\x98T1\0\x8D\x90\x92\x80\x8B"
      "c-1\0",
      15);
  return "{\"body_hex\": \"" + route_test::HexOf(conf) + "\"}\n";
}

// Records its arguments; "up" in its mode file keeps it running as a connected dial-up, a
// number is its exit status.
constexpr char kDialer[] = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo $$ > "$dir/pid"
mode=$(cat "$dir/mode")
case "$mode" in
  up) echo "Connect: ppp0 <--> /dev/ttyUSB0"; echo "local  IP address 10.64.1.2"; exec sleep 600;;
  *) exit "$mode";;
esac
)SH";

class Mm1WapTransportTest : public route_test::BinaryRouteFixture {
 protected:
  Mm1WapTransportTest() : BinaryRouteFixture(RouteProtocol::kMM1, "MM1") {}
  void SetUp() override {
    BinaryRouteFixture::SetUp();
    ResetPluginBindingsForTests();
    ASSERT_NE(LoadWapGatewayLibrary(), nullptr)
        << "libWendral.so in " << testing_support::TestBinDir();
    section_ = MakeMm1RouteSection();
    RegisterRouteSection(RouteProtocol::kMM1, section_);
    std::filesystem::create_directories(home_ / "dial");
    std::filesystem::create_directories(home_ / "peers");
    WriteFile(home_ / "peers/gprs", "/dev/ttyUSB2 115200\n");
    WriteFile(home_ / "dial/pppd", kDialer);
    ::chmod((home_ / "dial/pppd").c_str(), 0755);
    WriteFile(home_ / "WENDRAL.INI", "[WENDRAL]\nDebug=Yes\nDialProgram=" + (home_ / "dial/pppd") +
                                         "\nPeersDirectory=" + (home_ / "peers") + "\n");
  }
  void TearDown() override {
    BinaryRouteFixture::TearDown();  // ends the route thread's state while still bound
    ResetPluginBindingsForTests();
  }
  // A route whose WAP gateway is the fixture's HTTP side.
  void GatewayRoute(const std::string& server, const std::string& more = "") {
    const std::string text = "[VASP]\r\nProtocol=MM1\r\nServer=" + server +
                             "\r\nWAPGatewayIP=http:127.0.0.1:" + std::to_string(peer_.port()) +
                             "\r\n" + more;
    WriteRoute("vasp1", text.c_str());
  }
  void DialMode(const std::string& mode) { WriteFile(home_ / "dial/mode", mode); }
  // The route's error file as the last closed entry left it.
  std::string RouteError() {
    std::lock_guard lock(rec_.mutex);
    return rec_.errors.empty() ? "" : rec_.errors.back();
  }
  size_t CountLibraryLines(const std::string& text) {
    const std::string log = home_ / "WENDRALDEBUG.LOG";
    if (!std::filesystem::exists(log)) return 0;
    const std::string all = ReadFile(log);
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  size_t CountDebug(const std::string& text) {
    std::lock_guard lock(rec_.mutex);
    size_t n = 0;
    for (const auto& d : rec_.debug) n += Has(d, text) ? 1 : 0;
    return n;
  }
  std::string Debug() {
    std::lock_guard lock(rec_.mutex);
    std::string all;
    for (const auto& d : rec_.debug) all += d + "\n";
    return all;
  }

  std::shared_ptr<RouteSection> section_;
  testing_support::ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
};

TEST_F(Mm1WapTransportTest, RequestGoesThroughTheGatewayWithTheRoutesUrl) {
  struct Case {
    const char* server;
    const char* request_line;
    const char* host;
  };
  const Case cases[] = {
      {"http://mmsc.test/mm1", "POST http://mmsc.test/mm1 HTTP/1.1\r\n", "mmsc.test"},
      {"mmsc.test:8080/in", "POST http://mmsc.test:8080/in HTTP/1.1\r\n", "mmsc.test:8080"},
      // The gateway is asked for the https URL itself, never a plain http copy of it.
      {"https://mmsc.test:8443/mm1", "POST https://mmsc.test:8443/mm1 HTTP/1.1\r\n",
       "mmsc.test:8443"},
  };
  ASSERT_TRUE(StartPeer(SendConfReply() + SendConfReply() + SendConfReply())) << peer_.Output();
  WriteFile(home_ / "TOLVEX.INI",
            "[TOLVEX]\r\nInitRetryDelay=0\r\nInitRetryDelayMax=0\r\nHeaderUserAgent=Phone/1\r\n");
  quendal::IniFlushCache();
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Restart();
    GatewayRoute(c.server, "UserName=joe\r\nPassword=s3cr3t-word\r\n");
    const std::string name = "W" + std::to_string(++n);
    Entry(name, {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
    Pass();
    ASSERT_TRUE(peer_.WaitForCount(n));
    const VaspRequest r = peer_.Request(n);
    EXPECT_TRUE(r.head.starts_with(c.request_line)) << r.head;
    EXPECT_TRUE(Has(r.head, "\r\nCache-Control: No-Cache\r\n")) << r.head;
    EXPECT_TRUE(Has(r.head, "\r\nAccept: application/vnd.wap.mms-message\r\n")) << r.head;
    EXPECT_TRUE(Has(r.head, std::string("\r\nHost: ") + c.host + "\r\n")) << r.head;
    EXPECT_TRUE(Has(r.head, "\r\nUser-Agent: Phone/1\r\n")) << r.head;
    EXPECT_TRUE(Has(r.head, "\r\nAuthorization: Basic am9lOnMzY3IzdC13b3Jk\r\n")) << r.head;
    EXPECT_EQ(std::string("\x8C\x80\x98", 3), r.body.substr(0, 3));
    EXPECT_EQ(1u, rec_.CountActivity(",+111,OK," + name + ".MMS"))
        << testing::PrintToString(rec_.Activity());
    // The credentials never reach the debug log, plain or encoded.
    EXPECT_FALSE(Has(Debug(), "am9lOnMzY3IzdC13b3Jk")) << Debug();
    EXPECT_FALSE(Has(Debug(), "s3cr3t")) << Debug();
    EXPECT_TRUE(Has(Debug(), "Cache-Control: No-Cache")) << "the header is logged";
  }
}

TEST_F(Mm1WapTransportTest, AnswerWithoutContentTypeIsRefused) {
  ASSERT_TRUE(StartPeer("{\"raw\": \"HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n\"}\n"))
      << peer_.Output();
  GatewayRoute("http://mmsc.test/mm1");
  Entry("N1", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1));
  EXPECT_TRUE(rec_.HasDebug("MM1 - missing content type in response")) << Debug();
  EXPECT_EQ(0u, rec_.CountActivity(",OK,N1.MMS")) << testing::PrintToString(rec_.Activity());
  EXPECT_FALSE(Has(IniOf("N1"), "Recip1")) << IniOf("N1");
}

TEST_F(Mm1WapTransportTest, FailedDialUpSendsNothingAndCountsAsConnectionFailure) {
  ASSERT_TRUE(StartPeer(SendConfReply())) << peer_.Output();
  DialMode("100");  // the dial program's status 100 is the dial-up error 700
  GatewayRoute("http://mmsc.test/mm1", "DialUpProfile=gprs\r\n");
  Entry("D1", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
  Pass();
  const std::string error = RouteError();
  EXPECT_TRUE(error.starts_with("Network connection failed -- RAS Error 700 -- ")) << error;
  EXPECT_GT(error.size(), std::string("Network connection failed -- RAS Error 700 -- ").size())
      << "the description follows";
  EXPECT_EQ(1u, State().connection_failures);
  EXPECT_TRUE(Has(IniOf("D1"), "Recip1")) << "still queued";
  EXPECT_EQ(0u, peer_.Count());
  // An entry that does not exist: 623, no RAS description of 700.
  Restart();
  GatewayRoute("http://mmsc.test/mm1", "DialUpProfile=other\r\n");
  Pass();
  EXPECT_TRUE(RouteError().starts_with("Network connection failed -- RAS Error 623 -- "))
      << RouteError();
}

TEST_F(Mm1WapTransportTest, ModemIsResetAtEveryFifthConnectionFailureAndGivenBack) {
  ASSERT_TRUE(StartPeer(SendConfReply())) << peer_.Output();
  DialMode("100");
  GatewayRoute("http://mmsc.test/mm1", "DialUpProfile=gprs\r\nUseModem=modemA\r\n");
  Entry("R1", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
  struct Step {
    uint32_t before;  // connection failures before the pass; the pass adds one
    size_t resets;    // resets seen after it
  };
  for (const Step& s : {Step{4, 1}, Step{5, 1}, Step{8, 1}, Step{9, 2}}) {
    SCOPED_TRACE(s.before);
    State().connection_failures = s.before;
    Pass();
    EXPECT_EQ(s.before + 1, State().connection_failures);
    EXPECT_EQ(s.resets, CountLibraryLines("ModemReset modemA"))
        << ReadFile(home_ / "WENDRALDEBUG.LOG");
    // The modem went back after each failed entry.
    EXPECT_EQ(nullptr, State().modem_handle);
    EXPECT_TRUE(State().borrowed_modem.empty());
  }
  EXPECT_EQ(4u, CountDebug("After ModemAllocate - modemA - OK")) << Debug();
  EXPECT_TRUE(rec_.HasDebug("Before ModemRelease - modemA")) << Debug();
  EXPECT_EQ(0u, peer_.Count());
}

TEST_F(Mm1WapTransportTest, DialUpAndModemStayAcrossPassesAndEndWithTheThread) {
  ASSERT_TRUE(StartPeer(SendConfReply() + SendConfReply())) << peer_.Output();
  DialMode("up");
  GatewayRoute("http://mmsc.test/mm1", "DialUpProfile=gprs\r\nUseModem=modemA\r\n");
  Entry("U1", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1));
  EXPECT_EQ(1u, rec_.CountActivity(",+111,OK,U1.MMS")) << testing::PrintToString(rec_.Activity());
  EXPECT_EQ("gprs", State().connected_profile);
  EXPECT_EQ("modemA", State().borrowed_modem);
  EXPECT_NE(nullptr, State().modem_handle);
  const pid_t pid = std::stoi(ReadFile(home_ / "dial/pid"));
  // A second batch keeps both: no new allocation.
  Entry("U2", {"+222"}, BinaryPdu({"+222/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(2));
  EXPECT_EQ(1u, CountLibraryLines("ModemAllocate modemA: granted"));
  EXPECT_EQ(0u, CountLibraryLines("ModemRelease modemA"));
  // The thread's end hangs up and gives the modem back.
  Restart();
  EXPECT_EQ(1u, CountLibraryLines("ModemRelease modemA"));
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)))
      << "the dial program still runs";
}

TEST_F(Mm1WapTransportTest, DialUpWithoutModemStaysUpUntilTheProfileIsRemoved) {
  ASSERT_TRUE(StartPeer(SendConfReply() + SendConfReply() + SendConfReply())) << peer_.Output();
  DialMode("up");
  GatewayRoute("http://mmsc.test/mm1", "DialUpProfile=gprs\r\n");
  Entry("P1", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1));
  EXPECT_EQ("gprs", State().connected_profile);
  const pid_t pid = std::stoi(ReadFile(home_ / "dial/pid"));
  // A connection failure leaves a dial-up made without a modem up.
  State().connection_failures = 4;
  WriteRoute("vasp1", ("[VASP]\r\nProtocol=MM1\r\nServer=http://mmsc.test/mm1\r\n"
                       "WAPGatewayIP=http:127.0.0.1:1\r\nDialUpProfile=gprs\r\n"));
  Entry("P2", {"+222"}, BinaryPdu({"+222/TYPE=PLMN"}));
  Pass();
  EXPECT_EQ(5u, State().connection_failures);
  EXPECT_EQ("gprs", State().connected_profile);
  EXPECT_EQ(0, ::kill(pid, 0));
  // Without DialUpProfile the next send hangs the old dial-up up rather than forgetting it.
  GatewayRoute("http://mmsc.test/mm1");
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(2));
  EXPECT_TRUE(State().connected_profile.empty());
  EXPECT_TRUE(rec_.HasDebug("Before WSPRasHangUp (#2) - gprs")) << Debug();
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)))
      << "the dial program still runs";
}

TEST_F(Mm1WapTransportTest, IdleStepGivesTheModemBackOnlyWhenItsOwnerAsks) {
  ASSERT_TRUE(StartPeer(SendConfReply())) << peer_.Output();
  DialMode("up");
  GatewayRoute("http://mmsc.test/mm1", "DialUpProfile=gprs\r\nUseModem=modemA\r\n");
  Entry("I1", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
  Pass();
  ASSERT_TRUE(peer_.WaitForCount(1));
  ASSERT_NE(nullptr, State().modem_handle);
  const pid_t pid = std::stoi(ReadFile(home_ / "dial/pid"));
  EXPECT_FALSE(section_->IdleStep(State())) << "nobody asked: the idle pause stays";
  EXPECT_NE(nullptr, State().modem_handle);
  // The owner asks for it: the next idle step hangs up and hands it over.
  platform::ModemHold owner;
  bool got = false;
  std::thread waiter([&] { got = platform::AcquireModem("modemA", 10000, {}, &owner); });
  EXPECT_TRUE(testing_support::WaitFor([&] { return section_->IdleStep(State()); },
                                       std::chrono::seconds(10)));
  waiter.join();
  EXPECT_TRUE(got);
  platform::ReleaseModem(&owner);
  EXPECT_EQ(nullptr, State().modem_handle);
  EXPECT_TRUE(State().connected_profile.empty());
  EXPECT_TRUE(rec_.HasDebug("Before WSPRasHangUp (#3) - gprs")) << Debug();
  EXPECT_TRUE(rec_.HasDebug("After ModemRelease - modemA")) << Debug();
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)))
      << "the dial program still runs";
}

}  // namespace
