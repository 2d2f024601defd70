// GSM 7-bit tables inside quendal: reverse lookup of a septet table and the national language
// locking-shift and single-shift tables (3GPP TS 23.038 annex A).
#pragma once

#include <array>
#include <cstdint>

namespace gsm {

// Septet of each code point of one 128-entry table, built at compile time. Entries 0 (undefined)
// and 0x1B (the escape) are not characters and are left out. Where a table holds one character
// twice, the higher septet wins: the lower copies at Kannada and Tamil 0x24 are misprints of the
// standard that phones read differently, so text never goes out with them.
class SeptetIndex {
 public:
  constexpr explicit SeptetIndex(const char32_t (&table)[128]) {
    for (int septet = 127; septet >= 0; --septet) {
      const char32_t cp = table[septet];
      if (cp == 0 || cp == 0x1B) continue;
      int pos = 0;
      while (pos < size_ && entries_[pos].cp < cp) ++pos;
      if (pos < size_ && entries_[pos].cp == cp) continue;  // a higher septet already has it
      for (int i = size_; i > pos; --i) entries_[i] = entries_[i - 1];
      entries_[pos] = Entry{cp, static_cast<uint8_t>(septet)};
      ++size_;
    }
  }

  // Septet 0..127 of cp, -1 when the table has no such character.
  constexpr int Find(char32_t cp) const {
    int lo = 0;
    int hi = size_;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (entries_[mid].cp < cp) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo < size_ && entries_[lo].cp == cp ? entries_[lo].septet : -1;
  }

 private:
  struct Entry {
    char32_t cp = 0;
    uint8_t septet = 0;
  };
  std::array<Entry, 128> entries_{};
  int size_ = 0;
};

// National language identifiers of the standard: 1 Turkish .. 13 Urdu.
inline constexpr int kFirstNationalLanguage = 1;
inline constexpr int kLastNationalLanguage = 13;

// Code point per septet of the language's locking-shift table (0 where undefined, 0x1B the
// escape); nullptr for an unknown language or one without such a table (2 Spanish).
const char32_t* NationalLockingShiftTable(int language);
// Code point per septet after the escape in the language's single-shift table (0 where
// undefined); nullptr for an unknown language.
const char32_t* NationalSingleShiftTable(int language);

// Septet of cp in those tables, -1 when the table lacks it or does not exist. Any thread.
int NationalLockingShiftSeptetOf(int language, char32_t cp);
int NationalSingleShiftSeptetOf(int language, char32_t cp);

}  // namespace gsm
