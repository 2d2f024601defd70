// Loaders and change checks of the interfaces' link settings.
#include "gateway/smsc/link_settings.h"

#include <cstdio>

#include "gateway/smsc/smsc_text_internal.h"
#include "quendal/ini_access.h"
#include "quendal/sealed_secret.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "text/value_rules.h"

using smsc_internal::EqualsNoCase;

namespace {

// These widths are handed to each settings read as its size limit. kText150 also bounds the first
// sender cut out of a list, which keeps at most 149 characters.
constexpr size_t kText150 = 150;
constexpr size_t kText100 = 100;
constexpr size_t kText50 = 50;
constexpr size_t kText500 = 500;
constexpr size_t kModemValueSize = 501;

// One section's reads.
class Section {
 public:
  explicit Section(std::string_view name) : name_(name) {}
  std::string Text(std::string_view key, size_t width, std::string_view def = "") const {
    return SMSIniGetProfileString(name_, key, def, width);
  }
  bool Flag(std::string_view key, bool def) const {
    std::string value = Text(key, kText50);
    return value.empty() ? def : IsYes(value);
  }
  uint32_t Number(std::string_view key) const { return ParseLeadingNumber(Text(key, kText50)); }
  // Sealed or as typed.
  std::string Secret(std::string_view key, size_t width) const {
    return quendal::ReadSecretValue(SMSIniGetFilename(), name_, key, width);
  }

 private:
  std::string name_;
};

std::string FirstSender(const std::string& list) {
  // Without a comma, find gives npos and the whole list is taken: "1234,5678" gives "1234", and
  // "1234" stays as it is. A list that starts with a comma gives an empty sender. Blanks are not
  // trimmed here.
  return list.substr(0, list.find(',')).substr(0, kText150 - 1);
}

// "local[:remote]".
// Step 1 of every check: the interface entry of a sending thread still names this interface.
bool IsModemEntryChanged(int interface_number, std::string_view interface_name,
                         const char* checker) {
  // Number 0 is the virtual SMSC thread, which has no Modem<N> entry to compare, so this step
  // never reports a change for it.
  if (interface_number <= 0) return false;
  char key[32];
  std::snprintf(key, sizeof key, "Modem%d", interface_number);
  std::string value = SMSIniGetProfileString("PARLEN", key, "", kModemValueSize);
  // An emptied entry differs from the interface name too, so removing an interface is reported as
  // a change just like replacing it. A difference in case alone is not.
  if (EqualsNoCase(value, interface_name)) return false;
  DebugLogF(checker, "Connection settings have changed for %.*s, init required for %s.",
            static_cast<int>(interface_name.size()), interface_name.data(), value.c_str());
  return true;
}

// Settings texts are compared without case, so an edit that alters only the case of letters does
// not ask for a reconnection.
bool Differs(const std::string& a, const std::string& b) {
  return !EqualsNoCase(a, b);
}

void LoadUcpCimd(std::string_view interface_name, UcpCimdLinkSettings& s) {
  Section section(interface_name);
  s.user_name = section.Text("UserName", kText150);
  s.password = section.Secret("Password", kText150);
  s.local_port = section.Number("LocalPort");
  s.receive = section.Flag("Receive", false);
  s.sender_list = section.Text("SenderAddress", kText500);
  s.first_sender = FirstSender(s.sender_list);
  s.bind_ip = section.Text("BindIP", kText50);
  s.sender_override = section.Flag("SenderAddressOverride", true);
  s.keep_alive_seconds = section.Number("KeepAlive");
  s.route_name = section.Text("RouteName", kText100);
  s.disable_delivery_receipt = section.Flag("DisableDeliveryReceipt", false);
  s.receive_port = section.Number("ReceivePort");
}

// Returns true when the link must start again. Settings the session was opened with are only
// compared: s keeps its old values, so the check goes on reporting the change until the settings
// are loaded anew. If the interface entry itself changed, s is left untouched.
bool CheckUcpCimd(int interface_number, std::string_view interface_name, UcpCimdLinkSettings& s,
                  const char* checker) {
  if (IsModemEntryChanged(interface_number, interface_name, checker)) return true;
  UcpCimdLinkSettings fresh;
  LoadUcpCimd(interface_name, fresh);
  const bool changed = Differs(s.user_name, fresh.user_name) ||
                       Differs(s.password, fresh.password) || s.local_port != fresh.local_port ||
                       s.receive != fresh.receive || Differs(s.bind_ip, fresh.bind_ip) ||
                       s.receive_port != fresh.receive_port;
  // These do not need a new session, so they are taken over at once, even when a reconnection is
  // also due.
  s.first_sender = fresh.first_sender;
  s.sender_list = fresh.sender_list;
  s.sender_override = fresh.sender_override;
  s.keep_alive_seconds = fresh.keep_alive_seconds;
  s.route_name = fresh.route_name;
  s.disable_delivery_receipt = fresh.disable_delivery_receipt;
  if (changed) DebugLog(checker, "Connection settings have changed, requiring a reconnection");
  return changed;
}

}  // namespace

