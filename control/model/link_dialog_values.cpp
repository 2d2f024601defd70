#include "control/model/link_dialog_values.h"

#include <algorithm>

#include "control/model/prompter.h"
#include "control/model/service_control.h"
#include "control/model/smsc_page.h"
#include "quendal/ini_file.h"
#include "quendal/sealed_secret.h"
#include "quendal/user_store.h"
#include "runtime/debug_log.h"
#include "text/connection_names.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace control {

namespace {

constexpr const char* kTag = "LinkDialog";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = CharToLower(c);
  return out;
}

}  // namespace

LinkOpening ParseLinkOpening(std::string_view text, std::string_view prefix) {
  LinkOpening opening;
  if (StartsWithNoCase(text, "TEST:")) {
    opening.test_mode = true;
    text.remove_prefix(5);
  }
  if (!StartsWithNoCase(text, prefix)) return opening;
  const size_t tab = text.find('\t');
  opening.name = std::string(text.substr(0, tab));
  if (tab != std::string_view::npos) opening.pending = std::string(text.substr(tab));
  return opening;
}

StoredKeys::StoredKeys(const std::string& ini, const std::string& interface_name) {
  if (interface_name.empty()) return;
  const std::string section = EncodeConnectionName(interface_name);
  for (auto& [key, value] : quendal::IniGetSection(ini, section))
    keys_.emplace(Lower(key), value);  // first occurrence wins, as the readers take it
  password_ = quendal::ReadSecretValue(ini, section, "Password");
}

std::string StoredKeys::Get(std::string_view key, size_t size) const {
  auto it = keys_.find(Lower(key));
  if (it == keys_.end()) return "";
  return size == 0 ? it->second : Limit(it->second, size - 1);
}

std::string CurrentValue(const LinkOpening& opening, const StoredKeys& stored,
                         std::string_view key) {
  std::string value;
  if (GetListItemValue(opening.pending, key, &value)) return value;
  return stored.Get(key);
}

std::string CurrentPassword(const LinkOpening& opening, const StoredKeys& stored) {
  std::string value;
  if (!GetListItemValue(opening.pending, "Password", &value)) return stored.Password();
  if (!StartsWithNoCase(value, quendal::kSealedPrefix)) return value;
  return quendal::UnsealSecret(value).value_or("");
}

std::string YesNoValue(bool on) {
  return on ? "Yes" : "No";
}

std::string Limit(std::string_view text, size_t n) {
  return std::string(text.substr(0, n));
}

uint32_t PortValue(std::string_view text) {
  if (text.empty() || text.size() > 6) return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  const uint32_t port = ParseLeadingNumber(text);
  return port <= 65535 ? port : 0;
}

std::string RouteList::Add(const std::string& text) {
  if (entries.size() >= kMaxEntries) return "Maximum entries in list";
  for (size_t i = 0; i < entries.size(); ++i)
    if (EqualsNoCase(entries[i], text)) {
      selected = static_cast<int>(i);
      return "";
    }
  entries.push_back(text);
  selected = static_cast<int>(entries.size()) - 1;
  return "";
}

void RouteList::Remove() {
  if (selected < 0 || selected >= static_cast<int>(entries.size())) return;
  entries.erase(entries.begin() + selected);
  selected = entries.empty() ? -1 : std::max(0, selected - 1);
}

void RouteList::Load(const LinkOpening& opening, const StoredKeys& stored) {
  entries.clear();
  for (unsigned n = 1; n <= kMaxKeys; ++n) {
    std::string value = CurrentValue(opening, stored, "Route" + std::to_string(n));
    if (value.empty()) break;
    entries.push_back(std::move(value));
  }
  selected = entries.empty() ? -1 : 0;
}

std::vector<std::string> RouteLocalChoices() {
  std::vector<std::string> choices;
  UserStoreHandle* store = nullptr;
  if (!SMSOpenUserFile(&store, kUserStoreRead)) return choices;
  choices.emplace_back("(disabled)");
  SMSUserRecord record{};
  for (int i = 0; SMSGetUserRecord(store, i, &record); ++i) choices.emplace_back(record.user_name);
  SMSCloseUserFile(store);
  return choices;
}

void ResultPairs::Add(std::string_view key, std::string_view value) {
  AddCompared(key, value, stored_.Get(key));
}

void ResultPairs::AddCompared(std::string_view key, std::string_view value,
                              std::string_view stored) {
  if (EqualsNoCase(value, stored)) return;
  text_.append("\t").append(key).append("=").append(value);
}

bool ResultPairs::AddPassword(std::string_view clear) {
  // With case: a password differing only in case is a different password.
  if (clear == stored_.Password()) return true;
  if (clear.empty()) {
    text_.append("\tPassword=");
    return true;
  }
  std::optional<std::string> sealed = quendal::SealSecret(clear);
  if (!sealed) {
    DebugLog(kTag, "the link password could not be sealed");
    return false;
  }
  text_.append("\tPassword=").append(*sealed);
  return true;
}

void ResultPairs::AddRoutes(const RouteList& routes) {
  for (unsigned n = 1; n <= RouteList::kMaxKeys; ++n) {
    const std::string key = "Route" + std::to_string(n);
    const std::string value = n <= routes.entries.size() ? routes.entries[n - 1] : std::string();
    Add(key, value);
  }
}

std::string UniqueLinkName(const SmscPage* page, std::string_view prefix, std::string_view host,
                           unsigned port, std::string_view opening_name) {
  const std::string name = std::string(prefix) + std::string(host) + ":" + std::to_string(port);
  if (!page || EqualsNoCase(name, opening_name) || !page->HasInterface(name)) return name;
  const std::string_view bare = host.substr(0, host.find('#'));
  const std::string tail = ":" + std::to_string(port);
  std::string unique;
  for (unsigned n = 2;; ++n) {
    unique = std::string(prefix) + std::string(bare) + "#" + std::to_string(n) + tail;
    if (!page->HasInterface(unique)) return unique;
  }
}

void GatewayPause::Stop() {
  StopGatewayService(0);
  stopped_ = true;
}

void GatewayPause::Resume() {
  if (!stopped_) return;
  stopped_ = false;
  StartGatewayService(0);
}

bool PauseGatewayForTest(bool existing_interface, GatewayPause& pause, Prompter& prompter) {
  if (!existing_interface || !IsGatewayServiceRunning()) return true;
  if (prompter.Ask("Gateway service is active.  Do you wish to temporarily stop the service to "
                   "test the SMSC connection?",
                   PromptButtons::kYesNo, PromptIcon::kQuestion) != PromptAnswer::kYes)
    return false;
  pause.Stop();
  return true;
}

std::function<void(const std::string& interface_name)>& LinkMmsSettingsHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace control
