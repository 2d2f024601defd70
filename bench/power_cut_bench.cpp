// The power-cut approximation: the data root on an ext4 image mounted through a loop device,
// HTTP submissions at full rate from keep-alive clients, and then, under that load, the power
// cut: the image file is made immutable, so from that instant no write of the loop device reaches
// it (each fails, as a write to a disk without power), and the image holds what the disk held at
// that moment, without the page cache. It is copied, the copy checked with e2fsck, mounted, and
// the gateway started on it once (its start-up rebuilds what the submission journal holds); then
// every message acknowledged before the cut must be in the copy's queue. Prints the counts; exits
// 1 when one is missing, 0 with "skipped" when loop mounts are not available (needs root),
// except in CI (CI set), where that is a failure.
//
// With --long every submission is a text of two segments, each with its own marker, and both
// segment files of every message acknowledged before the cut must be in the copy.
//
// With --live-copy the image is instead copied while the load goes on writing it, as a plain
// copy under load does. That copy is no state the disk ever held: cp reads the image from start
// to end while blocks keep changing, so a block read late can be newer than one it depends on
// that was read early (a moved marker without the journal records before it). Losses found that
// way are the copy's, not the disk's.
//
//   power_cut_bench [--clients C] [--seconds S] [--long] [--keep] [--live-copy]
// (--keep leaves the images and mounts of every run; a failing run's images are always kept.)
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/data_root.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using bench_support::Connect;
using bench_support::FreePort;
using bench_support::ReadAnswer;
using bench_support::WaitUntil;
using Clock = std::chrono::steady_clock;

// Runs a command to its end with its output into log; true when it exits 0.
bool Run(const std::vector<std::string>& argv, const std::string& log, int timeout_ms = 120000) {
  platform::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660));
  platform::SpawnOptions spawn;
  spawn.stdout_fd = out.get();
  spawn.stderr_fd = out.get();
  pid_t pid = 0;
  if (!platform::SpawnProcess(argv, spawn, &pid)) return false;
  int code = -1;
  if (platform::WaitForProcess(pid, timeout_ms, &code) != platform::WaitResult::kExited) {
    platform::KillProcessTree(pid);
    return false;
  }
  return code == 0;
}

bool PortAnswers(int port) {
  const int s = Connect(port);
  if (s < 0) return false;
  ::close(s);
  return true;
}

// A gateway on root with no interfaces, so every accepted message stays in the queue.
struct Gateway {
  pid_t pid = 0;
  int port = 0;
  bool Start(const std::string& root, const std::string& tag) {
    port = FreePort();
    std::ofstream(root + "/PARLEN.INI") << "[PARLEN]\r\nWebPort=" << port << "\r\nDebug=No\r\n";
    platform::UniqueFd out(
        ::open((root + "/parlens.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660));
    platform::SpawnOptions spawn;
    spawn.stdout_fd = out.get();
    spawn.stderr_fd = out.get();
    spawn.environment = {"ZORVAT_HOME=" + root,
                         "ZORVAT_INSTANCE=powercut" + tag + std::to_string(getpid()),
                         "ZORVAT_PROGRAM_DIR=" + platform::ExecutableDirectory()};
    if (!platform::SpawnProcess({platform::ExecutableDirectory() + "Parlens"}, spawn, &pid))
      return false;
    return WaitUntil([&] { return PortAnswers(port); }, 30000);
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int code = 0;
    if (platform::WaitForProcess(pid, 30000, &code) != platform::WaitResult::kExited)
      platform::KillProcessTree(pid);
    pid = 0;
  }
};

// One keep-alive client: submission n carries the marker "pc<n>" in its text and goes to a number
// of its own; the time of each accepting answer is recorded.
void RunClient(int port, int first, int step, bool long_texts, const std::atomic<bool>& stop,
               std::vector<Clock::time_point>& acked, std::mutex& lock, std::atomic<int>& sent) {
  int sock = Connect(port);
  std::string buffer;
  // Past the first segment's 153 characters.
  const std::string filler = long_texts ? "+" + std::string(180, 'x') : "";
  for (int n = first; !stop && sock >= 0; n += step) {
    const std::string request = "GET /?PhoneNumber=44770" + std::to_string(100000 + n % 900000) +
                                "&Text=pc" + std::to_string(n) + filler +
                                "+end HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      break;
    ++sent;
    std::string head, body;
    if (!ReadAnswer(sock, buffer, head, body, -1)) {
      ::close(sock);
      return;
    }
    if (head.rfind("HTTP/1.1 200", 0) == 0 && body.find("MessageID=") != std::string::npos) {
      std::lock_guard<std::mutex> g(lock);
      if (acked.size() <= size_t(n)) acked.resize(size_t(n) + 1024);
      acked[size_t(n)] = Clock::now();
    }
  }
  if (sock >= 0) ::close(sock);
}

// The markers of every queue file below dir.
std::set<int> MarkersBelow(const std::string& dir) {
  std::set<int> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path());
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find("pc");
      // The text is kept as Data= (or Text=) in the queue file.
      if ((line.rfind("Data=", 0) == 0 || line.rfind("Text=", 0) == 0) && at != std::string::npos)
        found.insert(std::atoi(line.c_str() + at + 2));
    }
  }
  return found;
}

