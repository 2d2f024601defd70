// GSM and IP modems: the byte channel (a serial port or a telnet TCP connection), the AT command
// primitives every modem dialogue is built from, unsolicited +CMT/+CDS filtering, and the health
// checks and remedies. One thread (the interface's) uses a channel.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "runtime/serial_device_name.h"

// One open modem and what every read needs when an unsolicited message arrives in it.
struct ModemChannel {
  platform::UniqueFd fd;
  bool is_socket = false;    // an IP modem
  std::string device_name;   // the interface name
  std::string port_path;     // the serial device of a port modem
  std::string own_number;    // handed to reception
  bool acknowledge = false;  // phase 2+ agreed: received messages are acknowledged
  time_t last_receive = 0;   // last message handed on
  bool new_message = false;  // a +CMTI/+CDSI indication arrived
  bool hammered = false;     // the speed hunt ran in this opening
};

// Opens and wakes the modem the interface name names: "IPModem - host:port" (telnet login
// script, then AT), "COMn:" (the serial device of [PARLEN] COM<n>Device, default
// /dev/ttyS<n-1>) or a "/dev/..." path (speed hunt). Any other name is a TAPI line, which this
// system has not: "Unable to initialize TAPI". False with debug lines on failure.
bool OpenDevice(const std::string& device_name, ModemChannel& channel);

// Writes every byte of text (chunks of ModemMaxBytesPerSend, IPModemMaxBytes for sockets, after
// ModemSendDelay). False when not every byte went out within 11 s of no progress.
bool SendModemCommand(ModemChannel& channel, std::string_view text);

// Reads until the final result code (response mode: "OK" after pattern, or "ERROR" with a line
// end; prompt mode: ">"), the timeout or the stop flag; unsolicited messages are cut out and
// handed to reception on the way. False only on a read error. cnma_deferred, when given, takes
// the acknowledgement instead of sending AT+CNMA.
bool ReceiveModemCommand(ModemChannel& channel, std::string& out, bool prompt_mode,
                         bool* cnma_deferred, std::string_view pattern, int timeout_s,
                         bool extra_cr);
// ReceiveModemCommand in response mode (simple timed reads with [PARLEN] OldModemHandler).
bool ReadModemResponse(ModemChannel& channel, std::string& out, int timeout_s,
                       std::string_view pattern = {}, bool extra_cr = false,
                       bool* cnma_deferred = nullptr);
// ReceiveModemCommand in prompt mode.
bool ReadModemPrompt(ModemChannel& channel, std::string& out, int timeout_s,
                     bool* cnma_deferred = nullptr);
// Up to three timed reads; an empty read is tried again. False on a read error.
bool ReceiveModemCommandSimple(ModemChannel& channel, std::string& out, int timeout_s);
// Sends command and reads the answer; false when the write or the read failed.
bool ModemCommand(ModemChannel& channel, std::string_view command, std::string& answer,
                  int timeout_s);

// True when text holds "OK" followed by CR or LF.
bool IsModemOK(std::string_view text);
// Drops what is pending (one read of up to 1024 bytes, 100 ms); the number of bytes dropped.
size_t FlushInput(ModemChannel& channel);

// Waits for one of the "+++"-separated prompts, answering telnet negotiation on the way. True
// when a prompt appeared (out holds what was read).
bool ReceiveModemCommandWaitForPrompt(ModemChannel& channel, std::string& out,
                                      std::string_view prompt_list, int timeout_s);

// Cuts complete +CMT/+CDS messages out of buffer and hands them on (acknowledging them with
// phase 2+). False while one is still incomplete.
bool FilterCMTandCDS(ModemChannel& channel, std::string& buffer, bool* cnma_deferred);
// The earliest "+CMT:" or "+CDS:" (no case) in text, npos when none.
size_t FindUnsolicitedMessage(std::string_view text);
// The end of the complete unsolicited message starting at at, npos while it is incomplete.
size_t FindUnsolicitedMessageEnd(std::string_view text, size_t at);

// Sleeps ms (scaled for tests) unless the stop flag is set; false when stopping.
bool ModemPause(int ms);
// Divides every modem time-out and pause by divisor (1 restores real time). Tests only.
void SetModemTimeScaleForTests(unsigned divisor);
// Milliseconds scaled for tests.
int ModemScaledMs(int ms);
// A modem time-out of seconds in milliseconds, scaled.
int ModemTimeoutMs(int seconds);

// Health checks and remedies.
bool TestModemSpeed(ModemChannel& channel, unsigned bits_per_second);
bool ModemPowerUp(ModemChannel& channel);
bool ModemWaitForPowerUp(ModemChannel& channel);
bool ModemTest(ModemChannel& channel, bool full_test);
bool ModemHardReset(ModemChannel& channel);
bool HammerNonResponsiveModem(const std::string& port_path);
// The power switch of a USB modem: [PARLEN] USBModemPowerCommand run with ENABLE or DISABLE and
// the device name; none set: false.
bool SetUSBModemEnabled(std::string_view device_name, bool enable);
// The machine restart: [PARLEN] RebootCommand run when set; none set: false.
bool RestartLocalServer();
