// Relay user passwords at rest: the 50-character password field of a stored record holds a
// salted PBKDF2 hash of the case-folded password, so lookups stay case-insensitive and the
// database holds no password in clear. Hashes of the older, cheaper form still verify and are
// rewritten in the current form on their next successful login.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <string>

#include "plugins/sarvoq/sarvoq_api.h"
#include "plugins/sarvoq/sarvoq_db_internal.h"
#include "plugins/sarvoq/sarvoq_login_cache_internal.h"

namespace sarvoq {
namespace {

constexpr size_t kPasswordWidth = 51;
// Both forms: prefix, 12 hex salt, "$", 32 hex hash: 48 characters.
constexpr char kPrefix[] = "#2$";
constexpr char kOldPrefix[] = "#1$";
constexpr size_t kSaltBytes = 6;
constexpr size_t kHashBytes = 16;
// Current guidance for PBKDF2-HMAC-SHA256; the cache keeps repeated logins cheap.
constexpr int kIterations = 600000;
constexpr int kOldIterations = 2000;

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool Derive(const std::string& password, const std::string& salt_hex, int iterations,
            unsigned char* out) {
  std::string folded = password;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool ok = PKCS5_PBKDF2_HMAC(folded.data(), static_cast<int>(folded.size()),
                                    reinterpret_cast<const unsigned char*>(salt_hex.data()),
                                    static_cast<int>(salt_hex.size()), iterations, EVP_sha256(),
                                    kHashBytes, out) == 1;
  OPENSSL_cleanse(folded.data(), folded.size());
  return ok;
}

// The iterations of a stored hash's form; 0 when the value is no hash of ours.
int HashIterations(const std::string& value) {
  if (value.size() != 3 + 2 * kSaltBytes + 1 + 2 * kHashBytes || value[3 + 2 * kSaltBytes] != '$')
    return 0;
  if (value.compare(0, 3, kPrefix) == 0) return kIterations;
  if (value.compare(0, 3, kOldPrefix) == 0) return kOldIterations;
  return 0;
}

bool IsHashed(const std::string& value) {
  return HashIterations(value) != 0;
}

// A new hash of clear in the current form; empty on failure.
std::string MakeHash(const std::string& clear) {
  unsigned char salt[kSaltBytes];
  unsigned char hash[kHashBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return {};
  std::string salt_hex = Hex(salt, sizeof salt);
  if (!Derive(clear, salt_hex, kIterations, hash)) return {};
  return kPrefix + salt_hex + "$" + Hex(hash, sizeof hash);
}

std::string PasswordField(const unsigned char* record, size_t offset) {
  const void* end = std::memchr(record + offset, '\0', kPasswordWidth);
  size_t n = end ? static_cast<const unsigned char*>(end) - (record + offset) : kPasswordWidth;
  return std::string(reinterpret_cast<const char*>(record + offset), n);
}

void SetPasswordField(unsigned char* record, size_t offset, const std::string& value) {
  std::memset(record + offset, 0, kPasswordWidth);
  std::memcpy(record + offset, value.data(), value.size());
}

}  // namespace

bool HashRecordPassword(const void* in, unsigned char* out, size_t offset) {
  std::memcpy(out, in, SARVOQ_USER_RECORD_SIZE);
  std::string clear = PasswordField(out, offset);
  // Empty stays empty; the provisioning markers never log in (only a hashed value verifies) and
  // are kept as they are, which also spares a strong hash per provisioned phone; a hashed value
  // (a record read and written back) is kept.
  if (clear.empty() || clear == SARVOQ_AUTO_PROVISION_PASSWORD ||
      clear == SARVOQ_MSISDN_PROVISION_PASSWORD || IsHashed(clear)) {
    return true;
  }
  std::string stored = MakeHash(clear);
  OPENSSL_cleanse(clear.data(), clear.size());
  if (stored.empty()) return false;
  SetPasswordField(out, offset, stored);
  return true;
}

bool VerifyStoredPassword(const std::string& stored, const std::string& given) {
  const int iterations = HashIterations(stored);
  if (iterations == 0 || given.empty()) return false;
  std::string salt_hex = stored.substr(3, 2 * kSaltBytes);
  unsigned char hash[kHashBytes];
  if (!Derive(given, salt_hex, iterations, hash)) return false;
  std::string computed = Hex(hash, sizeof hash);
  return CRYPTO_memcmp(computed.data(), stored.data() + 4 + 2 * kSaltBytes, computed.size()) == 0;
}

}  // namespace sarvoq

namespace {

// What a password check needs of one of the two stores.
struct PasswordStore {
  char tag;
  size_t offset;
  int (*find)(const char* key, void* record);
};

// A hash of the old form is replaced after the password it was made from has verified; only
// while the row is unchanged, so a password set meanwhile is never overwritten. The new stored
// hash, or empty when it was kept.
std::string UpgradeStoredHash(const PasswordStore& store, const char* key,
                              const unsigned char* record, const char* password) {
  const std::string fresh = sarvoq::MakeHash(password);
  if (fresh.empty()) return {};
  unsigned char updated[SARVOQ_USER_RECORD_SIZE];
  std::memcpy(updated, record, sizeof updated);
  sarvoq::SetPasswordField(updated, store.offset, fresh);
  if (!sarvoq::ReplaceStoredRecord(store.tag == 'V', key, record, updated)) return {};
  return fresh;
}

// The check of a record the caller has just read under key.
int VerifyRecord(const PasswordStore& store, const char* key, const unsigned char* record,
                 const char* password) {
  const std::string stored = sarvoq::PasswordField(record, store.offset);
  if (!sarvoq::IsHashed(stored) || !*password) return 0;
  std::string ticket;
  if (sarvoq::LoginCacheBegin(store.tag, key, stored, password, &ticket) ==
      sarvoq::LoginCacheAnswer::kVerified) {
    return 1;
  }
  const bool verified = sarvoq::VerifyStoredPassword(stored, password);
  sarvoq::LoginCacheDone(ticket, verified);
  if (!verified) return 0;
  if (sarvoq::HashIterations(stored) != sarvoq::kIterations) {
    const std::string upgraded = UpgradeStoredHash(store, key, record, password);
    if (!upgraded.empty()) sarvoq::LoginCacheRemember(store.tag, key, upgraded, password);
  }
  return 1;
}

// The same work for an unknown account, so timing tells nothing.
int Verify(const PasswordStore& store, const char* key, const char* password) {
  unsigned char record[SARVOQ_USER_RECORD_SIZE];
  const bool found = key && password && store.find(key, record);
  if (!found) {
    sarvoq::VerifyStoredPassword("#2$000000000000$00000000000000000000000000000000",
                                 password ? password : "x");
    return 0;
  }
  return VerifyRecord(store, key, record, password);
}

const PasswordStore& VaspStore() {
  static const PasswordStore vasps{'V', sarvoq::kVaspPasswordOffset, sqlTolvexVaspFindRecord};
  return vasps;
}

}  // namespace

extern "C" int sqlTolvexVerifyPassword(const char* phone, const char* password) {
  static const PasswordStore users{'U', sarvoq::kUserPasswordOffset, sqlTolvexFindUserRecord};
  return Verify(users, phone, password);
}

extern "C" int sqlTolvexVaspVerifyPassword(const char* name, const char* password) {
  return Verify(VaspStore(), name, password);
}

extern "C" int sqlTolvexVaspVerifyRecordPassword(const void* record, const char* password) {
  if (!record || !password) return 0;
  const auto* bytes = static_cast<const unsigned char*>(record);
  // The account's name is the record's key: its first field, up to its terminator.
  const void* end = std::memchr(bytes, '\0', sarvoq::kVaspPasswordOffset);
  if (!end) return 0;
  const std::string name(reinterpret_cast<const char*>(bytes),
                         static_cast<const unsigned char*>(end) - bytes);
  return VerifyRecord(VaspStore(), name.c_str(), bytes, password);
}
