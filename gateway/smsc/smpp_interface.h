// The SMPP link of the interface threads: the session over the SMPP plug-in, synchronous
// submission with its throttle handling, keep-alive, and the pieces the windowed mode and the
// receiver threads share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/smsc/interface_thread.h"
#include "gateway/smsc/link_settings.h"
#include "plugins/mordax/mordax_api.h"

// The link of an interface thread of kind kSmpp; loads its settings, sets the plug-in's receive
// callback and starts the receiver thread the settings ask for. Used on that thread only; its
// destruction stops the receiver (waiting at most 15 s).
std::unique_ptr<InterfaceLink> MakeSmppLink(InterfaceThreadState& state);

// Socket and TLS record of one SMPP session. The TLS record must stay where it is while the
// plug-in uses the socket, so the struct is not copied.
struct SmppSession {
  int sock = -1;
  void* ssl = nullptr;
  MordaxTlsIo tls{};
  bool bound = false;

  SmppSession() = default;
  SmppSession(const SmppSession&) = delete;
  SmppSession& operator=(const SmppSession&) = delete;
  MordaxTlsIo* Tls() { return ssl ? &tls : nullptr; }
};

// How one session is set up.
struct SmppSessionTarget {
  std::string host;
  uint16_t remote_port = 0;
  uint16_t local_port = 0;  // 0: no local port
  std::string bind_ip;
  unsigned mode = MORDAX_BIND_TRANSMITTER;
  const char* port_kind = "sender";  // in the local-bind texts: "sender" or "receiver"
  const char* tag = "ThreadProcessModem";
};

// Host and port of "SMPP - host:port" (port 0 when the name gives none).
void SmppTargetOfName(std::string_view interface_name, std::string& host, uint16_t& port);

// Socket, local bind, connect, optional TLS, bind. False with the failure text (the socket is
// closed then). Blocks up to the plug-in's time limits.
bool OpenSmppSession(const SmppLinkSettings& settings, std::string_view interface_name,
                     const SmppSessionTarget& target, SmppSession& session, std::string& failure);
// Unbinds when bound, frees TLS and closes the socket gracefully.
void CloseSmppSession(const SmppLinkSettings& settings, std::string_view interface_name,
                      SmppSession& session);

// The options text of a submit: the file's SMPPOptions, LocalUser=, ServiceType=, Validity=
// (at most 750 characters, joined by "; "), plus LongMessage=SAR when the link uses TLVs and
// the file names no LongMessage of its own.
std::string BuildSmppSubmitOptions(const SMSMessageRecord& record,
                                   const SmppLinkSettings& settings);
// 0x58, or 0x14 when the interface throttles on a full queue.
bool IsSmppThrottleStatus(int32_t status, bool throttle_for_queue_full);
// Fills the failure side of a send result from an SMPP status (error text, permanent, ...).
void ClassifySmppFailure(std::string_view interface_name, int32_t status,
                         bool throttle_for_queue_full, SendResult& result);
// Records the SMSC id of a sent message for its receipts when the message asked for one.
void RecordSmscMessageId(std::string_view interface_name, const ClaimedMessage& message,
                         std::string_view smsc_message_id, std::string_view recipient);
// Records the SMSC id of a sent message for its receipts unconditionally; a failure is logged.
void AddSmscMessageId(std::string_view interface_name, const ClaimedMessage& message,
                      std::string_view smsc_message_id, std::string_view recipient);
// Lets the plug-in run the session for up to wait_ms; notes the tick and a broken link in
// state. A wait first writes the thread's held log lines unless write_held_lines is false.
// The interface thread only.
void YieldSmppSession(InterfaceThreadState& state, SmppSession& session,
                      const std::string& interface_name, uint32_t version, unsigned wait_ms,
                      bool write_held_lines = true);
