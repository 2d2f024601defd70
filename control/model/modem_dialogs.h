// The modem dialogs of the SMSC page: Add Modem (the free serial ports, tested before they are
// added) and Modem Connection (the keys of a GSM or IP modem interface, returned as pending
// pairs of the page's list entry).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "control/model/prompter.h"

namespace control {

class SmscPage;

// Serial devices a modem may sit on, in a stable order: /dev/serial/by-id/*, then /dev/ttyUSB*,
// /dev/ttyACM* and /dev/ttyS* in number order.
std::vector<std::string> SerialDeviceCandidates();
// True when path opens for this program alone right now (closed again at once): a port held by
// another program (the running gateway) does not.
bool SerialPortIsFree(const std::string& path);
// The candidates that are free, in their order.
std::vector<std::string> ListFreeSerialPorts(const std::vector<std::string>& candidates);

// The SMS user accounts in store order (empty when the store cannot be opened); smtp_only keeps
// those with SMTP access.
std::vector<std::string> ListSmsAccounts(bool smtp_only);

// The entry text of a modem: the name, then "\tPIN=" and the PIN when there is one.
std::string ModemEntryText(const std::string& name, const std::string& pin);

class AddModemDialog {
 public:
  static constexpr size_t kPinLimit = 19;

  // listed: the page's entries, whose names are not offered again.
  AddModemDialog(const std::vector<std::string>& listed,
                 const std::vector<std::string>& candidates = SerialDeviceCandidates());

  // "Select Available Modem:"
  const std::vector<std::string>& modems() const { return modems_; }
  int selected = -1;
  std::string pin;

  // "Test and Add Modem" works only with a modem chosen and a test to run.
  bool can_test(bool test_available) const { return test_available && selected >= 0; }
  // Tests the chosen modem with the PIN (at most 19 characters); true with result() set when it
  // works. test: the modem test (name, PIN); it shows its own messages.
  bool TestAndAdd(const std::function<bool(const std::string&, const std::string&)>& test);
  const std::string& result() const { return result_; }

 private:
  std::vector<std::string> modems_;
  std::string result_;
};

// Storage choices of "SMS Message Storage:", in list order.
enum class ModemStorage { kDefault, kDeviceMemory, kSimCard, kDirect, kDirectPhase2Plus };
inline constexpr const char* kModemStorageNames[] = {"Default", "Device Memory", "SIM Card",
                                                     "Direct to Modem",
                                                     "Direct to Modem - Phase 2+"};
// The list entry of stored ReceiveTo and AllowPhase2Plus values.
ModemStorage StorageOfValues(std::string_view receive_to, std::string_view phase2plus);

enum class SmsAccess { kDefault, kGsm, kGprs };

class ModemLinkDialog {
 public:
  static constexpr size_t kTextLimit = 499;
  static constexpr size_t kRouteLimit = 10000;

  // text: the page's entry (name and pending pairs), empty for none. parlen_ini: the settings
  // file the stored values come from.
  ModemLinkDialog(const std::string& parlen_ini, const std::string& text, Prompter& prompter);

  const std::string& name() const { return name_; }
  // An IP modem shows its login too.
  bool ip_modem() const { return ip_modem_; }

  std::string phone_number;
  std::string pin;
  SmsAccess sms_access = SmsAccess::kDefault;
  bool receive_sms = false;
  ModemStorage storage = ModemStorage::kDefault;
  // "(disabled)" first, then the accounts; empty when the store cannot be opened.
  const std::vector<std::string>& accounts() const { return accounts_; }
  int route_local = 0;
  bool receive_mms = false;
  bool reboot_on_error = false;
  // The "Routing" group.
  bool any_traffic = true;
  std::vector<std::string> routes;
  int route_selected = -1;
  std::string route_field;
  // IP modems only.
  std::string username;
  std::string password;

  // Enabling: the storage list, the MMS box and the account list follow "Receive SMS Messages";
  // the MMS Settings button follows both boxes.
  bool receive_controls_enabled() const { return receive_sms; }
  bool mms_settings_enabled() const { return receive_sms && receive_mms; }

  // "&Add": the field's text goes to the end of the list (or selects its twin); the field is
  // cleared. At the limit: "Maximum entries in list".
  void AddRoute();
  // "&Remove": the selected entry goes; the one before it (or the first) is selected.
  void RemoveRoute();

  // OK: the name followed by a pair for every value that differs from the stored one. False
  // when a secret cannot be sealed (after its message).
  bool Ok(std::string* text);

 private:
  std::string Current(std::string_view key) const;

  std::string parlen_ini_;
  Prompter& prompter_;
  std::string name_;
  std::string pending_;
  std::string section_;
  bool ip_modem_ = false;
  std::vector<std::string> accounts_;
};

}  // namespace control
