// The request in hand on a relay web connection, the MMS version byte of a PDU request, and the
// MM1 replies every front end sends: the empty 200 and the confirmation PDU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct RelayRequest {
  int sock = -1;
  void* session = nullptr;  // the SSL session; null on the plain ports
  std::string peer;         // dotted IPv4, taken once per connection
  std::string request;      // request line, header lines, blank line, body
  size_t header_length = 0;  // offset of the body; the request's length without a blank line
  bool post = false;
  bool http11 = false;
  bool keep_alive = true;
  bool head = false;
  bool handled = false;  // a PDU with a message type or a path request was taken
  uint8_t mms_version = 0x90;  // PDU requests only

  std::string_view Body() const {
    return std::string_view(request).substr(std::min(header_length, request.size()));
  }
};

// The target of the request line after the method and its blanks, an "http://host" in front
// skipped when skip_absolute; up to the end of the request (callers compare prefixes).
std::string_view RelayRequestPath(std::string_view request, bool skip_absolute = true);

// The version byte of a PDU body: its X-Mms-MMS-Version (0x90..0x93 kept, above 0x93 is 0x93,
// anything else 0x90), else default_version.
uint8_t MmsVersionOf(std::span<const uint8_t> body, uint8_t default_version);

// False when the body has a Transaction-ID that is not a text ended by its NUL within 500
// bytes: echoed, it would leave the phone's parser reading past it.
bool IsTransactionIdText(std::span<const uint8_t> body);

// The confirmation PDU: message type, the body's Transaction-ID (at most 500 bytes; "nil" when
// it has none or IsTransactionIdText refuses it), version, status, then the text (when not
// empty) or, without a text, the message id (when not empty).
std::string BuildMm1Confirmation(uint8_t type, std::span<const uint8_t> body, uint8_t version,
                                 uint8_t status, std::string_view text,
                                 std::string_view message_id = {});
// Sends pdu as the 200 answer to req (HTTP/1.1 or 1.0 as asked, its keep-alive state). True
// when all went out. Blocks.
bool SendMm1Confirmation(const RelayRequest& req, std::string_view pdu);
// The empty MM1 reply, logged under "ThreadProcessConnection". True when all went out. Blocks.
bool SendMm1Ok(int sock, void* session, bool http11, bool keep_alive);
