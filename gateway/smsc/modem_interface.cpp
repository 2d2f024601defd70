// The modem interface: link settings and their change check, and the connection cycle (open,
// initialise, serve with polls and health tests, close) run by the interface thread's link loop.
#include "gateway/smsc/modem_interface.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "queue/interface_error_file.h"
#include "gateway/common/send_pacing.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/inbound/mms_in_queue.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "logs/message_logs.h"
#include "platform/modem_sharing.h"
#include "platform/serial_port.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/connection_names.h"
#include "text/value_rules.h"

using smsc_internal::EqualsNoCase;
using smsc_internal::FindNoCasePlain;

namespace {

// Keeps one modem connected for its interface thread, and sends and collects messages over it.
// Connect obtains the modem, opens it and runs Initialise and then Initialised; after that Send,
// AfterFile and EndOfScan do the work until IsLinkUp turns false. Faults are only marked where
// they occur, by MarkFailed, and Escalate later decides between carrying on and ending the
// connection, with or without a hard reset. The settings come from the interface's ini section and
// are compared with it again by CheckReloadModemSet, which tells changes that can apply at once
// from those that need a new connection.
constexpr char kTag[] = "ThreadProcessModem";
constexpr int kHealthTestSeconds = 180;
constexpr int kNoSuccessSeconds = 900;
// Counted from the first failed connection attempt in a row; a completed initialisation starts it
// afresh.
constexpr int kRebootAfterSeconds = 600;
constexpr time_t kMaxBackOffSeconds = 6000;
// Five minutes for one wait in ObtainModem, before scaling by ModemScaledMs.
constexpr int kModemAllocateMs = 300000;
constexpr char kModemBusy[] = "Modem Busy or Unavailable";

// Reads one interface's ini section. The interface name is encoded once, in the constructor, so
// each key is looked up under the same section name.
class ModemSection {
 public:
  explicit ModemSection(std::string_view interface_name)
      : name_(EncodeConnectionName(interface_name)) {}
  std::string Text(std::string_view key, size_t width = 50, std::string_view def = "") const {
    return SMSIniGetProfileString(name_, key, def, width + 1);
  }
  // The default applies only to a missing or empty key; a value that IsYes does not accept turns
  // the flag off even where the default is true.
  bool Flag(std::string_view key, bool def) const {
    const std::string value = Text(key);
    return value.empty() ? def : IsYes(value);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

bool GlobalFlag(std::string_view key, bool def) {
  const std::string value = SMSIniGetProfileString("PARLEN", key, "", 51);
  return value.empty() ? def : IsYes(value);
}

// Runs <prefix>1, <prefix>2, ... of the section until the first empty one; answers logged.
void RunCommandList(ModemChannel& ch, const ModemSection& section, std::string_view prefix) {
  // The numbering must have no gaps: with keys 1, 2 and 4 set, the fourth is not reached. A
  // command that fails is logged and the next one still runs, so a bad entry does not stop the
  // initialisation.
  for (unsigned n = 1; !IsStopping(); ++n) {
    const std::string key = std::string(prefix) + std::to_string(n);
    const std::string command = section.Text(key, 500);
    if (command.empty()) break;
    DebugLog(kTag, command);
    std::string answer;
    if (!SendModemCommand(ch, command + "\r")) {
      DebugLog(kTag, "Error sending command: " + key);
    } else if (!ReadModemResponse(ch, answer, 30)) {
      DebugLog(kTag, "Error waiting for response to command: " + key);
    } else {
      DebugLog(kTag, answer);
    }
  }
}

// Sends command with CR appended, reads for timeout_s and logs both; the answer.
std::string LoggedCommand(ModemChannel& ch, const std::string& command, int timeout_s) {
  // Stays empty when the write fails, so callers that test the result with IsModemOK or look for a
  // tag need no separate error path.
  std::string answer;
  DebugLog(kTag, command);
  if (SendModemCommand(ch, command + "\r")) ReadModemResponse(ch, answer, timeout_s);
  DebugLog(kTag, answer);
  return answer;
}

// The comma-separated values after "+CNMI:" in answer.
std::vector<std::string> CnmiValues(std::string_view answer) {
  std::vector<std::string> values;
  const size_t at = answer.find("+CNMI:");
  if (at == std::string_view::npos) return values;
  size_t p = at + 6;
  std::string current;
  // Reads to the end of the line and drops spaces. "+CNMI: 2,1,0,1,0" gives five values, and an
  // empty value keeps its place, so an index still matches the parameter's position.
  for (; p < answer.size() && answer[p] != '\r' && answer[p] != '\n'; ++p) {
    if (answer[p] == ',') {
      values.push_back(current);
      current.clear();
    } else if (answer[p] != ' ') {
      current += answer[p];
    }
  }
  values.push_back(current);
  return values;
}

// Builds the parameter list from the first count values, so "2,1,0,1,0" cut to 2 becomes "2,1" and
// the modem is not sent the parameters behind it.
std::string JoinValues(const std::vector<std::string>& values, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < values.size(); ++i) out += (i ? "," : "") + values[i];
  return out;
}

class ModemLink : public InterfaceLink {
 public:
  explicit ModemLink(InterfaceThreadState& st) : st_(st) {
    LoadModemLinkSettings(st.interface_number, st.interface_name, s_);
    // Working copies, which initialisation and error handling may change. s_ keeps the configured
    // values, so a discovered service centre or a fallback to text mode is not mistaken for a
    // changed setting.
    text_mode_ = s_.text_mode;
    extra_cr_ = s_.extra_cr;
    delay_after_send_ = s_.delay_after_send;
    smsc_ = s_.smsc_address;
    storage_ = s_.storage_name;
    // A modem that receives MMS has its own retrieval thread for its notifications.
    if (s_.receive_mms) StartInboundMMSThread(st.interface_name);
  }
  ~ModemLink() override { Close(); }

