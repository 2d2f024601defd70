// SMTP intake of the relay: concurrent sessions hand Tolvex (started on a fresh data root on the
// normal disk) mails for a gateway user's mailbox. Reports messages per second accepted (each is
// durable in TOLVEXIN before its 250) and drained (TOLVEXIN empty, every mailbox copy durable),
// Tolvex's peak RSS and CPU per message (the load starts once Tolvex has started every thread);
// then the MAIL FROM latency of untrusted sessions with 5,000 [AuthEMail] entries; then the same
// load against an aiosmtpd server that writes each message durably into a Maildir before its 250.
//
//   smtp_in_bench [--sessions S] [--messages M] [--senders N] [--probes P]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/data_root.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/user_store.h"
#include "relay/core/mail_queue_files.h"
#include "relay/mail/smtp_client_support.h"
#include "runtime/data_directories.h"

namespace {

using bench_support::Seconds;
using mail_testing::SmtpClient;

// The message of session s, number m: about 2 KB of text.
std::string Message(int s, int m) {
  // The empty line after Subject ends the headers; without it the text below would be read as
  // headers.
  std::string text = "From: sender" + std::to_string(s) +
                     "@outside.test\r\nTo: carol@bench.test\r\nSubject: bench " +
                     std::to_string(s) + "/" + std::to_string(m) + "\r\n\r\n";
  for (int line = 0; line < 28; ++line) text += std::string(70, 'a' + line % 26) + "\r\n";
  return text;
}

// The session threads add to the two counters while they run, so these are atomic. The other two
// fields are plain because Drive fills them only after it has joined the threads.
struct LoadResult {
  std::atomic<int> accepted{0};
  std::atomic<int> failed{0};
  double seconds = 0;
  std::vector<double> mail_from_ms;
};

// sessions concurrent sessions, each sending messages mails one after another.
void Drive(uint16_t port, int sessions, int messages, LoadResult& result) {
  // Each session appends to its own vector, so no lock is needed; the outer vector has its final
  // size before the first thread starts.
  std::vector<std::vector<double>> latencies(sessions);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < sessions; ++s) {
    threads.emplace_back([&, s] {
      SmtpClient client(120000);
      if (!client.Connect(port) || client.Command("EHLO bench.client") != 250) {
        // A session that cannot begin counts its whole share as failed, so accepted and failed
        // still add up to sessions * messages.
        result.failed += messages;
        return;
      }
      for (int m = 0; m < messages; ++m) {
        const auto t = std::chrono::steady_clock::now();
        int code = client.Command("MAIL FROM:<sender" + std::to_string(s) + "@outside.test>");
        // Covers only the round trip of MAIL FROM, not the recipient or the data, and is recorded
        // whatever the reply code is.
        latencies[s].push_back(Seconds(t) * 1000);
        // Each step runs only if the one before it got 250, so code ends up as the first refusal
        // or as the answer to the data.
        if (code == 250) code = client.Command("RCPT TO:<carol@bench.test>");
        if (code == 250) code = client.Data(Message(s, m));
        (code == 250 ? result.accepted : result.failed) += 1;
        // A negative code ends the session, and the mails not yet tried are counted as failed:
        // stopping at m = 30 of 100 adds 69 to the one counted just above.
        if (code < 0) {
          result.failed += messages - m - 1;
          return;
        }
      }
      client.Command("QUIT");
    });
  }
  for (std::thread& t : threads) t.join();
  // The time runs from before the first connection to the end of the slowest session, QUIT
  // included.
  result.seconds = Seconds(start);
  for (const auto& l : latencies)
    result.mail_from_ms.insert(result.mail_from_ms.end(), l.begin(), l.end());
}

// Sorts its own copy, so the caller's order is kept, and takes the value at the nearest rank. For
// 100 values and p = 0.99 that is 0.99 * 99 + 0.5 = 98.51, so index 98. No values give 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// VmHWM of a process in MB, or -1.
double PeakRssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The number follows the six characters of the key and is in kB; atof skips the blanks before
    // it and stops at the unit. 51200 kB gives 50.0 MB.
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

size_t CountFiles(const std::string& dir, const std::string& pattern = "*") {
  size_t n = 0;
  for (const platform::DirEntry& e : platform::ListDirectory(dir, pattern))
    if (!e.is_dir) ++n;
  return n;
}

// Polls cond until it holds or the time is up. The last call after the loop catches a change that
// came during the final sleep.
bool WaitUntil(const std::function<bool()>& cond, int timeout_s, int poll_ms = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return cond();
}

