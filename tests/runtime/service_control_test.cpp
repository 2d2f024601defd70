// The data root's service controller: unit names, the install record, the pid file's checks and
// the waits, with the real gateway and with stand-in programs.
#include "runtime/service_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/process.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

class LocalServiceController : public ::testing::Test {
 protected:
  std::string PidFile(ServiceKind kind) const { return home_ / (ServiceUnitName(kind) + ".PID"); }
  // A stand-in for a service program in a directory of its own.
  std::string StandIn(const std::string& script) {
    const std::string path = programs_ / "Parlens";
    WriteFile(path, "#!/bin/sh\n" + script + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return programs_.path();
  }

  TempDir home_;
  TempDir programs_;
  std::string instance_ = TestInstance("ctl");
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  ScopedEnv instance_env_{"ZORVAT_INSTANCE", instance_};
  ScopedEnv controller_env_{"ZORVAT_SERVICE_CONTROLLER", "local"};
};

TEST_F(LocalServiceController, UnitNamesAndTheInstallRecord) {
  EXPECT_FALSE(ServicesUseSystemd());
  EXPECT_EQ(ServiceUnitName(ServiceKind::kGateway), "DaviziVOV_" + instance_);
  EXPECT_EQ(ServiceUnitName(ServiceKind::kRelay), "Tolvex_" + instance_);
  {
    ScopedEnv no_instance("ZORVAT_INSTANCE", "");
    EXPECT_EQ(ServiceUnitName(ServiceKind::kGateway), "DaviziVOV");
  }
  EXPECT_TRUE(HaveServiceRights());
  {
    // A data root still to be made: the directory it will be made in decides.
    ScopedEnv later("ZORVAT_HOME", home_ / "not/yet");
    EXPECT_TRUE(HaveServiceRights());
  }

  for (ServiceKind kind : {ServiceKind::kGateway, ServiceKind::kRelay}) {
    EXPECT_FALSE(IsServiceInstalled(kind));
    EXPECT_FALSE(IsServiceRunning(kind));
    int error = 0;
    ASSERT_TRUE(WriteServiceUnit(kind, &error)) << error;
    EXPECT_TRUE(IsServiceInstalled(kind));
    // Written again over itself: a reconfiguration.
    ASSERT_TRUE(WriteServiceUnit(kind, &error));
    ASSERT_TRUE(DeleteServiceUnit(kind, &error));
    EXPECT_FALSE(IsServiceInstalled(kind));
    EXPECT_TRUE(DeleteServiceUnit(kind, &error));
  }
  int error = 0;
  ASSERT_TRUE(WriteServiceUnit(ServiceKind::kGateway, &error));
  const std::string record = ReadFile(home_ / ("DaviziVOV_" + instance_ + ".SERVICE"));
  EXPECT_NE(record.find("DisplayName=Zorvat SMS/MMS Gateway\n"), std::string::npos) << record;
  // Removing what is installed but not running deletes the record at once.
  EXPECT_TRUE(RemoveServiceAndWait(ServiceKind::kGateway, &error));
  EXPECT_FALSE(IsServiceInstalled(ServiceKind::kGateway));
}

TEST_F(LocalServiceController, AStopSignalsOnlyTheProgramItStartedNeverAnotherOneAtThatPid) {
  platform::SpawnOptions options;
  pid_t other = 0;
  ASSERT_TRUE(platform::SpawnProcess({"/bin/sleep", "60"}, options, &other));
  platform::ProcessIdentity identity;
  ASSERT_TRUE(platform::GetProcessIdentity(other, &identity));
  // A pid file naming another program with its exact start time, and one with the right pid but
  // another start time (a later process that reused the pid).
  for (const std::string& forged :
       {std::to_string(other) + " " + std::to_string(identity.start_time) + "\n",
        std::to_string(other) + " 1\n", std::string("garbage\n")}) {
    WriteFile(PidFile(ServiceKind::kGateway), forged);
    RequestServiceStop(ServiceKind::kGateway);
    int code = 0;
    EXPECT_EQ(platform::WaitForProcess(other, 200, &code), platform::WaitResult::kTimedOut)
        << forged;
  }
  platform::KillProcessTree(other);
}

TEST_F(LocalServiceController, AStartWithoutTheProgramOrOfOneThatEndsAtOnceFailsQuickly) {
  {
    ScopedEnv programs("ZORVAT_PROGRAM_DIR", programs_.path());
    int error = 0;
    EXPECT_FALSE(StartServiceProgram(ServiceKind::kGateway, &error));
    EXPECT_EQ(error, ENOENT);
  }
  ScopedEnv programs("ZORVAT_PROGRAM_DIR", StandIn("echo started; exit 1"));
  const auto since = std::chrono::steady_clock::now();
  int error = 0;
  EXPECT_FALSE(StartServiceAndWait(ServiceKind::kGateway, &error));
  EXPECT_EQ(error, 0);
  // Given up once the program it started had ended, not after the whole limit.
  EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(30));
  EXPECT_TRUE(
      WaitFor([&] { return ReadFile(ServiceOutputPath(ServiceKind::kGateway)) == "started\n"; }));
}

TEST_F(LocalServiceController, TheRealGatewayStartsOnceAndStopsOnItsBlockAndSignal) {
  ScopedEnv programs("ZORVAT_PROGRAM_DIR", TestBinDir());
  const uint16_t port = FreePort();
  ASSERT_TRUE(platform::WriteWholeFile(home_ / "PARLEN.INI",
                                       "[PARLEN]\r\nWebPort=" + std::to_string(port) + "\r\n"));
  int error = 0;
  ASSERT_TRUE(StartServiceAndWait(ServiceKind::kGateway, &error)) << error;
  EXPECT_TRUE(IsServiceRunning(ServiceKind::kGateway));
  EXPECT_TRUE(WaitFor([&] { return CanConnect(port); }));
  EXPECT_FALSE(StartServiceProgram(ServiceKind::kGateway, &error));
  EXPECT_EQ(error, EALREADY);
  const pid_t pid = static_cast<pid_t>(std::atol(ReadFile(PidFile(ServiceKind::kGateway)).c_str()));
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(StopServiceAndWait(ServiceKind::kGateway));
  EXPECT_FALSE(IsServiceRunning(ServiceKind::kGateway));
  EXPECT_TRUE(WaitFor([&] {
    platform::ProcessIdentity gone;
    return !platform::GetProcessIdentity(pid, &gone);
  }));
  const std::string output = ReadFile(ServiceOutputPath(ServiceKind::kGateway));
  ASSERT_GE(output.size(), 18u);
  EXPECT_EQ(output.substr(output.size() - 18), "Shutdown complete!") << output;
  // The record of an ended program makes a later stop do nothing.
  RequestServiceStop(ServiceKind::kGateway);
  EXPECT_TRUE(WaitForServiceStopped(ServiceKind::kGateway, std::chrono::seconds(1)));
}

}  // namespace
