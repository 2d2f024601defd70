// Sealed secrets: AES-256-GCM under a random key that lives in the data root, readable by the
// programs' group only, so a copied INI file alone does not give the password away.
#include "quendal/sealed_secret.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/data_root.h"
#include "platform/file_io.h"
#include "platform/modes.h"
#include "platform/unique_fd.h"
#include "quendal/ini_file.h"

namespace quendal {
namespace {

// Seals short texts for INI files and opens them again. SealSecret packs nonce, cipher text and
// tag into one blob and writes it as base64 behind the prefix; UnsealSecret undoes these steps in
// reverse and gives a result only when the tag matches. Both take the key from SealingKey, which
// reads it from disk at each call, and ReadSecretValue puts the opening behind an ordinary INI
// read. The sizes below fix the blob layout, so changing one makes stored values unreadable.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// The installation's key, made once. Two programs starting at once may race to create it: the
// O_EXCL loser reads the winner's key.
std::optional<std::string> SealingKey() {
  std::string path = platform::DataRoot() + "SEALING.KEY";
  // On a first run, round one finds no file and writes one, and round two reads it back, so the
  // key returned is the one on disk. A file of another size is waited for and never overwritten,
  // since a new key would make everything sealed before unreadable; after three rounds the result
  // is none.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string key;
    if (platform::ReadWholeFile(path, key, 1024) && key.size() == kKeyBytes) return key;
    if (platform::StatPath(path).exists) {
      usleep(10000);  // being written by its creator
      continue;
    }
    unsigned char fresh[kKeyBytes];
    if (RAND_bytes(fresh, sizeof fresh) != 1) return std::nullopt;
    platform::WholeFileOptions options;
    options.mode = platform::kIniMode;
    options.replace_existing = false;
    platform::WriteWholeFile(path, std::string_view(reinterpret_cast<char*>(fresh), sizeof fresh),
                             options);
  }
  return std::nullopt;
}

std::string Base64(const std::string& bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock appends. A 33-byte blob needs 4 * 11 + 1 =
  // 45 bytes; n is 44, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Three bytes for every four characters, padding included: 48 characters ending in "==" decode
  // to 36 bytes, and cutting two leaves the 34 that were encoded.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;  // padding decodes as 0
  out.resize(len);
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::optional<std::string> SealSecret(std::string_view clear) {
  std::optional<std::string> key = SealingKey();
  if (!key) return std::nullopt;
  // GCM cipher text is as long as its input, so a 5-byte secret makes a blob of 12 + 5 + 16 = 33
  // bytes.
  std::string blob(kNonceBytes + clear.size() + kTagBytes, '\0');
  auto* b = reinterpret_cast<unsigned char*>(blob.data());
  // Every call needs a fresh nonce, because GCM loses its protection when a nonce repeats under
  // one key. Sealing the same text twice therefore gives different results.
  if (RAND_bytes(b, kNonceBytes) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The tag exists only after EVP_EncryptFinal_ex, so it is fetched last. The nonce length is not
  // set because 12 bytes is the GCM default.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()), b) != 1 ||
      EVP_EncryptUpdate(ctx.get(), b + kNonceBytes, &len,
                        reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), b + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          b + kNonceBytes + clear.size()) != 1)
    return std::nullopt;
  return std::string(kSealedPrefix) + Base64(blob);
}

std::optional<std::string> UnsealSecret(std::string_view sealed) {
  if (sealed.substr(0, kSealedPrefix.size()) != kSealedPrefix) return std::nullopt;
  std::optional<std::string> blob = Unbase64(sealed.substr(kSealedPrefix.size()));
  // A blob of exactly 28 bytes holds an empty secret; a shorter one would make clear_len below
  // wrap around.
  if (!blob || blob->size() < kNonceBytes + kTagBytes) return std::nullopt;
  std::optional<std::string> key = SealingKey();
  if (!key) return std::nullopt;
  auto* b = reinterpret_cast<unsigned char*>(blob->data());
  size_t clear_len = blob->size() - kNonceBytes - kTagBytes;
  std::string clear(clear_len, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which does the check. Until that succeeds,
  // clear holds unverified bytes and must not be returned.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()), b) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len,
                        b + kNonceBytes, static_cast<int>(clear_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                          b + kNonceBytes + clear_len) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &len) !=
          1)
    return std::nullopt;
  return clear;
}

std::string ReadSecretValue(const std::string& file, std::string_view section, std::string_view key,
                            size_t size) {
  std::string v = IniGetString(file, section, key, "");
  // A value that does not open becomes empty, so its sealed text is never handed out as the
  // secret.
  if (v.substr(0, kSealedPrefix.size()) == kSealedPrefix) v = UnsealSecret(v).value_or("");
  // The cut applies to the opened text. A size of 9 keeps 8 characters and 1 keeps none; testing
  // for 0 first keeps size - 1 from wrapping.
  if (size != 0 && v.size() > size - 1) v.resize(size - 1);
  return v;
}

}  // namespace quendal
