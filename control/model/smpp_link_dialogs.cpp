#include "control/model/smpp_link_dialogs.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "control/model/control_text.h"
#include "control/model/progress_runner.h"
#include "control/model/prompter.h"
#include "control/model/service_control.h"
#include "control/model/smsc_page.h"
#include "net/socket_close.h"
#include "quendal/ini_file.h"
#include "quendal/sealed_secret.h"
#include "quendal/user_store.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "text/connection_names.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace control {

namespace {

constexpr char kPrefix[] = "SMPP - ";
constexpr char kNewAdvancedText[] = "SMPP - TBD\tLongSMSAlt=Yes";
constexpr char kStopQuestion[] =
    "Gateway service is active.  Do you wish to temporarily stop the service to test the SMSC "
    "connection?";
// The peer has unbound by the time the socket closes; a short drain is enough.
constexpr int kCloseSeconds = 5;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = CharToLower(c);
  return out;
}

std::string Printf(const char* format, const std::string& host, unsigned port,
                   const std::string& extra = "") {
  std::string out(host.size() + extra.size() + 200, '\0');
  out.resize(std::snprintf(out.data(), out.size(), format, host.c_str(), port, extra.c_str()));
  return out;
}

std::string Yes(bool on) {
  return on ? "Yes" : "No";
}

void AppendPair(std::string& text, const char* key, const std::string& value,
                const std::string& stored) {
  if (!EqualsNoCase(value, stored)) text += std::string("\t") + key + "=" + value;
}

// The clear text of a stored or pending password: sealed values are opened.
std::string ClearPassword(const std::string& value) {
  if (!StartsWithNoCase(value, quendal::kSealedPrefix)) return value;
  return quendal::UnsealSecret(value).value_or("");
}

}  // namespace

StoredSection::StoredSection(const std::string& parlen_ini, const std::string& interface_name) {
  for (auto& [key, value] :
       quendal::IniGetSection(parlen_ini, EncodeConnectionName(interface_name)))
    values_.emplace(Lower(key), value);  // the first of a repeated key wins, as a reader sees it
}

std::string StoredSection::Get(const std::string& key) const {
  const auto it = values_.find(Lower(key));
  return it == values_.end() ? std::string() : it->second;
}

// ---- Advanced dialog ----

SmppAdvancedDialog::SmppAdvancedDialog(const std::string& parlen_ini, const std::string& text)
    : name_(InterfaceNameOf(text)), stored_(parlen_ini, name_) {
  const std::string pending = text.substr(name_.size());
  auto value = [&](const char* key) {
    std::string v;
    if (!GetListItemValue(pending, key, &v)) v = stored_.Get(key);
    return v;
  };
  wdp_adaptation = IsYesValue(value("WDPAdaptation"));
  const std::string ems = value("EMSServiceType");
  use_wemt = !ems.empty();
  service_type = ems.empty() ? "WEMT" : ems;
  transceiver = IsYesValue(value("ReceiveSingleConnection"));
  gsm_pack = IsYesValue(value("GSMPack"));
  long_packed = !IsYesValue(value("LongSMSAlt"));
  use_tlv = IsYesValue(value("UseTLV"));
  source_ton = value("SourceTON");
  source_npi = value("SourceNPI");
  dest_ton = value("DestTON");
  dest_npi = value("DestNPI");
  bind_ton = value("BindTON");
  bind_npi = value("BindNPI");
  const std::string set = value("SMSCCharset");
  for (size_t i = 1; i < kCharsetValues.size(); ++i)
    if (EqualsNoCase(set, kCharsetValues[i])) charset = static_cast<int>(i);
  keep_alive = value("KeepAlive");
  if (keep_alive.empty()) keep_alive = "58";
  sender_port = value("SenderPort");
  receiver_port = value("ReceiverPort");
  window_size = value("WindowSize");
  async = ParseLeadingNumber(window_size) != 0;
}

void SmppAdvancedDialog::SetAsync(bool on) {
  async = on;
  if (on && ParseLeadingNumber(window_size) == 0) window_size = "5";
}

