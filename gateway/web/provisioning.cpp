// The /PROVISION API: SMS accounts, MMS relay users and DUDOduv registrations managed by plain
// HTTP requests, answered with short text/plain documents.
#include "gateway/web/provisioning.h"

#include <atomic>
#include <cstdlib>
#include <optional>

#include "gateway/common/quotas_credits.h"
#include "gateway/web/admin_dispatcher.h"
#include "gateway/web/user_account_pages.h"
#include "gateway/web/web_request_internal.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

// Turns one admin HTTP request into a change of an account store and answers with a body that
// starts with OK or ERROR. ProcessProvisionRequest checks admin access first, then picks a handler
// by the Type parameter; the handler reads its fields through Params and returns an Outcome, which
// becomes the reply. Handlers for SMS accounts and relay users can instead send an authentication
// challenge themselves and set a flag that suppresses the normal reply. The state shared between
// requests in this code is the pointer to the relay's store, which has to be installed before
// relay users can be changed.
constexpr char kTag[] = "ProcessProvisionRequest";
// The recipient list is far longer than other parameters, so it gets its own read size in place of
// the default 101.
constexpr size_t kRecipientAddressesSize = 32784;

// Holds only the pointer, not a copy: the installed object must stay alive while requests may use
// it. Atomic because connection threads read it.
std::atomic<const RelayUserStore*> g_relay_store{nullptr};

// Text safe for one debug-log line.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// What a provisioning action ends in: an error text, or OK with an optional information line.
struct Outcome {
  bool ok = false;
  std::string text;
};
Outcome Error(std::string text) {
  return {false, std::move(text)};
}
Outcome Ok(std::string info = {}) {
  return {true, std::move(info)};
}

// The request's parameters, read by the sizes of the API.
class Params {
 public:
  explicit Params(const std::string& request) : request_(request) {}
  std::string Get(std::string_view name, size_t size = 101) const {
    std::string value;
    GetUrlParameter(request_, name, value, size);
    return value;
  }
  // Present with a non-empty value.
  bool Given(std::string_view name, size_t size = 101) const { return !Get(name, size).empty(); }
  // Tells a parameter sent empty from one not sent at all. Modify relies on this to let
  // "ForcedSenderAddress=" clear a field that a missing parameter leaves alone. The value is
  // dropped, so a tiny read size is enough.
  bool Present(std::string_view name) const {
    std::string value;
    return GetUrlParameter(request_, name, value, 2);
  }

 private:
  // A reference, so the request text must outlive this object and stay unchanged while it is in
  // use.
  const std::string& request_;
};

