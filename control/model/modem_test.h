// Opening a modem by its interface name and walking it through the commands the gateway's modem
// interface relies on, before the operator adds it. Runs on a worker thread of the window; every
// wait ends early on Cancel or when the program stops.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "control/model/modem_io.h"

namespace control {

// Opens the modem name stands for: "IPModem - host:port" (telnet, the login and script keys of
// its PARLEN.INI section), "COM<n>:" or a "/dev/..." device (speed hunt, one recovery pass);
// any other name is a TAPI line, which this system has not. settings lends cancel, pause hook,
// prompter and reader choice. An invalid fd when it failed, after its message was shown.
ModemConnection OpenModem(const ModemConnection& settings, std::string_view name);

// The Cancel of the modem test the window runs: cleared as each starts, set by the operator.
std::atomic<bool>& ModemTestCancel();

// Closes what OpenModem opened, giving a serial port's exclusive hold back.
void CloseModem(ModemConnection& modem);

// Opens name and tests it step by step (PIN when pin is not empty, echo, SMS service, PDU or
// text mode, the send command); one result message at the end. True when the modem passed.
// A test ended by Cancel or the program's stop shows nothing more and is false.
bool TestModem(const ModemConnection& settings, std::string_view name, std::string_view pin);

}  // namespace control
