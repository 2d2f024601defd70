// SMS user accounts: the side data of an account (routing entry, user directory, credit file)
// kept in step with its SMSUserRecord, and the /ADMIN/SMSUSERS list, edit and delete pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct WebRequest;
struct UserStoreHandle;

// True when name can name an account and its directory under USERS: not empty, no "/", "\",
// "..", control bytes, and no leading ".".
bool IsValidAccountName(std::string_view name);
// The reason given to operators for a name IsValidAccountName refuses.
std::string InvalidAccountNameText(std::string_view name);

// The account's [Inbound SMS Routing] value (empty when none).
std::string ReadInboundRouting(std::string_view name);
// Writes the account's routing entry; an empty value removes it. Line breaks in the value
// become "," so the entry stays one line. False when PARLEN.INI could not be written.
bool WriteInboundRouting(std::string_view name, std::string_view addresses);
// Switches the account's credit file on or off when that differs from its state.
void SetAccountCreditEnabled(std::string_view name, bool enabled);
// Makes the web login of this process read the account's record again at its next use.
void ForgetCachedAccountRecord(std::string_view name);
// Removes the account of that name (without case) from the open store, with its routing entry
// and its user directory. True when it existed. A stored name that would leave USERS keeps
// its directory untouched.
bool DeleteSmsAccount(UserStoreHandle* store, std::string_view name);
// Moves USERS/<old>/ to USERS/<new>/ when the old one exists; never replaces a directory.
bool RenameAccountDirectory(std::string_view old_name, std::string_view new_name);

// The day lines and month totals of the quota files <user_dir><prefix><year>.QTA from 2000 to
// this year, in the texts the account pages show.
std::vector<std::string> UserStatsLines(const std::string& user_dir, std::string_view prefix);

// The list page (SMSUSERS.HTM). group_start -1: the group of select, else the first.
void ShowSmsAccountListPage(WebRequest& request, int group_start, std::string_view select,
                            std::string_view error);
// The POST of the list, edit and delete pages.
void ProcessAdminRequestPostSMSUsers(WebRequest& request);
