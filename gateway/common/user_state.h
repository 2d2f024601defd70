// The per-account state cache: one record per SMS account active in this process, created on
// first use and kept until the process ends.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/dir_walk.h"
#include "platform/unique_fd.h"
#include "quendal/user_store.h"

// Account names (and the default sender) are kept to this many characters.
constexpr size_t kUserStateNameWidth = 50;
// The state of submissions without an account.
constexpr std::string_view kSystemUserStateName = "**system**";

// The account's cached credit file (SMS.CTR), held open while in use. Under credit_lock.
struct UserCreditCache {
  platform::UniqueFd file;
  std::string path;
  int64_t balance = 0;  // thousandths of a credit
  bool dirty = false;
  uint32_t write_count = 0;
  // Found missing while its folder showed missing_stamp (settled): missing while that holds.
  bool missing_known = false;
  std::string missing_path;
  platform::DirectoryStamp missing_stamp;
};

// The account's cached quota counter file, held open while in use. Under quota_lock.
struct UserQuotaCache {
  std::array<uint8_t, 1464> counters{};
  bool dirty = false;
  uint32_t write_count = 0;
  platform::UniqueFd file;
  std::string path;
  uint64_t name_checked_ms = 0;  // when path was last seen to name file (steady clock)
};

struct UserState {
  // Key of the cache, compared ignoring case; fixed once the state is listed.
  const std::string account_name;

  // Under record_lock: the sender set by the SMPP server from the account record, and the copy
  // of the account record the web requests use with the time it was read.
  std::mutex record_lock;
  std::string default_sender;
  SMSUserRecord cached_record{};
  time_t record_load_time = 0;

  // Send pacing of the account's SMPP clients (ms ticks, see WaitForInterval).
  std::atomic<uint32_t> last_send_tick{0};
  std::atomic<uint32_t> send_interval{0};

  // Holders; the SMPP server reads it as the account's number of open connections.
  std::atomic<int32_t> reference_count{0};

  // Running numbers of the submission paths: the one that spreads single messages over the
  // queue subdirectories (taken, then incremented) and the count of accepted messages.
  std::atomic<uint32_t> submission_counter{0};
  std::atomic<uint32_t> message_counter{0};

  std::mutex quota_lock;
  std::mutex credit_lock;
  UserCreditCache credit;
  UserQuotaCache quota;

  // The account's messages in the outbound queue: as last published, and as being counted.
  std::atomic<uint32_t> published_queued_count{0};
  std::atomic<uint32_t> gathering_queued_count{0};

  // The next (older) state of the list; fixed once the state is listed.
  UserState* const next;

  UserState(std::string_view name, UserState* older);
  UserState(const UserState&) = delete;
  UserState& operator=(const UserState&) = delete;
};

// The state of an account, or null; takes no lock and no reference. Any thread.
UserState* FindUserState(std::string_view account_name);
// Finds or creates the state and takes a reference; null only when memory is short. Any thread.
UserState* AcquireUserState(std::string_view account_name);
// Gives back a reference (never below 0). Null is ignored.
void ReleaseUserState(UserState* state);
// Sets every state's gathering count to 0 (before a counting pass).
void ResetUserQueueCounts();
// Copies every state's gathering count into its published count (after a counting pass).
void PublishUserQueueCounts();

// Calls fn for every state, newest first (flushes of the quota and credit caches). Any thread.
template <typename Fn>
void ForEachUserState(Fn&& fn);

namespace user_state_internal {
UserState* Head();
}  // namespace user_state_internal

template <typename Fn>
void ForEachUserState(Fn&& fn) {
  for (UserState* state = user_state_internal::Head(); state; state = state->next) fn(*state);
}