// A probe only: a connection that succeeds is closed at once, before any SMTP is spoken.
bool CanConnect(uint16_t port) {
  const int s = bench_support::Connect(port);
  if (s < 0) return false;
  ::close(s);
  return true;
}

// Owns one Tolvex process on the given data root. The destructor calls Stop, so an early return
// from main does not leave the process running.
class Relay {
 public:
  explicit Relay(std::string home) : home_(std::move(home)) {}
  ~Relay() { Stop(); }
  bool Start(uint16_t smtp) {
    // Its console (a line per sender pattern checked, among others) goes to a file.
    platform::UniqueFd console(::open((home_ + "/tolvex.console").c_str(),
                                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    platform::SpawnOptions spawn;
    spawn.stdout_fd = console.get();
    spawn.stderr_fd = console.get();
    // The process id in the instance name keeps two runs of this program on one machine from using
    // the same name.
    spawn.environment = {"ZORVAT_HOME=" + home_,
                         "ZORVAT_INSTANCE=smtpin" + std::to_string(getpid()),
                         "ZORVAT_PROGRAM_DIR=" + platform::ExecutableDirectory()};
    const std::string program = platform::ExecutableDirectory() + "Tolvex";
    if (!platform::SpawnProcess({program}, spawn, &pid_)) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      return false;
    }
    if (!WaitUntil([&] { return CanConnect(smtp); }, 20)) {
      std::fprintf(stderr, "%s does not answer on port %d\n", program.c_str(), smtp);
      return false;
    }
    // The listeners open two seconds before the other threads, the drain among them: the load
    // starts once the start-up report is out, so the drain figure is the drain's, not start-up's.
    if (!WaitUntil([&] { return ConsoleHas("service started."); }, 20)) {
      std::fprintf(stderr, "%s did not report its start\n", program.c_str());
      return false;
    }
    return true;
  }
  // Asks with SIGTERM first and gives the process 60 s to end before its whole tree is killed.
  // Setting pid_ to 0 makes a second call do nothing, which matters because main calls Stop and
  // the destructor calls it again.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int code = 0;
    if (platform::WaitForProcess(pid_, 60000, &code) != platform::WaitResult::kExited)
      platform::KillProcessTree(pid_);
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }

 private:
  bool ConsoleHas(const std::string& text) const {
    std::string console;
    // A file that cannot be read counts as text not found, so the caller's polling just tries
    // again.
    return platform::ReadWholeFile(home_ + "/tolvex.console", console, 64u << 20) &&
           console.find(text) != std::string::npos;
  }

  std::string home_;
  pid_t pid_ = 0;
};

