#include "control/model/mms_settings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "control/model/control_text.h"
#include "control/model/modem_dialogs.h"
#include "control/model/modem_io.h"
#include "control/model/program_state.h"
#include "control/model/progress_runner.h"
#include "control/model/web_page.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/sealed_secret.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"
#include "text/connection_names.h"
#include "text/text_compare.h"

namespace control {

namespace {

constexpr char kTag[] = "MmsSettings";
constexpr size_t kTestFieldLimit = 250;
constexpr size_t kMessageRoom = 500;

constexpr const char* kComPortWarning =
    "Warning:  Receiving MMS messages will usually not work when connecting directly to a COM "
    "port without a Windows Modem Driver.\r\n\r\nFor best results, please use Phone & Modem "
    "Options in the Windows Control Panel to define a modem driver for this modem.  Then define "
    "the modem to DaviziVOV using the named modem driver instead of a direct COM port "
    "reference.\r\n\r\nIf your modem does not have a modem driver, use the Windows Standard "
    "33600bps Modem Driver.\r\n\r\nContinue defining MMS Settings using this modem as a direct "
    "COM port reference?";

std::string Cut(std::string text, size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

bool LessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return CharToLower(x) < CharToLower(y);
  });
}

void AddEntry(void* context, const char* entry, int) {
  static_cast<std::vector<std::string>*>(context)->push_back(entry ? entry : "");
}

// The test ends its wait for the modem early when the program is closing.
int ProgramClosing() {
  return Program().sheet_closed.load() ? 1 : 0;
}

}  // namespace

