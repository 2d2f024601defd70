// Recipient routing of the relay: the decision per recipient and the outbound routing table.
#include "relay/core/recipient_routing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "http/http_client.h"
#include "http/request_parameters.h"
#include "platform/clock.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_settings.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_directories.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

constexpr char kTag[] = "MMSRoutingCallback";
constexpr char kTableTag[] = "CheckOutboundRouting";
constexpr size_t kMaxUrl = 32768;
constexpr size_t kMaxCallbackRoute = 1023;
constexpr size_t kMaxCompared = 250;
constexpr size_t kMaxDefaultRoute = 50;
constexpr size_t kMaxLine = 8192;
constexpr int kCallbackSeconds = 20;
constexpr std::string_view kType = "/TYPE=";

// The outbound routing table: an immutable snapshot. A reload builds a new one and swaps the
// pointer under the lock; a scan holds its own reference, so no scan meets a freed table.
struct OutboundRoute {
  // The key of one line in the ini section; patterns holds its comma-separated value.
  std::string name;
  std::vector<std::string> patterns;
};
struct RoutingTable {
  std::vector<OutboundRoute> routes;
  timespec mtime{};
};

// Guards g_table, g_last_check_ms and g_checked. The interval is atomic because it is set outside
// the lock.
std::mutex g_table_lock;
std::shared_ptr<const RoutingTable> g_table;
uint64_t g_last_check_ms = 0;
bool g_checked = false;
std::atomic<int> g_check_seconds{15};

// Stays 0 until RefreshRelayUserCount has run, and while it is 0 IsLocalUser finds nobody.
std::atomic<int> g_user_count{0};
// When set, replaces the SQL plug-in for the lookup and keeps RefreshRelayUserCount from changing
// the count.
int (*g_user_lookup_for_tests)(const char*) = nullptr;

// Guards g_profile, a cache of a single entry.
std::mutex g_profile_lock;
struct CachedProfile {
  bool valid = false;
  std::string section, key, def, file, value;
};
CachedProfile g_profile;

std::string BareAddress(std::string_view recipient) {
  // Without the suffix find gives npos and the whole text is returned; "123/TYPE=PLMN" gives
  // "123".
  return std::string(recipient.substr(0, recipient.find(kType)));
}

// A route or account name that may name a directory below VASPIN or VASPOUT: no path
// separators, no "..", not hidden.
bool IsSafeDirectoryName(std::string_view name) {
  // An empty name is refused because the path built from it would point at the parent folder.
  if (name.empty() || name.size() > 250 || name[0] == '.') return false;
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return name.find("..") == std::string_view::npos;
}

bool SameTime(const timespec& a, const timespec& b) {
  // Tested for equality, not for being later, so putting back an older ini file is noticed as
  // well.
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::shared_ptr<const RoutingTable> LoadTable(const timespec& mtime) {
  auto table = std::make_shared<RoutingTable>();
  table->mtime = mtime;
  for (auto& [name, value] : TolvexIniGetSection("Outbound MMS Routing")) {
    OutboundRoute route;
    route.name = name;
    std::string_view list = std::string_view(value).substr(0, kMaxLine);
    size_t pos = 0;
    // The "<=" gives an empty list or a trailing comma one last empty piece, which the test below
    // drops; after it pos is size + 1 and the loop ends. "44, ,1" gives "44" and "1".
    // CheckOutboundRouting relies on no pattern being empty.
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      if (comma == std::string_view::npos) comma = list.size();
      std::string_view pattern = list.substr(pos, comma - pos);
      while (!pattern.empty() && pattern.front() == ' ') pattern.remove_prefix(1);
      while (!pattern.empty() && pattern.back() == ' ') pattern.remove_suffix(1);
      if (!pattern.empty()) route.patterns.emplace_back(pattern);
      pos = comma + 1;
    }
    table->routes.push_back(std::move(route));
  }
  return table;
}

