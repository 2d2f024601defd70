// The route skip queue: a sorted array of entry names searched by binary search.
#include "relay/routes/route_skip_queue.h"

#include <algorithm>
#include <cstring>

#include "relay/routes/route_services.h"

namespace routes {
namespace {

// Keeps the names a route thread may pass over, in one block whose first sorted_count elements are
// in order and searchable. SkipQAdd appends behind that part, so new names are found only after
// SkipQSort. A pass calls SkipQUnmarkAll, lets SkipQFind and SkipQAdd mark what it meets, then
// SkipQClean and SkipQSort, in that order.
constexpr size_t kMaxName = 79;
constexpr size_t kGrowStep = 100;
constexpr size_t kSpare = 200;

void LogSize(const char* tag, const RouteSkipQueue& queue) {
  RouteDebugF(tag, "Debug:  SkipQSize = %zu, SkipQCount = %zu", queue.capacity(), queue.count);
}

// Resizes the block; on failure the queue becomes empty, as a failed reallocation leaves it.
bool Resize(RouteSkipQueue& queue, size_t capacity) {
  try {
    // Both calls may move the block, so a pointer returned by SkipQFind does not outlive an add or
    // a clean.
    queue.elements.resize(capacity);
    queue.elements.shrink_to_fit();
    return true;
  } catch (const std::bad_alloc&) {
    SkipQFree(queue);
    return false;
  }
}

}  // namespace

int CompareSkipQEntry(const RouteSkipQueueEntry& a, const RouteSkipQueueEntry& b) {
  return std::strcmp(a.name, b.name);
}

void SkipQAdd(RouteSkipQueue& queue, std::string_view name) {
  if (name.size() > kMaxName) return;
  if (queue.elements.empty()) {
    if (!Resize(queue, kGrowStep)) return;
    queue.count = 0;
  }
  // Growth is by 100 elements: the 101st name takes the capacity from 100 to 200.
  if (queue.count + 1 > queue.capacity()) {
    if (!Resize(queue, queue.capacity() + kGrowStep)) return;
    LogSize("SkipQAdd", queue);
  }
  RouteSkipQueueEntry& e = queue.elements[queue.count];
  std::memset(e.name, 0, sizeof e.name);
  std::memcpy(e.name, name.data(), name.size());
  e.mark = 1;
  ++queue.count;
}

RouteSkipQueueEntry* SkipQFind(RouteSkipQueue& queue, std::string_view name) {
  if (queue.elements.empty() || name.size() > kMaxName) return nullptr;
  RouteSkipQueueEntry key;
  // The key's name starts zero-filled and the length is at most 79, so the copy stays terminated
  // for strcmp.
  std::memcpy(key.name, name.data(), name.size());
  auto begin = queue.elements.begin();
  auto end = begin + static_cast<std::ptrdiff_t>(queue.sorted_count);
  auto it = std::lower_bound(
      begin, end, key, [](const auto& a, const auto& b) { return CompareSkipQEntry(a, b) < 0; });
  if (it == end || CompareSkipQEntry(*it, key) != 0) return nullptr;
  it->mark = 1;
  return &*it;
}

void SkipQUnmarkAll(RouteSkipQueue& queue) {
  for (size_t i = 0; i < queue.count; ++i) queue.elements[i].mark = 0;
}

void SkipQClean(RouteSkipQueue& queue) {
  size_t kept = 0;
  for (size_t i = 0; i < queue.count; ++i)
    if (queue.elements[i].mark) {
      // Kept elements slide down in their old order. Unsorted ones can land below sorted_count,
      // which is why SkipQSort has to run before the next search.
      if (kept != i) queue.elements[kept] = queue.elements[i];
      ++kept;
    }
  queue.count = kept;
  if (queue.sorted_count > kept) queue.sorted_count = kept;
  // With 50 names left, a block of 300 shrinks to 250, while one of 200 stays.
  if (queue.capacity() > queue.count + kSpare) {
    if (!Resize(queue, queue.count + kSpare)) return;
    LogSize("SkipQClean", queue);
  }
}

void SkipQSort(RouteSkipQueue& queue) {
  queue.sorted_count = queue.count;
  if (queue.elements.empty() || queue.count == 0) return;
  std::stable_sort(queue.elements.begin(),
                   queue.elements.begin() + static_cast<std::ptrdiff_t>(queue.count),
                   [](const auto& a, const auto& b) { return CompareSkipQEntry(a, b) < 0; });
}

void SkipQFree(RouteSkipQueue& queue) {
  queue.elements.clear();
  queue.elements.shrink_to_fit();
  queue.count = 0;
  queue.sorted_count = 0;
}

}  // namespace routes