std::vector<std::string> ListMm7Routes() {
  std::vector<std::string> routes;
  const std::string dir = GetVaspConfigDirectory() + "VASPOUT/";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      if (e->d_name[0] != '.' && ::stat((dir + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (EqualsNoCase(quendal::IniGetString(dir + name + "/VASP.INI", "VASP", "Protocol", "", 50),
                     "MM7"))
      routes.push_back(name);
  return routes;
}

MmsSettingsDialog::MmsSettingsDialog(const std::string& parlen_ini,
                                     const std::string& interface_name, Prompter& prompter,
                                     const std::vector<std::string>& serial_candidates)
    : parlen_ini_(parlen_ini),
      interface_name_(interface_name),
      prompter_(prompter),
      serial_candidates_(serial_candidates) {}

int MmsSettingsDialog::FindExact(const std::vector<std::string>& list, const std::string& text) {
  for (size_t i = 0; i < list.size(); ++i)
    if (EqualsNoCase(list[i], text)) return static_cast<int>(i);
  return -1;
}

bool MmsSettingsDialog::Open() {
  if (interface_name_.empty()) return false;
  section_ = EncodeConnectionName(interface_name_);
  wendral_ = LoadWapGatewayLibrary() != nullptr;
  if (wendral_) {
    WendralEntryList list{&connections_, AddEntry};
    Wendral().RasLoadListOrComboBox(&list, "");
    std::sort(connections_.begin(), connections_.end(), LessNoCase);
  }
  // "Modem Used:": the telephony modems, the gateway's own serial modems, then the free ports.
  modems_.push_back(kNoModem);
  for (std::string& line : ListTapiModems()) modems_.push_back(std::move(line));
  for (unsigned n = 1;; ++n) {
    const std::string value =
        quendal::IniGetString(parlen_ini_, "PARLEN", "Modem" + std::to_string(n), "", kValueSize);
    if (value.empty()) break;
    if ((StartsWithNoCase(value, "COM") && value.find(':') != std::string::npos) ||
        StartsWithNoCase(value, "/dev/"))
      modems_.push_back(value);
  }
  for (const std::string& port : ListFreeSerialPorts(serial_candidates_))
    if (FindExact(modems_, port) < 0) modems_.push_back(port);
  std::sort(modems_.begin(), modems_.end(), LessNoCase);

  auto get = [this](const char* key) {
    return quendal::IniGetString(parlen_ini_, section_, key, "", kValueSize);
  };
  mms_url = get("MMSURL");
  if (mms_url.empty()) {
    // First set-up: a connection that dials this modem directly, else a warning for a bare port.
    connection = FindExact(connections_, "Modem: " + interface_name_);
    if (connection < 0 && StartsWithNoCase(interface_name_, "COM") &&
        prompter_.Ask(kComPortWarning, PromptButtons::kYesNoCancel, PromptIcon::kWarning) !=
            PromptAnswer::kYes)
      return false;
    modem = FindExact(modems_, interface_name_);
  }
  use_dial = IsYesValue(get("UseDial"));
  wap_gateway = get("WAPGatewayIP");
  apn = get("APN");
  apn_login = get("APNLogin");
  apn_password = quendal::ReadSecretValue(parlen_ini_, section_, "APNPass", kValueSize);
  const std::string profile = get("DialUpProfile");
  if (!profile.empty() && FindExact(connections_, profile) >= 0)
    connection = FindExact(connections_, profile);
  const std::string used = get("UseModem");
  if (!used.empty() && FindExact(modems_, used) >= 0) modem = FindExact(modems_, used);
  if (modem < 0) modem = FindExact(modems_, kNoModem);

  mm7_routes_ = ListMm7Routes();
  local_users_.push_back("");
  for (std::string& user : ListSmsAccounts(true)) local_users_.push_back(std::move(user));
  const std::string stored = get("MMSRouting");
  routing = MmsRouting::kMmsIn;
  if (!stored.empty()) {
    const int route = FindExact(mm7_routes_, stored);
    const int user =
        StartsWithNoCase(stored, "localuser:") ? FindExact(local_users_, stored.substr(10)) : -1;
    if (route >= 0) {
      routing = MmsRouting::kMm7;
      mm7_route = route;
    } else if (stored.find('@') != std::string::npos) {
      routing = MmsRouting::kEmail;
      email = stored;
    } else if (user > 0) {
      routing = MmsRouting::kLocalUser;
      local_user = user;
    }
  }
  if (mm7_route < 0 && !mm7_routes_.empty()) mm7_route = 0;
  return true;
}

bool MmsSettingsDialog::apn_enabled() const {
  return connection_group_enabled() && connection >= 0 &&
         connection < static_cast<int>(connections_.size()) &&
         StartsWithNoCase(connections_[connection], "Modem:");
}

void MmsSettingsDialog::ConnectionChosen(int index) {
  connection = index;
  if (!wendral_ || index < 0 || index >= static_cast<int>(connections_.size())) return;
  const std::string& entry = connections_[index];
  char user[kValueSize] = {};
  char password[kValueSize] = {};
  Wendral().RasGetUserAndPassword(entry.c_str(), user, sizeof user, password, sizeof password);
  if (user[0] || password[0]) {
    apn_login = user;
    apn_password = password;
  }
  char modem_name[kValueSize] = {};
  Wendral().RasGetModemName(entry.c_str(), modem_name, sizeof modem_name);
  if (modem_name[0] && FindExact(modems_, modem_name) >= 0) modem = FindExact(modems_, modem_name);
}

bool MmsSettingsDialog::Ok() {
  using Value = std::optional<std::string>;
  auto value = [](std::string text) -> Value {
    text = Cut(std::move(text), kValueSize - 1);
    return text.empty() ? Value() : Value(std::move(text));
  };
  std::string url = mms_url;
  if (StartsWithNoCase(url, "http://")) url.erase(0, 7);
  std::string route;
  switch (routing) {
    case MmsRouting::kMmsIn:
      break;
    case MmsRouting::kMm7:
      if (mm7_route >= 0 && mm7_route < static_cast<int>(mm7_routes_.size()))
        route = mm7_routes_[mm7_route];
      break;
    case MmsRouting::kEmail:
      if (email.find('@') != std::string::npos) route = email;
      break;
    case MmsRouting::kLocalUser:
      if (local_user > 0 && local_user < static_cast<int>(local_users_.size()))
        route = "localuser:" + local_users_[local_user];
      break;
  }
  std::vector<std::pair<std::string, Value>> keys = {
      {"MMSURL", value(url)}, {"MMSRouting", value(route)}, {"UseDial", use_dial ? "Yes" : "No"}};
  if (use_dial) {
    std::string gateway = wap_gateway;
    std::string canonical = gateway;
    if (NormalizeIPAddress(canonical)) gateway = canonical;
    const std::string used =
        modem >= 0 && modem < static_cast<int>(modems_.size()) && modems_[modem] != kNoModem
            ? modems_[modem]
            : "";
    Value sealed;
    if (!apn_password.empty()) {
      sealed = quendal::SealSecret(Cut(apn_password, kValueSize - 1));
      if (!sealed) {
        DebugLog(kTag, "The APN password of " + section_ + " cannot be sealed");
        prompter_.Ask("Unable to store the GPRS password securely.", PromptButtons::kOk,
                      PromptIcon::kError);
        return false;
      }
    }
    keys.insert(keys.end(),
                {{"WAPGatewayIP", value(gateway)},
                 {"DialUpProfile",
                  value(connection >= 0 && connection < static_cast<int>(connections_.size())
                            ? connections_[connection]
                            : "")},
                 {"UseModem", value(used)},
                 {"APN", value(apn)},
                 {"APNLogin", value(apn_login)},
                 {"APNPass", sealed}});
  } else {
    for (const char* key :
         {"WAPGatewayIP", "DialUpProfile", "UseModem", "APN", "APNLogin", "APNPass"})
      keys.emplace_back(key, std::nullopt);
  }
  if (!quendal::IniWriteStrings(parlen_ini_, section_, keys)) {
    DebugLog(kTag, "Cannot write " + parlen_ini_);
    prompter_.Ask("Unable to write " + parlen_ini_, PromptButtons::kOk, PromptIcon::kError);
    return false;
  }
  // The gateway reads the file through its own cache.
  quendal::IniFlushCache();
  return true;
}

void MmsSettingsDialog::TestConnection() {
  if (!wendral_) return;
  focus_.clear();
  std::string gateway = Cut(wap_gateway, kTestFieldLimit);
  const std::string access_point = Cut(apn, kTestFieldLimit);
  const std::string login = Cut(apn_login, kTestFieldLimit);
  const std::string password = Cut(apn_password, kTestFieldLimit);
  if (connection < 0 || connection >= static_cast<int>(connections_.size())) {
    prompter_.Ask("Field is required!", PromptButtons::kOk, PromptIcon::kError);
    focus_ = "DialUpProfile";
    return;
  }
  if (gateway.empty()) {
    prompter_.Ask("Field is required!", PromptButtons::kOk, PromptIcon::kError);
    focus_ = "WAPGatewayIP";
    return;
  }
  if (StartsWithNoCase(gateway, "http://")) gateway.erase(5, 2);
  std::string rest = gateway.size() > 5 ? gateway.substr(5) : std::string();
  if (!NormalizeIPAddress(gateway) && !StartsWithNoCase(gateway, "http:") &&
      !NormalizeIPAddress(rest)) {
    prompter_.Ask("Invalid IP Address", PromptButtons::kOk, PromptIcon::kError);
    focus_ = "WAPGatewayIP";
    return;
  }
  const std::string entry = connections_[connection];
  const std::string used =
      modem >= 0 && modem < static_cast<int>(modems_.size()) ? modems_[modem] : "";
  const bool borrow = !used.empty() && used != kNoModem;
  const WendralEntryPoints& w = Wendral();
  const unsigned wait = allocate_wait_seconds;

  bool allocated = true;
  int result = 0;
  std::vector<std::string> warnings;
  ProgramProgressRunner().Run(kWaitText, [&] {
    void* handle = nullptr;
    if (borrow) {
      handle = w.ModemAllocate(used.c_str(), wait, ProgramClosing);
      if (!handle) {
        allocated = false;
        return;
      }
    }
    // A modem dialled directly needs a GPRS context for the access point: found, else defined.
    // Without modem drivers there are no init strings to update, so nothing more is done.
    if (w.ModemGetCIDForAPN && !access_point.empty() && StartsWithNoCase(entry, "Modem: ")) {
      const std::string direct = entry.substr(7);
      if ((w.ModemGetCIDForAPN(direct.c_str(), access_point.c_str(), 0) & 0xFFFF) == 0 &&
          (w.ModemGetCIDForAPN(direct.c_str(), access_point.c_str(), 1) & 0xFFFF) == 0)
        warnings.push_back(
            "Warning:  Modem is not responding to GPRS commands.  Testing will continue.");
    }
    result = w.WSPRasDial(entry.c_str(), access_point.c_str(), login.c_str(), password.c_str(),
                          gateway.c_str());
    // Also when only the WAP gateway failed: the link is up then, and a test leaves none behind.
    if (result == 0 || result == 1) w.WSPRasHangUp(entry.c_str());
    // Given back on every way out once taken.
    w.ModemRelease(handle);
  });
  if (!allocated) {
    prompter_.Ask("Unable to allocate modem, modem in use by DaviziVOV", PromptButtons::kOk,
                  PromptIcon::kInformation);
    return;
  }
  for (const std::string& warning : warnings)
    prompter_.Ask(warning, PromptButtons::kOk, PromptIcon::kWarning);
  if (result == 0) {
    prompter_.Ask("Connection Test OK!", PromptButtons::kOk, PromptIcon::kInformation);
    return;
  }
  if (result == 1) {
    prompter_.Ask("Unable to connect to WAP Gateway", PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  std::string message = "Connection Failed";
  if (result >= 600 && result <= 799) {
    message += "\r\nRAS Error " + std::to_string(result) + "\r\n";
    if (w.WSPRasGetErrorString && message.size() < kMessageRoom) {
      std::string text(kMessageRoom - message.size(), '\0');
      w.WSPRasGetErrorString(static_cast<unsigned>(result), text.data(), text.size());
      message += text.c_str();
    }
  }
  prompter_.Ask(message, PromptButtons::kOk, PromptIcon::kError);
}

}  // namespace control
