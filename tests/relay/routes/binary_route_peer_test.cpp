// The EAIF and MM1 routes against a real peer: a second relay, started as a process on its own
// data root, takes the route's posts on its "/eaif/" and "/mm1/" paths with a VASP login.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// Sends messages over the EAIF and MM1 routes to a real second relay, first with the route code
// running inside the test process and then with two relay processes. In both cases a queue entry
// goes through the route to relay B, which stores it as an .MMS file and answers with an id of its
// own, and the sender records that id against its own message. The tests take B's id from the
// sender's debug text and look it up with RecordedLocalId(). B's account is created before B
// starts, as its posts are accepted on that account.
size_t CountStored(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  // With the error code overload a directory that does not exist yet gives the end iterator
  // instead of an exception, so the count is 0 and callers can poll before B has stored anything.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".MMS") ++n;
  return n;
}

// The id relay B gave the message, as this relay recorded it; empty when none.
std::string RecordedLocalId(const std::string& remote) {
  // Where the SQL library loads and offers the lookup, the id is sought there, otherwise through
  // the tracking function. Both answer 1 for a hit, and any other result becomes the empty string.
  if (LoadSqlLibrary() && Sarvoq().sqlMMSRemoteIDGet) {
    char found[256] = "";
    return Sarvoq().sqlMMSRemoteIDGet(remote.c_str(), found, sizeof found) == 1 ? found : "";
  }
  std::string local;
  return FindMM7MessageIDTracking(remote, local) == 1 ? local : "";
}

// One row per route type. The name serves as the Protocol value, as the test's name and as part of
// B's instance name; path is where B takes the post, and more holds further lines for VASP.INI.
struct PeerCase {
  RouteProtocol protocol;
  const char* name;
  const char* path;
  const char* more;
};

class BinaryRoutePeerTest : public route_test::BinaryRouteFixture,
                            public ::testing::WithParamInterface<PeerCase> {
 protected:
  // GetParam() may be used here because gtest sets the parameter before it constructs the fixture.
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
    // The password reaches the tool on its standard input, which "password=-" asks for, and so
    // stays off the command line.
    WriteFile(b_home_ / "password.txt", "App1Secret\n");
    // The options borrow this descriptor, so it has to stay open until RunProcess() returns.
    platform::UniqueFd in(::open((b_home_ / "password.txt").c_str(), O_RDONLY));
    platform::SpawnOptions tool;
    tool.stdin_fd = in.get();
    // Points the tool at B's root, so that the account is created there and not in the root of the
    // relay under test.
    tool.environment = {"ZORVAT_HOME=" + b_home_.dir()};
    // Starts as a failure, so that a code that was never filled in cannot pass for success.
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

  // Declared before relay_ and therefore destroyed after it: the run object is gone before its
  // root is removed.
  testing_support::TempDir b_home_;
  testing_support::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
  std::unique_ptr<testing_support::ProgramRun> relay_;
  uint16_t web_port_ = 0;
};

TEST_P(BinaryRoutePeerTest, SecondRelayStoresThePostAndItsIdIsRecorded) {
  ASSERT_TRUE(StartRelayB());
  // The login must match the account made in StartRelayB(), and the port is known only after that
  // call.
  WriteRoute("vasp1",
             ("[VASP]\r\nProtocol=" + std::string(GetParam().name) +
              "\r\nServer=http://127.0.0.1:" + std::to_string(web_port_) + GetParam().path +
              "\r\nUserName=app\r\nPassword=App1Secret\r\n" + GetParam().more)
                 .c_str());
  // The extra bytes 0x86 0x80 are the header that asks for a delivery report.
  Entry("E1", {"+4917012345"}, BinaryPdu({"+4917012345/TYPE=PLMN"}, 0x80, "\x86\x80"));
  // B's web port may take a moment to listen: a connection failure leaves the entry for the
  // next pass.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        // Each poll runs one more route pass. The wait ends at the first activity line whatever
        // its result, so a refusal shows up in the next check at once instead of after 30 s.
        Pass();
        return rec_.CountActivity("MMSOUT,VASP:vasp1,+4911/TYPE=PLMN,+4917012345,") > 0;
      },
      std::chrono::seconds(30)))
      << relay_->Stderr();
  EXPECT_EQ(1u, rec_.CountActivity("MMSOUT,VASP:vasp1,+4911/TYPE=PLMN,+4917012345,OK,E1.MMS"))
      << testing::PrintToString(rec_.Activity()) << relay_->Stderr();
  // Polled, because the file is looked for in another process's data directory and need not be
  // there when the route has its answer.
  EXPECT_TRUE(testing_support::WaitFor([&] { return CountStored(b_home_ / "TOLVEXDATA") == 1; },
                                       std::chrono::seconds(20)))
      << relay_->Stderr();
  // B's answer named its id; a lookup of it finds this relay's message.
  std::string remote;
  {
    // The debug list is shared, so it is read under its lock, which is released before the lookup.
    std::lock_guard lock(rec_.mutex);
    for (const auto& d : rec_.debug) {
      const size_t at = d.find("Remote message id ");
      const size_t end = d.find(" for mid-E1");
      // The fixed text is 18 characters long. For "Remote message id r7 for mid-E1" at is 0 and
      // end is 20, so two characters, "r7", are taken.
      if (at != std::string::npos && end != std::string::npos)
        remote = d.substr(at + 18, end - at - 18);
    }
  }
  ASSERT_FALSE(remote.empty()) << "B named no id";
  EXPECT_EQ("mid-E1", RecordedLocalId(remote)) << remote;
  EXPECT_FALSE(rec_.HasDebug("App1Secret"));
}

