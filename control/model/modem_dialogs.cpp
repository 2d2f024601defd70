#include "control/model/modem_dialogs.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "control/model/control_text.h"
#include "control/model/modem_io.h"
#include "control/model/smsc_page.h"
#include "platform/serial_port.h"
#include "quendal/ini_file.h"
#include "quendal/sealed_secret.h"
#include "quendal/user_store.h"
#include "runtime/debug_log.h"
#include "runtime/serial_device_name.h"
#include "text/connection_names.h"
#include "text/password_scrambler.h"
#include "text/text_compare.h"

namespace control {

namespace {

constexpr char kTag[] = "ModemDialogs";
// What a list entry may grow to; pairs past it are left out whole.
constexpr size_t kEntryLimit = 32767;
constexpr size_t kValueSize = 8192;

// Names of dir beginning with prefix, the number after the prefix giving the order.
std::vector<std::string> NumberedDevices(const std::string& dir, const std::string& prefix) {
  std::vector<std::pair<long, std::string>> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string digits = name.substr(prefix.size());
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      found.emplace_back(std::strtol(digits.c_str(), nullptr, 10), dir + name);
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& [n, path] : found) paths.push_back(std::move(path));
  return paths;
}

std::string Cut(std::string text, size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

// An IP modem's login value in the clear, as the gateway reads it: sealed values opened, a
// password also unscrambled, anything else as typed.
std::string Clear(const std::string& value, bool may_be_scrambled) {
  if (value.compare(0, quendal::kSealedPrefix.size(), quendal::kSealedPrefix) != 0)
    return may_be_scrambled ? StoredPasswordInClear(value) : value;
  return quendal::UnsealSecret(value).value_or("");
}

// The device a path leads to, links followed; the path itself when it leads nowhere.
std::string DeviceIdentity(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path device = std::filesystem::canonical(path, ec);
  return ec ? path : device.string();
}

}  // namespace

std::vector<std::string> SerialDeviceCandidates() {
  std::vector<std::string> paths;
  if (DIR* d = ::opendir("/dev/serial/by-id")) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(std::string("/dev/serial/by-id/") + e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    paths = std::move(names);
  }
  for (const char* prefix : {"ttyUSB", "ttyACM", "ttyS"})
    for (std::string& path : NumberedDevices("/dev/", prefix)) paths.push_back(std::move(path));
  return paths;
}

bool SerialPortIsFree(const std::string& path) {
  // The open takes the hold every modem program takes on a port it uses, so a held one fails.
  platform::UniqueFd fd = platform::OpenSerialPort(path);
  if (!fd) return false;
  platform::CloseSerialPort(fd);
  return true;
}

std::vector<std::string> ListFreeSerialPorts(const std::vector<std::string>& candidates) {
  std::vector<std::string> free;
  for (const std::string& path : candidates)
    if (SerialPortIsFree(path)) free.push_back(path);
  return free;
}

std::vector<std::string> ListSmsAccounts(bool smtp_only) {
  std::vector<std::string> names;
  UserStoreHandle* store = nullptr;
  if (!SMSOpenUserFile(&store, kUserStoreRead)) {
    DebugLog(kTag, "The user store cannot be opened");
    return names;
  }
  SMSUserRecord record{};
  for (int i = 0; SMSGetUserRecord(store, i, &record); ++i)
    if (!smtp_only || record.smtp_login_enabled)
      names.push_back(GetRecordText(record.user_name, sizeof record.user_name));
  SMSCloseUserFile(store);
  return names;
}

std::string ModemEntryText(const std::string& name, const std::string& pin) {
  return pin.empty() ? name : name + "\tPIN=" + pin;
}

AddModemDialog::AddModemDialog(const std::vector<std::string>& listed,
                               const std::vector<std::string>& candidates) {
  modems_ = ListTapiModems();
  // The devices the page's entries stand for, however they are named there ("COM3:", a udev
  // link, the device itself), so one port is never added twice.
  std::vector<std::string> taken;
  for (const std::string& entry : listed) {
    const std::string device = SerialDeviceOfName(InterfaceNameOf(entry));
    if (!device.empty()) taken.push_back(DeviceIdentity(device));
  }
  for (const std::string& port : ListFreeSerialPorts(candidates)) {
    bool named = false;
    for (const std::string& entry : listed)
      named = named || EqualsNoCase(InterfaceNameOf(entry), port);
    const std::string device = DeviceIdentity(port);
    if (named || std::find(taken.begin(), taken.end(), device) != taken.end()) continue;
    // A udev link and its device are one port: the first name offered stands for it.
    taken.push_back(device);
    modems_.push_back(port);
  }
  selected = modems_.empty() ? -1 : 0;
}

bool AddModemDialog::TestAndAdd(
    const std::function<bool(const std::string&, const std::string&)>& test) {
  if (selected < 0 || selected >= static_cast<int>(modems_.size()) || !test) return false;
  const std::string& name = modems_[selected];
  const std::string cut_pin = Cut(pin, kPinLimit);
  if (!test(name, cut_pin)) return false;
  result_ = ModemEntryText(name, cut_pin);
  return true;
}

ModemStorage StorageOfValues(std::string_view receive_to, std::string_view phase2plus) {
  if (EqualsNoCase(receive_to, "ME")) return ModemStorage::kDeviceMemory;
  if (EqualsNoCase(receive_to, "SM")) return ModemStorage::kSimCard;
  if (EqualsNoCase(receive_to, "Direct"))
    return IsYesValue(phase2plus) ? ModemStorage::kDirectPhase2Plus : ModemStorage::kDirect;
  return ModemStorage::kDefault;
}

ModemLinkDialog::ModemLinkDialog(const std::string& parlen_ini, const std::string& text,
                                 Prompter& prompter)
    : parlen_ini_(parlen_ini), prompter_(prompter) {
  const std::vector<std::string> names = ListSmsAccounts(false);
  UserStoreHandle* probe = nullptr;
  // "(disabled)" only when the store opened.
  if (SMSOpenUserFile(&probe, kUserStoreRead)) {
    SMSCloseUserFile(probe);
    accounts_.push_back("(disabled)");
    accounts_.insert(accounts_.end(), names.begin(), names.end());
  }
  if (text.empty()) return;
  name_ = InterfaceNameOf(text);
  pending_ = text.substr(name_.size());
  section_ = EncodeConnectionName(name_);
  ip_modem_ = KindOfInterface(name_) == LinkKind::kIpModem;

  phone_number = Current("PhoneNumber");
  pin = Current("PIN");
  const std::string access = Current("SMSAccess");
  sms_access = EqualsNoCase(access, "GPRS")  ? SmsAccess::kGprs
               : EqualsNoCase(access, "GSM") ? SmsAccess::kGsm
                                             : SmsAccess::kDefault;
  std::string receive = Current("ReceiveSMS");
  if (receive.empty()) receive = quendal::IniGetString(parlen_ini_, "PARLEN", "ReceiveSMS", "No");
  receive_sms = IsYesValue(receive);
  storage = StorageOfValues(Current("ReceiveTo"), Current("AllowPhase2Plus"));
  const std::string local = Current("RouteLocal");
  for (size_t i = 1; i < accounts_.size(); ++i)
    if (accounts_[i] == local) route_local = static_cast<int>(i);
  std::string mms = Current("ReceiveMMS");
  if (mms.empty()) mms = quendal::IniGetString(parlen_ini_, "PARLEN", "ReceiveMMS", "No");
  receive_mms = IsYesValue(mms);
  std::string reboot = Current("RebootOnModemError");
  if (reboot.empty())
    reboot = quendal::IniGetString(parlen_ini_, "PARLEN", "RebootOnModemError", "No");
  reboot_on_error = IsYesValue(reboot);
  any_traffic = !IsYesValue(Current("RoutePrefOnly"));
  for (size_t n = 1; n <= kRouteLimit; ++n) {
    const std::string route = Current("Route" + std::to_string(n));
    if (route.empty()) break;
    routes.push_back(route);
  }
  if (ip_modem_) {
    username = Clear(Current("Username"), false);
    password = Clear(Current("Password"), true);
  }
}

std::string ModemLinkDialog::Current(std::string_view key) const {
  std::string value;
  if (GetListItemValue(pending_, key, &value)) return value;
  return quendal::IniGetString(parlen_ini_, section_, key, "", kValueSize);
}

void ModemLinkDialog::AddRoute() {
  for (size_t i = 0; i < routes.size(); ++i) {
    if (EqualsNoCase(routes[i], route_field)) {
      route_selected = static_cast<int>(i);
      route_field.clear();
      return;
    }
  }
  if (routes.size() >= kRouteLimit) {
    prompter_.Ask("Maximum entries in list", PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  routes.push_back(Cut(route_field, kTextLimit));
  route_selected = static_cast<int>(routes.size()) - 1;
  route_field.clear();
}

void ModemLinkDialog::RemoveRoute() {
  if (route_selected < 0 || route_selected >= static_cast<int>(routes.size())) return;
  routes.erase(routes.begin() + route_selected);
  route_selected = routes.empty() ? -1 : std::max(0, route_selected - 1);
}

bool ModemLinkDialog::Ok(std::string* text) {
  std::vector<std::pair<std::string, std::string>> values = {
      {"PhoneNumber", Cut(phone_number, kTextLimit)},
      {"PIN", Cut(pin, kTextLimit)},
      {"SMSAccess", sms_access == SmsAccess::kGprs  ? "GPRS"
                    : sms_access == SmsAccess::kGsm ? "GSM"
                                                    : ""},
      {"RouteLocal", route_local > 0 && route_local < static_cast<int>(accounts_.size())
                         ? accounts_[route_local]
                         : ""},
      {"ReceiveSMS", receive_sms ? "Yes" : "No"},
      {"ReceiveMMS", receive_sms && receive_mms ? "Yes" : "No"},
      {"RebootOnModemError", reboot_on_error ? "Yes" : ""},
  };
  static constexpr const char* kReceiveTo[] = {"", "ME", "SM", "Direct", "Direct"};
  static constexpr const char* kPhase2Plus[] = {"", "", "", "No", "Yes"};
  values.emplace_back("ReceiveTo", kReceiveTo[static_cast<int>(storage)]);
  values.emplace_back("AllowPhase2Plus", kPhase2Plus[static_cast<int>(storage)]);
  values.emplace_back("RoutePrefOnly", any_traffic ? "" : "Yes");

  std::string out = name_;
  const std::string section = EncodeConnectionName(name_);
  bool full = false;
  auto append = [&out, &full](const std::string& key, const std::string& value) {
    std::string pair = "\t" + key + "=" + value;
    if (full || out.size() + pair.size() > kEntryLimit) {
      if (!full)
        DebugLog(kTag, "The interface's changes do not fit into its list entry from " + key);
      full = true;
      return;
    }
    out += pair;
  };
  for (const auto& [key, value] : values)
    if (!EqualsNoCase(value, quendal::IniGetString(parlen_ini_, section, key, "", kValueSize)))
      append(key, value);
  if (ip_modem_) {
    // The login is kept sealed; the stored one is compared in the clear.
    const std::pair<const char*, std::string> logins[] = {{"Username", username},
                                                          {"Password", password}};
    for (const auto& [key, clear] : logins) {
      const std::string cut = Cut(clear, kTextLimit);
      const std::string stored = quendal::IniGetString(parlen_ini_, section, key, "", kValueSize);
      if (cut == Clear(stored, std::string_view(key) == "Password")) continue;
      if (cut.empty()) {
        append(key, "");
        continue;
      }
      const std::optional<std::string> sealed = quendal::SealSecret(cut);
      if (!sealed) {
        DebugLog(kTag, std::string("The IP modem's ") + key + " cannot be sealed");
        prompter_.Ask("Unable to store the IP modem login securely.", PromptButtons::kOk,
                      PromptIcon::kError);
        return false;
      }
      append(key, *sealed);
    }
  }
  // Stored routes may have gaps: compare up to the highest one stored or listed.
  size_t last = routes.size();
  for (const auto& [key, value] : quendal::IniGetSection(parlen_ini_, section)) {
    if (key.size() <= 5 || !StartsWithNoCase(key, "Route") ||
        key.find_first_not_of("0123456789", 5) != std::string::npos)
      continue;
    const size_t n = std::strtoul(key.c_str() + 5, nullptr, 10);
    if (n <= kRouteLimit && !value.empty()) last = std::max(last, n);
  }
  for (size_t n = 1; n <= last; ++n) {
    const std::string key = "Route" + std::to_string(n);
    const std::string value = n <= routes.size() ? Cut(routes[n - 1], kTextLimit) : "";
    if (!EqualsNoCase(value, quendal::IniGetString(parlen_ini_, section, key, "", kValueSize)))
      append(key, value);
  }
  *text = out;
  return true;
}

}  // namespace control
