// Route eligibility over the start-up route and preferred-sender tables and the interfaces'
// routing settings.
#include "gateway/smsc/route_eligibility.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "gateway/common/alerts.h"
#include "queue/interface_list.h"
#include "gateway/common/startup_tables.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "text/connection_names.h"
#include "text/value_rules.h"
#include "text/wildcard_match.h"

using smsc_internal::EqualsNoCase;
using smsc_internal::StartsWithNoCase;

namespace {

constexpr std::string_view kVirtualSmscName = "DUDODUV - VirtualSMSC";
// Compared without regard to case, so kVirtualSmscName, which GetRoutesForMessage hands out,
// passes the prefix test in CheckRouteForMessage although its capitals differ.
constexpr std::string_view kVirtualSmscPrefix = "DUDOduv - ";
constexpr std::string_view kServiceTypePrefix = "=service_type=";
constexpr size_t kInterfaceValueSize = 501;

// One route-table entry "[!][=]pattern,interface", as views into the table's text.
struct RouteEntry {
  bool blocked = false;
  std::string_view pattern;  // without the "!", with a leading "=" for service-type entries
  std::string_view interface_name;

  // A blocking entry is neither service-type nor plain, so it can refuse a message but can't win
  // one. An entry with an empty pattern counts as plain.
  bool IsServiceType() const { return !blocked && !pattern.empty() && pattern[0] == '='; }
  bool IsPlain() const { return !blocked && (pattern.empty() || pattern[0] != '='); }
};

// Splits at the first comma, so a pattern can't hold a comma but an interface name can.
// "!=service_type=X,Foo" gives blocked, pattern "=service_type=X" and interface "Foo". Text
// without a comma gives nullopt, and ForEachRouteEntry passes over it.
std::optional<RouteEntry> ParseRouteEntry(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  RouteEntry entry;
  size_t start = 0;
  if (!text.empty() && text[0] == '!') {
    entry.blocked = true;
    start = 1;
  }
  entry.pattern = text.substr(start, comma - start);
  entry.interface_name = text.substr(comma + 1);
  return entry;
}

// Visits the entries in table order and has no way to stop early, so a callback that is finished
// has to ignore the rest itself. The views it passes are kept in owner lists, memos and winners;
// the table's text must stay unchanged while those are in use.
template <typename Fn>
void ForEachRouteEntry(Fn&& fn) {
  for (const std::string& text : GetStartupTables().route_table) {
    if (std::optional<RouteEntry> entry = ParseRouteEntry(text)) fn(*entry);
  }
}

// The values a RouteSettingsReuse scope keeps on its thread; not active outside one.
struct KeptInterfaceValue {
  std::string interface_name;
  std::string key;
  std::string value;
};
constexpr size_t kMaxKeptValues = 256;
// Both variables are per thread, so they need no lock, and a scope opened on one thread has no
// effect on another.
thread_local bool t_reuse_active = false;
thread_local std::vector<KeptInterfaceValue> t_kept;

std::string ReadInterfaceValue(std::string_view interface_name, std::string_view key) {
  return SMSIniGetProfileString(EncodeConnectionName(interface_name), key, "", kInterfaceValueSize);
}

std::string InterfaceValue(std::string_view interface_name, std::string_view key) {
  if (!t_reuse_active) return ReadInterfaceValue(interface_name, key);
  // The comparison is exact, so the same interface spelled with other capitals gets an entry of
  // its own and is read once more.
  for (const KeptInterfaceValue& kept : t_kept) {
    if (kept.key == key && kept.interface_name == interface_name) return kept.value;
  }
  std::string value = ReadInterfaceValue(interface_name, key);
  // Bounded: a long AllowedUser list of many interfaces is simply read again.
  if (t_kept.size() >= kMaxKeptValues) t_kept.clear();
  // Empty values are kept as well, so a key that is not set is also looked up just once while it
  // stays in the list.
  t_kept.push_back({std::string(interface_name), std::string(key), value});
  return value;
}

bool IsRoutePrefOnly(std::string_view interface_name) {
  return IsYes(InterfaceValue(interface_name, "RoutePrefOnly"));
}

bool HasRoute1(std::string_view interface_name) {
  return !InterfaceValue(interface_name, "Route1").empty();
}

bool IsVirtualSmscRegistration(std::string_view recipient) {
  if (!Settings().dudoduv_enabled || recipient.empty()) return false;
  // The recipient itself is the key looked up in the section; whatever non-empty value it has
  // counts as a registration.
  return !SMSIniGetProfileString("DUDOduv", recipient, "", kInterfaceValueSize).empty();
}

bool Contains(const std::vector<std::string_view>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (EqualsNoCase(n, name)) return true;
  }
  return false;
}

