// The one request by which the gateway hands an MMS to the relay for delivery: an HTTP/1.0
// POST of an m-send-req to the relay's web port under the internal account "localsystem".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// What the relay made of one post.
struct LocalSystemMmsPostAnswer {
  bool connected = false;
  std::string response;  // the whole answer; empty when none came
  unsigned status = 0;   // the digits after the status line's first blanks; 0 when unreadable
};

// The relay's web port for the gateway: [TOLVEX] WebPortDynamic when it reads as a number
// other than 0, else [TOLVEX] WebPort, else 8080. Host: [TOLVEX] IPAddress, else 127.0.0.1.
std::string GetLocalSystemPostHost();
uint16_t GetLocalSystemPostPort();

// Connects to the relay and sends "POST /localSystem=<password><query> HTTP/1.0",
// "Content-Type: application/vnd.wap.mms-message", "Content-length: <n>", then header and body
// (n bytes in all). query is empty or starts with "?" (its bytes that would end the request
// line are percent-encoded). Waits up to timeout_seconds for the answer. A failure to connect
// logs "Unable to connect to <host>:<port>" under tag; the password is never logged. Blocks;
// any thread.
LocalSystemMmsPostAnswer SendLocalSystemMmsPost(std::string_view tag, std::string_view password,
                                                std::string_view query,
                                                std::span<const uint8_t> header,
                                                std::span<const uint8_t> body,
                                                int timeout_seconds = 1800);
