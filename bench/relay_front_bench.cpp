// 50 keep-alive clients posting m-notifyresp-ind to the relay's connection handler on
// 127.0.0.1: requests/s, p50/p99 latency and RSS, with the debug log off and then on (written
// to a temporary data root): build/bin/relay_front_bench [requests each].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/front/relay_connection.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/thread_registry.h"

namespace {

constexpr int kClients = 50;

// Returns what follows "VmRSS:" with its leading blanks and its unit, which is why the report
// prints "RSS%s" without a space. Gives "?" when there is no such line.
std::string RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
  }
  return "?";
}

// One round of every client's requests; false when any failed.
bool Round(int per_client, const char* label) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel picks a free one; getsockname writes it back into addr,
  // which the clients then connect to.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return false;
  }
  // Each client keeps one connection for its whole round, so the acceptor takes exactly kClients
  // connections and ends, which lets it be joined below. Handlers are detached and may outlive the
  // clients.
  std::thread acceptor([listener] {
    for (int i = 0; i < kClients; ++i) {
      int s = ::accept(listener, nullptr, nullptr);
      if (s < 0) return;
      std::thread([s] { ThreadProcessConnection(s, nullptr); }).detach();
    }
  });
  // The length is given because the body contains a zero byte, at which a plain C string would end
  // after five bytes.
  const std::string body("\x8C\x83\x98t1\0\x8D\x90\x95\x81", 10);
  const std::string request = "POST / HTTP/1.1\r\nContent-Type: application/vnd.wap.mms-message"
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
  // Each client thread appends to its own inner vector, so the samples need no lock; failures is
  // shared and therefore atomic.
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int> failures{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ++failures;
        return;
      }
      char buffer[1024];
      for (int i = 0; i < per_client; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would otherwise end the process. An error or a short send counts as one failure and ends
        // this client's round.
        if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
          ++failures;
          break;
        }
        std::string answer;
        // An answer counts as complete at the blank line after its headers. When the connection
        // closes before a status line arrives, the missing "200 OK" below is counted as a failure.
        while (answer.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          answer.append(buffer, static_cast<size_t>(n));
        }
        if (answer.find("200 OK") == std::string::npos) {
          ++failures;
          break;
        }
        // The sample runs from just before the send to the end of the answer's headers. Failed
        // requests leave no sample.
        latencies[c].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
      }
      ::close(s);
    });
  }
  for (std::thread& t : clients) t.join();
  // Connecting is part of this time, as the clock starts before the client threads do.
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  acceptor.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  ::close(listener);
  if (all.empty()) return false;
  // Percentiles are picked by index from the sorted samples: 100000 of them give p50 at index
  // 50000 and p99 at 99000. The index stays below the size, and a single sample serves as both.
  std::printf("Debug %s: %zu requests in %.2f s: %.0f requests/s, p50 %.3f ms, p99 %.3f ms, RSS%s, "
              "failures %d\n",
              label, all.size(), seconds, all.size() / seconds, all[all.size() / 2],
              all[all.size() * 99 / 100], RssKb().c_str(), failures.load());
  // The handlers wait for their peers' close; give them a moment before the process ends.
  for (int i = 0; i < 200 && GetRunningThreadCount() != 0; ++i) ::usleep(10 * 1000);
  return failures.load() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_client = argc > 1 ? std::atoi(argv[1]) : 2000;
  bool ok = Round(per_client, "off");
  char home[] = "/tmp/relay_front_bench.XXXXXX";
  // mkdtemp replaces the X's in place, so home holds the real directory name from here on.
  if (!::mkdtemp(home)) return 1;
  ::setenv("ZORVAT_HOME", home, 1);
  // The first round has already run without the log; the flag and the data root are both set
  // before the log is reset and the second round starts.
  Settings().debug = true;
  ResetDebugLogForTests();
  // Round stands on the left of && so that the second round runs even when the first one failed.
  ok = Round(per_client, "on") && ok;
  // Zeroed so that a log file that was never written is reported as 0 bytes.
  struct stat log = {};
  ::stat((std::string(home) + "/SMSDEBUG.LOG").c_str(), &log);
  std::printf("debug log written: %lld bytes\n", static_cast<long long>(log.st_size));
  std::string cleanup = "rm -rf '" + std::string(home) + "'";
  // The directory is removed whatever the rounds gave; the exit code is 0 when the removal and
  // both rounds succeeded.
  return std::system(cleanup.c_str()) == 0 && ok ? 0 : 1;
}