// The preferred interfaces of a sender, in table order.
std::vector<std::string_view> PreferredInterfaces(std::string_view sender) {
  // The views in the result point into the preferred-sender table. An empty sender has no
  // preferred interfaces, even if the table has an entry with nothing before its comma.
  std::vector<std::string_view> result;
  if (sender.empty()) return result;
  for (const std::string& text : GetStartupTables().preferred_sender_table) {
    std::string_view entry = text;
    const size_t comma = entry.find(',');
    if (comma == std::string_view::npos) continue;
    // The sender is compared whole, without wildcards. Several entries may name the same sender,
    // and each adds its interface, repeats included.
    if (EqualsNoCase(entry.substr(0, comma), sender)) result.push_back(entry.substr(comma + 1));
  }
  return result;
}

// The best service-type entries for one service type: every interface owning an entry of the
// longest matching pattern. With ties the interface asked about wins, so each of them counts as
// the owner when it asks; any other interface sees the first of them.
struct ServiceTypeBest {
  bool any = false;
  // Counts the whole pattern with its "=service_type=" prefix. All service-type patterns that
  // match carry that prefix, so comparing lengths still ranks them by what follows it.
  size_t length = 0;
  std::vector<std::string_view> owners;

  bool Owns(std::string_view interface_name) const { return Contains(owners, interface_name); }
};

// A longer match throws away the owners so far, an equal one joins them. If patterns of 15, 18 and
// 18 characters match for A, B and C, A is owner first, B replaces it, and C is added: the owners
// are B and C.
ServiceTypeBest FindBestServiceType(std::string_view recipient, std::string_view service_type) {
  ServiceTypeBest best;
  ForEachRouteEntry([&](const RouteEntry& entry) {
    if (!entry.IsServiceType()) return;
    if (!MatchRoutePattern(entry.pattern, recipient, service_type)) return;
    if (!best.any || entry.pattern.size() > best.length) {
      best.any = true;
      best.length = entry.pattern.size();
      best.owners.clear();
    }
    if (entry.pattern.size() == best.length && !best.Owns(entry.interface_name))
      best.owners.push_back(entry.interface_name);
  });
  return best;
}

// One routing decision's view of the tables, remembering the per-interface tests it already made
// (the table is walked per entry, and each entry names an interface).
class RouteDecision {
 public:
  RouteDecision(const RouteQuery& message, std::string_view interface_name)
      : message_(message),
        interface_(interface_name),
        best_(FindBestServiceType(message.recipient, message.service_type)) {}

  const ServiceTypeBest& best() const { return best_; }

  // CheckBlockedRoute walks the whole table itself, and this is called from inside such walks. The
  // memo limits that to one inner walk, and one set of its log lines, per interface and decision.
  bool Blocked(std::string_view x) {
    return Remembered(blocked_, x, [&] {
      return CheckBlockedRoute(x, message_.recipient, message_.service_type);
    });
  }
  bool Admits(std::string_view x) {
    return Remembered(admits_, x, [&] {
      return IsUserAllowedOnRoute(message_.submit_user, x) &&
             IsMessageTypeAllowedOnRoute(x, message_.binary);
    });
  }

  // The interface chosen by the plain entries that match the recipient, are not blocked for
  // their interface and whose interface is the one asking or admits the message: owners of the
  // best service-type entry first, then the longest pattern, the asking interface on a tie,
  // else the first found. Only interfaces in only_from count when it is given.
  std::optional<std::string_view> PlainWinner(const std::vector<std::string_view>* only_from) {
    // Say A, B and C match with patterns of 3, 5 and 5 characters and none owns a service type. If
    // C asks, B displaces A and C takes the tie from B; if A or B asks, B stays. So B and C each
    // get a yes and A is refused.
    std::optional<std::string_view> winner;
    size_t length = 0;
    bool winner_owner = false;
    ForEachRouteEntry([&](const RouteEntry& entry) {
      if (!entry.IsPlain()) return;
      std::string_view x = entry.interface_name;
      if (only_from && !Contains(*only_from, x)) return;
      if (!MatchRoutePattern(entry.pattern, message_.recipient, message_.service_type)) return;
      if (Blocked(x)) return;
      // The asking interface skips this test because CheckRouteForMessage has already put it
      // through the same two checks before any winner is sought.
      if (!EqualsNoCase(x, interface_) && !Admits(x)) return;
      const bool owner = best_.Owns(x);
      const size_t len = entry.pattern.size();
      // Once an owner leads, an interface that owns no service-type entry can't displace it,
      // however long its pattern.
      if (winner && winner_owner && !owner) return;
      // Ownership outranks length: an owner matching with 3 characters replaces a non-owner
      // matching with 8, and later owners are then measured against 3.
      if (owner && !winner_owner) {
        // The first owner's entry resets the length count.
        winner = x;
        length = len;
        winner_owner = true;
        return;
      }
      // From here on the entry and the current winner are both owners or both not, so pattern
      // length alone decides.
      if (!winner || len > length) {
        winner = x;
        length = len;
        winner_owner = owner;
        return;
      }
      if (len == length && EqualsNoCase(x, interface_) && !EqualsNoCase(*winner, interface_))
        winner = x;
    });
    return winner;
  }