// Every file below dir whose name ends with suffix, with its text.
std::string FilesEnding(const std::string& dir, const std::string& suffix) {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The suffix is compared with the whole path, so ".LOG" takes each log while "TOLVEXDEBUG.LOG"
    // takes the debug log alone. The path goes ahead of the text to make a failed test's output
    // readable.
    const std::string path = it->path().string();
    if (it->is_regular_file(ec) && path.ends_with(suffix))
      all += path + "\n" + testing_support::ReadFile(path) + "\n";
  }
  return all;
}

// Two relay programs: A's EAIF and MM1 routes post to B's "/eaif/" and "/mm1/" paths, and B
// takes them from A's address because an operator gave that address a VASP account without a
// password (B identifies no one else on these paths).
TEST(BinaryRouteProgram, RelayAPostsToRelayBsPathsAndRecordsItsIds) {
  // Declared before both runs, so the roots are removed after the run objects are gone.
  testing_support::TempDir a, b;
  testing_support::ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", testing_support::TestBinDir());
  const uint16_t b_web = testing_support::FreePort();
  // The web port is passed in because A's routes have to name B's; the other two are drawn afresh
  // on each call.
  auto ports = [](uint16_t web) {
    return "WebPort=" + std::to_string(web) +
           "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
           "\r\nPOP3Port=" + std::to_string(testing_support::FreePort()) + "\r\n";
  };
  WriteFile(b / "TOLVEX.INI", "[TOLVEX]\r\nDebug=Yes\r\nHostName=relay-b.test\r\n" + ports(b_web));
  WriteFile(b / "PARLEN.INI", "[PARLEN]\r\n");
  WriteFile(a / "TOLVEX.INI", "[TOLVEX]\r\nDebug=Yes\r\nHostName=relay-a.test\r\n" +
                                  ports(testing_support::FreePort()));
  WriteFile(a / "PARLEN.INI", "[PARLEN]\r\n");
  const std::string server = "Server=127.0.0.1:" + std::to_string(b_web);
  // The directory's name is the route's name: "beaif" here is what "/TYPE=VASP:beaif" in the queue
  // entry refers to.
  std::filesystem::create_directories(a / "VASPOUT/beaif");
  WriteFile(a / "VASPOUT/beaif/VASP.INI",
            "[VASP]\r\nProtocol=EAIF\r\n" + server + "/eaif/\r\nmm7DeliverReq=Yes\r\n");
  std::filesystem::create_directories(a / "VASPOUT/bmm1");
  WriteFile(a / "VASPOUT/bmm1/VASP.INI", "[VASP]\r\nProtocol=MM1\r\n" + server + "/mm1/\r\n");
  std::filesystem::create_directories(a / "VASPQ");
  const std::string pdu = BinaryPdu({"+4917012345/TYPE=PLMN"}, 0x80, "\x86\x80");
  // The entries are in the queue before A starts, one for each route. The record's recipient names
  // the route, while the address inside the PDU keeps its PLMN type.
  WriteFile(a / "VASPQ/0000AAA1.INI",
            BuildVaspQueueIni("20261228/22/0000AAA1@relay-a.test", "+4470001",
                              {"+4917012345/TYPE=VASP:beaif"}));
  WriteFile(a / "VASPQ/0000AAA1.MMS", pdu);
  WriteFile(a / "VASPQ/0000AAA2.INI",
            BuildVaspQueueIni("20261228/22/0000AAA2@relay-a.test", "+4470001",
                              {"+4917012345/TYPE=VASP:bmm1"}));
  WriteFile(a / "VASPQ/0000AAA2.MMS", pdu);

  // The operator's step on B: A's address as a VASP allowed over MM1 and EAIF.
  platform::SpawnOptions tool;
  tool.environment = {"ZORVAT_HOME=" + b.dir()};
  int code = -1;
  ASSERT_TRUE(platform::RunProcess(
      {testing_support::ProgramDirectory() + "/Tolvacc", "add", "127.0.0.1", "mm1=1"}, tool, 30000,
      &code));
  ASSERT_EQ(0, code);

  // The two relays run side by side, so each needs an instance name of its own or the second would
  // be refused.
  testing_support::ProgramRun relay_b("Tolvex", b.dir(), testing_support::TestInstance("binb"));
  ASSERT_TRUE(relay_b.Start());
  // A is started only when B accepts connections, so that its first posts do not meet a closed
  // port.
  ASSERT_TRUE(testing_support::WaitFor([&] { return testing_support::CanConnect(b_web); },
                                       std::chrono::seconds(30)))
      << relay_b.Stderr();
  testing_support::ProgramRun relay_a("Tolvex", a.dir(), testing_support::TestInstance("bina"));
  ASSERT_TRUE(relay_a.Start());

  for (const char* route : {"beaif", "bmm1"}) {
    SCOPED_TRACE(route);
    const std::string ok =
        std::string("MMSOUT,VASP:") + route + ",+4470001/TYPE=PLMN,+4917012345,OK,";
    // A works by itself here, so its log files are read again on each poll until the route's OK
    // line appears.
    EXPECT_TRUE(testing_support::WaitFor([&] { return Has(FilesEnding(a.dir(), ".LOG"), ok); },
                                         std::chrono::seconds(40)))
        << FilesEnding(a.dir(), ".LOG") << relay_a.Stderr();
  }
  EXPECT_TRUE(testing_support::WaitFor([&] { return CountStored(b / "TOLVEXDATA") == 2; },
                                       std::chrono::seconds(20)))
      << relay_b.Stderr();
  // This text in B's logs would mean that A's address was not matched to the account.
  EXPECT_FALSE(Has(FilesEnding(b.dir(), ".LOG"), "User Not Defined"));

  // A recorded the id B gave each message.
  const std::string debug = FilesEnding(a.dir(), "TOLVEXDEBUG.LOG");
  std::vector<std::string> remotes;
  // Walks through each match and skips one without " for " behind it. The debug log is there to
  // search because A runs with Debug=Yes.
  for (size_t at = debug.find("Remote message id "); at != std::string::npos;
       at = debug.find("Remote message id ", at + 1)) {
    const size_t end = debug.find(" for ", at);
    if (end != std::string::npos) remotes.push_back(debug.substr(at + 18, end - at - 18));
  }
  ASSERT_EQ(2u, remotes.size()) << debug;
  // The lookup runs in the test process, which has to be pointed at A's root to find A's records.
  testing_support::ScopedEnv home("ZORVAT_HOME", a.path());
  std::vector<std::string> locals;
  for (const auto& remote : remotes) locals.push_back(RecordedLocalId(remote));
  // The two routes may finish in either order, so the ids are sorted before they are compared.
  std::sort(locals.begin(), locals.end());
  EXPECT_EQ((std::vector<std::string>{"20261228/22/0000AAA1@relay-a.test",
                                      "20261228/22/0000AAA2@relay-a.test"}),
            locals);
}

// The last argument names the cases EAIF and MM1 instead of 0 and 1; gtest wants these names
// unique and without spaces.
INSTANTIATE_TEST_SUITE_P(Routes, BinaryRoutePeerTest,
                         ::testing::Values(PeerCase{RouteProtocol::kEAIF, "EAIF", "/eaif/",
                                                    "mm7DeliverReq=Yes\r\n"},
                                           PeerCase{RouteProtocol::kMM1, "MM1", "/mm1/", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
