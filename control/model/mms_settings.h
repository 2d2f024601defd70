// The MMS-over-GPRS settings of one interface (its MMS server, the dial-up connection and WAP
// gateway, the modem the gateway lends for it, where received MMS go) and the live connection
// test through the WAP gateway plug-in. OK writes the interface's section at once.
#pragma once

#include <string>
#include <vector>

#include "control/model/prompter.h"

namespace control {

enum class MmsRouting { kMmsIn, kMm7, kEmail, kLocalUser };

// Outbound MMS routes that speak MM7, in folder order.
std::vector<std::string> ListMm7Routes();

class MmsSettingsDialog {
 public:
  static constexpr size_t kValueSize = 501;
  static constexpr const char* kNoModem = "(none)";
  static constexpr const char* kWaitText = "Connection test in progress.\r\n\r\nPlease be patient...";

  // parlen_ini: the file whose [EncodeConnectionName(interface)] section is edited;
  // serial_candidates: the devices probed for "Modem Used:".
  MmsSettingsDialog(const std::string& parlen_ini, const std::string& interface_name,
                    Prompter& prompter, const std::vector<std::string>& serial_candidates);

  // Fills the controls; false when the dialog must end at once (no interface name, or the
  // direct-port warning not answered Yes).
  bool Open();

  const std::string& interface_name() const { return interface_name_; }
  // The WAP gateway plug-in is bound: the connection group and the test work.
  bool wendral_available() const { return wendral_; }
  // Quendal keeps no operator list here: "Lookup Operator Settings" stays hidden.
  bool operator_lookup_shown() const { return false; }

  std::string mms_url;
  bool use_dial = false;
  const std::vector<std::string>& connections() const { return connections_; }
  int connection = -1;
  std::string wap_gateway;
  // Sorted; "(none)" among them.
  const std::vector<std::string>& modems() const { return modems_; }
  int modem = -1;
  std::string apn;
  std::string apn_login;
  std::string apn_password;

  MmsRouting routing = MmsRouting::kMmsIn;
  const std::vector<std::string>& mm7_routes() const { return mm7_routes_; }
  int mm7_route = -1;
  std::string email;
  // An empty first entry, then the users with SMTP access.
  const std::vector<std::string>& local_users() const { return local_users_; }
  int local_user = 0;

  // Enabling.
  bool mm7_radio_enabled() const { return !mm7_routes_.empty(); }
  bool mm7_combo_enabled() const { return routing == MmsRouting::kMm7; }
  bool email_enabled() const { return routing == MmsRouting::kEmail; }
  bool local_user_enabled() const { return routing == MmsRouting::kLocalUser; }
  bool use_dial_enabled() const { return wendral_; }
  bool connection_group_enabled() const { return wendral_ && use_dial; }
  // The APN only for a modem dialled directly ("Modem: " entries).
  bool apn_enabled() const;

  // A connection entry chosen by the user: its login and modem fill the fields.
  void ConnectionChosen(int index);
  // Index of text in list (whole entries without case), -1 when absent.
  static int FindExact(const std::vector<std::string>& list, const std::string& text);

  // OK: writes the keys; false only when the file cannot be written (after its message).
  bool Ok();

  // "Test Connection": validation, then the dial-up on the program's progress runner with the
  // wait box, then the result message. Window thread.
  void TestConnection();
  // The test's waits for the modem, in seconds.
  unsigned allocate_wait_seconds = 30;
  // Where the test put the focus after a validation failure (a control's key name), else empty.
  const std::string& focus() const { return focus_; }

 private:
  std::string parlen_ini_;
  std::string interface_name_;
  std::string section_;
  Prompter& prompter_;
  std::vector<std::string> serial_candidates_;
  bool wendral_ = false;
  std::vector<std::string> connections_;
  std::vector<std::string> modems_;
  std::vector<std::string> mm7_routes_;
  std::vector<std::string> local_users_;
  std::string focus_;
};

}  // namespace control
