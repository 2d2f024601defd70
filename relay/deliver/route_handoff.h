// The delivery engine's branch for outbound-route recipients ("/TYPE=VASP:<routes>"): the
// message or report as a route queue entry (.MMS and .INI pair), split every MaxRecipsPerMMS
// recipients, with the activity log, counters and accounting of each routed recipient and,
// for messages, the [Message] section of the stored message's record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/deliver/delivery_engine.h"

struct RouteHandoffCall {
  const std::vector<std::string>* recipients = nullptr;  // the classified entries
  std::string_view sender;
  std::string_view display_sender;
  std::string_view peer;
  uint32_t message_number = 0;
  std::string_view store_id;
  std::string_view message_id;
  std::span<const uint8_t> pdu;  // as submitted
  const std::string* request = nullptr;
};

// One entry as it goes to disk.
struct RouteQueueEntry {
  std::string ini;
  std::vector<std::string> recipients;  // the routed entries it lists, as in the call
};

// The PDU the queue gets for the submitted one: m-delivery-ind (0x86), m-read-orig-ind for a
// read report (0x87), else the m-send-req with the submitted body.
std::vector<uint8_t> BuildRouteQueuePdu(const RouteHandoffCall& call);
// The entries' INI texts and recipients in order; a split after every MaxRecipsPerMMS listed
// recipients (the last one may list none).
std::vector<RouteQueueEntry> BuildRouteQueueEntries(const RouteHandoffCall& call);

// Writes every entry into the route queue (each visible whole: its .INI first, its .MMS last)
// and accounts its recipients; an entry that cannot be written is logged and accounts nobody.
// For a message, the [Message] section of its record goes into *message_section when that is
// given and still empty (the engine writes it), else straight into the record when it is null.
// The number of entries written. Runs on the engine's thread; blocks until durable.
size_t WriteRouteQueueEntries(const RouteHandoffCall& call, std::string* message_section = nullptr);

// The delivery engine's route_queue branch over WriteRouteQueueEntries: starts the record's
// write beside the entries' own and sets ctx.failed when an entry could not be written.
void RouteQueueBranch(DeliveryContext& ctx);
