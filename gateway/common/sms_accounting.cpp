// The SMS accounting callbacks: request building, the fetch over the shared keep-alive pool,
// and the reading of the Key=Value answer.
#include "gateway/common/sms_accounting.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <utility>

#include "queue/interface_list.h"
#include "http/http_client.h"
#include "http/request_parameters.h"
#include "logs/message_logs.h"
#include "quendal/gsm_text.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "text/connection_names.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "text/value_rules.h"

namespace {

// Used at start-up and again whenever SetAccountingTimeoutForTests gets 0 or less.
constexpr int kDefaultTimeoutSeconds = 20;
// The pre-authorization result when the fetch fails, and when the answer denies without giving a
// non-zero code of its own.
constexpr int kRefusedCode = 88;
constexpr size_t kUrlSettingLimit = 499;
// Counts one place more than the text may fill: RequestUrl cuts its base to 16383 characters.
constexpr size_t kUrlBufferSize = 16384;
constexpr size_t kConvertedTextLimit = 16383;
constexpr size_t kOutputLimit = 100;
constexpr size_t kValueLimit = 100;
// Applies to an option's name, with its prefix, and to its value separately.
constexpr size_t kOptionPartLimit = 99;
// Applies to each recipient before joining, not to the joined list.
constexpr size_t kJoinedRecipientLimit = 499;
// With more recipients than this, the single call carries no To item at all.
constexpr size_t kSingleCallRecipientLimit = 100;
constexpr size_t kSettingSize = 500;
constexpr std::string_view kOptionPrefix = "SMPPOption_";
constexpr std::string_view kFetchFailedText = "Error from Accounting Callback";
constexpr std::string_view kDefaultRejectText = "Request rejected by accounting callback";

// Atomic because any thread may be fetching while the value is replaced; each fetch reads it once,
// just before its request.
std::atomic<int> g_timeout_seconds{kDefaultTimeoutSeconds};

// A missing key reads as "No", so the features tested through this are off until configured.
bool ParlenYes(std::string_view key) {
  return IsYes(SMSIniGetProfileString("PARLEN", key, "No", kSettingSize));
}

// An empty result means accounting is switched off, which each entry path tests before building a
// request. A longer setting is cut, not refused.
std::string AccountingUrl() {
  return Settings().sms_accounting_url.substr(0, kUrlSettingLimit);
}

// A null output means the caller does not want the value. Otherwise the old text is replaced, also
// by an empty value, and cut to 100 characters.
void SetOutput(std::string* output, std::string_view value) {
  if (output) output->assign(value.substr(0, kOutputLimit));
}

// The request URL, kept within its buffer as the items are added.
class RequestUrl {
 public:
  // Leaves the URL ready for its first item: "/acct" becomes "/acct?" and "/acct?k=1" becomes
  // "/acct?k=1&". The first item must therefore be written without a leading "&", while the later
  // prefixes bring their own.
  explicit RequestUrl(std::string base) : url_(std::move(base)) {
    url_.resize(std::min(url_.size(), kUrlBufferSize - 1));
    Raw(url_.find('?') == std::string::npos ? "?" : "&");
  }
  // An item written as it stands.
  void Raw(std::string_view text) { AppendStringBounded(url_, text, kUrlBufferSize); }
  // prefix and the URL-encoded value; left out when the value is empty.
  void Item(std::string_view prefix, std::string_view value) {
    if (value.empty()) return;
    Raw(prefix);
    Raw(UrlEncodeValue(value));
  }
  // Null is treated like an empty value, so optional texts of the message can be passed on without
  // a test at the call.
  void Item(std::string_view prefix, const std::string* value) {
    if (value) Item(prefix, std::string_view(*value));
  }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

// The message content as reported: binary 7-bit and UCS-2 data go as text.
struct ReportedContent {
  // Describes data, not the original message: false once binary content has been converted to
  // text. It selects both the Binary flag and the name of the content item.
  bool binary = false;
  std::string data;
};

// Only binary messages are converted. Binary data in any other coding is reported unchanged and
// keeps its binary mark, and text passes through without the length cut made here for converted
// content.
ReportedContent ContentOf(const SmsAccountingMessage& message) {
  if (message.binary && IsDcsGsm7Bit(message.dcs)) {
    return {false, GSM7ToUTF8String(message.udh, message.data).substr(0, kConvertedTextLimit)};
  }
  if (message.binary && IsDcsUcs2(message.dcs)) {
    return {false, HexUcs2ToUtf8(message.data).substr(0, kConvertedTextLimit)};
  }
  return {message.binary, std::string(message.data)};
}

// PID and DCS are left out when 0, so a receiver has to take a missing item as 0. DCS still gives
// the message's own coding after a conversion: a binary UCS-2 message with DCS 8 is sent with its
// DCS and a Text item, but without Binary=1.
void AddContent(RequestUrl& url, const SmsAccountingMessage& message) {
  const ReportedContent content = ContentOf(message);
  if (content.binary) url.Raw("&Binary=1");
  if (message.pid != 0) url.Item("&PID=", HexNoZeros(message.pid));
  if (message.dcs != 0) url.Item("&DCS=", HexNoZeros(message.dcs));
  url.Item("&UDH=", message.udh);
  url.Item("&ServiceType=", message.service_type);
  url.Item("&Validity=", message.validity);
  url.Item(content.binary ? "&Data=" : "&Text=", content.data);
}

// The option items of the request: every "SMPPOption_" item's name (prefix included) and value.
void AddOptions(RequestUrl& url, const std::string* options) {
  if (!options) return;
  const std::string_view text(*options);
  size_t pos = 0;
  // Each pass consumes at least the prefix, because the prefix holds neither "=" nor ";", so the
  // loop ends. For "SMPPOption_A=1;SMPPOption_B=" the first pass yields name "SMPPOption_A" and
  // value "1" and resumes at the ";"; the second finds an empty value and adds nothing.
  while ((pos = FindNoCase(text, kOptionPrefix, pos)) != kNotFound) {
    size_t name_end = text.find_first_of("=;", pos);
    if (name_end == std::string_view::npos) name_end = text.size();
    // The cut shortens only what is sent. The scan goes on from the uncut name_end, so the tail of
    // a long name is not taken for a value.
    const std::string_view name = text.substr(pos, std::min(name_end - pos, kOptionPartLimit));
    size_t next = name_end;
    std::string_view value;
    if (name_end < text.size() && text[name_end] == '=') {
      const size_t start = SkipSpaces(text, name_end + 1);
      size_t end = text.find(';', start);
      if (end == std::string_view::npos) end = text.size();
      value = text.substr(start, std::min(end - start, kOptionPartLimit));
      next = end;
    }
    pos = next;
    // Skips a bare prefix with nothing after it, and options without "=" or with an empty value.
    // pos has already moved on, so skipping cannot repeat the same item.
    if (name.size() <= kOptionPrefix.size() || value.empty()) continue;
    url.Raw("&");
    url.Raw(UrlEncodeValue(name));
    url.Raw("=");
    url.Raw(UrlEncodeValue(value));
  }
}

// Builds the question asked before a message is accepted. A null message.recipient leaves To out,
// which the single call for a long recipient list relies on. MsgCount is sent even when it is 0.
std::string PreAuthUrl(std::string_view type, const SmsAccountingMessage& message,
                       uint32_t message_count) {
  RequestUrl url(AccountingUrl());
  url.Raw("PreAuth=Yes&Type=");
  url.Raw(type);
  url.Item("&From=", message.account);
  url.Item("&To=", message.recipient);
  url.Raw("&MsgCount=" + std::to_string(message_count));
  url.Item("&SubmitIP=", message.submit_address);
  url.Item("&SMSCRoute=", message.requested_route);
  url.Item("&Sender=", message.sender);
  AddContent(url, message);
  if (message.receipt_requested) url.Raw("&ReceiptRequested=Yes");
  url.Item("&AcctInfo=", message.accounting_info);
  AddOptions(url, message.smpp_options);
  return url.url();
}

// Serves every notification type: items the event does not fill are empty and drop out of the URL,
// so callers set only what they know. Unlike the pre-authorization request it has neither PreAuth
// nor MsgCount.
std::string NotificationUrl(std::string_view type, const SmsAccountingMessage& message,
                            const SmsAccountingEvent& event) {
  RequestUrl url(AccountingUrl());
  url.Raw("Type=");
  url.Raw(type);
  url.Item("&From=", message.account);
  url.Item("&To=", message.recipient);
  url.Item("&MessageID=", event.message_id);
  url.Item("&SubmitIP=", message.submit_address);
  url.Item("&Sender=", message.sender);
  AddContent(url, message);
  if (message.receipt_requested) url.Raw("&ReceiptRequested=Yes");
  url.Item("&SMSCRoute=", message.requested_route);
  url.Item("&SMSCMsgId=", event.smsc_message_id);
  url.Item("&SMSCReceiptMsgId=", event.receipt_message_id);
  url.Item("&SMSCReceiptMsgIdOrig=", event.receipt_message_id_orig);
  url.Item("&SMSCName=", event.interface_name);
  url.Item("&Status=", event.status);
  url.Item("&AcctInfo=", message.accounting_info);
  url.Item("&RouteCharge=", event.route_charge);
  url.Item("&UserData=", event.user_data);
  AddOptions(url, message.smpp_options);
  return url.url();
}

// body is filled only when ok is true, error only when it is false.
struct FetchOutcome {
  bool ok = false;
  std::string body;
  std::string error;
};

// One GET over a pooled connection when AccountingKeepAlive is on; the connection goes back to
// the pool only while it is still usable.
FetchOutcome Fetch(const std::string& url) {
  KeepAliveSocket connection;
  // Stays null without keep-alive, which also skips the pool handling after the request.
  KeepAliveSocket* slot = nullptr;
  if (Settings().accounting_keep_alive) {
    GetAccountingKeepAlive(connection);
    slot = &connection;
  }
  HttpFetchResult result;
  FetchOutcome outcome;
  outcome.ok = RetrieveURL(url, "", result, 0, false, slot, g_timeout_seconds.load());
  // Runs after failed requests too, so a connection that is still open is either handed back or
  // closed and its socket is not leaked.
  if (slot && connection.sock >= 0) {
    if (IsSocketAlive(connection.sock)) {
      ReturnAccountingKeepAlive(connection);
    } else {
      CloseKeepAlive(connection);
    }
  }
  if (outcome.ok) {
    // The response holds the header in front of the body. The min keeps substr from throwing
    // should header_length exceed what was received; the body is then empty.
    outcome.body = result.response.substr(std::min(result.header_length, result.response.size()));
  } else {
    outcome.error = std::move(result.error_text);
  }
  return outcome;
}

bool EndsValue(char c) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
  // would end a value as if they were control characters. Tab, CR and LF do end it, and "<" lets
  // values be read out of an answer wrapped in markup.
  return static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>';
}

// Position of the value after key in the answer (blanks skipped), or nothing.
std::optional<size_t> ValueStart(std::string_view body, std::string_view key) {
  // The key is looked for anywhere in the body, without regard to letter case, and its first
  // occurrence counts.
  const size_t end = FindNoCaseEnd(body, key);
  if (end == kNotFound) return std::nullopt;
  return SkipSpaces(body, end);
}

std::string TrimTrailing(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::string(value);
}

// A value of the answer: up to a control character, "<" or ">", at most 100 characters.
std::optional<std::string> AnswerValue(std::string_view body, std::string_view key,
                                       bool keep_trailing_blanks = false) {
  // Nothing is returned when the key is absent, an empty string when the key is there without a
  // value. Callers that treat both alike use value_or; the reject text depends on the difference.
  const std::optional<size_t> start = ValueStart(body, key);
  if (!start) return std::nullopt;
  size_t end = *start;
  while (end < body.size() && end - *start < kValueLimit && !EndsValue(body[end])) ++end;
  const std::string_view value = body.substr(*start, end - *start);
  return keep_trailing_blanks ? std::string(value) : TrimTrailing(value);
}

// RouteCharge: the digits and points that follow the key.
std::string RouteChargeValue(std::string_view body) {
  // Stops at the first other character: "1.5 EUR" gives "1.5" and "-2" gives an empty string. The
  // text is not checked as a number here. An empty charge is not free of cost: ParseCredit turns
  // it into 1000, one whole credit.
  const std::optional<size_t> start = ValueStart(body, "RouteCharge=");
  if (!start) return std::string();
  size_t end = *start;
  while (end < body.size() && end - *start < kValueLimit &&
         ((body[end] >= '0' && body[end] <= '9') || body[end] == '.')) {
    ++end;
  }
  return std::string(body.substr(*start, end - *start));
}

// Decimal digits; an "x" restarts at 0 in hexadecimal ("0x45" is 69).
int ParseErrorCode(std::string_view body, size_t pos) {
  // Unsigned, so that a long run of digits wraps instead of overflowing a signed int. Without any
  // digit the result is 0.
  uint32_t value = 0;
  uint32_t base = 10;
  for (; pos < body.size(); ++pos) {
    const char c = body[pos];
    // For "0x45" the leading 0 is discarded here, then 4 and 5 give 4 * 16 + 5 = 69. Letters count
    // as digits only after this point, so "12ab" ends at 12.
    if (c == 'x' || c == 'X') {
      value = 0;
      base = 16;
      continue;
    }
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    value = value * base + digit;
  }
  return static_cast<int>(value);
}

int DecideResult(std::string_view body) {
  // An error code refuses even without a denial, and it takes precedence over the default code:
  // Deny with SMPPErrorCode=0x45 gives 69, the code alone gives 69 as well, and Deny alone gives
  // 88.
  const bool deny = FindNoCase(body, "PreAuth=Deny") != kNotFound;
  int result = deny ? kRefusedCode : 0;
  if (const std::optional<size_t> start = ValueStart(body, "SMPPErrorCode=")) {
    result = ParseErrorCode(body, *start);
  }
  // A denial must not turn into an acceptance because the answer also carries SMPPErrorCode=0 or a
  // code without digits.
  if (result == 0 && deny) result = kRefusedCode;
  return result;
}

// True when route is a listed interface or the RouteName of one.
bool IsKnownRoute(std::string_view route) {
  // route must not be empty: an interface without a RouteName reads as "" and would match it. The
  // list and the settings are gone through on each call, so call this only when there is a route
  // to check.
  for (const ListedInterface& entry : EnumerateInterfaces(InterfaceScan::kStopAtFirstEmpty)) {
    if (EqualsNoCase(entry.name, route)) return true;
    const std::string section = EncodeConnectionName(entry.name);
    if (EqualsNoCase(SMSIniGetProfileString(section, "RouteName", "", kSettingSize), route)) {
      return true;
    }
  }
  return false;
}

// The answer's SMSCRoute when it names a configured interface, else empty (with a debug line).
std::string AnsweredRoute(std::string_view body, std::string_view tag) {
  // A missing and an empty SMSCRoute both give an empty result, without a debug line. A known
  // route is returned as the answer spells it, although the comparison ignores letter case.
  std::string route = AnswerValue(body, "SMSCRoute=").value_or(std::string());
  if (!route.empty() && !IsKnownRoute(route)) {
    DebugLog(tag, "Unknown smscRoute=" + route);
    route.clear();
  }
  return route;
}

void RewriteText(std::string_view body, std::string_view key, std::string* target) {
  // A null target means the caller has no such text to change, or does not let it be changed.
  if (!target) return;
  std::optional<std::string> value = AnswerValue(body, key);
  // An empty answer value would leave the message without a recipient or sender.
  if (value && !value->empty()) *target = std::move(*value);
}

void RewriteOptions(std::string_view body, std::string& options) {
  size_t pos = 0;
  while ((pos = FindNoCase(body, kOptionPrefix, pos)) != kNotFound) {
    const size_t item = pos;
    // Moved past the prefix first, so the continue statements below go on to the next item instead
    // of finding this one again.
    pos += kOptionPrefix.size();
    // Stopping at ";" or at the end of a value keeps an item without "=" from borrowing the "=" of
    // a later one.
    size_t eq = item;
    while (eq < body.size() && body[eq] != '=' && body[eq] != ';' && !EndsValue(body[eq])) ++eq;
    if (eq >= body.size() || body[eq] != '=') continue;
    const std::string name = TrimTrailing(body.substr(item, std::min(eq - item, kOptionPartLimit)));
    if (name.size() <= kOptionPrefix.size()) continue;
    const size_t start = SkipSpaces(body, eq + 1);
    size_t end = start;
    while (end < body.size() && end - start < kOptionPartLimit && body[end] != ';' &&
           !EndsValue(body[end])) {
      ++end;
    }
    const std::string value = TrimTrailing(body.substr(start, end - start));
    pos = end;
    // The old item goes first, so an answer replaces an option instead of adding a second one.
    // With options "SMPPOption_A=1;SMPPOption_B=2" and the answer "SMPPOption_A=5", the erase
    // leaves ";SMPPOption_B=2" and the append gives ";SMPPOption_B=2;SMPPOption_A=5". AddOptions
    // passes over the leftover ";" since it searches for the prefix.
    const size_t old = FindNoCase(options, name + "=");
    if (old != kNotFound) {
      size_t old_end = options.find(';', old);
      if (old_end == std::string::npos) old_end = options.size();
      options.erase(old, old_end - old);
    }
    // An option answered with an empty value is thereby only removed.
    if (!value.empty()) {
      if (!options.empty()) options.push_back(';');
      options.append(name).append("=").append(value);
    }
  }
}

// The rewrites an answer may make, each only where the caller passed the text.
void ApplyAllowedChanges(std::string_view body, const SmsAccountingMessage& message) {
  // Off by default. Both the pre-authorization and the notifications pass through this one switch
  // before an answer may touch the message.
  if (!ParlenYes("SMSAccountingAllowChanges")) return;
  RewriteText(body, "To=", message.recipient);
  RewriteText(body, "Sender=", message.sender);
  RewriteText(body, "ServiceType=", message.service_type);
  RewriteText(body, "Validity=", message.validity);
  if (message.smpp_options) RewriteOptions(body, *message.smpp_options);
}

// Sends one notification and waits for its answer. A failed fetch is dropped without a word to the
// caller, so a notification cannot hold up or refuse a message by its result.
void Notify(std::string_view type, const SmsAccountingMessage& message,
            const SmsAccountingEvent& event, bool changes_allowed) {
  if (AccountingUrl().empty()) return;
  const FetchOutcome fetched = Fetch(NotificationUrl(type, message, event));
  if (!fetched.ok) return;
  const bool send = EqualsNoCase(type, "SMSSend");
  // With route queues in use, a route requested with the message stands and the answer's is
  // ignored. Otherwise event.route is overwritten, and becomes empty when the answer names no
  // known route.
  if (send && event.route && (!Settings().use_route_queues || message.requested_route.empty())) {
    SetOutput(event.route, AnsweredRoute(fetched.body, "SMSAccountingCallback"));
  }
  if (changes_allowed && (send || EqualsNoCase(type, "SMSIN"))) {
    ApplyAllowedChanges(fetched.body, message);
  }
}

// The result points into the caller's text and is valid only as long as that text.
std::string_view StripLeadingBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

}  // namespace

