// Route, preferred-sender and client-address tables, the extra argument list and RECV.FLG.
#include "gateway/common/startup_tables.h"
#include "http/http_client.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "queue/interface_list.h"
#include "platform/modes.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/user_store.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "text/connection_names.h"
#include "text/text_compare.h"

namespace {

// Scanning already ends at a section's first empty Route<n>, so this bound only matters for an
// unbroken run longer than that; entries above Route10000 are ignored.
constexpr int kMaxRoutesPerInterface = 10000;

// Sections of link kinds that route, in file order, with their interface names.
std::vector<std::pair<std::string, std::string>> RoutingSections() {
  // Each pair keeps the section exactly as the file spells it, for reading further keys, and the
  // decoded interface name that ends the table entries.
  std::vector<std::pair<std::string, std::string>> result;
  for (const std::string& section : quendal::IniGetSectionNames(SMSIniGetFilename())) {
    // A section with a fitting prefix is still left out unless its interface is listed.
    if (!IsInterfaceSection(section)) continue;
    std::string decoded = DecodeConnectionName(section);
    bool routing = false;
    for (std::string_view prefix :
         {"HTTP - ", "SMPP - ", "UCP - ", "CIMD - ", "Modem - ", "IPModem - "})
      routing = routing || StartsWithNoCase(decoded, prefix);
    if (!routing) continue;
    // Only the 8 characters of "Modem - " are cut, so "Modem - COM1" becomes "COM1". "IPModem - x"
    // does not begin with that prefix and stays whole, as do the other kinds.
    std::string name = StartsWithNoCase(decoded, "Modem - ") ? decoded.substr(8) : decoded;
    result.emplace_back(section, name);
  }
  return result;
}

// Numbering starts at 1 and must have no gaps: with Allowed1 and Allowed3 set but Allowed2 empty,
// only Allowed1 is returned.
std::vector<std::string> ReadNumberedList(std::string_view section, std::string_view prefix,
                                          size_t size) {
  std::vector<std::string> list;
  for (int n = 1;; ++n) {
    std::string value =
        SMSIniGetProfileString(section, std::string(prefix) + std::to_string(n), "", size);
    if (value.empty()) break;
    list.push_back(value);
  }
  return list;
}

}  // namespace

StartupTables& GetStartupTables() {
  // Allocated once and not deleted, so no destructor empties the tables at process exit while
  // something may still read them.
  static StartupTables* tables = new StartupTables();
  return *tables;
}

bool IsInterfaceSection(std::string_view section) {
  for (const ListedInterface& entry : EnumerateInterfaces(InterfaceScan::kStopAtFirstEmpty)) {
    // The comparison is made on the encoded form, so callers pass the section name as it stands in
    // the file, not a decoded one. Equal sizes are required first because strncasecmp alone would
    // accept a mere prefix.
    std::string encoded = EncodeConnectionName(entry.name);
    if (encoded.size() == section.size() &&
        strncasecmp(encoded.data(), section.data(), section.size()) == 0)
      return true;
  }
  return false;
}

void BuildClientAddressLists(StartupTables& tables) {
  tables.allowed_addresses = ReadNumberedList("IPRestrictions", "Allowed", 151);
  tables.blocked_addresses = ReadNumberedList("IPRestrictions", "Blocked", 151);
}

void BuildRouteTable(StartupTables& tables) {
  tables.route_table.clear();
  for (const auto& [section, name] : RoutingSections()) {
    for (int n = 1; n <= kMaxRoutesPerInterface; ++n) {
      std::string value = SMSIniGetProfileString(section, "Route" + std::to_string(n), "", 151);
      if (value.empty()) break;
      std::string entry;
      // The "!" is taken off and put back first so that the "=" marker lands after it: for
      // interface COM1 the value "!a=b" becomes "!=a=b,COM1", while "a" becomes "a,COM1".
      if (value[0] == '!') {
        entry = "!";
        value.erase(0, 1);
      }
      if (value.find('=') != std::string::npos) entry += "=";
      entry += value + "," + name;
      DebugLogF("BuildRouteTable", "preferred routing = %s", entry.c_str());
      tables.route_table.push_back(std::move(entry));
    }
  }
}

