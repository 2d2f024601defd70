// The administration pages: a list of relay phone users with search, create, edit and delete.
#include "relay/pages/admin_pages.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "relay/core/relay_request.h"
#include "relay/pages/page_store.h"
#include "relay/pages/page_templates.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/vasp_directories.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace relay_pages {
namespace {

using namespace relay_accounts;

// Serves the administration pages from templates: ProcessAdminRequest checks access and picks a
// page by target and method, and PostUsers or PostIndex then picks the action by which form fields
// are present. The page functions collect tokens in a PageRender, add a special callback where
// template lines must be repeated or dropped, and hand it to SendPage. Those callbacks capture
// locals by reference, so they must not outlive the function that set them. Between requests only
// a read count stays in memory here; the list position and the number being edited come back in
// the posted form.
constexpr std::string_view kFolder = "TOLVEXADMIN";
constexpr unsigned kGroupSize = 1000;
constexpr unsigned kGroupsFrom = 1100;
// Overwritten by each user list page once it has been rendered, so with pages running at once it
// holds the count of the last to finish.
std::atomic<unsigned> g_last_reads{0};

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

std::string Num(long long n) {
  return std::to_string(n);
}

// Phone numbers are compared as the store sorts them: without case.
int CompareForSort(const std::string& a, const std::string& b) {
  return ::strcasecmp(a.c_str(), b.c_str());
}

// Undoes the "phone - full name" text ShowUsers puts in its list. The first " - " counts, so "123
// - Ann - Lee" gives "123"; a value without one comes back whole.
std::string CutAtDash(std::string value) {
  size_t at = value.find(" - ");
  if (at != std::string::npos) value.resize(at);
  return value;
}

void AddCommon(PageRender& r, std::string_view post, std::string_view quit) {
  r.tokens.Add("@@PostURL@@", std::string(post));
  r.tokens.Add("@@QuitURL@@", std::string(quit));
}

void ShowAdminIndexPage(const RelayRequest& req) {
  PageRender r;
  AddCommon(r, "/ADMIN", "/ADMIN");
  SendPage(req, kFolder, "INDEX.HTM", r, kFileNotFound);
}

// Renders the list from position first_index and marks the selected user. With first_index 0, the
// group that holds selected is opened instead, if there is one.
void ShowUsers(const RelayRequest& req, unsigned first_index, const std::string& selected,
               const std::string& error) {
  PageRender r;
  r.error = error;
  AddCommon(r, "/ADMIN/USERS", "/ADMIN");
  UserListing listing;
  const int count = UserCount();
  unsigned first = first_index;
  // Returning true means the line was dealt with here, written or dropped; false leaves it to the
  // ordinary token replacement.
  r.special = [&](const std::string& line, std::string& out, bool crlf,
                  const std::vector<std::string>&, size_t*) {
    auto emit = [&](std::string text) {
      out += text;
      if (crlf) out += "\r\n";
    };
    if (FindNoCasePlain(line, "@@UserGroupText@@") != std::string_view::npos) {
      // A zero or negative count also ends here, so the casts of count to unsigned below work on a
      // positive number.
      if (count < static_cast<int>(kGroupsFrom)) {
        // Works on a copy, so an entry's own tokens do not stay behind in the page's set.
        PageTokens t = r.tokens;
        t.Add("@@UserGroupTop@@", "0");
        t.Add("@@UserGroupText@@", "All Users");
        emit(ReplacePageTokens(line, t, r.limit));
        return true;
      }
      struct Group {
        unsigned start;
        std::string text;
      };
      std::vector<Group> groups;
      // Reads just the first and last record of each group. With 2500 users the groups start at 0,
      // 1000 and 2000 and end at 999, 1999 and 2499, which takes six Get calls.
      for (unsigned start = 0; start < static_cast<unsigned>(count); start += kGroupSize) {
        UserRecord rec;
        if (!listing.Get(start, rec)) break;
        const std::string first_phone = FieldsOf(rec).phone;
        unsigned last = std::min(start + kGroupSize - 1, static_cast<unsigned>(count) - 1);
        std::string last_phone;
        if (listing.Get(last, rec)) last_phone = FieldsOf(rec).phone;
        // The range test relies on the store's caseless order. An explicit nonzero first_index
        // wins over selected, and a group whose last record could not be read is not chosen this
        // way.
        if (first_index == 0 && !selected.empty() && CompareForSort(selected, first_phone) >= 0 &&
            !last_phone.empty() && CompareForSort(selected, last_phone) <= 0) {
          first = start;
        }
        groups.push_back({start, "User " + first_phone + " - " + last_phone});
      }
      // Written in a second pass because first is final only after all groups have been compared
      // with selected.
      for (const Group& g : groups) {
        PageTokens t = r.tokens;
        t.Add("@@UserGroupTop@@", Num(g.start));
        t.Add("@@UserGroupText@@", g.text);
        std::string text = ReplacePageTokens(line, t, r.limit);
        if (g.start == first) {
          size_t at = FindNoCasePlain(text, "<OPTION VALUE=");
          if (at != std::string::npos) text.replace(at, 14, "<OPTION SELECTED VALUE=");
        }
        emit(text);
      }
      return true;
    }
    if (FindNoCasePlain(line, "@@DefinedUsers@@") != std::string_view::npos) {
      // Starts at first, which the group line above may have moved. The group line must therefore
      // come before this one in the template for the list to open at the selected user's group.
      for (unsigned i = first; i < first + kGroupSize; ++i) {
        UserRecord rec;
        if (!listing.Get(i, rec)) break;
        UserFields f = FieldsOf(rec);
        PageTokens t = r.tokens;
        t.Add("@@DefinedUsers@@", f.full_name.empty() ? f.phone : f.phone + " - " + f.full_name);
        std::string text = ReplacePageTokens(line, t, r.limit);
        if (!selected.empty() && EqualsNoCase(selected, f.phone)) {
          size_t at = FindNoCasePlain(text, "<OPTION>");
          if (at != std::string::npos) text.replace(at, 8, "<OPTION SELECTED>");
        }
        emit(text);
      }
      return true;
    }
    return false;
  };
  SendPage(req, kFolder, "USERS.HTM", r, kNotFoundEmpty);
  // Taken after SendPage because the callback does its reading while the page is rendered.
  g_last_reads = listing.reads();
}

// The values the edit form shows. An empty old_phone stands for a user not yet created, and a
// limit of 0 makes ShowEdit offer the default limits when these are enabled.
struct EditArgs {
  unsigned first_index = 0;
  std::string old_phone, new_phone, alias, full_name;
  int32_t per_day = 0, per_month = 0;
  std::string error;
};

bool HasUsageFiles(const std::string& phone) {
  std::string dir = SafeRelayUserDirectory(phone);
  return !dir.empty() && !platform::ListDirectoryNames(dir, phone + "-*.QTA").empty();
}

// Shows the form for a new user, a stored one, or input that SaveUser turned down; the three
// differ only in the EditArgs passed.
void ShowEdit(const RelayRequest& req, const EditArgs& a) {
  const long long d = ParseLeadingNumber(TolvexIniGetProfileString("TOLVEX", "DefaultMsgLimitPerDay", "", 1024));
  const long long m = ParseLeadingNumber(TolvexIniGetProfileString("TOLVEX", "DefaultMsgLimitPerMonth", "", 1024));
  // Both defaults must be nonzero, or the template's limit block is left out.
  const bool enabled = d != 0 && m != 0;
  // One limit at 0 is enough to show both defaults. With defaults 50 and 500, a user with 0 and
  // 300 is shown 50 and 500 with the box checked, while 20 and 500 are shown as they are.
  const bool use_default =
      enabled && (a.per_day == 0 || a.per_month == 0 || (a.per_day == d && a.per_month == m));
  // The cast shows the 32 stored bits as an unsigned number, so a stored -1 appears as 4294967295
  // and not as a negative limit.
  const long long shown_day = use_default ? d : static_cast<uint32_t>(a.per_day);
  const long long shown_month = use_default ? m : static_cast<uint32_t>(a.per_month);
  PageRender r;
  r.error = a.error;
  AddCommon(r, "/ADMIN/USERS", "/ADMIN/USERS");
  r.tokens.Add("@@OldPhoneNumber@@", a.old_phone);
  r.tokens.Add("@@NewPhoneNumber@@", a.new_phone);
  r.tokens.Add("@@Alias@@", a.alias);
  r.tokens.Add("@@FullName@@", a.full_name);
  // The stored password is never put in the form. SaveUser reads two blank password fields as
  // "keep the old one", so the two places must change together.
  r.tokens.Add("@@Password@@", "");
  r.tokens.Add("@@DefaultMessageLimitPerDay@@", Num(static_cast<uint32_t>(d)));
  r.tokens.Add("@@DefaultMessageLimitPerMonth@@", Num(static_cast<uint32_t>(m)));
  r.tokens.Add("@@MessageLimitPerDay@@", Num(shown_day));
  r.tokens.Add("@@MessageLimitPerMonth@@", Num(shown_month));
  r.tokens.Add("@@CheckedIfMessageLimitDefault@@", use_default ? "CHECKED" : "");
  const bool stats = !a.old_phone.empty() && HasUsageFiles(a.old_phone);
  r.special = [&](const std::string& line, std::string& out, bool,
                  const std::vector<std::string>& lines, size_t* next) {
    // Handles one begin/end pair of marker lines, which are themselves dropped. When the block is
    // not kept, *next moves past the end marker: from 11, with the marker at index 14, it stops at
    // 15. If the end marker is absent, the rest of the template is skipped.
    auto block = [&](std::string_view begin, std::string_view end, bool keep) {
      if (FindNoCasePlain(line, end) != std::string_view::npos) return true;
      if (FindNoCasePlain(line, begin) == std::string_view::npos) return false;
      if (!keep) {
        while (*next < lines.size() && FindNoCasePlain(lines[(*next)++], end) == std::string_view::npos) {
        }
      }
      return true;
    };
    if (block("@@BeginIfMessageLimitEnabled@@", "@@EndIfMessageLimitEnabled@@", enabled)) return true;
    if (block("@@BeginIfUserStats@@", "@@EndIfUserStats@@", stats)) return true;
    if (FindNoCasePlain(line, "@@UserStatsEntry@@") != std::string_view::npos) {
      const std::string dir = SafeRelayUserDirectory(a.old_phone);
      if (a.old_phone.empty() || dir.empty()) return true;
      const int now = platform::LocalTimeNow().year;
      for (int year = 2000; year <= now; ++year) {
        std::string counters;
        // 1464 bytes are 366 counters of four bytes, the most UsageLines looks at for a leap year.
        // A year whose file can't be read is passed over.
        if (!platform::ReadWholeFile(dir + a.old_phone + "-" + Num(year) + ".QTA", counters, 1464)) {
          continue;
        }
        for (const std::string& text : UsageLines(year, counters)) {
          PageTokens t = r.tokens;
          t.Add("@@UserStatsEntry@@", text);
          out += ReplacePageTokens(line, t, r.limit);
        }
      }
      return true;
    }
    return false;
  };
  SendPage(req, kFolder, "NEWUSER.HTM", r, kNotFoundEmpty);
}

void EditFromRecord(const RelayRequest& req, unsigned first, const UserRecord& rec) {
  UserFields f = FieldsOf(rec);
  EditArgs a;
  a.first_index = first;
  a.old_phone = a.new_phone = f.phone;
  a.alias = f.alias;
  a.full_name = f.full_name;
  a.per_day = f.per_day;
  a.per_month = f.per_month;
  ShowEdit(req, a);
}

// Collects the values of a field that occurs several times, asking for occurrence 1, 2, 3 and so
// on until one is missing. An empty value is left out but does not end the search.
std::vector<std::string> FormValues(const RelayRequest& req, std::string_view name) {
  std::vector<std::string> out;
  for (int n = 1;; ++n) {
    std::string value;
    if (!ParsePostValueMulti(req.request, name, n, value, 250)) break;
    value = CutAtDash(value);
    if (!value.empty()) out.push_back(value);
  }
  return out;
}

// Deletes nothing: it repeats the chosen numbers in a confirmation page. The deletion happens when
// PostUsers gets ConfirmDeleteUser with the numbers under UsersToDelete.
void ShowDelete(const RelayRequest& req, unsigned first, const std::string& error) {
  PageRender r;
  r.error = error;
  AddCommon(r, "/ADMIN/USERS", "/ADMIN/USERS");
  r.tokens.Add("@@UserGroupTop@@", Num(first));
  const std::vector<std::string> users = FormValues(req, "DefinedUsers");
  r.special = [&](const std::string& line, std::string& out, bool crlf,
                  const std::vector<std::string>&, size_t*) {
    if (FindNoCasePlain(line, "@@UsersToDelete@@") == std::string_view::npos) return false;
    for (const std::string& u : users) {
      PageTokens t = r.tokens;
      t.Add("@@UsersToDelete@@", u);
      out += ReplacePageTokens(line, t, r.limit);
      if (crlf) out += "\r\n";
    }
    return true;
  };
  SendPage(req, kFolder, "DELUSER.HTM", r, kNotFoundEmpty);
}

// Removes the record first and the folder after it, so a failed record deletion leaves the user's
// files in place. An unknown number changes nothing.
void DeleteUserAndFiles(const std::string& phone) {
  UserRecord rec;
  if (!FindUser(phone, rec)) return;
  if (!DeleteUser(phone)) return;
  std::string dir = SafeRelayUserDirectory(phone);
  // Drops the trailing separator from the folder name. The empty check must stay in front, since
  // size() - 1 would wrap around on an empty string.
  if (!dir.empty()) DeleteDirectoryTree(dir.substr(0, dir.size() - 1));
}

// Creates a user when OldPhoneNumber is empty, else changes that user. All checks come before the
// store is written, and a failed one shows the form again with the entered values and a message.
void SaveUser(const RelayRequest& req, unsigned first, const std::string& password) {
  EditArgs a;
  a.first_index = first;
  std::string pw1, pw2;
  FormValue(req, "OldPhoneNumber", a.old_phone);
  FormValue(req, "NewPhoneNumber", a.new_phone);
  FormValue(req, "Alias", a.alias);
  FormValue(req, "Password", pw1);
  FormValue(req, "ConfirmPassword", pw2);
  FormValue(req, "FullName", a.full_name);
  // With the default box set, both limits stay 0, the value ShowEdit takes to mean the default.
  if (!FormButton(req, "MessageLimitDefault")) {
    std::string v;
    FormValue(req, "MessageLimitPerDay", v);
    a.per_day = static_cast<int32_t>(ParseLeadingNumber(v));
    FormValue(req, "MessageLimitPerMonth", v);
    a.per_month = static_cast<int32_t>(ParseLeadingNumber(v));
  }
  const bool existing = !a.old_phone.empty();
  UserRecord stored;
  const bool found_old = existing && FindUser(a.old_phone, stored);
  const std::string stored_alias = found_old ? FieldsOf(stored).alias : std::string();
  auto again = [&](std::string message) {
    a.error = std::move(message);
    ShowEdit(req, a);
  };
  if (a.new_phone.empty() || a.alias.empty()) return again("Phone number and alias names are required");
  if (!EqualsNoCase(pw1, pw2)) return again("Password fields do not match");
  // A value as long as its field is refused too, so at least one byte of the field is left over.
  if (a.new_phone.size() >= kUserPhoneWidth || a.alias.size() >= kUserAliasWidth ||
      pw1.size() >= kUserPasswordWidth) {
    return again("Phone number, alias and password may hold at most 50 characters");
  }
  UserRecord other;
  // An existing user may keep the number or change just its case; otherwise the new number must
  // not belong to a record yet.
  if ((!existing || !EqualsNoCase(a.old_phone, a.new_phone)) && FindUser(a.new_phone, other)) {
    return again("Phone number already defined");
  }
  // The alias is looked up only if it is new or differs from the stored one by more than case. A
  // hit on the user being edited is no conflict.
  if (!existing || !EqualsNoCase(a.alias, stored_alias)) {
    std::string owner = FindAliasOwner(a.alias);
    if (!owner.empty() && !(existing && EqualsNoCase(owner, a.old_phone))) {
      return again("Alias " + a.alias + " already in use by " + owner);
    }
  }
  if (existing && !CheckExtraPassword(req, false, password)) return;
  UserRecord rec = stored;  // keeps IMSI, version marker and the stored password
  // Without a stored record there is nothing to keep, so the bytes that the copy below does not
  // reach must start as zero.
  if (!found_old) rec.fill(0);
  UserRecord built;
  BuildUserRecord(built.data(), a.new_phone, a.alias, pw1, a.full_name, a.per_day, a.per_month);
  // Copies from the start of the record through the four bytes of the monthly limit; what follows
  // keeps its value from rec.
  std::memcpy(rec.data(), built.data(), kUserLimitPerMonth + 4);
  // The copy above has just overwritten the password field with a blank, so the stored password is
  // put back afterwards. Moving this before the copy would lose it.
  if (found_old && pw1.empty() && pw2.empty()) {
    SetText(rec.data(), kUserPassword, kUserPasswordWidth, FieldsOf(stored).password);
  }
  // The old number is passed only if its record was found; if it has vanished meanwhile, the user
  // is saved as a new one.
  if (!SaveAccount(found_old ? a.old_phone : std::string(), rec)) {
    return again("Unable to save the user; nothing was changed");
  }
  // Runs only after a successful save. A change in case alone leaves the folder where it is.
  if (found_old && !EqualsNoCase(a.old_phone, a.new_phone)) {
    std::string dir = SafeRelayUserDirectory(a.old_phone);
    if (!dir.empty()) DeleteDirectoryTree(dir.substr(0, dir.size() - 1));
  }
  ShowUsers(req, first, a.new_phone, "");
}

// Tests the buttons in a fixed order and acts on the first match; a post that matches none shows
// the list again. The password is the one CheckAdminAccess filled in, passed on for the extra
// check before editing, saving an existing user or deleting.
void PostUsers(const RelayRequest& req, const std::string& password) {
  DebugLog("ProcessAdminRequestPostUsers", "Debug");
  std::string v;
  unsigned first = 0;
  // UserGroup carries a group's start position, the number ShowUsers wrote into its options.
  if (FormValue(req, "UserGroup", v)) first = static_cast<unsigned>(ParseLeadingNumber(v));
  if (FormButton(req, "ConfirmDeleteUser")) {
    if (!CheckExtraPassword(req, true, password)) return;
    for (const std::string& phone : FormValues(req, "UsersToDelete")) DeleteUserAndFiles(phone);
    ShowUsers(req, first, "", "");
    DebugLog("ProcessAdminRequestPostUsers", "Deleted users");
    return;
  }
  if (FormButton(req, "DeleteUser")) {
    if (!CheckExtraPassword(req, true, password)) return;
    return ShowDelete(req, first, "");
  }
  if (FormButton(req, "EditUserCancel")) {
    FormValue(req, "OldPhoneNumber", v);
    return ShowUsers(req, first, v, "");
  }
  if (FormButton(req, "SaveUser")) return SaveUser(req, first, password);
  if (FormButton(req, "DefinedUsers") && FormButton(req, "EditUser")) {
    if (!CheckExtraPassword(req, false, password)) return;
    FormValue(req, "DefinedUsers", v);
    UserRecord rec;
    // If the user is gone by now, control falls through the remaining tests and normally ends at
    // the plain list.
    if (FindUser(CutAtDash(v), rec)) return EditFromRecord(req, first, rec);
  }
  if (FormButton(req, "FindUser") && FormButton(req, "FindUserText")) {
    FormValue(req, "FindUserText", v);
    UserRecord rec;
    std::string owner;
    // The text is tried as a phone number first, then as an alias. An alias gives only its owner's
    // number, so a second FindUser has to load the record.
    if (FindUser(v, rec) || (!(owner = FindAliasOwner(v)).empty() && FindUser(owner, rec))) {
      return EditFromRecord(req, first, rec);
    }
    return ShowUsers(req, first, "", "User " + v + " not found");
  }
  if (FormButton(req, "CreateUser")) {
    EditArgs a;
    a.first_index = first;
    return ShowEdit(req, a);
  }
  ShowUsers(req, first, "", "");
}

// Only "Users" leads on to another page; a missing or unknown option shows the index again.
void PostIndex(const RelayRequest& req) {
  DebugLog("ProcessAdminRequestPostIndex", "Debug");
  std::string select, option;
  if (FormButton(req, "AdminSelectOption")) {
    FormValue(req, "AdminSelectOption", select);
    DebugLogF("ProcessAdminRequestPostIndex", "AdminSelectOption=%s", select.c_str());
    if (FormValue(req, "AdminOption", option)) {
      DebugLogF("ProcessAdminRequestPostIndex", "AdminOption=%s", option.c_str());
    }
  } else {
    FormValue(req, "AdminOption", option);
  }
  if (EqualsNoCase(option, "Users")) return ShowUsers(req, 0, "", "");
  // The relay has no page for changing the administrator password: nothing is answered.
  if (EqualsNoCase(option, "ChgPass")) return;
  ShowAdminIndexPage(req);
}

}  // namespace

