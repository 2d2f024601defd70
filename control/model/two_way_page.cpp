#include "control/model/two_way_page.h"

#include <algorithm>
#include <optional>

#include "control/model/control_text.h"
#include "control/model/service_control.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/program_lookup.h"
#include "text/charset.h"
#include "text/program_arguments.h"
#include "text/text_compare.h"
#include "text/text_format.h"

namespace control {

namespace {

constexpr const char* kSection = "PARLEN";
constexpr size_t kCommandSize = 1024;  // a command entry: at most 1023 characters
constexpr size_t kUrlSize = 261;       // the MMS URL: at most 260

constexpr const char* kVariablesRequired =
    "You must include one or more of the following replacement strings in the command to be "
    "executed:\r\n\r\n@@SENDER@@ - Will contain the phone number of the sender of the inbound SMS "
    "message\r\n@@SMS@@ - Will contain the text of the SMS message without the command "
    "prefix\r\n@@FULLSMS@@ - Will contain the complete text of the SMS message, including the "
    "command prefix";
constexpr const char* kNoRelayHost =
    "Warning:  In order to activate the capability to direct received SMS messages to an e-mail "
    "address, an 'SMTP Relay Host' must be defined on the Tolvex page of this configuration "
    "dialog, and the Tolvex service must be activated.";
constexpr const char* kRelayInactive =
    "Warning:  In order to activate the capability to direct received SMS messages to an e-mail "
    "address, the Tolvex service must be activated.\r\n\r\nThe Tolvex service may be configured "
    "and activated through the 'Tolvex' page of this configuration dialog.";
constexpr const char* kReplaceQuestion = "Replace existing command definition?";

std::string CommandKey(int number) {
  return "ReceiveSMSCommand" + std::to_string(number);
}

std::string YesNo(bool on) {
  return on ? "Yes" : "No";
}

size_t CountTabs(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\t'));
}

// The tab-separated fields of an entry.
std::vector<std::string> EntryFields(const std::string& entry) {
  std::vector<std::string> fields;
  size_t pos = 0;
  for (;;) {
    const size_t tab = entry.find('\t', pos);
    fields.push_back(entry.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
    if (tab == std::string::npos) return fields;
    pos = tab + 1;
  }
}

bool HasVariable(const std::string& command) {
  for (const char* variable : {"@@SENDER@@", "@@SMS@@", "@@FULLSMS@@"})
    if (FindNoCasePlain(command, variable) != std::string::npos) return true;
  return false;
}

}  // namespace

TwoWayHooks& TwoWayPageHooks() {
  static TwoWayHooks hooks;
  return hooks;
}

std::string ConvertOldCommandEntry(std::string value) {
  for (int pass = 0; pass < 2 && CountTabs(value) < 2; ++pass) {
    const size_t blank = value.rfind(' ');
    if (blank == std::string::npos) break;
    value[blank] = '\t';
  }
  return value;
}

TwoWayPage::TwoWayPage(const ProgramSetup& setup)
    : setup_(setup),
      parlen_ini_(setup.parlen_ini.empty() ? GetProgramDataDirectory() + "PARLEN.INI"
                                           : setup.parlen_ini) {}

Prompter& TwoWayPage::Ask() {
  return sheet() ? sheet()->prompter() : ProgramPrompter();
}

void TwoWayPage::Create() {
  initialising_ = true;
  auto get = [&](const char* key, const char* def, size_t size = kUrlSize) {
    return quendal::IniGetString(parlen_ini_, kSection, key, def, size);
  };

  charsets_ = {kDefaultCharset};
  for (std::string& name : KnownCharsetNames()) charsets_.push_back(std::move(name));
  const std::string charset = get("ReceiveSMSCharset", "utf-8");
  charset_index_ = 0;
  for (size_t i = 1; i < charsets_.size(); ++i)
    if (EqualsNoCase(charsets_[i], charset)) {
      charset_index_ = i;
      break;
    }

  boxes_[kReceiveSms] = IsYesValue(get("ReceiveSMS", "No"));

  commands_.clear();
  for (int n = 1;; ++n) {
    const std::string value = get(CommandKey(n).c_str(), "", kCommandSize);
    if (value.empty()) {
      if (n > kFreeNumbers) break;
      continue;
    }
    commands_.push_back(ConvertOldCommandEntry(value));
  }
  std::stable_sort(
      commands_.begin(), commands_.end(),
      [](const std::string& a, const std::string& b) { return CompareForSort(a, b) < 0; });
  selection_ = commands_.empty() ? std::string::npos : 0;
  editing_ = -1;

  boxes_[kReceiveMms] = boxes_[kReceiveSms] && IsYesValue(get("ReceiveMMS", "No"));
  fields_[kMmsUrl] = get("2WayMMSPostURL", "");

  boxes_[kPhpEnable] = IsYesValue(get("PHPEnable", "No")) && !FindPhpCgi().empty();
  ShowPhpLabel();
  boxes_[kPhpRemote] = IsYesValue(get("PHPAllowRemote", "No"));
  initialising_ = false;
  Changed();
}

void TwoWayPage::ShowPhpLabel() {
  php_label_.clear();
  if (!boxes_[kPhpEnable]) return;
  const std::string dir = GetPHPDirectory();
  if (!platform::StatPath(dir).is_dir && !platform::MakeDirectories(dir))
    DebugLogF("Parlen", "2-Way page: cannot create the PHP directory %s", dir.c_str());
  php_label_ = "http://dedazodevidizu/php = " + dir;
}

bool TwoWayPage::visible(Control control) const {
  switch (control) {
    case kViewSms:
    case kViewMms:
      return setup_.status_dialog_enabled;
    default:
      return control < kControlCount;
  }
}

bool TwoWayPage::enabled(Control control) const {
  switch (control) {
    case kReceiveMms:
    case kCommandList:
    case kEdit:
    case kRemove:
    case kAdd:
    case kReset:
    case kPrefix:
    case kCommand:
    case kPhones:
    case kResponse:
      return boxes_[kReceiveSms];
    case kMmsUrl:
      return boxes_[kReceiveSms] && boxes_[kReceiveMms];
    case kPhpRemote:
      return boxes_[kPhpEnable];
    case kViewSms:
      return visible(control) && static_cast<bool>(TwoWayPageHooks().show_received_sms);
    case kViewMms:
      return visible(control) && static_cast<bool>(TwoWayPageHooks().show_received_mms);
    default:
      return control < kControlCount;
  }
}

const std::string& TwoWayPage::text(Control control) const {
  return fields_[control < kControlCount ? control : kMmsUrl];
}

void TwoWayPage::SetText(Control control, const std::string& value) {
  std::string& field = fields_[control < kControlCount ? control : kMmsUrl];
  if (field == value) return;
  field = value;
  // The entry fields are scratch text: only what Add puts in the table counts as a change.
  if (control == kMmsUrl && !initialising_) MarkChanged();
  Changed();
}

bool TwoWayPage::checked(Control control) const {
  return boxes_[control < kControlCount ? control : kReceiveSms];
}

void TwoWayPage::SetChecked(Control control, bool on) {
  if (control >= kControlCount) return;
  bool& box = boxes_[control];
  if (box == on) return;
  if (control == kPhpEnable && on && FindPhpCgi().empty()) {
    Ask().Ask(kPhpCgiMissing, PromptButtons::kOk, PromptIcon::kError);
    Changed();
    return;
  }
  box = on;
  if (control == kReceiveSms && !on) boxes_[kReceiveMms] = false;
  if (control == kPhpEnable) ShowPhpLabel();
  // The response box belongs to the entry fields: only Add changes the table.
  if (control != kResponse && !initialising_) MarkChanged();
  Changed();
}

void TwoWayPage::SelectCharset(size_t index) {
  if (index >= charsets_.size() || index == charset_index_) return;
  charset_index_ = index;
  if (!initialising_) MarkChanged();
  Changed();
}

void TwoWayPage::Select(size_t index) {
  if (index >= commands_.size()) return;
  selection_ = index;
  EndEditing();
  Changed();
}

void TwoWayPage::ClearEntryFields() {
  fields_[kPrefix].clear();
  fields_[kCommand].clear();
  fields_[kPhones].clear();
  boxes_[kResponse] = false;
}

void TwoWayPage::EditSelected() {
  if (selection_ >= commands_.size()) return;
  editing_ = static_cast<int>(selection_);
  ClearEntryFields();
  const std::vector<std::string> parts = EntryFields(commands_[selection_]);
  fields_[kPrefix] = parts[0];
  if (parts.size() > 1) fields_[kCommand] = parts[1];
  if (parts.size() > 2) boxes_[kResponse] = IsYesValue(parts[2]);
  if (parts.size() > 3) fields_[kPhones] = parts[3];
  Changed();
}

void TwoWayPage::Reset() {
  EndEditing();
  ClearEntryFields();
  Changed();
}

void TwoWayPage::RemoveSelected() {
  EndEditing();
  if (selection_ >= commands_.size()) return;
  MarkChanged();
  commands_.erase(commands_.begin() + static_cast<std::ptrdiff_t>(selection_));
  if (commands_.empty())
    selection_ = std::string::npos;
  else if (selection_ > 0)
    --selection_;
  Changed();
}

bool TwoWayPage::Refuse(const std::string& message) {
  focus_ = kCommand;
  Ask().Ask(message, PromptButtons::kOk, PromptIcon::kError);
  if (on_focus) on_focus(kCommand);
  Changed();
  return false;
}

void TwoWayPage::InsertSorted(const std::string& entry) {
  auto at = std::upper_bound(
      commands_.begin(), commands_.end(), entry,
      [](const std::string& a, const std::string& b) { return CompareForSort(a, b) < 0; });
  selection_ = static_cast<size_t>(at - commands_.begin());
  commands_.insert(at, entry);
}

bool TwoWayPage::Add() {
  focus_ = kControlCount;
  const std::string& command = fields_[kCommand];
  if (command.empty()) return Refuse("Field is required!");
  const bool mail = StartsWithNoCase(command, "mailto:");
  if (!mail && !boxes_[kResponse] && !HasVariable(command)) return Refuse(kVariablesRequired);

  if (mail) {
    const std::string tolvex_ini =
        setup_.tolvex_ini.empty() ? GetProgramDataDirectory() + "TOLVEX.INI" : setup_.tolvex_ini;
    const std::string relay_host =
        quendal::IniGetString(tolvex_ini, "TOLVEX", "RelayHost", "", kUrlSize);
    const char* warning = nullptr;
    if (relay_host.empty())
      warning = kNoRelayHost;
    else if (!IsTolvexServiceActive())
      warning = kRelayInactive;
    if (warning) {
      const PromptAnswer answer =
          Ask().Ask(warning, PromptButtons::kOkCancel, PromptIcon::kWarning);
      if (answer != PromptAnswer::kOk && answer != PromptAnswer::kYes) return false;
    }
  } else if (!StartsWithNoCase(command, "http://") && !StartsWithNoCase(command, "https://")) {
    // Checked as the gateway will run it: split without a shell, the program looked up on PATH.
    const std::vector<std::string> args = SplitProgramArguments(command);
    const std::string program = args.empty() ? std::string() : args[0];
    if (FindProgramFile(program).empty())
      return Refuse(
          Printf("Cannot locate program file:  %s\r\n\r\nPlease specify an http://url, "
                 "or a valid executable file name.",
                 program.c_str()));
  }

  const std::string prefix = fields_[kPrefix].empty() ? "*" : fields_[kPrefix];
  if (editing_ >= 0 && static_cast<size_t>(editing_) < commands_.size()) {
    const PromptAnswer answer =
        Ask().Ask(kReplaceQuestion, PromptButtons::kYesNoCancel, PromptIcon::kWarning);
    if (answer == PromptAnswer::kCancel) return false;
    if (answer == PromptAnswer::kYes) commands_.erase(commands_.begin() + editing_);
    EndEditing();
  } else {
    EndEditing();
    for (size_t i = 0; i < commands_.size(); ++i) {
      const std::vector<std::string> parts = EntryFields(commands_[i]);
      const std::string phones = parts.size() > 3 ? parts[3] : std::string();
      if (!EqualsNoCase(parts[0], prefix) || !EqualsNoCase(phones, fields_[kPhones])) continue;
      if (Ask().Ask(kReplaceQuestion, PromptButtons::kYesNoCancel, PromptIcon::kWarning) !=
          PromptAnswer::kYes)
        return false;
      commands_.erase(commands_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }

  std::string entry = prefix + "\t" + command + "\t" + YesNo(boxes_[kResponse]);
  if (!fields_[kPhones].empty()) entry += "\t" + fields_[kPhones];
  InsertSorted(entry);
  ClearEntryFields();
  MarkChanged();
  Changed();
  return true;
}

void TwoWayPage::ViewReceivedSms() {
  if (TwoWayPageHooks().show_received_sms) TwoWayPageHooks().show_received_sms();
}

void TwoWayPage::ViewReceivedMms() {
  if (TwoWayPageHooks().show_received_mms) TwoWayPageHooks().show_received_mms();
}

bool TwoWayPage::Apply(SettingsBatch& batch) {
  auto set = [&](const std::string& key, std::optional<std::string> value) {
    batch.Set(parlen_ini_, kSection, key, std::move(value));
  };
  const bool sms = boxes_[kReceiveSms];
  set("ReceiveSMS", YesNo(sms));
  set("ReceiveMMS", YesNo(sms && boxes_[kReceiveMms]));

  std::string& url = fields_[kMmsUrl];
  if (!url.empty() && url.find("://") == std::string::npos) {
    url = "http://" + url;
    Changed();
  }
  set("2WayMMSPostURL", url.empty() ? std::nullopt : std::optional<std::string>(url));
  set("PHPEnable", YesNo(boxes_[kPhpEnable]));
  set("PHPAllowRemote", YesNo(boxes_[kPhpRemote]));

  // Numbers past the table's end are deleted up to the first gap beyond the free numbers: a key
  // behind such a gap was never shown here, so it is left alone too.
  for (int n = 1;; ++n) {
    const size_t index = static_cast<size_t>(n - 1);
    if (index < commands_.size()) {
      set(CommandKey(n), commands_[index]);
    } else if (!quendal::IniGetString(parlen_ini_, kSection, CommandKey(n), "", kCommandSize)
                    .empty()) {
      set(CommandKey(n), std::nullopt);
    } else if (n > kFreeNumbers) {
      break;
    }
  }

  set("ReceiveSMSCharset",
      charset_index_ == 0 ? std::nullopt : std::optional<std::string>(charsets_[charset_index_]));
  return true;
}

void TwoWayPage::Changed() {
  if (on_refresh) on_refresh();
}

}  // namespace control