  LinkRoutingSettings RoutingSettings() const override {
    LinkRoutingSettings r;
    r.route_name = s_.route_name;
    r.validity = s_.validity;
    r.sender_override = true;
    r.disable_delivery_receipt = s_.disable_receipts;
    return r;
  }

  bool Connect(InterfaceThreadState& st, std::string& failure) override {
    // The grant comes before anything touches the port. A busy modem does not reach InitFailed, so
    // waiting for it does not bring a machine restart closer.
    if (!ObtainModem()) {
      failure = kModemBusy;
      return false;
    }
    ReEnableUsb();
    DebugLogF(kTag, "Re-initializing modem:  %s ...", st.interface_name.c_str());
    // Starts from an empty channel and no restore command, so nothing from the last connection is
    // sent if this attempt breaks off early.
    ch_ = ModemChannel();
    restore_command_.clear();
    ended_ = false;
    failed_ = false;
    hard_reset_ = false;
    if (!OpenDevice(st.interface_name, ch_)) {
      failure =
          "Modem Failure -- Unable to access modem, ensure that it is powered on and passes "
          "diagnostic tests.";
      GiveModemBack();
      InitFailed();
      return false;
    }
    ch_.own_number = OwnNumber();
    if (!Initialise(failure)) {
      // Close comes first because it also returns the grant, and because InitFailed may switch the
      // USB device off or restart the machine.
      Close();
      InitFailed();
      return false;
    }
    Initialised();
    return true;
  }

  void Disconnect(InterfaceThreadState&) override { Close(); }

  bool CheckReload(InterfaceThreadState& st) override {
    return CheckReloadModemSet(st.interface_number, st.interface_name, s_);
  }

  bool IsLinkUp(const InterfaceThreadState&) const override { return !ended_; }

  // A failing modem is tried again at least every 100 minutes.
  time_t MaxBackOffSeconds() const override { return kMaxBackOffSeconds; }

  // The context is filled anew for each message, so a service centre found after one failure is
  // used by the next send.
  SendResult Send(InterfaceThreadState& st, ClaimedMessage& m) override {
    ModemSendContext context;
    context.channel = &ch_;
    context.settings = &s_;
    context.smsc_address = smsc_;
    context.text_mode = text_mode_;
    context.wavecom = wavecom_;
    context.extra_cr = extra_cr_;
    context.delay_after_send = delay_after_send_;
    context.sent_for_user = st.sent_for_user;
    SendResult result = SendModemMessage(context, st, m);
    last_error_ = result.sent ? std::string() : result.error_text;
    if (result.sent) {
      errors_ = 0;
      // Together with errors_ this drives Escalate: a sent message clears the count and restarts
      // the 900-second limit.
      last_success_ = time(nullptr);
    } else if (m.record.retry_count + 1 <= st.retry_max) {
      // A message failed for good does not count against the connection.
      MarkFailed();
    }
    return result;
  }

  // The order matters. Finding the service centre can clear failed_ and spare the modem a test,
  // and a poll that fails is handled by Escalate right after it. The second poll serves the case
  // where Escalate has just cleared the failure; otherwise the poll interval holds it back.
  void AfterFile(InterfaceThreadState&) override {
    if (IsStopping()) return;
    // +CMS ERROR 330 means that the service centre address is unknown. It is looked up only if
    // none is configured or already found.
    if (failed_ && smsc_.empty() && last_error_.find("CMS ERROR") != std::string::npos &&
        last_error_.find("330") != std::string::npos)
      DiscoverServiceCentre();
    last_error_.clear();
    if (!failed_) PollIfDue();
    Escalate();
    if (!failed_) PollIfDue();
    if (!ended_ && platform::ModemWanted(share_)) {
      DebugLog(kTag, "Releasing modem for other activities");
      ended_ = true;
    }
  }

