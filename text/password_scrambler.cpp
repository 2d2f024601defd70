// Reversible scrambling of the passwords kept in the INI files (obfuscation, not encryption).
#include "text/password_scrambler.h"

#include <cstdint>

#include "quendal/ini_access.h"

namespace {

constexpr size_t kMaxClearBytes = 499;
constexpr std::string_view kBuiltInKey = "qorvane";

// Texts end at their first NUL, as stored passwords and keys always have.
std::string_view UpToNul(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Exchanges the two 4-bit halves: 0x61 becomes 0x16.
uint8_t SwapHalves(char c) {
  auto b = static_cast<uint8_t>(c);
  return static_cast<uint8_t>((b << 4) | (b >> 4));
}

}  // namespace

// Each byte is XORed with one key byte, then reduced by the swapped key byte two places on, with
// the key repeating as needed. With key "ab", "x" (0x78) gives 0x78 ^ 0x61 = 0x19, minus 0x16 =
// 0x03, written "AN".
std::string ScramblePassword(std::string_view key, std::string_view clear) {
  key = UpToNul(key);
  clear = UpToNul(clear);
  if (key.empty() || clear.empty()) return std::string();
  if (clear.size() > kMaxClearBytes) clear = clear.substr(0, kMaxClearBytes);
  std::string out;
  out.reserve(clear.size() * 2);
  for (size_t i = 0; i < clear.size(); ++i) {
    auto b = static_cast<uint8_t>(static_cast<uint8_t>(clear[i]) ^
                                  static_cast<uint8_t>(key[i % key.size()]));
    // Wraps modulo 256; the addition in UnscramblePassword wraps back the same way.
    b = static_cast<uint8_t>(b - SwapHalves(key[(i + 2) % key.size()]));
    out.push_back(static_cast<char>('A' + (b >> 4)));
    out.push_back(static_cast<char>('K' + (b & 0x0F)));
  }
  return out;
}

std::string UnscramblePassword(std::string_view key, std::string_view scrambled) {
  key = UpToNul(key);
  scrambled = UpToNul(scrambled);
  if (key.empty() || scrambled.empty()) return std::string();
  std::string out;
  for (size_t pos = 0, i = 0; pos < scrambled.size() && i < kMaxClearBytes; pos += 2, ++i) {
    uint8_t b = 0;
    char high = scrambled[pos];
    // A letter outside its range, or a missing last one, counts as 0 for its half instead of
    // stopping the decoding.
    if (high >= 'A' && high <= 'P') b = static_cast<uint8_t>((high - 'A') * 16);
    if (pos + 1 < scrambled.size()) {
      char low = scrambled[pos + 1];
      if (low >= 'K' && low <= 'Z') b = static_cast<uint8_t>(b + (low - 'K'));
    }
    // The steps of ScramblePassword undone in reverse order: add first, then XOR.
    b = static_cast<uint8_t>(b + SwapHalves(key[(i + 2) % key.size()]));
    b ^= static_cast<uint8_t>(key[i % key.size()]);
    // Clear texts hold no NUL, so a zero byte ends the result.
    if (b == 0) break;
    out.push_back(static_cast<char>(b));
  }
  return out;
}

bool IsScrambledPassword(std::string_view text) {
  // The even length also keeps text[i + 1] in range. "HOPS" passes as scrambled, "HELP" does not,
  // as E is outside K-Z.
  if (text.empty() || text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (text[i] < 'A' || text[i] > 'P' || text[i + 1] < 'K' || text[i + 1] > 'Z') return false;
  }
  return true;
}

std::string GetPasswordScramblerKey() {
  std::string key = SMSIniGetProfileString("PARLEN", "PasswordScramblerKey");
  return key.empty() ? std::string(kBuiltInKey) : key;
}

std::string StoredPasswordInClear(std::string_view stored) {
  if (!IsScrambledPassword(stored)) return std::string(stored);
  // Only the form was checked, not the key: a value scrambled under another key comes out as
  // different text, without an error.
  return UnscramblePassword(GetPasswordScramblerKey(), stored);
}