// Turns one year's counters, one per day from January 1, into a line for each day with messages
// and a total after each month that has some. Days and months without messages give no line.
std::vector<std::string> UsageLines(int year, std::string_view counters) {
  // Reads a four-byte counter with the lowest byte first, whatever the machine's byte order. Days
  // beyond the end of the data count as 0, so a short file is accepted.
  auto count = [&](int day) -> uint32_t {
    size_t at = static_cast<size_t>(day) * 4;
    if (at + 4 > counters.size()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(counters.data() + at);
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  };
  // Day numbers at which the months end in a common year, each one past the month's last day
  // counted from 0. In leap years all ends from February on move by one.
  static const int kEnds[] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
  const bool leap = year % 4 == 0;
  std::vector<std::string> lines;
  int day = 0;
  char text[128];
  for (int month = 0; month < 12; ++month) {
    const int end = kEnds[month] + (leap && month >= 1 ? 1 : 0);
    uint32_t sum = 0;
    // day runs on through the whole year while first marks the month's start. Day 59 is February
    // 29 in 2024 (59 - 31 + 1 = 29) but March 1 in 2023, where March starts at 59.
    for (int first = day; day < end; ++day) {
      uint32_t n = count(day);
      if (n == 0) continue;
      sum += n;
      std::snprintf(text, sizeof text, "%s %u, %d -- %u messages", kMonths[month],
                    static_cast<unsigned>(day - first + 1), year, n);
      lines.push_back(text);
    }
    if (sum != 0) {
      std::snprintf(text, sizeof text, "TOTAL - %s %d -- %u messages", kMonths[month], year, sum);
      lines.push_back(text);
    }
  }
  return lines;
}

// Since the number becomes part of a path that is also used for deleting whole folders, one that
// is empty or holds "..", a slash, a backslash or a control character gives an empty result.
// Callers must take that as "no folder".
std::string SafeRelayUserDirectory(std::string_view phone) {
  if (phone.empty() || phone.find("..") != std::string_view::npos ||
      phone.find_first_of("/\\") != std::string_view::npos) {
    return {};
  }
  for (char c : phone) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return {};
  }
  return GetRelayUserDirectory(phone);
}

unsigned LastUserListReadsForTests() {
  return g_last_reads.load();
}

// Nothing is served before CheckAdminAccess has passed. Targets other than the two page addresses
// are looked up as static files in the same template folder.
void ProcessAdminRequest(RelayRequest& req) {
  std::string password;
  if (!CheckAdminAccess(req, &password)) return;
  const bool post = req.post;
  // The blank that ends the target in an HTTP request line is part of the compared text, so a
  // longer path does not pass for a shorter one.
  if (TargetIs(req, "/ADMIN/USERS ") || TargetIs(req, "/ADMIN/USERS/ ")) {
    if (post) return PostUsers(req, password);
    return ShowUsers(req, 0, "", "");
  }
  if (TargetIs(req, "/ADMIN ") || TargetIs(req, "/ADMIN/ ")) {
    if (post) return PostIndex(req);
    return ShowAdminIndexPage(req);
  }
  SendStaticFile(req, kFolder, "ProcessAdminRequest");
}

}  // namespace relay_pages
