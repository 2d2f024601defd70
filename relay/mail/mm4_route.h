// The MM4 route: a route thread's batches handed to another MMS centre as MM4 mail over SMTP
// (MM4_forward.REQ, MM4_delivery_report.REQ, MM4_read_reply_report.REQ, or the same as plain
// mail with MessageFormat=Generic), on the SMTP client steps of the mail transport.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "relay/routes/route_thread.h"

namespace mm4 {

class Mm4RouteSection : public routes::RouteSection {
 public:
  void SendBatch(routes::RouteThreadState& state, routes::RouteEntry& entry, size_t first,
                 size_t end, std::string& work) override;
  // QUIT, then the TLS session and the socket.
  void CloseKeptConnection(routes::RouteThreadState& state) override;
};

// Registers the section for RouteProtocol::kMM4.
void RegisterMm4Route();


}  // namespace mm4
