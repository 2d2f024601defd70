// The notification re-send of the delivery jobs end to end: the files it writes for the gateway
// are sent by the real Parlens over SMPP to the Net::SMPP SMSC of the plug-in tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "platform/clock.h"
#include "platform/process.h"
#include "relay/core/delivery_jobs.h"
#include "relay/core/relay_core_test_support.h"
#include "runtime/data_directories.h"
#include "support/gateway_process.h"

namespace {

using relay_testing::RelayHome;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Follows one notification from a stored record to the SMSC. SinkSmsc runs a Perl SMSC whose
// standard output goes to a file, and reads both its port and the submitted messages back from
// that file. The order matters: the SMSC must be listening before the gateway's ini can name its
// port, and the retry job fills the queue before the gateway starts. The test then takes the two
// submits apart by hex position and joins their data to compare it with the original PDU.
class SinkSmsc {
 public:
  ~SinkSmsc() {
    // pid_ stays 0 until a process has been spawned, so an object that was not started kills
    // nothing.
    if (pid_ > 0) platform::KillProcessTree(pid_);
  }
  bool Start(const std::string& output) {
    output_ = output;
    platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions spawn;
    spawn.stdout_fd = out.get();
    // Port 0 lets the system pick a free port, which the script reports in its "listening" line.
    if (!platform::SpawnProcess(
            {"perl", std::string(ZORVAT_SOURCE_DIR) + "/tests/plugins/peers/smsc-sink.pl",
             "--port", "0"},
            spawn, &pid_)) {
      return false;
    }
    return testing_support::WaitFor(
        [&] {
          const std::string text = testing_support::ReadFile(output_);
          const size_t at = text.find("listening ");
          // The line end must have arrived too, or a half-written port number could be parsed.
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          port_ = static_cast<uint16_t>(std::atoi(text.c_str() + at + 10));
          return true;
        },
        20s);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> Submits() const {
    std::vector<std::string> out;
    const std::string text = testing_support::ReadFile(output_);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // A last line without its newline is still looked at.
      if (end == std::string::npos) end = text.size();
      if (text.compare(pos, 7, "SUBMIT ") == 0) out.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

 private:
  std::string output_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

std::string Field(const std::string& line, const std::string& key) {
  // The leading space keeps a key from matching the tail of a longer one. The 2 added below skips
  // that space and the equals sign; for the last field, find returns npos and substr runs to the
  // end of the line.
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

TEST(DeliveryJobsPeers, ResentNotificationLeavesTheGatewayAsTwoUdhSegments) {
  RelayHome home;
  SinkSmsc smsc;
  ASSERT_TRUE(smsc.Start(home.path("smsc.txt")));
  const uint16_t web = testing_support::FreePort();
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  // The modem's name is also the name of its section, so both are built from the same string.
  home.WriteParlenIni("[PARLEN]\r\nWebPort=" + std::to_string(web) + "\r\nModem1=" + name +
                      "\r\nInitRetryDelay=0\r\n[" + name +
                      "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\nSenderAddress=4400\r\n");
  home.WriteTolvexIni("[TOLVEX]\r\nNotifyRetryAttempts=1\r\nNotifyRetryDelay=15\r\n");

  const time_t now = time(nullptr);
  platform::LocalTime lt = platform::ToLocalTime(now);
  char folders[16];
  std::snprintf(folders, sizeof folders, "%04d%02d%02d/%02d/", lt.year, lt.month, lt.day, lt.hour);
  const std::string ini = GetTolvexDataDirectory() + folders + "0000E001.INI";
  fs::create_directories(fs::path(ini).parent_path());
  std::string pdu;
  // Bytes 00 to 95 in hex make 300 digits. No byte repeats, so a lost or misplaced piece shows in
  // the comparison.
  for (int i = 0; i < 150; ++i) {
    static const char digits[] = "0123456789ABCDEF";
    pdu += digits[i >> 4 & 15];
    pdu += digits[i & 15];
  }
  testing_support::WriteFile(ini, "[Recipient Status]\r\n+447700900001=Pending\r\n[NotifyPDU]\r\n"
                                  "+447700900001=" + pdu + "\r\n[NotifyID]\r\n+447700900001=9\r\n");
  // One minute past the 15-minute delay, so the single allowed attempt is due.
  RetryMmsNotifications(now + 16 * 60);

  testing_support::ProgramRun gateway("Parlens", home.dir(), testing_support::TestInstance("nres"));
  ASSERT_TRUE(gateway.Start("parlens.stderr"));
  ASSERT_TRUE(testing_support::WaitFor([&] { return smsc.Submits().size() == 2; }, 60s))
      << gateway.Stderr() << testing_support::ReadFile(home.path("smsc.txt"));
  std::vector<std::string> submits = smsc.Submits();
  std::string joined;
  for (const std::string& s : submits) {
    EXPECT_NE(Field(s, "dst").find("447700900001"), std::string::npos) << s;
    // Base 0 lets stoi take the value as decimal or as 0x hex.
    EXPECT_NE(std::stoi(Field(s, "esm"), nullptr, 0) & 0x40, 0) << s;  // UDHI
    // The 24 leading digits are the 12-byte header: 18 fixed ones, reference 09 from NotifyID,
    // total 02 and the part number. The data follows at 24.
    const std::string sm = Field(s, "sm");
    ASSERT_GE(sm.size(), 24u) << s;
    EXPECT_EQ(sm.substr(0, 18), "0B05040B8423F00003") << s;
    EXPECT_EQ(sm.substr(18, 4), "0902") << s;
    joined += sm.substr(22, 2) + ":" + sm.substr(24) + "|";
  }
  // Both parts, in either order, carrying the notification whole.
  const std::string first = "01:" + pdu.substr(0, 256) + "|";
  // A 140-byte message less the 12-byte header holds 128 bytes, or 256 digits, which leaves 44 for
  // the second part.
  const std::string second = "02:" + pdu.substr(256) + "|";
  EXPECT_TRUE(joined == first + second || joined == second + first) << joined;
  // The gateway must also stop on SIGTERM with exit code 0 within 30 seconds.
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0);
}

}  // namespace
