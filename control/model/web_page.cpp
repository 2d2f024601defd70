#include "control/model/web_page.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "control/model/control_text.h"
#include "control/model/progress_runner.h"
#include "net/bind_address.h"
#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "quendal/user_store.h"
#include "runtime/debug_log.h"
#include "text/password_scrambler.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/value_rules.h"

namespace control {

namespace {

constexpr const char* kSection = "PARLEN";
constexpr const char* kListSection = "IPRestrictions";
constexpr size_t kValueSize = 500;  // values: at most 499 characters
constexpr size_t kEntrySize = 150;  // list entries and the address: at most 149

// The pattern reader shared by both normalisers; wildcards only when allowed.
bool NormalizeAddressText(std::string& text, bool wildcards) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.pop_back();
  size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  int64_t parts[4] = {0, 0, 0, 0};
  // A part with more digits than 32 bits hold is no address, even when a "*" follows.
  bool overflow = false;
  int part = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c >= '0' && c <= '9') {
      if (parts[part] > UINT32_MAX || parts[part] < -static_cast<int64_t>(UINT32_MAX)) {
        overflow = true;
        continue;
      }
      parts[part] = parts[part] * 10 + (c - '0');
    } else if (c == '*' && wildcards) {
      // After digits too: "12*" is the wildcard.
      parts[part] = -1;
    } else if (c == '.') {
      if (++part == 4) return false;
    } else {
      return false;
    }
  }
  if (overflow) return false;
  std::string canonical;
  for (int i = 0; i < 4; ++i) {
    if (parts[i] == -1 && wildcards) {
      canonical += "*";
    } else if (parts[i] < 0 || parts[i] > 255) {
      return false;
    } else {
      canonical += std::to_string(parts[i]);
    }
    if (i < 3) canonical += ".";
  }
  text = canonical;
  return true;
}

// A port field as the gateway reads it: leading digits, 0 for empty or other text.
uint32_t PortValue(const std::string& text) {
  return ParseLeadingNumber(text);
}

std::string PortText(uint32_t value) {
  return value == 0 ? std::string() : std::to_string(value);
}

std::optional<std::string> PositiveOrDelete(uint32_t value) {
  if (value == 0) return std::nullopt;
  return std::to_string(value);
}

std::optional<std::string> TextOrDelete(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::string YesNo(bool on) {
  return on ? "Yes" : "No";
}

bool ListHolds(const std::vector<std::string>& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return EqualsNoCase(entry, text); });
}

std::string ListKey(WebPage::List which, int number) {
  return (which == WebPage::kAllowed ? "Allowed" : "Blocked") + std::to_string(number);
}

// The first IPv4 address host resolves to, dotted; empty when it does not resolve.
std::string ResolveHostName(const std::string& host) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    DebugLogF("Parlen", "Web page: host name %s not resolved: %s", host.c_str(), gai_strerror(rc));
    return "";
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr, text,
            sizeof text);
  freeaddrinfo(res);
  return text;
}

}  // namespace

bool NormalizeIPAddressPattern(std::string& text) {
  return NormalizeAddressText(text, true);
}

bool NormalizeIPAddress(std::string& text) {
  return NormalizeAddressText(text, false);
}

WebPage::WebPage(const ProgramSetup& setup)
    : setup_(setup),
      parlen_ini_(setup.parlen_ini.empty() ? GetProgramDataDirectory() + "PARLEN.INI"
                                           : setup.parlen_ini) {}