std::string SmppAdvancedDialog::Result() const {
  std::string text = name_;
  auto pair = [&](const char* key, const std::string& value) {
    AppendPair(text, key, value, stored_.Get(key));
  };
  pair("WDPAdaptation", wdp_adaptation ? "Yes" : "");
  pair("UseTLV", use_tlv ? "Yes" : "");
  pair("EMSServiceType", use_wemt ? service_type : "");
  pair("ReceiveSingleConnection", transceiver ? "Yes" : "");
  pair("GSMPack", gsm_pack ? "Yes" : "");
  pair("LongSMSAlt", long_packed ? "No" : "Yes");
  pair("SourceTON", source_ton);
  pair("SourceNPI", source_npi);
  pair("DestTON", dest_ton);
  pair("DestNPI", dest_npi);
  pair("BindTON", bind_ton);
  pair("BindNPI", bind_npi);
  std::string stored_keep_alive = stored_.Get("KeepAlive");
  if (stored_keep_alive.empty()) stored_keep_alive = "58";
  AppendPair(text, "KeepAlive", keep_alive, stored_keep_alive);
  pair("SenderPort", sender_port);
  pair("ReceiverPort", receiver_port);
  const bool known = charset >= 0 && charset < static_cast<int>(kCharsetValues.size());
  pair("SMSCCharset", kCharsetValues[known ? charset : 0]);
  pair("WindowSize", async ? window_size : "");
  return text;
}

// ---- Main dialog ----

SmppLinkDialog::SmppLinkDialog(const ProgramSetup& setup, const SmscPage* page,
                               const std::string& text)
    : setup_(setup), page_(page) {
  available_ = setup.mordax_bound;
  if (!available_) return;
  UserStoreHandle* store = nullptr;
  if (SMSOpenUserFile(&store, kUserStoreRead)) {
    accounts.push_back("(disabled)");
    SMSUserRecord record;
    for (int i = 0; SMSGetUserRecord(store, i, &record); ++i)
      accounts.emplace_back(record.user_name, strnlen(record.user_name, sizeof record.user_name));
    SMSCloseUserFile(store);
  }
  std::string entry = text;
  if (StartsWithNoCase(entry, "TEST:")) {
    entry.erase(0, 5);
    test_mode_ = true;
  }
  advanced_text_ = kNewAdvancedText;
  if (!StartsWithNoCase(entry, kPrefix)) return;

  opening_name_ = InterfaceNameOf(entry);
  const std::string pending = entry.substr(opening_name_.size());
  const StoredSection stored(setup.parlen_ini, opening_name_);
  auto current = [&](const std::string& key) {
    std::string v;
    if (!GetListItemValue(pending, key, &v)) v = stored.Get(key);
    return v;
  };
  uint16_t port_number = 0;
  SplitHostPort(std::string_view(opening_name_).substr(sizeof kPrefix - 1), &host, &port_number);
  if (port_number != 0) port = std::to_string(port_number);
  v33 = EqualsNoCase(current("SMPPVersion"), "v3.3");
  use_ssl = IsYesValue(current("UseSSL"));
  user_name = current("UserName");
  password = ClearPassword(current("Password"));
  address_range = current("AddressRange");
  system_type = current("SystemType");
  sender_address = current("SenderAddress");
  const std::string override_value = current("SenderAddressOverride");
  sender_override = override_value.empty() || IsYesValue(override_value);
  receive = IsYesValue(current("Receive"));
  const std::string local = current("RouteLocal");
  for (size_t i = 1; i < accounts.size(); ++i)
    if (accounts[i] == local) route_local = static_cast<int>(i);
  receive_mms = IsYesValue(current("ReceiveMMS"));
  any_traffic = !IsYesValue(current("RoutePrefOnly"));
  for (unsigned n = 1; n <= kStoredRoutes; ++n) {
    std::string route = current("Route" + std::to_string(n));
    if (route.empty()) break;
    routes.push_back(std::move(route));
  }
  advanced_text_ = opening_name_;
  for (const char* key : SmppAdvancedDialog::kKeys) {
    std::string v;
    if (GetListItemValue(pending, key, &v)) advanced_text_ += std::string("\t") + key + "=" + v;
  }
}

void SmppLinkDialog::MmsSettings() {
  if (!mms_settings_enabled() || opening_name_.empty()) return;
  LinkMmsSettingsHook()(opening_name_);
}

