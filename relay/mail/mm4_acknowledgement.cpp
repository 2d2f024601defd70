// The MM4 acknowledgement, the circular-route test and the ids of MM4 reports.
#include "relay/mail/mm4_acknowledgement.h"

#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "relay/core/message_id_files.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_settings.h"
#include "runtime/data_directories.h"
#include "runtime/vasp_directories.h"
#include "text/date_format.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "text/value_rules.h"

namespace {

// Reads one key from the [VASP] section of <folder>/<name>/VASP.INI. A name that is not a single
// folder name gives the same empty result as a missing key, so a name with path parts can't lead
// to a file elsewhere.
std::string VaspIniValue(const std::string& folder, std::string_view name, std::string_view key,
                         size_t width) {
  if (!IsSingleFolderName(name)) return "";
  return quendal::IniGetString(
      GetVaspConfigDirectory() + folder + "/" + std::string(name) + "/VASP.INI", "VASP", key, "",
      width);
}


}  // namespace

// Takes the account with or without its "VASP:" prefix, in either case. The value read is checked
// as a folder name too, because the caller uses it as a folder under VASPOUT.
std::string Mm4AckRouteOf(std::string_view vasp_account) {
  if (StartsWithNoCase(vasp_account, "VASP:")) vasp_account.remove_prefix(5);
  const std::string route = VaspIniValue("VASPIN", vasp_account, "MM4AckRoute", 49);
  return IsSingleFolderName(route) ? route : "";
}

// True when a recipient would be routed out through the same VASP that acknowledgements to this
// account go to. With MM4AckRoute=carrier1, an entry holding "/TYPE=VASP:carrier1" makes it
// circular. An account without a route never counts as circular.
bool IsCircularMM4Route(std::string_view vasp_account, const std::vector<std::string>& recipients) {
  if (IsYes(TolvexIniGetProfileString("TOLVEX", "DisableCircularRoutingCheck", "", 10))) {
    return false;
  }
  if (vasp_account.empty()) return false;
  const std::string route = Mm4AckRouteOf(vasp_account);
  if (route.empty()) return false;
  // A substring test: a route whose name begins with this one's counts as well.
  const std::string routed = "/TYPE=VASP:" + route;
  for (const std::string& entry : recipients) {
    if (FindNoCasePlain(entry, routed) != std::string::npos) return true;
  }
  return false;
}

std::string Mm4ReportMessageId(std::string_view id, bool is_message_id) {
  std::string out(id);
  if (out.find('/') == std::string::npos) out = FileNameToMessageId(out);
  if (!is_message_id) return out;
  const size_t at = out.find('@');
  const std::string host = GetHostName();
  if (at == std::string::npos || host.empty()) return out;
  const std::string_view after = std::string_view(out).substr(at + 1);
  if (!StartsWithNoCase(after, host)) return out;
  const size_t dot = at + 1 + host.size();
  // The size test comes first so that all three characters read after it exist.
  if (dot + 2 < out.size() && out[dot] == '.' && out[dot + 1] == 'x' && out[dot + 2] >= '0' &&
      out[dot + 2] <= '9') {
    out.resize(dot);
  }
  return out;
}

// Turns the id into the path of an .INI file below the data directory; ".." is refused because it
// could climb out of it.
std::string StoredMessageSenderOf(std::string_view message_id) {
  if (message_id.empty() || message_id.find("..") != std::string_view::npos) return "";
  std::string path(message_id);
  size_t cut = path.rfind('@');
  if (cut != std::string::npos) path.resize(cut);
  cut = path.rfind('.');
  if (cut != std::string::npos) path.resize(cut);
  if (path.empty()) return "";
  return quendal::IniGetString(GetTolvexDataDirectory() + path + ".INI", "Message", "Sender", "",
                               250);
}

