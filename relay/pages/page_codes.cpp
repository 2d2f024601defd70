// The code books: keyed HMACs of the codes with their expiry and wrong tries, under one lock.
#include "relay/pages/page_codes.h"

#include <sys/random.h>

#include <cctype>
#include <map>
#include <mutex>

#include "text/digest_codec.h"

namespace relay_pages {
namespace {

// A book never grows past this many codes: expired ones go first, then the oldest.
constexpr size_t kMaxCodes = 20000;

// One live code. wrong counts the failed tries since the code was stored; storing a new code for
// the key starts it at 0 again.
struct Entry {
  std::string hash;
  std::chrono::steady_clock::time_point expires;
  unsigned wrong = 0;
};

// Codes are filed under the address of their CodeBook, so the same key can hold a different code
// in each book, and a copy of a CodeBook would start with none. The one mutex covers all books.
struct Books {
  std::mutex mutex;
  std::map<const CodeBook*, std::map<std::string, Entry>> entries;
};

Books& State() {
  static Books books;
  return books;
}

// getrandom may deliver fewer bytes than asked, so the rest is requested until n are there. On
// false the buffer may be partly filled.
bool Random(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The key of the HMACs: random per process, so the kept hashes are useless outside it.
const std::string& HashKey() {
  static const std::string key = [] {
    unsigned char bytes[32] = {};
    Random(bytes, sizeof bytes);
    return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
  }();
  return key;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The line break keeps the two parts apart: key 12 with code 3A and key 123 with code A hash
// differently. Both parts are upper-cased, which is what makes checks ignore case.
std::string HashOf(std::string_view key, std::string_view code) {
  return GenerateHMAC(HashKey(), Upper(key) + "\n" + Upper(code));
}

// Collects the differences of all bytes before deciding, so the time taken does not show where two
// hashes part. Two empty hashes do not match.
bool SameHash(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Run before an insert, with the lock held. It stops one below the limit, which leaves room for
// the new code.
void Prune(std::map<std::string, Entry>& book) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = book.begin(); it != book.end();) {
    it = it->second.expires <= now ? book.erase(it) : std::next(it);
  }
  while (book.size() >= kMaxCodes) {
    auto oldest = book.begin();
    for (auto it = book.begin(); it != book.end(); ++it) {
      if (it->second.expires < oldest->second.expires) oldest = it;
    }
    book.erase(oldest);
  }
}

// Returns an empty string when the random source fails. With 32 characters a byte of 37 picks
// index 5; 256 is a multiple of both 16 and 32, so the present alphabets reject no byte.
std::string Pick(std::string_view alphabet, size_t n) {
  std::string out;
  while (out.size() < n) {
    unsigned char b = 0;
    if (!Random(&b, 1)) return {};
    // Rejection keeps every character equally likely.
    if (b >= 256 - 256 % alphabet.size()) continue;
    out += alphabet[b % alphabet.size()];
  }
  return out;
}

}  // namespace

void CodeBook::Put(std::string_view key, std::string_view code) {
  Books& s = State();
  std::lock_guard lock(s.mutex);
  auto& book = s.entries[this];
  Prune(book);
  book[Upper(key)] = Entry{HashOf(key, code), std::chrono::steady_clock::now() + ttl_, 0};
}

bool CodeBook::PutIfNone(std::string_view key, std::string_view code) {
  Books& s = State();
  std::lock_guard lock(s.mutex);
  auto& book = s.entries[this];
  // Expired codes must go first, or a dead one would still block the key in try_emplace.
  Prune(book);
  auto [it, added] = book.try_emplace(Upper(key));
  if (!added) return false;
  it->second = Entry{HashOf(key, code), std::chrono::steady_clock::now() + ttl_, 0};
  return true;
}

// An expired code counts as none, even when it is right. A right code that is not consumed stays
// usable until it expires.
CodeCheck CodeBook::Check(std::string_view key, std::string_view code, bool consume) {
  const std::string hash = HashOf(key, code);
  Books& s = State();
  std::lock_guard lock(s.mutex);
  auto& book = s.entries[this];
  auto it = book.find(Upper(key));
  if (it == book.end()) return CodeCheck::kNone;
  if (it->second.expires <= std::chrono::steady_clock::now()) {
    book.erase(it);
    return CodeCheck::kNone;
  }
  if (SameHash(it->second.hash, hash) && !code.empty()) {
    if (consume) book.erase(it);
    return CodeCheck::kRight;
  }
  // With a maximum of 5, the sixth wrong try removes the code but still answers kWrong; the next
  // try gets kNone.
  if (++it->second.wrong > max_wrong_) book.erase(it);
  return CodeCheck::kWrong;
}

void CodeBook::End(std::string_view key) {
  Books& s = State();
  std::lock_guard lock(s.mutex);
  s.entries[this].erase(Upper(key));
}

void CodeBook::AgeForTests(std::chrono::seconds by) {
  Books& s = State();
  std::lock_guard lock(s.mutex);
  for (auto& [key, entry] : s.entries[this]) entry.expires -= by;
}

std::string MakeLetterCode() {
  std::string a = Pick("ABCDEFGHIJKLMNOP", 2);
  std::string b = Pick("KLMNOPQRSTUVWXYZ", 2);
  if (a.size() < 2 || b.size() < 2) return {};
  // Interleaves the two picks: CA and XL become CXAL.
  return {a[0], b[0], a[1], b[1]};
}

std::string MakeLoginCode() {
  return Pick("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 10);
}

CodeBook& SignupCodes() {
  static CodeBook book(std::chrono::minutes(30), 5);
  return book;
}

CodeBook& NumberChangeCodes() {
  static CodeBook book(std::chrono::minutes(30), 5);
  return book;
}

CodeBook& LoginCodes() {
  static CodeBook book(std::chrono::minutes(30), 5);
  return book;
}

}  // namespace relay_pages