// Reads leading decimal digits and ignores what follows: "12abc" gives 12, and empty or
// non-numeric text gives 0. Larger values are capped rather than wrapped, so "5000000000" gives
// 4294967295.
uint32_t ParseLimit(const std::string& text) {
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// 176..180 for a recognised web menu option, nullopt otherwise.
std::optional<uint8_t> ParseWebOption(std::string_view text) {
  if (EqualsNoCase(text, "Advanced") || EqualsNoCase(text, "All")) return 176;
  if (EqualsNoCase(text, "TextOnly") || EqualsNoCase(text, "Text")) return 177;
  if (EqualsNoCase(text, "SMSMMS")) return 178;
  if (EqualsNoCase(text, "SMSWAPMM")) return 179;
  if (EqualsNoCase(text, "SMSMMSWAPMM")) return 180;
  return std::nullopt;
}

// The balance after adding the credits of CreditsToAdd (enabling the credit file first).
void AddCredits(std::string_view name, const std::string& amount_text, const char* log_tag) {
  // Credit has to be on before the balance is adjusted, so giving credits to an account without a
  // credit balance also switches it on.
  if (!IsUserCreditEnabled(name)) EnableUserCredit(name);
  int64_t amount = ParseCredit(amount_text);
  // The adjustment is a debit, so the amount is negated: adding 5 is booked as a debit of -5.
  int64_t balance = AdjustUserCreditBalance(name, nullptr, -amount, kCreditDebit);
  DebugLogF(log_tag, "Account %.*s: credit balance now %s", static_cast<int>(name.size()),
            name.data(), FormatCredit(balance < 0 ? 0 : balance).c_str());
}

std::string CreditInfo(std::string_view name, const char* log_tag) {
  // Uses an amount of 0 in check-only mode, so asking for the balance does not alter it. A
  // negative result is reported as 0.
  int64_t balance = AdjustUserCreditBalance(name, nullptr, 0, kCreditCheckOnly);
  std::string text = FormatCredit(balance < 0 ? 0 : balance);
  DebugLogF(log_tag, "Account %.*s: credit balance %s", static_cast<int>(name.size()), name.data(),
            text.c_str());
  return "Credits=" + text;
}

// The fields both Add and Modify set from given parameters.
void ApplyGivenFields(const Params& p, SMSUserRecord& record, bool add) {
  // Add writes these fields whether or not they were sent, so missing texts are stored empty.
  // Modify touches only what was sent: name and password need a non-empty value, so an empty
  // Password keeps the old one.
  if (add || p.Given("FullName"))
    SetRecordText(record.full_name, sizeof record.full_name, p.Get("FullName"));
  if (add || p.Given("Password"))
    SetRecordText(record.password, sizeof record.password, p.Get("Password"));
  // The record stores the opposite of the parameter: EnableWebLogin=Yes writes 0. The SMPP and
  // SMTP flags below are stored the direct way round.
  if (add || p.Given("EnableWebLogin", 21))
    record.web_login_disabled = IsYes(p.Get("EnableWebLogin", 21)) ? 0 : 1;
  if (add || p.Given("EnableSmppLogin", 21))
    record.smpp_login_enabled = IsYes(p.Get("EnableSmppLogin", 21)) ? 1 : 0;
  if (add || p.Given("EnableSmtpLogin", 21))
    record.smtp_login_enabled = IsYes(p.Get("EnableSmtpLogin", 21)) ? 1 : 0;
  // Tested with Present, not Given, so Modify can clear this field, the address restriction and
  // the throttle by sending them empty.
  if (add || p.Present("ForcedSenderAddress"))
    SetRecordText(record.forced_sender, 21, p.Get("ForcedSenderAddress", 21));
  if (add || p.Present("RestrictIPAddress"))
    SetRecordText(record.allowed_addresses, sizeof record.allowed_addresses,
                  p.Get("RestrictIPAddress", 51));
  if (add || p.Present("ThrottleSpeed"))
    SetRecordText(record.throttle, sizeof record.throttle, p.Get("ThrottleSpeed", 10));
  // MessageLimitDefault=Yes wins over explicit limits and stores 0 for both. Otherwise Modify
  // needs both limits: MessageLimitPerDay=50 alone changes nothing, while the same request as Add
  // stores 50 per day and 0 per month.
  if (IsYes(p.Get("MessageLimitDefault", 21))) {
    record.limit_per_day = 0;
    record.limit_per_month = 0;
  } else if (add) {
    record.limit_per_day = ParseLimit(p.Get("MessageLimitPerDay", 21));
    record.limit_per_month = ParseLimit(p.Get("MessageLimitPerMonth", 21));
  } else if (p.Given("MessageLimitPerDay", 21) && p.Given("MessageLimitPerMonth", 21)) {
    record.limit_per_day = ParseLimit(p.Get("MessageLimitPerDay", 21));
    record.limit_per_month = ParseLimit(p.Get("MessageLimitPerMonth", 21));
  }
  // An unknown or missing option leaves the record's value as it was, for Add as well as Modify.
  if (std::optional<uint8_t> option = ParseWebOption(p.Get("WebOptions", 1024))) {
    record.web_menu_option = *option;
  }
}

// Closes the store when the request is done with it.
struct StoreLease {
  UserStoreHandle* handle = nullptr;
  ~StoreLease() {
    if (handle) SMSCloseUserFile(handle);
  }
};

// Each action works on the name in the form the record stores it. When challenged is set, the 401
// has already gone out and the returned Ok is only a filler that the caller must not send. The
// lease closes the store on every return path.
Outcome ProvisionSmsAccount(WebRequest& r, const Params& p, const std::string& password_used,
                            bool& challenged) {
  StoreLease store;
  if (!SMSOpenUserFile(&store.handle, kUserStoreRead | kUserStoreWrite)) {
    // Cleared so the lease does not close a handle from an open that failed.
    store.handle = nullptr;
    return Error("Unable to access user database");
  }
  // Name takes precedence; UserName is used only when Name is empty or missing.
  std::string name = p.Get("Name");
  if (name.empty()) name = p.Get("UserName");
  if (name.empty()) return Error("No UserName specified");
  if (!IsValidAccountName(name)) return Error(InvalidAccountNameText(name));
  // The name as the record keeps it; directories and entries follow the record.
  SMSUserRecord probe{};
  SetRecordText(probe.user_name, sizeof probe.user_name, name);
  name = GetRecordText(probe.user_name, sizeof probe.user_name);
  // Checked again because the form kept in the fixed-size field can differ from the text that
  // passed the first check, and this form is the one used from here on.
  if (!IsValidAccountName(name)) return Error(InvalidAccountNameText(name));

  const std::string action = p.Get("AdminAction");
  const AdminSettings admin = ReadAdminSettings();
  SMSUserRecord existing{};
  const bool exists = SMSFindUserRecord(store.handle, name, &existing) != 0;

  if (EqualsNoCase(action, "Add")) {
    const std::string defined = "UserName " + name + " already defined";
    if (exists) return Error(defined);
    SMSUserRecord record{};
    SetRecordText(record.user_name, sizeof record.user_name, name);
    ApplyGivenFields(p, record, true);
    // The look-up above only saves work: of two adds of one name at once, the store lets one in.
    int added = SMSAddNewUser(store.handle, record);
    // Losing the race to another Add gives the same error text as the early look-up; any other
    // result but 1 counts as a database failure.
    if (added == kUserAlreadyDefined) return Error(defined);
    if (added != 1) return Error("Unable to access user database");
    // Done after the store write: dropped earlier, the cache could be refilled with the old state
    // before the new record was in place.
    ForgetCachedAccountRecord(name);
    // Add writes the routing even when no RecipientAddresses was sent, passing an empty list;
    // Modify writes it only when the parameter is present.
    WriteInboundRouting(name, p.Get("RecipientAddresses", kRecipientAddressesSize));
    SetAccountCreditEnabled(name, IsYes(p.Get("EnableCreditBalance", 21)));
    // Comes after the switch above because AddCredits turns credit on where it is off. A request
    // with EnableCreditBalance=No and CreditsToAdd=10 therefore still goes through enabling.
    if (p.Given("CreditsToAdd", 21)) {
      AddCredits(name, p.Get("CreditsToAdd", 21), "AdjustUserCreditBalance #3");
    }
    return Ok();
  }
  if (EqualsNoCase(action, "Modify")) {
    // Modifying needs its own permission on top of the general admin check, tested with the
    // password that check accepted. It comes before the first write, so a challenged request
    // changes nothing.
    if (!MayModifyAccounts(admin, password_used)) {
      SendAdminAuthRequired(r, kAdminModifyRealm);
      challenged = true;
      return Ok();
    }
    // Starting from the stored record keeps every field the request does not mention. An unknown
    // name is not an error: its record goes to SMSAddUser all the same.
    SMSUserRecord record = existing;
    if (exists) {
      // An existing account keeps the spelling its directory was made with.
      name = GetRecordText(existing.user_name, sizeof existing.user_name);
      if (!IsValidAccountName(name)) return Error(InvalidAccountNameText(name));
    }
    SetRecordText(record.user_name, sizeof record.user_name, name);
    ApplyGivenFields(p, record, false);
    if (!SMSAddUser(store.handle, record)) return Error("Unable to access user database");
    ForgetCachedAccountRecord(name);
    if (p.Present("RecipientAddresses")) {
      WriteInboundRouting(name, p.Get("RecipientAddresses", kRecipientAddressesSize));
    }
    if (p.Given("EnableCreditBalance", 21)) {
      SetAccountCreditEnabled(name, IsYes(p.Get("EnableCreditBalance", 21)));
    }
    if (p.Given("CreditsToAdd", 21)) {
      AddCredits(name, p.Get("CreditsToAdd", 21), "AdjustUserCreditBalance #4");
    }
    // Read after the credit changes above, so the reply shows the balance that results from this
    // request.
    if (IsUserCreditEnabled(name)) return Ok(CreditInfo(name, "AdjustUserCreditBalance #5"));
    return Ok();
  }
  if (EqualsNoCase(action, "Delete")) {
    if (!MayDeleteAccounts(admin, password_used)) {
      SendAdminAuthRequired(r, kAdminDeleteRealm);
      challenged = true;
      return Ok();
    }
    // Deleting an account that does not exist also answers OK, so a client can repeat the request.
    if (exists) DeleteSmsAccount(store.handle, name);
    return Ok();
  }
  if (EqualsNoCase(action, "CreditCheck")) {
    // Uses the stored spelling when the account exists and the requested name otherwise. An
    // account without credit is answered with OK and a text, not with ERROR.
    std::string stored =
        exists ? GetRecordText(existing.user_name, sizeof existing.user_name) : name;
    if (IsValidAccountName(stored) && IsUserCreditEnabled(stored)) {
      return Ok(CreditInfo(stored, "AdjustUserCreditBalance #6"));
    }
    return Ok("Credit Balance not Enabled");
  }
  return Error("Unsupported request (invalid or missing AdminAction)");
}

Outcome ProvisionRelayUser(WebRequest& r, const Params& p, const std::string& password_used,
                           bool& challenged) {
  // Stands in when no store is installed. Its entries are all null, so the wrappers below find
  // nothing and changes end in an error, without a separate null check for the store.
  const RelayUserStore none;
  // Loaded once, so the whole request works with one store even if another is installed meanwhile.
  const RelayUserStore* stored = g_relay_store.load();
  const RelayUserStore& relay = stored ? *stored : none;
  const AdminSettings admin = ReadAdminSettings();
  const std::string action = p.Get("AdminAction");
  const std::string phone = p.Get("PhoneNumber");
  std::string alias = p.Get("Name");
  if (alias.empty()) alias = p.Get("UserName");

  auto find_user = [&](std::string_view number, MmsUserRecord* record) {
    return relay.find_user && relay.find_user(number, record);
  };
  auto find_alias = [&](std::string_view name, std::string* number) {
    return relay.find_alias && relay.find_alias(name, number);
  };
  // Called only after the user record was written, so no alias is made for a user that could not
  // be saved. Its result is not checked: the reply stays OK if only the alias fails.
  auto add_alias = [&] {
    if (!alias.empty() && relay.add_alias) relay.add_alias(alias, phone);
  };
  auto delete_alias = [&](std::string_view name) {
    if (relay.delete_alias) relay.delete_alias(name);
  };
  // Both limits are needed, for Add too: with just one given, a new record keeps 0, the default,
  // in both.
  auto set_limits = [&](MmsUserRecord& record) {
    if (IsYes(p.Get("MessageLimitDefault", 21))) {
      record.limit_per_day = 0;
      record.limit_per_month = 0;
    } else if (p.Given("MessageLimitPerDay", 21) && p.Given("MessageLimitPerMonth", 21)) {
      record.limit_per_day = ParseLimit(p.Get("MessageLimitPerDay", 21));
      record.limit_per_month = ParseLimit(p.Get("MessageLimitPerMonth", 21));
    }
  };

  if (EqualsNoCase(action, "Add")) {
    if (phone.empty()) return Error("No PhoneNumber specified");
    MmsUserRecord record{};
    if (find_user(phone, &record)) return Error("PhoneNumber " + phone + " already defined");
    std::string holder;
    if (!alias.empty() && find_alias(alias, &holder))
      return Error("Name " + alias + " already defined");
    // Blanked again because the failed look-up was handed this record and may have written to it.
    record = MmsUserRecord{};
    SetRecordText(record.phone_number, sizeof record.phone_number, phone);
    SetRecordText(record.alias, sizeof record.alias, alias);
    SetRecordText(record.password, sizeof record.password, p.Get("Password"));
    SetRecordText(record.full_name, sizeof record.full_name, p.Get("FullName"));
    set_limits(record);
    if (!relay.add_user || !relay.add_user(record)) return Error("Error adding user");
    add_alias();
    return Ok();
  }
  if (EqualsNoCase(action, "Modify")) {
    if (phone.empty()) return Error("No PhoneNumber specified");
    if (!MayModifyAccounts(admin, password_used)) {
      SendAdminAuthRequired(r, kAdminModifyRealm);
      challenged = true;
      return Ok();
    }
    std::string holder;
    // An alias may stay with its own number: if "bob" belongs to 123, Modify of 123 with Name=bob
    // goes on, while Modify of 456 with that name is refused.
    if (!alias.empty() && find_alias(alias, &holder) && !EqualsNoCase(holder, phone)) {
      return Error("Name " + alias + " already defined");
    }
    MmsUserRecord record{};
    // An unknown number starts from a blank record, and add_user adds or replaces, so Modify can
    // also create a user.
    if (!find_user(phone, &record)) record = MmsUserRecord{};
    // Must be read before the record's alias is overwritten below. The old entry is removed only
    // when a different new alias is given; a change of case alone, "Bob" to "bob", does not count
    // as different.
    std::string old_alias = GetRecordText(record.alias, sizeof record.alias);
    if (!old_alias.empty() && !alias.empty() && !EqualsNoCase(old_alias, alias)) {
      delete_alias(old_alias);
    }
    SetRecordText(record.phone_number, sizeof record.phone_number, phone);
    if (!alias.empty()) SetRecordText(record.alias, sizeof record.alias, alias);
    if (p.Given("Password"))
      SetRecordText(record.password, sizeof record.password, p.Get("Password"));
    if (p.Given("FullName"))
      SetRecordText(record.full_name, sizeof record.full_name, p.Get("FullName"));
    set_limits(record);
    if (!relay.add_user || !relay.add_user(record)) return Error("Error modifying user");
    add_alias();
    return Ok();
  }
  if (EqualsNoCase(action, "Delete")) {
    if (!MayDeleteAccounts(admin, password_used)) {
      SendAdminAuthRequired(r, kAdminDeleteRealm);
      challenged = true;
      return Ok();
    }
    if (phone.empty()) return Error("No PhoneNumber specified");
    // The record is fetched before deletion because it is the source of the alias to remove
    // afterwards.
    MmsUserRecord record{};
    if (!find_user(phone, &record)) return Error("User " + phone + " not found");
    // The user goes first: if that fails, the alias and the directory are left untouched.
    if (!relay.delete_user || !relay.delete_user(phone)) return Error("Error deleting user");
    std::string old_alias = GetRecordText(record.alias, sizeof record.alias);
    if (!old_alias.empty()) delete_alias(old_alias);
    // The directory is named after the number: one that would leave the tree keeps it.
    if (relay.user_directory && IsValidAccountName(phone)) {
      DeleteDirectoryTree(relay.user_directory(phone));
    }
    return Ok();
  }
  return Error("Unsupported request (invalid or missing AdminAction)");
}

// Registrations are entries of the INI section DUDOduv, with the phone number as key and
// address:port as value. Add and Modify do the same thing: write that entry.
Outcome ProvisionDudoduv(WebRequest& r, const Params& p) {
  if (!IsYes(SMSIniGetProfileString("PARLEN", "DUDOduvEnabled", "No", 16))) {
    return Error(
        "DUDOduv not enabled.  Add DUDOduvEnabled=Yes under [PARLEN] header of PARLEN.INI");
  }
  const std::string action = p.Get("Action");
  const std::string phone = p.Get("PhoneNumber");
  if (EqualsNoCase(action, "Add") || EqualsNoCase(action, "Modify")) {
    std::string address = p.Get("IPAddress", 100);
    std::string port = p.Get("IPPort", 50);
    // With no IPAddress the client registers itself: its own address, with IPPort if given and
    // otherwise the port it is connecting from.
    if (address.empty()) {
      address = r.client_address;
      if (port.empty()) port = std::to_string(r.client_port);
    }
    if (phone.empty()) return Error("Missing PhoneNumber in request");
    // A colon in the address counts as a port already being there, and IPPort is then ignored.
    // IPAddress=host1 with IPPort=5000 gives host1:5000; host1:6000 with IPPort=5000 stays
    // host1:6000.
    if (!port.empty() && address.find(':') == std::string::npos) address += ":" + port;
    if (address.find(':') == std::string::npos) {
      // Reached when IPAddress was given without a port in either place; the client's own port is
      // not borrowed for another address.
      return Error("Missing IP Port number (IPPort) in request");
    }
    if (!SMSIniWriteProfileString("DUDOduv", phone, address)) {
      DebugLogF(kTag, "Unable to write [DUDOduv] %s", Printable(phone).c_str());
      return Error("Unable to write the registration");
    }
    DebugLogF(kTag, "[DUDOduv] %s=%s", phone.c_str(), address.c_str());
    return Ok();
  }
  if (EqualsNoCase(action, "Delete")) {
    if (phone.empty()) return Error("Missing PhoneNumber in request");
    // Passing no value, rather than an empty one, asks for the key to be removed.
    if (!SMSIniWriteProfileString("DUDOduv", phone, std::nullopt)) {
      DebugLogF(kTag, "Unable to remove [DUDOduv] %s", Printable(phone).c_str());
      return Error("Unable to write the registration");
    }
    return Ok();
  }
  return Error("Unsupported request (invalid or missing Action)");
}

}  // namespace