// The table in force, reloaded when TOLVEX.INI changed and the check interval passed.
std::shared_ptr<const RoutingTable> CurrentTable() {
  std::lock_guard<std::mutex> lock(g_table_lock);
  const uint64_t now = platform::SteadyMillis();
  // A negative setting is raised to 0 before the cast, which would otherwise make it a huge
  // interval. 0 means the file time is looked at on every call.
  const uint64_t interval = static_cast<uint64_t>(std::max(g_check_seconds.load(), 0)) * 1000;
  if (!g_table || !g_checked || interval == 0 || now - g_last_check_ms > interval) {
    g_checked = true;
    // Noted even if the stat fails, so a missing file is not looked for again before the interval
    // is over.
    g_last_check_ms = now;
    struct stat st {};
    // The time is taken before the section is read: a write in between shows as a later
    // time at the next check, which reads the table again.
    if (::stat(TolvexIniGetFilename().c_str(), &st) == 0 &&
        (!g_table || !SameTime(g_table->mtime, st.st_mtim))) {
      WriteConsoleLine(STDERR_FILENO, "Reloading Outbound MMS Routing Table\r\n");
      g_table = LoadTable(st.st_mtim);
    } else if (!g_table) {
      // Gives scans a table without routes instead of a null pointer. When a stat fails later on,
      // the table already loaded stays in force.
      g_table = std::make_shared<RoutingTable>();
    }
  }
  return g_table;
}

// Compares whole pieces between colons, so "Mail" is not found in "Mail2:Other".
bool ContainsRoute(std::string_view list, std::string_view name) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t colon = list.find(':', pos);
    if (colon == std::string_view::npos) colon = list.size();
    if (EqualsNoCase(list.substr(pos, colon - pos), name)) return true;
    pos = colon + 1;
  }
  return false;
}

// The routing callback's answer: the text after "Route=", or empty.
std::string CallbackRoute(std::string_view sender, std::string_view recipient,
                          std::string_view display_sender, uint32_t size) {
  const RelaySettings& s = RelaySettingsRecord();
  std::string url = s.mms_routing_url;
  // The configured URL may already carry a query, in which case the parameters are added to it.
  url += url.find('?') != std::string::npos ? "&" : "?";
  url += "Type=MMSRouteCheck";
  auto value = [](std::string_view v) { return UrlEncodeValue(v.substr(0, v.find(kType))); };
  // For a VASP sender the account goes into VASPIN and the display address, if there is one, into
  // From. For other senders From is the sender itself, and the display address moves to
  // VaspSender, or takes From when there is no sender.
  if (StartsWithNoCase(sender, "VASP:")) {
    if (!display_sender.empty()) url += "&From=" + value(display_sender);
    url += "&VASPIN=" + value(sender.substr(5));
    url += "&To=" + value(recipient);
  } else {
    if (!sender.empty()) url += "&From=" + value(sender);
    url += "&To=" + value(recipient);
    if (!display_sender.empty())
      url += (sender.empty() ? "&From=" : "&VaspSender=") + value(display_sender);
  }
  if (size != 0) url += "&Size=" + std::to_string(size);
  if (url.size() > kMaxUrl) url.resize(kMaxUrl);

  KeepAliveSocket kept;
  const bool keep = s.routing_keep_alive;
  if (keep) MmsRoutingKeepAlivePool().Get(kept);
  HttpFetchResult result;
  bool ok = RelayRetrieveURL(url, "", result, keep ? &kept : nullptr, kCallbackSeconds);
  // Returned after a failed fetch too, so each Get from the pool is matched by a Return.
  if (keep) MmsRoutingKeepAlivePool().Return(kept);
  // A failed callback looks the same as one without a route, and the caller goes on to its other
  // sources.
  if (!ok) return {};

  // The search starts after the response headers, so a "Route=" in a header is not taken for the
  // answer.
  std::string_view body = std::string_view(result.response).substr(result.header_length);
  size_t at = FindNoCasePlain(body, "Route=");
  if (at == std::string_view::npos) return {};
  size_t pos = at + 6;
  while (pos < body.size() && body[pos] == ' ') ++pos;
  size_t end = pos;
  while (end < body.size() && end - pos < kMaxCallbackRoute) {
    unsigned char c = static_cast<unsigned char>(body[end]);
    // Stops at blanks, control bytes and angle brackets, so the route can stand in an HTML page:
    // "Route=abc</p>" gives "abc".
    if (c <= 0x20 || c == '<' || c == '>') break;
    ++end;
  }
  std::string route(body.substr(pos, end - pos));
  while (!route.empty() && route.back() == ' ') route.pop_back();
  return route;
}

bool IsSystemUser(std::string_view address) {
  if (EqualsNoCase(address, "system-user")) return true;
  for (int i = 1; i <= 100; ++i) {
    std::string name =
        TolvexIniGetProfileString("TOLVEX", "SystemUser" + std::to_string(i), "", 251);
    // Numbering must run without gaps from SystemUser1: the first empty entry ends the search.
    if (name.empty()) break;
    if (EqualsNoCase(name, address)) return true;
  }
  return false;
}

