// The access point password of an interface's GPRS dial-up, stored sealed as the control
// program writes it, reaches the dial program in the clear when the real gateway's inbound MMS
// retrieval dials (a stub dial program keeps the login file it is handed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gateway/inbound/mms_in_queue.h"
#include "plugins/plugin_test_support.h"
#include "queue/queue_file.h"
#include "quendal/sealed_secret.h"
#include "support/gateway_process.h"
#include "support/modem_emulator.h"
#include "text/connection_names.h"

namespace {

using namespace std::chrono_literals;
using smsc_testing::AtModemEmulator;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr char kDialer[] = R"SH(#!/bin/sh
dir=$(dirname "$0")
[ "$4" = file ] && cat "$5" >> "$dir/dial.login"
exit 100
)SH";

TEST(MmsDialLoginTest, SealedApnPasswordIsDialledInTheClear) {
  TempDir home;
  ScopedEnv home_env("ZORVAT_HOME", home.path());
  ScopedEnv program_env("ZORVAT_PROGRAM_DIR", testing_support::ProgramDirectory());
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  const std::string name = modem.device_path();
  ASSERT_FALSE(name.empty());
  std::filesystem::create_directories(home / "peers");
  WriteFile(home / "peers/gprs", "/dev/null\n");
  WriteFile(home / "dialer", kDialer);
  ::chmod((home / "dialer").c_str(), 0755);
  WriteFile(home / "WENDRAL.INI", "[WENDRAL]\nDialProgram=" + (home / "dialer") +
                                      "\nPeersDirectory=" + (home / "peers") + "\n");
  const std::optional<std::string> sealed = quendal::SealSecret("apn-clear-pw");
  ASSERT_TRUE(sealed);
  WriteFile(home / "PARLEN.INI",
            "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(plugin_testing::FreePort()) +
                "\r\nModem1=" + name + "\r\nInitRetryDelay=0\r\nRetryDelay=0\r\n[" +
                EncodeConnectionName(name) + "]\r\nRoute1=*\r\nReceiveMMS=Yes\r\n" +
                "WAPGatewayIP=http:127.0.0.1:" + std::to_string(plugin_testing::FreePort()) +
                "\r\nUseDial=Yes\r\nDialUpProfile=gprs\r\nAPNLogin=web\r\nAPNPass=" + *sealed +
                "\r\n");
  testing_support::ProgramRun gateway("Parlens", home.path(),
                                      testing_support::TestInstance("mmsdial"));
  ASSERT_TRUE(gateway.Start());
  auto debug = [&] { return Exists(home / "SMSDEBUG.LOG") ? ReadFile(home / "SMSDEBUG.LOG") : ""; };
  ASSERT_TRUE(WaitFor([&] { return debug().find("Modem initialization complete:  " + name) !=
                                   std::string::npos; },
                      60s))
      << debug() << gateway.Stderr();

  const std::string location = "http://mmsc.test/m1";
  std::vector<uint8_t> notification = {0x8C, 0x82, 0x98, 'T', '1', 0x00, 0x8D, 0x92, 0x83};
  notification.insert(notification.end(), location.begin(), location.end());
  notification.push_back(0);
  PendingQueueFile entry = CreateUniqueFile(GetMmsInQueueDirectory(name), "Q");
  ASSERT_TRUE(CommitQueueFile(entry, BuildMmsInQueueEntry("+4477001", name, notification, location),
                              /*durable=*/false));
  ASSERT_TRUE(WaitFor([&] { return Exists(home / "dial.login"); }, 60s)) << debug();
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile(home / "dial.login").find("password \"apn-clear-pw\"") != std::string::npos; }))
      << ReadFile(home / "dial.login");
  EXPECT_EQ(debug().find("apn-clear-pw"), std::string::npos);
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
}

}  // namespace
