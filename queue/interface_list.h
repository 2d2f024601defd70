// The interface list: [PARLEN] Modem1, Modem2, ... naming every SMSC link and modem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class InterfaceScan {
  kStopAtFirstEmpty,  // Modem1.. up to the first empty key
  kGapsUpTo201,       // gaps allowed up to Modem201; beyond only while the previous is set
};

struct ListedInterface {
  int number = 0;    // n of Modem<n>
  std::string name;  // the key's value (up to 500 characters)
};

// The listed interfaces in key order, each name cut to value_size - 1 characters. Reads
// PARLEN.INI through the INI cache.
std::vector<ListedInterface> EnumerateInterfaces(InterfaceScan scan, size_t value_size = 501);

// TransmitterCount of an interface's section (0 or empty counts as 1).
int GetTransmitterCount(const std::string& interface_name);

// The argument of every interface thread main starts: interface number in the low 16 bits,
// transmitter number (1..TransmitterCount) in the high 16 bits, in start order.
std::vector<uint32_t> InterfaceThreadArguments();

// Number of transmitters of every listed interface (Modem1.. up to the first empty).
int GetTotalTransmitterCount();