  void EndOfScan(InterfaceThreadState&) override {
    if (IsStopping() || ended_) return;
    // A link already marked as failed skips this test, since Escalate is about to deal with it.
    if (!failed_ && time(nullptr) - last_test_ > kHealthTestSeconds) {
      last_test_ = time(nullptr);
      if (!ModemTest(ch_, full_test_)) MarkFailed();
    }
    Escalate();
    if (ended_ || IsStopping()) return;
    if (platform::ModemWanted(share_)) {
      // Fresh messages coming in keep the modem a little longer.
      if (ch_.last_receive == 0 || time(nullptr) - ch_.last_receive > s_.mms_switch_timeout) {
        DebugLog(kTag, "Releasing modem for other activities");
        ended_ = true;
        return;
      }
      DebugLog(kTag,
               "Waiting for SMS receive activity to slow down before releasing modem for other "
               "activities");
    }
    std::string answer;
    // The short check comes first, and the longer ModemTest runs only if it fails. If both fail,
    // the connection ends without a hard reset.
    if (!(ModemCommand(ch_, "ATE0V1\r", answer, 5) && IsModemOK(answer)) &&
        !ModemTest(ch_, false)) {
      DebugLog(kTag, "Modem Test Failed");
      ended_ = true;
      return;
    }
    // Idle: reading also collects new-message indications.
    const size_t skipped = st_.skip_queue.entries.size();
    // A long skip queue stretches the idle read: up to 20000 entries give 2 seconds, 30000 give 3,
    // and from 50000 on it stays at 5.
    const int idle_s = skipped > 20000 ? static_cast<int>(std::min<size_t>(skipped / 10000, 5)) : 2;
    ReadModemResponse(ch_, answer, idle_s);
    if (!failed_) PollIfDue();
    if (failed_) Escalate();
  }

 private:
  std::string OwnNumber() const {
    return !s_.phone_number.empty() ? s_.phone_number : own_number_read_;
  }

  void MarkFailed() {
    failed_ = true;
    ++errors_;
  }

  // Counts time, not attempts. With RebootOnModemError set, a failure 300 seconds after the first
  // only runs the USB enable command, if ResetUSBDevices allows it; from 600 seconds on, the
  // device is disabled and the restart command is run.
  void InitFailed() {
    const time_t now = time(nullptr);
    if (first_failure_ == 0) first_failure_ = now;
    if (!s_.reboot_on_error) return;
    if (now - first_failure_ >= kRebootAfterSeconds) {
      if (s_.reset_usb_devices && SetUSBModemEnabled(st_.interface_name, false)) {
        // Written to the ini settings because memory does not survive the restart; ReEnableUsb
        // picks it up at the next connection attempt.
        SMSIniWriteProfileString(EncodeConnectionName(st_.interface_name), "USBReEnable",
                                 std::string("Yes"));
      }
      RestartLocalServer();
    } else if (s_.reset_usb_devices) {
      SetUSBModemEnabled(st_.interface_name, true);
    }
  }

  void ReEnableUsb() {
    const std::string section = EncodeConnectionName(st_.interface_name);
    if (!IsYes(SMSIniGetProfileString(section, "USBReEnable", "", 51))) return;
    DebugLogF(kTag, "Re-enabling modem:  %s ...", st_.interface_name.c_str());
    // Cleared before the enable command runs, so a failing command is not repeated at each later
    // connection.
    SMSIniWriteProfileString(section, "USBReEnable", std::nullopt);
    if (SetUSBModemEnabled(st_.interface_name, true)) {
      ModemPause(15000);
      if (SetUSBModemEnabled(st_.interface_name, true)) ModemPause(15000);
    }
  }

  void Close() {
    if (!ch_.fd) {
      GiveModemBack();
      return;
    }
    if (!restore_command_.empty() && !hard_reset_) SendModemCommand(ch_, restore_command_ + "\r");
    if (!ch_.is_socket) {
      platform::ClearSerialPort(ch_.fd.get());
      platform::CloseSerialPort(ch_.fd);
    }
    ch_.fd.reset();
    if (share_.grant) {
      if (!IsStopping()) ModemPause(2000);
      GiveModemBack();
      if (!IsStopping()) ModemPause(5000);
    }
    if (hard_reset_) ModemPause(15000);
    after_hard_reset_ = hard_reset_;
    hard_reset_ = false;
  }

  // With the WAP plug-in present, other activities may borrow the modem between
  // connections; the grant is held while the channel is open. A loan longer than one wait is
  // said in the logs and waited for again at once: it is no failure of the interface, so it
  // neither backs off nor raises the interface alert. False: stopping or settings changed.
  bool ObtainModem() {
    // Without the plug-in no grant is taken, so share_ stays empty and GiveModemBack has nothing
    // to do.
    if (share_.grant || !LoadWapGatewayLibrary()) return true;
    const std::string& name = st_.interface_name;
    for (;;) {
      DebugLogF(kTag, "Before ModemAllocate - %s", name.c_str());
      const bool got = platform::AcquireModem(
          name, ModemScaledMs(kModemAllocateMs), [] { return IsStopping(); }, &share_);
      DebugLogF(kTag, "After ModemAllocate - %s - %s", name.c_str(), got ? "OK" : "Failed");
      if (got) return true;
      if (IsStopping()) return false;
      LogOutMessage("System", "", name, kModemBusy);
      WriteErrorStatusFile(name, kModemBusy);
      DebugLog(kTag, kModemBusy);
      // The thread is held in this loop, so settings have to be checked here; st_.reload passes
      // the finding on.
      if (CheckReloadModemSet(st_.interface_number, name, s_)) {
        st_.reload = true;
        return false;
      }
    }
  }

