// The one append step of the message logs, with the thread's hold of its lines.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "logs/held_log_lines.h"
#include "logs/log_append_internal.h"
#include "platform/clock.h"

namespace {

// Bounds of a hold: a reader of the file sees the lines of a busy thread at most this late, and
// a crash loses at most this many.
constexpr size_t kMaxHeldBytes = 64 * 1024;
constexpr size_t kMaxHeldLines = 128;
constexpr uint64_t kMaxHeldMs = 20;

// The held lines of one log, all for one of its files.
struct HeldFile {
  LogFileWriter writer = nullptr;
  int year = 0;
  int month = 0;
  int day = 0;
  std::string account;
  std::string text;
  size_t lines = 0;
};

struct HeldLines {
  int depth = 0;
  std::vector<HeldFile> files;  // one per log, kept with its room for the next batch
  size_t bytes = 0;
  size_t lines = 0;
  uint64_t since_ms = 0;  // when the oldest held line came
};

thread_local HeldLines t_held;

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t NowMs() {
  uint64_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : platform::SteadyMillis();
}

bool IsFileOf(const HeldFile& file, const LogFileKey& key) {
  return file.year == key.year && file.month == key.month && file.day == key.day &&
         file.account == key.account;
}

void WriteHeldFile(HeldLines& held, HeldFile& file) {
  if (file.text.empty()) return;
  held.bytes -= file.text.size();
  held.lines -= file.lines;
  file.lines = 0;
  file.writer(LogFileKey{file.year, file.month, file.day, file.account}, file.text);
  file.text.clear();
}

void WriteAllHeld(HeldLines& held) {
  for (HeldFile& file : held.files) WriteHeldFile(held, file);
}

}  // namespace

void AppendLogLines(LogFileWriter writer, const LogFileKey& key, std::string_view text,
                    bool may_hold) {
  HeldLines& held = t_held;
  if (held.depth == 0) {
    writer(key, text);
    return;
  }
  if (text.empty()) return;
  HeldFile* file = nullptr;
  for (HeldFile& f : held.files) {
    if (f.writer == writer) {
      file = &f;
      break;
    }
  }
  if (!file) {
    file = &held.files.emplace_back();
    file->writer = writer;
  }
  // A line for another file of the log, or one that may not wait, comes after what is held.
  if (!may_hold || !IsFileOf(*file, key)) WriteHeldFile(held, *file);
  if (!may_hold) {
    writer(key, text);
    return;
  }
  if (file->text.empty()) {
    file->year = key.year;
    file->month = key.month;
    file->day = key.day;
    file->account.assign(key.account);
  }
  const uint64_t now = NowMs();
  if (held.bytes == 0) held.since_ms = now;
  file->text.append(text);
  ++file->lines;
  held.bytes += text.size();
  ++held.lines;
  if (held.bytes >= kMaxHeldBytes || held.lines >= kMaxHeldLines ||
      now - held.since_ms >= kMaxHeldMs)
    WriteAllHeld(held);
}

HeldLogLines::HeldLogLines() {
  ++t_held.depth;
}

HeldLogLines::~HeldLogLines() {
  HeldLines& held = t_held;
  if (--held.depth == 0) WriteAllHeld(held);
}

void WriteHeldLogLines() {
  HeldLines& held = t_held;
  if (held.bytes > 0) WriteAllHeld(held);
}

void SetHeldLogLinesClockForTests(uint64_t (*now_ms)()) {
  g_clock.store(now_ms, std::memory_order_relaxed);
}
