#include "control/model/smpp_clients.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "control/model/control_text.h"
#include "control/model/user_dialogs.h"
#include "platform/dir_walk.h"
#include "platform/file_lock.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/account_files.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"

namespace control {

namespace {

constexpr char kDebugTag[] = "SMPP Clients";
constexpr size_t kMaxUsers = 10000;
constexpr size_t kDetailsLimit = 2047;
constexpr char kDefaultEnquireLink[] = "120";
constexpr unsigned kDefaultMaxConnections = 4;
constexpr char kRoutingSection[] = "Inbound SMS Routing";

struct Charset {
  const char* entry;
  const char* value;  // null: the key is deleted
};
const Charset kCharsets[] = {{"Default", nullptr},
                             {"IA5 (GSM)", "IA5"},
                             {"iso-8859-1 (Latin)", "iso-8859-1"},
                             {"iso-8859-15 (Latin-9)", "iso-8859-15"}};

// The flag files of the directory as parsed names, in the listing's order.
std::vector<SmppFlagName> ListFlagFiles(const std::string& directory,
                                        std::vector<std::string>* paths) {
  std::vector<SmppFlagName> names;
  for (const platform::DirEntry& entry : platform::ListDirectory(directory, "*.FLG")) {
    if (entry.is_dir) continue;
    SmppFlagName name;
    if (!ParseSmppFlagName(entry.name, &name)) continue;
    names.push_back(name);
    if (paths) paths->push_back(directory + entry.name);
  }
  return names;
}

std::string Plural(uint32_t count) {
  return count == 1 ? "" : "s";
}

}  // namespace

const std::vector<std::string>& SmppServerOptionsDialog::CharsetEntries() {
  static const std::vector<std::string> kEntries = [] {
    std::vector<std::string> entries;
    for (const Charset& c : kCharsets) entries.emplace_back(c.entry);
    return entries;
  }();
  return kEntries;
}

SmppServerOptionsDialog::SmppServerOptionsDialog() {
  const std::string ini = SMSIniGetFilename();
  use_tlv = IsYesValue(quendal::IniGetString(ini, "SMPP", "UseTLV", ""));
  const std::string charset = quendal::IniGetString(ini, "SMPP", "SMSCCharset", "");
  for (size_t i = 1; i < std::size(kCharsets); ++i)
    if (EqualsNoCase(charset, kCharsets[i].value)) charset_index = static_cast<int>(i);
  enquire_link = quendal::IniGetString(ini, "PARLEN", "SMPPServerEnquireLink", "", 500);
  if (enquire_link.empty()) enquire_link = kDefaultEnquireLink;
  const unsigned max = static_cast<unsigned>(std::strtoul(
      quendal::IniGetString(ini, "PARLEN", "SMPPServerMaxConnectionsPerUser", "").c_str(), nullptr,
      10));
  max_connections = std::to_string(max ? max : kDefaultMaxConnections);
}

bool SmppServerOptionsDialog::Ok() const {
  auto typed = [](const std::string& text) -> std::optional<std::string> {
    if (text.empty()) return std::nullopt;
    return text.substr(0, 499);
  };
  const int index = charset_index >= 0 && charset_index < static_cast<int>(std::size(kCharsets))
                        ? charset_index
                        : 0;
  std::optional<std::string> charset;
  if (kCharsets[index].value) charset = kCharsets[index].value;
  std::vector<quendal::IniSectionEdit> edits;
  edits.push_back(
      {"SMPP", false, {{"UseTLV", use_tlv ? std::optional<std::string>("Yes") : std::nullopt}}});
  edits.push_back({"PARLEN", false, {{"SMPPServerEnquireLink", typed(enquire_link)}}});
  edits.push_back({"SMPP", false, {{"SMSCCharset", charset}}});
  edits.push_back({"PARLEN", false, {{"SMPPServerMaxConnectionsPerUser", typed(max_connections)}}});
  if (quendal::IniWriteSections(SMSIniGetFilename(), edits)) return true;
  DebugLog(kDebugTag, "The SMPP server options cannot be written");
  return false;
}

bool ParseSmppFlagName(std::string_view name, SmppFlagName* out) {
  if (name.size() >= 4 && EqualsNoCase(name.substr(name.size() - 4), ".FLG")) name.remove_suffix(4);
  const size_t first = name.find('-');
  if (first == std::string_view::npos) return false;
  const size_t second = name.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  const size_t third = name.find('-', second + 1);
  if (third == std::string_view::npos) return false;
  out->address = std::string(name.substr(0, first));
  out->port = std::string(name.substr(first + 1, second - first - 1));
  const std::string_view mode = name.substr(second + 1, third - second - 1);
  out->mode = mode.empty() ? 0 : mode[0];
  out->user = std::string(name.substr(third + 1));
  return true;
}

std::string SmppActiveUsersDirectory() {
  return GetPrivateDataDirectory() + "SMPPData/ActiveUsers/";
}

SmppClientsDialog::SmppClientsDialog(std::string directory) : directory_(std::move(directory)) {}

void SmppClientsDialog::Refresh() {
  const std::string remembered = SelectedUser();
  std::vector<std::string> users;
  std::vector<uint32_t> counts;
  std::vector<std::string> paths;
  const std::vector<SmppFlagName> names = ListFlagFiles(directory_, &paths);
  for (size_t i = 0; i < names.size(); ++i) {
    // A live session holds its file, so only the files of ended sessions go.
    if (platform::TryDeleteIfUnused(paths[i])) continue;
    const std::string& user = names[i].user;
    auto known = std::find_if(users.begin(), users.end(),
                              [&](const std::string& u) { return EqualsNoCase(u, user); });
    if (known != users.end()) {
      ++counts[known - users.begin()];
    } else if (users.size() < kMaxUsers) {
      users.push_back(user);
      counts.push_back(1);
    }
  }
  std::vector<std::string> table;
  for (size_t i = 0; i < users.size(); ++i) {
    table.push_back(users[i] + "\t" +
                    (counts[i] == 1 ? std::string("1 connection")
                                    : std::to_string(counts[i]) + " connections"));
  }
  if (table.empty() && entries_.empty()) return;
  std::sort(table.begin(), table.end(),
            [](const std::string& a, const std::string& b) { return CompareForSort(a, b) < 0; });
  entries_ = std::move(table);
  selected_ = -1;
  if (!remembered.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (StartsWithNoCase(entries_[i], remembered + "\t")) {
        selected_ = static_cast<int>(i);
        break;
      }
  }
  RebuildDetails();
}

void SmppClientsDialog::Select(int index) {
  selected_ = index >= 0 && index < static_cast<int>(entries_.size()) ? index : -1;
  RebuildDetails();
}

std::string SmppClientsDialog::SelectedUser() const {
  if (selected_ < 0 || selected_ >= static_cast<int>(entries_.size())) return "";
  const std::string& entry = entries_[selected_];
  return entry.substr(0, entry.find('\t'));
}

void SmppClientsDialog::RebuildDetails() {
  const std::string user = SelectedUser();
  if (user.empty()) {
    details_.clear();
    return;
  }
  std::string text;
  const UserQuota quota = ReadUserQuota(user);
  if (quota.today != 0)
    text += std::to_string(quota.today) + " message" + Plural(quota.today) + " sent today, ";
  text += std::to_string(quota.month) + " message" + Plural(quota.month) +
          " sent this month\r\n\r\nConnections:\r\n";
  const std::vector<SmppFlagName> names = ListFlagFiles(directory_, nullptr);
  std::string last_address;
  for (const SmppFlagName& name : names) {
    if (!EqualsNoCase(name.user, user) || EqualsNoCase(name.address, last_address)) continue;
    last_address = name.address;
    const std::string address = name.address + " - ";
    if (text.size() + address.size() > kDetailsLimit) continue;
    text += address;
    // Counted from the listing rather than by wildcard: a user name may hold "*" or "?".
    uint32_t per_mode[3] = {0, 0, 0};
    for (const SmppFlagName& other : names) {
      if (!EqualsNoCase(other.user, user) || !EqualsNoCase(other.address, name.address)) continue;
      if (other.mode == 'T') ++per_mode[0];
      if (other.mode == 'S') ++per_mode[1];
      if (other.mode == 'R') ++per_mode[2];
    }
    static const char* const kModes[3] = {"transceiver", "sender", "receiver"};
    std::string counts;
    for (int m = 0; m < 3; ++m) {
      if (per_mode[m] == 0) continue;
      if (!counts.empty()) counts += ", ";
      counts += std::to_string(per_mode[m]) + " " + kModes[m];
    }
    counts += "\r\n";
    if (text.size() + counts.size() <= kDetailsLimit) text += counts;
  }
  details_ = text;
}

void SmppClientsDialog::UserStats() {
  const std::string user = SelectedUser();
  if (!user.empty() && stats_dialog) stats_dialog(user);
}

void SmppClientsDialog::EditUser() {
  const std::string user = SelectedUser();
  if (user.empty() || !account_dialog) return;
  UserStoreHandle* store = nullptr;
  if (!SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite)) return;
  SMSUserRecord record;
  if (SMSFindUserRecord(store, user, &record) && account_dialog(record, store)) {
    const std::string typed = GetRecordText(record.user_name, sizeof record.user_name);
    if (!EqualsNoCase(typed, user)) KeepRoutingWithAccount(typed, user);
    SetRecordText(record.user_name, sizeof record.user_name, user);
    SMSAddUser(store, record);
  }
  SMSCloseUserFile(store);
}