  void GiveModemBack() {
    if (!share_.grant) return;
    DebugLogF(kTag, "Before ModemRelease - %s", st_.interface_name.c_str());
    platform::ReleaseModem(&share_);
    DebugLogF(kTag, "After ModemRelease - %s", st_.interface_name.c_str());
  }

  // Step 5: false with the failure text.
  bool Initialise(std::string& failure) {
    const ModemSection section(st_.interface_name);
    std::string answer;
    // After a hard reset the wait is unconditional. Otherwise it is needed only if the modem had
    // to be powered up.
    if (after_hard_reset_) {
      ModemWaitForPowerUp(ch_);
    } else if (ModemPowerUp(ch_)) {
      ModemWaitForPowerUp(ch_);
    }
    after_hard_reset_ = false;
    if (!s_.pin.empty()) {
      // Asks first and sends the PIN only if the SIM is not READY, because wrong entries use up
      // the SIM's few tries.
      ModemCommand(ch_, "AT+CPIN?\r", answer, 5);
      if (FindNoCasePlain(answer, "READY") == std::string::npos) {
        ModemCommand(ch_, "AT+CPIN=\"" + s_.pin + "\"\r", answer, 30);
        ModemCommand(ch_, "AT+CPIN?\r", answer, 25);
      }
    }
    RunCommandList(ch_, section, "CommandPreInit");
    struct Step {
      const char* write;
      const char* wait;
    };
    const Step kEcho[2] = {
        {"Modem Failure -- Unable to send initialization command to modem",
         "Modem Failure -- Error waiting for initialization response from modem"},
        {"Modem Failure -- Unable to send initial command to modem",
         "Modem Failure -- Error waiting for initial response from modem"}};
    // The first reply may still contain the echoed command, as echo is on until ATE0 takes effect.
    // The second round must then also succeed, and the separate texts show which round failed.
    for (const Step& step : kEcho) {
      if (!SendModemCommand(ch_, "ATE0V1\r")) {
        failure = step.write;
        return false;
      }
      if (!ReadModemResponse(ch_, answer, 30) || answer.empty()) {
        failure = step.wait;
        return false;
      }
      if (!IsModemOK(answer)) {
        failure = "Modem Failure -- Error initializing modem";
        return false;
      }
    }
    ModemCommand(ch_, "ATI0\r", answer, 30);
    // wavecom_ and extra_cr_ are only switched on here, so they stay set for later connections.
    // The Nokia delay of 7500 applies only if no delay is configured.
    if (FindNoCasePlain(answer, "WAVECOM") != std::string::npos) wavecom_ = true;
    if (FindNoCasePlain(answer, "Nokia") != std::string::npos) {
      extra_cr_ = true;
      if (delay_after_send_ == 0) delay_after_send_ = 7500;
    }
    DebugLog(kTag, "ATI0");
    DebugLog(kTag, answer);
    // Asked again because the PIN and the pre-init commands came after the first check.
    if (ModemPowerUp(ch_)) ModemWaitForPowerUp(ch_);
    if (!SelectMessageService(failure)) return false;
    return SelectMessageFormat(failure);
  }

  // True when "+CSMS:" answered OK; sets phase 2+ when allowed and offered.
  bool QueryCsms() {
    std::string answer;
    if (!ModemCommand(ch_, "AT+CSMS?\r", answer, 30) || !IsModemOK(answer)) return false;
    const size_t at = answer.find("+CSMS:");
    if (at == std::string::npos) return false;
    size_t p = at + 6;
    while (p < answer.size() && answer[p] == ' ') ++p;
    // "+CSMS: 1,1,1,1" matches "1,". When p is at the end of the answer, compare still works and
    // simply finds no match.
    if (s_.allow_phase2_plus && answer.compare(p, 2, "1,") == 0) ch_.acknowledge = true;
    return true;
  }

