// MM7 submission throughput of the relay: N 3GPP SubmitReq posts (SOAP and a small JPEG, ten
// recipients of an outbound route each) by concurrent keep-alive clients against a Tolvex
// started on a fresh data root. Reports accepted submissions per second and the relay's CPU per
// submission. Every accepted one is durable before its answer (its route queue entry). With
// --syscalls the relay runs under strace -c -f for the timed part, which reports its system
// calls per submission (the run is then slower: take the rates from a run without it).
//
// --root puts the data root in another folder (a tmpfs shows the ceiling without the disk).
//
// --warm W (default 8) sends W submissions one after another before the timed part, so the
// account's first login (its password verified, and a plain one upgraded, on purpose slowly)
// is not counted as throughput; --warm 0 times from the first submission.
//
//   mm7_submit_bench [--count N] [--clients C] [--warm W] [--syscalls] [--root DIR]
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
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/data_root.h"
#include "platform/process.h"

namespace {

using bench_support::Connect;
using bench_support::ReadAnswer;

std::string Request() {
  std::string to;
  for (int i = 0; i < 10; ++i) to += "<Number>+49303030" + std::to_string(10 + i) + "</Number>";
  const std::string jpeg =
      std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01", 12) + std::string(2000, 'x');
  const std::string body =
      "--b1\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\r\n"
      "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Header>"
      "<mm7:TransactionID xmlns:mm7=\"x\">b</mm7:TransactionID></env:Header><env:Body>"
      "<SubmitReq><MM7Version>5.3.0</MM7Version><SenderIdentification><VASPID>bench</VASPID>"
      "<SenderAddress><Number>+4470001</Number></SenderAddress></SenderIdentification>"
      "<Recipients><To>" +
      to +
      "</To></Recipients><Subject>Bench</Subject></SubmitReq></env:Body></env:Envelope>\r\n"
      "--b1\r\nContent-Type: image/jpeg\r\n\r\n" +
      jpeg + "\r\n--b1--\r\n";
  return "POST /mm7/bench=pw HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/related; boundary=\"b1\"; type=\"text/xml\"\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One keep-alive client: its share of posts one after another.
void Client(int port, int count, const std::string& request, std::atomic<int>& accepted,
            std::atomic<int>& failed) {
  int sock = Connect(port);
  std::string buffer;
  for (int i = 0; i < count; ++i) {
    if (sock < 0 || ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(request.size())) {
      ++failed;
      if (sock >= 0) ::close(sock);
      sock = Connect(port);
      continue;
    }
    std::string head, body;
    if (!ReadAnswer(sock, buffer, head, body, 30000)) {
      ++failed;
      ::close(sock);
      sock = Connect(port);
      buffer.clear();
      continue;
    }
    const bool ok = body.find("<StatusCode>1000</StatusCode>") != std::string::npos;
    // The first refusal is shown, so a bench that measures nothing says why.
    if (!ok && failed.fetch_add(1) == 0)
      std::fprintf(stderr, "refused: %s\n%s\n", head.c_str(), body.substr(0, 2000).c_str());
    if (ok) ++accepted;
  }
  if (sock >= 0) ::close(sock);
}

// True once every thread of pid is traced (strace attaches to each in turn).
bool AllThreadsTraced(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line) && line.rfind("TracerPid:", 0) != 0) {
    }
    if (std::strtol(line.c_str() + 10, nullptr, 10) == 0) return false;
    any = true;
  }
  return any;
}

// The calls of strace -c's "total" line, -1 when there is none.
long StraceTotalCalls(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" total") == std::string::npos) continue;
    // "100.00    s   us/call   calls   errors total": the calls follow the usecs per call.
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
      const size_t start = line.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      const size_t end = line.find(' ', start);
      words.push_back(line.substr(start, end - start));
      at = end == std::string::npos ? line.size() : end;
    }
    if (words.size() >= 5) return std::atol(words[3].c_str());
  }
  return -1;
}

