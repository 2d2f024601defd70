// Submitter identification of the relay's MMS PDU posts.
#include "relay/mm1/submitter_identity.h"

#include <cstring>

#include "http/http_client.h"
#include "relay/core/address_match.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/vasp_accounts.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_headers.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_request.h"
#include "relay/core/relay_settings.h"
#include "relay/dll/tolvex_dll.h"
#include "runtime/debug_log.h"
#include "runtime/loopback_password.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/text_search.h"

namespace {

constexpr const char* kTag = "ThreadProcessConnection";
constexpr const char* kMsisdnTag = "ParseMsisdnHeader";

// Taken by value because NormalizeAddressMask works on the string it is handed. A mask holding "*"
// passes that call as well, so the second test keeps only complete addresses.
bool IsIPv4(std::string text) {
  return NormalizeAddressMask(text) && text.find('*') == std::string::npos;
}

// True when list (entries split at "," or ";", blanks dropped) is empty or matches peer.
bool AddressAllowed(std::string_view list, std::string_view peer) {
  const std::vector<std::string> entries = ParseAddressList(list);
  // An empty list means no restriction, the opposite of the gateway list in IsTrustedMsisdnSource,
  // where empty admits nobody.
  if (entries.empty()) return true;
  for (const std::string& e : entries) {
    if (MatchIPv4Pattern(e, peer)) return true;
  }
  return false;
}

// The IMSI and version steps for a found relay user record.
void TakeUserRecord(unsigned char* record, uint8_t version, SubmitterIdentity& id) {
  using namespace relay_accounts;
  const std::string imsi = GetText(record, kUserImsi, kUserImsiWidth);
  // An IMSI field holding anything but digits is ignored, so id.imsi keeps what it had and
  // PeerArgument falls back to the peer address.
  if (!imsi.empty() && relay::IsAllDigits(imsi)) id.imsi = imsi.substr(0, 20);
  // The record is stored again only when the marker is unset or the phone's MMS version has
  // changed, which spares a store write on each post from the same phone.
  if (record[kUserVersionMarker] != kVersionMarkerValid || record[kUserMmsVersion] != version) {
    record[kUserVersionMarker] = kVersionMarkerValid;
    record[kUserMmsVersion] = version;
    TolvexAddUser(record);
  }
}

// The result says whether the gateway header settled the question, not whether the user was
// accepted: true with id.identified still false means a number was read but has no usable account.
// False means no header name is configured, the peer is not a listed gateway or no number was
// found, and the caller may try other ways.
bool IdentifyByMsisdn(const RelayRequest& req, uint8_t version, SubmitterIdentity& id) {
  const RelaySettings& s = RelaySettingsRecord();
  if (s.msisdn_header.empty() || !IsTrustedMsisdnSource(req.peer)) return false;
  std::string number;
  // Only the header part of the request is searched, so text in the posted MMS body cannot pass
  // for the header.
  if (!ParseMsisdnHeader(req.request.substr(0, req.header_length), s.msisdn_header, number, 101)) {
    return false;
  }
  // Must come before the lookup, since accounts are searched and created under the international
  // form.
  MakeInternationalNumber(number);
  id.msisdn = number;
  unsigned char record[TOLVEX_RECORD_SIZE] = {0};
  if (TolvexFindUserRecord(number.c_str(), record)) {
    id.identified = true;
    id.account = number;
    DebugLogF(kTag, "msisdnHeader auth for user %s", number.c_str());
    TakeUserRecord(record, version, id);
    return true;
  }
  if (!s.msisdn_header_auto_provision) {
    DebugLogF(kTag, "msisdnHeader user %s not provisioned", number.c_str());
    // id.msisdn stays set although nobody was identified; returning true keeps the caller from
    // trying the path or Basic credentials.
    return true;
  }
  unsigned char fresh[TOLVEX_RECORD_SIZE] = {0};
  relay_accounts::SetText(fresh, relay_accounts::kUserPhone, relay_accounts::kUserPhoneWidth,
                          number);
  // The new account gets the marker in place of a password. VerifyUser refuses that marker, so the
  // account works through the header but not by name and password until a real password is set.
  relay_accounts::SetText(fresh, relay_accounts::kUserPassword, relay_accounts::kUserPasswordWidth,
                          kProvisionedPasswordMarker);
  fresh[relay_accounts::kUserVersionMarker] = relay_accounts::kVersionMarkerValid;
  fresh[relay_accounts::kUserMmsVersion] = version;
  TolvexAddUser(fresh);
  // The record is read back because the add's own result is not looked at; finding it is the proof
  // that provisioning worked.
  if (TolvexFindUserRecord(number.c_str(), record)) {
    id.identified = true;
    id.account = number;
    DebugLogF(kTag, "msisdnHeader auth (auto provision) for user %s", number.c_str());
  } else {
    DebugLogF(kTag, "msisdnHeader unable to provision user %s", number.c_str());
  }
  return true;
}

void TakeVaspRecord(const unsigned char* record, SubmitterIdentity& id) {
  using namespace relay_accounts;
  id.default_sender = GetText(record, kVaspDefaultSender, kVaspDefaultSenderWidth);
  id.force_sender = record[kVaspForceDefaultSender] != 0;
}

// Record, password, MM1 permission and peer address are checked in turn, and id is filled in only
// after the last one passes. A failure at any step therefore leaves id.identified, id.vasp and the
// sender fields untouched.
void IdentifyVaspByCredentials(const RelayRequest& req, SubmitterIdentity& id) {
  using namespace relay_accounts;
  unsigned char record[TOLVEX_RECORD_SIZE] = {0};
  if (!VASPFindUserRecord(id.user_name.c_str(), record)) return;
  DebugLogF(kTag, "Found VASP user definition %s", id.user_name.c_str());
  // The store keeps the password hashed: it is checked there, in constant time.
  if (id.password.empty() || !VaspPasswordMatches(record, id.password) ||
      record[kVaspMm1Allowed] == 0) {
    return;
  }
  DebugLogF(kTag, "VASP password ok for %s", id.user_name.c_str());
  if (!AddressAllowed(GetText(record, kVaspAllowedAddresses, kVaspAllowedAddressesWidth),
                      req.peer)) {
    DebugLogF(kTag, "VASP %s not allowed from this IP address", id.user_name.c_str());
    return;
  }
  id.identified = true;
  id.vasp = true;
  id.account = "VASP:" + id.user_name;
  TakeVaspRecord(record, id);
  id.submitted_by = "VASP user " + id.user_name;
}

// A relay user of that phone whose password the given one is. The marker never verifies.
bool VerifyUser(const std::string& phone, const std::string& password, unsigned char* record) {
  // Also fills the caller's record, which is what IdentifyUserByCredentials reads its name, IMSI
  // and alias from afterwards.
  if (!TolvexFindUserRecord(phone.c_str(), record)) return false;
  // Has to precede the store's own check, because auto-provisioned records hold this very text as
  // their password.
  if (EqualsNoCase(password, kProvisionedPasswordMarker)) return false;
  return TolvexVerifyUserPassword(phone.c_str(), password.c_str()) != 0;
}

void IdentifyUserByCredentials(uint8_t version, SubmitterIdentity& id) {
  using namespace relay_accounts;
  unsigned char record[TOLVEX_RECORD_SIZE] = {0};
  std::string phone = id.user_name;
  // The name is tried as a phone number first and as an alias second. When an alias matches, phone
  // becomes its owner, so the password check and id.account use the owner's number and not the
  // alias that was typed.
  if (!TolvexFindUserRecord(phone.c_str(), record)) {
    char owner[64] = {0};
    if (!TolvexFindAlias(id.user_name.c_str(), owner)) {
      DebugLogF(kTag, "no find alias for %s", id.user_name.c_str());
      return;
    }
    DebugLogF(kTag, "got alias %s for %s", id.user_name.c_str(), owner);
    phone = owner;
    if (!TolvexFindUserRecord(phone.c_str(), record)) {
      DebugLogF(kTag, "no find user for user %s", id.user_name.c_str());
      return;
    }
  }
  if (!VerifyUser(phone, id.password, record)) {
    DebugLogF(kTag, "no auth for user %s", phone.c_str());
    return;
  }
  id.identified = true;
  id.account = phone;
  DebugLogF(kTag, "got auth for user %s", phone.c_str());
  id.full_name = GetText(record, kUserFullName, kUserFullNameWidth);
  TakeUserRecord(record, version, id);
  id.submitted_by = "MMS user " + phone + " (" + GetText(record, kUserAlias, kUserAliasWidth) + ")";
}

// Used when a post to an MM1 or EAIF path carries no user name: the peer's address itself is
// looked up as the VASP account name.
void IdentifyVaspByAddress(const RelayRequest& req, SubmitterIdentity& id) {
  using namespace relay_accounts;
  unsigned char record[TOLVEX_RECORD_SIZE] = {0};
  if (!VASPFindUserRecord(req.peer.c_str(), record)) return;
  // An account that has a password must present it, so the address alone identifies only accounts
  // whose password field is empty.
  if (!GetText(record, kVaspPassword, kVaspPasswordWidth).empty() || record[kVaspMm1Allowed] == 0) {
    return;
  }
  id.identified = true;
  id.vasp = true;
  id.account = "VASP:" + req.peer;
  TakeVaspRecord(record, id);
  id.submitted_by = "VASP user " + req.peer;
}

}  // namespace

