// The outbound address check: deny list of internal addresses, operator's allow list.
#include "net/outbound_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/debug_log.h"

namespace {

// An address reduced to its plain form: IPv4 (also when carried in an IPv6 mapped or compatible
// form) in bytes[0..3], IPv6 in bytes[0..15].
struct PlainAddress {
  // Stays AF_UNSPEC for a null address or a family other than the two IP ones. IsInternalAddress
  // counts that as internal and MatchesAddressList as no match, so such an address is refused.
  int family = AF_UNSPEC;
  uint8_t bytes[16] = {};
};

bool IsEmbeddedIPv4(const in6_addr& a) {
  // The compatible test leaves "::" and "::1" out, so they stay IPv6.
  return IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a);
}

PlainAddress Plain(const sockaddr* address) {
  PlainAddress out;
  if (!address) return out;
  if (address->sa_family == AF_INET) {
    out.family = AF_INET;
    std::memcpy(out.bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IsEmbeddedIPv4(a)) {
      out.family = AF_INET;
      std::memcpy(out.bytes, a.s6_addr + 12, 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.bytes, a.s6_addr, 16);
    }
  }
  return out;
}

bool PrefixEquals(const uint8_t* a, const uint8_t* b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = bits % 8;
  // Also keeps a full-length prefix inside the array: with 128 bits, whole is 16, one past the
  // last byte.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// base is text that InRange parses for each test; bits is the number of leading bits that must
// agree.
struct Range {
  int family;
  const char* base;
  unsigned bits;
};

// IPv6 "::" and "::1" are tested apart; mapped and compatible forms arrive here as IPv4.
constexpr Range kInternalRanges[] = {
    {AF_INET, "0.0.0.0", 8},     {AF_INET, "127.0.0.0", 8},        {AF_INET, "10.0.0.0", 8},
    {AF_INET, "172.16.0.0", 12}, {AF_INET, "192.168.0.0", 16},     {AF_INET, "169.254.0.0", 16},
    {AF_INET, "224.0.0.0", 4},   {AF_INET, "255.255.255.255", 32}, {AF_INET6, "fc00::", 7},
    {AF_INET6, "fe80::", 10},    {AF_INET6, "ff00::", 8},
};

bool InRange(const PlainAddress& a, int family, const char* base, unsigned bits) {
  // The byte comparison cannot tell an IPv4 address from an IPv6 one that starts with the same
  // bytes, so the family decides first.
  if (a.family != family) return false;
  uint8_t b[16] = {};
  if (::inet_pton(family, base, b) != 1) return false;
  return PrefixEquals(a.bytes, b, bits);
}

bool IsOwnAddress(const PlainAddress& a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
    // Passing through Plain gives both sides the same form. Interface entries without an IP
    // address come out as AF_UNSPEC and are skipped.
    PlainAddress mine = Plain(i->ifa_addr);
    own = mine.family == a.family && mine.family != AF_UNSPEC &&
          std::memcmp(mine.bytes, a.bytes, a.family == AF_INET ? 4 : 16) == 0;
  }
  ::freeifaddrs(list);
  return own;
}

// An IPv4 pattern with "*" fields: four dot-separated fields, each 0-255 or "*".
bool MatchesWildcard(const PlainAddress& a, std::string_view entry) {
  if (a.family != AF_INET) return false;
  int field = 0;
  size_t start = 0;
  while (true) {
    size_t dot = entry.find('.', start);
    // At the last field dot is npos, which makes substr take the rest of the entry.
    std::string_view text = entry.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Stops a fifth field before it could index beyond the four address bytes.
    if (field > 3 || text.empty()) return false;
    if (text != "*") {
      unsigned value = 0;
      for (char c : text) {
        // The limit is tested after each digit, so a long run of digits fails before value can
        // overflow.
        if (c < '0' || c > '9' || (value = value * 10 + unsigned(c - '0')) > 255) return false;
      }
      if (a.bytes[field] != value) return false;
    }
    ++field;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Too few fields match nothing: "10.*" ends with field at 2, so the whole network has to be
  // written "10.*.*.*".
  return field == 4;
}

bool MatchesEntry(const PlainAddress& a, std::string_view entry) {
  if (entry.find('*') != std::string_view::npos) return MatchesWildcard(a, entry);
  const size_t slash = entry.find('/');
  // Copied because inet_pton needs a terminated string. Without a slash the count is npos and base
  // is the whole entry.
  const std::string base(entry.substr(0, slash));
  PlainAddress b;
  b.family = base.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(b.family, base.c_str(), b.bytes) != 1) return false;
  if (b.family == AF_INET6) {
    in6_addr six;
    std::memcpy(six.s6_addr, b.bytes, 16);
    if (IsEmbeddedIPv4(six)) {
      b.family = AF_INET;
      std::memmove(b.bytes, b.bytes + 12, 4);
    }
  }
  const unsigned full = b.family == AF_INET ? 32 : 128;
  unsigned bits = full;
  if (slash != std::string_view::npos) {
    std::string_view digits = entry.substr(slash + 1);
    // Three digits are enough for 128 and keep bits far from overflowing.
    if (digits.empty() || digits.size() > 3) return false;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + unsigned(c - '0');
    }
    // PrefixEquals reads as many bytes as bits asks for, so a length beyond the family's must not
    // reach it.
    if (bits > full) return false;
  }
  return a.family == b.family && PrefixEquals(a.bytes, b.bytes, bits);
}

std::string AddressText(const sockaddr* address) {
  // The question mark remains for a null address or another family, so a refusal can still be
  // logged.
  char text[INET6_ADDRSTRLEN] = "?";
  if (address && address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  else if (address && address->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  return text;
}

}  // namespace

bool IsInternalAddress(const sockaddr* address) {
  const PlainAddress a = Plain(address);
  if (a.family == AF_UNSPEC) return true;  // nothing we can reason about
  if (a.family == AF_INET6) {
    in6_addr six;
    std::memcpy(six.s6_addr, a.bytes, 16);
    if (IN6_IS_ADDR_UNSPECIFIED(&six) || IN6_IS_ADDR_LOOPBACK(&six)) return true;
  }
  for (const Range& r : kInternalRanges) {
    if (InRange(a, r.family, r.base, r.bits)) return true;
  }
  // Reached only when no fixed range matched, so the interface list is not fetched for an address
  // already known to be internal.
  return IsOwnAddress(a);
}

bool MatchesAddressList(const sockaddr* address, std::string_view list) {
  const PlainAddress a = Plain(address);
  if (a.family == AF_UNSPEC) return false;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of(",; \t", start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start && MatchesEntry(a, list.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool IsOutboundAddressAllowed(const sockaddr* address, std::string_view allow_list, const char* tag,
                              std::string_view what) {
  // The allow list matters only for internal addresses; others pass whatever it holds.
  if (!IsInternalAddress(address) || MatchesAddressList(address, allow_list)) return true;
  // what has no guaranteed terminator, so its length is passed along with the pointer.
  DebugLogF(tag, "Refused %.*s: %s is an internal address", static_cast<int>(what.size()),
            what.data(), AddressText(address).c_str());
  return false;
}

bool IsOutboundAddressAllowed(const in_addr& address, std::string_view allow_list, const char* tag,
                              std::string_view what) {
  // Wrapped in a sockaddr so that both forms run through the same check and the same log line.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = address;
  return IsOutboundAddressAllowed(reinterpret_cast<const sockaddr*>(&sin), allow_list, tag, what);
}