// Returns 0 when the message may go on, otherwise the error code to refuse it with. Blocks for the
// whole fetch.
int SMSAccountingPreAuth(std::string_view type, const SmsAccountingMessage& message,
                         uint32_t message_count, const SmsPreAuthOutputs& outputs) {
  // Tested before any output is touched: without a URL the outputs keep what the caller put there.
  if (AccountingUrl().empty()) return 0;
  if (outputs.error_text) outputs.error_text->clear();
  const FetchOutcome fetched = Fetch(PreAuthUrl(type, message, message_count));
  // No answer counts as a refusal. Route, charge and user data are left untouched on this path;
  // only the error text is set.
  if (!fetched.ok) {
    std::string text(kFetchFailedText);
    if (!fetched.error.empty()) text.append(" -- ").append(fetched.error);
    SetOutput(outputs.error_text, text);
    return kRefusedCode;
  }
  // A view into fetched, which must stay alive and unchanged until the last read below.
  const std::string_view body = fetched.body;
  const int result = DecideResult(body);
  if (result != 0 && outputs.error_text) {
    // The default text stands in only when RejectMessage is missing; one that is present but empty
    // gives an empty error text.
    SetOutput(outputs.error_text, AnswerValue(body, "RejectMessage=", /*keep_trailing_blanks=*/true)
                                      .value_or(std::string(kDefaultRejectText)));
  }
  // This and the steps below also run for a refused message, so callers must go by the result and
  // not by whether an output is filled.
  SetOutput(outputs.route_charge, RouteChargeValue(body));
  SetOutput(outputs.user_data, AnswerValue(body, "UserData=").value_or(std::string()));
  // SetOutput would accept null, but the test spares the walk through the interfaces when no route
  // is wanted.
  if (outputs.route) SetOutput(outputs.route, AnsweredRoute(body, "SMSAccountingPreAuth"));
  ApplyAllowedChanges(body, message);
  return result;
}

