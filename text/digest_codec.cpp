// MD5 and HMAC-SHA1 digests in hexadecimal and the counted base64 decoder that tolerates
// line breaks.
#include "text/digest_codec.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "runtime/debug_log.h"

// Gives 32 lower-case digits, or an empty string when the digest fails, so callers can tell
// failure by the length.
std::string MD5HexDigest(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_md5(), nullptr) != 1) {
    DebugLog("MD5HexDigest", "EVP_Digest failed");
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest_len * 2);
  for (unsigned int i = 0; i < digest_len; ++i) {
    // High half first, so the byte 0x3F becomes "3f".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// Gives 40 digits, or an empty string on failure. They are upper case, unlike those of
// MD5HexDigest, which matters where the texts are compared.
std::string GenerateHMAC(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
           &digest_len) == nullptr) {
    DebugLog("GenerateHMAC", "HMAC failed");
    return std::string();
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(digest_len * 2);
  for (unsigned int i = 0; i < digest_len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// Valid characters give 0 to 63, so 255 cannot be mistaken for a value. The padding "=" also gives
// 255.
unsigned char Base64CharValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 255;
}

std::string Base64DecodeBuffer(std::string_view text, size_t length) {
  constexpr unsigned kInvalid = 255;
  std::string out;
  size_t pos = 0;
  // A NUL ends the text even when the view goes on after it.
  auto at_end = [&] { return pos >= text.size() || text[pos] == '\0'; };
  // Only the start of a group is checked against length; a group begun inside it is completed.
  while (!at_end() && pos < length) {
    unsigned v[4];
    for (unsigned& value : v) {
      // A text that ends inside a group fills the remaining places with the invalid mark, so it
      // decodes as if it were padded.
      if (at_end()) {
        value = kInvalid;
        continue;
      }
      value = Base64CharValue(static_cast<unsigned char>(text[pos++]));
      while (!at_end() && static_cast<unsigned char>(text[pos]) <= 32) ++pos;
    }
    // The first value is used as it is, so an invalid first character adds its low bits.
    if (v[1] == kInvalid) continue;
    // "TWE=" has the values 19, 22, 4 and invalid: 19 * 4 + 22 / 16 is 77, "M", and (22 % 16) * 16
    // + 4 / 4 is 97, "a".
    out.push_back(static_cast<char>((v[0] * 4 + v[1] / 16) & 0xFF));
    // An invalid value ends only this group, with the bytes complete so far; decoding goes on with
    // the next four characters, even after padding.
    if (v[2] == kInvalid) continue;
    out.push_back(static_cast<char>(((v[1] % 16) * 16 + v[2] / 4) & 0xFF));
    if (v[3] == kInvalid) continue;
    out.push_back(static_cast<char>(((v[2] % 4) * 64 + v[3]) & 0xFF));
  }
  return out;
}
