// Serial devices (termios) and pseudo-terminals: the byte channel of GSM modems on a port.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace platform {

// Opens a serial device for reading and writing without making it the controlling terminal,
// non-blocking, raw (no echo, no line discipline, 8 data bits, no parity, one stop bit) at
// 115200 bit/s, and holds it exclusively: an flock that holds against root as well, plus the
// terminal's exclusive mode against programs that take no lock. Invalid with errno in *error
// when it cannot be opened or set up; EWOULDBLOCK or EBUSY when another holder has it.
UniqueFd OpenSerialPort(const std::string& path, int* error = nullptr);

// Gives the terminal's exclusive mode back and closes the port. A port merely closed keeps that
// mode while something else (the other side of a pseudo-terminal) still holds the terminal, and
// other users could not open it again. Harmless on a descriptor that is no terminal.
void CloseSerialPort(UniqueFd& port);

// True when error is what a refused open of a port another holder has gives.
bool IsSerialPortBusy(int error);

// Sets both directions to bits_per_second (a standard rate); false for an unknown rate or when
// the device refuses.
bool SetSerialSpeed(int fd, unsigned bits_per_second);

// Raises or drops DTR; false when the device has no modem lines (a pseudo-terminal).
bool SetSerialDtr(int fd, bool raised);

// Drops what the device holds in both directions (the port error clear).
void ClearSerialPort(int fd);

// A new pseudo-terminal pair: the controlling side in *controller and the path of the device
// side that stands in for a serial port, set raw; *device (when given) keeps that side open so
// the controller never sees a hang-up while the port is closed. False when none can be had.
bool OpenPseudoTerminal(UniqueFd* controller, std::string* device_path, UniqueFd* device = nullptr);

}  // namespace platform
