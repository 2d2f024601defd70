// The header lines of a parsed MMS: one line per WSP-encoded MMS header field, as the relay's
// and the gateway's header files carry them. No I/O, no state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mms {

// Whose header file the lines are for; the gateway's differ in a few fields.
enum class MmsWriter { kRelay, kGateway };

struct MmsHeaderOptions {
  MmsWriter writer = MmsWriter::kRelay;
  bool recipients_given = false;  // relay: a recipient list was given (no To, Cc, Bcc lines)
  bool sender_given = false;      // relay: a sender was given (no From line)
};

// Appends one CR LF-ended line per field of the header block [begin, end) to lines, in block
// order, up to and including Content-Type. Never reads at or past end. Returns the position
// after the Content-Type field, or end when the block has none.
const uint8_t* DecodeMmsHeaders(const uint8_t* begin, const uint8_t* end,
                                const MmsHeaderOptions& options, std::string& lines);

// The text of an encoded-string value as an RFC 2047 word: "=?" charset "?Q?" text "?=", the
// quoted-printable text at most 99 bytes (an escape never cut).
std::string EncodedWord(std::string_view charset, std::string_view text);

// Position after the Content-Type field of a PDU (each field stepped over as two items), or
// nullptr when the PDU ends first: where the body starts.
const uint8_t* FindMmsBody(const uint8_t* begin, const uint8_t* end);

// Whether the PDU [begin, end) holds its Content-Type whole and, for a multipart body, the part
// count and every part's headers and data its lengths announce. False for a PDU cut inside them
// (no body, half a part, one byte short) or without Content-Type. A single body has no length
// of its own: true.
bool IsMmsBodyComplete(const uint8_t* begin, const uint8_t* end);

}  // namespace mms
