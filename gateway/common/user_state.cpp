// The per-account state list: lock-free lookups, creation serialised by the cache lock.
#include "gateway/common/user_state.h"

#include <strings.h>

#include <new>

#include "runtime/debug_log.h"

namespace {

// States are only ever added at the head and never removed, so a reader that loaded the head
// can walk the list without a lock.
std::atomic<UserState*> g_head{nullptr};
std::mutex g_cache_lock;

std::string_view CutName(std::string_view name) {
  return name.substr(0, kUserStateNameWidth);
}

UserState* Find(std::string_view name) {
  name = CutName(name);
  for (UserState* state = g_head.load(std::memory_order_acquire); state; state = state->next) {
    const std::string& key = state->account_name;
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return state;
    }
  }
  return nullptr;
}

}  // namespace

UserState::UserState(std::string_view name, UserState* older)
    : account_name(CutName(name)), next(older) {}

UserState* user_state_internal::Head() {
  return g_head.load(std::memory_order_acquire);
}

UserState* FindUserState(std::string_view account_name) {
  return Find(account_name);
}

UserState* AcquireUserState(std::string_view account_name) {
  UserState* state = Find(account_name);
  if (!state) {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    state = Find(account_name);
    if (!state) {
      // Never freed: holders keep the pointer for as long as the process runs.
      try {
        state = new UserState(account_name, g_head.load(std::memory_order_relaxed));
      } catch (const std::bad_alloc&) {
        state = nullptr;
      }
      if (!state) {
        DebugLog("AcquireUserState", "Out of memory");
        return nullptr;
      }
      g_head.store(state, std::memory_order_release);
    }
  }
  state->reference_count.fetch_add(1, std::memory_order_relaxed);
  return state;
}

void ReleaseUserState(UserState* state) {
  if (!state) return;
  int32_t count = state->reference_count.load(std::memory_order_relaxed);
  while (count > 0 && !state->reference_count.compare_exchange_weak(count, count - 1,
                                                                    std::memory_order_relaxed)) {
  }
}

void ResetUserQueueCounts() {
  ForEachUserState([](UserState& state) { state.gathering_queued_count.store(0); });
}

void PublishUserQueueCounts() {
  ForEachUserState([](UserState& state) {
    state.published_queued_count.store(state.gathering_queued_count.load());
  });
}
