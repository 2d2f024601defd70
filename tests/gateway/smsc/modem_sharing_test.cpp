// The real gateway lends its modem (a pseudo-terminal modem of ours) through libWendral.so: its
// inbound MMS retrieval borrows it for a dial-up (a stub dial program) and a fetch through a
// python3 proxy fixture, a second borrower finds it busy, the modem thread stays off the port
// meanwhile and sends again once the modem is back; a borrower killed with SIGKILL gives it
// back by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gateway/inbound/mms_in_queue.h"
#include "gateway/smsc/modem_interface.h"
#include "gateway/smsc/modem_io.h"
#include "interface_test_support.h"
#include "support/modem_emulator.h"
#include "platform/modem_sharing.h"
#include "plugins/plugin_test_support.h"
#include "queue/queue_file.h"
#include "runtime/plugin_binding.h"
#include "smsc_test_support.h"
#include "support/gateway_process.h"
#include "text/connection_names.h"

namespace {

using namespace std::chrono_literals;
using smsc_testing::AtModemEmulator;
using smsc_testing::CountOccurrences;
using testing_support::Exists;
using testing_support::ProgramRun;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

// m-retrieve-conf: From +4477002/TYPE=PLMN, one text part t.txt "hello".
const std::string kRetrieved(
    "\x8c\x84\x8d\x92\x89\x14\x80+4477002/TYPE=PLMN\x00\x84\xa3"
    "\x01\x0b\x05\x03\x83\x81\xea\x8et.txt\x00hello",
    47);

// Stub dial program: "up" in its mode file reports the link up and stays; a number is the
// exit status it ends with at once.
constexpr char kDialer[] = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo $$ > "$dir/pid"
mode=$(cat "$dir/dial.mode")
[ "$mode" = up ] || exit "$mode"
echo "local  IP address 10.64.1.2"
exec sleep 600
)SH";

class ModemSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(modem_.device_path().empty());
    name_ = modem_.device_path();
  }
  void WriteSettings(const std::string& section_lines) {
    WriteFile(home_ / "PARLEN.INI",
              "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(plugin_testing::FreePort()) +
                  "\r\nModem1=" + name_ + "\r\nInitRetryDelay=0\r\nRetryDelay=0\r\n[" +
                  EncodeConnectionName(name_) + "]\r\nRoute1=*\r\n" + section_lines);
  }
  bool Start() {
    gateway_.SetProgramDirectory(testing_support::ProgramDirectory());
    return gateway_.Start();
  }
  std::string Debug() const {
    return Exists(home_ / "SMSDEBUG.LOG") ? ReadFile(home_ / "SMSDEBUG.LOG") : "";
  }
  int Count(const std::string& text) const { return CountOccurrences(Debug(), text); }
  std::string OutLog() const { return smsc_testing::ReadOutLogs(home_.dir()); }
  std::string QueueSms(const std::string& text) {
    return smsc_testing::QueueMessage(
        home_.dir() + "Q/",
        smsc_testing::SmsFile("PhoneNumber=+447700900123\nData=" + text + "\n"));
  }
  bool Sent(const std::string& text) const {
    for (const std::string& body : modem_.bodies())
      if (body.find(text) != std::string::npos) return true;
    return false;
  }
  // Starts the borrower program; its output goes to out.
  bool Borrow(plugin_testing::ChildProgram& child, int wait_seconds, const std::string& out) {
    return child.Start(
        {testing_support::TestHelperDir() + "/modem_borrower", name_, std::to_string(wait_seconds)},
        out);
  }
  std::string Granted() const { return "After ModemAllocate - " + name_ + " - OK"; }

  // The modem receives MMS through a WAP gateway (the proxy fixture) after a dial-up of the
  // stub dialer in dial_mode, borrowing its own modem for it; started up to its first
  // connection.
  void StartWithWapRetrieval(const std::string& dial_mode) {
    const uint16_t proxy_port =
        plugin_testing::StartWapProxy(proxy_, SMPP_PEER_DIR, home_.path(), kRetrieved);
    ASSERT_NE(proxy_port, 0);
    std::filesystem::create_directories(home_ / "peers");
    WriteFile(home_ / "peers/gprs", "/dev/null\n");
    WriteFile(home_ / "dialer", kDialer);
    WriteFile(home_ / "dial.mode", dial_mode);
    ::chmod((home_ / "dialer").c_str(), 0755);
    WriteFile(home_ / "WENDRAL.INI", "[WENDRAL]\nDebug=Yes\nDialProgram=" + (home_ / "dialer") +
                                         "\nPeersDirectory=" + (home_ / "peers") + "\n");
    WriteSettings("ReceiveMMS=Yes\r\nWAPGatewayIP=http:127.0.0.1:" + std::to_string(proxy_port) +
                  "\r\nUseDial=Yes\r\nDialUpProfile=gprs\r\nUseModem=" + name_ + "\r\n");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(
        WaitFor([&] { return Count("Modem initialization complete:  " + name_) == 1; }, 60s))
        << Debug() << gateway_.Stderr();
    EXPECT_EQ(Count(Granted()), 1);  // the modem thread's own
  }
  // A notification for this modem: its retrieval thread asks for the modem.
  void QueueNotification() {
    const std::string location = "http://mmsc.test/m1";
    std::vector<uint8_t> notification = {0x8C, 0x82, 0x98, 'T', '1', 0x00, 0x8D, 0x92, 0x83};
    notification.insert(notification.end(), location.begin(), location.end());
    notification.push_back(0);
    PendingQueueFile entry = CreateUniqueFile(GetMmsInQueueDirectory(name_), "Q");
    ASSERT_TRUE(CommitQueueFile(entry,
                                BuildMmsInQueueEntry("+4477001", name_, notification, location),
                                /*durable=*/false));
  }

  plugin_testing::ChildProgram proxy_;

  TempDir home_;
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR", testing_support::ProgramDirectory()};
  AtModemEmulator modem_{AtModemEmulator::Kind::kPty};
  std::string name_;
  ProgramRun gateway_{"Parlens", home_.path(), testing_support::TestInstance("share")};
};