namespace {

void ReadSmpp(std::string_view interface_name, SmppLinkSettings& s) {
  Section section(interface_name);
  s.version = EqualsNoCase(section.Text("SMPPVersion", kText50), "v3.3") ? 0x33 : 0x34;
  s.user_name = section.Text("UserName", kText150);
  s.password = section.Secret("Password", kText150);
  s.address_range = section.Text("AddressRange", kText150);
  s.bind_ton = ParseBindTypeSetting(section.Text("BindTON", kText50));
  s.bind_npi = ParseBindTypeSetting(section.Text("BindNPI", kText50));
  s.system_type = section.Text("SystemType", kText150);
  s.sender_list = section.Text("SenderAddress", kText500);
  s.first_sender = FirstSender(s.sender_list);
  s.bind_ip = section.Text("BindIP", kText50);
  s.route_name = section.Text("RouteName", kText100);
  s.validity = section.Text("Validity", kText50);
  s.disable_delivery_receipt = section.Flag("DisableDeliveryReceipt", false);
  ParsePortPair(section.Text("SenderPort", kText50), s.sender_port_local, s.sender_port_remote);
  ParsePortPair(section.Text("ReceiverPort", kText50), s.receiver_port_local,
                s.receiver_port_remote);
  s.receive = section.Flag("Receive", false);
  s.sender_override = section.Flag("SenderAddressOverride", true);
  s.receive_single_connection = section.Flag("ReceiveSingleConnection", false);
  s.wdp_adaptation = section.Flag("WDPAdaptation", false);
  s.receive_only = s.receive && !s.receive_single_connection &&
                   section.Flag("RoutePrefOnly", false) && section.Text("Route1", kText500).empty();
  s.use_tlv = section.Flag("UseTLV", false);
  std::string keep_alive = section.Text("KeepAlive", kText50);
  s.keep_alive_seconds = keep_alive.empty() ? 58 : ParseLeadingNumber(keep_alive);
  s.keep_alive_ms = s.keep_alive_seconds * 1000;
  s.use_ssl = section.Flag("UseSSL", false);
  s.window_size = section.Number("WindowSize");
  s.command_timeout_seconds = section.Number("CommandTimeout");
  if (s.command_timeout_seconds == 0) s.command_timeout_seconds = 120;
  std::string throttle = section.Text("SMPPThrottleErrorDelay", kText50);
  if (throttle.empty())
    throttle = SMSIniGetProfileString("PARLEN", "SMPPThrottleErrorDelay", "", kText50);
  s.throttle_error_delay_seconds = throttle.empty() ? 5 : ParseLeadingNumber(throttle);
  s.throttle_for_queue_full = section.Flag("ThrottleForQFull", false);
  s.restart_queue_after_throttle_error = section.Flag("RestartQAfterThrottleError", false);
}

}  // namespace

void LoadSmppLinkSettings(int, std::string_view interface_name, SmppLinkSettings& s) {
  ReadSmpp(interface_name, s);
  // Logged here and not in ReadSmpp, which also runs for every settings check and would repeat the
  // line each time.
  if (s.receive_only) {
    DebugLogF("LoadSmppLinkSettings", "Receive only connection for %.*s",
              static_cast<int>(interface_name.size()), interface_name.data());
  }
}

// UCP and CIMD share one settings structure and one reader; the interface number is not used.
void LoadUcpLinkSettings(int, std::string_view interface_name, UcpCimdLinkSettings& s) {
  LoadUcpCimd(interface_name, s);
}

void LoadCimdLinkSettings(int, std::string_view interface_name, UcpCimdLinkSettings& s) {
  LoadUcpCimd(interface_name, s);
}

void LoadHttpLinkSettings(int, std::string_view interface_name, HttpLinkSettings& s) {
  Section section(interface_name);
  s.user_name = section.Text("UserName", kText150);
  s.password = section.Secret("Password", kText150);
  s.http_proxy = section.Text("HTTPProxy", kText500);
  s.template_text = section.Text("TemplateText", kText500, kDefaultTemplateText);
  if (s.template_text.empty()) s.template_text = kDefaultTemplateText;
  s.template_binary = section.Text("TemplateBinary", kText500, kDefaultTemplateBinary);
  if (s.template_binary.empty()) s.template_binary = kDefaultTemplateBinary;
  s.cdma_template_wap = section.Text("CDMATemplateWap", kText500);
  s.bind_ip = section.Text("BindIP", kText50);
  s.http_use_auth = section.Flag("HTTPUseAuth", false);
  s.remove_plus = section.Flag("RemovePlus", false);
  s.send_long_message = section.Flag("SendLongMessage", false);
  s.sender_list = section.Text("SenderAddress", kText500);
  s.first_sender = FirstSender(s.sender_list);
  s.sender_override = section.Flag("SenderAddressOverride", true);
  s.use_ssl = Settings().ssl_available && section.Flag("UseSSL", false);
  s.route_name = section.Text("RouteName", kText100);
  s.message_id_response_prefix = section.Text("MessageIDResponsePrefix", kText100, "MessageID=");
  s.cdma_size_limit = section.Number("CDMASizeLimit");
  if (s.cdma_size_limit == 0) s.cdma_size_limit = 112;
  s.disable_delivery_receipt = section.Flag("DisableDeliveryReceipt", false);
  s.track_http_receipts = section.Flag("TrackHTTPReceipts", false);
  s.use_keep_alive = section.Flag("UseKeepAlive", false);
  s.long_text_as_text = section.Flag("LongTextAsText", false);
  s.unicode_as_text = section.Flag("UnicodeAsText", false);
}

