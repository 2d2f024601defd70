// Phone submissions into a fresh Tolvex on 127.0.0.1 of an MMS of five JPEG pictures to one
// WAP page recipient and one SMS link recipient: each answer comes after the pages (with a
// preview of every picture), the SI push and the link SMS are written. m-send-conf latency
// (median, p99) from one keep-alive client, and submissions per second from several, with
// ConvertImages on, off, and with no image converter installed at all:
// build/bin/web_pages_bench [--count N] [--clients C].
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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

// Measures how quickly a freshly started Tolvex answers phone submissions under three image
// converter setups. main draws the pictures once, packs them into a single PDU with SendReq and
// hands that PDU to RunMode for each setup. RunMode starts a relay on its own data folder, warms
// it up, times one client sending in turn, then several at once, and counts the files the timed
// messages left behind. The file counts must start after the warm-up and end before the folder is
// removed. A failed setup is reported and the next one still runs.
std::string Uintvar(size_t value) {
  // Seven bits go in each byte, highest group first, and every byte but the last has its top bit
  // set. 300 becomes 82 2C: 300 & 7F is 2C, and the remaining 2 gets the 80 bit. Zero still yields
  // one byte.
  std::string out(1, static_cast<char>(value & 0x7F));
  while (value >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (value & 0x7F)));
  return out;
}

// An m-send-req from the phone to the two recipients with the pictures as image/jpeg parts.
std::string SendReq(const std::vector<std::string>& pictures) {
  // Lengths are spelled out here and below because the strings hold zero bytes; counting one
  // wrongly would shift everything after it.
  std::string pdu("\x8C\x80\x98W\0\x8D\x90\x89\x01\x81", 10);
  // These two numbers must match WAPPush and SMSPush in RunMode's settings, which is what makes
  // one a page recipient and the other a link recipient.
  pdu += std::string("\x97+4477001/TYPE=PLMN\0", 20);
  pdu += std::string("\x97+4477003/TYPE=PLMN\0", 20);
  // Split after the escape, as the B and e of Bench would be read as further hex digits.
  pdu += std::string(
      "\x96"
      "Bench\0",
      7);
  pdu += std::string("\x84\xA3", 2) + Uintvar(pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    const std::string headers =
        std::string("\x9E\x8E", 2) + "pic" + std::to_string(i + 1) + ".jpg" + std::string(1, '\0');
    // Both lengths come before the headers and the data, so a reader can find the next part. For
    // pic1.jpg the headers are 2 + 8 + 1 = 11 bytes.
    pdu += Uintvar(headers.size()) + Uintvar(pictures[i].size()) + headers + pictures[i];
  }
  return pdu;
}

std::string Request(const std::string& pdu, int client) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/vnd.wap.mms-message\r\n"
         "X-MSISDN: +44780" +
         std::to_string(100000 + client) + "\r\nContent-Length: " + std::to_string(pdu.size()) +
         "\r\n\r\n" + pdu;
}

// Sorts its own copy, so the caller's order stays. The index is cut down to a whole number and
// held inside the list: of 40 values the median is index 20 and p99 is index 39, the largest. An
// empty list gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

size_t CountFiles(const std::string& dir, const std::string& suffix) {
  size_t n = 0;
  std::error_code ec;
  // With the error code form, a folder that does not exist gives an end iterator and a count of 0
  // instead of an exception.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The length test comes first, as a shorter name would make the subtraction wrap around.
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++n;
  }
  return n;
}

struct Mode {
  const char* name;
  const char* convert_images;
  bool converter;  // ImageBin/convert beside the program
};

// A program folder like the build's but without the image tools.
std::string ProgramFolderWithoutImages(const std::string& home) {
  const std::string bin = platform::ExecutableDirectory();
  const std::string dir = home + "/bin/";
  std::filesystem::create_directories(dir);
  std::error_code ec;
  // Links stand in for copies, and only ImageBin is left out, so this folder differs from the
  // build's just by the converter.
  for (const auto& e : std::filesystem::directory_iterator(bin, ec)) {
    if (e.path().filename() == "ImageBin") continue;
    std::filesystem::create_symlink(e.path(), dir + e.path().filename().string(), ec);
  }
  return dir;
}

