// The SMPP link dialogs: the main dialog of one SMPP interface with its live bind test, and the
// advanced dialog of its rarer keys. Both edit list-entry texts of the SMSC page (the name, then
// tab-separated Key=Value changes) and never write PARLEN.INI.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "control/model/link_dialog_values.h"
#include "control/model/program_startup.h"

namespace control {

class SmscPage;

// The stored keys of one interface section, looked up without case; absent keys read as empty.
class StoredSection {
 public:
  StoredSection() = default;
  StoredSection(const std::string& parlen_ini, const std::string& interface_name);
  std::string Get(const std::string& key) const;

 private:
  std::map<std::string, std::string> values_;  // keys in lower case
};

// The "SMPP Advanced Configuration Options" dialog.
class SmppAdvancedDialog {
 public:
  // The rows of "SMSC Character Set:" and what each stores.
  static constexpr std::array<const char*, 6> kCharsetLabels = {
      "Default", "IA5 (GSM)",        "iso-8859-1 (Latin)", "iso-8859-15 (Latin-9)",
      "Roman8",  "Telstra ASCII 437"};
  static constexpr std::array<const char*, 6> kCharsetValues = {
      "", "IA5", "iso-8859-1", "iso-8859-15", "Roman8", "Telstra"};
  // The keys in the order their pairs are written.
  static constexpr std::array<const char*, 17> kKeys = {
      "WDPAdaptation", "UseTLV",     "EMSServiceType", "ReceiveSingleConnection",
      "GSMPack",       "LongSMSAlt", "SourceTON",      "SourceNPI",
      "DestTON",       "DestNPI",    "BindTON",        "BindNPI",
      "KeepAlive",     "SenderPort", "ReceiverPort",   "SMSCCharset",
      "WindowSize"};

  // text: a name and pending advanced pairs; values fall back to the name's stored section.
  SmppAdvancedDialog(const std::string& parlen_ini, const std::string& text);

  bool wdp_adaptation = false;
  bool use_wemt = false;
  std::string service_type;
  bool transceiver = false;
  bool gsm_pack = false;
  bool long_packed = false;
  bool use_tlv = false;
  std::string source_ton, source_npi, dest_ton, dest_npi, bind_ton, bind_npi;
  int charset = 0;  // row of kCharsetLabels
  std::string keep_alive;
  std::string sender_port;
  std::string receiver_port;
  bool async = false;
  std::string window_size;

  // Ticking async with an empty or zero window fills in 5.
  void SetAsync(bool on);
  bool service_type_enabled() const { return use_wemt; }
  bool window_size_enabled() const { return async; }
  // OK: the name followed by a pair for every key that differs from its stored value.
  std::string Result() const;

 private:
  std::string name_;
  StoredSection stored_;
};

// The "SMPP Connection" dialog.
class SmppLinkDialog {
 public:
  enum class Field { kNone, kHost, kPort, kAdvanced, kPassword };
  static constexpr size_t kMaxRoutes = 5000;
  static constexpr unsigned kStoredRoutes = 10000;

  // text: empty for Add, the entry for Properties, "TEST:" and the entry for Test. page gives
  // the other names for the duplicate check (may be null).
  SmppLinkDialog(const ProgramSetup& setup, const SmscPage* page, const std::string& text);

  // False when the SMPP plug-in is missing: the dialog ends at once with -1.
  bool available() const { return available_; }
  // Opened by the page's Test: the view performs OK at once.
  bool test_mode() const { return test_mode_; }
  const std::string& opening_name() const { return opening_name_; }
  bool ssl_shown() const { return setup_.ssl_available; }

  bool v33 = false;
  std::string host;
  std::string port;
  bool use_ssl = false;
  std::string user_name;
  std::string password;  // as typed; stored sealed
  std::string address_range;
  std::string system_type;
  std::string sender_address;
  bool sender_override = true;
  bool receive = false;
  // "(disabled)" then the accounts; empty when the user store cannot be opened.
  std::vector<std::string> accounts;
  int route_local = -1;  // row of accounts, -1 none
  bool receive_mms = false;
  bool any_traffic = true;
  std::vector<std::string> routes;
  std::string route_field;

  bool sender_override_enabled() const { return !sender_address.empty(); }
  bool accounts_enabled() const { return receive; }
  bool mms_box_enabled() const { return receive; }
  bool mms_settings_enabled() const {
    return receive && receive_mms && static_cast<bool>(LinkMmsSettingsHook());
  }
  void MmsSettings();

  // "&Add" and "&Remove" of the route list; selected_route is -1 with none.
  void AddRoute();
  void RemoveRoute();
  int selected_route = -1;

  // The advanced dialog works on a copy; Keep takes its OK.
  SmppAdvancedDialog Advanced() const;
  void KeepAdvanced(const SmppAdvancedDialog& dialog) { advanced_text_ = dialog.Result(); }
  const std::string& advanced_text() const { return advanced_text_; }

  // OK: validation, the live test (asking before it stops a running gateway, which it always
  // starts again) and the result. True when the dialog ends with 1 and text() holds the entry;
  // false keeps it open with focus() naming the field at fault. Messages go to the program's
  // prompter; the test runs on the program's progress runner. Window thread.
  bool Ok();
  const std::string& text() const { return text_; }
  Field focus() const { return focus_; }

 private:
  struct TestOutcome {
    bool ok = true;
    std::string message;
    Field focus = Field::kHost;
  };
  bool Validate(std::string* name, unsigned* port_number);
  TestOutcome LiveTest(unsigned port_number) const;
  std::string Build(const std::string& name) const;
  std::string AdvancedValue(const std::string& key) const;

  ProgramSetup setup_;
  const SmscPage* page_ = nullptr;
  bool available_ = false;
  bool test_mode_ = false;
  std::string opening_name_;
  std::string advanced_text_;
  std::string text_;
  Field focus_ = Field::kHost;
};

// The SMSC page's dialog hook for SMPP: runs show (the window's modal dialog; true for OK) on a
// dialog made from text and rewrites text on OK. Without the plug-in nothing is shown.
bool RunSmppLinkDialog(const ProgramSetup& setup, const SmscPage& page, std::string& text,
                       const std::function<bool(SmppLinkDialog&)>& show);

}  // namespace control
