// Modem health checks and remedies: speed probe, power-up and registration waits, the periodic
// test, hard resets, the speed hunt of a silent port, USB power cycling and the machine restart
// (the last two only through commands an operator names).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "gateway/smsc/modem_io.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "platform/process.h"
#include "platform/serial_port.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"

using smsc_internal::FindNoCasePlain;

namespace {

// Gets a modem into a working state by sending AT commands over a ModemChannel and judging the
// text that comes back. ModemWaitForPowerUp builds on ModemPowerUp, and a full ModemTest uses both
// when it finds the modem not fully switched on. HammerNonResponsiveModem opens a port of its own
// and combines TestModemSpeed with ModemHardReset, while the other modem functions need a channel
// the caller has opened. Nothing is remembered between calls, so the wait after a hard reset is
// left to the caller.
constexpr char kEsc[] = "\x1b";

// The first non-blank after "+CFUN:" (no case); 0 when there is none.
char FirstCfunValue(std::string_view answer) {
  const size_t at = FindNoCasePlain(answer, "+CFUN:");
  if (at == std::string_view::npos) return 0;
  // Six is the length of "+CFUN:", so "+CFUN: 4" gives '4'. Callers take 0 as unknown and leave
  // the power state alone.
  size_t p = at + 6;
  while (p < answer.size() && answer[p] == ' ') ++p;
  return p < answer.size() ? answer[p] : 0;
}

// Tells a failed write from a refused or missing answer. write_failed is set but not cleared here,
// so one flag can cover several calls in a row.
bool CommandOk(ModemChannel& ch, std::string_view command, int timeout_s,
               bool* write_failed = nullptr) {
  std::string answer;
  if (!SendModemCommand(ch, command)) {
    if (write_failed) *write_failed = true;
    return false;
  }
  return ReadModemResponse(ch, answer, timeout_s) && IsModemOK(answer);
}

void LoggedAnswer(const char* tag, const char* command, const std::string& answer) {
  DebugLog(tag, command);
  DebugLog(tag, answer);
}

}  // namespace

// Tries one speed in two rounds; at a silent port the read limits add up to 1 + 5 + 1 + 5 = 12
// seconds. On success the port stays at this speed.
bool TestModemSpeed(ModemChannel& ch, unsigned rate) {
  constexpr char kTag[] = "TestModemSpeed";
  if (!platform::SetSerialSpeed(ch.fd.get(), rate)) {
    DebugLogF(kTag, "BuildCommDCB failed error %lu", static_cast<unsigned long>(errno));
    return false;
  }
  std::string answer;
  for (int i = 0; i < 2; ++i) {
    platform::ClearSerialPort(ch.fd.get());
    SendModemCommand(ch, "\r");
  }
  // Swallows whatever the bare carriage returns provoked, so that it is not taken for the answer
  // to ATE0V1.
  ReadModemResponse(ch, answer, 1);
  SendModemCommand(ch, "ATE0V1\r");
  if (ReadModemResponse(ch, answer, 5) && IsModemOK(answer)) {
    DebugLogF(kTag, "Initialised modem at %u bps", rate);
    return true;
  }
  // The second round covers a modem still in a data call or at a message text prompt, where ATE0V1
  // would be taken as data.
  SendModemCommand(ch, "+++ATH0\r");
  SendModemCommand(ch, kEsc);
  SendModemCommand(ch, "\r");
  ReadModemResponse(ch, answer, 1);
  SendModemCommand(ch, "ATE0V1\r");
  if (ReadModemResponse(ch, answer, 5) && IsModemOK(answer)) {
    DebugLogF(kTag, "Initialised modem at %u bps", rate);
    return true;
  }
  return false;
}

// True only when the modem reported another state and then accepted AT+CFUN=1, which callers take
// as the sign to wait for registration. A modem already at 1 gives false, and so does one without
// a usable answer.
bool ModemPowerUp(ModemChannel& ch) {
  std::string answer;
  if (!ModemCommand(ch, "AT+CFUN?\r", answer, 10)) return false;
  const char value = FirstCfunValue(answer);
  if (value == 0 || value == '1') return false;
  if (ModemCommand(ch, "AT+CFUN=1\r", answer, 10) && IsModemOK(answer)) {
    DebugLog("ModemPowerUp", "Powering Up Modem");
    return true;
  }
  return false;
}

