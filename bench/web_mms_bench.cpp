// Web MMS submission throughput: N submissions (a text and a 30 KB JPEG, as multipart form
// uploads) by concurrent clients against a Parlens started on a fresh data root, each compiled
// by the MMS compiler and handed to a relay stand-in in this process. Reports submissions per
// second, the gateway's CPU per message and the compiler's share of it.
//
//   web_mms_bench [--count N] [--clients C]
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/data_root.h"
#include "platform/process.h"
#include "platform/shared_block.h"

namespace {

using bench_support::Connect;

// utime+stime (own) and cutime+cstime (waited-for children: the compiler runs) of pid.
bool CpuOf(pid_t pid, double& own, double& children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so counting starts after the last closing one. The + 2 skips that and the space behind it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Indexed by the field numbers of /proc/pid/stat, which start at 1: 14 and 15 are utime and
  // stime, 16 and 17 cutime and cstime.
  unsigned long long v[18] = {};
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i >= 4) v[i] = std::stoull(field);  // field 3 is the state letter
  }
  // The kernel reports clock ticks; at 100 ticks a second, 250 ticks are 2.5 s.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  own = static_cast<double>(v[14] + v[15]) / tick;
  children = static_cast<double>(v[16] + v[17]) / tick;
  return true;
}

// send may take only part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL turns
// a write to a closed peer into a false return instead of a SIGPIPE that would end the benchmark.
bool SendAll(int fd, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes (HTTP/1.0 answers end that way).
std::string ReadAll(int fd) {
  std::string out;
  char chunk[16384];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // A minute of silence ends the read as a close does. The caller gets what has arrived so far
    // and must judge the answer by its content.
    if (::poll(&p, 1, 60000) != 1) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

// The relay's web port: every posted MMS is answered with an m-send-conf.
void RelayLoop(int listener, std::atomic<bool>& stopping, std::atomic<int>& posted) {
  // The length is given because the bytes contain zeros, at which a plain C string would end. The
  // literal is split before BENCH because B and E are hex digits and would be read as part of the
  // \x8B escape.
  const std::string body = std::string(
      "\x8C\x81\x98T\0\x8D\x90\x92\x80\x8B"
      "BENCH\0",
      16);
  const std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::thread> workers;
  while (!stopping) {
    // The 200 ms limit lets the loop look at stopping again when nobody connects; a bare accept
    // could block for good and hang the join in main.
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // fd is captured by value, as each connection has its own. reply and posted are references,
    // which hold because the workers are joined before RelayLoop returns.
    workers.emplace_back([fd, &reply, &posted] {
      std::string buffer;
      char chunk[65536];
      while (true) {
        const size_t end = buffer.find("\r\n\r\n");
        // The headers and body may come in several pieces. With the blank line found at 200 and a
        // length of 1000, the request is complete at 1204 bytes. The header search is
        // case-sensitive, and a request without a match counts as having no body.
        if (end != std::string::npos) {
          const size_t at = buffer.find("Content-length: ");
          const size_t length = at == std::string::npos ? 0 : std::stoul(buffer.substr(at + 16));
          if (buffer.size() >= end + 4 + length) break;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      SendAll(fd, reply);
      ++posted;
      ::close(fd);
    });
  }
  for (std::thread& t : workers) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  int count = 2000;
  int clients = 8;
  // Arguments are read in pairs; unknown names and a last name without a value are passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--count") count = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
  }
  if (count <= 0 || clients <= 0) {
    std::fprintf(stderr, "usage: %s [--count N] [--clients C]\n", argv[0]);
    return 2;
  }
  char tmpl[] = "/tmp/web-mms-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string home = tmpl;
  // The process id keeps runs going on side by side apart. The gateway gets the same value in its
  // environment below, so both sides work under one instance.
  const std::string instance = "mmsbench" + std::to_string(getpid());
  ::setenv("ZORVAT_INSTANCE", instance.c_str(), 1);
  // This process stands in for the relay: its shared block says the service runs.
  platform::SharedBlock block;
  if (block.Create(platform::SharedBlockName("ZORVAT_TOLVEX_ShMem"), 512) !=
      platform::SharedBlock::CreateResult::kCreated) {
    std::fprintf(stderr, "cannot create the relay's shared block\n");
    return 1;
  }
  const uint16_t relay_port = bench_support::FreePort();
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(relay_port);
  // The socket listens before the gateway is started, so an early connection waits in the backlog
  // instead of being refused.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    std::fprintf(stderr, "cannot listen for the relay stand-in\n");
    return 1;
  }
  std::atomic<bool> stopping{false};
  std::atomic<int> posted{0};
  std::thread relay([&] { RelayLoop(listener.get(), stopping, posted); });

  const int port = bench_support::FreePort();
  // Both streams are temporaries that flush and close at the end of their statement, so the
  // settings are complete on disk before the gateway starts.
  std::ofstream(home + "/PARLEN.INI") << "[PARLEN]\r\nWebPort=" << port << "\r\nDebug=No\r\n";
  std::ofstream(home + "/TOLVEX.INI") << "[TOLVEX]\r\nWebPortDynamic=" << relay_port << "\r\n";
  platform::SpawnOptions spawn;
  spawn.environment = {"ZORVAT_HOME=" + home, "ZORVAT_INSTANCE=" + instance,
                       "ZORVAT_PROGRAM_DIR=" + platform::ExecutableDirectory()};
  pid_t gateway = 0;
  const std::string program = platform::ExecutableDirectory() + "Parlens";
  if (!platform::SpawnProcess({program}, spawn, &gateway)) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  bool up = false;
  // Up to 1000 tries with 20 ms between them give the gateway about 20 seconds to open its port
  // when connections are refused at once.
  for (int i = 0; i < 1000 && !up; ++i) {
    const int s = Connect(port);
    if (s >= 0) {
      ::close(s);
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::atomic<int> accepted{0}, failed{0};
  if (up) {
    std::string jpeg = "\xFF\xD8\xFF\xE0";
    // Only the markers around it are JPEG; the filling steps by 31 modulo 256 (0, 31, 62 ... 248,
    // 23). Text such as the boundary cannot turn up in it, which would cut the part short.
    for (int i = 0; i < 30 * 1024; ++i) jpeg += static_cast<char>((i * 31) % 256);
    jpeg += "\xFF\xD9";
    const std::string boundary = "benchboundary7";
    double own_before = 0, children_before = 0;
    // Taken once the gateway answers, so its start-up is not charged to the messages.
    CpuOf(gateway, own_before, children_before);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        // The shared counter hands each number to one client, so faster clients take more. It also
        // makes the phone number unique: n = 7 gives 44770100007.
        for (int n = next++; n < count; n = next++) {
          const std::string body =
              "--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"MMSText\"\r\n\r\nBench " +
              std::to_string(n) + "\r\n--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"MMSFile\"; filename=\"photo.jpg\"\r\n"
              "Content-Type: image/jpeg\r\n\r\n" +
              jpeg + "\r\n--" + boundary + "--\r\n";
          const std::string request =
              "POST /?PhoneNumber=44770" + std::to_string(100000 + n) +
              " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
              boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          const int s = Connect(port);
          // A failed connect or send leaves the answer empty, which is then counted as failed.
          // ReadAll needs the gateway to close the connection, hence the HTTP/1.0 request.
          const std::string answer = s >= 0 && SendAll(s, request) ? ReadAll(s) : std::string();
          if (s >= 0) ::close(s);
          // Status 200 alone is not enough: the answer must also carry the identifier from
          // RelayLoop's reply, which shows that the message went through the compiler to the
          // relay.
          if (answer.rfind("HTTP/1.0 200", 0) == 0 &&
              answer.find("MMSMessageID=BENCH") != std::string::npos)
            ++accepted;
          else
            ++failed;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = bench_support::Seconds(start);
    double own_after = 0, children_after = 0;
    CpuOf(gateway, own_after, children_after);
    const double own = own_after - own_before;
    const double compiler = children_after - children_before;
    std::printf("submissions: %d (text + 30 KB JPEG) by %d clients in %.2f s\n", count, clients,
                seconds);
    std::printf("accepted:    %d (%d failed), %.0f per second; relay took %d\n", accepted.load(),
                failed.load(), accepted.load() / seconds, posted.load());
    if (accepted.load() > 0) {
      std::printf("CPU:         %.0f us per message (gateway %.0f us, compiler %.0f us: %.0f%%)\n",
                  (own + compiler) * 1e6 / accepted.load(), own * 1e6 / accepted.load(),
                  compiler * 1e6 / accepted.load(),
                  own + compiler > 0 ? 100 * compiler / (own + compiler) : 0.0);
    }
  } else {
    std::fprintf(stderr, "%s does not answer on port %d\n", program.c_str(), port);
    // No submission was made, so this sets the failure that the exit status is taken from.
    failed = 1;
  }
  ::kill(gateway, SIGTERM);
  int code = 0;
  if (platform::WaitForProcess(gateway, 60000, &code) != platform::WaitResult::kExited)
    platform::KillProcessTree(gateway);
  stopping = true;
  relay.join();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return failed.load() == 0 ? 0 : 1;
}
