// WAP push over UDP: one datagram on a real socket becomes an [SMS-IN] file, the thread stops on
// the stop flag and on a failing socket, and the hex dump layout of the debug log.
#include "gateway/wap_push_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/dir_walk.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/data_directories.h"
#include "runtime/debug_hex_dump.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

// The fixture gives each test its own home directory and INI file with debug logging on. A test
// feeds a packet through a real socket or straight into the packet handler, then reads back the
// file in the SMS-IN directory and the debug log. Settings, stop flag and log state are shared by
// the whole process, so they are reset around each test; a stop flag left set would end the next
// receiver early. The hex dump test stands outside the fixture and does its own saving and
// restoring.
class WapPushUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before the first change, so that TearDown puts back the values from before the test.
    saved_ = Settings();
    Settings().debug = true;
    Settings().message_id_prefix.clear();
    SMSIniSetFilename(home_ / "PARLEN.INI");
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\nListenMMSNotificationIP=Yes\r\n");
    // Flushed after the new file is in place, so that values cached from an earlier INI are not
    // used.
    SMSIniFlushCache();
    ResetDebugLogForTests();
  }
  void TearDown() override {
    ResetStopFlagForTests();
    ResetDebugLogForTests();
    Settings() = saved_;
  }
  std::vector<std::string> InboundFiles() {
    std::vector<std::string> names;
    for (const platform::DirEntry& e : platform::ListDirectory(GetSmsInDirectory(), "*.in"))
      if (!e.is_dir) names.push_back(e.name);
    return names;
  }

  TempDir home_;
  // Declared after home_ because its initializer uses home_.path(); members are built in
  // declaration order and destroyed in reverse.
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

// Binds to port 0 and writes the port the system chose back into address, so the caller can send
// to it. On failure the returned descriptor is empty, which the caller checks with valid().
platform::UniqueFd BoundUdpSocket(sockaddr_in& address) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fd.reset();
  }
  return fd;
}

TEST_F(WapPushUdpTest, DatagramBecomesAnInboundBinarySmsFile) {
  sockaddr_in address{};
  platform::UniqueFd sock = BoundUdpSocket(address);
  ASSERT_TRUE(sock.valid());
  std::thread receiver([&] { ThreadReceiveWAPPushUDP(sock.get()); });

  platform::UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const unsigned char datagram[] = {0x01, 0x02, 0x0A};
  // The socket was bound before the thread started, so the datagram is queued even if the receiver
  // is not waiting yet.
  ASSERT_EQ(::sendto(sender.get(), datagram, sizeof datagram, 0,
                     reinterpret_cast<sockaddr*>(&address), sizeof address),
            3);
  ASSERT_TRUE(WaitFor([&] { return InboundFiles().size() == 1; }));
  SetStopFlag();
  receiver.join();  // the wait ends on the stop flag, not after its 60 seconds

  std::string path = GetSmsInDirectory() + InboundFiles().at(0);
  EXPECT_EQ(ReadFile(path),
            "[SMS-IN]\r\nSender=IPNotify\r\nUDH=0605040B8423F0\r\nDCS=4\r\nData=01020A\r\n");
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  SMSMessageRecord record;
  // Loading the file back shows that the queue reader understands it; with no recipient line in
  // the file, the recipient stays empty.
  LoadSMSMessage(fd.get(), record);
  EXPECT_EQ(record.sender, "IPNotify");
  EXPECT_EQ(record.udh, "0605040B8423F0");
  EXPECT_EQ(record.dcs, 4);
  EXPECT_EQ(record.recipient, "");

  std::string log = ReadFile(home_ / "SMSDEBUG.LOG");
  EXPECT_NE(log.find("Received 3 bytes WAP Push from 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("Packet Length is 3 bytes"), std::string::npos) << log;
}

TEST_F(WapPushUdpTest, EveryByteValueIsWrittenAsHex) {
  std::vector<unsigned char> data(256);
  std::string hex;
  for (int i = 0; i < 256; ++i) {
    data[i] = static_cast<unsigned char>(i);
    char two[3];
    snprintf(two, sizeof two, "%02X", i);
    hex += two;
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x0A000001);
  // Called directly with -1 for the socket, so the payload comes from the buffer alone. Its 256
  // bytes must give 512 hex digits, zero and line-break bytes included.
  ASSERT_TRUE(ProcessWAPPushPacket(-1, from, data.data(), data.size()));
  ASSERT_EQ(InboundFiles().size(), 1u);
  std::string text = ReadFile(GetSmsInDirectory() + InboundFiles()[0]);
  EXPECT_NE(text.find("\r\nData=" + hex + "\r\n"), std::string::npos) << text;
  EXPECT_NE(ReadFile(home_ / "SMSDEBUG.LOG").find("WAP Push from 10.0.0.1"), std::string::npos);
}

TEST_F(WapPushUdpTest, FailingSocketEndsTheThread) {
  // A descriptor number no one holds; a freshly closed one could be reused at once (for
  // example by the stop event the wait opens on first use) and then never fail.
  StopEvent();
  // F_GETFD fails on a number that is not open, so the search stops at the first free one from
  // 1000 up. New descriptors take the lowest free number, which keeps this one unused in practice.
  int fd = 1000;
  while (::fcntl(fd, F_GETFD) != -1) ++fd;
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    ThreadReceiveWAPPushUDP(fd);
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, std::chrono::seconds(5)));
  receiver.join();
}

TEST(DebugHexDump, LineLayout) {
  // 18 bytes count here: A to P fill one line of 16, then 0x01 and Z make a short one. The escape
  // ends at 01 because Z is not a hex digit.
  const unsigned char bytes[] = "ABCDEFGHIJKLMNOP\x01Z";
  EXPECT_EQ(FormatHexDumpLine(bytes, 16),
            "41 42 43 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50           ABCDEFGHIJKLMNOP");
  std::string tail = FormatHexDumpLine(bytes + 16, 2);
  // Five characters of hex and 55 spaces put the text at column 60, the same as on a full line.
  // The unprintable 0x01 shows as a space, so the length is 60 + 2 = 62.
  EXPECT_EQ(tail, "01 5A" + std::string(55, ' ') + " Z");
  EXPECT_EQ(tail.size(), 62u);

  TempDir home;
  ScopedEnv env("ZORVAT_HOME", home.path());
  GatewaySettings saved = Settings();
  ResetDebugLogForTests();
  Settings().debug = false;
  DebugHexDump("Dump", bytes, 18);
  Settings().debug = true;
  DebugHexDump("Dump", bytes, 18);
  std::string log = ReadFile(home / "SMSDEBUG.LOG");
  // Equal first and last positions mean the heading occurs at most once, so the call with debug
  // off wrote none; the checks below prove that the other call did write.
  EXPECT_EQ(log.find("Packet Length is 18 bytes"), log.rfind("Packet Length is 18 bytes"));
  EXPECT_NE(log.find("ABCDEFGHIJKLMNOP\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(tail + "\r\n"), std::string::npos) << log;
  ResetDebugLogForTests();
  Settings() = saved;
}

}  // namespace