  // acknowledge must match the service the modem really uses, since under service 1 it expects new
  // messages to be acknowledged. It is cleared first and set only once that service is confirmed.
  bool SelectMessageService(std::string& failure) {
    ch_.acknowledge = false;
    std::string answer;
    if (s_.allow_phase2_plus && ModemCommand(ch_, "AT+CSMS=1\r", answer, 30) && IsModemOK(answer)) {
      ch_.acknowledge = true;
      return true;
    }
    for (const char* command : {"AT+CSMS=0\r", "AT+CSMS=128\r"}) {
      if (!SendModemCommand(ch_, command)) {
        failure = "Modem Failure -- Unable to send SMS initialization command to modem";
        return false;
      }
      if (!ReadModemResponse(ch_, answer, 30) || answer.empty()) {
        failure = "Modem Failure -- Error waiting for SMS initialization response from modem";
        return false;
      }
      if (IsModemOK(answer)) return true;
    }
    if (QueryCsms()) return true;
    if (ModemPowerUp(ch_)) ModemWaitForPowerUp(ch_);
    // Gives a modem that is still starting more time: eight rounds with five seconds before each,
    // 40 seconds in pauses alone. Failed writes and missing answers do not end this loop, unlike
    // the first round above.
    for (int attempt = 0; attempt < 8 && !IsStopping(); ++attempt) {
      ModemPause(5000);
      if (s_.allow_phase2_plus && ModemCommand(ch_, "AT+CSMS=1\r", answer, 30) &&
          IsModemOK(answer)) {
        ch_.acknowledge = true;
        return true;
      }
      for (const char* command : {"AT+CSMS=0\r", "AT+CSMS=128\r"}) {
        if (ModemCommand(ch_, command, answer, 30) && IsModemOK(answer)) return true;
      }
    }
    failure = "Modem Failure -- Modem does not support SMS";
    return false;
  }

  // Tries PDU mode first unless text mode is set. Only a refusal leads on to text mode; a failed
  // write or silence ends the initialisation.
  bool SelectMessageFormat(std::string& failure) {
    std::string answer;
    if (!text_mode_) {
      if (!SendModemCommand(ch_, "AT+CMGF=0\r")) {
        failure = "Modem Failure -- Unable to send SMS PDU mode initialization command to modem";
        return false;
      }
      if (!ReadModemResponse(ch_, answer, 30) || answer.empty()) {
        failure =
            "Modem Failure -- Error waiting for SMS PDU mode initialization response from modem";
        return false;
      }
      if (IsModemOK(answer)) return true;
    }
    if (!SendModemCommand(ch_, "AT+CMGF=1\r")) {
      failure = "Modem Failure -- Unable to send SMS text mode initialization command to modem";
      return false;
    }
    if (!ReadModemResponse(ch_, answer, 30) || answer.empty()) {
      failure =
          "Modem Failure -- Error waiting for SMS PDU mode initialization response from modem";
      return false;
    }
    if (IsModemOK(answer) || QueryCsms()) {
      // Kept for later connections too, so PDU mode is not tried again by this object.
      text_mode_ = true;
      return true;
    }
    failure = "Modem Failure -- modem does not support text or PDU mode for SMS";
    return false;
  }

  // Step 6.
  void Initialised() {
    // The result sets the scope of later tests. A modem that fails the full test now still
    // connects, and is then held only to the basic one.
    full_test_ = ModemTest(ch_, true);
    const time_t now = time(nullptr);
    last_test_ = now;
    last_success_ = now;
    last_poll_tick_ = 0;
    // Makes the first PollIfDue poll at once, without waiting for the interval.
    polled_once_ = false;
    polls_ = 0;
    errors_ = 0;
    first_failure_ = 0;
    std::string answer;
    if (s_.receive_sms) {
      LoggedCommand(ch_, "AT+CPMS?", 10);
      // Sent by Close: with 0 as second value the modem no longer reports new messages once nobody
      // reads the port.
      restore_command_ = "AT+CNMI=2,0";
      if (s_.direct) {
        // From the fullest form to the shortest, until the modem accepts one. A second value of 2
        // asks for messages to be passed straight to the port instead of being stored.
        for (const char* command : {"AT+CNMI=2,2,2,1,0", "AT+CNMI=2,2", "AT+CNMI=2"}) {
          if (IsModemOK(LoggedCommand(ch_, command, 5))) break;
        }
      } else {
        LoggedCommand(ch_, "AT+CNMI=2,0", 5);
      }
      std::vector<std::string> values = CnmiValues(LoggedCommand(ch_, "AT+CNMI?", 5));
      // Without a 1 or 2 in second place the modem would not announce new messages. An answer of
      // "+CNMI: 2,0,0,0,0" therefore leads to "AT+CNMI=2,1".
      if (values.size() >= 2 && values[1] != "1" && values[1] != "2") {
        values[1] = "1";
        LoggedCommand(ch_, "AT+CNMI=" + JoinValues(values, 2), 5);
      }
      values = CnmiValues(LoggedCommand(ch_, "AT+CNMI?", 5));
      // The fourth value routes delivery reports: 1 passes them directly and 2 stores and
      // announces them. The list is read again first, because the command above may have altered
      // it.
      if (values.size() >= 4 && values[3] != "1") {
        values[3] = "1";
        if (!IsModemOK(LoggedCommand(ch_, "AT+CNMI=" + JoinValues(values, 4), 5))) {
          values[3] = "2";
          LoggedCommand(ch_, "AT+CNMI=" + JoinValues(values, 4), 5);
        }
      }
      DiscoverStorage();
    }
    if (EqualsNoCase(s_.sms_access, "GPRS")) {
      // Attaches to the packet service and prefers it for SMS; the GSM branch prefers the
      // circuit-switched way. Another value leaves the modem's own choice.
      ModemCommand(ch_, "AT+CGATT=1\r", answer, 10);
      ModemCommand(ch_, "AT+CGSMS=2\r", answer, 10);
    } else if (EqualsNoCase(s_.sms_access, "GSM")) {
      ModemCommand(ch_, "AT+CGSMS=3\r", answer, 10);
    }
    ModemCommand(ch_, "AT+CMEE=1\r", answer, 10);
    for (const char* command : {"AT+CNMI?", "AT+CNMI=?", "AT+COPS?", "AT+CSQ"})
      LoggedCommand(ch_, command, 10);
    ReadOwnNumber(LoggedCommand(ch_, "AT+CNUM", 10));
    // Runs last, so the configured commands can override what was set above.
    RunCommandList(ch_, ModemSection(st_.interface_name), "CommandPostInit");
    DebugLogF(kTag, "Modem initialization complete:  %s", st_.interface_name.c_str());
  }