void SetRelayUserStore(const RelayUserStore* store) {
  g_relay_store = store;
}

const RelayUserStore* GetRelayUserStore() {
  return g_relay_store.load();
}

void ProcessProvisionRequest(WebRequest& r) {
  std::string password_used;
  // On refusal nothing more is sent from here. On success password_used holds what the modify and
  // delete checks need later.
  if (!CheckAdminAccess(r, &password_used)) return;
  const Params p(r.request);
  const std::string type = p.Get("Type");
  bool challenged = false;
  Outcome outcome;
  // Only the start of Type is compared, without case, so "mmsuser" also reaches the relay handler.
  if (StartsWithNoCase(type, "DUDOduv")) {
    outcome = ProvisionDudoduv(r, p);
  } else if (StartsWithNoCase(type, "MMS")) {
    outcome = ProvisionRelayUser(r, p, password_used, challenged);
  } else if (StartsWithNoCase(type, "SMS")) {
    outcome = ProvisionSmsAccount(r, p, password_used, challenged);
  } else {
    outcome = Error("Unsupported request (no Type parameter)");
  }
  // The challenge was already sent on this connection; a second response must not follow it.
  if (challenged) return;
  // Errors also travel with status 200, so clients have to read the first body line. There is no
  // Content-Length: the end of the reply is the close of the connection, which is why the caller
  // must have cleared keep-alive.
  std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nExpires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
      "Cache-Control: no-cache\r\n\r\n";
  if (outcome.ok) {
    reply += "OK\r\n";
    if (!outcome.text.empty()) reply += outcome.text + "\r\n";
  } else {
    reply += "ERROR\r\n" + outcome.text + "\r\n";
    // Error texts can quote request parameters such as the name, so they are made printable before
    // logging.
    DebugLogF(kTag, "ERROR %s", Printable(outcome.text).c_str());
  }
  SendData(r.sock, r.session, reply);
  r.answered = true;
}
