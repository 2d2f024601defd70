// The EAIF route section: each batch posted as a binary m-send-req (or, when the relay says so,
// a delivery report) with its routing in x-nokia-mmsc-* headers, over kept-alive HTTP or
// verified TLS.
#pragma once
#include <memory>

#include "relay/routes/route_thread.h"

namespace routes {

// The section object for RouteProtocol::kEAIF.
std::shared_ptr<RouteSection> MakeEaifRouteSection();

}  // namespace routes
