// A received MMS whose route is an e-mail address, through both programs: the gateway fetches it
// after an SMSC's WAP push and posts it to the relay as the internal account; the relay's delivery
// engine writes the mail and its transport hands it to the relay host, an SMTP sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gateway/inbound/mms_server_support.h"
#include "mms/mms_test_support.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "relay/mail/mail_peer_support.h"
#include "support/gateway_process.h"
#include "support/test_support.h"
#include "support/peer_required.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using inbound_testing::MmsServer;
using mms_testing::B;
using mms_testing::Body;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::Part;
using mms_testing::Raw;
using mms_testing::Text;
using mms_testing::ValueLength;

// Writes the push as hex text, since the SMSC script takes it as a command line argument.
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The notification that names location as the place to fetch the message from. Its id 'T7' is the
// same as in Retrieved.
Bytes Push(const std::string& location) {
  return Cat({B("01 06 03 BE AF 84 8C 82 98 'T7' 00 8D 92 83"), Text(location)});
}

// The message the MMS server hands out: one text part, "hello mail", which the test looks for in
// the mail at the end.
Bytes Retrieved() {
  return Cat(
      {B("8C 84 98 'T7' 00 8D 92 89"), ValueLength(Cat({B("80"), Text("+4477002/TYPE=PLMN")})),
       B("96"), Text("to mail"), B("84 A3"),
       Body({Part(Cat({ValueLength(B("83 81 EA")), B("8E 't.txt' 00")}), Raw("hello mail"))})});
}

// The text parts of a mail as Python's email module finds them, one per line.
std::string TextParts(const std::string& eml_path) {
  // The result is written beside the mail, under its name with ".txt" added.
  const std::string out = eml_path + ".txt";
  // The script stands in single quotes and so must hold none itself. eml_path is put in unquoted,
  // so it may contain no blanks or shell characters. decode=True undoes the part's transfer
  // encoding before printing.
  const std::string cmd =
      "/usr/bin/python3 -c 'import email,sys\n"
      "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"))\n"
      "for p in m.walk():\n"
      "  if p.get_content_type()==\"text/plain\": print(p.get_payload(decode=True).decode())\n' " +
      eml_path + " > " + out;
  // The text returned here lacks the expected words, so a failed python run fails the caller's
  // check.
  if (std::system(cmd.c_str()) != 0) return "(python failed)";
  return ReadFile(out);
}

