// Recently verified logins of this process, so per-request logins (MM7 Basic, POP3) do not pay
// for the slow password hash on every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace sarvoq {

// Entries live this long, and at most this many are kept (the oldest go first).
constexpr std::chrono::seconds kLoginCacheLifetime{60};
constexpr size_t kLoginCacheCapacity = 4096;

enum class LoginCacheAnswer { kVerified, kCheck };

// kVerified when this account, holding exactly this stored hash, verified this password within
// the lifetime. The stored hash is part of the key, so a password changed by any process misses
// at once. Entries are keyed by an HMAC under a random per-process key: no password is kept.
// kCheck: the caller must hash and then call LoginCacheDone with *ticket. While one thread
// checks a login, others presenting the same one wait for its verdict instead of hashing too.
// Blocks for at most a few seconds. Any thread.
LoginCacheAnswer LoginCacheBegin(char store, std::string_view account, std::string_view stored,
                                 std::string_view password, std::string* ticket);
// Ends the check of ticket: verified keeps it for the lifetime, else it is forgotten.
void LoginCacheDone(const std::string& ticket, bool verified);
// Records a success for a stored hash the caller just wrote (an upgraded one).
void LoginCacheRemember(char store, std::string_view account, std::string_view stored,
                        std::string_view password);

}  // namespace sarvoq
