// Basic credentials, address masks, form values and the peer-address lists of the relay.
#include "relay/core/relay_request.h"

#include <memory>
#include <mutex>
#include <vector>

#include "http/http_client.h"
#include "http/http_message.h"
#include "http/web_address.h"
#include "relay/core/relay_settings.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"

namespace {

// Picks credentials and form values straight out of raw request text and tests peer addresses
// against lists in the shared settings record. Credentials come from a complete header block
// alone, while form values are searched after the header or, without one, from the start of the
// text. The address checks read the record at call time, so ReadRelaySettings must have filled it
// first: an empty list admits every peer.
constexpr size_t kMaxCredentials = 500;
constexpr size_t kMaxFormValue = 1000;

bool AddressAllowed(const std::vector<std::string>& list, std::string_view peer) {
  if (list.empty()) return true;
  for (const std::string& entry : list)
    if (MatchIPv4Pattern(entry, peer)) return true;
  return false;
}

// Start of the form fields: after the header when the text has one.
size_t FormStart(std::string_view text) {
  // A body start at the end of the text means either a header with an empty body or no header at
  // all; a header end of 0 tells the second case, and the scan then starts at 0.
  size_t body = BodyStartOf(text);
  if (body == text.size() && FindHeaderEnd(text) == 0) return 0;
  return body;
}

bool ParseValueAt(std::string_view text, std::string_view name, int n, std::string& value,
                  size_t max_length, std::string_view tag) {
  value.clear();
  max_length = std::min(max_length, kMaxFormValue);
  const std::string key = std::string(name) + "=";
  size_t pos = FormStart(text);
  size_t found = std::string_view::npos;
  // Each search resumes behind the previous "=", so "to=1&To=2" with n 2 gives "2"; an n below 1
  // counts as 1.
  for (int i = 0; i < std::max(n, 1); ++i) {
    found = FindNoCasePlain(text, key, pos);
    if (found == std::string_view::npos) return false;
    pos = found + key.size();
  }
  for (size_t i = pos; i < text.size() && value.size() < max_length; ++i) {
    char c = text[i];
    if (c == ' ' || c == '?' || c == '&') break;
    // "%41" becomes 4 * 16 + 1 = 65, "A", and counts as one character towards max_length. An
    // incomplete or non-hex escape stays as written.
    if (c == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
      char byte = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      if (byte == '\0') break;  // a NUL would end the value for every later reader
      value += byte;
      i += 2;
    } else if (c == '+') {
      value += ' ';
    } else {
      value += c;
    }
  }
  // Trimming follows decoding, so a value of just "+" ends up empty and returns false.
  TrimTrailingBlanks(value);
  bool secret = FindNoCasePlain(name, "password") != std::string_view::npos;
  DebugLog(tag, std::string(name) + "=" + (secret ? std::string() : value));
  return !value.empty();
}

}  // namespace

namespace relay {

void GetBasicAuthorization(std::string_view request, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  size_t body = BodyStartOf(request);
  if (body == request.size() && FindHeaderEnd(request) == 0) return;
  std::string_view header = request.substr(0, body);
  size_t pos = FindNoCasePlain(header, "Authorization:");
  if (pos == std::string_view::npos) return;
  pos += 14;
  while (pos < header.size() && header[pos] == ' ') ++pos;
  if (!StartsWithNoCase(header.substr(pos), "Basic")) return;
  pos += 5;
  while (pos < header.size() && header[pos] == ' ') ++pos;
  size_t end = pos;
  // The credentials end at the first control character, normally the line's CR. The unsigned cast
  // keeps bytes from 0x80 up from comparing as negative and ending them early.
  while (end < header.size() && static_cast<unsigned char>(header[end]) >= 0x20 &&
         end - pos < kMaxCredentials)
    ++end;
  std::string decoded = Base64Decode(header.substr(pos, end - pos));
  decoded = std::string(UntilNul(decoded));
  size_t colon = decoded.find(':');
  // The first colon splits, so "bob:a:b" gives user "bob" and password "a:b"; without a colon the
  // whole text is the user.
  user = decoded.substr(0, colon);
  if (colon != std::string::npos) password = decoded.substr(colon + 1);
}

}  // namespace relay

bool NormalizeAddressMask(std::string& text) {
  std::string host;
  uint16_t port = 0;
  ResolveLocalWebAddress(text, host, port, true);
  std::string_view t = host;
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  constexpr int kWildcard = 256;
  int parts[4] = {0, 0, 0, 0};
  int part = 0;
  bool star = false;
  bool digits = false;
  for (char c : t) {
    if (c == '.') {
      if (++part > 3) return false;
      star = digits = false;
    } else if (c == '*') {
      if (star || digits) return false;
      star = true;
      // 256 lies outside the 0 to 255 a written part may reach, so it can mark "*" in the same
      // array.
      parts[part] = kWildcard;
    } else if (c >= '0' && c <= '9') {
      // A written 256 is not the wildcard: only "*" is.
      if (star) return false;
      digits = true;
      parts[part] = parts[part] * 10 + (c - '0');
      // Checking after each digit also keeps long digit runs from overflowing: a part never
      // exceeds 2559 before it is refused.
      if (parts[part] > 255) return false;
    } else {
      return false;
    }
  }
  // This also refuses an empty host, whose parts all stay 0; a leading "*" is 256 and passes.
  if (parts[0] == 0) return false;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += parts[i] == kWildcard ? std::string("*") : std::to_string(parts[i]);
  }
  if (port != 0) out += ":" + std::to_string(port);
  text = out;
  return true;
}

bool ParsePostValue(std::string_view text, std::string_view name, std::string& value,
                    size_t max_length) {
  return ParseValueAt(text, name, 1, value, max_length, "ParsePostValue");
}

bool ParsePostValueMulti(std::string_view text, std::string_view name, int n, std::string& value,
                         size_t max_length) {
  return ParseValueAt(text, name, n, value, max_length, "ParsePostValueMulti");
}

bool IsAdminAddressAllowed(std::string_view peer) {
  return AddressAllowed(RelaySettingsRecord().admin_ip_address_list, peer);
}

bool IsSmtpAddressAllowed(std::string_view peer) {
  return AddressAllowed(RelaySettingsRecord().smtp_ip_address_list, peer);
}

bool IsWebAddressAllowed(std::string_view peer) {
  return AddressAllowed(RelaySettingsRecord().tolvex_ip_restrict, peer);
}
