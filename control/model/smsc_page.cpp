#include "control/model/smsc_page.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "control/model/control_text.h"
#include "control/model/modem_test.h"
#include "control/model/program_state.h"
#include "control/model/progress_runner.h"
#include "control/model/service_control.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/interface_error_file.h"
#include "queue/interface_list.h"
#include "runtime/plugin_binding.h"
#include "text/connection_names.h"
#include "text/text_compare.h"

namespace control {

namespace {

// A wait for a lent modem ends early when the window closes.
int SheetClosing() {
  return Program().sheet_closed.load() ? 1 : 0;
}

constexpr size_t kEntryValueSize = 32768;
constexpr size_t kStatusNameSize = 500;
constexpr size_t kErrorTextLimit = 32767;

constexpr const char* kNoSelection = "No connection selected";

// Sections of these decoded prefixes belong to an interface and go when it is gone.
constexpr std::string_view kInterfacePrefixes[] = {"HTTP - ", "SMPP - ",    "UCP - ",
                                                   "CIMD - ", "IPModem - ", "Modem - "};

std::string ModemKey(unsigned n) {
  return "Modem" + std::to_string(n);
}

// The pending pairs of an entry, in order, as key and value (a pair without "=" is skipped).
std::vector<std::pair<std::string, std::string>> PendingPairs(std::string_view entry) {
  // The text before the first tab is the name and is passed over. Only the first "=" splits a
  // pair, so a value may hold more of them: "h\tA=1=2\tB=" gives (A, "1=2") and (B, "").
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t tab = entry.find('\t');
  while (tab != std::string_view::npos) {
    const size_t next = entry.find('\t', tab + 1);
    const std::string_view pair = entry.substr(
        tab + 1, next == std::string_view::npos ? std::string_view::npos : next - tab - 1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq > 0)
      pairs.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    tab = next;
  }
  return pairs;
}

// Keys the kind's dialog shows. A renamed interface's dialog lists every non-empty one of them,
// so only the others move from the old section: a value cleared in the same edit stays cleared.
bool ShownByDialog(LinkKind kind, std::string_view key) {
  static constexpr std::string_view kShared[] = {"UserName", "Password", "SenderAddress",
                                                 "SenderAddressOverride", "RoutePrefOnly"};
  static constexpr std::string_view kReceiving[] = {"Receive", "ReceiveMMS", "RouteLocal"};
  static constexpr std::string_view kSmpp[] = {"SMPPVersion", "AddressRange", "SystemType",
                                               "UseSSL"};
  static constexpr std::string_view kUcp[] = {"LocalPort", "ReceivePort", "KeepAlive"};
  static constexpr std::string_view kCimd[] = {"KeepAlive", "SenderPrefix"};
  static constexpr std::string_view kHttp[] = {"TemplateText",    "TemplateBinary", "ServerType",
                                               "HTTPUseAuth",     "UseSSL",         "RemovePlus",
                                               "SendLongMessage", "HTTPProxy",      "ThreadCount",
                                               "LongTextAsText",  "UnicodeAsText",  "Charset"};
  auto in = [key](const auto& keys) {
    return std::any_of(std::begin(keys), std::end(keys),
                       [key](std::string_view k) { return EqualsNoCase(k, key); });
  };
  if (in(kShared)) return true;
  // Route1 .. Route10000, the preferred-route list every dialog rewrites.
  if (key.size() > 5 && StartsWithNoCase(key, "Route") &&
      std::all_of(key.begin() + 5, key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  switch (kind) {
    case LinkKind::kSmpp:
      return in(kSmpp) || in(kReceiving);
    case LinkKind::kUcp:
      return in(kUcp) || in(kReceiving);
    case LinkKind::kCimd:
      return in(kCimd) || in(kReceiving);
    case LinkKind::kHttp:
      return in(kHttp);
    default:
      return false;
  }
}

}  // namespace

LinkKind KindOfInterface(std::string_view name) {
  if (StartsWithNoCase(name, "SMPP - ")) return LinkKind::kSmpp;
  if (StartsWithNoCase(name, "HTTP - ")) return LinkKind::kHttp;
  if (StartsWithNoCase(name, "UCP - ")) return LinkKind::kUcp;
  if (StartsWithNoCase(name, "CIMD - ")) return LinkKind::kCimd;
  if (StartsWithNoCase(name, "IPModem - ")) return LinkKind::kIpModem;
  return LinkKind::kModem;
}

std::string InterfaceNameOf(std::string_view entry) {
  return std::string(entry.substr(0, entry.find('\t')));
}

// Whatever precedes the first tab is not looked at. A key with an empty value is still found:
// "\tPIN=" gives true and "", while a missing key gives false.
bool GetListItemValue(std::string_view pending, std::string_view key, std::string* value) {
  value->clear();
  size_t tab = pending.find('\t');
  while (tab != std::string_view::npos) {
    const size_t next = pending.find('\t', tab + 1);
    const std::string_view pair = pending.substr(
        tab + 1, next == std::string_view::npos ? std::string_view::npos : next - tab - 1);
    // The length test must come first, as it keeps pair[key.size()] inside the pair. Requiring "="
    // right there stops PIN from matching "PINCODE=1".
    if (pair.size() > key.size() && pair[key.size()] == '=' && StartsWithNoCase(pair, key)) {
      *value = std::string(pair.substr(key.size() + 1));
      return true;
    }
    tab = next;
  }
  return false;
}

SmscPageHooks& SmscHooks() {
  static SmscPageHooks hooks;
  return hooks;
}

SmscPage::SmscPage(const ProgramSetup& setup) : setup_(setup), parlen_ini_(setup.parlen_ini) {
  if (parlen_ini_.empty()) parlen_ini_ = SMSIniGetFilename();
}

std::string SmscPage::Title() const {
  return setup_.mordax_bound ? "SMSC" : "Modems";
}

Prompter& SmscPage::prompter() {
  return sheet() ? sheet()->prompter() : ProgramPrompter();
}

void SmscPage::Create() {
  LoadList();
  selected_ = entries_.empty() ? -1 : 0;
  // With the service form instead of the Status page, this page asks the restart question.
  if (sheet() && !setup_.status_dialog_enabled) sheet()->SetRestartQuestionOwner(this);
  if (sheet()) timer_ = sheet()->clock().StartTimer(kTimerMillis, [this] { Tick(); });
  Refreshed();
}

void SmscPage::LoadList() {
  entries_.clear();
  origins_.clear();
  for (const ListedInterface& listed :
       EnumerateInterfaces(InterfaceScan::kGapsUpTo201, kEntryValueSize)) {
    entries_.push_back(listed.name);
    origins_.push_back(listed.name);
  }
}

void SmscPage::Select(int index) {
  selected_ = index >= 0 && index < static_cast<int>(entries_.size()) ? index : -1;
  Refreshed();
}

// skip is the row being edited, so that it does not clash with its own name; the default -1 equals
// no index. Pending pairs play no part in the comparison.
bool SmscPage::HasInterface(std::string_view name, int skip) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (static_cast<int>(i) != skip && EqualsNoCase(InterfaceNameOf(entries_[i]), name))
      return true;
  return false;
}

std::string SmscPage::UniqueName(std::string_view prefix, std::string_view host, unsigned port,
                                 int skip) const {
  const std::string tail = ":" + std::to_string(port);
  std::string name = std::string(prefix) + std::string(host) + tail;
  // The number goes between host and port: with "SMPP - h:2775" taken, the next tries are "SMPP -
  // h#2:2775" and "SMPP - h#3:2775".
  for (unsigned n = 2; HasInterface(name, skip); ++n)
    name = std::string(prefix) + std::string(host) + "#" + std::to_string(n) + tail;
  return name;
}

void SmscPage::AppendEntry(const std::string& entry) {
  entries_.push_back(entry);
  // An empty origin marks a row with no saved section, so Apply copies no old keys for it.
  origins_.emplace_back();
  selected_ = static_cast<int>(entries_.size()) - 1;
  MarkChanged();
  Refreshed();
}

void SmscPage::ReplaceEntry(int index, const std::string& entry) {
  if (index < 0 || index >= static_cast<int>(entries_.size())) return;
  entries_[index] = entry;  // the origin stays: the saved section the entry came from
  selected_ = index;
  MarkChanged();
  Refreshed();
}

void SmscPage::Add() {
  int type = 0;
  // Without mordax_bound the type stays 0 and the modem dialog opens with no question.
  if (setup_.mordax_bound) {
    if (!SmscHooks().choose_type) return;
    type = SmscHooks().choose_type(setup_.ulvane_bound, setup_.corvish_bound);
  }
  std::string text;
  bool ok = false;
  switch (type) {
    case 0:
      ok = SmscHooks().modem_dialog && SmscHooks().modem_dialog(*this, text);
      break;
    case 1:
    case 2:
    case 3:
    case 4: {
      static constexpr LinkKind kinds[] = {LinkKind::kSmpp, LinkKind::kHttp, LinkKind::kUcp,
                                           LinkKind::kCimd};
      // Types 1 to 4 index the table from 0, so its order must follow the numbers choose_type
      // returns: 3 picks kinds[2], kUcp.
      ok = SmscHooks().link_dialog && SmscHooks().link_dialog(*this, kinds[type - 1], text);
      break;
    }
    default:
      return;
  }
  if (ok && !InterfaceNameOf(text).empty()) AppendEntry(text);
}

bool SmscPage::RunDialog(int index, const std::string& prefix) {
  // The kind is taken from the stored entry, not from the prefixed text: "TEST:SMPP - ..." begins
  // with no known prefix and would count as a modem. index must be valid; both callers test
  // selected_ first.
  const LinkKind kind = KindOfInterface(entries_[index]);
  std::string text = prefix + entries_[index];
  bool ok = false;
  if (kind == LinkKind::kModem || kind == LinkKind::kIpModem)
    ok = SmscHooks().modem_dialog && SmscHooks().modem_dialog(*this, text);
  else
    ok = SmscHooks().link_dialog && SmscHooks().link_dialog(*this, kind, text);
  if (!ok || InterfaceNameOf(text).empty() || EqualsNoCase(text, entries_[index])) return false;
  ReplaceEntry(index, text);
  return true;
}

void SmscPage::Properties() {
  if (selected_ < 0) {
    prompter().Ask(kNoSelection, PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  RunDialog(selected_, "");
}

void SmscPage::Test() {
  if (selected_ < 0) {
    prompter().Ask(kNoSelection, PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  const LinkKind kind = KindOfInterface(entries_[selected_]);
  if (kind == LinkKind::kModem || kind == LinkKind::kIpModem)
    TestModemEntry(selected_);
  else
    RunDialog(selected_, "TEST:");
}

void SmscPage::TestModemEntry(int index) {
  if (!SmscHooks().test_modem) return;
  const std::string name = InterfaceNameOf(entries_[index]);
  std::string pin;
  const std::string_view pending = std::string_view(entries_[index]).substr(name.size());
  if (!GetListItemValue(pending, "PIN", &pin))
    pin = quendal::IniGetString(parlen_ini_, EncodeConnectionName(name), "PIN", "", 20);
  bool works = true;
  if (LoadWapGatewayLibrary()) {
    // The running gateway lends the modem at an idle moment instead of being stopped.
    const WendralEntryPoints& w = Wendral();
    void* handle = nullptr;
    ProgramProgressRunner().Run("Waiting for the modem...", [&] {
      handle = w.ModemAllocate(name.c_str(), modem_allocate_wait_seconds, SheetClosing);
    });
    if (!handle) {
      prompter().Ask("Modem is in use by the DaviziVOV service.\r\n\r\nPlease try again later.",
                     PromptButtons::kOk, PromptIcon::kError);
      return;
    }
    works = SmscHooks().test_modem(*this, name, pin);
    w.ModemRelease(handle);
  } else if (!IsGatewayServiceRunning()) {
    works = SmscHooks().test_modem(*this, name, pin);
  } else {
    if (prompter().Ask(
            "Service must be temporarily stopped to permit the connection to be tested.\r\n\r\n"
            "Continue?",
            PromptButtons::kYesNo, PromptIcon::kQuestion) != PromptAnswer::kYes)
      return;
    StopGatewayService(0);
    works = SmscHooks().test_modem(*this, name, pin);
    StartGatewayService(0);
  }
  // A test the operator cancelled says nothing about the modem.
  if (works || ModemTestCancel().load()) return;
  if (prompter().Ask(
          "Modem is not functioning properly.  It will be removed from the selected list.",
          PromptButtons::kOk, PromptIcon::kError) != PromptAnswer::kOk)
    return;
  // Not a settings change: the sheet stays unmarked.
  entries_.erase(entries_.begin() + index);
  origins_.erase(origins_.begin() + index);
  selected_ = entries_.empty() ? -1 : std::min(index, static_cast<int>(entries_.size()) - 1);
  Refreshed();
}

void SmscPage::Remove() {
  if (selected_ < 0) {
    prompter().Ask(kNoSelection, PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  if (prompter().Ask("Remove connection from the selected list?", PromptButtons::kYesNoCancel,
                     PromptIcon::kQuestion) != PromptAnswer::kYes)
    return;
  // Only the page's rows go here; Apply deletes the key and the section once no entry accounts for
  // them.
  entries_.erase(entries_.begin() + selected_);
  origins_.erase(origins_.begin() + selected_);
  selected_ = entries_.empty() ? -1 : std::min(selected_, static_cast<int>(entries_.size()) - 1);
  MarkChanged();
  Refreshed();
}

void SmscPage::Stats() {
  if (selected_ < 0) {
    prompter().Ask(kNoSelection, PromptButtons::kOk, PromptIcon::kError);
    return;
  }
  if (SmscHooks().show_statistics)
    SmscHooks().show_statistics(*this, InterfaceNameOf(entries_[selected_]));
}

bool SmscPage::KillActive() {
  if (!entries_.empty()) return true;
  return prompter().Ask(
             "No SMSC connections or modems are defined.  SMS Gateway will be inactive.\r\n\r\n"
             "Continue?",
             PromptButtons::kYesNoCancel, PromptIcon::kWarning) == PromptAnswer::kYes;
}

bool SmscPage::Apply(SettingsBatch& batch) {
  // What the file holds now: another writer's keys since the last look count.
  quendal::IniFlushCache();
  const std::vector<std::string> sections = quendal::IniGetSectionNames(parlen_ini_);
  auto in_file = [&sections](const std::string& section) {
    for (const std::string& s : sections)
      if (EqualsNoCase(s, section)) return true;
    return false;
  };

  for (size_t i = 0; i < entries_.size(); ++i) {
    const std::string name = InterfaceNameOf(entries_[i]);
    const std::string section = EncodeConnectionName(name);
    // A renamed interface keeps the keys its dialog does not show: they move to the new name
    // before the dialog's pairs, which win.
    if (!origins_[i].empty() && !EqualsNoCase(origins_[i], name) && !in_file(section)) {
      const LinkKind kind = KindOfInterface(name);
      for (auto& [key, value] :
           quendal::IniGetSection(parlen_ini_, EncodeConnectionName(origins_[i])))
        if (!ShownByDialog(kind, key)) batch.Set(parlen_ini_, section, key, value);
    }
    for (auto& [key, value] : PendingPairs(entries_[i]))
      batch.Set(parlen_ini_, section, key,
                value.empty() ? std::nullopt : std::optional<std::string>(value));
  }
  const unsigned count = static_cast<unsigned>(entries_.size());
  for (unsigned j = 1; j <= count; ++j)
    batch.Set(parlen_ini_, "PARLEN", ModemKey(j), InterfaceNameOf(entries_[j - 1]));
  // Past the list: everything up to Modem201, then on while keys are still there.
  for (unsigned j = count + 1;; ++j) {
    const bool present = !quendal::IniGetString(parlen_ini_, "PARLEN", ModemKey(j), "").empty();
    if (present || j <= kFixedListKeys) batch.Set(parlen_ini_, "PARLEN", ModemKey(j), std::nullopt);
    if (j >= kFixedListKeys && !present) break;
  }

  for (const std::string& section : sections) {
    const std::string decoded = DecodeConnectionName(section);
    bool owned = false;
    for (std::string_view prefix : kInterfacePrefixes)
      owned = owned || StartsWithNoCase(decoded, prefix);
    if (!owned) continue;
    const std::string_view bare = StartsWithNoCase(decoded, "Modem - ")
                                      ? std::string_view(decoded).substr(8)
                                      : std::string_view(decoded);
    if (!HasInterface(bare)) batch.RemoveSection(parlen_ini_, section);
  }
  return true;
}

// The pending pairs are cut off so that a second Apply does not write them again. The origin
// follows the name, or the next rename would copy from the section of an earlier name.
void SmscPage::Applied() {
  for (size_t i = 0; i < entries_.size(); ++i) {
    entries_[i] = InterfaceNameOf(entries_[i]);
    origins_[i] = entries_[i];
  }
  apply_done_ = true;
  Refreshed();
}

void SmscPage::Tick() {
  if (apply_done_ && !setup_.status_dialog_enabled) {
    // Cleared before the question, so a tick that comes while the prompt is open cannot ask a
    // second time.
    apply_done_ = false;
    if (Program().changes_applied.load()) {
      // Cleared whatever the answer, whereas changes_applied stays set unless the restart is
      // accepted here.
      Program().unsaved_changes.store(false);
      if (IsGatewayServiceRunning() &&
          prompter().Ask("Configuration changes have been applied, do you wish to restart the "
                         "service for the changes to take effect?",
                         PromptButtons::kYesNo, PromptIcon::kQuestion) == PromptAnswer::kYes) {
        RestartGatewayService(0);
        Program().changes_applied.store(false);
      }
    }
  }
  if (!sheet()) return;
  const uint64_t now = sheet()->clock().NowMillis();
  // Ticks come each second but the work is done about every third: after a refresh at 5000, ticks
  // at 6000 and 7000 return here and 8000 goes on. refreshed_once_ lets the first tick through
  // whatever the clock says.
  if (refreshed_once_ && now - last_refresh_ < kRefreshMillis) return;
  RefreshStatus();
  refreshed_once_ = true;
  last_refresh_ = now;
}

void SmscPage::RefreshStatus() {
  const uint32_t queued = Program().queued_message_count.load();
  std::string queue = queued == 0 ? "Outbound Message Queue:  Empty"
                                  : "Outbound Message Queue:  " + std::to_string(queued) +
                                        (queued > 1 ? " messages" : " message");
  std::string status;
  std::string errors;
  // With the service stopped the error lines stay empty, which also wipes those of an earlier
  // refresh.
  if (IsGatewayServiceInstalled() && IsGatewayServiceRunning()) {
    // The saved list, not the page's: the status is the running configuration's.
    for (const ListedInterface& listed :
         EnumerateInterfaces(InterfaceScan::kGapsUpTo201, kStatusNameSize)) {
      const std::string error = ReadConnectionError(listed.name);
      if (error.empty()) continue;
      errors += listed.name + " : " + error + "\r\n";
      if (errors.size() > kErrorTextLimit) {
        errors.resize(kErrorTextLimit);
        break;
      }
    }
    status = errors.empty() ? "SMSC Status:  All Connections OK" : "SMSC Status:  ERROR";
  } else {
    status = "SMSC Status:  Service is NOT active";
  }
  // Equal texts end here, so the window is called only when something it shows has changed.
  if (queue == queue_line_ && status == status_line_ && errors == error_lines_) return;
  queue_line_ = std::move(queue);
  status_line_ = std::move(status);
  error_lines_ = std::move(errors);
  Refreshed();
}

void SmscPage::Refreshed() {
  if (on_refresh) on_refresh();
}

}  // namespace control
