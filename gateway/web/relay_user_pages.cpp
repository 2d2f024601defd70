// The MMS relay user pages: list, edit and delete pages and their POST handler, over a relay
// user store that this gateway does not have yet (no user exists, none can be stored).
#include "gateway/web/relay_user_pages.h"

#include <cstdlib>
#include <string>

#include "gateway/web/admin_dispatcher.h"
#include "gateway/web/web_request_internal.h"
#include "http/request_parameters.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"

namespace {

constexpr char kPostTag[] = "ProcessAdminRequestPostUsers";
constexpr size_t kFormField = 251;
constexpr char kNoStore[] = "The MMS relay user store is not available; the user was not saved";

struct RelayUserForm {
  std::string old_phone;
  std::string new_phone;
  std::string alias;
  std::string full_name;
  unsigned long limit_per_day = 0;
  unsigned long limit_per_month = 0;
};

bool Pressed(const WebRequest& r, const std::string& name) {
  std::string value;
  return GetFormParameter(r.request, name, value, 100) ||
         GetFormParameter(r.request, name + ".x", value, 100);
}

std::string FormValue(const WebRequest& r, std::string_view name) {
  std::string value;
  GetFormParameter(r.request, name, value, kFormField);
  return value;
}

// "number - full name" list values name the number.
std::string CutAtDash(std::string value) {
  size_t dash = value.find(" - ");
  if (dash != std::string::npos) value.resize(dash);
  return value;
}

unsigned long DefaultLimit(const char* key) {
  return std::strtoul(TolvexIniGetProfileString("TOLVEX", key, "0", 21).c_str(), nullptr, 10);
}

void AddErrorBlock(PageFill& fill, std::string_view error) {
  fill.blocks.push_back({"IfError", !error.empty()});
  fill.values.push_back({"@@ErrorMessage@@", std::string(error)});
}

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
  const bool limits = day != 0 && month != 0;
  fill.blocks.push_back({"IfMessageLimitEnabled", limits});
  if (limits) {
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
  // No stored user has quota files to show.
  fill.blocks.push_back({"IfUserStats", false});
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
  for (int n = 1; GetUrlParameterN(r.request, "DefinedUsers", n, value, kFormField); ++n) {
    value = CutAtDash(value);
    if (!value.empty()) list.items.push_back({{{"@@UsersToDelete@@", value}}, false});
  }
  fill.lists.push_back(std::move(list));
  SendAdminPage(r, "DELUSER.HTM", fill);
}

void SaveUser(WebRequest& r, const std::string& group, const std::string& password_used) {
  RelayUserForm form;
  form.old_phone = FormValue(r, "OldPhoneNumber");
  form.new_phone = FormValue(r, "NewPhoneNumber");
  form.alias = FormValue(r, "Alias");
  form.full_name = FormValue(r, "FullName");
  if (FormValue(r, "MessageLimitDefault").empty()) {
    form.limit_per_day = std::strtoul(FormValue(r, "MessageLimitPerDay").c_str(), nullptr, 10);
    form.limit_per_month = std::strtoul(FormValue(r, "MessageLimitPerMonth").c_str(), nullptr, 10);
  }
  if (form.new_phone.empty() || form.alias.empty()) {
    ShowEditPage(r, group, form, "Phone number and alias names are required");
    return;
  }
  if (!EqualsNoCase(FormValue(r, "Password"), FormValue(r, "ConfirmPassword"))) {
    ShowEditPage(r, group, form, "Password fields do not match");
    return;
  }
  if (!form.old_phone.empty() && !MayModifyAccounts(ReadAdminSettings(), password_used)) {
    SendAdminAuthRequired(r, kAdminModifyRealm);
    return;
  }
  DebugLogF(kPostTag, "No relay user store: %s not saved", form.new_phone.c_str());
  ShowEditPage(r, group, form, kNoStore);
}

}  // namespace

void ProcessAdminRequestUsers(WebRequest& r, std::string_view select, std::string_view error) {
  (void)select;  // no stored user can be selected
  PageFill fill;
  fill.values = {{"@@PostURL@@", "/ADMIN/USERS"}, {"@@QuitURL@@", "/ADMIN"}};
  AddErrorBlock(fill, error);
  fill.lists.push_back({"@@UserGroupText@@",
                        {{{{"@@UserGroupText@@", "All Users"}, {"@@UserGroupTop@@", "0"}}, true}}});
  fill.lists.push_back({"@@DefinedUsers@@", {}});
  SendAdminPage(r, "USERS.HTM", fill);
}

void ProcessAdminRequestPostUsers(WebRequest& r) {
  DebugLog(kPostTag, "Debug");
  std::string user;
  std::string password_used;
  GetRequestCredentials(r.request, user, password_used);
  const std::string group_text = FormValue(r, "UserGroup");
  const std::string group = group_text.empty() ? std::string("0") : group_text;

  if (Pressed(r, "ConfirmDeleteUser") || Pressed(r, "DeleteUser")) {
    if (!MayDeleteAccounts(ReadAdminSettings(), password_used)) {
      SendAdminAuthRequired(r, kAdminDeleteRealm);
      return;
    }
    if (Pressed(r, "DeleteUser") && !Pressed(r, "ConfirmDeleteUser")) {
      ShowDeletePage(r, group);
      return;
    }
    // No stored user exists to be deleted, nor a directory of one.
    DebugLog(kPostTag, "Deleted users");
    ProcessAdminRequestUsers(r, "", "");
    return;
  }
  if (Pressed(r, "EditUserCancel")) {
    ProcessAdminRequestUsers(r, FormValue(r, "OldPhoneNumber"), "");
    return;
  }
  if (Pressed(r, "SaveUser")) {
    SaveUser(r, group, password_used);
    return;
  }
  std::string chosen;
  if (GetFormParameter(r.request, "DefinedUsers", chosen, kFormField) && Pressed(r, "EditUser")) {
    if (!MayModifyAccounts(ReadAdminSettings(), password_used)) {
      SendAdminAuthRequired(r, kAdminModifyRealm);
      return;
    }
  }
  std::string find = FormValue(r, "FindUserText");
  if (Pressed(r, "FindUser") && !find.empty()) {
    ProcessAdminRequestUsers(r, "", "User " + find + " not found");
    return;
  }
  if (Pressed(r, "CreateUser")) {
    ShowEditPage(r, group, RelayUserForm{}, "");
    return;
  }
  ProcessAdminRequestUsers(r, "", "");
}
