// The MMS relay user pages: list, edit and delete pages and their POST handler, over the relay's
// own user store, so what they change is what the relay reads.
#include "gateway/web/relay_user_pages.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/web/admin_dispatcher.h"
#include "gateway/web/provisioning.h"
#include "gateway/web/user_account_pages.h"
#include "gateway/web/web_request_internal.h"
#include "http/request_parameters.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/file_routines.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

constexpr char kListTag[] = "ProcessAdminRequestUsers";
constexpr char kPostTag[] = "ProcessAdminRequestPostUsers";
// Every form field and list entry in this file is read with this limit, except for the button
// names, which Pressed reads with 100.
constexpr size_t kFormField = 251;
// With up to 10999 users the list page shows one group named "All Users". From 11000 on it splits
// the users into groups of kGroupSize by their index in the store.
constexpr int kSingleGroupUpTo = 10999;
constexpr int kGroupSize = 10000;
constexpr char kNoStore[] = "The MMS relay user store is not available; the user was not saved";
constexpr char kNotSaved[] = "The MMS relay user store refused the change; the user was not saved";

// What the edit page shows and what SaveUser reads back. An empty old_phone means a new user, and
// a limit of 0 is shown as the configured default. The password is not carried here, so it never
// goes back to the page.
struct RelayUserForm {
  std::string old_phone;
  std::string new_phone;
  std::string alias;
  std::string full_name;
  unsigned long limit_per_day = 0;
  unsigned long limit_per_month = 0;
};

// Both numbers start out equal, so saving the page without touching the number is not taken for a
// rename.
RelayUserForm FormFromRecord(const MmsUserRecord& record) {
  RelayUserForm form;
  form.old_phone = GetRecordText(record.phone_number, sizeof record.phone_number);
  form.new_phone = form.old_phone;
  form.alias = GetRecordText(record.alias, sizeof record.alias);
  form.full_name = GetRecordText(record.full_name, sizeof record.full_name);
  form.limit_per_day = record.limit_per_day;
  form.limit_per_month = record.limit_per_month;
  return form;
}

// A missing store, an unset function and an empty number all count as "not found", so callers need
// no checks of their own. A null record asks only whether the user exists.
bool FindUser(const RelayUserStore* store, std::string_view phone, MmsUserRecord* record) {
  return store && store->find_user && !phone.empty() && store->find_user(phone, record);
}

// Guards the alias lookup in the same way as FindUser; on success phone receives the number that
// owns the alias.
bool FindAlias(const RelayUserStore* store, std::string_view alias, std::string* phone) {
  return store && store->find_alias && !alias.empty() && store->find_alias(alias, phone);
}

// Removes a user, its alias and its directory; the directory of a number that would leave the
// users folder stays.
void DeleteRelayUser(const RelayUserStore& store, std::string_view phone) {
  MmsUserRecord record{};
  // An unknown number ends here, so neither an alias nor a directory is touched for it.
  if (!FindUser(&store, phone, &record)) return;
  const std::string alias = GetRecordText(record.alias, sizeof record.alias);
  // The alias goes before the user: the SQL store finds the alias through its owner's record and
  // rewrites that record, which is no longer possible once the user is deleted.
  if (!alias.empty() && store.delete_alias) store.delete_alias(alias);
  if (store.delete_user) store.delete_user(phone);
  if (store.user_directory && IsValidAccountName(phone)) {
    DeleteDirectoryTree(store.user_directory(phone));
  }
}

// Browsers send an image button as its click coordinates, "name.x" and "name.y", and a plain
// button as "name". Either form counts as pressed.
bool Pressed(const WebRequest& r, const std::string& name) {
  std::string value;
  return GetFormParameter(r.request, name, value, 100) ||
         GetFormParameter(r.request, name + ".x", value, 100);
}

// The result of the lookup is dropped, so callers test the returned text for being empty instead
// of asking whether the field was sent.
std::string FormValue(const WebRequest& r, std::string_view name) {
  std::string value;
  GetFormParameter(r.request, name, value, kFormField);
  return value;
}

// "number - full name" list values name the number.
std::string CutAtDash(std::string value) {
  // The first separator counts, so a full name that has " - " in it does no harm: "12345 - Ann -
  // Office" gives "12345". A value without the separator comes back unchanged.
  size_t dash = value.find(" - ");
  if (dash != std::string::npos) value.resize(dash);
  return value;
}