void SmppClientsDialog::KeepRoutingWithAccount(const std::string& typed, const std::string& user) {
  // The dialog wrote (or deleted) the routing entry under the name typed; the account keeps its
  // own name, so the entry belongs under that one.
  const std::string ini = SMSIniGetFilename();
  const std::string route =
      quendal::IniGetString(ini, kRoutingSection, typed, "",
                            UserInfoDialog::MaxLength(UserInfoDialog::kRouteAddresses) + 1);
  std::optional<std::string> value;
  if (!route.empty()) value = route;
  if (!quendal::IniWriteSections(
          ini, {{kRoutingSection, false, {{typed, std::nullopt}, {user, value}}}}))
    DebugLog(kDebugTag, "The routing entry of an edited account cannot be kept with it");
}

void SmppClientsDialog::SuspendUser(Prompter& prompter) {
  const std::string user = SelectedUser();
  if (user.empty()) return;
  UserStoreHandle* store = nullptr;
  if (!SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite)) return;
  SMSUserRecord record;
  if (!SMSFindUserRecord(store, user, &record)) {
    SMSCloseUserFile(store);
    return;
  }
  // The balance goes to 0 in place under the gateway's lock before the login goes, so the
  // account is never without credit control in between.
  bool unavailable = false;
  if (CreateUserCreditFile(user))
    CheckCreditLimit(user, nullptr, INT64_MAX, /*read_only=*/false, &unavailable);
  else
    unavailable = true;
  record.smpp_login_enabled = 0;
  SMSAddUser(store, record);
  SMSCloseUserFile(store);
  if (unavailable) {
    DebugLog(kDebugTag, "The credit balance of a suspended account cannot be reset");
    prompter.Ask(
        "SMPP access disabled for account.\r\nThe credit balance could not be reset: "
        "the credit file is in use.  Please try again later.",
        PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  prompter.Ask(
      "SMPP access disabled for account.\r\nCredit balance for account reset.\r\n\r\nNo more "
      "messages may be submitted by this user, but it may take up to 60 seconds to complete "
      "disconnection.\r\n\r\nTo re-enable account, edit user from SMS Users page.",
      PromptButtons::kOk, PromptIcon::kInformation);
}

}  // namespace control
