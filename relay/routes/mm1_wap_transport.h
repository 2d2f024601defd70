// The MM1 route through a WAP gateway with libWendral.so: an optional dial-up over a modem
// borrowed from the gateway's modem threads, then the m-send-req in a WSP session. The dial-up
// and the modem outlive a batch; the route thread's frame gives them up through the steps here.
#pragma once
#include <cstddef>
#include <string_view>

#include "relay/routes/route_thread.h"

namespace routes {

// Sends the batch's PDU through WAPGatewayIP and applies the answer. The library must be bound.
void SendMm1ThroughWapGateway(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                              std::string_view pdu, bool asks_delivery_report);
// An entry closed with connection failures: resets the modem at every fifth failure and gives
// back a borrowed modem (hanging up its dial-up first).
void WapGatewayAfterConnectionFailures(RouteThreadState& state, RouteSection& section);
// A pass that handled nothing: gives the modem back when its owner asks. True when it did (the
// thread then skips its idle pause).
bool WapGatewayIdleStep(RouteThreadState& state, RouteSection& section);
// The thread ends: hangs up and gives the modem back.
void WapGatewayEndThread(RouteThreadState& state);

}  // namespace routes