int SMSAccountingPreAuthRecipients(std::string_view type, const SmsAccountingMessage& message,
                                   StringList& recipients, uint32_t message_count,
                                   StringList* routes, StringList* charges, StringList* user_data,
                                   std::string* error_text) {
  if (AccountingUrl().empty()) return 0;
  // The copy shares the caller's strings through its pointers. A sender or option rewritten by one
  // answer therefore reaches the caller and is also what the next recipient's request reports.
  SmsAccountingMessage single = message;
  if (ParlenYes("SMSAccountingPreAuthPerRecip")) {
    // Splits the count evenly: 6 messages for 3 recipients ask for 2 each. The test for an empty
    // list avoids a division by zero.
    const uint32_t share = recipients.empty()
                               ? message_count
                               : message_count / static_cast<uint32_t>(recipients.size());
    int result = 0;
    // Ends at the first refusal. Later recipients are not asked, and the lists then hold nothing
    // for them.
    for (size_t i = 0; i < recipients.size() && result == 0; ++i) {
      std::string recipient = recipients[i];
      std::string route;
      std::string charge;
      std::string data;
      // Points to a string of this pass only, so it has to be set anew for each recipient. The
      // possibly rewritten number is moved back into the list right after the call.
      single.recipient = &recipient;
      result = SMSAccountingPreAuth(type, single, share, {&route, &charge, &data, error_text});
      recipients[i] = std::move(recipient);
      // Added for each recipient asked, even when the answer gave nothing, because charges are
      // later looked up by the recipient's index. The lists should be empty on entry for the
      // positions to agree.
      if (routes) StringListAdd(*routes, route);
      if (charges) StringListAdd(*charges, charge);
      if (user_data) StringListAdd(*user_data, data);
    }
    return result;
  }
  // One call for all: an answer's To cannot stand for a list, so it is not applied.
  std::string joined;
  // Clears the pointer copied from message, so that a list too long to join sends no recipient
  // instead of the caller's one.
  single.recipient = nullptr;
  if (recipients.size() <= kSingleCallRecipientLimit) {
    for (const std::string& recipient : recipients) {
      if (!joined.empty()) joined.push_back(',');
      joined.append(StripLeadingBlanks(recipient).substr(0, kJoinedRecipientLimit));
    }
    single.recipient = &joined;
  }
  // One answer cannot be split among recipients, so routes, charges and user_data stay as they
  // were in this mode.
  return SMSAccountingPreAuth(type, single, message_count, {nullptr, nullptr, nullptr, error_text});
}

