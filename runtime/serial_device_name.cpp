#include "runtime/serial_device_name.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "quendal/ini_access.h"

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool IsComPortName(std::string_view name) {
  if (name.size() < 5 || !EqualNoCase(name.substr(0, 3), "COM") || name.back() != ':') return false;
  const std::string_view digits = name.substr(3, name.size() - 4);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string SerialDeviceOfName(std::string_view name) {
  if (name.size() >= 5 && EqualNoCase(name.substr(0, 5), "/dev/")) return std::string(name);
  if (!IsComPortName(name)) return {};
  const std::string digits(name.substr(3, name.size() - 4));
  // A number too long for an unsigned counts as 0, as a port name of no sense.
  unsigned long n = digits.size() <= 9 ? std::stoul(digits) : 0;
  const std::string fallback = "/dev/ttyS" + std::to_string(n > 0 ? n - 1 : 0);
  return SMSIniGetProfileString("PARLEN", "COM" + digits + "Device", fallback, 501);
}

bool FindModemComPort(std::string_view friendly_name, std::string* port,
                      const std::string& directory) {
  namespace fs = std::filesystem;
  port->clear();
  if (friendly_name.empty()) return false;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& link = it->path();
    if (!EqualNoCase(link.filename().string(), friendly_name) && link.string() != friendly_name)
      continue;
    std::error_code resolve_ec;
    const fs::path target = fs::canonical(link, resolve_ec);
    // A link left behind by a modem no longer attached names no port.
    if (resolve_ec || target.empty()) continue;
    *port = target.string();
    return true;
  }
  return false;
}
