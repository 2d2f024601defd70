// The MM7 route against a real peer: a second relay, started as a process on its own data root,
// whose MM7 server takes the route's SubmitReq over TLS with the login of a VASP account.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mm7_vasp_peer.h"
#include "platform/dir_walk.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "queue/vasp_queue_entry.h"
#include "relay/routes/mm7_route.h"
#include "relay/routes/route_test_support.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"

namespace {

using namespace routes;
using testing_support::ReadFile;
using testing_support::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Files below dir whose name ends with suffix, any depth.
size_t CountFiles(const std::string& dir, const std::string& suffix) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++n;
  }
  return n;
}

class Mm7RoutePeerTest : public route_test::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nInitRetryDelay=0\r\nInitRetryDelayMax=0\r\n");
    quendal::IniFlushCache();
    Services().check_outbound_routing = [](auto, auto, auto) { return std::string("toB"); };
    RegisterRouteSection(RouteProtocol::kMM7, MakeMm7RouteSection());
  }
  void TearDown() override {
    if (state_) EndRouteThreadState(*state_);
    RegisterRouteSection(RouteProtocol::kMM7, nullptr);
    RouteFixture::TearDown();
  }

  // Relay B: its own data root and instance, free ports, an SSL web port with a certificate for
  // 127.0.0.1 (which this process trusts), and the VASP account acme made by the account tool.
  ::testing::AssertionResult StartRelayB() {
    const std::string b = b_home_.dir();
    if (!route_test::MakeTestCertificate(b))
      return ::testing::AssertionFailure() << "openssl failed";
    std::filesystem::rename(b + "key.pem", b + "SSL.KEY");
    std::filesystem::rename(b + "cert.pem", b + "SSL.CRT");
    ssl_port_ = testing_support::FreePort();
    WriteFile(b_home_ / "TOLVEX.INI",
              "[TOLVEX]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                  "\r\nWebPortSSL=" + std::to_string(ssl_port_) +
                  "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                  "\r\nHostName=relay-b.test\r\nDebug=Yes\r\n");
    WriteFile(b_home_ / "PARLEN.INI", "[PARLEN]\r\n");
    WriteFile(b_home_ / "password.txt", "Acme7Secret\n");
    platform::UniqueFd in(::open((b_home_ / "password.txt").c_str(), O_RDONLY));
    platform::SpawnOptions tool;
    tool.stdin_fd = in.get();
    tool.environment = {"ZORVAT_HOME=" + b};
    int code = -1;
    if (!platform::RunProcess({testing_support::ProgramDirectory() + "/Tolvacc", "add", "acme",
                               "password=-", "mm7=1"},
                              tool, 30000, &code) ||
        code != 0)
      return ::testing::AssertionFailure() << "Tolvacc failed: " << code;
    relay_ =
        std::make_unique<testing_support::ProgramRun>("Tolvex", b_home_.path(), "mm7-route-peer-b");
    if (!relay_->Start()) return ::testing::AssertionFailure() << "Tolvex did not start";
    if (!testing_support::WaitFor(
            [&] {
              return Has(relay_->Stderr(), "Using SSL web port " + std::to_string(ssl_port_));
            },
            std::chrono::seconds(30)))
      return ::testing::AssertionFailure() << relay_->Stderr();
    return ::testing::AssertionSuccess();
  }

  void Route(const std::string& password) {
    WriteRoute("toB",
               ("[VASP]\r\nProtocol=MM7\r\nServer=https://127.0.0.1:" + std::to_string(ssl_port_) +
                "/mm7\r\nUserName=acme\r\nPassword=" + password + "\r\n")
                   .c_str());
  }

  RouteThreadState& State() {
    if (!state_) {
      state_ = std::make_unique<RouteThreadState>();
      state_->route = "toB";
      state_->throttle = OpenRouteThrottle("toB");
    }
    return *state_;
  }

  testing_support::TempDir b_home_;
  testing_support::ScopedEnv trust_{"SSL_CERT_FILE", b_home_ / "SSL.CRT"};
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
  EXPECT_TRUE(Has(IniOf("W1"), "Recip1=")) << IniOf("W1");
  bool refused = false;
  for (const auto& a : rec_.Activity())
    refused = refused || Has(a, "Retry Pending - MM7 - got authorization failure");
  EXPECT_TRUE(refused) << testing::PrintToString(rec_.Activity());
  EXPECT_EQ(0u, CountFiles(b_home_ / "TOLVEXDATA", ".MMS"));

  // The account's password: B answers SubmitRsp 1000 with a MessageID and stores the message.
  std::filesystem::remove(QueueDir() + "W1.INI");
  std::filesystem::remove(QueueDir() + "W1.MMS");
  Route("Acme7Secret");
  WriteEntry("E1", BuildVaspQueueIni("mid-E1", "+4911", {"+4917012345"}),
             SendReq({"+4917012345/TYPE=PLMN"}));
  RunRoutePass(State());
  EXPECT_EQ(1u, rec_.CountActivity("MMSOUT,VASP:toB,+4911/TYPE=PLMN,+4917012345,OK,E1.MMS"))
      << testing::PrintToString(rec_.Activity()) << relay_->Stderr();
  EXPECT_TRUE(rec_.HasDebug("MM7 - got MessageID"));
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return CountFiles(b_home_ / "TOLVEXDATA", ".MMS") == 1; }, std::chrono::seconds(20)));
  // Neither relay's logs hold the password.
  std::string cmd = "grep -rl 'Acme7Secret' " + home_.dir() + "TOLVEXDEBUG.LOG " + b_home_.dir() +
                    "TOLVEXDEBUG.LOG > /dev/null 2>&1";
  EXPECT_NE(0, std::system(cmd.c_str()));
  EXPECT_FALSE(Has(relay_->Stderr(), "Acme7Secret"));
  for (const auto& d : rec_.debug) EXPECT_FALSE(Has(d, "Acme7Secret"));
}

}  // namespace
