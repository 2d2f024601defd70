// Enumeration of [PARLEN] Modem<n>.
#include "queue/interface_list.h"

#include "quendal/ini_access.h"
#include "text/connection_names.h"
#include "text/value_rules.h"

std::vector<ListedInterface> EnumerateInterfaces(InterfaceScan scan, size_t value_size) {
  std::vector<ListedInterface> result;
  bool previous_set = true;
  for (int n = 1;; ++n) {
    // Modem202 is read only if Modem201 was set, and so on upwards. With 201 and 202 set and 203
    // empty, 203 is still read and the loop ends at 204.
    if (scan == InterfaceScan::kGapsUpTo201 && n > 201 && !previous_set) break;
    std::string value = SMSIniGetProfileString("PARLEN", "Modem" + std::to_string(n), "", value_size);
    if (value.empty()) {
      if (scan == InterfaceScan::kStopAtFirstEmpty) break;
      previous_set = false;
      continue;
    }
    previous_set = true;
    result.push_back({n, value});
  }
  return result;
}

int GetTransmitterCount(const std::string& interface_name) {
  std::string value =
      SMSIniGetProfileString(EncodeConnectionName(interface_name), "TransmitterCount", "", 501);
  uint32_t count = ParseLeadingNumber(value);
  return count == 0 ? 1 : static_cast<int>(count);
}

std::vector<uint32_t> InterfaceThreadArguments() {
  std::vector<uint32_t> arguments;
  for (const ListedInterface& entry : EnumerateInterfaces(InterfaceScan::kGapsUpTo201)) {
    int count = GetTransmitterCount(entry.name);
    // Interface 3 with transmitter 2 gives 2 * 65536 + 3 = 131075, or 0x00020003.
    for (int t = 1; t <= count; ++t)
      arguments.push_back(static_cast<uint32_t>(entry.number) + static_cast<uint32_t>(t) * 65536u);
  }
  return arguments;
}

// Stops at the first gap, unlike InterfaceThreadArguments: with Modem2 empty, Modem3 is not
// counted here but does get its thread arguments.
int GetTotalTransmitterCount() {
  int total = 0;
  for (const ListedInterface& entry : EnumerateInterfaces(InterfaceScan::kStopAtFirstEmpty)) {
    total += 1;
    int count = GetTransmitterCount(entry.name);
    // The interface itself already counted as one, so a TransmitterCount of 3 adds 2 more.
    if (count > 1) total += count - 1;
  }
  return total;
}