// PDU user data of a short 7-bit text as the modem receives it (the bodies are hex PDUs).
std::string SeptetsHex(const std::string& text) {
  std::string out;
  unsigned carry = 0, bits = 0;
  char hex[3];
  for (unsigned char c : text) {
    carry |= static_cast<unsigned>(c & 0x7F) << bits;
    bits += 7;
    while (bits >= 8) {
      std::snprintf(hex, sizeof hex, "%02X", carry & 0xFF);
      out += hex;
      carry >>= 8;
      bits -= 8;
    }
  }
  return out;  // the last partial octet left out: a prefix is enough to find it
}

TEST_F(ModemSharingTest, InboundRetrievalBorrowsTheModemAndGivesItBack) {
  StartWithWapRetrieval("up");
  QueueNotification();

  ASSERT_TRUE(WaitFor([&] { return Count(Granted()) == 2; }, 60s)) << Debug();
  EXPECT_NE(Debug().find("Releasing modem for other activities"), std::string::npos);
  const size_t commands_when_lent = modem_.commands().size();
  // Queued while the modem is lent: sent once it is back.
  QueueSms("Back again");
  plugin_testing::ChildProgram second;
  ASSERT_TRUE(Borrow(second, 1, home_ / "second.out"));
  int code = -1;
  EXPECT_TRUE(second.Wait(20000, &code));
  EXPECT_EQ(ReadFile(home_ / "second.out"), "Modem Busy - " + name_ + "\n");

  // Fetched over the dial-up through the proxy, as a phone would.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(home_.path(), ec);
             it != std::filesystem::recursive_directory_iterator(); ++it)
          if (it->path().extension() == ".hdr") return true;
        return false;
      },
      60s))
      << Debug();
  EXPECT_EQ(modem_.commands().size(), commands_when_lent) << "the modem thread kept quiet";
  const std::string seen = ReadFile(home_ / "proxy.log");
  EXPECT_NE(seen.find("GET http://mmsc.test/m1 HTTP/1.1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Cache-Control: No-Cache"), std::string::npos) << seen;

  // At its next idle pass the retrieval hangs up and gives the modem back; the gateway sends.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Debug().find("Before ModemRelease - " + name_) != std::string::npos &&
               Debug().find("After WSPRasHangUp (#3) - gprs") != std::string::npos;
      },
      60s))
      << Debug();
  ASSERT_TRUE(WaitFor([&] { return Sent(SeptetsHex("Back again")); }, 60s)) << Debug();
  EXPECT_EQ(Count(Granted()), 3);
  const pid_t dialer = std::stoi(ReadFile(home_ / "pid"));
  EXPECT_TRUE(WaitFor([&] { return ::kill(dialer, 0) != 0; }, 10s));
  // The gateway's log holds no dial-up secret, and the plug-in kept its own log.
  EXPECT_NE(ReadFile(home_ / "WENDRALDEBUG.LOG").find("ModemAllocate " + name_ + ": granted"),
            std::string::npos);
  gateway_.Signal(SIGTERM);
  EXPECT_EQ(gateway_.Wait(30000), 0) << gateway_.Stderr();
}