bool ModemWaitForPowerUp(ModemChannel& ch) {
  constexpr char kTag[] = "ModemWaitForPowerUp";
  ModemPowerUp(ch);
  std::string answer;
  bool registered = false;
  for (int attempt = 0; attempt < 18 && !IsStopping(); ++attempt) {
    if (!ModemCommand(ch, "AT+COPS?\r", answer, 10)) break;
    LoggedAnswer(kTag, "AT+COPS?", answer);
    const size_t at = answer.find("+COPS:");
    if (at == std::string::npos) continue;
    size_t p = at + 6;
    while (p < answer.size() && answer[p] == ' ') ++p;
    const size_t digits = p;
    while (p < answer.size() && std::isdigit(static_cast<unsigned char>(answer[p]))) ++p;
    const bool had_digits = p > digits;
    while (p < answer.size() && answer[p] == ' ') ++p;
    // Only a number followed by a comma counts: "+COPS: 0,0,"Net"" names an operator, while
    // "+COPS: 0" gives just the selection mode, so the wait goes on.
    if (had_digits && p < answer.size() && answer[p] == ',') {
      registered = true;
      break;
    }
    ModemPause(5000);
  }
  if (registered) {
    for (int attempt = 0; attempt < 10 && !IsStopping(); ++attempt) {
      if (!ModemCommand(ch, "AT+CPMS?\r", answer, 10)) break;
      LoggedAnswer(kTag, "AT+CPMS?", answer);
      // The message storage can lag behind the network, so +CMS ERROR is retried up to ten times;
      // another answer ends the wait.
      if (answer.find("+CMS ERROR") == std::string::npos) {
        DebugLog(kTag, "Modem Ready");
        return true;
      }
      ModemPause(2000);
    }
  }
  DebugLog(kTag, "Modem not ready");
  return false;
}

bool ModemTest(ModemChannel& ch, bool full_test) {
  constexpr char kTag[] = "ModemTest";
  DebugLog(kTag, ch.device_name);
  std::string answer;
  bool ok = ModemCommand(ch, "ATE0V1\r", answer, 10) && IsModemOK(answer);
  if (!ok && !IsStopping()) {
    // Break out of a half-finished command.
    SendModemCommand(ch, kEsc);
    ModemPause(100);
    SendModemCommand(ch, "\r");
    SendModemCommand(ch, "AT\r");
    DebugLog("ThreadProcessModem", "OUT: AT");
    for (int i = 0; i < 10 && !IsStopping(); ++i) {
      if (!ReadModemResponse(ch, answer, 1)) break;
      DebugLog("ThreadProcessModem", "IN: " + answer);
    }
    ok = ModemCommand(ch, "ATE0V1\r", answer, 10) && IsModemOK(answer);
  }
  // Dropping DTR for five seconds and raising it again tells the modem that the terminal went away
  // and came back. A socket has no such line.
  if (!ok && !ch.is_socket && !IsStopping()) {
    platform::SetSerialDtr(ch.fd.get(), false);
    ModemPause(5000);
    platform::SetSerialDtr(ch.fd.get(), true);
    ModemPause(5000);
    ok = ModemCommand(ch, "ATE0V1\r", answer, 10) && IsModemOK(answer);
  }
  if (ok) {
    ModemCommand(ch, "AT+CREG?\r", answer, 10);
    const size_t at = answer.find("+CREG:");
    if (at != std::string::npos) {
      size_t p = at + 6;
      while (p < answer.size() && answer[p] == ' ') ++p;
      if (p < answer.size() && std::isdigit(static_cast<unsigned char>(answer[p]))) {
        while (p < answer.size() && std::isdigit(static_cast<unsigned char>(answer[p]))) ++p;
        if (p < answer.size() && answer[p] == ',') ++p;
        // The first number is the reporting mode, the second the status. "+CREG: 0,0" fails the
        // test, since status 0 is neither registered nor searching; "+CREG: 0,2", still searching,
        // passes.
        if (p < answer.size() && answer[p] == '0') {
          LoggedAnswer(kTag, "AT+CREG?", answer);
          ok = false;
        }
      }
    }
  }
  if (ok && full_test) {
    ok = ModemCommand(ch, "AT+CPMS=?\r", answer, 10) && answer.find("+CPMS:") != std::string::npos;
    if (ok)
      ok = ModemCommand(ch, "AT+CPMS?\r", answer, 10) && answer.find("+CPMS:") != std::string::npos;
  }
  // Done even when the checks above failed; it may switch the modem on for later use but does not
  // change this test's result.
  if (full_test && !IsStopping() && ModemCommand(ch, "AT+CFUN?\r", answer, 10)) {
    const char value = FirstCfunValue(answer);
    if (value != 0 && value != '1' && ModemCommand(ch, "AT+CFUN=1\r", answer, 10) &&
        IsModemOK(answer)) {
      DebugLog(kTag, "Powering Up Modem");
      ModemWaitForPowerUp(ch);
    }
  }
  DebugLog(kTag, ok ? "OK" : "Failed");
  return ok;
}