void WebPage::Create() {
  initialising_ = true;
  auto get = [&](const char* key, const char* def) {
    return quendal::IniGetString(parlen_ini_, kSection, key, def, kValueSize);
  };
  const bool cert = CertificatePresent();
  ssl_web_shown_ = cert;

  // Without a certificate the SSL port counts as 0 even if one is saved, and Apply then deletes
  // WebPortSSL.
  const uint32_t ssl_web = cert ? PortValue(get("WebPortSSL", "")) : 0;
  fields_[kWebPortSsl] = PortText(ssl_web);
  // A sentinel default tells a missing WebPort from one written empty.
  const std::string web = get("WebPort", "\x01");
  // A missing WebPort means the default 8800, unless an SSL port is set, which leaves the plain
  // port off. A key written empty gives 0 and so an empty field.
  if (web == "\x01")
    fields_[kWebPort] = ssl_web != 0 ? "" : "8800";
  else
    fields_[kWebPort] = PortText(PortValue(web));
  if (!fields_[kWebPort].empty() && cert)
    boxes_[kSslRedirect] = IsYesValue(get("SSLRedirect", "No"));

  boxes_[kWebAuth] = IsYesValue(get("WebAuth", "No"));
  boxes_[kWebMenu] = IsYesValue(get("WebMenu", "Yes"));

  fields_[kSmppPort] = PortText(PortValue(get("SMPPPort", "")));
  if (setup_.ssl_available) fields_[kSmppPortSsl] = PortText(PortValue(get("SMPPPortSSL", "")));
  boxes_[kSmppEnable] = !fields_[kSmppPort].empty() || !fields_[kSmppPortSsl].empty();
  smpp_ssl_enabled_ = boxes_[kSmppEnable];

  for (List which : {kAllowed, kBlocked}) {
    std::vector<std::string>& entries = lists_[which];
    entries.clear();
    int missing = 0;
    // missing counts the empty numbers in all and is not reset by an entry: with Allowed1 empty,
    // Allowed2 set and Allowed3 empty it stands at 2.
    for (int n = 1; missing < kListGapLimit; ++n) {
      std::string value =
          quendal::IniGetString(parlen_ini_, kListSection, ListKey(which, n), "", kEntrySize);
      if (value.empty()) {
        ++missing;
        continue;
      }
      entries.push_back(value);
    }
    // AddToList finds its place with upper_bound and this same comparison, which needs a sorted
    // list.
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const std::string& a, const std::string& b) { return CompareForSort(a, b) < 0; });
  }

  addresses_ = {kAllAvailable};
  for (std::string& address : HostAddresses()) addresses_.push_back(std::move(address));
  stored_ip_address_ = quendal::IniGetString(parlen_ini_, kSection, "IPAddress", "", kEntrySize);
  address_index_ = 0;
  // Slot 0 is the all-addresses choice, so the search starts at 1. A stored address that is not
  // among the host's leaves index 0.
  for (size_t i = 1; i < addresses_.size(); ++i)
    if (EqualsNoCase(addresses_[i], stored_ip_address_)) {
      address_index_ = i;
      break;
    }

  const std::string admin_user = get("AdminUser", "");
  boxes_[kAdminEnable] = !admin_user.empty();
  if (boxes_[kAdminEnable]) {
    fields_[kAdminUser] = admin_user;
    fields_[kAdminPassword] =
        UnscramblePassword(GetPasswordScramblerKey(), get("AdminPassword", ""));
    fields_[kAdminIpList] = get("AdminIPAddressList", "");
  }
  initialising_ = false;
  Changed();
}

void WebPage::Activated() {
  // Works one way only: a certificate that appears later brings up the SSL controls, and one that
  // goes away does not hide them.
  if (ssl_web_shown_ || !CertificatePresent()) return;
  ssl_web_shown_ = true;
  Changed();
}

bool WebPage::visible(Control control) const {
  switch (control) {
    case kWebPortSsl:
    case kSslRedirect:
      return ssl_web_shown_;
    case kSmppPortSsl:
      return setup_.ssl_available;
    default:
      return control < kControlCount;
  }
}

bool WebPage::enabled(Control control) const {
  switch (control) {
    case kSmppPort:
      return boxes_[kSmppEnable];
    case kSmppPortSsl:
      return smpp_ssl_enabled_;
    case kAdminUser:
    case kAdminPassword:
    case kAdminIpList:
      return boxes_[kAdminEnable];
    default:
      return visible(control);
  }
}

std::string& WebPage::Field(Control control) {
  return fields_[control < kControlCount ? control : kWebPort];
}

bool& WebPage::Box(Control control) {
  return boxes_[control < kControlCount ? control : kWebAuth];
}

const std::string& WebPage::text(Control control) const {
  return fields_[control < kControlCount ? control : kWebPort];
}

