#include "relay/core/vasp_accounts.h"

#include <algorithm>
#include <cstring>

#include "relay/core/relay_accounts.h"
#include "runtime/vasp_accounts.h"

namespace {

bool IsAccountFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32;
  });
}

}  // namespace

bool FindVaspAccountRecord(std::string_view account, uint8_t (&record)[512]) {
  if (!IsAccountFolderName(account)) return false;
  std::memset(record, 0, sizeof record);
  return FindVaspAccount(account, record);
}

bool VaspPasswordMatches(const uint8_t (&record)[512], std::string_view password) {
  const std::string stored = relay_accounts::GetText(record, relay_accounts::kVaspPassword,
                                                     relay_accounts::kVaspPasswordWidth);
  // An account registered by address has no password; any other needs the store's check,
  // which compares hashes in constant time.
  if (password.empty()) return stored.empty();
  return VerifyVaspRecordPassword(record, password);
}
