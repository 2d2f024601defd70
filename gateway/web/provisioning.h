// The /PROVISION API: plain-text requests that add, change and delete SMS accounts, MMS relay
// users and DUDOduv registrations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct WebRequest;

// Answers one /PROVISION request (403, 401, or a text/plain "OK" or "ERROR" reply). The caller
// has cleared the keep-alive flag. Blocks; the connection's thread.
void ProcessProvisionRequest(WebRequest& request);

#pragma pack(push, 1)
// A relay user as the gateway writes it (512 bytes); the rest belongs to the relay.
struct MmsUserRecord {
  char phone_number[51];  // key
  char alias[51];
  char password[51];
  char full_name[101];
  uint32_t limit_per_day;  // 0 = default
  uint32_t limit_per_month;
  uint8_t reserved[250];
};
#pragma pack(pop)
static_assert(sizeof(MmsUserRecord) == 512, "MmsUserRecord is 512 bytes");

// The relay's user store as the provisioning API calls it. Every entry returns true on
// success. Until the relay installs one, no store is present: lookups find nothing and
// changes fail.
struct RelayUserStore {
  bool (*find_user)(std::string_view phone_number, MmsUserRecord* record) = nullptr;
  bool (*find_alias)(std::string_view alias, std::string* phone_number) = nullptr;
  bool (*add_user)(const MmsUserRecord& record) = nullptr;  // adds or replaces
  bool (*add_alias)(std::string_view alias, std::string_view phone_number) = nullptr;
  bool (*delete_user)(std::string_view phone_number) = nullptr;
  bool (*delete_alias)(std::string_view alias) = nullptr;
  // The user's relay directory (ends in "/"), for removal with the user.
  std::string (*user_directory)(std::string_view phone_number) = nullptr;
  // Number of users, or -1 when the store cannot be read.
  int (*user_count)() = nullptr;
  // Appends up to count users from index first in the store's listing order (phone number
  // without case); false when no listing could be opened.
  bool (*list_users)(unsigned first, unsigned count, std::vector<MmsUserRecord>* records) = nullptr;
};
// Installs the relay's store (null: none). Call before the web listeners start.
void SetRelayUserStore(const RelayUserStore* store);
// The installed store, or null. Any thread.
const RelayUserStore* GetRelayUserStore();
