// The relay's MM7 interface for VASPs and peer MMS centres: authentication, the four request
// dialects (3GPP MM7, release 5 v0.09, the MultiMedia dialect and PAP push), the PDU each
// request becomes, and the one reply in the request's own dialect.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "relay/core/relay_web_request.h"

// What one accepted request hands to the delivery engine.
struct Mm7Delivery {
  std::vector<std::string>* recipients = nullptr;  // routed entries
  std::string sender;                              // "VASP:" + account
  std::string display_sender;
  std::string peer;
  std::string submitted_by;  // the VASPID element
  uint32_t id_number = 0;
  std::string store_id;
  std::string message_id;
  std::vector<uint8_t> pdu;
  const std::string* request = nullptr;
};
// The delivery engine's entry: 1 when the message was taken, else 0 with a reason in error
// (may stay empty). Runs on the caller's thread.
using Mm7DeliverHook = std::function<int(Mm7Delivery& delivery, std::string& error)>;
// Puts a stand-in in the delivery engine's place (tests); null restores DeliverMMSMessage.
void SetMm7DeliverHook(Mm7DeliverHook hook);

// Answers one request for "/mm7" with exactly one reply on req's socket (or SSL session),
// whatever its method or content; req.keep_alive decides "Connection: close". Runs on the
// connection's thread, keeps no state, blocks on the stores, the accounting callbacks and the
// delivery engine.
void ProcessMM7Request(RelayRequest& req);