void BuildPreferredSenderTable(StartupTables& tables) {
  tables.preferred_sender_table.clear();
  for (const auto& [section, name] : RoutingSections()) {
    std::string senders = SMSIniGetProfileString(section, "PhoneNumber", "", 151);
    // SenderAddress is a fallback, not an addition: it is not read once PhoneNumber has a value.
    if (senders.empty()) senders = SMSIniGetProfileString(section, "SenderAddress", "", 151);
    size_t pos = 0;
    while (pos < senders.size()) {
      size_t comma = senders.find(',', pos);
      // When no comma is left, npos as the count takes the rest of the string. "123,, 456" gives
      // "123", an empty element that is dropped, and "456"; blanks are skipped only after a comma,
      // so one before a comma stays in the element.
      std::string element = senders.substr(pos, comma == std::string::npos ? comma : comma - pos);
      if (!element.empty()) {
        std::string entry = element + "," + name;
        DebugLogF("BuildPreferredSenderTable", "preferred sender = %s", entry.c_str());
        tables.preferred_sender_table.push_back(std::move(entry));
      }
      if (comma == std::string::npos) break;
      pos = comma + 1;
      while (pos < senders.size() && senders[pos] == ' ') ++pos;
    }
  }
}

void ReadExtraHttpArgList(StartupTables& tables) {
  tables.extra_http_args.clear();
  std::string list = SMSIniGetProfileString("PARLEN", "ExtraHttpArgList", "", 1024);
  std::string name;
  // Blanks are not trimmed: "a; b" yields "a" and " b".
  for (char c : list) {
    if (c == ',' || c == ';') {
      if (!name.empty()) tables.extra_http_args.push_back(name);
      name.clear();
    } else {
      name += c;
    }
  }
  // The last name has no separator behind it, so the loop leaves it to be added here.
  if (!name.empty()) tables.extra_http_args.push_back(name);
}

void FreeStartupTables(StartupTables& tables) {
  // This destroys the old strings, so any reference into the lists dies here and no reader may
  // still be running.
  tables = StartupTables();
}

void RefreshReceiveFlags() {
  UserStoreHandle* store = nullptr;
  // When the user file cannot be opened, all markers stay as they were.
  if (!SMSOpenUserFile(&store, kUserStoreRead)) return;
  SMSUserRecord record;
  for (int index = 0; SMSGetUserRecord(store, index, &record); ++index) {
    std::string user = GetRecordText(record.user_name, sizeof record.user_name);
    // A record without a name is passed over without ending the scan; only a failed read ends it.
    if (user.empty()) continue;
    std::string flag = GetUsersDirectory(user) + "RECV.FLG";
    bool wanted = record.smpp_login_enabled || record.smtp_login_enabled;
    bool present = FileExists(flag);
    if (wanted && !present) {
      CreateDirectoryPath(flag);  // an account saved without a directory still gets its marker
      // The file's existence is the whole signal, so nothing is written and the descriptor closes
      // at once. Without O_TRUNC, a file that appeared since the check keeps its content.
      platform::UniqueFd fd(
          ::open(flag.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::kFileMode));
    } else if (!wanted && present) {
      ::unlink(flag.c_str());
    }
  }
  SMSCloseUserFile(store);
}

bool IsClientAddressAllowed(std::string_view address) {
  if (address == "127.0.0.1") return true;
  const StartupTables& tables = GetStartupTables();
  // Blocked patterns come first, so an address matching both lists is refused.
  for (const std::string& pattern : tables.blocked_addresses)
    if (MatchIPv4Pattern(pattern, address)) return false;
  if (tables.allowed_addresses.empty()) return true;
  for (const std::string& pattern : tables.allowed_addresses)
    if (MatchIPv4Pattern(pattern, address)) return true;
  return false;
}
