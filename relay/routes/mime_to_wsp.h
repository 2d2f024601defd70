// MIME entity to the binary form of the MMS encapsulation: the WSP Content-Type value, the WSP
// part headers and the body (a WSP multipart for a multipart entity, each part encoded the same
// way). The MM7 server calls it for the content a VASP submits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct WspEntity {
  std::vector<uint8_t> part_headers;
  std::vector<uint8_t> content_type;
  std::vector<uint8_t> body;
  size_t part_count = 0;  // parts of a multipart entity; 0 for any other
};

// Nesting and width limits: deeper multiparts or more parts in one are refused.
constexpr int kWspMaxNesting = 8;
constexpr size_t kWspMaxParts = 1001;

// Encodes entity (header block, empty line, body; the text is only read). The two application
// ids (empty: none) become Content-Type parameters of this entity, not of its parts, when it has
// a Content-Type header that does not carry them already. False (out emptied, a debug line) when
// the entity nests multiparts more than kWspMaxNesting deep or a multipart holds more than
// kWspMaxParts parts.
bool EncodeMimeToWsp(std::string_view entity, WspEntity& out,
                     std::string_view reply_to_application_id = {},
                     std::string_view application_id = {});

// Quoted-printable decoding of text up to length bytes or its first NUL; no byte beyond the
// length is read. "=XX" gives the byte, "=" at a line end joins the lines, a lone "=" is dropped.
std::string QuotedPrintableDecodeToBuffer(std::string_view text, size_t length);