void SmppLinkDialog::AddRoute() {
  if (routes.size() >= kMaxRoutes) {
    ProgramPrompter().Ask("Maximum entries in list", PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  const auto found = std::find_if(routes.begin(), routes.end(), [&](const std::string& r) {
    return EqualsNoCase(r, route_field);
  });
  if (found != routes.end()) {
    selected_route = static_cast<int>(found - routes.begin());
  } else {
    routes.push_back(route_field);
    selected_route = static_cast<int>(routes.size()) - 1;
  }
  route_field.clear();
}

void SmppLinkDialog::RemoveRoute() {
  if (selected_route < 0 || selected_route >= static_cast<int>(routes.size())) return;
  routes.erase(routes.begin() + selected_route);
  if (routes.empty())
    selected_route = -1;
  else
    selected_route = std::max(0, selected_route - 1);
}

SmppAdvancedDialog SmppLinkDialog::Advanced() const {
  return SmppAdvancedDialog(setup_.parlen_ini, advanced_text_);
}

std::string SmppLinkDialog::AdvancedValue(const std::string& key) const {
  std::string v;
  const std::string pending = advanced_text_.substr(InterfaceNameOf(advanced_text_).size());
  if (GetListItemValue(pending, key, &v)) return v;
  if (opening_name_.empty()) return "";
  return StoredSection(setup_.parlen_ini, opening_name_).Get(key);
}

bool SmppLinkDialog::Validate(std::string* name, unsigned* port_number) {
  Prompter& prompter = ProgramPrompter();
  if (host.empty()) {
    focus_ = Field::kHost;
    prompter.Ask("Field is required", PromptButtons::kOk, PromptIcon::kError);
    return false;
  }
  const uint32_t number = ParseLeadingNumber(port);
  if (port.empty() || number == 0 || number > 65535) {
    focus_ = Field::kPort;
    prompter.Ask(port.empty() ? "Field is required" : "Invalid Port Number", PromptButtons::kOk,
                 PromptIcon::kError);
    return false;
  }
  *port_number = number;
  const std::string tail = ":" + std::to_string(number);
  *name = kPrefix + host + tail;
  if (page_ && !EqualsNoCase(*name, opening_name_) && page_->HasInterface(*name)) {
    const std::string base = host.substr(0, host.find('#'));
    for (unsigned n = 2; page_->HasInterface(*name); ++n) {
      host = base + "#" + std::to_string(n);
      *name = kPrefix + host + tail;
    }
  }
  return true;
}

SmppLinkDialog::TestOutcome SmppLinkDialog::LiveTest(unsigned port_number) const {
  const MordaxTestEntryPoints& plugin = MordaxForTests();
  if (!plugin.SMPPConnect) return {false, "General socket error", Field::kHost};
  // The "#n" of a second interface to one SMSC only tells the names apart.
  const std::string target = host.substr(0, host.find('#'));
  const unsigned version = v33 ? 0x33 : 0x34;
  const bool transceiver = IsYesValue(AdvancedValue("ReceiveSingleConnection"));
  const bool receive_only = !transceiver && receive && !any_traffic && routes.empty();
  const int bind_ton = ParseBindTypeSetting(AdvancedValue("BindTON"));
  const int bind_npi = ParseBindTypeSetting(AdvancedValue("BindNPI"));

  auto side = [&](bool receiver) -> TestOutcome {
    uint32_t local = 0, remote = 0;
    ParsePortPair(AdvancedValue(receiver ? "ReceiverPort" : "SenderPort"), local, remote);
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return {false, "General socket error", Field::kHost};
    if (local != 0) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(local));
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(sock);
        char text[80];
        std::snprintf(text, sizeof text, "Unable to bind to local SMPP %s port %u",
                      receiver ? "receiver" : "sender", static_cast<unsigned>(local));
        return {false, text, Field::kAdvanced};
      }
    }
    const unsigned connect_port = remote != 0 ? remote : port_number;
    if (plugin.SMPPConnect(sock, nullptr, target.c_str(), connect_port) != 0) {
      ::close(sock);
      return {false, Printf("Unable to connect to SMPP server at %s:%u", target, connect_port),
              Field::kHost};
    }
    void* session = nullptr;
    MordaxTlsIo tls{};
    if (use_ssl && setup_.ssl_available) {
      std::string reason(1024, '\0');
      // The server's certificate is checked against the host, as the gateway does.
      session = Fenlis().sslInitSession(sock, target.c_str(), 0, reason.data(), reason.size());
      reason.resize(std::strlen(reason.c_str()));
      if (!session) {
        CloseSocketGracefully(sock, kCloseSeconds);
        return {false,
                Printf("Unable to negotiate SSL/TLS connection with SMPP server at %s:%u\r\n\r\n%s",
                       target, connect_port, reason),
                Field::kHost};
      }
      tls = {session, Fenlis().sslSend, Fenlis().sslRecv, Fenlis().sslDataPending};
    }
    MordaxTlsIo* io = session ? &tls : nullptr;
    const unsigned mode = receiver      ? MORDAX_BIND_RECEIVER
                          : transceiver ? MORDAX_BIND_TRANSCEIVER
                                        : MORDAX_BIND_TRANSMITTER;
    int status;
    if (plugin.SMPPBindAddressRange) {
      status = plugin.SMPPBindAddressRange(sock, io, nullptr, version, mode, user_name.c_str(),
                                           password.c_str(), system_type.c_str(),
                                           address_range.c_str(), bind_ton, bind_npi);
    } else {
      DebugLog("SmppLinkTest", "the SMPP plug-in binds without address range and bind types");
      status = plugin.SMPPBind(sock, io, nullptr, version, mode, user_name.c_str(),
                               password.c_str(), system_type.c_str());
    }
    // Also after a refused bind: the plug-in forgets the socket.
    plugin.SMPPUnbind(sock, io, nullptr, version);
    if (session) Fenlis().sslFreeSession(session);
    CloseSocketGracefully(sock, kCloseSeconds);
    if (status != 0) {
      std::string text = receiver ? "Unable to login to SMPP server with specified parameters to "
                                    "receive messages.\r\n"
                                  : "Unable to login to SMPP server with specified parameters.\r\n";
      return {false, text + plugin.SMPPErrorText(status), Field::kHost};
    }
    return {};
  };

  if (!receive_only) {
    TestOutcome sender = side(false);
    if (!sender.ok) return sender;
  }
  if (receive && !transceiver) return side(true);
  return {};
}

