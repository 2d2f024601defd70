/*
 * Holds the state of the alerts dialog apart from any window. Init reads the settings into
 * members, the click handlers keep the boxes consistent and call on_refresh, and Ok writes back
 * what StoredKeys derives from the members. Two boxes have no key of their own: a non-empty
 * recipient means alerts are enabled, and a non-zero queue size means the queue alert is ticked.
 */
#include "control/model/alert_settings.h"

#include "control/model/control_text.h"
#include "quendal/ini_file.h"
#include "runtime/debug_log.h"
#include "text/value_rules.h"

namespace control {

namespace {
constexpr char kSection[] = "PARLEN";
// The dialog's edits hold at most this much, as the services read them.
constexpr size_t kValueSize = 2049;

// A ticked type is the default and needs no key.
std::optional<std::string> TypeValue(bool on) {
  return on ? std::nullopt : std::optional<std::string>("No");
}
std::optional<std::string> TextValue(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}
}  // namespace

AlertSettingsDialog::AlertSettingsDialog(std::string parlen_ini, Prompter& prompter)
    : parlen_ini_(std::move(parlen_ini)), prompter_(prompter) {}

void AlertSettingsDialog::Init() {
  auto get = [&](const char* key, const char* def) {
    return quendal::IniGetString(parlen_ini_, kSection, key, def, kValueSize);
  };
  recipient_ = get("AlertEMailRecip", "");
  enable_alerts_ = !recipient_.empty();
  sender_ = get("AlertEMailSender", "");
  send_info_ = IsYesValue(get("AlertEMailSendInfo", "Yes"));
  send_warning_ = IsYesValue(get("AlertEMailSendWarning", "Yes"));
  send_error_ = IsYesValue(get("AlertEMailSendError", "Yes"));
  const uint32_t size = ParseLeadingNumber(get("AlertEMailQueueSize", ""));
  queue_alert_ = size != 0;
  threshold_ = size != 0 ? std::to_string(size) : "";
}

bool AlertSettingsDialog::enabled(Control id) const {
  switch (id) {
    case kEnableAlerts:
      return true;
    case kThresholdLabel:
    case kThreshold:
      return enable_alerts_ && queue_alert_;
    default:
      return enable_alerts_;
  }
}

void AlertSettingsDialog::ClickEnableAlerts(bool on) {
  enable_alerts_ = on;
  // Init can load a queue alert with warnings off, and ClickQueueAlert leaves warnings alone while
  // alerts are disabled. Enabling alerts therefore has to restore the rule here.
  if (enable_alerts_ && queue_alert_) send_warning_ = true;
  Changed();
}

void AlertSettingsDialog::ClickQueueAlert(bool on) {
  queue_alert_ = on;
  if (enable_alerts_ && queue_alert_) send_warning_ = true;
  Changed();
}

void AlertSettingsDialog::ClickSendWarning(bool on) {
  send_warning_ = on;
  if (!on && queue_alert_) {
    prompter_.Ask("Warning alerts must be enabled to support queue size alerts",
                  PromptButtons::kOk, PromptIcon::kWarning);
    // The tick is put back after the message, and Changed then lets the window redraw the box the
    // user has just cleared.
    send_warning_ = true;
  }
  Changed();
}

std::vector<std::pair<std::string, std::optional<std::string>>> AlertSettingsDialog::StoredKeys()
    const {
  // A threshold that is not a whole number reads as 0, which deletes the key.
  uint32_t size = 0;
  // With the queue alert unticked the text is not parsed and size stays 0, so the key goes even if
  // threshold_ still holds a number.
  if (queue_alert_ && !ParseWholeDecimal(threshold_, &size)) size = 0;
  // Only the recipient is dropped when alerts are disabled, which is what makes the next Init read
  // them as off. The sender, the types and the queue size are still stored, so they return when
  // alerts are enabled again.
  return {
      {"AlertEMailRecip", enable_alerts_ ? TextValue(recipient_) : std::nullopt},
      {"AlertEMailSender", TextValue(sender_)},
      {"AlertEMailSendInfo", TypeValue(send_info_)},
      {"AlertEMailSendWarning", TypeValue(send_warning_)},
      {"AlertEMailSendError", TypeValue(send_error_)},
      {"AlertEMailQueueSize",
       size != 0 ? std::optional<std::string>(std::to_string(size)) : std::nullopt},
  };
}

bool AlertSettingsDialog::Ok() {
  if (quendal::IniWriteStrings(parlen_ini_, kSection, StoredKeys())) return true;
  DebugLog("AlertSettings", "cannot write " + parlen_ini_);
  prompter_.Ask("Unable to save the configuration changes to " + parlen_ini_, PromptButtons::kOk,
                PromptIcon::kError);
  return false;
}

void AlertSettingsDialog::Changed() {
  if (on_refresh) on_refresh();
}

}  // namespace control