bool CheckReloadSmppSet(int interface_number, std::string_view interface_name,
                        SmppLinkSettings& s) {
  constexpr const char* kChecker = "CheckReloadSmppSet";
  if (IsModemEntryChanged(interface_number, interface_name, kChecker)) return true;
  SmppLinkSettings fresh;
  ReadSmpp(interface_name, fresh);
  const bool changed =
      s.version != fresh.version || Differs(s.user_name, fresh.user_name) ||
      Differs(s.password, fresh.password) || Differs(s.address_range, fresh.address_range) ||
      s.bind_ton != fresh.bind_ton || s.bind_npi != fresh.bind_npi ||
      Differs(s.system_type, fresh.system_type) || Differs(s.bind_ip, fresh.bind_ip) ||
      s.sender_port_local != fresh.sender_port_local ||
      s.sender_port_remote != fresh.sender_port_remote ||
      s.receiver_port_local != fresh.receiver_port_local ||
      s.receiver_port_remote != fresh.receiver_port_remote || s.receive != fresh.receive ||
      s.receive_single_connection != fresh.receive_single_connection ||
      s.wdp_adaptation != fresh.wdp_adaptation || (fresh.receive_only && !s.receive_only) ||
      s.use_ssl != fresh.use_ssl || ((s.window_size == 0) != (fresh.window_size == 0));
  s.sender_list = fresh.sender_list;
  s.first_sender = fresh.first_sender;
  s.route_name = fresh.route_name;
  s.validity = fresh.validity;
  s.disable_delivery_receipt = fresh.disable_delivery_receipt;
  s.sender_override = fresh.sender_override;
  s.use_tlv = fresh.use_tlv;
  s.keep_alive_seconds = fresh.keep_alive_seconds;
  s.keep_alive_ms = fresh.keep_alive_ms;
  if (!changed) s.window_size = fresh.window_size;
  s.command_timeout_seconds = fresh.command_timeout_seconds;
  s.throttle_error_delay_seconds = fresh.throttle_error_delay_seconds;
  s.throttle_for_queue_full = fresh.throttle_for_queue_full;
  s.restart_queue_after_throttle_error = fresh.restart_queue_after_throttle_error;
  if (changed) DebugLog(kChecker, "Connection settings have changed, requiring a reconnection");
  return changed;
}

bool CheckReloadUcpSet(int interface_number, std::string_view interface_name,
                       UcpCimdLinkSettings& s) {
  // The UCP and CIMD checks differ only in the name shown in the log.
  return CheckUcpCimd(interface_number, interface_name, s, "CheckReloadUcpSet");
}

bool CheckReloadCimdSet(int interface_number, std::string_view interface_name,
                        UcpCimdLinkSettings& s) {
  return CheckUcpCimd(interface_number, interface_name, s, "CheckReloadCimdSet");
}

// Unlike the other checks, this one replaces the whole structure, so a newly added HTTP setting
// takes effect without a copy line. One that must wait for a reconnection has to be compared and
// put back explicitly.
bool CheckReloadHttpSet(int interface_number, std::string_view interface_name,
                        HttpLinkSettings& s) {
  constexpr const char* kChecker = "CheckReloadHttpSet";
  if (IsModemEntryChanged(interface_number, interface_name, kChecker)) return true;
  HttpLinkSettings fresh;
  LoadHttpLinkSettings(interface_number, interface_name, fresh);
  const bool changed =
      Differs(s.user_name, fresh.user_name) || Differs(s.password, fresh.password) ||
      Differs(s.http_proxy, fresh.http_proxy) || Differs(s.bind_ip, fresh.bind_ip) ||
      s.http_use_auth != fresh.http_use_auth || s.use_keep_alive != fresh.use_keep_alive;
  // The values in use are put back into the fresh copy before it replaces s. This must come after
  // the comparison, which would otherwise find no difference, and it keeps the change reported
  // until the next full load.
  fresh.user_name = s.user_name;
  fresh.password = s.password;
  fresh.http_proxy = s.http_proxy;
  fresh.bind_ip = s.bind_ip;
  fresh.http_use_auth = s.http_use_auth;
  fresh.use_keep_alive = s.use_keep_alive;
  s = std::move(fresh);
  if (changed) DebugLog(kChecker, "Connection settings have changed, requiring a reconnection");
  return changed;
}