bool SmppLinkDialog::Ok() {
  std::string name;
  unsigned port_number = 0;
  if (!Validate(&name, &port_number)) return false;

  bool test = true;
  bool stop = false;
  if (!opening_name_.empty() && IsGatewayServiceRunning()) {
    stop = ProgramPrompter().Ask(kStopQuestion, PromptButtons::kYesNo, PromptIcon::kQuestion) ==
           PromptAnswer::kYes;
    test = stop;
  }
  if (test) {
    TestOutcome outcome;
    ProgramProgressRunner().Run("Testing the SMPP connection", [&] {
      if (stop) StopGatewayService(0);
      outcome = LiveTest(port_number);
      // Whatever the outcome, a gateway stopped for the test runs again.
      if (stop) StartGatewayService(0);
    });
    if (!outcome.ok) {
      focus_ = outcome.focus;
      ProgramPrompter().Ask(outcome.message, PromptButtons::kOk, PromptIcon::kError);
      return false;
    }
    ProgramPrompter().Ask("SMPP Connection OK", PromptButtons::kOk, PromptIcon::kInformation);
  }

  const StoredSection stored(setup_.parlen_ini, name);
  std::optional<std::string> sealed;
  if (password != ClearPassword(stored.Get("Password"))) {
    sealed = password.empty() ? std::string() : quendal::SealSecret(password);
    if (!sealed) {
      DebugLog("SmppLinkDialog", "no sealing key: the password cannot be stored");
      focus_ = Field::kPassword;
      ProgramPrompter().Ask("Unable to store the password: no sealing key is available",
                            PromptButtons::kOk, PromptIcon::kError);
      return false;
    }
  }

  text_ = name;
  auto pair = [&](const char* key, const std::string& value) {
    AppendPair(text_, key, value, stored.Get(key));
  };
  pair("SMPPVersion", v33 ? "v3.3" : "v3.4");
  pair("UserName", user_name);
  // Compared exactly: a password that differs only in letter case is another password.
  if (sealed) text_ += "\tPassword=" + *sealed;
  pair("AddressRange", address_range);
  pair("SystemType", system_type);
  pair("SenderAddress", sender_address);
  pair("SenderAddressOverride", sender_address.empty() ? "Yes" : Yes(sender_override));
  pair("Receive", Yes(receive));
  const bool routed_local =
      receive && route_local > 0 && route_local < static_cast<int>(accounts.size());
  pair("RouteLocal", routed_local ? accounts[route_local] : "");
  pair("ReceiveMMS", Yes(receive && receive_mms));
  pair("UseSSL", Yes(ssl_shown() && use_ssl));
  pair("RoutePrefOnly", any_traffic ? "" : "Yes");
  for (unsigned n = 1; n <= kStoredRoutes; ++n) {
    const std::string key = "Route" + std::to_string(n);
    const std::string value = n <= routes.size() ? routes[n - 1] : "";
    AppendPair(text_, key.c_str(), value, stored.Get(key));
  }
  const size_t tab = advanced_text_.find('\t');
  if (tab != std::string::npos) text_ += advanced_text_.substr(tab);
  return true;
}

bool RunSmppLinkDialog(const ProgramSetup& setup, const SmscPage& page, std::string& text,
                       const std::function<bool(SmppLinkDialog&)>& show) {
  SmppLinkDialog dialog(setup, &page, text);
  if (!dialog.available() || !show(dialog)) return false;
  text = dialog.text();
  return true;
}

}  // namespace control
