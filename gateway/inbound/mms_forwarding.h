// Forwarding of received MMS and reports past MMS-IN: to an e-mail address as a new submission
// posted to the relay, or to a relay outbound route (VASP) as an entry of the relay's VASP
// queue; and the sender's own target written into the subject ("(FM: address)").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The m-send-req header the relay is given for an e-mail target: 8C 80, transaction id and
// version, To = target, From, the other fields 0x81..0x96 ascending, Content-Type (the
// notification's first). Each field as encoded in the received PDU, else the notification;
// at most 2048 bytes, a field that does not fit left out.
std::vector<uint8_t> BuildForwardSendRequestHeader(std::string_view target,
                                                   std::span<const uint8_t> notification,
                                                   std::span<const uint8_t> pdu);

// Hands the received PDU (length bytes at offset of buffer, cut to the buffer) on to target:
// an address with "@" goes to RouteInboundMMSToEMail, anything else is a relay route name and
// becomes a VASP queue entry for recipient. 1 when handed on, 0 on failure (debug line).
// Blocks on files and the relay (up to 1800 s); worker threads.
int RouteInboundMMSToVASP(std::string_view target, std::string_view recipient,
                          std::span<const uint8_t> notification, std::span<const uint8_t> buffer,
                          size_t offset, size_t length);

// Posts an m-retrieve-conf to the relay for delivery to the e-mail address target. 1 when the
// relay answered 200 (or with no readable status), 0 for other messages, no connection, no
// answer or another status ("Error code <n> from Tolvex"). Blocks up to 1800 s.
int RouteInboundMMSToEMail(std::string_view target, std::string_view recipient,
                           std::span<const uint8_t> notification, std::span<const uint8_t> buffer,
                           size_t offset, size_t length);

// With [TOLVEX] EmbedSenderAddressEnabled, replaces target by the address after "(FM:" in the
// PDU's subject: a bare name gets "@" + EmbedSenderDefaultDomain (else DomainName); with
// neither it stays a route name, taken only when it is a plain folder name whose
// VASPOUT/<name>/VASP.INI has a Protocol. An address that could add a mail recipient or header
// (quotes, "<", ">", ",") is ignored. Reads settings; any thread.
void CheckEmbedSenderAddress(std::span<const uint8_t> buffer, size_t offset, size_t length,
                             std::string& target);

// True when name can be a folder below VASPOUT: not empty, no "/", "\", ".." or control bytes.
bool IsVaspRouteFolderName(std::string_view name);
// The same, and VASPOUT/<name>/VASP.INI names a Protocol in [VASP]: a configured relay route.
bool IsConfiguredVaspRoute(std::string_view name);