// The peers are started from the far end backwards: mail sink, MMS server, SMSC, relay, gateway.
// Each program thus finds the ones it calls already there, and the gateway's start sets the chain
// going.
TEST(Mm1MailForwardRoad, AReceivedMmsRoutedToMailReachesTheRelayHost) {
  if (!mail_testing::HavePython("aiosmtpd")) SKIP_OR_FAIL_WITHOUT_PEER() << "python3-aiosmtpd is not installed";
  TempDir home;
  mail_testing::SmtpSink sink;
  ASSERT_TRUE(sink.Start()) << sink.Log();
  MmsServer mmsc;
  const std::string location = mmsc.Url("/m7");
  // The bytes are kept in a variable because begin and end must come from the same object; two
  // calls of Retrieved would give iterators of two.
  const Bytes retrieved = Retrieved();
  mmsc.Reply("/m7", MmsServer::Ok("application/vnd.wap.mms-message",
                                  std::string(retrieved.begin(), retrieved.end())));

  // The SMSC that pushes the notification.
  const std::string smsc_out = home / "smsc.txt";
  pid_t smsc = 0;
  {
    platform::UniqueFd out(::open(smsc_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions spawn;
    spawn.stdout_fd = out.get();
    // The push is one hex string: the user data header first, the notification after it. It is
    // sent once.
    ASSERT_TRUE(platform::SpawnProcess(
        {"perl", std::string(ZORVAT_SOURCE_DIR) + "/tests/gateway/peers/mms-push-smsc.pl", "--to",
         "447700900001", "--count", "1", "--push", "0605040B8423F0" + Hex(Push(location))},
        spawn, &smsc));
  }
  // Ends the SMSC on every return from the test, including that of a failed ASSERT.
  struct Reaper {
    pid_t pid;
    ~Reaper() { platform::KillProcessTree(pid); }
  } reaper{smsc};
  uint16_t smsc_port = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadFile(smsc_out);
        const size_t at = text.find("listening ");
        // Waits for the whole line, so that a port number only partly written is not taken for the
        // port.
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        smsc_port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 10));
        return true;
      },
      20s));

  const uint16_t relay_web = FreePort();
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc_port);
  // Writes the whole file anew for a given web port, so each start attempt below can choose
  // another.
  auto write_parlen = [&](uint16_t gateway_web) {
    WriteFile(home / "PARLEN.INI",
              "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(gateway_web) + "\r\nModem1=" +
                  name + "\r\nReceiveSMS=Yes\r\nReceiveMMS=Yes\r\nInitRetryDelay=0\r\n[" + name +
                  "]\r\nUserName=gw\r\nPassword=pw\r\nReceive=Yes\r\n"
                  "MMSRouting=ann@example.com\r\n");
  };
  // The file is in place with a first port while the relay starts. The loop below replaces it
  // before the gateway starts.
  write_parlen(FreePort());
  // RelayHost points to the sink, so the outgoing mail goes there and not to a mail server of the
  // recipient's domain.
  WriteFile(home / "TOLVEX.INI", "[TOLVEX]\r\nDebug=Yes\r\nWebPort=" + std::to_string(relay_web) +
                                     "\r\nSMTPPort=" + std::to_string(FreePort()) +
                                     "\r\nPOP3Port=" + std::to_string(FreePort()) +
                                     "\r\nHostName=mms.test\r\nDomainName=mms.test\r\n"
                                     "RelayHost=127.0.0.1:" +
                                     std::to_string(sink.port()) + "\r\n");
  // The relay must listen before the gateway runs, as the gateway posts the fetched message to it.
  ProgramRun relay("Tolvex", home.path(), TestInstance("fwdrl"));
  ASSERT_TRUE(relay.Start("relay.stderr"));
  ASSERT_TRUE(WaitFor([&] { return CanConnect(relay_web); }, 30s)) << relay.Stderr();
  // A free port can be taken by a test running beside this one before the gateway binds it:
  // then the gateway starts again on another.
  std::unique_ptr<ProgramRun> gateway;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t gateway_web = FreePort();
    write_parlen(gateway_web);
    gateway = std::make_unique<ProgramRun>("Parlens", home.path(), TestInstance("fwdgw"));
    ASSERT_TRUE(gateway->Start("gateway.stderr"));
    if (WaitFor([&] { return CanConnect(gateway_web); }, 30s)) break;
    // Drops the failed gateway before the next one starts under the same instance name. After a
    // third failure the pointer stays null, which the assertion below reports.
    gateway.reset();
  }
  ASSERT_TRUE(gateway != nullptr);

  // One mail in the sink shows that the whole road worked: push, fetch, post to the relay,
  // delivery and SMTP. The output of all three programs is printed on failure, since any of them
  // may have broken it.
  ASSERT_TRUE(WaitFor([&] { return !sink.Messages().empty(); }, 90s))
      << gateway->Stderr() << relay.Stderr() << ReadFile(smsc_out);
  const std::vector<mail_testing::SinkMessage> mail = sink.Messages();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].rcpt, std::vector<std::string>{"ann@example.com"});
  // The stored mail is parsed rather than searched as text, because its parts may be
  // transfer-encoded.
  EXPECT_NE(TextParts(sink.dir() / "out/msg-1.eml").find("hello mail"), std::string::npos)
      << mail[0].data;
  // The gateway forwarded rather than stored it, and the loopback secret stays out of the logs.
  EXPECT_TRUE(WaitFor([&] { return !mmsc.Requests("GET /m7").empty(); }));
  std::string secret;
  std::vector<std::string> logs;
  std::error_code ec;
  // The walk may meet a log before the key file, so it only gathers paths. The logs are searched
  // after it, once the secret is known.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path(), ec)) {
    const std::string file = e.path().filename().string();
    if (file == "LOCALSYSTEM.KEY") secret = ReadFile(e.path().string()).substr(0, 32);
    // The size check comes first so that size() - 4 cannot wrap for a short name.
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".LOG") == 0)
      logs.push_back(e.path().string());
  }
  // Shows that the key file was found and long enough; without a real secret the search below
  // would mean nothing.
  ASSERT_EQ(secret.size(), 32u);
  for (const std::string& log : logs)
    EXPECT_EQ(ReadFile(log).find(secret), std::string::npos) << log;

  // Both get the signal before either is waited for, so they shut down side by side. Exit code 0
  // shows that each ended by itself on SIGTERM.
  gateway->Signal(SIGTERM);
  relay.Signal(SIGTERM);
  EXPECT_EQ(gateway->Wait(30000), 0) << gateway->Stderr();
  EXPECT_EQ(relay.Wait(30000), 0) << relay.Stderr();
}

}  // namespace
