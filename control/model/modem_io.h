// The control program's own modem layer for interactive work: opening a modem on a serial port or
// over TCP (an IP modem speaking telnet), reading its replies and bringing it to answer, before
// the operator adds it as an interface. Every wait blocks the caller (a worker thread of the
// window) and ends early when the test is cancelled or the program stops.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace control {

class Prompter;

// One open modem: a serial device or the connected socket of an IP modem.
struct ModemConnection {
  platform::UniqueFd fd;
  bool socket = false;
  // [PARLEN] OldModemHandler: replies are read by the simple three-attempt reader.
  bool old_reply_reader = false;
  // Set by the window's Cancel; every wait of this layer ends within a slice when it is.
  const std::atomic<bool>* cancel = nullptr;
  // Replaces the layer's own pauses (the reset wait, the network passes); tests only.
  std::function<void(uint32_t ms)> pause_hook;
  // Divides every read wait (the reply and prompt windows); tests only, so a hunt over six
  // speeds does not take minutes.
  unsigned wait_divisor = 1;
  // Where the layer's messages go; the program's prompter when null.
  Prompter* prompter = nullptr;
};

// Sizes of the reply buffers: command replies and the prompt reader.
inline constexpr size_t kModemReplySize = 500;
inline constexpr size_t kModemPromptSize = 2048;

// The prompter of modem's messages: its own, else the program's.
Prompter& ModemPrompter(const ModemConnection& modem);
// A closed connection with the cancel flag, hooks, prompter and reader choice of settings.
ModemConnection ModemConnectionLike(const ModemConnection& settings);

// True when the wait must end: Cancel pressed or the program stopping.
bool ModemWaitCancelled(const ModemConnection& modem);
// Pauses ms unless cancelled; false when the pause was cut short.
bool PauseModem(const ModemConnection& modem, uint32_t ms);

// Drops what has arrived within 100 ms; the number of bytes dropped.
size_t FlushModemInput(ModemConnection& modem);
// Writes text one byte at a time (sockets), each byte given up to 60 s; false on a write error
// or when a byte was not taken in time.
bool WriteModemBytes(ModemConnection& modem, std::string_view text);
// Writes text in one go (up to 30 s); false only when the write failed at once.
bool WriteModemCommand(ModemConnection& modem, std::string_view text);

// Up to three attempts of one read each while nothing arrives; the bytes of the last attempt.
size_t ReadModemSimple(ModemConnection& modem, std::string* reply, size_t size, int seconds);
// Reads until "\nOK", "\rOK" or "ERROR" has come or the seconds are up; the bytes gathered
// (possibly without OK), 0 on a read error.
size_t ReadModemUntilOk(ModemConnection& modem, std::string* reply, size_t size, int seconds);
// The reader OldModemHandler selects.
size_t ReadModemReply(ModemConnection& modem, std::string* reply, size_t size, int seconds);
// True when OK starts a line of the reply (follows a CR or LF).
bool IsModemReplyOk(std::string_view reply);

// Reads until one of the "+++"-separated prompts has come, answering telnet negotiation at the
// front of what arrived; the bytes gathered, or 0 on time-out (*received keeps what came) or a
// read error.
size_t ReadUntilPrompt(ModemConnection& modem, std::string* received, size_t size,
                       std::string_view prompts, int seconds);

// Sets the line speed and asks for ATE0V1; true (and "Initialised modem at %u bps" shown) when
// the modem answered OK at that speed.
bool ProbeModemBaud(ModemConnection& modem, unsigned bits_per_second);
// Tries the known reset commands in turn; true when one was acknowledged.
bool ResetModem(ModemConnection& modem);
// True only when the radio was off and has been switched on.
bool EnableModemRadio(ModemConnection& modem);
// Waits for network registration and a message storage that answers; true when both came.
bool WaitForModemNetwork(ModemConnection& modem);

// The device a port name opens: "COM<n>:" (also without the colon) as the gateway maps it,
// "/dev/..." as given; empty for anything else.
std::string ModemPortDevice(std::string_view port_name);
// Opens port_name, hunts the speed, resets the modem and hunts again; the port is closed at the
// end. True when the modem answered at some speed. template carries cancel, hook and prompter.
bool OpenComPortAutoBaud(const ModemConnection& settings, std::string_view port_name);
// The data modems of the machine's telephony lines. Linux has no such layer: none, and nothing
// is said about it.
std::vector<std::string> ListTapiModems();
// Shows "Unable to access modem at %s -- Error %X -- " with the system's text for error.
void ShowModemAccessFailure(const ModemConnection& modem, std::string_view name, int error);

}  // namespace control