 private:
  template <typename Test>
  static bool Remembered(std::vector<std::pair<std::string_view, bool>>& memo, std::string_view x,
                         Test&& test) {
    // The memo keeps a view of the name, not a copy, so the name's text has to stay alive as long
    // as the decision is still being asked.
    for (const auto& [name, value] : memo) {
      if (EqualsNoCase(name, x)) return value;
    }
    const bool value = test();
    memo.emplace_back(x, value);
    return value;
  }

  // A reference, so the query must outlive the decision; the same goes for the text behind
  // interface_.
  const RouteQuery& message_;
  std::string_view interface_;
  ServiceTypeBest best_;
  std::vector<std::pair<std::string_view, bool>> blocked_;
  std::vector<std::pair<std::string_view, bool>> admits_;
};

// The preferred-sender rule for an interface that is one of the sender's preferred interfaces.
bool PreferredSenderDecision(RouteDecision& decision, std::string_view interface_name,
                             const std::vector<std::string_view>& preferred) {
  // The choice falls through four stages: a plain entry among the preferred interfaces, then a
  // preferred interface without RoutePrefOnly, then one without Route1, and if all of them have
  // Route1, a yes for whoever asks.
  std::optional<std::string_view> chosen = decision.PlainWinner(&preferred);
  if (!chosen) {
    for (std::string_view p : preferred) {
      if (IsRoutePrefOnly(p)) continue;
      if (EqualsNoCase(p, interface_name)) {
        chosen = interface_name;
        break;
      }
      chosen = p;  // the last one in table order, unless the asking interface is among them
    }
  }
  // Reached without a choice only when every preferred interface is RoutePrefOnly. With A having
  // Route1 and B not, B chooses itself here, while A goes on to the loop below, finds B and is
  // refused.
  if (!chosen && !HasRoute1(interface_name)) chosen = interface_name;
  if (!chosen) {
    for (std::string_view p : preferred) {
      if (!HasRoute1(p)) chosen = p;
    }
  }
  if (!chosen) return true;
  return EqualsNoCase(*chosen, interface_name);
}

// Names differing only in case count as one, and the spelling added first is kept.
void AddUnique(std::vector<std::string>& list, std::string_view name) {
  for (const std::string& n : list) {
    if (EqualsNoCase(n, name)) return;
  }
  list.emplace_back(name);
}

// The format must hold exactly one %s. The copy supplies the terminating NUL a view may lack, and
// a result over 1199 characters is cut off.
std::string FormatText(const char* format, std::string_view name) {
  std::string text(name);
  char buf[1200];
  std::snprintf(buf, sizeof buf, format, text.c_str());
  return buf;
}

}  // namespace

RouteQuery RouteQueryFromRecord(const SMSMessageRecord& record) {
  RouteQuery query;
  query.submit_user = record.submit_user;
  query.sender = record.sender;
  query.recipient = record.recipient;
  query.binary = record.binary;
  query.service_type = record.service_type;
  return query;
}

bool IsUserAllowedOnRoute(std::string_view submit_user, std::string_view interface_name) {
  if (!IsYes(InterfaceValue(interface_name, "AllowedUserOnly"))) return true;
  // Numbering must have no gaps: the first empty AllowedUserN ends the list, so with AllowedUser2
  // missing, AllowedUser3 is not read. AllowedUserOnly without an AllowedUser1 refuses everyone.
  for (int n = 1;; ++n) {
    std::string allowed = InterfaceValue(interface_name, "AllowedUser" + std::to_string(n));
    if (allowed.empty()) return false;
    if (EqualsNoCase(allowed, submit_user)) return true;
    // The internal account also speaks for its numbered helpers ("localsystem-2way").
    if (EqualsNoCase(allowed, "localsystem") && StartsWithNoCase(submit_user, "localsystem-"))
      return true;
  }
}

