// Phone submissions into a fresh Tolvex on 127.0.0.1: one MMS to 1,000 local phones (time,
// bytes and files written), then m-send-req per second from keep-alive clients, each answered
// only once its files are durable: build/bin/mm1_submit_bench [--count N] [--clients C].
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/data_root.h"
#include "platform/process.h"

namespace {

// Builds an m-send-req with body bytes of filler. The literals holding zero bytes are given their
// lengths (10, 7), since a plain C string would end at the first zero. The From field carries the
// insert-address token instead of a number, so the sender has to come from the request's X-MSISDN
// header.
std::string SendReq(const std::string& to, size_t body) {
  std::string pdu("\x8C\x80\x98T\0\x8D\x90\x89\x01\x81", 10);
  pdu += "\x97" + to + std::string(1, '\0');
  // The literal is split because B and e are hex digits: written as one, the escape \x96 would
  // swallow them.
  pdu += std::string(
      "\x96"
      "Bench\0",
      7);
  pdu += std::string("\x84\xA3", 2) + std::string(body, 'b');
  return pdu;
}

// The number n picks the sending phone: 0 gives +44770100000 and 7 gives +44770100007, the modulo
// keeping six digits. Equal n means the same phone.
std::string Request(const std::string& pdu, int n) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/vnd.wap.mms-message\r\n"
         "X-MSISDN: +44770" +
         std::to_string(100000 + n % 900000) + "\r\nContent-Length: " + std::to_string(pdu.size()) +
         "\r\n\r\n" + pdu;
}

struct Tree {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
// Sums file sizes, so the difference of two calls is net growth: a file rewritten at the same size
// adds nothing. An error of the walk ends it early instead of throwing.
Tree Measure(const std::string& dir) {
  Tree t;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) {
      ++t.files;
      t.bytes += it->file_size(ec);
    }
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 20000;
  int clients = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--count") count = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/mm1-submit-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string home = tmpl;
  const int port = bench_support::FreePort();
  // The temporary stream is closed at the end of this statement, so the settings are on file
  // before the relay is started.
  std::ofstream(home + "/TOLVEX.INI")
      << "[TOLVEX]\r\nWebPort=" << port << "\r\nSMTPPort=" << bench_support::FreePort()
      << "\r\nPOP3Port=" << bench_support::FreePort()
      << "\r\nHostName=mms.test\r\nMSISDNHeader=X-MSISDN\r\nMSISDNHeaderGateways=127.0.0.1\r\n"
         "Debug=No\r\n";
  pid_t relay = 0;
  platform::SpawnOptions spawn;
  spawn.environment = {"ZORVAT_HOME=" + home, "ZORVAT_INSTANCE=bench" + std::to_string(getpid()),
                       "ZORVAT_PROGRAM_DIR=" + platform::ExecutableDirectory()};
  if (!platform::SpawnProcess({platform::ExecutableDirectory() + "Tolvex"}, spawn, &relay)) {
    std::fprintf(stderr, "cannot start Tolvex\n");
    return 1;
  }
  // Up to 1,000 tries with 20 ms between them give the relay about 20 s to open its port. The
  // probing connection is closed at once.
  bool up = false;
  for (int i = 0; i < 1000 && !up; ++i) {
    const int s = bench_support::Connect(port);
    up = s >= 0;
    if (up)
      ::close(s);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int status = up ? 0 : 1;

  if (up) {
    // One message to 1,000 phones.
    std::string to;
    // Puts +44780100000 to +44780100999 into a single To field, separated by commas.
    for (int i = 0; i < 1000; ++i) {
      if (i) to += ",";
      to += "+44780" + std::to_string(100000 + i);
    }
    const std::string pdu = SendReq(to, 20000);
    const int sock = bench_support::Connect(port);
    std::string buffer;
    // A first message makes the submission journal and the phone's account, so the figures
    // below are the message's own.
    if (sock >= 0)
      bench_support::ExchangeMm1(sock, Request(SendReq("+4477001/TYPE=PLMN", 10), 0), buffer);
    // Both scans of the tree lie outside the timed stretch, and this one comes after the first
    // message, whose files thereby drop out of the difference.
    const Tree before = Measure(home);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = sock >= 0 && bench_support::ExchangeMm1(sock, Request(pdu, 0), buffer);
    const double seconds = bench_support::Seconds(start);
    if (sock >= 0) ::close(sock);
    const Tree after = Measure(home);
    std::printf(
        "one MMS (%zu bytes) to 1,000 phones: %s in %.3f s; %llu files, %llu bytes "
        "written\n",
        pdu.size(), ok ? "accepted" : "REFUSED", seconds,
        static_cast<unsigned long long>(after.files - before.files),
        static_cast<unsigned long long>(after.bytes - before.bytes));
    if (!ok) status = 1;

    // Many small messages to one phone, each client a phone of its own (provisioned on its
    // first message).
    const std::string small = SendReq("+4477001/TYPE=PLMN", 2000);
    std::atomic<int> accepted{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const double cpu_before = bench_support::ProcessCpuSeconds(relay);
    const auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        // The remainder goes to the first clients, one each: 20,003 messages for 50 clients make
        // 401 for clients 0 to 2 and 400 for the others, so the shares add up to count.
        const int share = count / clients + (c < count % clients ? 1 : 0);
        int s = bench_support::Connect(port);
        std::string buf;
        for (int i = 0; i < share; ++i) {
          // A failed message is counted and not sent again. The client goes on with a new
          // connection and an empty buffer, as bytes of a broken reply must not be read as the
          // next one. If connecting fails too, the next turn counts as failed and tries again, so
          // the loop still ends after its share.
          if (s < 0 || !bench_support::ExchangeMm1(s, Request(small, c), buf)) {
            ++failed;
            if (s >= 0) ::close(s);
            s = bench_support::Connect(port);
            buf.clear();
            continue;
          }
          ++accepted;
        }
        if (s >= 0) ::close(s);
      });
    }
    for (std::thread& t : threads) t.join();
    const double elapsed = bench_support::Seconds(t0);
    // Taken after the join, so it covers the relay's work for all clients; it is divided by
    // accepted messages only.
    const double cpu = bench_support::ProcessCpuSeconds(relay) - cpu_before;
    std::printf(
        "m-send-req: %d by %d keep-alive clients in %.2f s: %.0f per second (%d failed), "
        "relay CPU %.1f us per message\n",
        accepted.load(), clients, elapsed, accepted.load() / elapsed, failed.load(),
        accepted.load() > 0 ? cpu * 1e6 / accepted.load() : 0.0);
    if (failed.load() != 0) status = 1;
  }
  ::kill(relay, SIGTERM);
  // The relay gets 60 s to end after SIGTERM before its process tree is killed. This comes before
  // the removal below, as a running relay could still write into the directory.
  int code = 0;
  if (platform::WaitForProcess(relay, 60000, &code) != platform::WaitResult::kExited) {
    platform::KillProcessTree(relay);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return status;
}
