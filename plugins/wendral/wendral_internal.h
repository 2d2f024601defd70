// What the parts of libWendral.so share: its settings file, its debug log and the WSP codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendral {

// [WENDRAL] key of WENDRAL.INI in the data root, or def.
std::string Setting(std::string_view key, std::string_view def);

// A line in WENDRALDEBUG.LOG (debug-log directory) while [WENDRAL] Debug is Yes.
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- WSP (connection mode, over WTP) and WTP PDUs: bytes only, no sockets ---------------

using Bytes = std::vector<uint8_t>;

// One request as the callers hand it: request line, header lines, blank line, body.
struct HttpRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type and -Length apart
  std::string content_type;
  std::string body;
};
// False when text holds no request line and blank line.
bool ParseHttpRequest(std::string_view text, HttpRequest* request);

Bytes EncodeConnect(const std::vector<std::pair<std::string, std::string>>& headers);
// Get-style or Post-style method PDU; false for a method WSP has no PDU for.
bool EncodeMethod(const HttpRequest& request, Bytes* pdu);
Bytes EncodeDisconnect(uint32_t server_session);
// Server session id of a ConnectReply; nullopt when pdu is none.
std::optional<uint32_t> DecodeConnectReply(const Bytes& pdu);
// A Reply as HTTP text (status line, header lines, Content-Length, blank line, body); nullopt
// when pdu is not a well-formed Reply.
std::optional<std::string> DecodeReply(const Bytes& pdu);

// WTP: the first PDU of a transaction (class 0 or 2), its retransmission (RID set), the Ack of
// a result (psn >= 0: of a segment group ending at psn).
Bytes WtpInvoke(uint16_t tid, int transaction_class, bool retransmission, const Bytes& wsp);
Bytes WtpAck(uint16_t tid, int psn = -1);

struct WtpPdu {
  enum Type { kNone, kResult, kAck, kAbort, kSegmentedResult } type = kNone;
  uint16_t tid = 0;        // without the direction bit
  bool group_end = false;  // GTR: last segment of a group
  bool last = false;       // TTR: last segment of the message
  uint8_t psn = 0;         // packet sequence number (0 for a Result)
  Bytes data;
};
WtpPdu DecodeWtp(const uint8_t* data, size_t size);

}  // namespace wendral