// The suffix of a route, on the bare address.
std::string RoutedForm(const std::string& bare, const std::string& route) {
  // These names are matched before the general case, so a VASP account with one of them cannot be
  // reached by its plain name. "SMS::A" gives "/TYPE=SMS::A", and "A" gives "/TYPE=VASP:A".
  if (EqualsNoCase(route, "BlockMessage")) return bare + "/TYPE=DENY";
  if (EqualsNoCase(route, "Direct")) return bare + "/TYPE=PLMN";
  if (EqualsNoCase(route, "WAPPush")) return bare + "/TYPE=WAPP";
  if (EqualsNoCase(route, "SMSPush")) return bare + "/TYPE=SMSP";
  if (StartsWithNoCase(route, "SMS::")) return bare + "/TYPE=" + route;
  return bare + "/TYPE=VASP:" + route;
}

}  // namespace

void RefreshRelayUserCount() {
  if (g_user_lookup_for_tests) return;
  int count = 0;
  if (LoadSqlLibrary() && Sarvoq().sqlTolvexGetUserCount) count = Sarvoq().sqlTolvexGetUserCount();
  // A negative count from the plug-in is stored as 0, as is the case of no plug-in.
  g_user_count = std::max(count, 0);
}

void SetRelayUserLookupForTests(int count, int (*lookup)(const char* phone)) {
  g_user_lookup_for_tests = lookup;
  g_user_count = count;
}

void SetRoutingTableCheckSecondsForTests(int seconds) {
  g_check_seconds = seconds;
  std::lock_guard<std::mutex> lock(g_table_lock);
  // Makes the next scan look at the file time at once; the table is read again only if that time
  // differs.
  g_checked = false;
}

std::string GetCachedProfileString(std::string_view section, std::string_view key,
                                   std::string_view def, size_t size, const std::string& file) {
  auto cut = [size](std::string value) {
    // size counts a terminating NUL, as in the C profile calls: 51 allows 50 characters, and 0
    // means no cut.
    if (size > 0 && value.size() > size - 1) value.resize(size - 1);
    return value;
  };
  {
    std::lock_guard<std::mutex> lock(g_profile_lock);
    const CachedProfile& c = g_profile;
    // The arguments are cut to the same lengths as the stored ones, so over-long ones can still
    // match. The file's time is not part of the test: a repeated question gets the cached answer
    // until a different one replaces it.
    if (c.valid && EqualsNoCase(c.section, section.substr(0, 250)) &&
        EqualsNoCase(c.key, key.substr(0, 250)) && EqualsNoCase(c.def, def.substr(0, 250)) &&
        EqualsNoCase(c.file, std::string_view(file).substr(0, 260))) {
      return cut(c.value);
    }
  }
  // Read without the lock, so a slow file does not hold up other threads. Two threads may read at
  // the same time, and the later one to finish stays in the cache. The value is stored before the
  // cut, so callers with different sizes can share it.
  std::string value = quendal::IniGetString(file, section, key, def, 251);
  std::lock_guard<std::mutex> lock(g_profile_lock);
  g_profile = {true,
               std::string(section.substr(0, 250)),
               std::string(key.substr(0, 250)),
               std::string(def.substr(0, 250)),
               file.substr(0, 260),
               value};
  return cut(value);
}

int MapShortCode(std::string& recipient) {
  std::string bare = BareAddress(recipient);
  if (bare.empty()) return 0;
  std::string value = TolvexIniGetProfileString("ShortCode", bare, "", 251);
  if (value.empty()) return 0;
  // Replaces the whole recipient, suffix included, so the result may be an e-mail address or carry
  // a suffix of its own. When 0 is returned the recipient is unchanged.
  recipient = value;
  return 1;
}

int IsLocalUser(std::string_view recipient) {
  const RelaySettings& s = RelaySettingsRecord();
  // Either setting makes every recipient count as external, without a lookup.
  if (s.force_routing_callback || s.disable_mms_direct_delivery || g_user_count <= 0) return 0;
  std::string bare = BareAddress(recipient);
  if (g_user_lookup_for_tests) return g_user_lookup_for_tests(bare.c_str());
  if (!LoadSqlLibrary() || !Sarvoq().sqlTolvexFindUserRecord) return 0;
  char record[512] = {};
  return Sarvoq().sqlTolvexFindUserRecord(bare.c_str(), record);
}