// Goes through the reset commands until one gets OK. A refusal leads to the next technique, a
// failed write ends the attempt, and true may also mean that only the soft reset worked.
bool ModemHardReset(ModemChannel& ch) {
  constexpr char kTag[] = "ModemHardReset";
  if (!ch.is_socket) platform::ClearSerialPort(ch.fd.get());
  std::string answer;
  bool write_failed = false;
  auto done = [&](const char* technique) {
    DebugLog(kTag, technique);
    DebugLog(kTag, "Hard reset ok");
    return true;
  };
  if (!SendModemCommand(ch, "AT+CFUN=?\r")) return false;
  if (ReadModemResponse(ch, answer, 10) && IsModemOK(answer)) {
    // A second parenthesised list offers the reset parameter.
    const size_t at = answer.find("+CFUN:");
    const size_t close = at == std::string::npos ? at : answer.find(')', at);
    // In "+CFUN: (0,1,4),(0,1)" a comma follows the first closing parenthesis, so the reset form
    // is offered. "+CFUN: (0,1)" has no second list, and the vendor commands come next.
    if (close != std::string::npos && close + 1 < answer.size() && answer[close + 1] == ',') {
      DebugLog(kTag, "Hard reset technique #1");
      if (CommandOk(ch, "AT+CFUN=1,1\r", 10, &write_failed)) {
        DebugLog(kTag, "Hard reset ok");
        return true;
      }
      if (write_failed) return false;
    }
  }
  if (CommandOk(ch, "AT*E2RESET=?\r", 10, &write_failed)) {
    DebugLog(kTag, "Hard reset technique #2");
    if (CommandOk(ch, "AT*E2RESET\r", 10, &write_failed)) {
      DebugLog(kTag, "Hard reset ok");
      return true;
    }
  }
  if (write_failed) return false;
  if (CommandOk(ch, "AT!RESET\r", 10, &write_failed)) return done("Hard reset technique #3");
  if (write_failed) return false;
  if (CommandOk(ch, "AT+CFUN=1,1\r", 10, &write_failed)) return done("Hard reset technique #4");
  if (write_failed) return false;
  DebugLog(kTag, "Fall back to soft reset");
  if (CommandOk(ch, "AT+CFUN=1\r", 10)) {
    DebugLog(kTag, "Soft reset ok");
    return true;
  }
  return false;
}

bool HammerNonResponsiveModem(const std::string& port_path) {
  constexpr char kTag[] = "HammerNonResponsiveModem";
  DebugLog(kTag, "Begin");
  bool answered = false;
  for (int pass = 0; pass < 2 && !IsStopping(); ++pass) {
    ModemChannel ch;
    ch.device_name = port_path;
    int error = 0;
    ch.fd = platform::OpenSerialPort(port_path, &error);
    if (!ch.fd) {
      DebugLogF(kTag, "Unable to access modem at %s -- Error %X -- %s", port_path.c_str(), error,
                std::strerror(error));
      if (platform::IsSerialPortBusy(error))
        DebugLog(kTag, "Another application is already using this device.");
      return false;
    }
    answered = false;
    for (unsigned rate : {460800u, 230400u, 115200u, 115200u, 57600u, 38400u, 19200u, 9600u}) {
      if (IsStopping()) break;
      if (TestModemSpeed(ch, rate)) {
        answered = true;
        break;
      }
    }
    const bool reset = pass == 0 && ModemHardReset(ch);
    platform::CloseSerialPort(ch.fd);
    if (!reset) break;
    ModemPause(15000);
  }
  DebugLog(kTag, answered ? "OK" : "FAILED");
  return answered;
}

bool SetUSBModemEnabled(std::string_view device_name, bool enable) {
  const char* tag = enable ? "USBModemEnable" : "USBModemDisable";
  const std::string command = SMSIniGetProfileString("PARLEN", "USBModemPowerCommand", "", 501);
  if (command.empty()) return false;
  DebugLog(tag, device_name);
  int exit_code = -1;
  const bool ran = platform::RunProcess(
      {command, enable ? "ENABLE" : "DISABLE", std::string(device_name)}, {}, 60000, &exit_code);
  // Exit codes 0 and 1 both count as success here, whereas RestartLocalServer accepts only 0.
  return ran && (exit_code == 0 || exit_code == 1);
}

bool RestartLocalServer() {
  constexpr char kTag[] = "RestartLocalServer";
  DebugLog(kTag, "Entering RestartLocalServer");
  const std::string command = SMSIniGetProfileString("PARLEN", "RebootCommand", "", 501);
  if (command.empty()) return false;
  DebugLog(kTag, "DaviziVOV is rebooting to recover from modem problems");
  int exit_code = -1;
  return platform::RunProcess({command}, {}, 60000, &exit_code) && exit_code == 0;
}
