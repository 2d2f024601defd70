// The verified-login cache: HMAC-SHA256 digests of (store, account, stored hash, password)
// under a key drawn once per process, each verified until its expiry or being checked by one
// thread, in a bounded insertion-ordered map.
#include "plugins/sarvoq/sarvoq_login_cache_internal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace sarvoq {
namespace {

using Clock = std::chrono::steady_clock;

// Longer than one hash on a loaded machine; a waiter then checks for itself.
constexpr std::chrono::seconds kMaxWait{10};

struct Entry {
  bool checking = false;  // one thread is hashing; until is then meaningless
  Clock::time_point until;
};

struct LoginCache {
  std::mutex lock;
  std::condition_variable checked;
  std::once_flag keying;
  bool keyed = false;  // set once by keying
  unsigned char key[32];
  std::unordered_map<std::string, Entry> entries;
  // Verified digests in the order they were added, which is also their expiry order.
  std::deque<std::pair<std::string, Clock::time_point>> order;
};

LoginCache& Cache() {
  static LoginCache cache;
  return cache;
}

// Each part is length-prefixed so ("ab", "c") and ("a", "bc") never share a digest. Empty when
// no key could be drawn: then nothing is cached. Made without the lock, so logins of other
// threads do not wait for it.
std::string Digest(LoginCache& c, char store, std::string_view account, std::string_view stored,
                   std::string_view password) {
  std::call_once(c.keying, [&c] { c.keyed = RAND_bytes(c.key, sizeof c.key) == 1; });
  if (!c.keyed) return {};
  std::string message(1, store);
  for (std::string_view part : {account, stored, password}) {
    const size_t n = part.size();
    for (int shift = 24; shift >= 0; shift -= 8) message += static_cast<char>((n >> shift) & 255);
    message.append(part);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_size = 0;
  const bool ok = HMAC(EVP_sha256(), c.key, sizeof c.key,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
                       &out_size) != nullptr;
  OPENSSL_cleanse(message.data(), message.size());
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(out), out_size);
}

// Drops expired verified entries, then the oldest while over capacity. Caller holds the lock.
void Trim(LoginCache& c, Clock::time_point now) {
  while (!c.order.empty() &&
         (c.order.front().second <= now || c.order.size() > kLoginCacheCapacity)) {
    auto found = c.entries.find(c.order.front().first);
    // A digest verified again has a later place of its own; an entry being checked stays.
    if (found != c.entries.end() && !found->second.checking &&
        found->second.until == c.order.front().second) {
      c.entries.erase(found);
    }
    c.order.pop_front();
  }
}

void MarkVerified(LoginCache& c, const std::string& digest) {
  const Clock::time_point until = Clock::now() + kLoginCacheLifetime;
  c.entries[digest] = Entry{false, until};
  c.order.emplace_back(digest, until);
  Trim(c, Clock::now());
}

}  // namespace

LoginCacheAnswer LoginCacheBegin(char store, std::string_view account, std::string_view stored,
                                 std::string_view password, std::string* ticket) {
  LoginCache& c = Cache();
  ticket->clear();
  const std::string digest = Digest(c, store, account, stored, password);
  if (digest.empty()) return LoginCacheAnswer::kCheck;
  std::unique_lock guard(c.lock);
  const Clock::time_point give_up = Clock::now() + kMaxWait;
  while (true) {
    Trim(c, Clock::now());
    auto found = c.entries.find(digest);
    if (found == c.entries.end()) break;
    if (!found->second.checking) {
      if (found->second.until > Clock::now()) return LoginCacheAnswer::kVerified;
      break;
    }
    if (c.checked.wait_until(guard, give_up) == std::cv_status::timeout)
      return LoginCacheAnswer::kCheck;  // checks without a ticket: the other one keeps its own
  }
  c.entries[digest] = Entry{true, {}};
  *ticket = digest;
  return LoginCacheAnswer::kCheck;
}

void LoginCacheDone(const std::string& ticket, bool verified) {
  if (ticket.empty()) return;
  LoginCache& c = Cache();
  {
    std::lock_guard guard(c.lock);
    if (verified) {
      MarkVerified(c, ticket);
    } else {
      c.entries.erase(ticket);
    }
  }
  c.checked.notify_all();
}

void LoginCacheRemember(char store, std::string_view account, std::string_view stored,
                        std::string_view password) {
  LoginCache& c = Cache();
  const std::string digest = Digest(c, store, account, stored, password);
  if (digest.empty()) return;
  std::lock_guard guard(c.lock);
  MarkVerified(c, digest);
}

}  // namespace sarvoq