  void DiscoverStorage() {
    // Assumed when the modem does not list its storages; a real list replaces all four flags.
    s_.storage_sm = s_.storage_me = true;
    s_.storage_sr = s_.storage_mt = false;
    std::string answer;
    ModemCommand(ch_, "AT+CPMS=?\r", answer, 10);
    if (answer.find("+CPMS:") != std::string::npos) {
      s_.storage_sr = answer.find("\"SR\"") != std::string::npos;
      s_.storage_me = answer.find("\"ME\"") != std::string::npos;
      s_.storage_sm = answer.find("\"SM\"") != std::string::npos;
      s_.storage_mt = answer.find("\"MT\"") != std::string::npos;
    }
    if (storage_.empty()) {
      storage_ = s_.storage_sm ? "SM" : (s_.storage_me ? "ME" : "");
    } else if (EqualsNoCase(storage_, "ME") && !s_.storage_me) {
      storage_ = s_.storage_sm ? "SM" : "";
    }
    // Needs both the modem's support and an explicit Yes, so report storage is not polled by
    // default.
    if (s_.storage_sr) s_.storage_sr = ModemSection(st_.interface_name).Flag("PollMemorySR", false);
    if (!storage_.empty() && !s_.direct) {
      const std::string q = "\"" + storage_ + "\"";
      // Sets all three storage roles if possible, then two, then one, for modems that accept fewer
      // parameters.
      for (const std::string& command :
           {"AT+CPMS=" + q + "," + q + "," + q, "AT+CPMS=" + q + "," + q, "AT+CPMS=" + q}) {
        if (ModemCommand(ch_, command + "\r", answer, 10) && IsModemOK(answer)) break;
      }
      LoggedCommand(ch_, "AT+CPMS?", 10);
    }
  }

  // Takes the number after the first comma. "+CNUM: "","15550100",129" gives "+15550100", and a
  // plus already there is not doubled. If no digits follow, the number read earlier stays.
  void ReadOwnNumber(const std::string& answer) {
    const size_t at = answer.find("+CNUM:");
    if (at == std::string::npos) return;
    size_t p = answer.find(',', at);
    if (p == std::string::npos) return;
    ++p;
    while (p < answer.size() && answer[p] == ' ') ++p;
    if (p < answer.size() && answer[p] == '"') ++p;
    std::string number;
    if (p < answer.size() && answer[p] == '+') {
      number = "+";
      ++p;
    } else if (p < answer.size() && std::isdigit(static_cast<unsigned char>(answer[p]))) {
      number = "+";
    }
    while (p < answer.size() && number.size() < 50 &&
           std::isdigit(static_cast<unsigned char>(answer[p])))
      number += answer[p++];
    if (number.size() > 1) own_number_read_ = number;
    ch_.own_number = OwnNumber();
  }

  void DiscoverServiceCentre() {
    auto query = [&] {
      std::string answer;
      ModemCommand(ch_, "AT+CSCA?\r", answer, 30);
      const size_t at = answer.find("+CSCA:");
      if (at == std::string::npos) return false;
      size_t p = at + 6;
      while (p < answer.size() && answer[p] == ' ') ++p;
      if (p < answer.size() && answer[p] == '"') ++p;
      if (p >= answer.size() || answer[p] != '+') return false;
      size_t end = p + 1;
      while (end < answer.size() && std::isdigit(static_cast<unsigned char>(answer[end]))) ++end;
      // The length includes the plus, so at least five digits are needed: "+12345" passes and
      // "+1234" does not.
      if (end - p < 6) return false;
      if (end < answer.size() && answer[end] != '"' && answer[end] != ',' && answer[end] != ' ' &&
          answer[end] != '\r' && answer[end] != '\n')
        return false;
      smsc_ = answer.substr(p, std::min<size_t>(end - p, 49));
      // Clears the failure, so Escalate leaves the link alone and the next send uses the new
      // address.
      failed_ = false;
      DebugLog(kTag, "SMSC address = " + smsc_);
      return true;
    };
    if (query()) return;
    std::string answer;
    // Selects the GSM network and asks once more after five seconds.
    if (ModemCommand(ch_, "AT+WS46=12\r", answer, 30) && IsModemOK(answer)) {
      ModemPause(5000);
      query();
    }
  }

