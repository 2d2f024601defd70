// The SMS web view: entry allocation under a random code, pages, record, the code SMS and the
// bookkeeping of each recipient.
#include "relay/deliver/sms_web_view.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "http/request_parameters.h"
#include "logs/user_message_log.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/stats_counters.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "relay/core/stored_message.h"
#include "relay/deliver/wap_pages.h"
#include "runtime/debug_log.h"
#include "runtime/vasp_directories.h"
#include "text/text_compare.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace {

// Gives each SMS web view recipient an entry of its own in the MMS-to-SMS store and texts them the
// code that opens it. DeliverSmsWebView picks the recipients and DeliverOne takes each through the
// steps in order: check the names, claim a header file under a random code, render the pages, send
// the SMS, write the record, then log and charge. The key of the claimed entry links the record,
// the log and the accounting. A recipient that is refused or finds no free code gets none of the
// later steps, and the loop goes on with the next.
constexpr const char* kTag = "DeliverMMSMessage";
// Upper bound on the draws for one recipient, so that a store that cannot take the entry does not
// hold the engine for good.
constexpr int kDraws = 1001;
constexpr const char* kDefaultText =
    "Multimedia message from @@PhoneNumber@@.  To view, go to @@Server@@ and enter code number "
    "@@Code@@.";

// Eight digits from the system's random source; empty when it fails.
std::string DrawCode() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return {};
  char code[16];
  // The zero padding matters, because the caller cuts folder names out of the first four digits:
  // 4200000042 leaves 42 and becomes "00000042".
  std::snprintf(code, sizeof code, "%08u", value % 100000000u);
  return code;
}