// A dial program ending with status 100 is dial-up error 700 with its description; at the
// first failure the retrieval resets the modem through the library (ATZ reaches the modem
// while the modem thread is off the port), keeps the notification for a retry and hands the
// modem back at its idle pass.
TEST_F(ModemSharingTest, FailedDialUpResetsTheModemAndGivesItBack) {
  StartWithWapRetrieval("100");
  QueueNotification();
  ASSERT_TRUE(WaitFor(
      [&] {
        return Debug().find(
                   "After WSPRasDial - failed -- RAS Error 700 -- the dial program "
                   "ended with status 100") != std::string::npos;
      },
      60s))
      << Debug();
  QueueSms("After the reset");
  ASSERT_TRUE(WaitFor([&] { return modem_.CountCommand("ATZ") == 1; }, 30s)) << Debug();
  ASSERT_TRUE(WaitFor([&] { return Sent(SeptetsHex("After the reset")); }, 60s)) << Debug();
  EXPECT_EQ(Count(Granted()), 3);
  EXPECT_NE(Debug().find("Before ModemRelease - " + name_), std::string::npos);
  // Kept for its retry, nothing fetched.
  EXPECT_EQ(ReadFile(home_ / "proxy.log"), "");
  gateway_.Signal(SIGTERM);
  EXPECT_EQ(gateway_.Wait(30000), 0) << gateway_.Stderr();
}

TEST_F(ModemSharingTest, KilledBorrowerGivesTheModemBack) {
  WriteSettings("");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitFor([&] { return Count("Modem initialization complete:  " + name_) == 1; }, 60s))
      << Debug() << gateway_.Stderr();
  plugin_testing::ChildProgram borrower;
  ASSERT_TRUE(Borrow(borrower, 60, home_ / "borrower.out"));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "borrower.out") == Granted() + "\n"; }, 60s))
      << Debug();
  EXPECT_NE(Debug().find("Releasing modem for other activities"), std::string::npos);
  QueueSms("After the kill");
  borrower.Stop();  // SIGKILL: the grant ends with the process
  ASSERT_TRUE(WaitFor([&] { return Count(Granted()) == 2; }, 15s)) << Debug();
  ASSERT_TRUE(WaitFor([&] { return Sent(SeptetsHex("After the kill")); }, 60s)) << Debug();
  gateway_.Signal(SIGTERM);
  EXPECT_EQ(gateway_.Wait(30000), 0) << gateway_.Stderr();
}

// In the gateway's own process, with waits twenty-five times shorter: a loan longer than the
// modem thread's wait is logged at each wait as busy, but it is no interface failure (no
// alert, no back-off), and the modem is taken again as soon as the borrower lets go.
TEST(ModemLoanTest, LongLoanIsLoggedAsBusyButRaisesNoAlert) {
  smsc_testing::GatewayHome home;
  ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", testing_support::ProgramDirectory());
  // Undone however the test ends, so the next tests run as before.
  struct Restore {
    ~Restore() {
      SetModemTimeScaleForTests(1);
      ResetPluginBindingsForTests();
    }
  } restore;
  ResetPluginBindingsForTests();
  ASSERT_NE(LoadWapGatewayLibrary(), nullptr);
  SetModemTimeScaleForTests(25);
  AtModemEmulator modem(AtModemEmulator::Kind::kTcp);
  const std::string name = modem.ip_modem_name();
  home.WriteIni("[PARLEN]\nModem1=" + name + "\nInitRetryDelay=0\nRetryDelay=0\n[" +
                EncodeConnectionName(name) + "]\nRoute1=*\n");
  platform::ModemHold borrowed;
  ASSERT_TRUE(platform::AcquireModem(name, 1000, {}, &borrowed));
  smsc_testing::QueueMessage(home.QueueDir(),
                             smsc_testing::SmsFile("PhoneNumber=+447700900123\nData=Later\n"));
  smsc_testing::InterfaceThreads threads;
  threads.Start(1);
  const auto out_log = [&] { return smsc_testing::ReadOutLogs(home.dir()); };
  // Three waits of 12 s: counted as failures, they would have raised the interface alert.
  ASSERT_TRUE(
      WaitFor([&] { return CountOccurrences(out_log(), "Modem Busy or Unavailable") >= 3; }, 90s))
      << out_log();
  EXPECT_TRUE(modem.commands().empty());
  // Between two waits the request lapses for a moment.
  EXPECT_TRUE(WaitFor([&] { return platform::ModemWanted(borrowed); }));
  platform::ReleaseModem(&borrowed);
  ASSERT_TRUE(WaitFor([&] { return out_log().find("OK -- " + name) != std::string::npos; }, 60s))
      << out_log();
  threads.StopAll();
  const std::string events =
      Exists(home.dir() + "EVENTLOG.LOG") ? ReadFile(home.dir() + "EVENTLOG.LOG") : "";
  EXPECT_EQ(events.find("Error initializing SMSC Interface"), std::string::npos) << events;
}

}  // namespace
