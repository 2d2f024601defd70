// The relay's housekeeping over a large store on a temporary data root: one pass of the
// per-minute delivery jobs over 100,000 stored records none of which is due, and one pass of the
// IP-notify queue over 10,000 entries sent to a local UDP socket. Wall time and CPU of each:
// build/bin/relay_jobs_bench [records [entries]].
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "relay/core/delivery_jobs.h"
#include "relay/core/ip_notify_queue.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_settings.h"
#include "runtime/data_directories.h"

namespace {

// User plus system time of the whole process, so work done on other threads during a measurement
// is counted too.
double Cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Creates or replaces the file, but not its folder, which must exist beforehand. False when the
// file cannot be opened or is not written in full.
bool Write(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Wall time and processor time, both in seconds; cpu can exceed seconds when several threads work
// at once.
struct Figures {
  double seconds;
  double cpu;
};

// Runs f exactly once and returns the differences of both clocks around it. What f returns is
// dropped, so results have to leave through its captures.
template <typename F>
Figures Measure(F&& f) {
  auto start = std::chrono::steady_clock::now();
  double cpu = Cpu();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          Cpu() - cpu};
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int entries = argc > 2 ? std::atoi(argv[2]) : 10000;
  char home[] = "/tmp/relay_jobs_bench.XXXXXX";
  if (!::mkdtemp(home)) return 1;
  ::setenv("ZORVAT_HOME", home, 1);
  const std::string root = std::string(home) + "/";
  // Both INI paths are set before anything is read, so the settings come from the temporary root.
  TolvexIniSetFilename(root + "TOLVEX.INI");
  SMSIniSetFilename(root + "PARLEN.INI");
  // Every job on; none is due for records written just now.
  Write(root + "TOLVEX.INI",
        "[TOLVEX]\r\nExpireDynamicLinks=60\r\nNotifyRetryAttempts=3\r\nNotifyRetryDelay=15\r\n"
        "NonDeliveryNotificationTimeout=1440\r\nUndeliverableRouteToSMS=R1\r\n"
        "[IPNotify]\r\n+447700900001=127.0.0.1\r\n");
  Write(root + "PARLEN.INI", "[PARLEN]\r\n");
  // The folder has to be there before VASP.INI is written into it. R1 is the route that
  // UndeliverableRouteToSMS names above.
  platform::MakeDirectories(root + "VASPOUT/R1");
  Write(root + "VASPOUT/R1/VASP.INI", "[VASP]\r\nProtocol=SMS\r\n");
  // Drops cached INI contents so that the settings read next come from the files just written.
  quendal::IniFlushCache();
  ReadRelaySettings(RelaySettingsRecord(), false);

  const std::string data = GetTolvexDataDirectory();
  const std::string pdu(300, '0');
  auto fill = Measure([&] {
    for (int i = 0; i < records; ++i) {
      char dir[32];
      // Each 25000 records move to the next day and each 1000 to the next hour: record 30500 has
      // day digit 1 and hour 30 % 24 = 6, so it goes to 20261221/06/.
      std::snprintf(dir, sizeof dir, "2026122%d/%02d/", (i / 25000) % 10, (i / 1000) % 24);
      const std::string folder = data + dir;
      // The folder can change only at a multiple of 1000, so creating it there covers the 999
      // records that follow.
      if (i % 1000 == 0) platform::MakeDirectories(folder);
      char name[16];
      // The index in hex keeps names unique even where an hour folder is used twice within a day:
      // record 30500 is 00007724.
      std::snprintf(name, sizeof name, "%08X", i);
      Write(folder + name + ".INI",
            "[Message]\r\nSender=+447700900009\r\nSubject=s\r\n[Recipient Status]\r\n"
            "+447700900001=Pending\r\n[NotifyPDU]\r\n+447700900001=" +
                pdu + "\r\n");
    }
  });
  std::printf("store of %d records written in %.2f s\n", records, fill.seconds);
  auto jobs = Measure([] { RunDeliveryJobs(time(nullptr)); });
  std::printf("per-minute delivery jobs, one pass over %d records (none due): %.2f s, CPU %.2f s\n",
              records, jobs.seconds, jobs.cpu);

  // The phone: a UDP socket on 127.0.0.1 that nobody reads (datagrams beyond its buffer drop).
  int phone = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(phone, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(phone, reinterpret_cast<sockaddr*>(&a), &len);
  IPNotifyPorts ports;
  ports.remote = ntohs(a.sin_port);
  ports.local = 0;
  // This is record 0 of the store written above, so the entries refer to a message that exists
  // unless the store was filled with no records.
  const std::string store_id = "20261220/00/00000000";
  const std::string queue = GetIPNotifyQueueDirectory();
  // The entries differ in their file name alone; recipient, push data and message are the same for
  // each.
  for (int i = 0; i < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08X.IPN", i);
    Write(queue + name,
          "[IPNotify]\r\nPhoneNumber=+447700900001/TYPE=PLMN\r\nOriginalRecipient=+447700900001\r\n"
          "PushData=" + pdu + "\r\nMessageID=" + store_id + "\r\n");
  }
  auto pass = Measure([&] { ProcessIPNotifyQueueOnce(SystemTimeFromUnix(time(nullptr)), ports); });
  // The pass is checked by its traces: an entry counts when its file can still be read and now
  // holds RetryCount=1. The check runs after the measurement, so its file reads are not in the
  // figures.
  int rewritten = 0;
  for (int i = 0; i < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08X.IPN", i);
    std::string text;
    if (platform::ReadWholeFile(queue + name, text, 64 * 1024) &&
        text.find("RetryCount=1") != std::string::npos) {
      ++rewritten;
    }
  }
  std::printf("IP-notify queue, one pass over %d entries (%d sent and rewritten): %.2f s, "
              "CPU %.2f s\n",
              entries, rewritten, pass.seconds, pass.cpu);
  ::close(phone);
  std::string cleanup = "rm -rf '" + std::string(home) + "'";
  // The exit code tells whether the cleanup worked; the counts and times above do not affect it.
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