  void PollIfDue() {
    if (!s_.receive_sms || IsStopping()) return;
    // An announced message makes the poll due at once, whatever the interval.
    if (ch_.new_message) {
      ch_.new_message = false;
      polled_once_ = false;
    }
    const uint32_t now = CurrentTickMs();
    const uint32_t interval =
        static_cast<uint32_t>(ModemScaledMs(static_cast<int>(s_.receive_poll_ms)));
    // Unsigned subtraction survives the wrap of the tick counter: from 4294967000 to 704 is 1000
    // ms, not yet due at an interval of 2000.
    if (polled_once_ && now - last_poll_tick_ <= interval) return;
    last_poll_tick_ = now;
    polled_once_ = true;
    if (!ModemReceiveMessages(ch_, polls_++, text_mode_, s_)) MarkFailed();
  }

  // Step 8.
  void Escalate() {
    if (!failed_ || IsStopping()) return;
    // Six errors and more than 900 seconds without a sent message count as hopeless, and jump
    // straight past the limit.
    if (errors_ > 5 && errors_ <= 50 && time(nullptr) - last_success_ > kNoSuccessSeconds)
      errors_ = 51;
    if (errors_ <= 50) {
      if (!ch_.is_socket) platform::ClearSerialPort(ch_.fd.get());
      std::string answer;
      for (int i = 0; i < 5; ++i) {
        if (!ReadModemResponse(ch_, answer, 1) || answer.empty()) break;
        DebugLog(kTag, "IN: " + answer);
      }
      failed_ = !ModemTest(ch_, full_test_);
      if (failed_) DebugLog(kTag, "modem test failed");
    }
    if (failed_ && s_.hard_reset_after_error) {
      ModemHardReset(ch_);
      // Set whatever the reset returned, so Close waits 15 seconds and the next Initialise waits
      // for the network.
      hard_reset_ = true;
    }
    if (failed_) ended_ = true;
  }

