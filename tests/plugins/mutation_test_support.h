// Bounded mutation runs of the UCP/EMI and CIMD2 decoders: random edits of known-good units.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugins/link_core/link_text.h"

namespace mutation_testing {

// bytes after one to four random edits: a byte replaced, removed or inserted.
inline std::string Mutated(std::mt19937& random, std::string bytes) {
  const int edits = 1 + int(random() % 4);
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    const size_t at = random() % bytes.size();
    switch (random() % 3) {
      case 0:
        bytes[at] = char(random() % 256);
        break;
      case 1:
        bytes.erase(at, 1);
        break;
      default:
        bytes.insert(at, 1, char(random() % 256));
        break;
    }
  }
  return bytes;
}

// Feeds 20,000 mutated seeds through take(stream, unit); every unit taken must encode and
// decode back to the same fields (same(a, b)). Returns how many were taken.
template <class Unit, class Take, class Encode, class Decode, class Same>
int MutationRun(const std::vector<std::string>& seeds, Take take, Encode encode, Decode decode,
                Same same) {
  using linkcore::DecodeStatus;
  std::mt19937 random(21);
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string stream = Mutated(random, seeds[random() % seeds.size()]);
    Unit unit;
    while (!stream.empty()) {
      const DecodeStatus status = take(stream, unit);
      if (status == DecodeStatus::kIncomplete) break;
      if (status != DecodeStatus::kOk) continue;
      ++decoded;
      std::string again;
      EXPECT_TRUE(encode(unit, again));
      Unit back;
      EXPECT_EQ(decode(again, back), DecodeStatus::kOk);
      EXPECT_TRUE(same(back, unit)) << again;
    }
  }
  return decoded;
}

}  // namespace mutation_testing
