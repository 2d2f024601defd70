// The EricssonMM7 route section: SOAP-encoded MultiMediaSubmit or MultiMediaDeliver requests,
// one new connection per batch, with the content conversion, connection and TLS steps of the
// MM7 section and this vendor's answer elements.
#pragma once
#include <memory>

#include "relay/routes/route_thread.h"

namespace routes {

// The section object for RouteProtocol::kEricssonMM7.
std::shared_ptr<RouteSection> MakeEricssonMm7RouteSection();

}  // namespace routes
