// The "E-Mail System Alerts" dialog: which service events are mailed, to whom, and the queue
// size that raises an alert. The six keys are written together on OK.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/model/prompter.h"

namespace control {

class AlertSettingsDialog {
 public:
  enum Control {
    kEnableAlerts = 101,
    kRecipientLabel = 102,
    kRecipient = 103,
    kSenderLabel = 104,
    kSender = 105,
    kSendInfo = 106,
    kSendWarning = 107,
    kSendError = 108,
    kQueueAlert = 109,
    kThresholdLabel = 110,
    kThreshold = 111,
  };

  explicit AlertSettingsDialog(std::string parlen_ini, Prompter& prompter = ProgramPrompter());

  // Fills the controls from [PARLEN].
  void Init();

  bool enabled(Control id) const;
  bool enable_alerts() const { return enable_alerts_; }
  bool send_info() const { return send_info_; }
  bool send_warning() const { return send_warning_; }
  bool send_error() const { return send_error_; }
  bool queue_alert() const { return queue_alert_; }
  const std::string& recipient() const { return recipient_; }
  const std::string& sender() const { return sender_; }
  const std::string& threshold() const { return threshold_; }

  // Clicks on the boxes. A queue alert needs warning alerts: ticking it ticks them, and they
  // cannot be cleared while it is ticked.
  void ClickEnableAlerts(bool on);
  void ClickQueueAlert(bool on);
  void ClickSendWarning(bool on);
  void ClickSendInfo(bool on) { send_info_ = on; }
  void ClickSendError(bool on) { send_error_ = on; }
  void SetRecipient(std::string text) { recipient_ = std::move(text); }
  void SetSender(std::string text) { sender_ = std::move(text); }
  void SetThreshold(std::string text) { threshold_ = std::move(text); }

  // The keys OK stores, in order; nullopt deletes the key.
  std::vector<std::pair<std::string, std::optional<std::string>>> StoredKeys() const;
  // OK: writes the keys in one rewrite; false (and a message) when the file cannot be written,
  // and the dialog stays open.
  bool Ok();

  // Called after a click changed other controls, for the window.
  std::function<void()> on_refresh;

 private:
  void Changed();

  std::string parlen_ini_;
  Prompter& prompter_;
  bool enable_alerts_ = false;
  bool send_info_ = true;
  bool send_warning_ = true;
  bool send_error_ = true;
  bool queue_alert_ = false;
  std::string recipient_;
  std::string sender_;
  std::string threshold_;
};

}  // namespace control
