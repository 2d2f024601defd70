// Bulk job expansion into the outbound queue with back-pressure, and the release of the delay
// queue's due minutes.
#include "gateway/common/bulk_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/unique_fd.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/file_routines.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"

namespace {

constexpr char kBulkTag[] = "ThreadProcessBulkQ";
constexpr char kDelayTag[] = "ThreadProcessDelayQ";
constexpr int kMaxTemplates = 100;
constexpr int kMaxSweeps = 20;
constexpr size_t kMaxBlockSize = size_t{256} << 20;
constexpr size_t kMaxTemplateSize = size_t{1} << 20;

std::atomic<int> g_pause_ms{1000};
std::atomic<int (*)(const std::string&)> g_write_fault{nullptr};
std::atomic<int> g_crash_step{0};

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int Number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// yyyymmddhhmm as one comparable number.
long long MinuteKey(int year, int month, int day, int hour, int minute) {
  return ((((static_cast<long long>(year) * 100 + month) * 100 + day) * 100 + hour) * 100) + minute;
}

long long MinuteKey(const platform::LocalTime& t) {
  return MinuteKey(t.year, t.month, t.day, t.hour, t.minute);
}

// A queue file name of a block line: one name inside the queue subdirectory.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// The queue files of one block, committed together: each goes to the flusher at once, so the
// block waits for a few batches rather than a sync per file, and for all of them before the
// block that names them is rewritten. A bounded number is in flight, each holding a descriptor.
class BlockCommits {
 public:
  ~BlockCommits() { WaitForAll(); }

  // Hands the file over; *ok is set once it is durable and in place or has failed. ok must stay
  // where it is until WaitForAll returns.
  void Commit(PendingQueueFile&& file, std::string_view content, bool* ok) {
    std::shared_ptr<State> state = state_;
    {
      std::unique_lock<std::mutex> held(state->lock);
      state->changed.wait(held, [&] { return state->outstanding < kMaxOutstanding; });
      ++state->outstanding;
    }
    CommitQueueFileAsync(std::move(file), content, [state, ok](bool result) {
      std::lock_guard<std::mutex> held(state->lock);
      *ok = result;
      --state->outstanding;
      state->changed.notify_all();
    });
  }

  void WaitForAll() {
    std::unique_lock<std::mutex> held(state_->lock);
    state_->changed.wait(held, [&] { return state_->outstanding == 0; });
  }

