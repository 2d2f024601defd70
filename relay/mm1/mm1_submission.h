// MM1 and EAIF submission: a phone's or VASP's m-send-req or m-forward-req posted to the
// relay's web port is checked, its recipients gathered, routed and charged, and handed to the
// delivery engine; the answer is an m-send-conf / m-forward-conf, or a bare status on the EAIF
// path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/relay_web_request.h"

// Serves one m-send-req (forward false) or m-forward-req; always sends exactly one answer.
// Runs on the connection's thread; blocks on the stores, the callbacks and the engine.
void ProcessMm1Submission(RelayRequest& req, bool forward);

// The recipient entries of the PDU's To, Cc and Bcc headers (up to Content-Type); display
// forms ("D-TO: ", "D-CC: ") and no Bcc when listed. *from gets a From address when asked.
void CollectPduRecipients(std::string_view pdu, bool listed, std::vector<std::string>& list,
                          std::string* from);
// Drops the deliverable entries whose address is not a usable phone number or mail address.
void RemoveInvalidRecipients(std::vector<std::string>& list);
