#include "relay/core/vasp_accounts.h"

#include <algorithm>
#include <cstring>

#include "platform/file_io.h"
#include "relay/core/relay_accounts.h"
#include "runtime/vasp_directories.h"
#include "text/text_compare.h"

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
  std::string data;
  const std::string path =
      GetVaspConfigDirectory() + "VASPIN/" + std::string(account) + "/ACCOUNT.REC";
  if (!platform::ReadWholeFile(path, data, 64 * 1024)) return false;
  std::memset(record, 0, sizeof record);
  std::memcpy(record, data.data(), std::min(data.size(), sizeof record));
  return true;
}

bool VaspPasswordMatches(const uint8_t (&record)[512], std::string_view password) {
  const std::string stored = relay_accounts::GetText(record, relay_accounts::kVaspPassword,
                                                     relay_accounts::kVaspPasswordWidth);
  // Every byte of the longer text is looked at, so the time tells nothing of where they differ.
  const size_t n = std::max(stored.size(), password.size());
  unsigned diff = stored.size() == password.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    char a = i < stored.size() ? stored[i] : 0;
    char b = i < password.size() ? password[i] : 0;
    diff |= static_cast<unsigned>(static_cast<unsigned char>(CharToLower(a)) ^
                                  static_cast<unsigned char>(CharToLower(b)));
  }
  return diff == 0;
}