 private:
  static constexpr int kMaxOutstanding = 256;
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    int outstanding = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// False while the job's delay flag names a later minute; a due flag is deleted.
bool IsJobDue(const std::string& job, const platform::LocalTime& now) {
  for (const platform::DirEntry& e : platform::ListDirectory(job, "QDelay-*.FLG")) {
    if (e.is_dir || e.name.size() < 19) continue;
    std::string_view stamp = std::string_view(e.name).substr(7, 12);
    if (e.name.compare(0, 7, "QDelay-") != 0 || !AllDigits(stamp)) continue;
    long long due = MinuteKey(Number(stamp.substr(0, 4)), Number(stamp.substr(4, 2)),
                              Number(stamp.substr(6, 2)), Number(stamp.substr(8, 2)),
                              Number(stamp.substr(10, 2)));
    if (due > MinuteKey(now)) return false;
    ::unlink((job + e.name).c_str());
  }
  return true;
}

// Waits while the block's queue subdirectory holds half of MaxQDirEntries or more.
void WaitForQueueToDrain(const std::string& directory) {
  const uint32_t threshold = std::max<uint32_t>(MaxQDirEntries() / 2, 2);
  bool waited = false;
  while (!IsStopping() && static_cast<uint32_t>(CountFiles(directory + "*.REQ")) >= threshold) {
    if (!waited) DebugLogF(kBulkTag, "Waiting on q directory %s", directory.c_str());
    waited = true;
    SleepUnlessStopping(g_pause_ms.load());
  }
  if (waited) DebugLog(kBulkTag, "Done waiting on q directory");
}

// A kept line of a multi-segment message whose first segments are queued starts with the number
// of the next template to write and a "/", which no queue file name holds; a retry resumes there,
// so no segment is written twice (the files already written may have been sent in the meantime).
size_t TakeResumePoint(std::string_view& line) {
  size_t digits = 0;
  while (digits < line.size() && digits < 4 && isdigit(static_cast<unsigned char>(line[digits])))
    ++digits;
  if (digits == 0 || digits >= line.size() || line[digits] != '/') return 0;
  const size_t next = static_cast<size_t>(Number(line.substr(0, digits)));
  line.remove_prefix(digits + 1);
  return next > 0 ? next - 1 : 0;
}

// A block is expanded into a staging folder of the job that no interface thread walks; once its
// files are durable, the lines still to do are written to the block's marker, and only then do
// the files move into a queue subdirectory. So a crash never leaves shown files whose block
// still names them: before the marker the staging folder is dropped and the block expanded
// again; with it the block is rewritten and the remaining moves made, each file once.
std::string StagingOf(const std::string& job, const std::string& block_name) {
  return job + block_name.substr(0, block_name.rfind('.')) + ".EXP/";
}
std::string MarkerOf(const std::string& job, const std::string& block_name) {
  return job + block_name.substr(0, block_name.rfind('.')) + ".END";
}

void CrashIfAt(BulkCrashStep step) {
  if (g_crash_step.load() == static_cast<int>(step)) ::_exit(86);
}

// Completes a block whose marker is written: the block takes the marker's lines (or goes), the
// staged files move into a new queue subdirectory, and the marker goes last. Safe to run again
// after a crash at any step. The subdirectory the files went to, or empty.
std::string FinishBlock(const std::string& job, const std::string& block_name) {
  const std::string marker = MarkerOf(job, block_name);
  const std::string block_path = job + block_name;
  std::string kept;
  if (!platform::ReadWholeFile(marker, kept, kMaxBlockSize)) {
    DebugLogF(kBulkTag, "Error %d reading %s", errno, marker.c_str());
    return std::string();
  }
  if (kept.empty()) {
    if (::unlink(block_path.c_str()) == 0) platform::SyncDirectory(job);
  } else if (!platform::WriteWholeFile(block_path, kept)) {
    DebugLogF(kBulkTag, "Error %d writing %s", errno, block_path.c_str());
    return std::string();
  }
  CrashIfAt(BulkCrashStep::kBlockRewritten);
  const std::string staging = StagingOf(job, block_name);
  std::vector<platform::DirEntry> files = platform::ListDirectory(staging, "*");
  std::string queue;
  bool all_moved = true;
  for (const platform::DirEntry& e : files) {
    if (e.is_dir) continue;
    if (queue.empty()) {
      char subdirectory[16];
      std::snprintf(subdirectory, sizeof subdirectory, "####%04X", GetNextUniqueId() & 0xFFFF);
      queue = GetQueueDirectory("", subdirectory, 0, nullptr);
      if (!platform::MakeDirectories(queue)) {
        DebugLogF(kBulkTag, "Error %d creating %s", errno, queue.c_str());
        return std::string();
      }
    }
    int error = 0;
    if (platform::MoveFileNoReplace(staging + e.name, queue + e.name, &error)) {
      IncrementStatsCounter(kCounterSmsQSize, 1);
      CrashIfAt(BulkCrashStep::kFileMoved);
    } else {
      // Stays staged under the marker and moves at the next pass.
      all_moved = false;
      DebugLogF(kBulkTag, "Error %d moving %s%s to %s: %s", error, staging.c_str(),
                e.name.c_str(), queue.c_str(), strerror(error));
    }
  }
  if (!queue.empty()) platform::SyncDirectory(queue);
  if (all_moved) {
    ::rmdir(staging.c_str());
    if (::unlink(marker.c_str()) == 0) platform::SyncDirectory(job);
  }
  return queue;
}

// Expands one recipient block. A line whose files could not all be created stays in the block
// for the next pass, marked with the first template still to write; the block goes once every
// line is queued.
void ExpandBlock(const std::string& job, const std::string& block_name,
                 const std::vector<std::string>& templates) {
  const std::string block_path = job + block_name;
  std::string block;
  if (platform::StatPath(MarkerOf(job, block_name)).exists) return;  // its moves still wait
  if (!platform::ReadWholeFile(block_path, block, kMaxBlockSize)) return;
  // Left by a pass that ended before its marker: none of its files was shown.
  const std::string staging = StagingOf(job, block_name);
  DeleteDirectoryTree(staging);
  if (!platform::MakeDirectories(staging)) {
    DebugLogF(kBulkTag, "Error %d creating %s", errno, staging.c_str());
    return;
  }
  // A line and how far it got: its files up to stop were handed to the commit (a name the block
  // gives twice is queued once), and a commit that failed brings the retry back to it.
  struct Line {
    std::string_view text;
    size_t stop = 0;
  };
  struct Written {
    size_t line = 0;
    size_t k = 0;
    std::string path;
    bool ok = false;
  };
  std::vector<Line> lines;
  std::deque<Written> written;
  BlockCommits commits;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find_first_of(std::string_view("\r\n\0", 3), pos);
    if (end == std::string::npos) end = block.size();
    std::string_view line = std::string_view(block).substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && isspace(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
    const size_t first = TakeResumePoint(line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    std::string_view recipient = line.substr(eq + 1);
    while (!recipient.empty() && isspace(static_cast<unsigned char>(recipient.front()))) {
      recipient.remove_prefix(1);
    }
    std::string_view route;
    if (size_t semi = recipient.find(';'); semi != std::string_view::npos) {
      route = recipient.substr(semi + 1);
      recipient = recipient.substr(0, semi);
    }
    if (!IsPlainFileName(name)) {
      DebugLogF(kBulkTag, "Ignoring block line with file name %.*s in %s",
                static_cast<int>(name.size()), name.data(), block_path.c_str());
      continue;
    }
    // Segments go in order and a failure stops the line, so what is queued is a prefix of the
    // templates and the retry goes on from the failed one. (A commit failing on the disk after
    // later segments of its line went in takes those back out of the staging folder.)
    size_t k = first;
    for (; k < templates.size(); ++k) {
      std::string file(name);
      const std::string counter = std::to_string(k + 1);
      for (size_t at = file.find("@@CTR@@"); at != std::string::npos;
           at = file.find("@@CTR@@", at + counter.size())) {
        file.replace(at, 7, counter);
      }
      std::string content = templates[k];
      AppendQueueFileLine(content, "PhoneNumber", recipient);
      if (!route.empty()) AppendQueueFileLine(content, "SMSCRoute", route);
      int (*fault)(const std::string&) = g_write_fault.load();
      int error = fault ? fault(staging + file) : 0;
      PendingQueueFile pending;
      if (error == 0) pending = CreateNamedQueueFile(staging + file, false, &error);
      if (pending.valid()) {
        written.push_back({lines.size(), k, pending.path(), false});
        commits.Commit(std::move(pending), content, &written.back().ok);
      } else if (error != EEXIST) {
        DebugLogF(kBulkTag, "Error %d creating %s%s: %s", error, staging.c_str(), file.c_str(),
                  strerror(error));
        break;
      }
    }
    lines.push_back({line, k});
  }
  // The queue files must survive a crash before the block that names them is gone.
  commits.WaitForAll();
  for (const Written& w : written) {
    if (!w.ok) lines[w.line].stop = std::min(lines[w.line].stop, w.k);
  }
  bool any_staged = false;
  for (const Written& w : written) {
    if (!w.ok) continue;
    if (w.k < lines[w.line].stop)
      any_staged = true;
    else
      ::unlink(w.path.c_str());  // written again by the retry of its line
  }
  std::string kept;
  for (const Line& line : lines) {
    if (line.stop >= templates.size()) continue;
    if (line.stop > 0) kept += std::to_string(line.stop + 1) + "/";
    kept.append(line.text);
    kept += "\r\n";
  }
  if (!any_staged) {
    ::rmdir(staging.c_str());
    if (kept.empty()) {
      ::unlink(block_path.c_str());
    } else {
      platform::WriteWholeFile(block_path, kept);
    }
    return;
  }
  // The staged files are durable on their own before the marker says they are complete, as the
  // journal that holds them names them at their staging paths, which the moves leave.
  CheckpointQueueJournal();
  CrashIfAt(BulkCrashStep::kFilesStaged);
  if (!platform::WriteWholeFile(MarkerOf(job, block_name), kept)) {
    DebugLogF(kBulkTag, "Error %d writing %s", errno, MarkerOf(job, block_name).c_str());
    return;
  }
  CrashIfAt(BulkCrashStep::kMarkerWritten);
  const std::string shown = FinishBlock(job, block_name);
  if (!shown.empty()) WaitForQueueToDrain(shown);
}

void ProcessJob(const std::string& job, const platform::LocalTime& now) {
  if (!FileExists(job + "R*.BLK") && !FileExists(job + "R*.END")) return;
  if (!IsJobDue(job, now)) return;

  const std::string lock_path = job + "LOCK.LCK";
  {
    platform::UniqueFd created(
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::kFileMode));
  }
  platform::UniqueFd lock = platform::ClaimQueueFile(lock_path);
  if (!lock) return;  // another expander works on the job

  std::vector<std::string> templates;
  for (int n = 1; n <= kMaxTemplates; ++n) {
    std::string path = job + "M" + std::to_string(n) + ".REQ";
    if (!platform::StatPath(path).exists) break;
    std::string text;
    if (!platform::ReadWholeFile(path, text, kMaxTemplateSize)) {
      DebugLogF(kBulkTag, "Error %d reading %s", errno, path.c_str());
      continue;
    }
    templates.push_back(std::move(text));
  }

  // Blocks a crash or a failed move left between their marker and their last move.
  for (const platform::DirEntry& m : platform::ListDirectory(job, "R*.END")) {
    if (m.is_dir || m.name == ".") continue;
    const std::string shown = FinishBlock(job, m.name.substr(0, m.name.rfind('.')) + ".BLK");
    if (!shown.empty()) WaitForQueueToDrain(shown);
  }

  bool finished = templates.empty();
  for (int sweep = 0; !finished && sweep < kMaxSweeps && !IsStopping(); ++sweep) {
    std::vector<platform::DirEntry> blocks = platform::ListDirectory(job, "R*.BLK");
    bool any = false;
    for (const platform::DirEntry& b : blocks) {
      if (b.is_dir || b.name == ".") continue;
      any = true;
      ExpandBlock(job, b.name, templates);
      if (IsStopping()) break;
    }
    if (!any) break;
  }
  const std::string build_lock = job + "BUILD.LCK";
  if (FileExists(build_lock)) platform::TryDeleteIfUnused(build_lock);
  if (!finished) {
    finished = !FileExists(build_lock) && !FileExists(job + "R*.BLK") &&
               !FileExists(job + "R*.END");
  }
  ::unlink(lock_path.c_str());
  lock.reset();
  if (finished) DeleteDirectoryTree(job);
}

// Moves the files of one directory of a due minute into target, never over an existing file.
void ReleaseFiles(const std::string& from, const std::string& target) {
  bool target_ready = false;
  for (const platform::DirEntry& e : platform::ListDirectory(from, "*")) {
    if (e.is_dir || e.name == ".") continue;
    if (!target_ready) target_ready = platform::MakeDirectories(target);
    int error = 0;
    if (platform::MoveFileNoReplace(from + e.name, target + e.name, &error)) {
      IncrementStatsCounter(kCounterSmsQSize, 1);
    } else {
      // Left in place and tried again at the next pass.
      DebugLogF(kDelayTag, "Error %d moving %s%s to %s: %s", error, from.c_str(), e.name.c_str(),
                target.c_str(), strerror(error));
    }
  }
}

}  // namespace

void ProcessBulkQueuePass(const platform::LocalTime& now) {
  const std::string bulk = GetBulkQueueDirectory();
  for (const platform::DirEntry& e : platform::ListDirectory(bulk, "*")) {
    if (IsStopping()) return;
    if (!e.is_dir || e.name == ".") continue;
    ProcessJob(bulk + e.name + "/", now);
  }
}

void ProcessDelayQueuePass(const platform::LocalTime& now) {
  const std::string delay = GetQueueDirectory("", "DELAYQ", 0, nullptr);
  const std::string outbound = GetQueueDirectory("", "", 0, nullptr);
  const long long now_key = MinuteKey(now);
  for (const platform::DirEntry& day : platform::ListDirectory(delay, "*")) {
    if (!day.is_dir || day.name.size() != 8 || !AllDigits(day.name)) continue;
    const std::string_view d = day.name;
    const int year = Number(d.substr(0, 4));
    const int month = Number(d.substr(4, 2));
    const int mday = Number(d.substr(6, 2));
    if (MinuteKey(year, month, mday, 0, 0) > MinuteKey(now.year, now.month, now.day, 0, 0)) {
      continue;
    }
    const std::string day_dir = delay + day.name + "/";
    for (const platform::DirEntry& minute : platform::ListDirectory(day_dir, "*")) {
      if (!minute.is_dir || minute.name.size() <= 3 || minute.name == "." ||
          !AllDigits(std::string_view(minute.name).substr(0, 4))) {
        continue;
      }
      const std::string_view m = minute.name;
      // The whole date takes part, so a minute left from an earlier month is due as well.
      if (MinuteKey(year, month, mday, Number(m.substr(0, 2)), Number(m.substr(2, 2))) > now_key) {
        continue;
      }
      const std::string minute_dir = day_dir + minute.name + "/";
      for (const platform::DirEntry& e : platform::ListDirectory(minute_dir, "*")) {
        if (!e.is_dir) continue;
        if (e.name == ".") {
          ReleaseFiles(minute_dir, outbound);
        } else {
          const std::string sub = minute_dir + e.name + "/";
          ReleaseFiles(sub, outbound + e.name + "/");
          ::rmdir(sub.c_str());
        }
      }
      ::rmdir(minute_dir.c_str());
    }
    ::rmdir(day_dir.c_str());
  }
}

void ThreadProcessBulkQ() {
  while (!IsStopping()) {
    ProcessBulkQueuePass(platform::LocalTimeNow());
    SleepUnlessStopping(g_pause_ms.load());
  }
}

void ThreadProcessDelayQ() {
  while (!IsStopping()) {
    ProcessDelayQueuePass(platform::LocalTimeNow());
    SleepUnlessStopping(g_pause_ms.load());
  }
}

void SetBulkQueuePauseForTests(int milliseconds) {
  g_pause_ms = milliseconds;
}

void SetBulkQueueWriteFaultForTests(int (*fault)(const std::string& path)) {
  g_write_fault = fault;
}

void SetBulkQueueCrashStepForTests(BulkCrashStep step) {
  g_crash_step = static_cast<int>(step);
}