// Text that does not start with a number gives 0, which ShowEditPage takes as "no limit
// configured".
unsigned long DefaultLimit(const char* key) {
  return std::strtoul(TolvexIniGetProfileString("TOLVEX", key, "0", 21).c_str(), nullptr, 10);
}

void AddErrorBlock(PageFill& fill, std::string_view error) {
  fill.blocks.push_back({"IfError", !error.empty()});
  fill.values.push_back({"@@ErrorMessage@@", std::string(error)});
}

// Serves three cases: a new user with an empty form, a stored user from FormFromRecord, and a save
// that was turned down, where form brings back what was typed and message says why.
void ShowEditPage(WebRequest& r, const std::string& group, const RelayUserForm& form,
                  std::string_view message) {
  PageFill fill;
  fill.values = {{"@@PostURL@@", "/ADMIN/USERS"},
                 {"@@QuitURL@@", "/ADMIN/USERS"},
                 {"@@OldPhoneNumber@@", form.old_phone},
                 {"@@NewPhoneNumber@@", form.new_phone},
                 {"@@Alias@@", form.alias},
                 {"@@FullName@@", form.full_name},
                 {"@@Password@@", ""},
                 {"@@UserGroupTop@@", group}};
  AddErrorBlock(fill, message);
  const unsigned long day = DefaultLimit("DefaultMsgLimitPerDay");
  const unsigned long month = DefaultLimit("DefaultMsgLimitPerMonth");
  // The limit fields appear only when both defaults are set; one of them alone is not enough.
  const bool limits = day != 0 && month != 0;
  fill.blocks.push_back({"IfMessageLimitEnabled", limits});
  if (limits) {
    // One missing limit is enough to tick the default box. With defaults of 50 and 1000 and a form
    // of 0 and 200, the page shows 50 and 200 with the box ticked.
    const bool uses_default = form.limit_per_day == 0 || form.limit_per_month == 0 ||
                              (form.limit_per_day == day && form.limit_per_month == month);
    fill.values.push_back({"@@DefaultMessageLimitPerDay@@", std::to_string(day)});
    fill.values.push_back({"@@DefaultMessageLimitPerMonth@@", std::to_string(month)});
    fill.values.push_back(
        {"@@MessageLimitPerDay@@", std::to_string(form.limit_per_day ? form.limit_per_day : day)});
    fill.values.push_back({"@@MessageLimitPerMonth@@",
                           std::to_string(form.limit_per_month ? form.limit_per_month : month)});
    fill.values.push_back({"@@CheckedIfMessageLimitDefault@@", uses_default ? "CHECKED" : ""});
  }
  bool stats = false;
  PageList stats_list{"@@UserStatsEntry@@", {}};
  const RelayUserStore* store = GetRelayUserStore();
  // The old number becomes part of a path here and may come straight from a posted form, so it
  // must pass as an account name first.
  if (store && store->user_directory && IsValidAccountName(form.old_phone)) {
    const std::string dir = store->user_directory(form.old_phone);
    if (CountFiles(dir + form.old_phone + "-*.QTA") > 0) {
      stats = true;
      for (std::string& line : UserStatsLines(dir, form.old_phone + "-")) {
        stats_list.items.push_back({{{"@@UserStatsEntry@@", std::move(line)}}, false});
      }
    }
  }
  fill.blocks.push_back({"IfUserStats", stats});
  fill.lists.push_back(std::move(stats_list));
  SendAdminPage(r, "NEWUSER.HTM", fill);
}

void ShowDeletePage(WebRequest& r, const std::string& group) {
  PageFill fill;
  fill.values = {{"@@PostURL@@", "/ADMIN/USERS"},
                 {"@@QuitURL@@", "/ADMIN/USERS"},
                 {"@@UserGroupTop@@", group}};
  AddErrorBlock(fill, "");
  PageList list{"@@UsersToDelete@@", {}};
  std::string value;
  // Entries are numbered from 1, and the first number without an entry ends the loop. The numbers
  // put on this page are read back as "UsersToDelete" when the deletion is confirmed.
  for (int n = 1; GetUrlParameterN(r.request, "DefinedUsers", n, value, kFormField); ++n) {
    value = CutAtDash(value);
    if (!value.empty()) list.items.push_back({{{"@@UsersToDelete@@", value}}, false});
  }
  fill.lists.push_back(std::move(list));
  SendAdminPage(r, "DELUSER.HTM", fill);
}