// One fresh relay for the mode; false when it did not come up or refused a message.
bool RunMode(const Mode& mode, const std::string& pdu, int count, int clients) {
  char tmpl[] = "/tmp/web-pages-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  const std::string home = tmpl;
  const int port = bench_support::FreePort();
  // The SMTP and POP3 ports are also picked from free ones, so the relay does not need its usual
  // ports on a machine where they may be taken.
  std::ofstream(home + "/TOLVEX.INI")
      << "[TOLVEX]\r\nWebPort=" << port << "\r\nSMTPPort=" << bench_support::FreePort()
      << "\r\nPOP3Port=" << bench_support::FreePort()
      << "\r\nHostName=mms.test\r\nMSISDNHeader=X-MSISDN\r\nMSISDNHeaderGateways=127.0.0.1\r\n"
         "ConvertImages="
      << mode.convert_images
      << "\r\nDebug=No\r\n[Outbound MMS Routing]\r\nWAPPush=+4477001\r\nSMSPush=+4477003\r\n";
  std::ofstream(home + "/PARLEN.INI") << "[PARLEN]\r\n";
  const std::string program_dir =
      mode.converter ? platform::ExecutableDirectory() : ProgramFolderWithoutImages(home);
  pid_t relay = 0;
  platform::SpawnOptions spawn;
  // MAGICK_THREAD_LIMIT holds each ImageMagick run to one thread, which keeps its own threading
  // out of the comparison.
  spawn.environment = {"ZORVAT_HOME=" + home, "ZORVAT_INSTANCE=wpbench" + std::to_string(getpid()),
                       "ZORVAT_PROGRAM_DIR=" + program_dir, "MAGICK_THREAD_LIMIT=1"};
  // Without the converter beside the program the relay must not find one on PATH either.
  if (!mode.converter) spawn.environment.push_back("PATH=/nonexistent");
  if (!platform::SpawnProcess({program_dir + "Tolvex"}, spawn, &relay)) {
    std::fprintf(stderr, "cannot start Tolvex\n");
    return false;
  }
  bool up = false;
  for (int i = 0; i < 1000 && !up; ++i) {
    const int s = bench_support::Connect(port);
    up = s >= 0;
    if (up)
      ::close(s);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool ok = up;
  if (up) {
    // Two first messages provision the phones and make the journal.
    std::string buffer;
    const int warm = bench_support::Connect(port);
    // Runs clients + 1 times, so every phone used later has sent once before timing starts:
    // numbers 0 to 4 with four clients. Client 0 keeps its connection and its buffer for the
    // latency run; the others connect anew later.
    for (int c = 0; c <= clients; ++c) {
      std::string b;
      const int s = c == 0 ? warm : bench_support::Connect(port);
      if (s < 0 || !bench_support::ExchangeMm1(s, Request(pdu, c), c == 0 ? buffer : b)) ok = false;
      if (c != 0 && s >= 0) ::close(s);
    }
    // Taken after the warm-up, so the differences below cover only the timed messages.
    const size_t pages_before = CountFiles(home + "/TOLVEXDATA", ".WML");
    const size_t previews_before = CountFiles(home + "/TOLVEXDATA", "-small.jpg");
    const size_t pushes_before = CountFiles(home + "/Q", ".req");

    // Latency: one client, one message after another.
    std::vector<double> latency;
    // The CPU figure spans the single-client run alone and is therefore divided by the number of
    // latencies, not by all messages.
    const double cpu0 = bench_support::ProcessCpuSeconds(relay);
    for (int i = 0; i < count && warm >= 0; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!bench_support::ExchangeMm1(warm, Request(pdu, 0), buffer)) {
        ok = false;
        break;
      }
      latency.push_back(bench_support::Seconds(t0) * 1000);
    }
    const double cpu = bench_support::ProcessCpuSeconds(relay) - cpu0;
    if (warm >= 0) ::close(warm);

    // Throughput: keep-alive clients at once.
    std::atomic<int> accepted{0}, failed{0};
    std::vector<std::thread> threads;
    const auto t1 = std::chrono::steady_clock::now();
    for (int c = 1; c <= clients; ++c) {
      threads.emplace_back([&, c] {
        // The remainder goes to the first clients, one each: 42 messages for 4 clients make shares
        // of 11, 11, 10 and 10.
        const int share = count / clients + (c - 1 < count % clients ? 1 : 0);
        const int s = bench_support::Connect(port);
        std::string buf;
        for (int i = 0; i < share; ++i) {
          // A client without a connection still walks through its share and counts every message
          // as failed, so accepted and failed add up to count.
          if (s >= 0 && bench_support::ExchangeMm1(s, Request(pdu, c), buf)) {
            ++accepted;
          } else {
            ++failed;
          }
        }
        if (s >= 0) ::close(s);
      });
    }
    for (std::thread& t : threads) t.join();
    const double elapsed = bench_support::Seconds(t1);
    if (failed.load() != 0) ok = false;
    const size_t messages = latency.size() + static_cast<size_t>(accepted.load());
    const size_t pages = CountFiles(home + "/TOLVEXDATA", ".WML") - pages_before;
    const size_t previews = CountFiles(home + "/TOLVEXDATA", "-small.jpg") - previews_before;
    const size_t pushes = CountFiles(home + "/Q", ".req") - pushes_before;
    std::printf(
        "%-28s 1 client: median %.1f ms, p99 %.1f ms (%zu), relay CPU %.1f ms/message; "
        "%d clients: %.1f submissions/s (%d failed); pages %zu, previews %zu, gateway queue "
        "files %zu for %zu messages\n",
        mode.name, Percentile(latency, 0.5), Percentile(latency, 0.99), latency.size(),
        latency.empty() ? 0.0 : cpu * 1000 / static_cast<double>(latency.size()), clients,
        accepted.load() / elapsed, failed.load(), pages, previews, pushes, messages);
  }
  ::kill(relay, SIGTERM);
  int code = 0;
  // The relay has to be gone before its data folder is removed, or it could still be writing
  // there; after the wait runs out its process tree is killed.
  if (platform::WaitForProcess(relay, 60000, &code) != platform::WaitResult::kExited) {
    platform::KillProcessTree(relay);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 40;
  int clients = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    // The floor of 1 also catches text, which atoi turns into 0, and keeps the share calculation
    // from dividing by zero clients.
    if (a == "--count") count = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--clients") clients = std::max(1, std::atoi(argv[i + 1]));
  }
  // Five 640x480 photographs-like pictures, drawn once.
  const std::string bin = platform::ExecutableDirectory();
  char tmpl[] = "/tmp/web-pages-pictures-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::vector<std::string> pictures;
  for (int i = 1; i <= 5; ++i) {
    const std::string file = std::string(tmpl) + "/pic" + std::to_string(i) + ".jpg";
    int rc = -1;
    // The build's own converter draws the pictures even for the setup without one, so all three
    // setups get identical bytes.
    if (!platform::RunProcess(
            {bin + "ImageBin/convert", "-size", "640x480", "plasma:", "-quality", "70", file}, {},
            120000, &rc) ||
        rc != 0) {
      std::fprintf(stderr, "cannot draw %s with %sImageBin/convert\n", file.c_str(), bin.c_str());
      return 1;
    }
    std::ifstream in(file, std::ios::binary);
    // The pictures are held in memory from here on, which is why their folder can go before the
    // first relay starts.
    pictures.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  const std::string pdu = SendReq(pictures);
  std::printf(
      "m-send-req of %zu bytes (5 JPEG pictures of 640x480) to one WAP page and one SMS link "
      "recipient, %d messages a run. No other MMS relay is available here as a peer: these are "
      "this relay's figures only.\n",
      pdu.size(), count);
  const Mode modes[] = {{"ConvertImages=Yes", "Yes", true},
                        {"ConvertImages=No", "No", true},
                        {"no image converter installed", "Yes", false}};
  int status = 0;
  for (const Mode& mode : modes) {
    if (!RunMode(mode, pdu, count, clients)) {
      std::printf("%s: FAILED\n", mode.name);
      status = 1;
    }
  }
  return status;
}