bool IsMessageTypeAllowedOnRoute(std::string_view interface_name, bool binary) {
  // Only the two words restrict anything; an empty or different value lets both kinds through.
  std::string only = InterfaceValue(interface_name, "BinaryOrTextOnly");
  if (EqualsNoCase(only, "Binary")) return binary;
  if (EqualsNoCase(only, "Text")) return !binary;
  return true;
}

bool IsPreferredSenderRoute(std::string_view sender, std::string_view interface_name) {
  return Contains(PreferredInterfaces(sender), interface_name);
}

bool MatchRoutePattern(std::string_view pattern, std::string_view recipient,
                       std::string_view service_type) {
  // Patterns starting with "=" are tested against the service type and ignore the recipient. One
  // that starts with "=" but lacks the full prefix matches nothing.
  if (pattern.empty() || pattern[0] != '=') return WildcardMatch(pattern, recipient);
  if (StartsWithNoCase(pattern, kServiceTypePrefix))
    return WildcardMatch(pattern.substr(kServiceTypePrefix.size()), service_type);
  return false;
}

bool CheckBlockedRoute(std::string_view interface_name, std::string_view recipient,
                       std::string_view service_type) {
  bool blocked = false;
  bool has_service_type = false;
  bool service_type_matches = false;
  ForEachRouteEntry([&](const RouteEntry& entry) {
    // The walk can't be stopped, so after the first block the remaining entries are skipped here.
    if (blocked || !EqualsNoCase(entry.interface_name, interface_name)) return;
    if (entry.blocked) {
      if (!MatchRoutePattern(entry.pattern, recipient, service_type)) return;
      if (Settings().debug2) {
        std::string r(recipient), t(service_type), i(interface_name), p(entry.pattern);
        DebugLogF("CheckBlockedRoute", "%s%s%s is blocked for route %s: %s", r.c_str(),
                  t.empty() ? "" : "/", t.c_str(), i.c_str(), p.c_str());
      }
      blocked = true;
      return;
    }
    if (entry.IsServiceType()) {
      has_service_type = true;
      if (MatchRoutePattern(entry.pattern, recipient, service_type)) service_type_matches = true;
    }
  });
  if (blocked) return true;
  // Having service-type entries limits an interface to those types. With entries for types A and
  // B, a message of type B passes and one of type C counts as blocked. The test waits until the
  // walk is over because a matching entry may come last.
  if (has_service_type && !service_type_matches) {
    std::string t(service_type), i(interface_name);
    DebugLogF("CheckBlockedRoute", "%s does not match service type for route %s", t.c_str(),
              i.c_str());
    return true;
  }
  return false;
}

bool IsBestServiceTypeRoute(std::string_view interface_name, std::string_view service_type) {
  // The empty recipient is harmless, since service-type patterns are compared with the service
  // type alone.
  return FindBestServiceType("", service_type).Owns(interface_name);
}

bool HasOtherServiceTypeRoute(std::string_view interface_name, std::string_view service_type) {
  ServiceTypeBest best = FindBestServiceType("", service_type);
  // Interfaces tied for the longest pattern are all owners, so none of them sees another as the
  // better route.
  return best.any && !best.Owns(interface_name);
}

bool CheckRouteForMessage(const RouteQuery& message, std::string_view interface_name,
                          int* no_route) {
  if (no_route) *no_route = 0;
  const bool virtual_smsc = StartsWithNoCase(interface_name, kVirtualSmscPrefix);
  // The split works both ways: a registered recipient goes only through the virtual interface, and
  // the virtual interface takes no other recipient.
  if (IsVirtualSmscRegistration(message.recipient)) return virtual_smsc;
  if (virtual_smsc) return false;

  if (!IsMessageTypeAllowedOnRoute(interface_name, message.binary) ||
      !IsUserAllowedOnRoute(message.submit_user, interface_name))
    return false;

  RouteDecision decision(message, interface_name);
  const bool best = decision.best().Owns(interface_name);
  if (!best && decision.best().any) return false;  // another interface owns the service type

  if (!message.sender.empty()) {
    std::vector<std::string_view> preferred = PreferredInterfaces(message.sender);
    if (Contains(preferred, interface_name))
      return PreferredSenderDecision(decision, interface_name, preferred);
    if (!preferred.empty()) {
      bool preferred_owns = false;
      for (std::string_view p : preferred)
        preferred_owns = preferred_owns || decision.best().Owns(p);
      // A sender with preferred interfaces may use another one only if that one owns the service
      // type and no preferred interface does.
      if (!best || preferred_owns) return false;
    }
  }

  if (std::optional<std::string_view> winner = decision.PlainWinner(nullptr))
    return EqualsNoCase(*winner, interface_name);

  // No plain entry matched, so the interface serves as a default route, unless it is RoutePrefOnly
  // or blocked.
  if (!IsRoutePrefOnly(interface_name)) return !decision.Blocked(interface_name);

  if (no_route) {
    *no_route = 1;
    // Looks for a listed interface that could serve as default route instead; *no_route stays 1
    // only if there is none. When the asker owns the service type, only its co-owners count. The
    // earlier returns leave *no_route at 0.
    const std::vector<ListedInterface> listed =
        EnumerateInterfaces(InterfaceScan::kStopAtFirstEmpty);
    for (const ListedInterface& m : listed) {
      if (best && !EqualsNoCase(m.name, interface_name) && !decision.best().Owns(m.name)) continue;
      if (IsRoutePrefOnly(m.name)) continue;
      if (decision.Blocked(m.name)) continue;
      *no_route = 0;
      break;
    }
  }
  return false;
}