// Stores the form as a user, replacing the old number's user when the number changed. The new
// record goes in before the old one leaves, so a refused store loses nothing.
bool StoreUser(const RelayUserStore& store, const RelayUserForm& form, const std::string& password,
               const MmsUserRecord* old) {
  MmsUserRecord record{};
  SetRecordText(record.phone_number, sizeof record.phone_number, form.new_phone);
  SetRecordText(record.full_name, sizeof record.full_name, form.full_name);
  // An empty password for an existing user means "keep the old one"; the stored field is then
  // copied over this one byte for byte.
  SetRecordText(record.password, sizeof record.password, password);
  // The stored password is a hash, which the store keeps as it is.
  if (password.empty() && old) {
    std::copy(std::begin(old->password), std::end(old->password), std::begin(record.password));
  }
  record.limit_per_day = static_cast<uint32_t>(form.limit_per_day);
  record.limit_per_month = static_cast<uint32_t>(form.limit_per_month);
  // A number that differs only in letter case is no rename, so the record just stored is not
  // followed by a deletion of the old spelling.
  const bool renamed = old && !EqualsNoCase(form.old_phone, form.new_phone);
  // While the old user still holds the alias, the new one is stored without it.
  if (!renamed) SetRecordText(record.alias, sizeof record.alias, form.alias);
  if (!store.add_user || !store.add_user(record)) return false;
  // The alias index is the records' alias field: a replaced record has let its old alias go.
  if (renamed) DeleteRelayUser(store, form.old_phone);
  // This comes last because after a rename the alias is free only once DeleteRelayUser has removed
  // the old user. Without a rename it sets the alias the record already carries.
  return store.add_alias && store.add_alias(form.alias, form.new_phone);
}

// Runs its checks before it changes anything. Each one that fails sends its own answer and
// returns, mostly the edit page with the typed values, so StoreUser is reached only with a
// complete form, a free number and a free alias.
void SaveUser(WebRequest& r, const std::string& group, const std::string& password_used) {
  RelayUserForm form;
  form.old_phone = FormValue(r, "OldPhoneNumber");
  form.new_phone = FormValue(r, "NewPhoneNumber");
  form.alias = FormValue(r, "Alias");
  form.full_name = FormValue(r, "FullName");
  const std::string password = FormValue(r, "Password");
  // With the default box ticked both limits stay 0, which the edit page later shows as whatever
  // defaults are configured then.
  if (FormValue(r, "MessageLimitDefault").empty()) {
    form.limit_per_day = std::strtoul(FormValue(r, "MessageLimitPerDay").c_str(), nullptr, 10);
    form.limit_per_month = std::strtoul(FormValue(r, "MessageLimitPerMonth").c_str(), nullptr, 10);
  }
  if (form.new_phone.empty() || form.alias.empty()) {
    ShowEditPage(r, group, form, "Phone number and alias names are required");
    return;
  }
  if (!EqualsNoCase(password, FormValue(r, "ConfirmPassword"))) {
    ShowEditPage(r, group, form, "Password fields do not match");
    return;
  }
  const RelayUserStore* store = GetRelayUserStore();
  MmsUserRecord old{};
  // If the old user has vanished since the page was opened, this is false, and the form is stored
  // like a new user, without a record to take the password from.
  const bool editing = !form.old_phone.empty() && FindUser(store, form.old_phone, &old);
  // The number is looked up only for a new user or a changed number; an unchanged one would find
  // the very user being edited.
  if ((form.old_phone.empty() || !EqualsNoCase(form.old_phone, form.new_phone)) &&
      FindUser(store, form.new_phone, nullptr)) {
    ShowEditPage(r, group, form, "Phone number already defined");
    return;
  }
  const std::string stored_alias =
      editing ? GetRecordText(old.alias, sizeof old.alias) : std::string();
  std::string holder;
  // An alias the user already has needs no lookup. Otherwise it may be taken only if nobody holds
  // it or the holder is the user being edited.
  if ((!editing || !EqualsNoCase(stored_alias, form.alias)) &&
      FindAlias(store, form.alias, &holder) && !(editing && EqualsNoCase(holder, form.old_phone))) {
    ShowEditPage(r, group, form, "Alias " + form.alias + " already in use by " + holder);
    return;
  }
  if (!form.old_phone.empty() && !MayModifyAccounts(ReadAdminSettings(), password_used)) {
    SendAdminAuthRequired(r, kAdminModifyRealm);
    return;
  }
  // The lookups above treat a null store as "nothing found", so a missing store gets this far.
  // From here on the store is dereferenced.
  if (!store) {
    DebugLogF(kPostTag, "No relay user store: %s not saved", form.new_phone.c_str());
    ShowEditPage(r, group, form, kNoStore);
    return;
  }
  if (!StoreUser(*store, form, password, editing ? &old : nullptr)) {
    DebugLogF(kPostTag, "The relay user store refused %s", form.new_phone.c_str());
    ShowEditPage(r, group, form, kNotSaved);
    return;
  }
  // Returns to the group the page was posted from; the saved number is marked there if that group
  // contains it.
  ProcessAdminRequestUsers(r, form.new_phone, "", static_cast<int>(ParseLeadingNumber(group)));
}

