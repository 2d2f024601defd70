// The MM4 side of inbound mail: the acknowledgement a peer asked for (a mail for TOLVEXACK), the
// circular-route test, the ids of reports turned back into store ids, and the sender a refused
// forward is reported to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the acknowledgement of one inbound mail is made from.
struct Mm4AckFacts {
  std::string vasp;  // "VASP:<account>" or empty
  std::string peer;  // X-TOLVEX-Received-From
  std::string sender_address, envelope_sender, originator_system;
  std::string message_type;
  std::string message_id_raw, message_id;          // as written, unquoted
  std::string transaction_id_raw, transaction_id;  // as written, unquoted
  bool report = false;                             // the mail is a delivery or read report
  bool failure = false, circular = false;
};

// The whole acknowledgement mail (envelope line, headers, empty line), or empty when it has no
// destination. The route-info line names this host, the server and the ack route; the route's
// credentials stay in its VASP.INI, where the sender reads them.
std::string BuildMm4Acknowledgement(const Mm4AckFacts& facts);

// [VASP] MM4AckRoute of the VASP account ("VASP:" prefix optional), up to 49 characters; empty
// when the account or the route is no plain folder name.
std::string Mm4AckRouteOf(std::string_view vasp_account);

// True when a recipient is routed straight back to the route of the account's MM4 peer; never
// with [TOLVEX] DisableCircularRoutingCheck (read at each call) or without an account.
bool IsCircularMM4Route(std::string_view vasp_account, const std::vector<std::string>& recipients);

// A message id of a report in file-name form (dots for the store id's slashes, escaped
// characters) turned back, and an MM4 route's ".x<digit>" recipient suffix after this host cut.
std::string Mm4ReportMessageId(std::string_view id, bool is_message_id);

// [Message] Sender of the stored message named by message id (its INI below the data
// directory), up to 250 characters; empty when the id holds ".." or the record has none.
std::string StoredMessageSenderOf(std::string_view message_id);
