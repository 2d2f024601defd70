// The MM4 delivery report the relay queues as a mail file when a message to a recipient was
// rejected by a route, expired or was retrieved.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mime {

// One activity-log record as the relay's log writer takes it.
struct ActivityRecord {
  std::string type;
  std::string origin;
  std::string sender;
  std::string recipient;
  std::string detail;
  std::string result;
  uint64_t size = 0;
};

// What the report writer needs of the relay: its mail directories and settings, and the two
// services it calls when the relay offers them.
struct DeliveryReportOptions {
  std::string out_directory;  // TOLVEXOUT, ending in "/": mail for e-mail addressees
  std::string in_directory;   // TOLVEXIN, ending in "/": reports for phones and VASPs
  std::string domain_name;    // GetDomainName(); "unknown" when empty
  std::string system_user;    // [TOLVEX] SystemUser1; "system-user" when empty
  // sqlMMSLocalIDGet of the SQL plug-in when it is loaded: true with both ids for a message
  // the relay received from another system.
  std::function<bool(std::string_view message_id, std::string* first, std::string* second)>
      local_id_lookup;
  std::function<void(const ActivityRecord&)> log_activity;
};

// Writes the report on a message to recipient for addressee (the message's sender) as
// <8 hex digits>.RFC, whole, into TOLVEXOUT (an e-mail addressee) or TOLVEXIN; application
// ids and status text may be empty. Header values lose their control characters. Returns the
// report's path, empty (with a debug line) when none was written or the addressee is empty.
// Blocks for the durable write; any thread.
std::string WriteMM4DeliveryReport(const DeliveryReportOptions& options, std::string_view addressee,
                                   std::string_view recipient, std::string_view message_id,
                                   std::string_view subject, std::string_view first_application_id,
                                   std::string_view second_application_id, std::string_view status,
                                   std::string_view status_text);

}  // namespace mime