// Every occurrence of token (no case) replaced by value; values are not searched again.
std::string Fill(std::string_view text, std::string_view token, std::string_view value) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    // The loop ends because each match moves pos past the token, so the token must not be empty.
    const size_t at = FindNoCasePlain(text, token, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(value);
    pos = at + token.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string CutAtType(std::string text) {
  if (size_t t = FindNoCasePlain(text, "/TYPE="); t != std::string::npos) text.resize(t);
  return text;
}

void DeliverOne(DeliveryContext& ctx, size_t index) {
  const MmsDeliveryArgs& args = ctx.args;
  const std::string& entry = args.recipients[index];
  const size_t route_at = FindNoCasePlain(entry, "/TYPE=SMS::");
  if (route_at == std::string::npos) return;
  // 11 is the length of "/TYPE=SMS::"; the rest of the entry is the route.
  const std::string route = entry.substr(route_at + 11);
  std::string address = RecipientOfEntry(entry).substr(0, 511);
  if (address.empty()) return;
  // The entry name and the route come from outside: neither may name another folder.
  const std::string name = address.size() > 6 ? address.substr(address.size() - 6) : address;
  // The name is the end of the address, so 4915112345678 gives 345678, and a shorter address is
  // used whole. Without a slash, a name leads elsewhere only when it is exactly "." or "..", while
  // the route is refused for ".." anywhere in it.
  if (name.find_first_of("/\\") != std::string::npos || name == "." || name == ".." ||
      route.find_first_of("/\\") != std::string::npos || route.find("..") != std::string::npos) {
    DebugLogF(kTag, "Refused SMS web view recipient %s", address.c_str());
    return;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return;
  }
  std::string phone = address;
  NormalizePhoneNumber(args.sender, phone);
  std::vector<uint8_t> report;
  // The first byte is the header's code and the second its value; 0x80 is yes in the MMS encoding.
  const bool delivery_report =
      FindWspHeader({reinterpret_cast<const uint8_t*>(args.pdu.data()), args.pdu.size()}, 0x86,
                    report, 64) &&
      report.size() >= 2 && report[1] == 0x80;

  // A fresh entry: the header file is created exclusively, so no entry is ever shared.
  const std::string root = GetMmsSmsDataDirectory();
  std::string code, key, hdr;
  bool claimed = false;
  for (int draw = 0; draw < kDraws && !claimed; ++draw) {
    code = DrawCode();
    if (code.empty()) break;
    // The code 12345678 with the name 345678 gives the folder 12/34/ and the key 12/34/345678. Two
    // recipients with the same last six digits therefore collide only when their codes share the
    // first four.
    const std::string folder = root + code.substr(0, 2) + "/" + code.substr(2, 2) + "/";
    // A folder that cannot be made uses up one draw, and another code is tried.
    if (!platform::MakeDirectories(folder)) continue;
    key = code.substr(0, 2) + "/" + code.substr(2, 2) + "/" + name;
    hdr = folder + name + ".HDR";
    // O_EXCL makes the check and the claim one step, so of two deliveries drawing the same place
    // one fails here and draws again.
    const int fd = ::open(hdr.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      claimed = true;
    }
  }
  if (!claimed) {
    DebugLogF(kTag, "No free web view code for %s", address.c_str());
    return;
  }

  PageLayout layout;
  layout.web_view = true;
  layout.header_path = hdr;
  // Drops ".HDR", so the pages share the header file's base name.
  layout.page_base = hdr.substr(0, hdr.size() - 4);
  layout.template_wml = root + "msgtemplate.wml";
  layout.template_htm = root + "msgtemplate.htm";
  layout.label_wml = "MSGTEMPLATE.WML";
  layout.label_htm = "MSGTEMPLATE.HTM";
  layout.apply_options = false;
  std::string query = "?PhoneNumber=";
  query += UrlEncodeValue(address);
  // The ampersands are written as entities because the query ends up inside page markup.
  query += "&amp;Code=" + code + "&amp;Ref=";
  layout.link_query = query.substr(0, 500);
  const WebPagesBuilt pages = RenderPages(ctx, layout);
  const std::string subject =
      pages.subject.empty() ? TranslateTextMultimediaMessage(50) : pages.subject;

  // The code SMS.
  const std::string vasp_ini = GetVaspConfigDirectory() + "VASPOUT/" + route + "/VASP.INI";
  // The text comes from the VASP.INI of the route; the built-in one, with all three tokens, stands
  // in when SMSText is missing.
  const std::string text_template =
      quendal::IniGetString(vasp_ini, "MMSSMS", "SMSText", kDefaultText, 1023);
  const std::string server = quendal::IniGetString(vasp_ini, "MMSSMS", "ServerURL", "", 1023);
  const RelaySettings& s = RelaySettingsRecord();
  std::string shown = args.display_sender.empty() ? args.sender : args.display_sender;
  // Only a display sender is turned into a local number; the plain sender is shown as it is.
  if (!args.display_sender.empty() && s.msisdn_header_convert_to_local_number) {
    shown = MakeLocalNumber(shown);
  }
  // Each pass searches the result of the one before, so a ServerURL that itself holds @@Code@@
  // gets the code filled in.
  std::string text = Fill(text_template, "@@PhoneNumber@@", CutAtType(shown));
  text = Fill(text, "@@Server@@", server);
  text = Fill(text, "@@Code@@", code);
  std::string sms_sender;
  if (IsYes(quendal::IniGetString(vasp_ini, "MMSSMS", "UseMMSSender", "No", 50))) {
    sms_sender = CutAtType(args.display_sender.empty() ? args.sender : args.display_sender);
    // A sender that is not a phone number is dropped unless allow_alpha_recip permits it, and the
    // SMS then goes out with an empty sender.
    if (!s.allow_alpha_recip && !IsPhoneNumber(sms_sender)) sms_sender.clear();
  }
  SendTextSMS(sms_sender, phone, text);

  WriteMmsSmsMessageIni(key, args.display_sender.empty() ? args.sender : args.display_sender,
                        CutAtType(phone), subject, args.message_id, delivery_report);
  // The entry's path holds only the first four digits, so the record has to keep the whole code.
  quendal::IniWriteString(root + key + ".INI", "Message", "Code", code);

  // No queue file name is at hand for the SMS, so "unknown" takes its place here and in the
  // accounting.
  LogActivity("MMSIN", args.peer, args.sender.empty() ? args.display_sender : args.sender, phone,
              key, "unknown", static_cast<uint32_t>(args.pdu.size()));
  const bool vasp = !args.sender.empty() && IsVaspAccount(args.sender);
  IncrementStatsCounter(vasp ? 1 : 0, 1);
  IncrementStatsCounter(2, 1);
  const std::string_view vasp_sender = vasp ? std::string_view(args.display_sender) : "";
  // One charge per recipient: mail origin counts against the recipient's phone, an "SMS:" user
  // pays one credit and one quota count, and other senders use their MMS quota. An empty sender or
  // one starting "localsystem-" is not charged unless the message came from mail.
  if (args.email_origin) {
    CheckMmsQuota(phone, 1, false, nullptr);
    MmsAccountingCallback("MMSEMail", args.sender.empty() ? args.display_sender : args.sender,
                          phone, key, static_cast<uint32_t>(args.pdu.size()), "", vasp_sender,
                          args.request_text);
  } else if (StartsWithNoCase(args.sender, "SMS:")) {
    const std::string user = args.sender.substr(4);
    WriteUserSmsLog(user, "SMSSubmit", phone, args.peer, "unknown", "SendMMS", false, 0, 0, "", "");
    SmsAccountingCallback("SMSSend", user, phone, "unknown");
    CheckCreditLimit(user, nullptr, 1000, false);
    CheckMessageQuota(user, 1, false, nullptr);
  } else if (!args.sender.empty() && !StartsWithNoCase(args.sender, "localsystem-")) {
    CheckMmsQuota(args.sender, 1, false, nullptr);
    MmsAccountingCallback("MMSSend", args.sender, phone, key,
                          static_cast<uint32_t>(args.pdu.size()), "", vasp_sender,
                          args.request_text);
  }
}

}  // namespace

// The kinds run parallel to the recipients and must be filled for every index before this is
// called.
void DeliverSmsWebView(DeliveryContext& ctx) {
  for (size_t i = 0; i < ctx.args.recipients.size(); ++i) {
    if (ctx.kinds[i] == RecipientKind::kSmsWebView) DeliverOne(ctx, i);
  }
}
