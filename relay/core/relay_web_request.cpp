/*
 * Reads the few parts of a web or PDU request that the front ends need and builds and sends the
 * MM1 answers. Fields are looked up in the binary body with FindWspHeader, whose result starts
 * with the field's own byte, so a value begins at index 1. The Transaction-ID test is shared by
 * the check callers can make beforehand and by the confirmation builder, so both judge an id
 * alike. A confirmation is first built as bytes and then sent behind an HTTP head that carries its
 * exact length.
 */
#include "relay/core/relay_web_request.h"

#include <vector>

#include "http/http_message.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "wap/wsp_codec.h"

std::string_view RelayRequestPath(std::string_view request, bool skip_absolute) {
  size_t i = 0;
  while (i < request.size() && static_cast<unsigned char>(request[i]) > 0x20) ++i;
  while (i < request.size() && request[i] == ' ') ++i;
  std::string_view rest = request.substr(i);
  if (skip_absolute && StartsWithNoCase(rest, "http://")) {
    size_t j = 7;
    while (j < rest.size() && static_cast<unsigned char>(rest[j]) > 0x20 && rest[j] != '/') ++j;
    rest.remove_prefix(j);
  }
  return rest;
}

uint8_t MmsVersionOf(std::span<const uint8_t> body, uint8_t default_version) {
  std::vector<uint8_t> field;
  // A field of one byte has no value to read, so it counts as missing.
  if (!FindWspHeader(body, 0x8D, field, 16) || field.size() < 2) return default_version;
  uint8_t v = field[1];
  if (v >= 0x90 && v <= 0x93) return v;
  return v > 0x93 ? 0x93 : 0x90;
}

namespace {

// A text value ended by its NUL: an empty text, or a text byte first.
bool IsTerminatedText(const std::vector<uint8_t>& header) {
  // Two bytes are the least: the field byte and the NUL of an empty text.
  return header.size() >= 2 && header.back() == 0 &&
         (header[1] == 0 || (header[1] >= 0x20 && header[1] <= 0x7F));
}

}  // namespace

bool IsTransactionIdText(std::span<const uint8_t> body) {
  std::vector<uint8_t> tid;
  // A body without the field passes, since the confirmation then carries "nil".
  return !FindWspHeader(body, 0x98, tid, 500) || IsTerminatedText(tid);
}

std::string BuildMm1Confirmation(uint8_t type, std::span<const uint8_t> body, uint8_t version,
                                 uint8_t status, std::string_view text,
                                 std::string_view message_id) {
  std::string pdu;
  pdu += '\x8C';
  pdu += static_cast<char>(type);
  std::vector<uint8_t> tid;
  if (FindWspHeader(body, 0x98, tid, 500) && IsTerminatedText(tid)) {
    // The copied field already holds its leading 0x98 and its closing NUL.
    pdu.append(reinterpret_cast<const char*>(tid.data()), tid.size());
  } else {
    pdu.append("\x98nil", 4);
    pdu += '\0';
  }
  pdu += '\x8D';
  pdu += static_cast<char>(version);
  pdu += '\x92';
  pdu += static_cast<char>(status);
  // The text wins: a message id given along with a text is not sent.
  if (!text.empty()) {
    pdu += '\x93';
    pdu.append(text);
    pdu += '\0';
  } else if (!message_id.empty()) {
    pdu += '\x8B';
    pdu.append(message_id);
    pdu += '\0';
  }
  return pdu;
}

bool SendMm1Confirmation(const RelayRequest& req, std::string_view pdu) {
  std::string head = std::string(req.http11 ? "HTTP/1.1" : "HTTP/1.0") + " 200 OK\r\n" +
                     (req.keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n") +
                     "Content-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
                     std::to_string(pdu.size()) + "\r\n\r\n";
  head.append(pdu);
  return SendData(req.sock, req.session, head);
}

bool SendMm1Ok(int sock, void* session, bool http11, bool keep_alive) {
  std::string text = std::string(http11 ? "HTTP/1.1" : "HTTP/1.0") + " 200 OK\r\n" +
                     (keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n") +
                     "Content-Type: application/vnd.wap.mms-message\r\nContent-Length: 0\r\n\r\n";
  DebugLog("ThreadProcessConnection", text);
  return SendData(sock, session, text);
}
