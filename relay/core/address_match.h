// The relay's address forms: phone-number normalisation relative to the sender's country, the
// bare mail address and display name of an RFC 822 address, the one wildcard matcher of the
// routing table and mail lists, and the preferred-sender lookup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The settings used here are the relay settings record's (relay/core/relay_settings.h).

// 1 when text is an optional "+" and at least one character, all digits up to the end or up
// to "/TYPE=" (any case); else 0.
int IsPhoneNumber(std::string_view text);
// Length of the leading optional "+" and run of digits.
size_t CountPhoneDigits(std::string_view text);
// The country-code table entry ("+" included) that number starts with; empty when none.
std::string GetCountryCodePrefix(std::string_view number);
// [TOLVEX] MSISDNHeaderLocalPrefix followed by the country code's digits, default
// MSISDNHeaderLocalPrefix; read on every call (40 characters).
std::string GetMsisdnLocalPrefix(std::string_view country_code);
// Rewrites number into "+" international form relative to sender's country; short codes and
// numbers already starting with "+" stay. Any thread.
void NormalizePhoneNumber(std::string_view sender, std::string& number);
// Applies the first MSISDNRecipientPrefixConvert rule ("old:new") whose old part starts number.
void ApplyRecipientPrefixConvert(std::string& number);
// The bare address of an RFC 822 address (at most 250 characters).
std::string ExtractEMailAddress(std::string_view text);
// The display name of an RFC 822 address (at most 250 characters).
std::string ExtractDisplayName(std::string_view text);
// 1 when text matches pattern: "?" one character, "*" jumps to the first occurrence of the
// literal run after it (no backtracking), exact case. Writes its verdict on stderr.
int CheckPatternMatch(std::string_view pattern, std::string_view text);

// One entry of the preferred-sender table: an outbound route's SenderAddress and the route.
struct PreferredSender {
  std::string address;
  std::string route;
};
// Replaces the table (main at start). Any thread.
void SetPreferredSenderTable(std::vector<PreferredSender> table);
// 1 when the table holds sender (any case) and, when route is not empty, with that route;
// *found_route (when given) receives the entry's route. 0 for an empty sender or table.
int FindPreferredSenderRoute(std::string_view sender, std::string_view route,
                             std::string* found_route);

// 1 when a home country code is set and number is "+" and that code.
int IsLocalCountryNumber(std::string_view number);
// number, except that a home-country number becomes the national prefix and the rest.
std::string MakeLocalNumber(std::string_view number);