void SMSAccountingCallback(std::string_view type, const SmsAccountingMessage& message,
                           const SmsAccountingEvent& event) {
  // Permission alone changes nothing: Notify still requires type SMSSend or SMSIN, and the setting
  // must allow changes.
  Notify(type, message, event, /*changes_allowed=*/true);
}

void SMSAccountingCallbackOut(std::string_view type, const SmsAccountingMessage& message,
                              std::string_view message_id, std::string_view smsc_message_id,
                              std::string_view receipt_message_id, std::string_view result_text) {
  SmsAccountingEvent event;
  event.message_id = message_id;
  event.smsc_message_id = smsc_message_id;
  event.receipt_message_id = receipt_message_id;
  // Splits "OK -- Line1" at 2: the status is "OK" and the interface name starts at 2 + 4, past the
  // separator. Without a separator the whole text is the status. The parts are views into
  // result_text, which is enough because Notify finishes before this returns.
  const size_t split = result_text.find(" -- ");
  if (split == std::string_view::npos) {
    event.status = result_text;
  } else {
    event.status = result_text.substr(0, split);
    event.interface_name = StripLeadingBlanks(result_text.substr(split + 4));
  }
  Notify(type, message, event, /*changes_allowed=*/false);
}

void SetAccountingTimeoutForTests(int seconds) {
  // Stored for all threads at once; requests already running keep the timeout they started with.
  g_timeout_seconds = seconds > 0 ? seconds : kDefaultTimeoutSeconds;
}

