// Heap blocks with zero-filled slack and the live-block count.
#include "runtime/heap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/debug_log.h"
#include "runtime/settings_record.h"

namespace {

// Each allocation is laid out as header, requested bytes, then slack, and callers hold only the
// address just past the header. GWrealloc and GWfree step back to that header, so they accept only
// pointers from GWmalloc or GWrealloc. A resize leaves the live count unchanged.
constexpr size_t kSlack = 64;

// Kept in front of each block so a resize knows how much of the new block is growth.
struct alignas(std::max_align_t) BlockHeader {
  size_t usable;  // requested size + slack
};

std::atomic<uint32_t> g_live_blocks{0};

BlockHeader* HeaderOf(void* block) {
  return static_cast<BlockHeader*>(block) - 1;
}

bool TotalSize(size_t size, size_t* total) {
  // Tested by subtraction, because the sum itself could wrap to a small total and allocate too
  // little.
  if (size > SIZE_MAX - kSlack - sizeof(BlockHeader)) return false;
  *total = sizeof(BlockHeader) + size + kSlack;
  return true;
}

void LogBlockCount(const char* tag) {
  if (Settings().debug2) DebugLogF(tag, "Memory blocks = %u", g_live_blocks.load());
}

}  // namespace

void* GWmalloc(size_t size) {
  size_t total = 0;
  void* raw = TotalSize(size, &total) ? std::calloc(1, total) : nullptr;
  void* block = nullptr;
  if (raw) {
    auto* header = static_cast<BlockHeader*>(raw);
    header->usable = size + kSlack;
    block = header + 1;
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
  }
  LogBlockCount("GWmalloc");
  return block;
}

void* GWrealloc(void* block, size_t size) {
  if (!block) return nullptr;
  size_t total = 0;
  if (!TotalSize(size, &total)) return nullptr;
  // Read before realloc, which may free the old block along with its header.
  size_t old_usable = HeaderOf(block)->usable;
  void* raw = std::realloc(HeaderOf(block), total);
  if (!raw) return nullptr;
  auto* header = static_cast<BlockHeader*>(raw);
  size_t new_usable = size + kSlack;
  if (new_usable > old_usable) {
    // realloc leaves growth uninitialised. From 100 to 150 bytes, usable goes from 164 to 214, so
    // bytes 164 to 213 are cleared.
    std::memset(reinterpret_cast<char*>(header + 1) + old_usable, 0, new_usable - old_usable);
  }
  header->usable = new_usable;
  return header + 1;
}

int GWfree(void* block) {
  int ok = 0;
  if (block) {
    std::free(HeaderOf(block));
    uint32_t count = g_live_blocks.load(std::memory_order_relaxed);
    // Stops at zero, so the unsigned count cannot wrap.
    while (count > 0 &&
           !g_live_blocks.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
    ok = 1;
  } else {
    DebugLog("GWfree", "Error");
  }
  LogBlockCount("GWfree");
  return ok;
}

uint32_t GetLiveBlockCount() {
  return g_live_blocks.load(std::memory_order_relaxed);
}
