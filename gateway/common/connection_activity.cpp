// The connection activity table: one entry per socket under one lock, each call a single step.
#include "gateway/common/connection_activity.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "gateway/common/send_pacing.h"
#include "runtime/debug_log.h"

namespace {

// The value kept per socket. RegisterConnection overwrites the zero tick under the same lock that
// inserted the entry, so readers don't see it.
struct ConnectionActivity {
  uint32_t last_tick = 0;
  // Stays set until UnregisterConnection drops the entry; registering the same number again
  // refreshes only the tick.
  bool close_requested = false;
};

std::mutex g_lock;
std::unordered_map<int, ConnectionActivity>& Table() {
  static std::unordered_map<int, ConnectionActivity> table;
  return table;
}

}  // namespace

bool RegisterConnection(int socket) {
  const uint32_t now = CurrentTickMs();
  std::lock_guard<std::mutex> lock(g_lock);
  // Inserting a new socket may allocate; if that throws, the table is left as it was.
  try {
    // A socket number handed out again by accept keeps one entry.
    Table()[socket].last_tick = now;
  } catch (const std::bad_alloc&) {
    DebugLogF("RegisterConnection", "Out of memory for socket %d", socket);
    return false;
  }
  return true;
}

void TouchConnection(int socket) {
  const uint32_t now = CurrentTickMs();
  std::lock_guard<std::mutex> lock(g_lock);
  // A lookup instead of operator[], so activity reported after UnregisterConnection can't bring
  // the entry back.
  if (auto it = Table().find(socket); it != Table().end()) it->second.last_tick = now;
}

void MarkConnectionClosed(int socket) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (auto it = Table().find(socket); it != Table().end()) it->second.close_requested = true;
}

uint32_t GetConnectionLastActivity(int socket) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = Table().find(socket);
  return it == Table().end() ? 0 : it->second.last_tick;
}

bool IsConnectionClosed(int socket) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = Table().find(socket);
  return it != Table().end() && it->second.close_requested;
}

void UnregisterConnection(int socket) {
  // decltype doesn't run the call, so no lock is needed yet. For an unknown socket the node stays
  // empty.
  decltype(Table().extract(socket)) node;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    node = Table().extract(socket);
  }
  // The node is freed here, after the lock.
}

// A close only sets the flag: the tick keeps its last value and the entry remains until
// UnregisterConnection.
extern "C" void SmppServerActivityCallback(int socket, int closed) {
  if (closed != 0) {
    MarkConnectionClosed(socket);
  } else {
    TouchConnection(socket);
  }
}