void WebPage::SetText(Control control, const std::string& value) {
  std::string& field = Field(control);
  // Equal text returns early, so a window that writes a field back from on_refresh neither marks
  // the sheet nor starts another round.
  if (field == value) return;
  field = value;
  // The list entry fields are scratch text: only what Add puts in a list counts as a change.
  if (control != kAllowedEntry && control != kBlockedEntry && !initialising_) MarkChanged();
  Changed();
}

bool WebPage::checked(Control control) const {
  return boxes_[control < kControlCount ? control : kWebAuth];
}

void WebPage::SetChecked(Control control, bool on) {
  bool& box = Box(control);
  if (box == on) return;
  box = on;
  // The SSL SMPP port needs the server certificate; without one it keeps its creation state.
  if (control == kSmppEnable && CertificatePresent()) smpp_ssl_enabled_ = on;
  if (!initialising_) MarkChanged();
  Changed();
}

void WebPage::SelectAddress(size_t index) {
  if (index >= addresses_.size() || index == address_index_) return;
  address_index_ = index;
  // The first choice is saved as no address, so it equals an empty stored value. Picking the saved
  // address again adds no mark, but does not take back an earlier one.
  const std::string chosen = index == 0 ? std::string() : addresses_[index];
  if (!initialising_ && !EqualsNoCase(chosen, stored_ip_address_)) MarkChanged();
  Changed();
}

void WebPage::AddToList(List which) {
  const Control entry_field = which == kAllowed ? kAllowedEntry : kBlockedEntry;
  std::vector<std::string>& entries = lists_[which];
  std::string candidate = fields_[entry_field];
  auto clear = [&] {
    fields_[entry_field].clear();
    Changed();
  };
  if (candidate.empty() || ListHolds(entries, candidate)) return clear();
  // Whatever is not an address pattern is taken as a host name. The lookup can block, so it goes
  // through the progress runner; address is read right after, so Run must not return before the
  // lookup is done.
  if (!NormalizeIPAddressPattern(candidate)) {
    std::string address;
    ProgramProgressRunner().Run("Resolving host name " + candidate,
                                [&] { address = ResolveHostName(candidate); });
    Prompter& prompter = sheet() ? sheet()->prompter() : ProgramPrompter();
    if (address.empty()) {
      prompter.Ask(Printf("Host name %s not resolved", candidate.c_str()), PromptButtons::kOk,
                   PromptIcon::kError);
      // The field keeps its text here, and also when the question below is not answered Yes, so
      // that it can be corrected.
      return;
    }
    const std::string question =
        Printf("Host name %s resolves to IP address %s.\r\nAdd to %s list?", candidate.c_str(),
               address.c_str(), which == kAllowed ? "allowed" : "blocked");
    if (prompter.Ask(question, PromptButtons::kYesNo, PromptIcon::kQuestion) != PromptAnswer::kYes)
      return;
    candidate = address;
  }
  if (ListHolds(entries, candidate)) return clear();
  auto at = std::upper_bound(
      entries.begin(), entries.end(), candidate,
      [](const std::string& a, const std::string& b) { return CompareForSort(a, b) < 0; });
  entries.insert(at, candidate);
  MarkChanged();
  clear();
}

size_t WebPage::RemoveFromList(List which, size_t index) {
  std::vector<std::string>& entries = lists_[which];
  if (index >= entries.size()) return std::string::npos;
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
  MarkChanged();
  Changed();
  if (entries.empty()) return std::string::npos;
  // The result is the row to select next, the one above: removing 3 gives 2, removing 0 gives 0.
  // npos means that no row was removed or none is left.
  return index == 0 ? 0 : index - 1;
}

// Returns false so that Apply can return the call itself. focus_ is set before the prompt, while
// on_focus runs once the prompt has been answered.
bool WebPage::Refuse(const std::string& message, Control control) {
  focus_ = control;
  Prompter& prompter = sheet() ? sheet()->prompter() : ProgramPrompter();
  prompter.Ask(message, PromptButtons::kOk, PromptIcon::kError);
  if (on_focus) on_focus(control);
  Changed();
  return false;
}