// Returns the whole message as text, or an empty string when there is nobody to address it to.
std::string BuildMm4Acknowledgement(const Mm4AckFacts& f) {
  std::string destination = f.originator_system;
  // For a report the sender address outranks the originator system; otherwise the system comes
  // first. The envelope sender is the last resort.
  if (f.report && !f.sender_address.empty()) destination.clear();
  if (destination.empty()) {
    destination = !f.sender_address.empty() ? f.sender_address : f.envelope_sender;
  }
  if (destination.empty()) return "";

  std::string route, server, version, own;
  if (!f.vasp.empty()) route = Mm4AckRouteOf(f.vasp);
  // Without a route these values stay empty and the defaults below apply.
  if (!route.empty()) {
    server = VaspIniValue("VASPOUT", route, "Server", 250);
    version = VaspIniValue("VASPOUT", route, "MM7Version", 250);
    own = VaspIniValue("VASPOUT", route, "MMSOriginatorSystem", 250);
  }
  if (version.empty()) version = "5.3.0";
  if (server.empty() && RelaySettingsRecord().mm4_ack_to_source_ip) server = f.peer;
  if (own.empty()) {
    own = TolvexIniGetProfileString("TOLVEX", "SystemUser1", "", 250);
    if (own.empty()) own = "system-user";
    own += "@" + GetDomainName();
  }
  // The server and route come from our own settings; a comma or line break in them would make
  // another field or header of the file.
  auto plain = [](const std::string& v) { return v.find_first_of(",\r\n") == std::string::npos; };

  std::string out;
  if (!server.empty() && plain(server)) {
    out += "X-TOLVEX-MM4-Route-Info: " + GetHostName() + "," + server;
    if (!route.empty()) out += "," + route;
    out += "\r\n";
  }
  out += "X-Mms-3GPP-MMS-Version: " + version + "\r\n";
  const std::string& type = f.message_type;
  // Swaps the final Q for an S, so "MM4_forward.REQ" is answered with "MM4_forward.RES".
  if (StartsWithNoCase(type, "MM4_") && EndsWithNoCase(type, ".REQ")) {
    out += "X-Mms-Message-Type: " + type.substr(0, type.size() - 1) + "S\r\n";
  } else {
    out += "X-Mms-Message-Type: MM4_forward.RES\r\n";
  }
  out += "Date: " + FormatRfc822Date() + "\r\n";
  out += destination.find('@') != std::string::npos ? "To: " + destination + "\r\n"
                                                    : "To: system-user@" + destination + "\r\n";
  out += "Sender: " + own + "\r\n";
  out += "From: " + own + "\r\n";
  const bool quoted = RelaySettingsRecord().force_mm4_quoted_message_id;
  // The raw header text is echoed unless quoting is forced; otherwise the unquoted id is put in
  // quotes. If that is empty too, the header is left out.
  auto id_line = [&](const char* name, const std::string& raw, const std::string& unquoted) {
    if (!raw.empty() && !quoted) {
      out += std::string(name) + raw + "\r\n";
    } else if (!unquoted.empty()) {
      out += std::string(name) + "\"" + unquoted + "\"\r\n";
    }
  };
  id_line("X-Mms-Message-ID: ", f.message_id_raw, f.message_id);
  id_line("X-Mms-Transaction-ID: ", f.transaction_id_raw, f.transaction_id);
  if (!f.failure) {
    out += "X-Mms-Request-Status-Code: Ok\r\n";
  } else if (f.circular) {
    out +=
        "X-Mms-Request-Status-Code: Error-unspecified\r\n"
        "X-Mms-Status-Text: Recipient is not local, circular routing\r\n";
  } else {
    out +=
        "X-Mms-Request-Status-Code: Error-unspecified\r\n"
        "X-Mms-Status-Text: Unknown error occurred processing message\r\n";
  }
  out += "Subject: MM4 Acknowledgement\r\n";
  out += Printf("Message-ID: <%08X@%s>\r\n", GetNextUniqueId(), GetHostName().c_str());
  // The empty line ends the headers; the acknowledgement has no body.
  out += "\r\n";
  return out;
}
