// Mail to SMS on the whole road: the conversion writes its file into the gateway's queue, and
// the real gateway sends it over SMPP to the Net::SMPP SMSC of the plug-in tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "mail_test_support.h"
#include "relay/core/relay_directories.h"
#include "relay/mail/email_to_sms.h"
#include "support/gateway_process.h"

namespace {
using mail_testing::MailHome;
using testing_support::ReadFile;
using testing_support::WaitFor;

// Converts a mail inside the test process, checks the request file it leaves in the gateway queue,
// then starts a real gateway on the same data directory and waits for the message at a Perl SMSC.
// The SMSC must start first, since the port it prints goes into the gateway's settings. Its output
// file serves twice, first for the port and later as the record of what was submitted.
std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from giving a negative index; "a" becomes "61".
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(MailToSmsRoad, AMailToAPhoneLeavesThroughTheGatewayOverSmpp) {
  MailHome home;
  const std::string sink_out = home.path("smsc.txt");
  platform::UniqueFd out(::open(sink_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions spawn;
  spawn.stdout_fd = out.get();
  pid_t sink = 0;
  ASSERT_TRUE(platform::SpawnProcess(
      {"perl", std::string(SMPP_PEER_DIR) + "/smsc-sink.pl", "--port", "0"}, spawn, &sink));
  uint16_t port = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        // The file is read while the child still writes it. Waiting for the line end avoids taking
        // half a port number; the +10 skips "listening ".
        const std::string text = ReadFile(sink_out);
        const size_t at = text.find("listening ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 10));
        return true;
      },
      std::chrono::seconds(20)));
  // The same text must appear as the Modem1 value and as the section name.
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(port);
  const uint16_t web_port = testing_support::FreePort();
  home.WriteParlenIni("[PARLEN]\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" + name +
                      "\r\nInitRetryDelay=0\r\n[" + name +
                      "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\nSenderAddress=4400\r\n");

  // The step of the inbound mail processor: a mail from a@b.c to +4477001.
  MailHome::Put(home.path("DECODE/1.txt"), "Hello\r\n  from mail");
  MailHome::Put(home.path("mail.hdr"),
                "From: a@b.c\r\nSubject: Road\r\n"
                "X-ZorvatMMS-Content-Location: 1.txt; text/plain; charset=us-ascii\r\n");
  EmailToSmsRequest mail;
  mail.header_file = home.path("mail.hdr");
  mail.decode_dir = home.path("DECODE/");
  mail.recipients = {"+4477001"};
  mail.sender = "a@b.c";
  mail.peer = "127.0.0.1";
  ASSERT_EQ(ConvertEmailToSms(mail), 1);
  std::vector<std::string> queued = MailHome::Files(GetGatewayQueueDirectory("", 0), "*.req");
  ASSERT_EQ(queued.size(), 1u);
  const std::string file = ReadFile(GetGatewayQueueDirectory("", 0) + queued[0]);
  EXPECT_NE(file.find("SubmittedBy=SMTP sender a@b.c to +4477001\r\n"), std::string::npos);
  EXPECT_NE(file.find("SubmitUser=localsystem-tolvex\r\n"), std::string::npos);
  // Sender, subject and body are joined with " /", and the body's line break with its two spaces
  // shrinks to one space.
  EXPECT_NE(file.find("Data=a@b.c /Road /Hello from mail\r\n"), std::string::npos) << file;

  // Starting the gateway after the queue checks keeps it from taking the file before they have
  // read it.
  testing_support::ProgramRun gateway("Parlens", home.dir(), testing_support::TestInstance("m2s"));
  ASSERT_TRUE(gateway.Start());
  EXPECT_TRUE(WaitFor([&] { return ReadFile(sink_out).find("SUBMIT") != std::string::npos; },
                      std::chrono::seconds(30)))
      << ReadFile(sink_out) << gateway.Stderr();
  const std::string sent = ReadFile(sink_out);
  // The leading plus of +4477001 is gone in the submitted address.
  EXPECT_NE(sent.find("dst=4477001"), std::string::npos) << sent;
  // The SMSC's default alphabet: "@" is septet 0.
  EXPECT_NE(sent.find("sm=" + Hex("a") + "00" + Hex("b.c /Road /Hello from mail") + " "),
            std::string::npos)
      << sent;
  // SIGTERM must lead to an exit with code 0 within 30 seconds.
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0);
  platform::KillProcessTree(sink);
}

}  // namespace