  // A reference, so the thread state must outlive this object.
  InterfaceThreadState& st_;
  ModemLinkSettings s_;
  // For the whole cycle.
  bool text_mode_ = false;
  bool extra_cr_ = false;
  uint32_t delay_after_send_ = 0;
  std::string smsc_;
  std::string storage_;
  bool wavecom_ = false;
  std::string own_number_read_;
  bool after_hard_reset_ = false;
  // Zero means that no row of failures is running.
  time_t first_failure_ = 0;
  // For one connection.
  ModemChannel ch_;
  platform::ModemHold share_;  // held while the modem is ours (the WAP plug-in present)
  std::string restore_command_;
  int errors_ = 0;
  time_t last_success_ = 0;
  time_t last_test_ = 0;
  uint32_t last_poll_tick_ = 0;
  bool polled_once_ = false;
  uint32_t polls_ = 0;
  bool full_test_ = true;
  // failed_ asks Escalate for a check and can be cleared again; ended_ is final until the next
  // Connect.
  bool failed_ = false;
  bool ended_ = false;
  bool hard_reset_ = false;
  std::string last_error_;
};

}  // namespace

void LoadModemLinkSettings(int, std::string_view interface_name, ModemLinkSettings& s) {
  const ModemSection section(interface_name);
  // Starts from defaults, which also drops the storage flags found by DiscoverStorage;
  // CheckReloadModemSet has to put them back.
  s = ModemLinkSettings();
  s.phone_number = section.Text("PhoneNumber", 250);
  // Keeps only the first of several numbers separated by commas; without a comma the whole text
  // stays.
  s.phone_number = s.phone_number.substr(0, s.phone_number.find(','));
  s.smsc_address = section.Text("SMSC", 50);
  if (!s.smsc_address.empty()) NormalisePhoneNumber(s.smsc_address, nullptr);
  s.pin = section.Text("PIN", 20);
  s.storage_name = section.Text("ReceiveTo", 20);
  // "Direct" is no storage name but a delivery mode, so it becomes a flag and the name is left
  // empty.
  if (EqualsNoCase(s.storage_name, "Direct")) {
    s.storage_name.clear();
    s.direct = true;
  }
  s.validity = section.Text("Validity", 50);
  s.disable_receipts = section.Flag("DisableDeliveryReceipt", false);
  s.text_mode = section.Flag("ModemTextMode", false);
  s.allow_phase2_plus = section.Flag("AllowPhase2Plus", false);
  s.send_workaround =
      section.Flag("ModemSendWorkaround",
                   FindNoCasePlain(interface_name, "Multitech") != std::string_view::npos &&
                       FindNoCasePlain(interface_name, "CDMA") != std::string_view::npos);
  s.send_response_simple = section.Flag("ModemSendResponseSimple", true);
  s.delay_after_error = ParseLeadingNumber(section.Text("DelayAfterError"));
  s.exclude_smsc = section.Flag("ExcludeSMSC", false);
  s.route_name = section.Text("RouteName", 100);
  const std::string mms_timeout =
      SMSIniGetProfileString("PARLEN", "MMSModeSwitchTimeout", "15", 51);
  s.mms_switch_timeout = ParseLeadingNumber(mms_timeout);
  s.sms_access = section.Text("SMSAccess", 20);
  const std::string receive = section.Text("ReceiveSMS");
  // The interface's own key wins, and the [PARLEN] key decides only when it is empty.
  s.receive_sms = receive.empty() ? GlobalFlag("ReceiveSMS", false) : IsYes(receive);
  s.receive_mms = section.Flag("ReceiveMMS", false);
  s.extra_cr = section.Flag("ModemSendExtraCR", false);
  s.delay_after_send = ParseLeadingNumber(section.Text("DelayAfterSend"));
  s.hard_reset_after_error = GlobalFlag("ModemHardResetAfterError", true) ||
                             section.Flag("ModemHardResetAfterError", true);
  const std::string poll = section.Text("ReceivePoll", 50, s.direct ? "3" : "2");
  uint32_t seconds = ParseLeadingNumber(poll);
  // Zero would make polling due almost constantly, so it becomes one second.
  if (seconds == 0) seconds = 1;
  s.receive_poll_ms = seconds * 1000;
  s.reboot_on_error = section.Flag("RebootOnModemError", false);
  // Must follow the line above, whose result is its default.
  s.reset_usb_devices = section.Flag("ResetUSBDevices", s.reboot_on_error);
}

// Returns true when a new connection is needed. Other changes are written to s at once and apply
// to the running link.
bool CheckReloadModemSet(int position, std::string_view interface_name, ModemLinkSettings& s) {
  constexpr char kChecker[] = "CheckReloadModemSet";
  if (position > 0) {
    char key[32];
    std::snprintf(key, sizeof key, "Modem%d", position);
    const std::string value = SMSIniGetProfileString("PARLEN", key, "", 501);
    // The numbered entry must still name this interface. If not, s is left untouched.
    if (!EqualsNoCase(value, interface_name)) {
      DebugLogF(kChecker, "Connection settings have changed for %.*s, init required for %s.",
                static_cast<int>(interface_name.size()), interface_name.data(), value.c_str());
      return true;
    }
  }
  ModemLinkSettings fresh;
  LoadModemLinkSettings(position, interface_name, fresh);
  // These keys are used while connecting or in the constructor. A field added to this comparison
  // must also be copied back below, or s would no longer describe the running connection.
  const bool changed = !EqualsNoCase(s.smsc_address, fresh.smsc_address) ||
                       !EqualsNoCase(s.storage_name, fresh.storage_name) ||
                       s.direct != fresh.direct || s.text_mode != fresh.text_mode ||
                       s.allow_phase2_plus != fresh.allow_phase2_plus ||
                       !EqualsNoCase(s.sms_access, fresh.sms_access) ||
                       s.receive_sms != fresh.receive_sms || s.receive_mms != fresh.receive_mms ||
                       s.extra_cr != fresh.extra_cr || s.delay_after_send != fresh.delay_after_send;
  // Keys that apply without a reconnection; the discovered storages stay.
  fresh.smsc_address = s.smsc_address;
  fresh.storage_name = s.storage_name;
  fresh.direct = s.direct;
  fresh.text_mode = s.text_mode;
  fresh.allow_phase2_plus = s.allow_phase2_plus;
  fresh.sms_access = s.sms_access;
  fresh.receive_sms = s.receive_sms;
  fresh.receive_mms = s.receive_mms;
  fresh.extra_cr = s.extra_cr;
  fresh.delay_after_send = s.delay_after_send;
  fresh.storage_sm = s.storage_sm;
  fresh.storage_me = s.storage_me;
  fresh.storage_sr = s.storage_sr;
  fresh.storage_mt = s.storage_mt;
  // At a reload the section's key counts only while [PARLEN] says Yes.
  fresh.hard_reset_after_error =
      GlobalFlag("ModemHardResetAfterError", true) &&
      ModemSection(interface_name).Flag("ModemHardResetAfterError", true);
  s = std::move(fresh);
  if (changed) DebugLog(kChecker, "Connection settings have changed, requiring a reconnection");
  return changed;
}

// The link keeps a reference to state. Creating it already loads the settings and may start the
// MMS retrieval thread.
std::unique_ptr<InterfaceLink> MakeModemLink(InterfaceThreadState& state) {
  return std::make_unique<ModemLink>(state);
}