std::string SubmitterIdentity::PeerArgument(std::string_view peer) const {
  // The IMSI, when known, replaces the peer address. TakeUserRecord limits it to 20 digits, so
  // with the 5 characters of "IMSI=" it stays well under the 50-character limit.
  if (!imsi.empty()) return ("IMSI=" + imsi).substr(0, 50);
  return std::string(peer.substr(0, 50));
}

// Fills id with what the request claims; nothing is verified until IdentifySubmitter. The path
// flags are set here but not reset, so id should be fresh. For "/mm1/joe=pw1/x?a=1" without Basic
// credentials it gives mm1_path, user "joe", password "pw1" and the option "a=1".
void ParseSubmitPath(const RelayRequest& req, SubmitterIdentity& id, bool eaif_only) {
  id.msisdn.clear();
  id.submitted_by.clear();
  std::string_view path = RelayRequestPath(req.request);
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  // With eaif_only an "mm1" prefix is not recognised and stays in the path as part of the name.
  if (!eaif_only && StartsWithNoCase(path, "mm1/")) {
    id.mm1_path = true;
    path.remove_prefix(4);
  } else if (!eaif_only && StartsWithNoCase(path, "mm1 ")) {
    id.mm1_path = true;
    // Only three characters go, leaving the blank in place; it stops the name scan at once, so the
    // user name is empty and the peer's address can identify the sender.
    path.remove_prefix(3);
  } else if (StartsWithNoCase(path, "eaif/")) {
    id.eaif_path = true;
    path.remove_prefix(5);
  } else if (StartsWithNoCase(path, "eaif ")) {
    id.eaif_path = true;
    path.remove_prefix(4);
  }
  relay::GetBasicAuthorization(req.request.substr(0, req.header_length), id.user_name, id.password);
  // Basic credentials win over the path. A password that came without a name is dropped so that it
  // cannot be paired with a name from the path.
  if (id.user_name.empty()) {
    id.password.clear();
    size_t i = 0;
    // "/" does not end the name but does end the password below: "joe/x=pw/y" gives the name
    // "joe/x" and the password "pw".
    while (i < path.size() && path[i] != '=' && path[i] != '?' &&
           static_cast<unsigned char>(path[i]) > 0x20 && id.user_name.size() < 500) {
      id.user_name.push_back(path[i++]);
    }
    if (i < path.size() && path[i] == '=') {
      ++i;
      while (i < path.size() && path[i] != '/' && path[i] != '=' && path[i] != '?' &&
             static_cast<unsigned char>(path[i]) > 0x20 && id.password.size() < 101) {
        id.password.push_back(path[i++]);
      }
    }
  }
  // Applies the path's length limits to Basic credentials too.
  id.user_name = id.user_name.substr(0, 500);
  id.password = id.password.substr(0, 101);

  // Query options: "%xx" decoded, "?" and "&" end one option.
  size_t q = 0;
  while (q < path.size() && path[q] != '?' && static_cast<unsigned char>(path[q]) > 0x20) ++q;
  id.query_options.clear();
  if (q >= path.size() || path[q] != '?') return;
  std::string option;
  size_t total = 0;
  // The limit counts loop steps, so a "%xx" sequence costs one step although it takes three
  // characters.
  for (size_t i = q + 1; i < path.size() && total < 2048; ++i, ++total) {
    const char c = path[i];
    // Tests the raw character, so a literal blank ends the query while a decoded "%20" stays
    // inside its option.
    if (static_cast<unsigned char>(c) <= 0x20) break;
    if (c == '?' || c == '&') {
      if (!option.empty()) id.query_options.push_back(option);
      option.clear();
    } else if (c == '%') {
      // Without two hex digits after it, the "%" alone is dropped and the following characters are
      // kept: "%41b" becomes "Ab", "%zz" becomes "zz".
      if (i + 2 < path.size() + 0 && IsHexDigit(path[i + 1]) && IsHexDigit(path[i + 2])) {
        option.push_back(static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2])));
        i += 2;
      }
    } else {
      option.push_back(c);
    }
  }
  // The last option has no separator after it, so it is added here.
  if (!option.empty()) id.query_options.push_back(option);
  for (const std::string& o : id.query_options) DebugLog(kTag, o);
}

