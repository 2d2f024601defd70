// A phone's m-send-req through the relay and the gateway to an SMSC: Tolvex takes it, its
// notification SMS file is sent by Parlens to the Net::SMPP SMSC as a binary WAP push.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/file_io.h"
#include "platform/process.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Two upper-case digits per byte, used to search for raw bytes in the SMSC's printed submit and to
// show a bad answer readably.
std::string Hex(std::string_view bytes) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// The cast to unsigned char is needed because tolower is undefined for a negative value.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Three programs run together: the SMSC sink, the gateway and the relay, the last two on the same
// home directory. curl submits one message to the relay, and the test then watches only the sink's
// output for what comes out at the far end.
TEST(Mm1GatewayRoad, NotificationLeavesOverSmpp) {
  TempDir home;
  // The SMSC.
  pid_t sink = 0;
  // The sink's output serves twice: first to learn its port, later to read the submit it received.
  const std::string sink_out = home / "smsc.txt";
  {
    // The block closes the test's own descriptor once the sink has been started.
    platform::UniqueFd out(::open(sink_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions spawn;
    spawn.stdout_fd = out.get();
    ASSERT_TRUE(platform::SpawnProcess(
        {"perl", std::string(ZORVAT_SOURCE_DIR) + "/tests/plugins/peers/smsc-sink.pl", "--port",
         "0"},
        spawn, &sink));
  }
  // A failed ASSERT returns from the test at once, so the sink is ended by a destructor. As reaper
  // is made before the two ProgramRun objects, it is destroyed after them.
  struct Reaper {
    pid_t pid;
    ~Reaper() { platform::KillProcessTree(pid); }
  } reaper{sink};
  uint16_t smsc_port = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadFile(sink_out);
        const size_t at = text.find("listening ");
        // The newline is waited for because the file may be read half written: "listening 27"
        // could be the start of "listening 2775".
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        // 10 is the length of "listening ", and atoi stops at the first character that is no
        // digit.
        smsc_port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 10));
        return true;
      },
      20s));

  const uint16_t gateway_web = FreePort();
  const uint16_t relay_web = FreePort();
  // Used both as the value of Modem1 and as the section name in PARLEN.INI; the two must be the
  // same.
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc_port);
  WriteFile(home / "PARLEN.INI", "[PARLEN]\r\nWebPort=" + std::to_string(gateway_web) +
                                     "\r\nModem1=" + name + "\r\nInitRetryDelay=0\r\n[" + name +
                                     "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\n"
                                     "SenderAddress=4400\r\n");
  WriteFile(home / "TOLVEX.INI", "[TOLVEX]\r\nWebPort=" + std::to_string(relay_web) +
                                     "\r\nSMTPPort=" + std::to_string(FreePort()) +
                                     "\r\nPOP3Port=" + std::to_string(FreePort()) +
                                     "\r\nHostName=mms.test\r\nMSISDNHeader=X-MSISDN\r\n"
                                     "MSISDNHeaderGateways=127.0.0.1\r\n"
                                     "Nokia3510Compatible=No\r\n");
  ProgramRun gateway("Parlens", home.path(), TestInstance("p2pgw"));
  ASSERT_TRUE(gateway.Start("gateway.stderr"));
  ProgramRun relay("Tolvex", home.path(), TestInstance("p2prl"));
  ASSERT_TRUE(relay.Start("relay.stderr"));
  ASSERT_TRUE(WaitFor([&] { return CanConnect(gateway_web) && CanConnect(relay_web); }, 30s))
      << gateway.Stderr() << relay.Stderr();

  // 12 and the lengths below count the NULs inside the literals, which would otherwise end the
  // strings early.
  std::string pdu("\x8C\x80\x98T-9\0\x8D\x90\x89\x01\x81", 12);
  pdu += std::string("\x97+4477001/TYPE=PLMN\0", 20);
  pdu += std::string("\x84\xA3\x00", 3);  // no parts
  // The PDU goes through a file because its NUL bytes could not be passed on a command line.
  WriteFile(home / "pdu.bin", pdu);
  const std::string cmd =
      "curl -s --max-time 20 -H 'Content-Type: application/vnd.wap.mms-message' "
      "-H 'X-MSISDN: +4477002' --data-binary @" +
      (home / "pdu.bin") + " http://127.0.0.1:" + std::to_string(relay_web) + "/ > " +
      (home / "answer.bin");
  // Without -f curl also exits with 0 for an HTTP error, so this shows only that an answer came.
  // The bytes searched for below show that the message was accepted.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string answer = ReadFile(home / "answer.bin");
  const size_t at = answer.find("\x92\x80\x8B");
  ASSERT_NE(at, std::string::npos) << Hex(answer);
  const std::string store_id = answer.substr(at + 3, 20);

  // Rebuilt from the port and the id just confirmed, with the plus of the phone number written as
  // %2b.
  const std::string location =
      "http://mms.test:" + std::to_string(relay_web) + "/" + store_id + ".MMS?id=%2b4477001";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(sink_out).find("SUBMIT") != std::string::npos; }, 60s))
      << ReadFile(sink_out) << gateway.Stderr();
  const std::string text = ReadFile(sink_out);
  // Cuts out the first SUBMIT line, so the checks below cannot be met by other output of the sink.
  const std::string submit =
      text.substr(text.find("SUBMIT"), text.find('\n', text.find("SUBMIT")) - text.find("SUBMIT"));
  EXPECT_NE(submit.find("dst=4477001 dstton=1"), std::string::npos) << submit;  // international
  EXPECT_NE(submit.find("esm=64"), std::string::npos) << submit;  // a user data header
  // 245 is 0xF5, the data coding of the WAP push.
  EXPECT_NE(submit.find("dcs=245"), std::string::npos) << submit;
  // Both sides are put in lower case, so the case in which the sink prints hex digits does not
  // matter.
  EXPECT_NE(Lower(submit).find(Lower("0605040B8423F0")), std::string::npos) << submit;
  // The header byte before the location and the NUL after it are part of the search, so a
  // shortened or lengthened location does not match.
  EXPECT_NE(Lower(submit).find(Lower(Hex("\x83" + location + std::string(1, '\0')))),
            std::string::npos)
      << submit;
}

}  // namespace
