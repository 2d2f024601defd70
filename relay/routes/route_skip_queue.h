// The per-thread list of queue entries that hold nothing for the route, so a long shared queue
// is not re-read on every pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace routes {

struct RouteSkipQueueEntry {
  uint32_t mark = 0;
  char name[81] = {};
};

// Owned by one route thread; no lock. capacity mirrors the element block's size in steps of 100.
struct RouteSkipQueue {
  std::vector<RouteSkipQueueEntry> elements;  // size() is the capacity, count the ones in use
  size_t count = 0;
  size_t sorted_count = 0;
  size_t capacity() const { return elements.size(); }
};

// Appends name marked; not searchable before the next SkipQSort. Names over 79 characters are
// not added.
void SkipQAdd(RouteSkipQueue& queue, std::string_view name);
// Binary search among the sorted elements; a hit is marked and returned, else null.
RouteSkipQueueEntry* SkipQFind(RouteSkipQueue& queue, std::string_view name);
void SkipQUnmarkAll(RouteSkipQueue& queue);
// Drops the unmarked elements and shrinks the block to count + 200 when more are free.
void SkipQClean(RouteSkipQueue& queue);
// Sorts every element and makes them all searchable.
void SkipQSort(RouteSkipQueue& queue);
void SkipQFree(RouteSkipQueue& queue);
// Byte-wise order of the names, as the sort and the search use it.
int CompareSkipQEntry(const RouteSkipQueueEntry& a, const RouteSkipQueueEntry& b);

}  // namespace routes