int CheckOutboundRouting(std::string_view sender, std::string_view recipient,
                         std::string_view required_route, bool collect_ties, bool use_defaults,
                         std::string& route) {
  route.clear();
  // Held for the whole scan, so a reload in another thread does not change the routes halfway.
  std::shared_ptr<const RoutingTable> table = CurrentTable();

  std::string to = BareAddress(recipient.substr(0, kMaxCompared));
  std::string from = BareAddress(sender.substr(0, kMaxCompared));
  const bool email = to.find('@') != std::string::npos;
  if (email) to = ExtractEMailAddress(to);

  bool preferred = false;
  // For a phone number, a preferred sender limits the scan to the routes that prefer it. Whatever
  // this call put in route stays if no pattern below matches.
  if (!email && FindPreferredSenderRoute(from, "", &route)) preferred = true;

  size_t best = 0;
  for (const OutboundRoute& r : table->routes) {
    if (preferred && !FindPreferredSenderRoute(from, r.name, nullptr)) continue;
    for (const std::string& pattern : r.patterns) {
      const bool mail_pattern = pattern.find('@') != std::string::npos;
      if (email) {
        // E-mail recipients are matched only against patterns with an "@".
        if (!mail_pattern) continue;
        DebugLogF(kTableTag, "Comparing %s with pattern %s", to.c_str(), pattern.c_str());
      }
      if (!CheckPatternMatch(pattern, to)) continue;
      const size_t length = pattern.size();
      // The longest matching pattern wins, whatever the order. Ties go to required_route, or are
      // joined when collect_ties is set: A and B with 4 characters each give "A:B", and a later C
      // with 5 replaces both. best starts at 0, so the first match replaces a preferred route.
      if (length > best) {
        route = r.name;
        best = length;
      } else if (!required_route.empty() && EqualsNoCase(r.name, required_route) &&
                 length == best) {
        route = r.name;
      } else if (collect_ties && length == best && !ContainsRoute(route, r.name)) {
        if (!route.empty()) route += ':';
        route += r.name;
      }
    }
  }

  // The defaults serve phone numbers only, in this order: DefaultOutboundRoute, SMS push, WAP
  // push.
  if (!email && route.empty() && use_defaults) {
    route = TolvexIniGetProfileString("TOLVEX", "DefaultOutboundRoute", "", kMaxDefaultRoute + 1);
    if (route.empty() &&
        IsYes(TolvexIniGetProfileString("TOLVEX", "SMSPushToExternalUsers", "No", 10))) {
      route = "SMSPush";
    } else if (route.empty() &&
               IsYes(TolvexIniGetProfileString("TOLVEX", "WAPPushToExternalUsers", "No", 10))) {
      route = "WAPPush";
    }
  }
  // route still names the winner when this returns 0, so a caller with a required route must go by
  // the result.
  if (!required_route.empty() && !EqualsNoCase(route, required_route)) return 0;
  return route.empty() ? 0 : 1;
}