void GetRoutesForMessage(const RouteQuery& message, std::vector<std::string>& routes) {
  routes.clear();
  if (IsVirtualSmscRegistration(message.recipient)) {
    routes.emplace_back(kVirtualSmscName);
    return;
  }

  if (!message.sender.empty()) {
    for (std::string_view x : PreferredInterfaces(message.sender)) {
      if (CheckRouteForMessage(message, x)) AddUnique(routes, x);
    }
    // If every preferred interface refuses the message, the search goes on with the general table.
    if (!routes.empty()) return;
  }

  std::vector<std::string> candidates;
  // The interface name matters only to PlainWinner, which is not called here, so it can be empty.
  RouteDecision decision(message, "");
  bool matched = false;
  bool owners_only = false;
  size_t length = 0;
  ForEachRouteEntry([&](const RouteEntry& entry) {
    if (!entry.IsPlain()) return;
    std::string_view x = entry.interface_name;
    if (!MatchRoutePattern(entry.pattern, message.recipient, message.service_type)) return;
    if (decision.Blocked(x) || !decision.Admits(x)) return;
    const bool owner = decision.best().Owns(x);
    if (owners_only && !owner) return;
    if (owner && !owners_only) {
      owners_only = true;
      candidates.clear();
      // Clearing matched makes the next test take this entry's length as the new measure. After a
      // non-owner with 8 characters, an owner with 3 would otherwise be dropped as too short.
      matched = false;
    }
    if (!matched || entry.pattern.size() > length) {
      candidates.clear();
      length = entry.pattern.size();
    }
    matched = true;
    if (entry.pattern.size() >= length) AddUnique(candidates, x);
  });
  const std::vector<ListedInterface> listed =
      matched ? std::vector<ListedInterface>()
              : EnumerateInterfaces(InterfaceScan::kStopAtFirstEmpty);
  if (!matched) {
    for (const ListedInterface& m : listed) {
      if (IsRoutePrefOnly(m.name) || decision.Blocked(m.name) || !decision.Admits(m.name)) continue;
      AddUnique(candidates, m.name);
    }
  }
  // A cached list lets its interfaces send without asking again, so it holds only interfaces
  // that would accept the message themselves (a service-type route elsewhere can refuse one).
  for (const std::string& x : candidates) {
    // Tied candidates don't knock each other out here, because PlainWinner gives a tie to the
    // interface asking. The list can still end up empty.
    if (CheckRouteForMessage(message, x)) routes.push_back(x);
  }
}

void ReportInterfaceError(std::string_view interface_name) {
  RaiseAlert(1, FormatText("Error initializing SMSC Interface '%s'.  Interface is not available.",
                           interface_name));
}

void ReportInterfaceRecovered(std::string_view interface_name) {
  RaiseAlert(0,
             FormatText("SMSC Interface '%s' successfully initiaized.  Error condition resolved.",
                        interface_name));
}

RouteSettingsReuse::RouteSettingsReuse() {
  t_kept.clear();
  t_reuse_active = true;
}

RouteSettingsReuse::~RouteSettingsReuse() {
  // Scopes must not be nested on a thread: the end of the inner one switches reuse off for the
  // rest of the outer one.
  t_reuse_active = false;
  t_kept.clear();
}

void RouteSettingsReuse::Forget() {
  // The scope stays active, so the next question reads the settings afresh and keeps the new
  // values.
  t_kept.clear();
}

bool IsAlphaSenderAddressBug(std::string_view interface_name) {
  return IsYes(SMSIniGetProfileString(EncodeConnectionName(interface_name), "AlphaSenderAddressBug",
                                      "No", 251));
}