// Shared by the edit button and the search. The edit button passes an empty not_found, so a user
// deleted in the meantime leads back to the list without a message.
void ShowUserOrList(WebRequest& r, const std::string& group, std::string_view phone,
                    std::string_view not_found) {
  MmsUserRecord record{};
  if (FindUser(GetRelayUserStore(), phone, &record)) {
    ShowEditPage(r, group, FormFromRecord(record), "");
  } else {
    ProcessAdminRequestUsers(r, "", not_found);
  }
}

}  // namespace

// Decides which group is open, lists the groups, then reads only the users of the open one, so
// that a large store does not end up on one page.
void ProcessAdminRequestUsers(WebRequest& r, std::string_view select, std::string_view error,
                              int group_start) {
  PageFill fill;
  fill.values = {{"@@PostURL@@", "/ADMIN/USERS"}, {"@@QuitURL@@", "/ADMIN"}};
  AddErrorBlock(fill, error);
  PageList groups{"@@UserGroupText@@", {}};
  PageList users{"@@DefinedUsers@@", {}};
  const RelayUserStore* store = GetRelayUserStore();
  // Without a store the count is 0, which gives the single group "All Users" and an empty user
  // list.
  const int count = store && store->user_count ? store->user_count() : 0;
  // Uses store without a null check, so it may be called only when count is above 0, as that needs
  // a store.
  auto read = [&](int first, int n, std::vector<MmsUserRecord>& out) {
    if (store->list_users) store->list_users(first, n, &out);
  };
  // Reads a single record to learn the number at an index; the result is empty if the store
  // returns none.
  auto phone_at = [&](int index) {
    std::vector<MmsUserRecord> one;
    read(index, 1, one);
    return one.empty() ? std::string()
                       : GetRecordText(one[0].phone_number, sizeof one[0].phone_number);
  };
  int current = 0;
  if (count <= kSingleGroupUpTo) {
    groups.items.push_back({{{"@@UserGroupText@@", "All Users"}, {"@@UserGroupTop@@", "0"}}, true});
  } else {
    DebugLog(kListTag, "Begin processing @@UserGroupText@@");
    // An index inside the store picks its group by rounding down: with 25000 users, 12345 / 10000
    // * 10000 gives 10000. The default of -1 goes on to the search by number.
    if (group_start >= 0 && group_start < count) {
      current = group_start / kGroupSize * kGroupSize;
    } else if (!select.empty()) {
      for (int top = 0; top < count; top += kGroupSize) {
        current = top;
        // Stops at the first group whose last number sorts at or after select, which relies on the
        // store listing users in that order. If no group qualifies, current stays on the last one.
        if (CompareForSort(select, phone_at(std::min(count, top + kGroupSize) - 1)) <= 0) break;
      }
    }
    for (int top = 0; top < count; top += kGroupSize) {
      // The last group may be shorter: with 25000 users it runs from 20000 to 24999.
      const int last = std::min(count, top + kGroupSize) - 1;
      groups.items.push_back(
          {{{"@@UserGroupText@@", "User " + phone_at(top) + " - " + phone_at(last)},
            {"@@UserGroupTop@@", std::to_string(top)}},
           top == current});
    }
    DebugLog(kListTag, "Done processing @@UserGroupText@@");
  }
  if (count > 0) {
    DebugLog(kListTag, "Begin processing @@DefinedUsers@@");
    std::vector<MmsUserRecord> records;
    read(current, kGroupSize, records);
    for (const MmsUserRecord& record : records) {
      const std::string phone = GetRecordText(record.phone_number, sizeof record.phone_number);
      const std::string full = GetRecordText(record.full_name, sizeof record.full_name);
      // This label comes back in the POST, where CutAtDash reduces it to the number, so the
      // separator must be the same in both places.
      users.items.push_back({{{"@@DefinedUsers@@", full.empty() ? phone : phone + " - " + full}},
                             EqualsNoCase(phone, select)});
    }
    DebugLog(kListTag, "Done processing @@DefinedUsers@@");
  }
  fill.lists.push_back(std::move(groups));
  fill.lists.push_back(std::move(users));
  SendAdminPage(r, "USERS.HTM", fill);
}

