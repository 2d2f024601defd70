// Relay user passwords at rest: the 50-character password field of a stored record holds a
// salted PBKDF2 hash of the case-folded password, so lookups stay case-insensitive and the
// database holds no password in clear.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <string>

#include "plugins/sarvoq/sarvoq_api.h"
#include "plugins/sarvoq/sarvoq_db_internal.h"

namespace sarvoq {
namespace {

constexpr size_t kPasswordWidth = 51;
constexpr char kPrefix[] = "#1$";  // "#1$" 12 hex salt "$" 32 hex hash: 48 characters
constexpr size_t kSaltBytes = 6;
constexpr size_t kHashBytes = 16;
constexpr int kIterations = 2000;

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool Derive(const std::string& password, const std::string& salt_hex, unsigned char* out) {
  std::string folded = password;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return PKCS5_PBKDF2_HMAC(folded.data(), static_cast<int>(folded.size()),
                           reinterpret_cast<const unsigned char*>(salt_hex.data()),
                           static_cast<int>(salt_hex.size()), kIterations, EVP_sha256(),
                           kHashBytes, out) == 1;
}

bool IsHashed(const std::string& value) {
  return value.size() == 3 + 2 * kSaltBytes + 1 + 2 * kHashBytes &&
         value.compare(0, 3, kPrefix) == 0 && value[3 + 2 * kSaltBytes] == '$';
}

std::string PasswordField(const unsigned char* record, size_t offset) {
  const void* end = std::memchr(record + offset, '\0', kPasswordWidth);
  size_t n = end ? static_cast<const unsigned char*>(end) - (record + offset) : kPasswordWidth;
  return std::string(reinterpret_cast<const char*>(record + offset), n);
}

}  // namespace

bool HashRecordPassword(const void* in, unsigned char* out, size_t offset) {
  std::memcpy(out, in, SARVOQ_USER_RECORD_SIZE);
  std::string clear = PasswordField(out, offset);
  // Empty stays empty; the provisioning marker never logs in and is kept as it is; a hashed
  // value (a record read and written back) is kept.
  if (clear.empty() || clear == SARVOQ_AUTO_PROVISION_PASSWORD || IsHashed(clear)) return true;
  unsigned char salt[kSaltBytes];
  unsigned char hash[kHashBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return false;
  std::string salt_hex = Hex(salt, sizeof salt);
  if (!Derive(clear, salt_hex, hash)) return false;
  std::string stored = kPrefix + salt_hex + "$" + Hex(hash, sizeof hash);
  OPENSSL_cleanse(clear.data(), clear.size());
  std::memset(out + offset, 0, kPasswordWidth);
  std::memcpy(out + offset, stored.data(), stored.size());
  return true;
}

bool VerifyStoredPassword(const std::string& stored, const std::string& given) {
  if (!IsHashed(stored) || given.empty()) return false;
  std::string salt_hex = stored.substr(3, 2 * kSaltBytes);
  unsigned char hash[kHashBytes];
  if (!Derive(given, salt_hex, hash)) return false;
  std::string computed = Hex(hash, sizeof hash);
  return CRYPTO_memcmp(computed.data(), stored.data() + 4 + 2 * kSaltBytes, computed.size()) == 0;
}

}  // namespace sarvoq

namespace {

// The same work for an unknown account, so timing tells nothing.
int Verify(bool found, const unsigned char* record, size_t offset, const char* password) {
  if (!found || !password) {
    sarvoq::VerifyStoredPassword("#1$000000000000$00000000000000000000000000000000",
                                 password ? password : "x");
    return 0;
  }
  return sarvoq::VerifyStoredPassword(sarvoq::PasswordField(record, offset), password) ? 1 : 0;
}

}  // namespace

extern "C" int sqlTolvexVerifyPassword(const char* phone, const char* password) {
  unsigned char record[SARVOQ_USER_RECORD_SIZE];
  bool found = phone && password && sqlTolvexFindUserRecord(phone, record);
  return Verify(found, record, sarvoq::kUserPasswordOffset, password);
}

extern "C" int sqlTolvexVaspVerifyPassword(const char* name, const char* password) {
  unsigned char record[SARVOQ_USER_RECORD_SIZE];
  bool found = name && password && sqlTolvexVaspFindRecord(name, record);
  return Verify(found, record, sarvoq::kVaspPasswordOffset, password);
}
