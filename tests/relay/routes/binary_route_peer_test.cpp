// The EAIF and MM1 routes against a real peer: a second relay, started as a process on its own
// data root, takes the route's posts on its "/eaif/" and "/mm1/" paths with a VASP login.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "binary_route_fixture.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "relay/routes/eaif_route.h"
#include "relay/routes/message_id_tracking.h"
#include "relay/routes/mm1_route.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"

namespace {

using namespace routes;
using route_test::BinaryPdu;
using route_test::Has;
using testing_support::WriteFile;

size_t CountStored(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".MMS") ++n;
  return n;
}

// The id relay B gave the message, as this relay recorded it; empty when none.
std::string RecordedLocalId(const std::string& remote) {
  if (LoadSqlLibrary() && Sarvoq().sqlMMSRemoteIDGet) {
    char found[256] = "";
    return Sarvoq().sqlMMSRemoteIDGet(remote.c_str(), found, sizeof found) == 1 ? found : "";
  }
  std::string local;
  return FindMM7MessageIDTracking(remote, local) == 1 ? local : "";
}

struct PeerCase {
  RouteProtocol protocol;
  const char* name;
  const char* path;
  const char* more;
};

class BinaryRoutePeerTest : public route_test::BinaryRouteFixture,
                            public ::testing::WithParamInterface<PeerCase> {
 protected:
  BinaryRoutePeerTest() : BinaryRouteFixture(GetParam().protocol, GetParam().name) {}
  void SetUp() override {
    BinaryRouteFixture::SetUp();
    RegisterRouteSection(RouteProtocol::kEAIF, MakeEaifRouteSection());
    RegisterRouteSection(RouteProtocol::kMM1, MakeMm1RouteSection());
  }
  void TearDown() override {
    RegisterRouteSection(RouteProtocol::kEAIF, nullptr);
    BinaryRouteFixture::TearDown();
  }

  // Relay B on its own root and ports, with the VASP account "app" allowed to submit over MM1.
  ::testing::AssertionResult StartRelayB() {
    web_port_ = testing_support::FreePort();
    WriteFile(b_home_ / "TOLVEX.INI",
              "[TOLVEX]\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                  "\r\nHostName=relay-b.test\r\nDebug=Yes\r\n");
    WriteFile(b_home_ / "PARLEN.INI", "[PARLEN]\r\n");
    WriteFile(b_home_ / "password.txt", "App1Secret\n");
    platform::UniqueFd in(::open((b_home_ / "password.txt").c_str(), O_RDONLY));
    platform::SpawnOptions tool;
    tool.stdin_fd = in.get();
    tool.environment = {"ZORVAT_HOME=" + b_home_.dir()};
    int code = -1;
    if (!platform::RunProcess(
            {testing_support::ProgramDirectory() + "/Tolvacc", "add", "app", "password=-", "mm1=1"},
            tool, 30000, &code) ||
        code != 0)
      return ::testing::AssertionFailure() << "Tolvacc failed: " << code;
    // One instance name per run: the EAIF and MM1 cases run side by side under ctest -j.
    relay_ = std::make_unique<testing_support::ProgramRun>(
        "Tolvex", b_home_.path(),
        "binary-route-peer-b-" + std::string(GetParam().name) + "-" + std::to_string(::getpid()));
    if (!relay_->Start()) return ::testing::AssertionFailure() << "Tolvex did not start";
    if (!testing_support::WaitFor(
            [&] { return Has(relay_->Stderr(), "Using web port " + std::to_string(web_port_)); },
            std::chrono::seconds(30)))
      return ::testing::AssertionFailure() << relay_->Stderr();
    return ::testing::AssertionSuccess();
  }

  testing_support::TempDir b_home_;
  testing_support::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
  std::unique_ptr<testing_support::ProgramRun> relay_;
  uint16_t web_port_ = 0;
};

TEST_P(BinaryRoutePeerTest, SecondRelayStoresThePostAndItsIdIsRecorded) {
  ASSERT_TRUE(StartRelayB());
  WriteRoute("vasp1",
             ("[VASP]\r\nProtocol=" + std::string(GetParam().name) +
              "\r\nServer=http://127.0.0.1:" + std::to_string(web_port_) + GetParam().path +
              "\r\nUserName=app\r\nPassword=App1Secret\r\n" + GetParam().more)
                 .c_str());
  Entry("E1", {"+4917012345"}, BinaryPdu({"+4917012345/TYPE=PLMN"}, 0x80, "\x86\x80"));
  // B's web port may take a moment to listen: a connection failure leaves the entry for the
  // next pass.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        Pass();
        return rec_.CountActivity("MMSOUT,VASP:vasp1,+4911/TYPE=PLMN,+4917012345,") > 0;
      },
      std::chrono::seconds(30)))
      << relay_->Stderr();
  EXPECT_EQ(1u, rec_.CountActivity("MMSOUT,VASP:vasp1,+4911/TYPE=PLMN,+4917012345,OK,E1.MMS"))
      << testing::PrintToString(rec_.Activity()) << relay_->Stderr();
  EXPECT_TRUE(testing_support::WaitFor([&] { return CountStored(b_home_ / "TOLVEXDATA") == 1; },
                                       std::chrono::seconds(20)))
      << relay_->Stderr();
  // B's answer named its id; a lookup of it finds this relay's message.
  std::string remote;
  {
    std::lock_guard lock(rec_.mutex);
    for (const auto& d : rec_.debug) {
      const size_t at = d.find("Remote message id ");
      const size_t end = d.find(" for mid-E1");
      if (at != std::string::npos && end != std::string::npos)
        remote = d.substr(at + 18, end - at - 18);
    }
  }
  ASSERT_FALSE(remote.empty()) << "B named no id";
  EXPECT_EQ("mid-E1", RecordedLocalId(remote)) << remote;
  EXPECT_FALSE(rec_.HasDebug("App1Secret"));
}

INSTANTIATE_TEST_SUITE_P(Routes, BinaryRoutePeerTest,
                         ::testing::Values(PeerCase{RouteProtocol::kEAIF, "EAIF", "/eaif/",
                                                    "mm7DeliverReq=Yes\r\n"},
                                           PeerCase{RouteProtocol::kMM1, "MM1", "/mm1/", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
