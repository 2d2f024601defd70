// Who posts an MMS PDU to the relay's web port: the internal account, a phone named by a
// believed MSISDN header (provisioned when unknown), a relay user or VASP account by its
// credentials, or a VASP by its address; and the MSISDN header helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/sarvoq/sarvoq_api.h"
#include "relay/core/relay_web_request.h"

// The marker password of auto-provisioned phones; it never verifies. The store keeps it as it
// is rather than hashing it.
inline constexpr std::string_view kProvisionedPasswordMarker = SARVOQ_MSISDN_PROVISION_PASSWORD;

struct SubmitterIdentity {
  std::string user_name;  // as given (Basic or path), at most 500
  std::string password;   // as given, at most 101; compared, never logged
  std::string account;    // the delivery engine's sender; empty for the internal account
  bool identified = false;
  bool internal = false;
  bool vasp = false;
  bool mm1_path = false;
  bool eaif_path = false;
  std::string sender_address;  // the display sender, at most 101
  std::string default_sender;
  bool force_sender = false;
  std::string full_name;
  std::string submitted_by;
  std::string imsi;
  std::vector<std::string> query_options;  // decoded path query options
  std::string msisdn;

  // The delivery engine's peer argument: the dotted peer, or "IMSI=" and the IMSI.
  std::string PeerArgument(std::string_view peer) const;
};

// Path prefixes ("mm1/", "eaif/"), credentials (Basic, else from the path) and the query
// options of req. eaif_only: only the two "eaif" forms are tested (delivery reports).
void ParseSubmitPath(const RelayRequest& req, SubmitterIdentity& id, bool eaif_only = false);
// Settles the submitter of req after ParseSubmitPath; an unidentified one gets the "MMSIN"
// "User Not Defined" activity line. Blocks on the account stores.
void IdentifySubmitter(const RelayRequest& req, uint8_t version, SubmitterIdentity& id);
// The VASP sender rule: alphanumeric senders dropped (unless AllowAlphaRecip), then the
// account's default sender forced or filled in.
void ApplyVaspSenderRule(SubmitterIdentity& id);

// The MSISDN of the first of the comma-separated header names found in request (Nokia and
// Ericsson forms and the prefix rewrites applied), at most size bytes. True when found.
bool ParseMsisdnHeader(std::string_view request, std::string_view names, std::string& out,
                       size_t size);
// "+" international form with MSISDNHeaderDefaultCountryCode; nothing without one or for "+".
void MakeInternationalNumber(std::string& number);
// True when peer matches an entry of MSISDNHeaderGateways.
bool IsTrustedMsisdnSource(std::string_view peer);
