// Recipient acceptance of the relay's SMTP sessions.
#include "relay/mail/smtp_recipients.h"

#include <cstdint>

#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "relay/core/address_match.h"
#include "relay/core/recipient_routing.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "text/value_rules.h"

namespace {

constexpr const char* kTag = "ThreadProcessConnectionSMTP";

std::string Setting(std::string_view key, size_t size = 0) {
  return TolvexIniGetProfileString("TOLVEX", key, "", size);
}

// DomainName, then DomainNameAlias1..10 up to the first empty one, then HostName when set.
bool IsMailboxDomain(std::string_view domain) {
  const std::string own = Setting("DomainName", 150);
  // An unset name is passed over before the comparison, since an empty setting would otherwise
  // equal an empty domain.
  if (!own.empty() && EqualsNoCase(domain, own)) return true;
  for (int n = 1; n <= 10; ++n) {
    std::string alias = Setting(Printf("DomainNameAlias%d", n), 150);
    if (alias.empty()) break;
    if (EqualsNoCase(domain, alias)) return true;
  }
  std::string host = Setting("HostName", 150);
  return !host.empty() && EqualsNoCase(domain, host);
}

// A gateway user with the SMTP permission flag.
bool IsMailboxUser(std::string_view name) {
  // Each failure counts as "not a mailbox user": an empty name, a store that does not open, an
  // unknown name, or a user without the flag. The caller then goes on to the other recipient rules
  // instead of failing the command.
  if (name.empty()) return false;
  UserStoreHandle* store = nullptr;
  if (!SMSOpenUserFile(&store, kUserStoreRead)) return false;
  SMSUserRecord record{};
  bool found = SMSFindUserRecord(store, name, &record) && record.smtp_login_enabled;
  SMSCloseUserFile(store);
  return found;
}

bool RelayUserExists(const std::string& name) {
  // Without the SQL library or its lookup function the answer is no, so a relay with no account
  // store knows no relay users and refuses or reroutes their addresses.
  if (name.empty() || !LoadSqlLibrary() || !Sarvoq().sqlTolvexFindUserRecord) return false;
  unsigned char record[512] = {};
  return Sarvoq().sqlTolvexFindUserRecord(name.c_str(), record) != 0;
}

// Resolves an alias to the phone number that owns it. An alias stored with an empty number counts
// as not found, and *owner is written only on success, so the caller may use it only after true.
bool FindRelayAlias(const std::string& alias, std::string* owner) {
  if (alias.empty() || !LoadSqlLibrary() || !Sarvoq().sqlTolvexFindAlias) return false;
  char phone[256] = {};
  if (!Sarvoq().sqlTolvexFindAlias(alias.c_str(), phone, sizeof phone) || !phone[0]) return false;
  *owner = phone;
  return true;
}

// One leading "+" is allowed but at least one digit must follow: "+4915" and "4915" pass, "+" and
// "49 15" do not.
bool IsNumber(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Removes a leading marker; true when it was there.
bool DropPrefix(std::string& a, std::string_view marker) {
  if (!StartsWithNoCase(a, marker)) return false;
  a.erase(0, marker.size());
  return true;
}

// Cuts a at the first occurrence of marker; true when found.
bool CutAt(std::string& a, std::string_view marker) {
  // Everything behind the marker goes too, not just the marker: with ".sms", "12345.sms.x" becomes
  // "12345".
  size_t at = FindNoCasePlain(a, marker);
  if (at == std::string::npos) return false;
  a.resize(at);
  return true;
}

// A list or user name usable as one path segment.
bool IsPlainName(std::string_view name) {
  // These names come from the client and become part of a path under DLists/. Separators, a
  // leading dot, ".." and an embedded zero byte are refused so that the path cannot lead out of
  // that directory.
  return !name.empty() && name[0] != '.' && name.find_first_of("/\\") == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Called for the two 550 refusals; recipients turned down by the account checks (551) or by the
// recipient limit (451) leave no entry here.
void LogRefusal(const SmtpSessionState& s, std::string_view a) {
  LogActivity("SMTPIN", s.peer, s.submitter, a, "REJECTED", "REJECTED", 0);
}

// What the address turned out to be. Several marks can be set at once; EntryPrefix settles which
// one counts.
struct Marks {
  bool sms = false, wapp = false, smsp = false, mailbox = false, remote = false;
};

// The order of the tests is the precedence. "sms.12345.wappush" sets both sms and wapp and becomes
// "SMS:12345"; with no mark set the entry has no prefix and is treated as an MMS recipient.
std::string EntryPrefix(const Marks& m) {
  if (m.sms) return "SMS:";
  if (m.wapp) return "WAPP:";
  if (m.smsp) return "SMSP:";
  if (m.mailbox) return "LOCALEMAIL:";
  if (m.remote) return "REMOTEEMAIL:";
  return "";
}

// The account checks of one more recipient; false with the check's text in *error.
bool PassesChecks(const SmtpSessionState& s, const std::string& entry, std::string* error) {
  // The recipients already taken for this message. Logged-in users are checked for n + 1, the
  // total including the new one: with two held, the quota is asked for 3 and the credit limit for
  // 3 * 1000.
  const uint32_t n = static_cast<uint32_t>(s.recipients.size());
  std::string address = entry;
  // The accounting callbacks get the bare address. "SMS:" has four characters, the other two
  // prefixes five.
  if (StartsWithNoCase(address, "SMS:")) {
    address.erase(0, 4);
  } else if (StartsWithNoCase(address, "WAPP:") || StartsWithNoCase(address, "SMSP:")) {
    address.erase(0, 5);
  }
  if (s.authenticated && s.vasp) {
    return CheckMmsQuota(s.user_name, n + 1, true, error) &&
           MmsAccountingPreAuth("MMSSend", s.user_name, address, n + 1, 0, s.submitter, nullptr,
                                error);
  }
  if (s.authenticated && !s.user_name.empty()) {
    if (!CheckMessageQuota(s.user_name, n + 1, true, error)) return false;
    if (!SmsAccountingPreAuth("SMSSend", s.user_name, "", n + 1, error)) return false;
    return CheckCreditLimit(s.user_name, error, int64_t{n + 1} * 1000, true) >= 0;
  }
  // Without a login there is no account to charge for the sender, so the quota is that of the
  // recipient, for one message at a time.
  if (!s.authenticated) {
    return CheckMmsQuota(address, 1, true, error) &&
           MmsAccountingPreAuth("MMSEMail", s.submitter, address, 1, 0, "", nullptr, error);
  }
  // A session that is authenticated but has no user name, as one admitted by its network address
  // or a sender list, has no account to check and passes.
  return true;
}

// The members of list a; the reply, or empty when the list gave nobody.
std::string ExpandList(SmtpSessionState& s, const std::string& a, const Marks& marks) {
  if (!IsPlainName(a)) return "";
  std::string path = GetProgramDataDirectory() + "DLists/";
  // A user's lists lie in a directory of their own; a session without a user name gets the lists
  // directly under DLists/.
  if (!s.user_name.empty()) {
    if (!IsPlainName(s.user_name)) return "";
    path += s.user_name + "/";
  }
  path += a + ".TXT";
  std::string text;
  if (!platform::ReadWholeFile(path, text, 64u << 20)) return "";
  const size_t before = s.recipients.size();
  size_t start = 0;
  while (start < text.size() && s.recipients.size() < kMaxSmtpRecipients) {
    // Either character ends a line. CR LF therefore gives an extra empty member, which is skipped
    // below.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string member = text.substr(start, std::min<size_t>(end - start, 2047));
    start = end + 1;
    // Cutting at the first blank must come before the digits are filtered. "+4915112 Room 7" gives
    // "+4915112"; the other way round the 7 would be joined to the number.
    size_t blank = member.find(' ');
    if (blank != std::string::npos) member.resize(blank);
    StripNonDigits(member);
    if (member.empty()) continue;
    const char* prefix = marks.sms ? "SMS:" : marks.wapp ? "WAPP:" : marks.smsp ? "SMSP:" : "";
    s.recipients.push_back(prefix + member);
  }
  const size_t added = s.recipients.size() - before;
  if (added == 0) return "";
  // The total for the message, not just the list's share: three recipients held plus a list of 20
  // are checked as 23.
  const uint32_t count = static_cast<uint32_t>(s.recipients.size());
  std::string error;
  bool ok = CheckMessageQuota(s.user_name, count, true, &error) &&
            SmsAccountingPreAuth("SMSSend", s.user_name, "", count, &error) &&
            CheckCreditLimit(s.user_name, &error, int64_t{count} * 1000, true) >= 0;
  if (!ok) {
    // The list is taken whole or not at all. Only its own members are removed; recipients accepted
    // earlier stay.
    s.recipients.resize(before);
    return "551 " + error;
  }
  return Printf("250 Ok.  Distribution list %s expanded to %u entries", a.c_str(),
                static_cast<unsigned>(added));
}

}  // namespace

// The "+" is kept by its position in the input, not in the result: "+49 (151) 2" becomes
// "+491512", while " +49" becomes "49".
void StripNonDigits(std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= '0' && c <= '9') || (i == 0 && c == '+')) out += c;
  }
  text = out;
}