// The submissions whose segment sequence (1 or 2) is in a queue file below dir. A segment's text
// is kept packed, so the submission is told by its number, and the segment by its header's
// last byte.
std::set<int> SegmentsBelow(const std::string& dir, int sequence) {
  std::set<int> found;
  std::error_code ec;
  const std::string udh_end = sequence == 1 ? "01" : "02";
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path());
    std::string line;
    int number = -1;
    bool ours = false, data = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("PhoneNumber=44770", 0) == 0) number = std::atoi(line.c_str() + 17) - 100000;
      if (line.rfind("UDH=", 0) == 0 && line.size() >= 6)
        ours = line.compare(line.size() - 2, 2, udh_end) == 0;
      if (line.rfind("Data=", 0) == 0) data = line.size() > 5;
    }
    if (number >= 0 && ours && data) found.insert(number);
  }
  return found;
}

// Sets or clears the immutable flag of the file at path; false when the file system has none.
bool SetImmutable(const std::string& path, bool on) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  long flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~long{FS_IMMUTABLE_FL});
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 32;
  int seconds = 6;
  bool keep = false;  // --keep: leave the images and mounts for a look
  bool live_copy = false;
  bool long_texts = false;  // --long: texts of two segments
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") keep = true;
    if (a == "--live-copy") live_copy = true;
    if (a == "--long") long_texts = true;
    if (i + 1 >= argc) continue;
    if (a == "--clients") clients = std::atoi(argv[++i]);
    if (a == "--seconds") seconds = std::atoi(argv[++i]);
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string work =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvat-powercut-" + std::to_string(getpid());
  const std::string image = work + "/disk.img", copy = work + "/copy.img";
  const std::string live = work + "/live", log = work + "/tools.log";
  fs::create_directories(live);
  auto cleanup = [&] {
    SetImmutable(image, false);
    if (keep) return;
    ::umount2(live.c_str(), MNT_DETACH);
    fs::remove_all(work);
  };
  if (geteuid() != 0 || !Run({"truncate", "-s", "1G", image}, log) ||
      !Run({"mkfs.ext4", "-q", "-F", image}, log) ||
      !Run({"mount", "-o", "loop", image, live}, log)) {
    // CI runs as root with loop devices: there a skip would hide that nothing was checked.
    const char* ci = std::getenv("CI");
    const bool in_ci = ci && *ci && std::string(ci) != "0" && std::string(ci) != "false";
    std::printf("power_cut_bench: %s (needs root, mkfs.ext4 and loop mounts)\n",
                in_ci ? "cannot run in CI" : "skipped");
    cleanup();
    return in_ci ? 1 : 0;
  }

  Gateway gw;
  if (!gw.Start(live, "a")) {
    std::fprintf(stderr, "Parlens did not start on the loop-mounted data root\n");
    gw.Stop();
    cleanup();
    return 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::mutex lock;
  std::vector<Clock::time_point> acked(1 << 20);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back(RunClient, gw.port, c, clients, long_texts, std::cref(stop),
                         std::ref(acked), std::ref(lock), std::ref(sent));
  // Full load first, then the cut (or the copy) under load.
  std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
  const int sent_before = sent;
  const Clock::time_point copy_start = Clock::now();
  const bool cut = !live_copy && SetImmutable(image, true);
  if (!live_copy && !cut) std::printf("  the image cannot be made immutable: copied under load\n");
  const bool copied = Run({"cp", "--sparse=always", image, copy}, log);
  const Clock::time_point copy_end = Clock::now();
  const int sent_during = sent - sent_before;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (std::thread& t : threads) t.join();
  gw.Stop();
  if (::umount2(live.c_str(), 0) != 0) ::umount2(live.c_str(), MNT_DETACH);
  SetImmutable(image, false);
  if (!copied) {
    std::fprintf(stderr, "the copy of the image failed (see %s)\n", log.c_str());
    cleanup();
    return 1;
  }

  // The copy as the disk after a power cut: checked, mounted where the data root was, and the
  // gateway started on it once, so the journal is replayed before anything is counted.
  // Kept as taken (e2fsck and the replay change the copy), for a look when a message is missing.
  Run({"cp", "--sparse=always", copy, work + "/copy-as-taken.img"}, log);
  Run({"e2fsck", "-f", "-y", copy}, log);
  if (!Run({"mount", "-o", "loop", copy, live}, log)) {
    std::fprintf(stderr, "the copy does not mount (see %s)\n", log.c_str());
    cleanup();
    return 1;
  }
  Gateway replay;
  const bool replayed = replay.Start(live, "b");
  replay.Stop();
  // Numbers repeat after 900,000 submissions; a run makes far fewer.
  const std::set<int> found =
      long_texts ? SegmentsBelow(live + "/Q", 1) : MarkersBelow(live + "/Q");
  const std::set<int> second = long_texts ? SegmentsBelow(live + "/Q", 2) : std::set<int>();

  auto whole = [&](int n) { return found.count(n) && (!long_texts || second.count(n)); };
  int before_copy = 0, missing = 0, later = 0, later_found = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    for (size_t n = 0; n < acked.size(); ++n) {
      if (acked[n] == Clock::time_point{}) continue;
      if (acked[n] < copy_start) {
        ++before_copy;
        if (!whole(int(n))) {
          if (missing < 10)
            std::printf("  missing: pc%zu%s\n", n, found.count(int(n)) ? " (second segment)" : "");
          ++missing;
        }
      } else {
        ++later;
        if (whole(int(n))) ++later_found;
      }
    }
  }
  const double copy_s = std::chrono::duration<double>(copy_end - copy_start).count();
  const char* moment = cut ? "the cut" : "the copy began";
  if (cut)
    std::printf("power cut: %d clients%s, image frozen under load, copied in %.2f s\n", clients,
                long_texts ? " sending texts of two segments" : "", copy_s);
  else
    std::printf("power cut: %d clients, copy of the image under load took %.2f s with %.0f"
                " submissions/s\n",
                clients, copy_s, copy_s > 0 ? sent_during / copy_s : 0.0);
  std::printf("  acknowledged before %s: %d, in the copy: %d, missing: %d%s\n", moment,
              before_copy, before_copy - missing, missing,
              replayed ? "" : " (the gateway did not start on it)");
  std::printf("  acknowledged after %s: %d (may or may not be in it; %d are)\n", moment, later,
              later_found);
  const bool passed = missing == 0 && replayed && before_copy > 0;
  if (!passed && !keep) {
    // A failure is kept whole: the images, the copy as taken and the gateways' output.
    ::umount2(live.c_str(), MNT_DETACH);
    std::printf("  kept for a look: %s\n", work.c_str());
    return 1;
  }
  cleanup();
  return passed ? 0 : 1;
}