bool WebPage::Apply(SettingsBatch& batch) {
  focus_ = kControlCount;
  const bool cert = CertificatePresent();
  const uint32_t web = PortValue(fields_[kWebPort]);
  const uint32_t web_ssl = cert ? PortValue(fields_[kWebPortSsl]) : 0;
  // Must come before the uniqueness tests: with both at 0 the equality below would report a clash
  // between two ports that are off.
  if (web == 0 && web_ssl == 0)
    return Refuse("A port number is required to enable the web interface", kWebPort);
  const uint32_t smpp = PortValue(fields_[kSmppPort]);
  const uint32_t smpp_ssl = PortValue(fields_[kSmppPortSsl]);
  const char* kUnique = "Port numbers must be unique";
  if (web == web_ssl) return Refuse(kUnique, kWebPortSsl);
  if (smpp != 0 && (smpp == web || smpp == web_ssl)) return Refuse(kUnique, kSmppPort);
  if (smpp_ssl != 0 && (smpp_ssl == web || smpp_ssl == web_ssl || smpp_ssl == smpp))
    return Refuse(kUnique, kSmppPortSsl);
  if (boxes_[kWebAuth]) {
    UserStoreHandle* store = nullptr;
    int accounts = 0;
    // If the store cannot be opened, accounts stays 0 and Apply refuses as if there were no users.
    if (SMSOpenUserFile(&store, kUserStoreRead)) {
      accounts = SMSGetRecordCount(store);
      SMSCloseUserFile(store);
    }
    if (accounts <= 0)
      return Refuse(
          "No SMS Users are defined.  To enable authentication for the web interface, please "
          "define a user account on the SMS Users dialog.",
          kWebAuth);
  }

  // nullopt deletes a key while an empty string writes it with no value; WebPort relies on that
  // difference.
  auto set = [&](const char* key, std::optional<std::string> value) {
    batch.Set(parlen_ini_, kSection, key, std::move(value));
  };
  set("WebAuth", YesNo(boxes_[kWebAuth]));
  set("WebMenu", YesNo(boxes_[kWebMenu]));
  // The plain web port stays as an empty key when off, so the default 8800 does not return.
  set("WebPort", PortText(web));
  set("WebPortSSL", PositiveOrDelete(web_ssl));
  set("SSLRedirect", boxes_[kSslRedirect] && cert && web_ssl != 0
                         ? std::optional<std::string>("Yes")
                         : std::nullopt);
  set("IPAddress",
      address_index_ == 0 ? std::nullopt : std::optional<std::string>(addresses_[address_index_]));
  set("SMPPPort", boxes_[kSmppEnable] ? PositiveOrDelete(smpp) : std::nullopt);
  set("SMPPPortSSL",
      setup_.ssl_available && boxes_[kSmppEnable] ? PositiveOrDelete(smpp_ssl) : std::nullopt);

  for (List which : {kAllowed, kBlocked}) {
    // Old keys are deleted before the new ones are set, so a shorter list leaves nothing behind:
    // with three saved and one left, Allowed1 to Allowed3 are deleted and Allowed1 is set again.
    // The other order would delete the new entries.
    int missing = 0;
    for (int n = 1; missing < kListGapLimit; ++n) {
      const std::string key = ListKey(which, n);
      // The sentinel tells an absent key from an empty one, so empty keys are deleted too and only
      // absent ones count towards the limit.
      if (quendal::IniGetString(parlen_ini_, kListSection, key, "\x01") == "\x01")
        ++missing;
      else
        batch.Set(parlen_ini_, kListSection, key, std::nullopt);
    }
  }
  for (List which : {kAllowed, kBlocked})
    for (size_t i = 0; i < lists_[which].size(); ++i)
      if (!lists_[which][i].empty())
        batch.Set(parlen_ini_, kListSection, ListKey(which, static_cast<int>(i) + 1),
                  lists_[which][i]);

  // Deleting AdminUser is what records the box as off, since Create goes by that key alone. An
  // empty user name with the box on ends the same way.
  if (boxes_[kAdminEnable]) {
    set("AdminUser", TextOrDelete(fields_[kAdminUser]));
    set("AdminPassword",
        TextOrDelete(ScramblePassword(GetPasswordScramblerKey(), fields_[kAdminPassword])));
    set("AdminIPAddressList", TextOrDelete(fields_[kAdminIpList]));
  } else {
    set("AdminUser", std::nullopt);
    set("AdminPassword", std::nullopt);
  }
  return true;
}

void WebPage::Changed() {
  if (on_refresh) on_refresh();
}

}  // namespace control
