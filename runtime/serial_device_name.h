// Which serial device a modem's interface name stands for, shared by the gateway and the control
// program so both open the same port for the same name.
#pragma once

#include <string>
#include <string_view>

// "COM<n>:" is the device of [PARLEN] COM<n>Device (default /dev/ttyS<n-1>), a "/dev/..." path is
// taken as given; empty for anything else (an IP modem, a TAPI line name, "COM3" without colon).
std::string SerialDeviceOfName(std::string_view device_name);

// True when name is "COM", decimal digits and a final ':' and nothing else (any case).
bool IsComPortName(std::string_view name);

// The port of a modem known by its friendly name: the device a link in directory (the udev names
// of /dev/serial/by-id) points to, where the link's own name equals the friendly name in any case
// or the friendly name is the link's full path. False with *port empty when none matches.
bool FindModemComPort(std::string_view friendly_name, std::string* port,
                      const std::string& directory = "/dev/serial/by-id");