bool WaitForPort(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const int s = Connect(port);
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
  int count = 2000;
  int clients = 8;
  int warm = 8;
  bool syscalls = false;
  std::string root = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--syscalls") syscalls = true;
    if (i + 1 >= argc) continue;
    if (a == "--count") count = std::atoi(argv[++i]);
    if (a == "--clients") clients = std::atoi(argv[++i]);
    if (a == "--warm") warm = std::atoi(argv[++i]);
    if (a == "--root") root = argv[++i];
  }
  if (count <= 0 || clients <= 0 || warm < 0) {
    std::fprintf(stderr,
                 "usage: %s [--count N] [--clients C] [--warm W] [--syscalls] [--root DIR]\n",
                 argv[0]);
    return 2;
  }
  std::string tmpl = root + "/mm7-submit-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot make a folder in %s\n", root.c_str());
    return 1;
  }
  const std::string home = tmpl;
  const int port = bench_support::FreePort();
  std::ofstream(home + "/TOLVEX.INI")
      << "[TOLVEX]\r\nWebPort=" << port << "\r\nSMTPPort=" << bench_support::FreePort()
      << "\r\nPOP3Port=" << bench_support::FreePort()
      << "\r\nHostName=mms.bench\r\n[Outbound MMS Routing]\r\nR1=+49*\r\n";
  std::filesystem::create_directories(home + "/VASPIN/bench");
  std::filesystem::create_directories(home + "/VASPOUT/R1");
  std::ofstream(home + "/VASPOUT/R1/VASP.INI") << "[VASP]\r\nProtocol=MM7\r\n";
  {
    // The account record: name, password, MM7 allowed (offsets of the VASP account record).
    std::string record(512, '\0');
    std::memcpy(&record[0], "bench", 5);
    std::memcpy(&record[51], "pw", 2);
    record[203] = 1;
    std::ofstream(home + "/VASPIN/bench/ACCOUNT.REC", std::ios::binary) << record;
  }
  pid_t started = 0;
  platform::SpawnOptions spawn;
  spawn.environment = {"ZORVAT_HOME=" + home, "ZORVAT_INSTANCE=bench" + std::to_string(getpid()),
                       "ZORVAT_PROGRAM_DIR=" + platform::ExecutableDirectory()};
  const std::string program = platform::ExecutableDirectory() + "Tolvex";
  if (!platform::SpawnProcess({program}, spawn, &started)) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  if (!WaitForPort(port, 20000)) {
    std::fprintf(stderr, "%s does not answer on port %d\n", program.c_str(), port);
    platform::KillProcessTree(started);
    return 1;
  }

  const std::string request = Request();
  if (warm > 0) {
    std::atomic<int> warm_accepted{0};
    std::atomic<int> warm_failed{0};
    const auto warm_start = std::chrono::steady_clock::now();
    Client(port, warm, request, warm_accepted, warm_failed);
    std::printf("warm-up:       %d submissions one by one in %.3f s, not timed\n", warm,
                bench_support::Seconds(warm_start));
  }

  pid_t tracer = 0;
  const std::string trace_file = home + "/strace.txt";
  if (syscalls) {
    platform::SpawnOptions quiet;
    if (!platform::SpawnProcess({"/usr/bin/strace", "-c", "-f", "-p", std::to_string(started),
                                 "-o", trace_file},
                                quiet, &tracer)) {
      std::fprintf(stderr, "cannot start strace\n");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tracer > 0 && !AllThreadsTraced(started) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<int> accepted{0};
  std::atomic<int> failed{0};
  const double cpu_before = bench_support::ProcessCpuSeconds(started);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    const int share = count / clients + (c < count % clients ? 1 : 0);
    threads.emplace_back(Client, port, share, std::cref(request), std::ref(accepted),
                         std::ref(failed));
  }
  for (std::thread& t : threads) t.join();
  const double seconds = bench_support::Seconds(start);
  const double cpu_after = bench_support::ProcessCpuSeconds(started);

  std::printf("MM7 SubmitReq: %d with 10 recipients each by %d keep-alive clients in %.2f s\n",
              count, clients, seconds);
  std::printf("accepted:      %d (%d failed), %.0f per second\n", accepted.load(), failed.load(),
              accepted.load() / seconds);
  if (cpu_before >= 0 && cpu_after >= 0 && accepted.load() > 0) {
    std::printf("relay CPU:     %.2f s, %.0f us per submission%s\n", cpu_after - cpu_before,
                (cpu_after - cpu_before) * 1e6 / accepted.load(),
                syscalls ? " (traced)" : "");
  }
  if (tracer > 0) {
    // The relay's queue threads finish what the last answers began; the count is taken then.
    ::kill(tracer, SIGINT);
    int traced = 0;
    platform::WaitForProcess(tracer, 60000, &traced);
    const long calls = StraceTotalCalls(trace_file);
    if (calls >= 0 && accepted.load() > 0) {
      std::printf("system calls:  %ld, %.0f per submission\n", calls,
                  static_cast<double>(calls) / accepted.load());
    } else {
      std::printf("system calls:  not counted (strace gave no summary)\n");
    }
  }
  ::kill(started, SIGTERM);
  int code = 0;
  if (platform::WaitForProcess(started, 60000, &code) != platform::WaitResult::kExited) {
    platform::KillProcessTree(started);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return failed.load() == 0 ? 0 : 1;
}
