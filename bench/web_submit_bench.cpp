// HTTP submission throughput of the gateway: N text submissions by concurrent keep-alive
// clients against a running Parlens, reporting accepted submissions per second and the
// gateway's CPU time per message.
//
//   web_submit_bench [--count N] [--clients C] [--port P --pid PID] [--program PATH]
//
// Without --port it starts the Parlens beside it (or --program) on a fresh data root and a free
// port, and stops it afterwards. With --port it submits to the gateway already listening there
// and reads the CPU time of --pid when given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/data_root.h"
#include "platform/process.h"

namespace {

struct Options {
  int count = 20000;
  int clients = 32;
  int port = 0;
  pid_t pid = 0;
  std::string program;
};

uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

int Connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// User plus system CPU seconds of a process, from /proc; negative when unknown.
double ProcessCpuSeconds(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One keep-alive client: sends its share of submissions one after another and counts the
// answers that name a message id.
void RunClient(int port, int first, int count, std::atomic<int>& accepted,
               std::atomic<int>& failed) {
  int sock = Connect(port);
  std::string buffer;
  char chunk[16384];
  for (int i = 0; i < count; ++i) {
    if (sock < 0) {
      failed += count - i;
      return;
    }
    int n = first + i;
    std::string request = "GET /?PhoneNumber=44770" + std::to_string(100000 + n % 900000) +
                          "&Text=Bench+message+" + std::to_string(n) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ::close(sock);
      sock = Connect(port);
      ++failed;
      continue;
    }
    bool done = false;
    while (!done) {
      size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = buffer.find("Content-Length: ");
        size_t length = cl < end ? std::strtoul(buffer.c_str() + cl + 16, nullptr, 10) : 0;
        if (buffer.size() >= end + 4 + length) {
          bool ok = buffer.compare(0, 12, "HTTP/1.1 200") == 0 &&
                    buffer.find("MessageID=", end) < end + 4 + length;
          (ok ? accepted : failed) += 1;
          buffer.erase(0, end + 4 + length);
          done = true;
          continue;
        }
      }
      pollfd p{sock, POLLIN, 0};
      ssize_t got = ::poll(&p, 1, 30000) == 1 ? ::recv(sock, chunk, sizeof chunk, 0) : -1;
      if (got <= 0) {
        ++failed;
        ::close(sock);
        sock = Connect(port);
        buffer.clear();
        done = true;
      } else {
        buffer.append(chunk, static_cast<size_t>(got));
      }
    }
  }
  if (sock >= 0) ::close(sock);
}

bool WaitForPort(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int s = Connect(port);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--count") o.count = std::atoi(argv[i + 1]);
    if (a == "--clients") o.clients = std::atoi(argv[i + 1]);
    if (a == "--port") o.port = std::atoi(argv[i + 1]);
    if (a == "--pid") o.pid = std::atoi(argv[i + 1]);
    if (a == "--program") o.program = argv[i + 1];
  }
  if (o.count <= 0 || o.clients <= 0) {
    std::fprintf(stderr, "usage: %s [--count N] [--clients C] [--port P --pid PID]\n", argv[0]);
    return 2;
  }

  std::string home;
  pid_t started = 0;
  if (o.port == 0) {
    char tmpl[] = "/tmp/web-submit-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    home = tmpl;
    o.port = FreePort();
    std::ofstream(home + "/PARLEN.INI") << "[PARLEN]\r\nWebPort=" << o.port << "\r\nDebug=No\r\n";
    std::string program =
        o.program.empty() ? platform::ExecutableDirectory() + "Parlens" : o.program;
    platform::SpawnOptions spawn;
    spawn.environment = {"ZORVAT_HOME=" + home, "ZORVAT_INSTANCE=bench" + std::to_string(getpid()),
                         "ZORVAT_PROGRAM_DIR=" + platform::ExecutableDirectory()};
    if (!platform::SpawnProcess({program}, spawn, &started)) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      return 1;
    }
    o.pid = started;
    if (!WaitForPort(o.port, 20000)) {
      std::fprintf(stderr, "%s does not answer on port %d (are the web listeners started?)\n",
                   program.c_str(), o.port);
      platform::KillProcessTree(started);
      return 1;
    }
  }

  std::atomic<int> accepted{0};
  std::atomic<int> failed{0};
  const double cpu_before = ProcessCpuSeconds(o.pid);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  const int per_client = o.count / o.clients;
  int first = 0;
  for (int c = 0; c < o.clients; ++c) {
    int share = per_client + (c < o.count % o.clients ? 1 : 0);
    threads.emplace_back(RunClient, o.port, first, share, std::ref(accepted), std::ref(failed));
    first += share;
  }
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu_after = ProcessCpuSeconds(o.pid);

  std::printf("submissions: %d by %d keep-alive clients in %.2f s\n", o.count, o.clients, seconds);
  std::printf("accepted:    %d (%d failed), %.0f per second\n", accepted.load(), failed.load(),
              accepted.load() / seconds);
  if (cpu_before >= 0 && cpu_after >= 0 && accepted.load() > 0) {
    std::printf("gateway CPU: %.2f s, %.1f us per message\n", cpu_after - cpu_before,
                (cpu_after - cpu_before) * 1e6 / accepted.load());
  }

  if (started > 0) {
    ::kill(started, SIGTERM);
    int code = 0;
    if (platform::WaitForProcess(started, 60000, &code) != platform::WaitResult::kExited)
      platform::KillProcessTree(started);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  return failed.load() == 0 ? 0 : 1;
}
