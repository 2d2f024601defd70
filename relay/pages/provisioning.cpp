// Provisioning of relay phone users by scripts, one HTTP request per change.
#include "relay/pages/provisioning.h"

#include "http/http_message.h"
#include "relay/pages/admin_pages.h"
#include "relay/pages/page_store.h"
#include "relay/pages/page_templates.h"
#include "runtime/directory_tree.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace relay_pages {
namespace {

using namespace relay_accounts;

// Turns one provisioning request into one change of the user store. The parameters are read by
// GetUrlParameter, which finds the place of a value and leaves cutting and decoding it to Decode;
// the user pages call it too. AdminAction then picks adding, modifying or deleting, and a check
// that fails replies with its reason and ends the request, so the store is changed after the
// checks of that action have passed.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stops at "?", "&", the end of text or size decoded characters; in the request line a blank ends
// the value too, because the HTTP version follows it. There "a+b%2B" gives "a b+", while the body
// keeps "a+b" as it is.
std::string Decode(std::string_view text, size_t from, size_t size, bool request_line) {
  std::string out;
  size_t i = from;
  while (i < text.size() && out.size() < size) {
    char c = text[i];
    if (c == '?' || c == '&' || (request_line && c == ' ')) break;
    // A "%" without two hex digits behind it stands for itself: "5%" stays "5%". The length test
    // comes first, so the digits are not read past the end.
    if (c == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      // "%26" gives 2 * 16 + 6 = 38, an "&" that goes straight to out and so does not end the
      // value.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 3;
      continue;
    }
    out += (request_line && c == '+') ? ' ' : c;
    ++i;
  }
  while (!out.empty() && static_cast<unsigned char>(out.back()) <= 0x20) out.pop_back();
  return out;
}

// Errors have status 200 as well; a script tells them apart by the first line of the body. An
// empty reason means success.
void Reply(const RelayRequest& req, std::string_view reason) {
  std::string out =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nExpires: Tue, 01 Jan 1980 1:00:00 "
      "GMT\r\nCache-Control: no-cache\r\n\r\n";
  if (reason.empty()) {
    out += "OK\r\n";
  } else {
    out += "ERROR\r\n";
    out += reason;
    out += "\r\n";
  }
  SendData(req.sock, req.session, out);
}

// A value as long as its field is refused already, which leaves at least one byte of each width
// unused.
bool Fits(const std::string& phone, const std::string& name, const std::string& password,
          const std::string& full_name) {
  return phone.size() < kUserPhoneWidth && name.size() < kUserAliasWidth &&
         password.size() < kUserPasswordWidth && full_name.size() < kUserFullNameWidth;
}

}  // namespace

bool GetUrlParameter(std::string_view request, std::string_view name, std::string& out,
                     size_t size) {
  // Cleared before the search, so callers that ignore the result, as ProcessProvisionRequest does,
  // see a missing parameter as empty.
  out.clear();
  if (size > 1000) size = 1000;
  const std::string key = std::string(name) + "=";
  size_t line_end = 0;
  while (line_end < request.size() && static_cast<unsigned char>(request[line_end]) >= 0x20) {
    ++line_end;
  }
  std::string_view line = request.substr(0, line_end);
  // A refused hit does not end the search, since one name can end another: "Name=" in
  // "?FullName=A&Name=B" is first found behind the "l" of "FullName", then behind the "&", where
  // it counts.
  for (size_t at = FindNoCasePlain(line, key); at != std::string_view::npos;
       at = FindNoCasePlain(line, key, at + 1)) {
    char before = at == 0 ? '\0' : line[at - 1];
    if (at == 0 || before == '/' || before == '\\' || before == '?' || before == '&') {
      out = Decode(line, at + key.size(), size, true);
      return true;
    }
  }
  size_t blank = request.find("\r\n\r\n");
  size_t body_at = blank == std::string_view::npos ? std::string_view::npos : blank + 4;
  if (body_at == std::string_view::npos) {
    blank = request.find("\n\n");
    if (blank != std::string_view::npos) body_at = blank + 2;
  }
  if (body_at == std::string_view::npos) return false;
  std::string_view body = request.substr(body_at);
  size_t at = FindNoCasePlain(body, key);
  if (at == std::string_view::npos) return false;
  out = Decode(body, at + key.size(), size, false);
  return true;
}

void ProcessProvisionRequest(RelayRequest& req) {
  std::string password;
  if (!CheckAdminAccess(req, &password)) return;
  std::string action, phone, name, user_password, full_name, per_day, per_month;
  const std::string& r = req.request;
  GetUrlParameter(r, "AdminAction", action, 101);
  GetUrlParameter(r, "PhoneNumber", phone, 101);
  GetUrlParameter(r, "Name", name, 101);
  GetUrlParameter(r, "Password", user_password, 101);
  GetUrlParameter(r, "FullName", full_name, 101);
  GetUrlParameter(r, "MaxMsgsPerDay", per_day, 1000);
  GetUrlParameter(r, "MaxMsgsPerMonth", per_month, 1000);
  // Built from the request alone, for Modify too: nothing is taken over from the stored record. It
  // runs after Fits has accepted the lengths.
  auto build = [&] {
    UserRecord rec;
    BuildUserRecord(rec.data(), phone, name, user_password, full_name,
                    static_cast<int32_t>(ParseLeadingNumber(per_day)),
                    static_cast<int32_t>(ParseLeadingNumber(per_month)));
    return rec;
  };
  UserRecord found;
  if (EqualsNoCase(action, "Add")) {
    if (phone.empty()) return Reply(req, "No PhoneNumber specified");
    if (!Fits(phone, name, user_password, full_name)) return Reply(req, "Field too long");
    if (FindUser(phone, found)) return Reply(req, "PhoneNumber " + phone + " already defined");
    if (!name.empty() && !FindAliasOwner(name).empty()) {
      return Reply(req, "Name " + name + " already defined");
    }
    // The record carries its alias: one store call, no moment with half an account.
    if (!StoreUser(build())) return Reply(req, "Error adding user");
    return Reply(req, "");
  }
  if (EqualsNoCase(action, "Modify")) {
    if (phone.empty()) return Reply(req, "No PhoneNumber specified");
    if (!CheckExtraPassword(req, false, password)) return;
    if (!Fits(phone, name, user_password, full_name)) return Reply(req, "Field too long");
    if (!name.empty()) {
      std::string owner = FindAliasOwner(name);
      // The owner is a phone number, so a user who keeps the present name does not collide with
      // himself.
      if (!owner.empty() && !EqualsNoCase(owner, phone)) {
        return Reply(req, "Name " + name + " already defined");
      }
    }
    if (!StoreUser(build())) return Reply(req, "Error modifying user");
    return Reply(req, "");
  }
  if (EqualsNoCase(action, "Delete")) {
    if (!CheckExtraPassword(req, true, password)) return;
    if (phone.empty()) return Reply(req, "No PhoneNumber specified");
    if (!FindUser(phone, found)) return Reply(req, "User " + phone + " not found");
    if (!DeleteUser(phone)) return Reply(req, "Error deleting user");
    std::string dir = SafeRelayUserDirectory(phone);
    // The directory goes after the account, so a failed DeleteUser leaves it in place. An empty
    // dir must not get here: size() - 1 would wrap around and the tree call would get an empty
    // path.
    if (!dir.empty()) DeleteDirectoryTree(dir.substr(0, dir.size() - 1));
    return Reply(req, "");
  }
  Reply(req, "Unsupported request");
}

}  // namespace relay_pages
