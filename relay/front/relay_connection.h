// The relay's web connection handler: one thread per accepted connection of the web ports reads
// requests while keep-alive holds and hands each to the MMS PDU, page and retrieval handlers.
#pragma once

#include <functional>

#include "relay/core/relay_web_request.h"

// Who serves a kind of request. A handler left empty answers as an unknown request (the 500
// page, connection closed), so the port answers sensibly before every front end exists.
using RelayRequestHandler = std::function<void(RelayRequest& req)>;
struct RelayFrontHandlers {
  RelayRequestHandler admin;      // "/ADMIN"
  RelayRequestHandler password;   // "/PASSWORD"
  RelayRequestHandler signup;     // "/SIGNUP"
  RelayRequestHandler user;       // "/USER"
  RelayRequestHandler provision;  // "/PROVISION?"
  RelayRequestHandler mm7;        // "/mm7"; keeps req.keep_alive as it decides
  RelayRequestHandler retrieval;  // every other path, resolved short links included
  RelayRequestHandler send_req;         // m-send-req
  RelayRequestHandler forward_req;      // m-forward-req
  RelayRequestHandler delivery_report;  // m-delivery-ind on an eaif/ path, when routed
  RelayRequestHandler read_report;      // m-read-rec-ind
};
// Replaces the handlers. main, before the listeners start.
void SetRelayFrontHandlers(RelayFrontHandlers handlers);

// Serves one accepted connection to its end and closes it (and frees the SSL session when
// given). Runs on the connection's own thread.
void ThreadProcessConnection(int sock, void* ssl_session);

// The request as it goes into the debug log: credentials in the request line, Authorization
// values and password fields masked.
std::string MaskRequestForLog(std::string_view request);
