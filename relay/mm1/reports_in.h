// Reports from phones and VASPs on the relay's web port: a phone's m-read-rec-ind and a VASP's
// EAIF m-delivery-ind become report messages to the original sender, handed to the delivery
// engine. Whatever happens, the peer gets the empty MM1 200.
#pragma once

#include <cstdint>

#include "relay/core/relay_web_request.h"

// Serves one m-read-rec-ind (0x87) or m-delivery-ind (0x86) of req; version is the PDU's MMS
// version byte. Always answers on req's socket (an m-delivery-ind off the EAIF path as an
// illegal PDU). Runs on the connection's thread; blocks on the stores and the engine.
void ProcessMm1Report(RelayRequest& req, uint8_t version, uint8_t pdu_type);
