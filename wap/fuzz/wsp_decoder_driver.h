// One input through every WSP reader of outside bytes: the integer decoders walked over the
// whole input, the item skipper and the header finder for every field code, and, on the same
// bytes as text, the header encoder and the push compilers. Shared by the libFuzzer target and
// the randomised test. Checks its own invariants with abort(), so a fuzzer or a test sees a
// broken one as a crash; the input is copied into a block of exactly its size, so that a read
// past the end is caught by AddressSanitizer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "wap/push_compilers.h"
#include "wap/wsp_codec.h"
#include "wap/wsp_headers.h"

namespace wsp_fuzz {

// Inputs larger than this are cut: the readers are linear and longer ones teach nothing new.
constexpr size_t kMaxInput = 16384;

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// Each decoder from every starting offset: a value only with the cursor moved forward inside
// the input, nothing at all with the cursor left where it was.
inline void RunIntegerDecoders(const uint8_t* begin, const uint8_t* end) {
  using Decoder = std::optional<uint32_t> (*)(const uint8_t*&, const uint8_t*);
  for (Decoder decode : {&DecodeUintvar, &DecodeLongInteger, &DecodeIntegerValue}) {
    for (const uint8_t* start = begin; start < end; ++start) {
      const uint8_t* cursor = start;
      if (decode(cursor, end)) {
        Check(cursor > start && cursor <= end);
      } else {
        Check(cursor == start);
      }
    }
  }
}

inline void RunHeaderScanners(const uint8_t* begin, const uint8_t* end) {
  // Item by item to the end, as a caller steps over names and values.
  for (const uint8_t* p = begin; p < end;) {
    const uint8_t* next = SkipWspHeaderValue(p, end);
    Check(next > p && next <= end);
    p = next;
  }
  Check(SkipWspHeaderValue(end, end) == end);
  const std::span<const uint8_t> block(begin, static_cast<size_t>(end - begin));
  std::vector<uint8_t> field;
  for (unsigned code = 0x80; code <= 0xFF; ++code) {
    for (size_t capacity : {size_t{2}, size_t{64}, block.size()}) {
      field.clear();
      if (FindWspHeader(block, static_cast<uint8_t>(code), field, capacity)) {
        Check(!field.empty() && field.size() <= capacity && field.size() <= block.size());
        Check(field[0] == code);
      }
    }
  }
}

inline void RunTextReaders(std::string_view text) {
  std::vector<uint8_t> out;
  EncodeWspHeaders(text, out);
  // No line yields more than its own length and a few bytes.
  Check(out.size() <= text.size() * 4 + 16);
  PushSICompile(text, out, true, true, nullptr, nullptr);
  PushSLCompile(text, out, false, true, nullptr, nullptr);
  PushCOCompile(text, out, true, false, nullptr, nullptr);
  ParseHttpDate(text);
}

inline void RunOne(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  std::vector<uint8_t> exact(data, data + size);
  exact.shrink_to_fit();
  const uint8_t* begin = exact.data();
  const uint8_t* end = begin + exact.size();
  RunIntegerDecoders(begin, end);
  RunHeaderScanners(begin, end);
  RunTextReaders(std::string_view(reinterpret_cast<const char*>(begin), exact.size()));
}

}  // namespace wsp_fuzz
