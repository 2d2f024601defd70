// Ring tone and picture submissions under load: 20 concurrent keep-alive clients send EMS
// picture messages and Smart Messaging ring tones (each runs ImageMagick or Parlenr) to a fresh
// Parlens, while one more client sends plain text submissions and times them.
//
//   content_submit_bench [--count N] [--clients C]
//
// Prints the content submissions per second and the median and p99 latency of the text
// submissions made meanwhile.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// Gives two digits per byte, high nibble first, so 0x4F becomes "4F". Reading each byte as
// unsigned char keeps values from 0x80 up from turning into negative indexes into kDigits.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Success means one TCP connect went through; that connection is closed again without sending a
// request.
bool WaitForPort(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int s = bench_support::Connect(port);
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
  int count = 400;
  int clients = 20;
  // Flags are read in pairs, so a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--count") count = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
  }
  // atoi gives 0 for text that is not a number, so such a value ends here too.
  if (count <= 0 || clients <= 0) return 2;
  const std::string bin = platform::ExecutableDirectory();
  // mkdtemp writes the real name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/content-submit-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string home = tmpl;
  // The picture: 72 x 14 stripes drawn by ImageMagick.
  int rc = -1;
  // Both checks are needed: RunProcess can succeed while convert itself exits with an error, which
  // only rc shows.
  if (!platform::RunProcess({bin + "ImageBin/convert", "-size", "72x14", "pattern:vertical",
                             home + "/p.png"},
                            {}, 30000, &rc) ||
      rc != 0) {
    std::fprintf(stderr, "cannot draw the picture with %sImageBin/convert\n", bin.c_str());
    return 1;
  }
  std::stringstream png;
  png << std::ifstream(home + "/p.png", std::ios::binary).rdbuf();
  const std::string picture = Hex(png.str());

  const int port = bench_support::FreePort();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the gateway starts and reads its port.
  std::ofstream(home + "/PARLEN.INI") << "[PARLEN]\r\nWebPort=" << port << "\r\nDebug=No\r\n";
  platform::SpawnOptions spawn;
  // The pid makes the instance name differ between benches running at the same time.
  spawn.environment = {"ZORVAT_HOME=" + home, "ZORVAT_INSTANCE=cbench" + std::to_string(getpid()),
                       "ZORVAT_PROGRAM_DIR=" + bin};
  pid_t gateway = 0;
  if (!platform::SpawnProcess({bin + "Parlens"}, spawn, &gateway) || !WaitForPort(port, 20000)) {
    std::fprintf(stderr, "Parlens did not start\n");
    if (gateway > 0) platform::KillProcessTree(gateway);
    return 1;
  }

  std::atomic<int> accepted{0};
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  // Only the timer thread appends here, and main reads it after the join, so no lock is needed.
  std::vector<double> latencies;
  std::atomic<int> text_failed{0};
  std::thread timer([&] {
    bench_support::Road road;
    road.port = port;
    road.status_prefix = "HTTP/1.1 200";
    road.body_marker = "MessageID=";
    road.target = [](int n) {
      return "/?PhoneNumber=447700" + std::to_string(100000 + n) + "&Text=Meanwhile";
    };
    std::atomic<int> ok{0};
    for (int n = 0; !done; ++n) {
      auto start = std::chrono::steady_clock::now();
      // With a count of 1 each call opens its own connection, so a latency covers connecting, the
      // request, the answer and closing. Failed submissions are timed as well.
      bench_support::RunClient(road, n, 1, ok, text_failed);
      latencies.push_back(bench_support::Seconds(start) * 1000);
    }
  });
  bench_support::Road road;
  road.port = port;
  road.status_prefix = "HTTP/1.1 200";
  road.body_marker = "MessageID=";
  // Odd n sends the picture and even n the ring tone, so 400 submissions are 200 of each. The
  // 447701 prefix keeps these numbers apart from the 447700 ones of the text submissions.
  road.target = [&picture](int n) {
    std::string to = "/?PhoneNumber=447701" + std::to_string(100000 + n);
    if (n % 2) return to + "&PictureMessageOut=EMS&PictureMessageDataText=" + picture;
    return to + "&RingToneOut=Nokia&RingToneDataText=Tune:d=4,o=5,b=120:c,e,g,8c6";
  };
  auto start = std::chrono::steady_clock::now();
  bench_support::RunClients(road, count, clients, accepted, failed);
  const double seconds = bench_support::Seconds(start);
  // Set only after the load has ended. The timer finishes the submission it is in, and the join
  // makes latencies ready to sort.
  done = true;
  timer.join();

  std::sort(latencies.begin(), latencies.end());
  // Takes the sorted entry at q times the size, rounded down: with 10 samples the median is index
  // 5 and p99 is index 9.
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1,
                                                        static_cast<size_t>(q * latencies.size()))];
  };
  std::printf("content submissions: %d by %d clients in %.2f s: %d accepted (%d failed), %.1f/s\n",
              count, clients, seconds, accepted.load(), failed.load(), accepted.load() / seconds);
  std::printf("text submissions meanwhile: %zu (%d failed), median %.1f ms, p99 %.1f ms\n",
              latencies.size(), text_failed.load(), at(0.5), at(0.99));

  ::kill(gateway, SIGTERM);
  int code = 0;
  if (platform::WaitForProcess(gateway, 60000, &code) != platform::WaitResult::kExited) {
    platform::KillProcessTree(gateway);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  // The exit status follows the content submissions alone; failed text submissions are only
  // printed.
  return failed.load() == 0 ? 0 : 1;
}
