// The process-wide unique-id counter behind queue file names, kept across restarts in UID.DAT,
// and the WAP push transaction counter.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/file_io.h"
#include "quendal/directories.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"

namespace {

// A restart continues 1000 ids past the stored value, and no id is handed out at or beyond
// recorded + kRestartGap, so every id a crashed run gave out lies below the next run's seed.
// While running, the value recorded is kReserve ahead of the counter and is moved on once half of
// that is used: the file (two syncs) is written every 50,000 ids, not every few hundred, and no
// writer waits for it unless a write falls that far behind.
constexpr uint32_t kRestartGap = 1000;
constexpr uint32_t kReserve = 100000;

struct UniqueIdState {
  std::mutex lock;
  std::condition_variable saved;
  bool seeded = false;
  uint32_t counter = 0;   // last id handed out
  uint32_t recorded = 0;  // value UID.DAT holds (as far as this process knows)
  bool saving = false;    // a write of UID.DAT is in progress outside the lock
};

UniqueIdState& State() {
  static auto* state = new UniqueIdState();
  return *state;
}

std::string UidFilePath() {
  return GetPrivateDataDirectory() + "UID.DAT";
}

bool ReadStoredId(uint32_t* value) {
  std::string data;
  if (!platform::ReadWholeFile(UidFilePath(), data, 4096) || data.size() < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  *value = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return true;
}

bool WriteStoredId(uint32_t value) {
  unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                        static_cast<unsigned char>(value >> 16),
                        static_cast<unsigned char>(value >> 24)};
  int error = 0;
  if (platform::WriteWholeFile(UidFilePath(), std::string_view(reinterpret_cast<char*>(b), 4), {},
                               &error))
    return true;
  DebugLogF("SaveUniqueId", "Error %d writing %s: %s", error, UidFilePath().c_str(),
            std::strerror(error));
  return false;
}

// Distance of id past base, in the counter's modulo-2^32 arithmetic.
uint32_t Ahead(uint32_t id, uint32_t base) {
  return id - base;
}

// id comes before limit (within half the counter's range).
bool Before(uint32_t id, uint32_t limit) {
  const uint32_t gap = Ahead(limit, id);
  return gap != 0 && gap < 0x80000000u;
}

// Records value with the lock given up for the write; one writer at a time, values only grow.
// When UID.DAT cannot be written the ids go on regardless (with a debug line): stalling every
// submission would be worse than the restart risk.
void RecordLocked(UniqueIdState& s, std::unique_lock<std::mutex>& held, uint32_t value) {
  s.saving = true;
  held.unlock();
  WriteStoredId(value);
  held.lock();
  s.saving = false;
  if (Ahead(value, s.recorded) < 0x80000000u) s.recorded = value;
  s.saved.notify_all();
}

}  // namespace

uint32_t GetNextUniqueId() {
  UniqueIdState& s = State();
  std::unique_lock<std::mutex> held(s.lock);
  if (!s.seeded) {
    uint32_t stored = 0;
    uint32_t seed =
        ReadStoredId(&stored) ? stored + kRestartGap : static_cast<uint32_t>(time(nullptr));
    s.seeded = true;
    s.counter = seed;
    s.recorded = seed - kRestartGap;  // nothing recorded for this run yet: others wait
    // The seed is on disk before it is used, or a crash now would hand it out again.
    RecordLocked(s, held, seed);
    return seed;
  }
  // Never run so far ahead of the record that a restart could land on an id given out.
  while (!Before(s.counter + 1, s.recorded + kRestartGap)) {
    if (s.saving) {
      s.saved.wait(held);
    } else {
      RecordLocked(s, held, s.counter + kReserve);
    }
  }
  uint32_t id = ++s.counter;
  if (!s.saving && !Before(id + kReserve / 2, s.recorded)) RecordLocked(s, held, id + kReserve);
  return id;
}

void SaveUniqueId() {
  UniqueIdState& s = State();
  std::unique_lock<std::mutex> held(s.lock);
  if (!s.seeded) return;
  s.saved.wait(held, [&] { return !s.saving; });
  uint32_t stored = 0;
  bool have = ReadStoredId(&stored);
  // The exact counter, not the value ahead of it: from here on ids stay within kRestartGap of it
  // until the next record moves on, so the restart's seed stays above each one.
  s.recorded = s.counter;
  if (have && stored == s.counter) return;
  RecordLocked(s, held, s.counter);
}

void ResetUniqueIdForTests() {
  UniqueIdState& s = State();
  std::unique_lock<std::mutex> held(s.lock);
  s.saved.wait(held, [&] { return !s.saving; });
  s.seeded = false;
  s.counter = 0;
  s.recorded = 0;
}

uint8_t NextPushTransactionId() {
  static std::mutex lock;
  static bool seeded = false;
  static uint8_t value = 0;
  std::lock_guard<std::mutex> held(lock);
  if (!seeded) {
    seeded = true;
    value = static_cast<uint8_t>(time(nullptr) & 0xFF);
    return value;
  }
  return ++value;
}