// Call after ParseSubmitPath, whose names and path flags choose the way. The internal account
// comes first, then the gateway header, then name and password (VASP on MM1 or EAIF paths, relay
// user elsewhere), and last the peer address. One way is picked and a failure there does not lead
// to the next; success shows in id.identified, and a refusal is logged.
void IdentifySubmitter(const RelayRequest& req, uint8_t version, SubmitterIdentity& id) {
  // The internal account: the loopback secret, and only from this machine.
  if (EqualsNoCase(id.user_name, "localsystem")) {
    const std::string secret = GetLoopbackPassword();
    // The empty test matters: with no secret set, an empty password would otherwise match. A
    // failed match falls through to the ordinary ways.
    if (!secret.empty() && EqualsNoCase(id.password, secret) && IsLocalHostAddress(req.peer)) {
      id.identified = true;
      id.internal = true;
      id.submitted_by = "LocalSystem";
      id.account.clear();
      id.full_name.clear();
      return;
    }
  }
  if (IdentifyByMsisdn(req, version, id)) {
    // A number from the gateway header is final: if it did not identify a user, control goes
    // straight to the refusal log.
    if (id.identified) return;
  } else if (!id.user_name.empty() && (id.mm1_path || id.eaif_path)) {
    IdentifyVaspByCredentials(req, id);
  } else if (!id.user_name.empty()) {
    IdentifyUserByCredentials(version, id);
  } else if (id.mm1_path || id.eaif_path) {
    IdentifyVaspByAddress(req, id);
  }
  if (id.identified) return;
  LogActivity("MMSIN", req.peer, id.account.empty() ? id.user_name : id.account, "",
              "User Not Defined", "FAILED", 0);
}

