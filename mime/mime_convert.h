// Binary MMS (a WSP multipart entry) to MIME for MM7 and MM4, or to an HTTP form-data body, and
// two probes of a PDU's message type. No I/O beyond the progress traces; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mime/transfer_encoding.h"

namespace mime {

// The media type and all parameters of a WSP Content-Type value as text; cursor points at the
// field code (0x84 or 0x91), end is the end of the header block; at most capacity - 1 bytes.
std::string FormatWspContentTypeParams(const uint8_t* cursor, const uint8_t* end, size_t capacity);

// What a converter gives: ok false (all texts empty) when the entry's lengths run past the
// input. headers holds MIME header lines, each ending in CR LF.
struct MimeConversion {
  bool ok = false;
  std::string content_type;
  std::string headers;
  std::string body;
};

// An entry is: headers length (uintvar), data length (uintvar), the headers (content-type value
// first) and the data; for a whole MMS the caller builds one from the PDU's Content-Type value
// and body. boundary empty: a new one for a multipart, none around a single part. mm7 marks the
// MM7 path for the encoding choice. Nested multiparts deeper than 8 levels and entries past
// 1001 are left out with a debug line.
MimeConversion ConvertWspMultipartToMime(std::span<const uint8_t> entry, std::string_view boundary,
                                         bool mm7, const MimeOptions& options);
// The same as a form-data body: each part named "MMSFile[]" with a file name and its
// Content-Length, text/plain in another charset converted to UTF-8, bytes otherwise intact.
MimeConversion ConvertWspMultipartToFormData(std::span<const uint8_t> entry,
                                             std::string_view boundary);

// The X-Mms-Message-Type byte of a PDU, 0x80 (m-send-req) when the field is missing.
uint8_t GetMmsMessageType(std::span<const uint8_t> pdu);
// True when the PDU is an m-delivery-ind (0x86).
bool IsMmsDeliveryInd(std::span<const uint8_t> pdu);

}  // namespace mime
