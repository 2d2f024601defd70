// The outbound mail transport draining TOLVEXOUT into the aiosmtpd sink: mails x 3 recipients
// through a relay host, then by MX from dnsmasq, then by MX with a dead name server listed
// first. build/bin/smtp_out_bench [mails]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dir_walk.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "relay/core/mail_queue_files.h"
#include "relay/mail/mail_peer_support.h"
#include "relay/mail/smtp_out.h"

namespace {

// Fills the outbound mail queue and drains it again in this same process, once for each of three
// routing setups. main points the ini lookups at a temporary home, starts one sink and calls Round
// per setup; Round rewrites TOLVEX.INI, queues the mails and runs transport passes until Queued
// finds no file left. The sink lives through all rounds, so a running total passed by reference
// tells the new messages from the old. A failed round does not stop the next, but makes the exit
// status 1.
size_t Queued(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : platform::ListDirectoryNames(folder, "*.RFC"))
    if (e.name != ".") ++n;
  return n;
}

uint16_t DeadUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads it back. Once the socket is closed nothing listens there.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Queues the mails, drains the queue and prints the figures; false when mail went missing.
bool Round(const char* what, const std::string& home, const std::string& settings, int mails,
           const std::string& domain, mail_testing::SmtpSink& sink, size_t& delivered_before) {
  testing_support::WriteFile(home + "/TOLVEX.INI", "[TOLVEX]\r\n" + settings);
  // The settings were just rewritten under the same path, so values cached in the round before
  // must be dropped before the transport looks them up.
  quendal::IniFlushCache();
  const std::string out = MailQueueDirectory(MailQueue::kOut);
  // Filling the queue is not timed, so it runs without syncing; journal mode is set before the
  // clock starts, so the drain pays for it.
  SetQueueSyncMode(QueueSyncMode::kNone);
  for (int i = 0; i < mails; ++i) {
    std::string mail = "From: bench@relay.example\r\n";
    // Recipient numbers do not repeat within a round: mail 2 goes to r6, r7 and r8.
    for (int r = 0; r < 3; ++r)
      mail += "X-TOLVEXSMTP-RCPT-TO: r" + std::to_string(i * 3 + r) + "@" + domain + "\r\n";
    mail += "Subject: bench " + std::to_string(i) + "\r\n\r\nA short text.\r\n";
    if (!WriteMailQueueFile(out, mail, "bench")) return false;
  }
  SetQueueSyncMode(QueueSyncMode::kJournal);
  const auto start = std::chrono::steady_clock::now();
  while (Queued(out) > 0) RunSmtpOutPass(out);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The sink keeps the messages of earlier rounds. If 3000 were there before and 6000 are there
  // now, this round delivered 3000.
  const size_t delivered = sink.Messages().size() - delivered_before;
  delivered_before += delivered;
  std::printf("%-34s %5d mails x 3: %6zu delivered in %7.2f s, %7.1f recipients/s\n", what,
              mails, delivered, seconds, delivered / seconds);
  // Counts one sink message per recipient, so 1000 mails must give exactly 3000; duplicates fail
  // the round just as losses do.
  return delivered == static_cast<size_t>(mails) * 3;
}

}  // namespace

int main(int argc, char** argv) {
  const int mails = argc > 1 ? std::atoi(argv[1]) : 1000;
  testing_support::TempDir home;
  testing_support::ScopedEnv env("ZORVAT_HOME", home.path());
  TolvexIniSetFilename(home / "TOLVEX.INI");
  SMSIniSetFilename(home / "PARLEN.INI");
  testing_support::WriteFile(home / "PARLEN.INI", "[PARLEN]\r\n");
  mail_testing::SmtpSink sink;
  if (!sink.Start()) {
    std::fprintf(stderr, "the aiosmtpd sink did not start: %s\n", sink.Log().c_str());
    return 1;
  }
  size_t delivered = 0;
  bool ok = Round("relay host", home.path(),
                  "RelayHost=127.0.0.1:" + std::to_string(sink.port()) + "\r\n", mails,
                  "example.com", sink, delivered);

  const uint16_t dns_port = plugin_testing::FreePort();
  plugin_testing::ChildProgram dnsmasq;
  if (!dnsmasq.Start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-daemon",
                      "--port=" + std::to_string(dns_port), "--listen-address=127.0.0.1",
                      "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
                      "--pid-file=", "--mx-host=localhost,127.0.0.1,10"},
                     home / "dnsmasq.log")) {
    std::fprintf(stderr, "dnsmasq did not start\n");
    return 1;
  }
  ::usleep(500 * 1000);
  // An MX record names a host but no port, so the direct rounds need the sink's port set here; the
  // first round had it in RelayHost.
  SetDirectSmtpPortForTests(sink.port());
  // MX of "localhost" from dnsmasq; without an answer the name itself, which /etc/hosts holds.
  ok = Round("MX from dnsmasq", home.path(),
             "NameServerOverride=127.0.0.1:" + std::to_string(dns_port) + "\r\n", mails,
             "localhost", sink, delivered) && ok;
  // Round stands left of the &&, so it runs even after an earlier failure. The live server is
  // still listed second.
  ok = Round("MX, a dead name server first", home.path(),
             "NameServerOverride=127.0.0.1:" + std::to_string(DeadUdpPort()) + ",127.0.0.1:" +
                 std::to_string(dns_port) + "\r\n",
             mails, "localhost", sink, delivered) && ok;
  return ok ? 0 : 1;
}