// Replaces the whole file, so a later call leaves nothing of the earlier settings. The web and
// POP3 ports are picked afresh each time, while the caller passes the SMTP port because its
// clients must know it.
void WriteIni(const std::string& home, uint16_t smtp, bool trusted, int senders) {
  std::ofstream ini(home + "/TOLVEX.INI", std::ios::binary | std::ios::trunc);
  ini << "[TOLVEX]\r\nDomainName=bench.test\r\nWebPort=" << bench_support::FreePort()
      << "\r\nSMTPPort=" << smtp << "\r\nPOP3Port=" << bench_support::FreePort() << "\r\n";
  if (trusted) ini << "SMTPIPAddressList=127.0.0.1\r\n";
  if (senders > 0) {
    ini << "[AuthEMail]\r\n";
    // Counting starts at 1, so the last entry is for sender5000 when senders is 5000; main builds
    // its last probe address from the same number.
    for (int n = 1; n <= senders; ++n)
      ini << "User" << n << "=sender" << n << "@senders.test, user" << n << "\r\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 50, messages = 100, senders = 5000, probes = 1000;
  // Options are read as pairs of name and value. An unknown name is passed over with its value,
  // and a lone last argument is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--sessions") sessions = std::atoi(argv[i + 1]);
    if (a == "--messages") messages = std::atoi(argv[i + 1]);
    if (a == "--senders") senders = std::atoi(argv[i + 1]);
    if (a == "--probes") probes = std::atoi(argv[i + 1]);
  }
  // senders may be 0, which skips the MAIL FROM part. The other three must be positive, as they
  // are loop counts for what is measured.
  if (sessions <= 0 || messages <= 0 || senders < 0 || probes <= 0) {
    std::fprintf(stderr, "usage: %s [--sessions S] [--messages M] [--senders N] [--probes P]\n",
                 argv[0]);
    return 2;
  }
  const int total = sessions * messages;
  // mkdtemp fills in the X characters in place, so this is a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/smtp-in-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string home = tmpl;
  ::setenv("ZORVAT_HOME", home.c_str(), 1);
  // These paths are for this process, which adds the user and works out the directories it
  // watches; Relay hands the same root to Tolvex through its environment.
  TolvexIniSetFilename(home + "/TOLVEX.INI");
  SMSIniSetFilename(home + "/PARLEN.INI");
  std::ofstream(home + "/PARLEN.INI") << "[PARLEN]\r\n";
  const uint16_t smtp = bench_support::FreePort();
  WriteIni(home, smtp, true, 0);
  quendal::IniFlushCache();
  {
    UserStoreHandle* store = nullptr;
    if (!SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite)) return 1;
    SMSUserRecord record{};
    // The mailbox owner whom Drive names in each RCPT TO, added before Tolvex starts.
    SetRecordText(record.user_name, sizeof record.user_name, "carol");
    SetRecordText(record.password, sizeof record.password, "pw");
    record.smtp_login_enabled = 1;
    SMSAddUser(store, record);
    SMSCloseUserFile(store);
  }
  const std::string in = MailQueueDirectory(MailQueue::kIn);
  const std::string mailbox = GetUsersDirectory("carol") + "MMSQ/";
  int status = 0;
  double tolvex_accept = 0, tolvex_drained = 0;  // messages per second, for the comparison

  std::printf(
      "SMTP intake: %d sessions x %d messages (2 KB, one recipient: a gateway user's "
      "mailbox), data root %s\n",
      sessions, messages, home.c_str());
  {
    Relay relay(home);
    if (!relay.Start(smtp)) return 1;
    // Read after the start is complete, so the CPU per message leaves out the start-up.
    const double cpu_before = bench_support::ProcessCpuSeconds(relay.pid());
    LoadResult load;
    // A clock besides the one inside Drive, because the drain figure runs on past the last session
    // until the mailbox is full.
    const auto start = std::chrono::steady_clock::now();
    Drive(smtp, sessions, messages, load);
    const int accepted = load.accepted;
    // An empty queue alone would not show that the copies have arrived, so the mailbox is counted
    // as well. The comparison is >= so that a surplus ends the wait too; the check after the
    // report asks for equality.
    const bool drained = WaitUntil(
        [&] { return CountFiles(in, "*.RFC") == 0 && CountFiles(mailbox) >= size_t(accepted); },
        600);
    const double drain_seconds = Seconds(start);
    // Taken after the drain, so it covers delivery into the mailbox as well as the intake.
    const double cpu = bench_support::ProcessCpuSeconds(relay.pid()) - cpu_before;
    const size_t copies = CountFiles(mailbox);
    std::printf(
        "Tolvex accepted:  %d (%d failed) in %.2f s: %.0f messages/s (each durable in "
        "TOLVEXIN before its 250)\n",
        accepted, load.failed.load(), load.seconds, accepted / load.seconds);
    std::printf(
        "Tolvex drained:   %s within %.2f s of the first connection: %.0f messages/s (TOLVEXIN "
        "empty, %zu durable "
        "mailbox copies)\n",
        drained ? "all" : "NOT ALL", drain_seconds, accepted / drain_seconds, copies);
    std::printf("Tolvex resources: peak RSS (VmHWM) %.1f MB, CPU %.2f s, %.0f us per message\n",
                PeakRssMb(relay.pid()), cpu, accepted > 0 ? cpu * 1e6 / accepted : 0.0);
    std::printf(
        "MAIL FROM, trusted peer (no list lookup), under load: median %.2f ms, p99 "
        "%.2f ms\n",
        Percentile(load.mail_from_ms, 0.5), Percentile(load.mail_from_ms, 0.99));
    // Stricter than the wait: surplus copies, a refused mail or an unfinished drain each make the
    // exit status 1, but the remaining parts still run.
    if (!drained || copies != size_t(accepted) || accepted != total) status = 1;
    relay.Stop();
    std::printf("\n");
    // Kept outside the block for the ratios printed after the peer's run.
    tolvex_accept = accepted / load.seconds;
    tolvex_drained = accepted / drain_seconds;
  }

  if (senders > 0) {
    WriteIni(home, smtp, false, senders);
    Relay relay(home);
    if (!relay.Start(smtp)) return 1;
    SmtpClient client(120000);
    if (!client.Connect(smtp) || client.Command("EHLO bench.client") != 250) return 1;
    std::vector<double> miss, last;
    for (int p = 0; p < probes; ++p) {
      auto t = std::chrono::steady_clock::now();
      // The reply is 250 for a sender in no entry as well; any other code ends the program, so the
      // latencies are of accepted commands only.
      if (client.Command("MAIL FROM:<stranger@elsewhere.test>") != 250) return 1;
      miss.push_back(Seconds(t) * 1000);
    }
    const std::string last_sender =
        "MAIL FROM:<sender" + std::to_string(senders) + "@senders.test>";
    for (int p = 0; p < probes; ++p) {
      auto t = std::chrono::steady_clock::now();
      if (client.Command(last_sender) != 250) return 1;
      // Stored before the RSET is sent, so the reset is not part of the latency.
      last.push_back(Seconds(t) * 1000);
      // RSET ends the list's authorisation, so the next MAIL FROM looks the list up again.
      if (client.Command("RSET") != 250) return 1;
    }
    client.Command("QUIT");
    std::printf("MAIL FROM with %d [AuthEMail] entries, untrusted peer, %d each:\n", senders,
                probes);
    std::printf("  sender in no entry (every entry read):  median %.2f ms, p99 %.2f ms\n",
                Percentile(miss, 0.5), Percentile(miss, 0.99));
    std::printf("  sender of the last entry (after RSET):  median %.2f ms, p99 %.2f ms\n",
                Percentile(last, 0.5), Percentile(last, 0.99));
    std::printf("  Tolvex peak RSS (VmHWM) %.1f MB\n\n", PeakRssMb(relay.pid()));
    relay.Stop();
  }

  {
    const std::string maildir = home + "/peer-maildir";
    const std::string log = home + "/peer.log";
    // The peer's output goes to this file, which is also how its port gets back to this process.
    platform::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnOptions spawn;
    spawn.stdout_fd = out.get();
    spawn.stderr_fd = out.get();
    pid_t peer = 0;
    const std::string script = std::string(BENCH_DIR) + "/smtp_in_peer.py";
    if (!platform::SpawnProcess({"/usr/bin/python3", script, "0", maildir}, spawn, &peer)) {
      std::fprintf(stderr, "cannot start the peer\n");
      return 1;
    }
    uint16_t port = 0;
    WaitUntil(
        [&] {
          // The file is opened anew for each poll. A line such as "READY 40123" sets port to
          // 40123; an empty file or a word without a number fails the extraction, and the next
          // poll tries again.
          std::ifstream f(log);
          std::string word;
          int p = 0;
          if (f >> word >> p && word == "READY") port = static_cast<uint16_t>(p);
          return port != 0;
        },
        20);
    if (port == 0) {
      std::fprintf(stderr, "the peer did not start (python3-aiosmtpd?)\n");
      // Unlike Relay, the peer is a bare process id without an owner, so this path has to end it
      // before returning.
      platform::KillProcessTree(peer);
      return 1;
    }
    const double cpu_before = bench_support::ProcessCpuSeconds(peer);
    LoadResult load;
    // The same sessions, messages and driver as for Tolvex, so the two rates can be compared.
    Drive(port, sessions, messages, load);
    const double cpu = bench_support::ProcessCpuSeconds(peer) - cpu_before;
    const int accepted = load.accepted;
    // No drain wait is needed here: the peer places each message in new/ before it answers 250.
    // For the same reason both ratios below divide by this one rate; 3,000 against 1,500 messages
    // per second prints 2.00.
    const size_t files = CountFiles(maildir + "/new");
    const double rate = accepted / load.seconds;
    std::printf(
        "peer: aiosmtpd (python3, one asyncio loop) delivering each message into a "
        "Maildir before its 250:\n      written to tmp/, fsync, renamed into new/, "
        "new/ fsynced; file work in a pool of 16 threads\n");
    std::printf(
        "peer accepted:    %d (%d failed) in %.2f s: %.0f messages/s, %zu files in "
        "the Maildir\n",
        accepted, load.failed.load(), load.seconds, rate, files);
    // The peak is read from the live process's status file, so this comes before the SIGTERM.
    std::printf("peer resources:   peak RSS (VmHWM) %.1f MB, CPU %.2f s, %.0f us per message\n",
                PeakRssMb(peer), cpu, accepted > 0 ? cpu * 1e6 / accepted : 0.0);
    std::printf("ratio Tolvex / peer: accepted %.2f, drained into the mailbox %.2f\n",
                tolvex_accept / rate, tolvex_drained / rate);
    ::kill(peer, SIGTERM);
    int code = 0;
    // The peer gets 10 s to end by itself, and then its process tree is killed.
    if (platform::WaitForProcess(peer, 10000, &code) != platform::WaitResult::kExited)
      platform::KillProcessTree(peer);
    if (files != size_t(accepted) || accepted != total) status = 1;
  }
  std::error_code ec;
  // The error_code form does not throw, so a leftover file cannot replace the status of the
  // measurements.
  std::filesystem::remove_all(home, ec);
  return status;
}