// Needs the default_sender and force_sender values that identification took from the VASP record,
// so it must run after IdentifySubmitter. Submitters that are not VASPs keep their sender
// unchanged.
void ApplyVaspSenderRule(SubmitterIdentity& id) {
  if (!id.vasp) return;
  // A sender that is neither a mail address nor a phone number is cleared unless the settings
  // allow such names. The default then takes its place below: "SHOP" with the default "12345"
  // becomes "12345", and with no default the sender stays empty.
  if (!id.sender_address.empty() && id.sender_address.find('@') == std::string::npos &&
      !IsPhoneNumber(id.sender_address) && !RelaySettingsRecord().allow_alpha_recip) {
    id.sender_address.clear();
  }
  if (id.force_sender && !id.default_sender.empty()) id.sender_address = id.default_sender;
  if (id.sender_address.empty() && !id.default_sender.empty()) {
    id.sender_address = id.default_sender;
  }
}

// Tries the comma-separated header names in order, and each occurrence of a name in turn, until
// one yields a value. An occurrence whose value is rejected leaves out empty, so the search goes
// on. size limits the raw header value before any format is decoded.
bool ParseMsisdnHeader(std::string_view request, std::string_view names, std::string& out,
                       size_t size) {
  const RelaySettings& s = RelaySettingsRecord();
  out.clear();
  const std::string_view request_text = request.substr(0, request.find('\0'));
  names = names.substr(0, 500);
  size_t pos = 0;
  while (out.empty()) {
    while (pos < names.size() && names[pos] == ' ') ++pos;
    size_t comma = names.find(',', pos);
    if (comma == std::string_view::npos) comma = names.size();
    std::string name(names.substr(pos, comma - pos));
    pos = comma + 1;
    // An empty entry ends the whole search, so in "A,,B" the name B is never tried.
    if (name.empty()) return false;
    // The colon makes the name match whole: "X-Num" does not hit "X-Number:".
    if (name.back() != ':') name += ':';

    for (size_t hit = FindNoCasePlain(request_text, name);
         hit != std::string_view::npos && out.empty();
         hit = FindNoCasePlain(request_text, name, hit + 1)) {
      // A hit counts only at the start of a line, after a control character such as the line feed.
      // "Old-X-Num:" is therefore passed over when looking for "X-Num:".
      if (hit != 0 && static_cast<unsigned char>(request_text[hit - 1]) >= 0x20) continue;
      size_t i = hit + name.size();
      while (i < request_text.size() && request_text[i] == ' ') ++i;
      // Both vendor formats can hold blanks inside the value; without them the first blank ends
      // it.
      const bool blanks = s.msisdn_header_nokia_format || s.msisdn_header_ericsson_format;
      std::string value;
      while (i < request_text.size() && value.size() < size) {
        const unsigned char c = request_text[i];
        if (c < 0x20 || (c == 0x20 && !blanks)) break;
        value.push_back(static_cast<char>(c));
        ++i;
      }
      // The number is the field after the first comma, up to the next one: "abc, 15551234, x"
      // gives "15551234". It must be all digits, so a leading "+" is refused.
      if (s.msisdn_header_nokia_format) {
        DebugLog(kMsisdnTag, "Parsing Nokia MSISDN Format");
        DebugLog(kMsisdnTag, value);
        const size_t c = value.find(',');
        std::string number;
        if (c != std::string::npos) {
          size_t b = c + 1;
          while (b < value.size() && value[b] == ' ') ++b;
          number = value.substr(b);
        }
        if (number.empty() || number[0] < '0' || number[0] > '9') {
          DebugLog(kMsisdnTag, "Phone number not present in header (2)");
          value.clear();
        } else {
          const size_t next = number.find(',');
          if (next != std::string::npos) number.resize(next);
          while (!number.empty() && number.back() == ' ') number.pop_back();
          if (IsIPv4(number)) {
            DebugLog(kMsisdnTag, "No MSISDN is present, header contains IP address");
            value.clear();
          } else if (relay::IsAllDigits(number)) {
            value = number;
          } else {
            DebugLog(kMsisdnTag, "Phone number not present in header");
            value.clear();
          }
        }
      } else if (s.msisdn_header_ericsson_format) {
        DebugLog(kMsisdnTag, "Parsing Ericsson MSISDN Format");
        DebugLog(kMsisdnTag, value);
        const size_t blank = value.find(' ');
        // A leading address is skipped only when it is a complete IPv4 address followed by a
        // blank; the next word then becomes the value.
        if (blank != std::string::npos && IsIPv4(value.substr(0, blank))) {
          DebugLog(kMsisdnTag, "Valid IP Address at start of MSISDN");
          size_t b = blank;
          while (b < value.size() && value[b] == ' ') ++b;
          value = value.substr(b);
        }
        const size_t cut = value.find(' ');
        if (cut != std::string::npos) value.resize(cut);
        std::string decoded;
        // Reads the value as hex pairs of character codes: "3135353531" gives "15551". Pairs that
        // are not hex are skipped and an odd last character is ignored.
        for (size_t k = 0; k + 1 < value.size(); k += 2) {
          if (IsHexDigit(value[k]) && IsHexDigit(value[k + 1])) {
            decoded.push_back(static_cast<char>(HexValue(value[k]) * 16 + HexValue(value[k + 1])));
          }
        }
        bool numeric = !decoded.empty();
        for (char d : decoded) numeric = numeric && ((d >= '0' && d <= '9') || d == '+');
        // The decoded text is taken only if it looks like a number. A plain "15551234" decodes to
        // control characters and other non-digits, so the value stays as it was sent.
        if (numeric) value = decoded;
      }
      // Rules have the form "old:new", separated by commas, and only the first whose old prefix
      // matches is applied: "0:44" turns "07700" into "447700".
      if (!value.empty() && !s.msisdn_header_prefix_convert.empty()) {
        std::string_view rules = s.msisdn_header_prefix_convert;
        size_t r = 0;
        while (r < rules.size()) {
          while (r < rules.size() && rules[r] == ' ') ++r;
          size_t end = rules.find(',', r);
          if (end == std::string_view::npos) end = rules.size();
          const std::string_view rule = rules.substr(r, end - r);
          // Moved on before the rule is examined, so that both continue statements below reach the
          // next rule.
          r = end + 1;
          const size_t colon = rule.find(':');
          if (colon == std::string_view::npos) continue;
          const std::string_view old_prefix = rule.substr(0, colon);
          if (!StartsWithNoCase(value, old_prefix)) continue;
          value = std::string(rule.substr(colon + 1)) + value.substr(old_prefix.size());
          break;
        }
      }
      out = value;
    }
    // After the last name pos lies one past the end, where substr would throw; leaving here
    // prevents that.
    if (pos > names.size()) break;
  }
  return !out.empty();
}

// Numbers already starting with "+" are left alone, as is everything when no default country code
// is set. With code "44" and local prefix "0", both "07700900123" and "447700900123" become
// "+447700900123".
void MakeInternationalNumber(std::string& number) {
  const std::string& code = RelaySettingsRecord().msisdn_header_default_country_code;
  if (number.empty() || number[0] == '+' || code.empty()) return;
  const std::string prefix = GetMsisdnLocalPrefix(code);
  while (!prefix.empty() && StartsWithNoCase(number, prefix)) number.erase(0, 1);
  if (number.compare(0, code.size(), code) == 0) {
    number = "+" + number;
  } else {
    number = "+" + code + number;
  }
}

// Decides whether the peer's MSISDN header is believed at all. With no gateways configured the
// answer is false for every peer, which turns identification by header off.
bool IsTrustedMsisdnSource(std::string_view peer) {
  for (const std::string& entry : RelaySettingsRecord().msisdn_header_gateways) {
    if (MatchIPv4Pattern(entry, peer)) return true;
  }
  return false;
}
