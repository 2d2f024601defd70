// MMS to e-mail: one mail queue file in TOLVEXOUT for all e-mail recipients of a delivered
// message, an RFC 822 message with its MIME parts rebuilt from the binary MMS. The delivery
// engine's e-mail branch calls it on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct MmsToEmailCall {
  std::string sender;          // the submitting account or address ("VASP:..." for VASPs)
  std::string display_sender;  // the sender to show, when it differs
  std::string peer_address;    // of the submitter, for the activity log
  uint32_t message_number = 0; // names the file and the boundary
  std::string store_id;
  bool email_origin = false;   // the message came in by mail: no quota or accounting
  std::span<const uint8_t> pdu;
  // The routed recipient entries: "TO: ", "CC: ", "BCC: ", "D-TO: ", "D-CC: " or no prefix; a
  // phone carries "/TYPE=", an e-mail address does not.
  std::vector<std::string> recipients;
};

// Writes the mail when the PDU is a message (not a report) and an e-mail recipient is among
// the entries: TOLVEXOUT/%08X.RFC of the message number when that name is free, else a unique
// name. False only when the mail file could not be written; *file_name (when given) is the
// name written, empty when there was nothing to write. Blocks for the write.
bool ConvertMmsToEmail(const MmsToEmailCall& call, std::string* file_name = nullptr);

// Converts AMR audio to WAV (true with the WAV bytes); without one AMR parts go as they are.
// main, once, before any thread; tests.
void SetEmailAmrToWavConverter(std::function<bool(std::span<const uint8_t> amr, std::string& wav)>);
