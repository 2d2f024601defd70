// Thread slots and the running-thread counter.
#include "runtime/thread_registry.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <mutex>

#include "runtime/debug_log.h"
#include "runtime/settings_record.h"

namespace {

// The id says whether a slot is taken. It is set under the lock but cleared without it, which is
// why it is atomic.
struct ThreadSlot {
  std::atomic<uint64_t> thread_id{0};  // 0 = free
  char description[124] = {};
};

// Guards the search for a free slot and the running count, two separate tallies: a counted thread
// need not hold a slot.
std::mutex g_registry_lock;
std::array<ThreadSlot, kThreadRegistrySize> g_slots;
uint32_t g_running_threads = 0;

// Slot ids are the pthread ids plus one, so no live thread has id 0.
uint64_t CurrentThreadId() {
  return static_cast<uint64_t>(pthread_self()) + 1;
}

// The calling thread's slot number, cached because every debug line asks for it.
thread_local uint32_t t_thread_number = 0;

}  // namespace

void ThreadStarted() {
  std::lock_guard<std::mutex> lock(g_registry_lock);
  ++g_running_threads;
}

void ThreadEnded() {
  std::lock_guard<std::mutex> lock(g_registry_lock);
  // The count is unsigned, so an unmatched call at 0 would otherwise wrap it to 4294967295.
  if (g_running_threads > 0) --g_running_threads;
}

uint32_t GetRunningThreadCount() {
  std::lock_guard<std::mutex> lock(g_registry_lock);
  return g_running_threads;
}

// A thread must release its number before it asks for another, because only the latest one is
// remembered.
uint32_t AssignThreadNumber(std::string_view description) {
  uint64_t id = CurrentThreadId();
  int index = -1;
  {
    std::lock_guard<std::mutex> lock(g_registry_lock);
    // The lowest free slot wins, so numbers are reused: with indexes 0 and 2 taken, the next
    // thread gets index 1 and number 2.
    for (int i = 0; i < kThreadRegistrySize; ++i) {
      if (g_slots[i].thread_id.load(std::memory_order_relaxed) == 0) {
        g_slots[i].thread_id.store(id, std::memory_order_release);
        index = i;
        break;
      }
    }
  }
  if (index < 0) return 0;
  ThreadSlot& slot = g_slots[index];
  // At most 99 characters and the terminator are written, which fits the 124-byte field.
  size_t n = std::min<size_t>(description.size(), 99);
  description.copy(slot.description, n);
  slot.description[n] = '\0';
  t_thread_number = static_cast<uint32_t>(index + 1);
  if (Settings().debug2) DebugLog("AssignThreadNumber", slot.description);
  return t_thread_number;
}

uint32_t ReleaseThreadNumber() {
  uint32_t number = t_thread_number;
  if (number == 0) return 0;
  ThreadSlot& slot = g_slots[number - 1];
  if (Settings().debug2) DebugLog("ReleaseThreadNumber", slot.description);
  t_thread_number = 0;
  // Cleared last: once the id is 0 another thread may claim the slot and overwrite its
  // description, which the debug line above still reads.
  slot.thread_id.store(0, std::memory_order_release);
  return number;
}

uint32_t GetThreadNumber() {
  return t_thread_number;
}

std::string GetThreadDescription() {
  uint32_t number = t_thread_number;
  if (number == 0) return "";
  return g_slots[number - 1].description;
}

const char* GetSlotDescription(uint32_t number) {
  if (number == 0 || number > static_cast<uint32_t>(kThreadRegistrySize)) return "";
  return g_slots[number - 1].description;
}

void ResetThreadRegistry() {
  std::lock_guard<std::mutex> lock(g_registry_lock);
  for (auto& slot : g_slots) {
    slot.thread_id.store(0, std::memory_order_relaxed);
    slot.description[0] = '\0';
  }
  g_running_threads = 0;
  // This resets the cached number of the calling thread only; other threads would keep numbers of
  // slots now free.
  t_thread_number = 0;
}
