// The MM4_delivery_report.REQ mail file, written whole through the queue-file commit so the
// mail threads never see half a report.
#include "mime/delivery_report.h"

#include "platform/file_io.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "text/date_format.h"

namespace mime {
namespace {

// A header value that cannot end its line or start another header.
std::string Clean(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Dropping every byte below 0x20 takes out CR, LF and tab, so "a\r\nBcc: x" comes out as
    // "aBcc: x" on one line. The test runs on the unsigned value because UTF-8 bytes from 0x80 up
    // are negative in a signed char and would be lost.
    if (byte >= 0x20 && byte != 0x7F) out += c;
  }
  return out;
}

// Appends in place and ends the line with CRLF. An empty line therefore gives the bare CRLF that
// separates the headers from the body.
void AddLine(std::string& content, std::string_view line) {
  content.append(line);
  content += "\r\n";
}

}  // namespace

std::string WriteMM4DeliveryReport(const DeliveryReportOptions& options, std::string_view addressee,
                                   std::string_view recipient, std::string_view message_id,
                                   std::string_view subject, std::string_view first_application_id,
                                   std::string_view second_application_id, std::string_view status,
                                   std::string_view status_text) {
  const std::string to = Clean(addressee);
  if (to.empty()) return {};
  const std::string id = Clean(message_id);
  // An "@" marks an e-mail addressee. An address such as "+491234" has none, so it goes to the
  // inbound directory without a look-up.
  bool to_mail = to.find('@') != std::string::npos;
  // The look-up can only turn an e-mail addressee into an inbound one, not the reverse. An empty
  // std::function must not be called, as that throws, so it is tested first.
  if (to_mail && !id.empty() && options.local_id_lookup) {
    // A message that came in from another relay reports back through the inbound mail thread.
    std::string first;
    std::string second;
    // Both the true result and a non-empty second id are needed; the first id is received but has
    // no part in the choice.
    if (options.local_id_lookup(id, &first, &second) && !second.empty()) to_mail = false;
  }
  // Chosen after the look-up, which may have changed to_mail. The file is created in this
  // directory before any text is built, so a failure here leaves early.
  const std::string& directory = to_mail ? options.out_directory : options.in_directory;
  PendingQueueFile file = CreateUniqueFile(directory, "RFC");
  if (!file.valid()) {
    DebugLogF("WriteMM4DeliveryReport", "cannot create a report in %s", directory.c_str());
    return {};
  }
  const std::string domain = options.domain_name.empty() ? "unknown" : Clean(options.domain_name);
  const std::string user = options.system_user.empty() ? "system-user" : Clean(options.system_user);
  const std::string from = Clean(recipient);
  const std::string about = Clean(subject);
  const std::string state = Clean(status);
  std::string content;
  AddLine(content, "X-Mms-3GPP-MMS-Version: 5.3.0");
  AddLine(content, "X-Mms-Message-Type: MM4_delivery_report.REQ");
  if (!to_mail) AddLine(content, "X-TOLVEX-RCPT-TO: " + to);
  // An address found through the look-up is already whole.
  if (to.find('@') != std::string::npos || to.find("/TYPE=VASP:") != std::string::npos)
    AddLine(content, "To: " + to);
  else
    AddLine(content, "To: " + to + "@" + domain);
  if (!id.empty()) AddLine(content, "X-Mms-Message-ID: \"" + id + "\"");
  AddLine(content, "X-Mms-Status: " + state);
  AddLine(content, "X-Mms-MM-Status-Code: " + state);
  if (const std::string text = Clean(status_text); !text.empty())
    AddLine(content, "X-Mms-Status-Text: " + text);
  AddLine(content, "X-TOLVEX-Auth-User: localsystem");
  AddLine(content, "Sender: " + user + "@" + domain);
  AddLine(content, "From: " + from);
  if (const std::string app = Clean(first_application_id); !app.empty())
    AddLine(content, "X-Mms-Reply-Applic-ID: " + app);
  if (const std::string app = Clean(second_application_id); !app.empty())
    AddLine(content, "X-Mms-Reply-Applic-ID: " + app);
  // The match is exact and case-sensitive. Any other status, "Expired" for example, gives the "Not
  // Delivered" subject and the matching body text.
  const bool delivered = state == "Retrieved";
  AddLine(content, (delivered ? "Subject: Delivered: " : "Subject: Not Delivered: ") + about);
  AddLine(content, "");
  content += "The MMS message that you sent to \"" + from + "\" with subject \"" + about + "\"";
  if (delivered)
    content += " was delivered to the recipient's mobile phone on " + FormatLocalDate() + " @ " +
               FormatLocalTime();
  else
    content += " was not delivered.";
  // The path is copied before the commit, so the log line, the activity record and the return
  // value do not depend on the state the commit leaves file in.
  const std::string path = file.path();
  if (!CommitQueueFile(file, content)) {
    DebugLogF("WriteMM4DeliveryReport", "report %s could not be written", path.c_str());
    return {};
  }
  // Reached after a successful commit. Reports for the inbound directory get no activity record
  // here; the others are recorded with the file's base name and the whole report's size in bytes.
  if (to_mail && options.log_activity) {
    options.log_activity(ActivityRecord{"MMSIN-DeliveryReport", "", from, to, id,
                                        platform::BaseNameOf(path), content.size()});
  }
  return path;
}

}  // namespace mime
