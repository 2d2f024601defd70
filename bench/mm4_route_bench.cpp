// An MM4 route draining one-recipient entries into the aiosmtpd sink, with the kept connection
// and with a connection per entry, and the sink taking the same mails on one connection from
// the bare SMTP steps as the peer's own figure. build/bin/mm4_route_bench [entries]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "relay/mail/mail_peer_support.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "queue/vasp_queue_entry.h"
#include "relay/mail/mm4_route.h"
#include "relay/mail/mx_lookup.h"
#include "relay/mail/smtp_out.h"
#include "relay/routes/route_services.h"
#include "relay/routes/route_thread.h"

namespace {

// Zero bytes are appended on their own because a literal converted to std::string stops at the
// first one. The literals after \x96 and \x83 are split off since b, e and A are hex digits and
// would be taken into the escape.
std::string Pdu(const std::string& to) {
  std::string pdu = "\x8C\x80\x98T1";
  pdu += '\0';
  pdu += "\x8D\x90\x97" + to + "/TYPE=PLMN" + std::string(1, '\0');
  pdu += "\x96" "bench" + std::string(1, '\0');
  return pdu + "\x84\x83" "A short text.";
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Queues the entries and drains them through the route; false when mail went missing.
bool Round(const char* what, const std::string& home, uint16_t port, bool keep, int entries,
           mail_testing::SmtpSink& sink, size_t& before) {
  // The directory name mm4 is also the route's name in the recipients' TYPE=VASP:mm4 and in
  // state.route below; the three must agree.
  const std::string route_dir = home + "VASPOUT/mm4";
  std::filesystem::create_directories(route_dir);
  testing_support::WriteFile(route_dir + "/VASP.INI",
                             "[VASP]\r\nProtocol=MM4\r\nServer=127.0.0.1:" + std::to_string(port) +
                                 "\r\nUseKeepAlive=" + (keep ? "Yes" : "No") + "\r\n");
  // Both rounds write the same VASP.INI with a different UseKeepAlive, so settings cached from the
  // round before must be dropped.
  quendal::IniFlushCache();
  const std::string queue = home + "VASPQ/";
  std::filesystem::create_directories(queue);
  SetQueueSyncMode(QueueSyncMode::kNone);  // the entries' files only; the route's writes as ever
  for (int i = 0; i < entries; ++i) {
    // One letter and seven hex digits, such as A00000FF for entry 255. The letter keeps the names
    // of the two rounds apart in the shared queue directory.
    char name[16];
    std::snprintf(name, sizeof name, "%c%07X", keep ? 'A' : 'B', i);
    const std::string to = "+49170" + std::to_string(1000000 + i);
    testing_support::WriteFile(queue + name + ".INI",
                               BuildVaspQueueIni(std::string("20261228/22/") + name + "@bench",
                                                 "+1555123", {to + "/TYPE=VASP:mm4"}));
    testing_support::WriteFile(queue + name + ".MMS", Pdu(to));
  }
  SetQueueSyncMode(QueueSyncMode::kJournal);
  // One state serves every pass of the round, so what the route keeps in it lasts from pass to
  // pass. It is ended after the clock is read, which leaves the closing work out of the figure.
  routes::RouteThreadState state;
  state.route = "mm4";
  state.throttle = routes::OpenRouteThrottle("mm4");
  const auto start = std::chrono::steady_clock::now();
  size_t delivered = 0;
  // A pass need not empty the queue, so passes repeat until the sink has everything; the limit of
  // 50 ends the round when mail is missing.
  for (int pass = 0; pass < 50; ++pass) {
    routes::RunRoutePass(state);
    // The sink counts from its start, so earlier mail is subtracted. With 1,000 entries and
    // nothing lost, before is 1,000 after Peer and 2,000 after the first round.
    delivered = sink.Messages().size() - before;
    if (delivered >= static_cast<size_t>(entries)) break;
  }
  const double seconds = Seconds(start);
  routes::EndRouteThreadState(state);
  before += delivered;
  std::printf("%-40s %5d entries: %6zu delivered in %7.2f s, %7.1f messages/s\n", what, entries,
              delivered, seconds, delivered / seconds);
  // Tests for equality, so mail delivered twice fails the round just as missing mail does.
  return delivered == static_cast<size_t>(entries);
}

void Quiet(std::string_view, std::string_view) {}

// The sink alone: the same size of mail, one connection, MAIL/RCPT/DATA and RSET each.
bool Peer(uint16_t port, int entries, mail_testing::SmtpSink& sink, size_t& before) {
  // Until release() hands the descriptor to the link, an early return closes it through UniqueFd;
  // from then on SmtpClose has to end the connection.
  platform::UniqueFd sock = NewSmtpSocket();
  if (!sock.valid() || InetServerConnect(sock.get(), "127.0.0.1", port) != 0) return false;
  SmtpLink link{sock.release(), nullptr, "bench", Quiet};
  // An SMTP server speaks first, so its greeting is read before the hello is sent.
  bool ok = SmtpReply(link, 30) && SmtpHello(link, "", "", "", true);
  const std::string text =
      "Message-ID: <x@bench>\r\nFrom: +1555123/TYPE=PLMN\r\nTo: +4917000/TYPE=PLMN\r\n"
      "Subject: bench\r\nContent-Type: text/plain\r\n\r\nA short text.\r\n";
  const auto start = std::chrono::steady_clock::now();
  // The reply to RSET is read before the next mail, or it would be taken for the answer to the
  // next command. The first failure ends the loop, and the mails sent so far are still reported.
  for (int i = 0; ok && i < entries; ++i) {
    ok = SmtpTransaction(link, "+1555123/TYPE=PLMN@home.test", {"+4917000/TYPE=PLMN@home.test"},
                         text)
             .delivered &&
         SmtpCommand(link, "RSET") && SmtpReply(link, 10);
  }
  const double seconds = Seconds(start);
  SmtpClose(link);
  const size_t delivered = sink.Messages().size() - before;
  before += delivered;
  std::printf("%-40s %5d mails:   %6zu delivered in %7.2f s, %7.1f messages/s\n",
              "aiosmtpd alone (one connection)", entries, delivered, seconds, delivered / seconds);
  return ok && delivered == static_cast<size_t>(entries);
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Declared first and so destroyed last: the sink and the environment setting are gone before the
  // directory is.
  testing_support::TempDir home;
  testing_support::ScopedEnv env("ZORVAT_HOME", home.path());
  TolvexIniSetFilename(home / "TOLVEX.INI");
  SMSIniSetFilename(home / "PARLEN.INI");
  testing_support::WriteFile(home / "PARLEN.INI", "[PARLEN]\r\n");
  testing_support::WriteFile(home / "TOLVEX.INI", "[TOLVEX]\r\nDomainName=home.test\r\n");
  mm4::RegisterMm4Route();
  mail_testing::SmtpSink sink;
  if (!sink.Start()) {
    std::fprintf(stderr, "the aiosmtpd sink did not start: %s\n", sink.Log().c_str());
    return 1;
  }
  size_t before = 0;
  bool ok = Peer(sink.port(), entries, sink, before);
  // The call stands before && ok so that the round runs, and prints its figure, even when an
  // earlier one failed.
  ok = Round("MM4 route, kept connection", home.dir(), sink.port(), true, entries, sink, before) &&
       ok;
  ok = Round("MM4 route, a connection per entry", home.dir(), sink.port(), false, entries, sink,
             before) &&
       ok;
  return ok ? 0 : 1;
}
