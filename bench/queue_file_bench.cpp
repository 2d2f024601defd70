// Queue files written (durably, under each sync mode) and loaded per second on this machine.
// Usage: queue_file_bench [directory [files [threads,... [modes:
// journal,syncfs,fdatasync,fsync,none]]]] BENCH_SPLIT=1 also prints the time a writer spends
// creating and committing each file.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "queue/queue_file.h"

namespace {

// Both counters add up the time of all writer threads, in steady clock ticks that the report takes
// as nanoseconds. WriteFiles adds to them for every file, main prints them when BENCH_SPLIT is set
// and clears them before the next run.
std::atomic<int64_t> g_create_ns{0};
std::atomic<int64_t> g_commit_ns{0};

// n makes the recipient and the text differ from file to file: n = 5 gives +447910000005 and "Your
// code is 5." The size grows with the digits of n, so the size main prints, taken from n = 0, is
// approximate.
std::string MessageText(int n) {
  std::string content = "[SMS]\r\n";
  AppendQueueFileLine(content, "SubmitUser", "bench");
  AppendQueueFileLine(content, "SubmittedBy", "127.0.0.1");
  AppendQueueFileLine(content, "PhoneNumber", "+4479" + std::to_string(10000000 + n));
  AppendQueueFileLine(content, "Sender", "Bench");
  AppendQueueFileTextLine(content, "Data", "Your code is " + std::to_string(n) + ".\r\nThanks.");
  return content;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

const char* ModeName(QueueSyncMode mode) {
  switch (mode) {
    case QueueSyncMode::kJournal:
      return "journal";
    case QueueSyncMode::kGroupSyncfs:
      return "group syncfs";
    case QueueSyncMode::kGroupFdatasync:
      return "group fdatasync";
    case QueueSyncMode::kPerFileFsync:
      return "fsync per file";
    case QueueSyncMode::kNone:
      return "no sync";
  }
  // Reached only by a value outside the cases above. With no default in the switch, compilers can
  // warn when a new mode has no name here.
  return "?";
}

// Writes files with threads writers; returns files per second (0 on a failure).
double WriteFiles(const std::string& dir, int files, int threads) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // The shared counter gives each number to exactly one writer, so fast threads take more
      // files and none is written twice. Each writer stops at its first number not below files.
      for (int n = next++; n < files; n = next++) {
        auto t0 = std::chrono::steady_clock::now();
        PendingQueueFile f = CreateUniqueQueueFile(dir, "req");
        auto t1 = std::chrono::steady_clock::now();
        // A failure does not stop the run, but a single one turns the returned rate into 0. The
        // times of failed files are counted as well.
        if (!f.valid() || !CommitQueueFile(f, MessageText(n))) ++failures;
        g_create_ns += (t1 - t0).count();
        g_commit_ns += (std::chrono::steady_clock::now() - t1).count();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  double elapsed = Seconds(start);
  return failures.load() == 0 ? files / elapsed : 0;
}

// Claims and loads every file of dir with threads readers; returns files per second.
double LoadFiles(const std::string& dir, int threads, int* loaded) {
  // The directory is listed before the clock starts, so the rate covers claiming and loading only.
  std::vector<platform::DirEntry> entries = platform::ListDirectory(dir, "*.REQ");
  std::atomic<size_t> next{0};
  std::atomic<int> ok{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      SMSMessageRecord record;
      for (size_t i = next++; i < entries.size(); i = next++) {
        // The name is appended directly, so dir must end in a slash. A file that cannot be claimed
        // is passed over and leaves *loaded short, which main reports as "(not all loaded)".
        platform::UniqueFd fd = platform::ClaimQueueFile(dir + entries[i].name);
        if (!fd.valid()) continue;
        LoadSMSMessage(fd.get(), record);
        if (!record.recipient.empty()) ++ok;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  *loaded = ok.load();
  // The rate is taken over the files listed, not over those loaded, so it has to be read together
  // with *loaded.
  return entries.empty() ? 0 : entries.size() / Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  if (argc > 1) {
    base = argv[1];
  } else {
    const char* tmp = getenv("TMPDIR");
    base = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvat-bench-" + std::to_string(getpid());
  }
  int files = argc > 2 ? std::atoi(argv[2]) : 20000;
  std::vector<int> thread_counts = {1, 8, 16, 64};
  if (argc > 3) {
    thread_counts.clear();
    std::stringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');) thread_counts.push_back(std::stoi(item));
  }
  std::vector<QueueSyncMode> modes = {QueueSyncMode::kJournal, QueueSyncMode::kGroupSyncfs,
                                      QueueSyncMode::kGroupFdatasync, QueueSyncMode::kPerFileFsync,
                                      QueueSyncMode::kNone};
  if (argc > 4) {
    modes.clear();
    std::stringstream list(argv[4]);
    for (std::string item; std::getline(list, item, ',');) {
      // Unknown names are ignored, and the modes run in the order given: "none,fsync" measures no
      // sync first.
      if (item == "journal") modes.push_back(QueueSyncMode::kJournal);
      if (item == "syncfs") modes.push_back(QueueSyncMode::kGroupSyncfs);
      if (item == "fdatasync") modes.push_back(QueueSyncMode::kGroupFdatasync);
      if (item == "fsync") modes.push_back(QueueSyncMode::kPerFileFsync);
      if (item == "none") modes.push_back(QueueSyncMode::kNone);
    }
  }
  // The last argument 0 keeps a ZORVAT_HOME that is already set. The files measured go below base
  // either way.
  setenv("ZORVAT_HOME", base.c_str(), 0);
  if (!platform::MakeDirectories(base)) {
    std::fprintf(stderr, "cannot create %s\n", base.c_str());
    return 1;
  }
  std::printf("queue files of ~%zu bytes in %s, %d files per run\n", MessageText(0).size(),
              base.c_str(), files);
  std::printf("%-16s %7s %12s %10s %12s\n", "sync mode", "threads", "written/s", "per batch",
              "loaded/s");
  for (QueueSyncMode mode : modes) {
    SetQueueSyncMode(mode);
    // As a service does at its start, before it takes submissions.
    OpenQueueJournals();
    for (int threads : thread_counts) {
      // Each pair of mode and thread count gets its own directory, so LoadFiles finds only the
      // files of its own run.
      std::string dir = base + "/Q" + std::to_string(static_cast<int>(mode)) + "-" +
                        std::to_string(threads) + "/";
      platform::MakeDirectories(dir);
      // The commit statistics keep running from one run to the next, so each run is the difference
      // of two readings, both taken before loading starts.
      QueueCommitStats before = GetQueueCommitStats();
      double written = WriteFiles(dir, files, threads);
      QueueCommitStats after = GetQueueCommitStats();
      uint64_t batches = after.batches - before.batches;
      // 20000 files in 400 batches print as 50.0. Without any batch the figure is 1.0, which also
      // avoids a division by zero.
      double per_batch = batches ? double(after.files - before.files) / batches : 1.0;
      int loaded = 0;
      double loads = LoadFiles(dir, threads, &loaded);
      std::printf("%-16s %7d %12.0f %10.1f %12.0f%s\n", ModeName(mode), threads, written, per_batch,
                  loads, loaded == files ? "" : "  (not all loaded)");
      if (getenv("BENCH_SPLIT")) {
        // This is writer time, not elapsed time: at 10000 files/s with 64 busy writers, a file
        // costs 100 us of the run but about 6400 us of writer time, waits included.
        std::printf("  per file: create %.0f us, commit %.0f us\n", g_create_ns / 1e3 / files,
                    g_commit_ns / 1e3 / files);
        // Sync and place are averages per batch, while the checkpoint time is the total of the
        // run.
        std::printf("  flusher per batch: sync %.0f us, place %.0f us; checkpoints %.0f ms\n",
                    batches ? (after.sync_ns - before.sync_ns) / 1e3 / batches : 0.0,
                    batches ? (after.place_ns - before.place_ns) / 1e3 / batches : 0.0,
                    (after.checkpoint_ns - before.checkpoint_ns) / 1e6);
      }
      // Cleared even when nothing was printed, and safe from late additions because WriteFiles has
      // joined its writers.
      g_create_ns = 0;
      g_commit_ns = 0;
      std::fflush(stdout);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  SaveUniqueId();
  // Only the directory named by the program itself is removed. One given as an argument stays,
  // without the run directories.
  if (argc <= 1) {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  return 0;
}
