// Recipient routing: every MMS recipient gets its "/TYPE=" suffix (local phone, push link,
// outbound route, MMS-to-SMS view or refusal) from short codes, local users, the routing
// callback, a VASP's own setting and the outbound routing table.
//
// RecipientEntry: an optional "TO:", "CC:" or "BCC:" prefix (or "D-TO:" / "D-CC:" for
// display-only recipients, never routed), the address, and an optional suffix "/TYPE=PLMN",
// "/TYPE=WAPP", "/TYPE=SMSP", "/TYPE=SMS::<route>", "/TYPE=VASP:<route>[:<route>...]" or
// "/TYPE=DENY"; at most 500 characters once routed. E-mail addresses never get a suffix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Longest routed recipient.
constexpr size_t kMaxRecipientEntry = 500;

// The routing keys at start are the relay settings record's (relay/core/relay_settings.h).

// Re-reads the relay user count (main at start and every minute).
void RefreshRelayUserCount();

// Routes each entry in place (prefix kept, "/TYPE=PLMN" added where nothing else routed it).
// sender is the submitting account, display_sender the From address, routing_sender (when not
// empty) the address used for the table; size is the message size for the callback (0: none).
// Any thread; blocks on the routing callback.
void RouteRecipientList(std::string_view sender, std::vector<std::string>& entries,
                        std::string_view display_sender, std::string_view routing_sender,
                        uint32_t size);
// Routes one bare recipient; unchanged when no route applies. Any thread; blocks.
void MMSRoutingCallback(std::string_view sender, std::string& recipient,
                        std::string_view display_sender, std::string_view routing_sender,
                        uint32_t size);
// 1 with the route (several tied routes joined by ":" with collect_ties) when recipient belongs
// to an outbound route of [Outbound MMS Routing] (longest pattern wins); with required_route,
// 1 only when that route is the answer. route is emptied first. Any thread.
int CheckOutboundRouting(std::string_view sender, std::string_view recipient,
                         std::string_view required_route, bool collect_ties, bool use_defaults,
                         std::string& route);
// Replaces recipient (suffix included) by its [ShortCode] entry; 1 when mapped.
int MapShortCode(std::string& recipient);
// Non-zero when the bare recipient is a relay user that this relay delivers to itself.
int IsLocalUser(std::string_view recipient);
// A private-profile read of file with a one-entry cache of the last arguments (no expiry).
std::string GetCachedProfileString(std::string_view section, std::string_view key,
                                   std::string_view def, size_t size, const std::string& file);

// Seconds between looks at TOLVEX.INI for a changed table (15). Tests only.
void SetRoutingTableCheckSecondsForTests(int seconds);
// Relay user count and lookup as the user store would answer. Tests only.
void SetRelayUserLookupForTests(int count, int (*lookup)(const char* phone));