bool IsSystemUserName(std::string_view name) {
  if (EqualsNoCase(name, "system-user")) return true;
  for (int n = 1; n <= 100; ++n) {
    std::string user = Setting(Printf("SystemUser%d", n), 100);
    // Numbering must have no gaps: when SystemUser2 is empty, SystemUser3 is not looked at.
    if (user.empty()) break;
    if (EqualsNoCase(name, user)) return true;
  }
  return false;
}

// The rules run in a fixed order, and known records that one of them took the address. On the way
// a shrinks from the full address to the name or number that enters the queue file, while marks
// collects what decides its prefix. A refusal returns at once and leaves the recipients collected
// so far as they were, so the session can send the reply and go on.
std::string AcceptSmtpRecipient(SmtpSessionState& s, std::string_view text) {
  text.remove_prefix(SkipSpaces(text));
  std::string a = ExtractEMailAddress(text);
  Marks marks;
  marks.sms = s.text_only;

  // 1. A gateway user's mailbox.
  const size_t at = a.find('@');
  // An address without a domain, "anna" or "anna@", is treated as local here and again in step 4.
  // When there is no "@", substr(0, npos) takes the whole text.
  if (at == std::string::npos || at + 1 == a.size() || IsMailboxDomain(a.substr(at + 1))) {
    std::string local = a.substr(0, at);
    if (IsMailboxUser(local)) {
      marks.mailbox = true;
      a = local;
    }
  }
  // 2. Sessions without a login reach nothing but mailboxes when that is asked.
  if (RelaySettingsRecord().smtp_require_auth && !s.authenticated && !marks.mailbox) {
    LogRefusal(s, a);
    return "550 Sender not authorised, authentication required";
  }

  bool known = marks.mailbox;
  if (!known) {
    // 4. The relay's own domains.
    bool local = false;
    const size_t sign = a.find('@');
    if (sign == std::string::npos || sign + 1 == a.size()) {
      local = true;
    } else {
      const std::string domain = a.substr(sign + 1);
      const std::string own = Setting("DomainName", 150);
      local = !own.empty() && EqualsNoCase(domain, own);
      for (int n = 1; !local && n <= 10; ++n) {
        std::string alias = Setting(Printf("DomainNameAlias%d", n), 150);
        if (alias.empty()) break;
        local = EqualsNoCase(domain, alias);
      }
      // The SMS domain is consulted only when SMSEMail is on; a match makes the recipient a text
      // SMS as well as local.
      if (!local && IsYes(Setting("SMSEMail", 10))) {
        std::string sms = Setting("SMSDomainName", 150);
        if (!sms.empty() && EqualsNoCase(domain, sms)) local = marks.sms = true;
      }
      for (int n = 1; !local && n <= 10; ++n) {
        std::string alias = Setting(Printf("SMSDomainNameAlias%d", n), 150);
        if (alias.empty()) break;
        if (EqualsNoCase(domain, alias)) local = marks.sms = true;
      }
      if (!local) {
        std::string host = Setting("HostName", 150);
        local = !host.empty() && EqualsNoCase(domain, host);
      }
    }
    if (local) {
      if (sign != std::string::npos) a.resize(sign);
      // 5. Markers in the local part.
      if (DropPrefix(a, "sms.")) marks.sms = true;
      if (CutAt(a, ".sms")) marks.sms = true;
      DropPrefix(a, "mms.");
      CutAt(a, ".mms");
      // CutAt stands first in the condition on purpose of order: the marker is removed even in a
      // text-only session, which then merely does not set the push mark.
      if (CutAt(a, ".wappush") && !s.text_only) marks.wapp = true;
      if (CutAt(a, "/TYPE=WAPP") && !s.text_only) marks.wapp = true;
      if (CutAt(a, "/TYPE=SMSP") && !s.text_only) marks.smsp = true;
      CutAt(a, "/TYPE=PLMN");
      std::string owner;
      // An alias whose owner is no longer a relay user does not end the search; the address itself
      // is tried next, then with "+", then in its normalised form.
      if (FindRelayAlias(a, &owner) && RelayUserExists(owner)) {
        a = owner;
        known = true;
      } else if (RelayUserExists(a)) {
        known = true;
      } else if (!a.empty() && a[0] != '+' && RelayUserExists("+" + a)) {
        a = "+" + a;
        known = true;
      } else if (!a.empty() && !RelaySettingsRecord().msisdn_header_default_country_code.empty()) {
        std::string number = a;
        NormalizePhoneNumber("+" + RelaySettingsRecord().msisdn_header_default_country_code,
                             number);
        // An unchanged number was already looked up above, so the store is not asked again.
        if (number != a && RelayUserExists(number)) {
          a = number;
          known = true;
        }
      }
      // The MM4 system user is an address for peers the relay knows, never an open door.
      if (!known && s.authenticated && IsSystemUserName(a)) known = true;
      // A logged-in session may send to a number that is no relay user; without a login only
      // addresses found in the store get this far.
      if (!known && s.authenticated && IsNumber(a)) known = true;
    } else if (s.authenticated && !s.user_name.empty() && !s.vasp &&
               a.find('@') != std::string::npos) {
      // 6. Relayed mail for logged-in gateway users.
      marks.remote = true;
      known = true;
    }
  }
  if (!known && s.authenticated) {
    // 7. A distribution list.
    std::string reply = ExpandList(s, a, marks);
    // ExpandList has already stored and checked the members, so the steps below, which handle a
    // single entry, are skipped.
    if (!reply.empty()) return reply;
  }
  if (!known) {
    LogRefusal(s, a);
    return "550 Recipient unknown or not local";
  }

  // 8. The entry.
  std::string entry = EntryPrefix(marks) + a;
  // 9. Routing of MMS recipients.
  if (!marks.mailbox && !marks.remote && !StartsWithNoCase(entry, "SMS:") &&
      !StartsWithNoCase(entry, "WAPP:")) {
    // Routing comes before the account checks, so those see the entry as it stands after the
    // callback.
    MMSRoutingCallback(s.user_name, entry, s.submitter, s.sender_override, 0);
  }
  // 10. The account checks.
  if (!marks.mailbox && !marks.remote) {
    std::string error;
    if (!PassesChecks(s, entry, &error)) return "551 " + error;
  }
  // 11.
  if (s.recipients.size() >= kMaxSmtpRecipients) return "451 Insufficient Memory";
  // The entry goes in only after every check has passed; PassesChecks relies on this when it
  // counts the stored entries plus one.
  s.recipients.push_back(entry);
  return "250 Ok";
}