void SMSAccountingRecordOut(const SMSMessageRecord& r, std::string_view account,
                            std::string_view sender_used, std::string_view message_id,
                            std::string_view smsc_message_id, std::string_view result_text) {
  // A switch of its own, in addition to the URL that Notify tests, so the copies below are made
  // only when extended accounting is on.
  if (!Settings().accounting_extended) return;
  // The notification may rewrite these; the record stays as it was queued.
  std::string recipient = r.recipient;
  // The sender given by the caller is reported, which may differ from the one in the record.
  std::string sender(sender_used);
  std::string options = r.smpp_options;
  std::string validity = r.validity;
  std::string service_type = r.service_type;
  SmsAccountingMessage message;
  message.account = account;
  message.recipient = &recipient;
  message.submit_address = r.submitted_by;
  message.sender = &sender;
  message.binary = r.binary;
  message.pid = r.pid;
  message.dcs = r.dcs;
  message.udh = r.udh;
  message.data = r.data;
  message.receipt_requested = (r.flags & kFlagReceiptRequested) != 0;
  message.accounting_info = r.acct_info;
  // The message holds pointers to the local copies, so they must outlive the callback below; it
  // completes the request before returning.
  message.smpp_options = &options;
  message.validity = &validity;
  message.service_type = &service_type;
  // No receipt id is passed, so SMSCReceiptMsgId is left out of the request.
  SMSAccountingCallbackOut("SMSOut", message, message_id, smsc_message_id, {}, result_text);
}