// Looks for the pressed button in a fixed order and handles the first one found. If none is found,
// or a button lacks the value it needs, the list page is the answer.
void ProcessAdminRequestPostUsers(WebRequest& r) {
  DebugLog(kPostTag, "Debug");
  std::string user;
  std::string password_used;
  GetRequestCredentials(r.request, user, password_used);
  const std::string group_text = FormValue(r, "UserGroup");
  const std::string group = group_text.empty() ? std::string("0") : group_text;
  // The pages get "0" when no group was posted, but the list gets -1, which lets it find the group
  // by the selected number.
  const int group_start = group_text.empty() ? -1 : static_cast<int>(ParseLeadingNumber(group));

  if (Pressed(r, "ConfirmDeleteUser") || Pressed(r, "DeleteUser")) {
    if (!MayDeleteAccounts(ReadAdminSettings(), password_used)) {
      SendAdminAuthRequired(r, kAdminDeleteRealm);
      return;
    }
    // The first button only shows the marked users for confirmation; the deletion itself needs the
    // second one. Both must pass the delete check above.
    if (!Pressed(r, "ConfirmDeleteUser")) {
      ShowDeletePage(r, group);
      return;
    }
    const RelayUserStore* store = GetRelayUserStore();
    std::string value;
    // Without a store the loop does not run, and the answer is the list page all the same.
    for (int n = 1; store && GetUrlParameterN(r.request, "UsersToDelete", n, value, kFormField);
         ++n) {
      value = CutAtDash(value);
      if (!value.empty()) DeleteRelayUser(*store, value);
    }
    DebugLog(kPostTag, "Deleted users");
    ProcessAdminRequestUsers(r, "", "", group_start);
    return;
  }
  if (Pressed(r, "EditUserCancel")) {
    ProcessAdminRequestUsers(r, FormValue(r, "OldPhoneNumber"), "", group_start);
    return;
  }
  if (Pressed(r, "SaveUser")) {
    SaveUser(r, group, password_used);
    return;
  }
  std::string chosen;
  // Pressing the edit button with no user marked fails this test and ends at the plain list.
  if (GetFormParameter(r.request, "DefinedUsers", chosen, kFormField) && Pressed(r, "EditUser")) {
    if (!MayModifyAccounts(ReadAdminSettings(), password_used)) {
      SendAdminAuthRequired(r, kAdminModifyRealm);
      return;
    }
    ShowUserOrList(r, group, CutAtDash(chosen), "");
    return;
  }
  std::string find = FormValue(r, "FindUserText");
  if (Pressed(r, "FindUser") && !find.empty()) {
    std::string owner;
    // A user's number wins over an alias: the text is taken as an alias only if one exists and no
    // user has that text as number.
    const std::string phone = FindAlias(GetRelayUserStore(), find, &owner) &&
                                      !FindUser(GetRelayUserStore(), find, nullptr)
                                  ? owner
                                  : find;
    ShowUserOrList(r, group, phone, "User " + find + " not found");
    return;
  }
  if (Pressed(r, "CreateUser")) {
    // The empty old number of this form is what later tells SaveUser that the user is new.
    ShowEditPage(r, group, RelayUserForm{}, "");
    return;
  }
  ProcessAdminRequestUsers(r, "", "", group_start);
}