void MMSRoutingCallback(std::string_view sender, std::string& recipient,
                        std::string_view display_sender, std::string_view routing_sender,
                        uint32_t size) {
  DebugLog(kTag, recipient);
  // Mapped first, so that all later steps see the address behind the short code.
  if (MapShortCode(recipient)) DebugLog(kTag, recipient);
  if (recipient.find('@') != std::string::npos) {
    DebugLog(kTag, "E-mail address");
    return;
  }
  // A type other than PLMN is a decision already made and is kept. PLMN leaves the routing open,
  // and BareAddress takes it off below.
  if (FindNoCasePlain(recipient, kType) != std::string::npos &&
      FindNoCasePlain(recipient, "/TYPE=PLMN") == std::string::npos) {
    DebugLog(kTag, "recipient includes explicit routing");
    return;
  }
  const std::string bare = BareAddress(recipient);
  if (IsLocalUser(bare) || GetIPNotifyTarget(bare, nullptr)) {
    recipient = bare + "/TYPE=PLMN";
    return;
  }
  if (IsSystemUser(bare)) return;

  const RelaySettings& s = RelaySettingsRecord();
  const uint32_t short_max = s.short_code_max_length;
  std::string route;
  // With a limit of 5, "12345" skips the callback and "123456" is sent to it; a limit of 0 or the
  // force setting sends every number.
  if (!s.mms_routing_url.empty() && (s.force_routing_callback_short_codes || short_max == 0 ||
                                     CountPhoneDigits(bare) > short_max)) {
    route = CallbackRoute(sender, bare, display_sender, size);
    // The routed form must fit a recipient entry; a longer route is refused, not cut.
    if (!route.empty() && bare.size() + 11 + route.size() > kMaxRecipientEntry) {
      DebugLogF(kTag, "Route of %zu characters from the routing callback ignored", route.size());
      route.clear();
    }
  }

  if (route.empty() && StartsWithNoCase(sender, "VASP:")) {
    std::string_view account = sender.substr(5);
    std::string own;
    // The account name comes from the sender and becomes part of a path, so a name that fails the
    // test is not looked up and own stays empty.
    if (IsSafeDirectoryName(account)) {
      own = quendal::IniGetString(
          GetVaspConfigDirectory() + "VASPIN/" + std::string(account) + "/VASP.INI", "VASP",
          "MMSRouting", "", 101);
    }
    // Any other setting on the account ends the routing here with PLMN; an empty one or
    // "~LOCALONLY" goes on to the outbound table.
    if (!own.empty() && !EqualsNoCase(own, "~LOCALONLY")) {
      recipient = bare + "/TYPE=PLMN";
      return;
    }
  }

  if (route.empty()) {
    // The most specific sender given is used: routing sender, then display sender, then sender.
    std::string_view table_sender = !routing_sender.empty()
                                        ? routing_sender
                                        : (!display_sender.empty() ? display_sender : sender);
    // Ties are collected, so route may be a list such as "A:B". The result is ignored because an
    // empty route says the same.
    CheckOutboundRouting(table_sender, bare, "", true, true, route);
  }

  if (!route.empty() && !EqualsNoCase(route, "Direct") && !EqualsNoCase(route, "WAPPush")) {
    // Only the first route of a list is looked up, and its protocol replaces the whole list: "A:B"
    // with Protocol SMS for A becomes "SMS::A". With a protocol not named below the list stays and
    // gives "/TYPE=VASP:A:B".
    std::string first = route.substr(0, route.find(':'));
    if (IsSafeDirectoryName(first)) {
      std::string protocol = GetCachedProfileString(
          "VASP", "Protocol", "", 251, GetVaspConfigDirectory() + "VASPOUT/" + first + "/VASP.INI");
      if (EqualsNoCase(protocol, "Direct") || EqualsNoCase(protocol, "WAPPush") ||
          EqualsNoCase(protocol, "BlockMessage") || EqualsNoCase(protocol, "SMSPush")) {
        route = protocol;
      } else if (EqualsNoCase(protocol, "SMS")) {
        route = "SMS::" + first;
      }
    }
  }
  if (route.empty()) return;
  recipient = RoutedForm(bare, route);
  DebugLog(kTag, recipient);
}

void RouteRecipientList(std::string_view sender, std::vector<std::string>& entries,
                        std::string_view display_sender, std::string_view routing_sender,
                        uint32_t size) {
  for (std::string& entry : entries) {
    size_t pos = 0;
    while (pos < entry.size() && entry[pos] == ' ') ++pos;
    std::string_view rest = std::string_view(entry).substr(pos);
    if (StartsWithNoCase(rest, "D-TO:") || StartsWithNoCase(rest, "D-CC:")) continue;
    if (StartsWithNoCase(rest, "TO:") || StartsWithNoCase(rest, "CC:")) {
      // pos moves past the prefix, which the final assignment then keeps: "TO: 123" has its
      // address at 4 and can become "TO: 123/TYPE=PLMN".
      pos += 3;
    } else if (StartsWithNoCase(rest, "BCC:")) {
      pos += 4;
    }
    while (pos < entry.size() && entry[pos] == ' ') ++pos;
    const std::string original = entry.substr(pos);
    std::string address = original.substr(0, kMaxRecipientEntry);
    NormalizePhoneNumber(sender, address);
    // The entry is left as it was, without the normalized form.
    if (address.find('@') != std::string::npos) continue;
    // Runs before the routing, so the callback and the table see the converted number.
    ApplyRecipientPrefixConvert(address);
    MMSRoutingCallback(sender, address, display_sender, routing_sender, size);
    // A short code may map to an e-mail address, which never gets a suffix.
    if (address.find('@') == std::string::npos &&
        FindNoCasePlain(address, kType) == std::string::npos)
      address += "/TYPE=PLMN";
    // original is the uncut address, so an entry is rewritten only if some step changed more than
    // letter case.
    if (EqualsNoCase(address, original)) continue;
    entry = entry.substr(0, pos) + address;
  }
}
