/*
 * Builds the query strings of the accounting requests, sends them as GETs and turns the answers
 * into accept or refuse. The MMS and SMS routines each take their own URL, keep-alive switch and
 * pool from the settings, and without that URL no request is made. A pre-authorisation adds
 * "PreAuth=Yes" and reads the answer's body, while an event report drops it. MMS requests pass
 * through SendMms and SMS requests call Send directly, so both share one time-out.
 */
#include "relay/core/relay_accounting.h"

#include <atomic>

#include "http/http_message.h"
#include "http/request_parameters.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_settings.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"

namespace {

constexpr std::string_view kType = "/TYPE=";
constexpr std::string_view kDeny = "/TYPE=DENY";
constexpr std::string_view kVaspType = "/TYPE=VASP:";
constexpr size_t kMmsRequestLimit = 32768;
constexpr size_t kSmsRequestLimit = 1024;
constexpr size_t kRejectLimit = 100;
constexpr size_t kHeaderValueLimit = 500;
constexpr int kAnswerSeconds = 20;

std::atomic<int> g_timeout_seconds{kAnswerSeconds};

// Ends the value at its routing suffix, so "+100/TYPE=PLMN" becomes "+100"; a value without one
// comes back whole. The result is a view into the argument and must not outlive it.
std::string_view Cut(std::string_view value) {
  const size_t at = FindNoCasePlain(value, kType);
  return at == std::string_view::npos ? value : value.substr(0, at);
}

std::string Encoded(std::string_view value) {
  return UrlEncodeValue(value);
}

// Leaves the URL ready for a first parameter without a leading "&". A base ending in "/acct?k=1"
// already has a query and gets "&", while a plain "/acct" gets "?".
std::string StartRequest(const std::string& base) {
  return base + (base.find('?') != std::string::npos ? "&" : "?");
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Passes on the configured request headers, each under its own name as the parameter. Headers that
// are missing or empty in the request add nothing.
void AppendExtraHeaders(std::string& url, const std::string* request_headers) {
  const std::string& names = RelaySettingsRecord().accounting_extra_headers;
  if (names.empty() || !request_headers) return;
  size_t pos = 0;
  while (pos <= names.size()) {
    size_t comma = names.find(',', pos);
    if (comma == std::string::npos) comma = names.size();
    const std::string_view name = Trimmed(std::string_view(names).substr(pos, comma - pos));
    pos = comma + 1;
    if (name.empty()) continue;
    const std::string value =
        GetHeaderValue(*request_headers, std::string(name) + ":", kHeaderValueLimit + 1);
    if (value.empty()) continue;
    url += "&" + Encoded(name) + "=" + Encoded(value);
  }
}

// The GET on the family's keep-alive pool; false when no answer came. body gets the answer's
// body.
bool Send(std::string url, size_t limit, bool keep, KeepAlivePool& pool, std::string* body) {
  if (url.size() > limit) url.resize(limit);
  KeepAliveSocket kept;
  if (keep) pool.Get(kept);
  HttpFetchResult result;
  const bool ok = RelayRetrieveURL(url, "", result, keep ? &kept : nullptr, g_timeout_seconds);
  // Comes before the check of ok, so a failed request gives its socket back too.
  if (keep) pool.Return(kept);  // a dead connection is closed instead
  if (!ok) {
    DebugLogF("Accounting", "No answer from %s: %s", url.c_str(), result.error_text.c_str());
    return false;
  }
  if (body) *body = result.response.substr(result.header_length);
  return true;
}

bool SendMms(const std::string& url, std::string* body) {
  return Send(url, kMmsRequestLimit, RelaySettingsRecord().mms_accounting_keep_alive,
              MmsAccountingKeepAlivePool(), body);
}

// The text after "RejectMessage=" (blanks skipped, up to a control character), or the fixed
// refusal.
std::string RejectText(std::string_view answer) {
  const size_t at = FindNoCasePlain(answer, "RejectMessage=");
  if (at == std::string_view::npos) return "Message rejected";
  size_t pos = at + 14;
  while (pos < answer.size() && (answer[pos] == ' ' || answer[pos] == '\t')) ++pos;
  size_t end = pos;
  // The limit counts bytes. The cast keeps bytes from 0x80 up, which may be negative as plain
  // char, from being taken for control characters, so UTF-8 text passes.
  while (end < answer.size() && end - pos < kRejectLimit &&
         static_cast<unsigned char>(answer[end]) >= 0x20 && answer[end] != 0x7f) {
    ++end;
  }
  return std::string(answer.substr(pos, end - pos));
}

// For "+100/TYPE=DENY" the text ends in "+100"; without the suffix, at is npos and substr keeps
// the whole entry.
std::string DeniedRecipient(std::string_view recipient) {
  const size_t at = FindNoCasePlain(recipient, kDeny);
  return "Unsupported recipient - " + std::string(recipient.substr(0, at));
}

void ReportOut(std::string_view event, std::string_view from, std::string_view to,
               std::string_view message_id, uint32_t size, std::string_view vasp_route) {
  if (!RelaySettingsRecord().mms_accounting_enable_mms_out) return;
  std::string_view id = message_id.substr(0, 250);
  // An id such as "ABCD@host" is sent as "ABCD" if host is this relay's own name; with another
  // host it goes out whole.
  const size_t at = id.rfind('@');
  if (at != std::string_view::npos && EqualsNoCase(id.substr(at + 1), GetHostName())) {
    id = id.substr(0, at);
  }
  MmsAccountingCallback(event, from, to, id, size, vasp_route, "", nullptr);
}

}  // namespace

// Works in three steps: a denied recipient refuses without any request, a missing URL accepts, and
// otherwise the callback decides. The denial test must stay ahead of the URL test, or a relay
// without accounting would accept such recipients.
int MmsAccountingPreAuth(std::string_view event, std::string_view sender,
                         std::string_view recipients, uint32_t message_count, uint32_t size,
                         std::string_view display_sender, const std::string* request_headers,
                         std::string* message) {
  auto refuse = [&](std::string text) {
    if (message) *message = std::move(text);
    return 0;
  };
  if (FindNoCasePlain(recipients, kDeny) != std::string_view::npos) {
    // With several recipients, the text before the first denial suffix could include others, so
    // the refusal names none. PreAuthRecipientList tests its entries one by one and can name the
    // denied one.
    if (recipients.find(',') != std::string_view::npos) return refuse("Unsupported recipient");
    return refuse(DeniedRecipient(recipients));
  }
  const RelaySettings& s = RelaySettingsRecord();
  if (s.mms_accounting_url.empty()) return 1;

  std::string url = StartRequest(s.mms_accounting_url);
  url += "PreAuth=Yes&Type=" + Encoded(event);
  // For a sender "VASP:acme" the account goes out as VASPIN=acme and the display address as From.
  // For other senders From is the sender itself and the display address becomes VaspSender.
  if (StartsWithNoCase(sender, "VASP:")) {
    if (!display_sender.empty()) url += "&From=" + Encoded(Cut(display_sender));
    url += "&VASPIN=" + Encoded(sender.substr(5));
  } else {
    if (!sender.empty()) url += "&From=" + Encoded(sender);
    if (!display_sender.empty()) url += "&VaspSender=" + Encoded(Cut(display_sender));
  }
  if (!recipients.empty()) {
    std::string to;
    std::string vasp;
    bool any_vasp = false;
    size_t pos = 0;
    while (pos <= recipients.size()) {
      size_t comma = recipients.find(',', pos);
      if (comma == std::string_view::npos) comma = recipients.size();
      const std::string_view entry = recipients.substr(pos, comma - pos);
      // Both lists get a comma per further entry, so their positions match:
      // "100/TYPE=PLMN,200/TYPE=VASP:r1" gives To "100,200" and VASP ",r1". Testing pos, not to,
      // keeps the place of an empty first entry.
      if (pos != 0) {
        to += ',';
        vasp += ',';
      }
      to += Cut(entry);
      const size_t at = FindNoCasePlain(entry, kVaspType);
      if (at != std::string_view::npos) {
        vasp += entry.substr(at + kVaspType.size());
        any_vasp = true;
      }
      pos = comma + 1;
    }
    url += "&To=" + Encoded(to);
    if (any_vasp) url += "&VASP=" + Encoded(vasp);
  }
  url += "&MsgCount=" + std::to_string(message_count);
  if (size != 0) url += "&Size=" + std::to_string(size);
  AppendExtraHeaders(url, request_headers);

  std::string answer;
  if (!SendMms(url, &answer)) return refuse("Message rejected");
  // Once an answer has arrived, only this text refuses; any other body, even an empty one,
  // accepts.
  if (FindNoCasePlain(answer, "PreAuth=Deny") != std::string_view::npos) {
    return refuse(RejectText(answer));
  }
  return 1;
}

int PreAuthRecipientList(std::string_view event, std::string_view sender,
                         const std::vector<std::string>& recipients, uint32_t message_count,
                         uint32_t size, std::string_view display_sender,
                         const std::string* request_headers, std::string* message) {
  std::string joined;
  for (const std::string& recipient : recipients) {
    std::string_view entry = recipient;
    // At most one prefix is removed, because of the break, and the blanks around the remaining
    // address are trimmed. Entries without a prefix are joined as they are.
    for (std::string_view prefix : {"TO:", "CC:", "BCC:"}) {
      if (StartsWithNoCase(entry, prefix)) {
        entry = Trimmed(entry.substr(prefix.size()).substr(0, 500));
        break;
      }
    }
    if (FindNoCasePlain(entry, kDeny) != std::string_view::npos) {
      if (message) *message = DeniedRecipient(entry);
      return 0;
    }
    if (!joined.empty()) joined += ',';
    joined += entry;
  }
  if (RelaySettingsRecord().mms_accounting_url.empty()) return 1;
  return MmsAccountingPreAuth(event, sender, joined, message_count, size, display_sender,
                              request_headers, message);
}

// The outcome of the request is ignored, so a failed report leaves only Send's log line.
void MmsAccountingCallback(std::string_view event, std::string_view from, std::string_view to,
                           std::string_view message_id, uint32_t size, std::string_view vasp_route,
                           std::string_view vasp_sender, const std::string* request_headers) {
  const RelaySettings& s = RelaySettingsRecord();
  if (s.mms_accounting_url.empty()) return;
  std::string url = StartRequest(s.mms_accounting_url);
  url += "Type=" + Encoded(event);
  if (StartsWithNoCase(from, "VASP:")) {
    if (!vasp_sender.empty()) url += "&From=" + Encoded(Cut(vasp_sender));
    url += "&VASPIN=" + Encoded(from.substr(5));
    if (!vasp_route.empty()) url += "&VASP=" + Encoded(vasp_route);
  } else {
    if (!from.empty()) url += "&From=" + Encoded(from);
    if (!vasp_route.empty()) url += "&VASP=" + Encoded(vasp_route);
    if (!vasp_sender.empty()) url += "&VaspSender=" + Encoded(Cut(vasp_sender));
  }
  // Cut stops at the first suffix, so to must be a single recipient: "100/TYPE=PLMN,200" would be
  // reported as "100".
  if (!to.empty()) url += "&To=" + Encoded(Cut(to));
  if (!message_id.empty()) url += "&MessageID=" + Encoded(message_id);
  if (size != 0) url += "&Size=" + std::to_string(size);
  AppendExtraHeaders(url, request_headers);
  SendMms(url, nullptr);
}

void MmsAccountingOut(std::string_view from, std::string_view to, std::string_view message_id,
                      uint32_t size, std::string_view vasp_route) {
  ReportOut("MMSOut", from, to, message_id, size, vasp_route);
}

void MmsAccountingOutFailed(std::string_view from, std::string_view to, std::string_view message_id,
                            uint32_t size, std::string_view vasp_route) {
  ReportOut("MMSOutFailed", from, to, message_id, size, vasp_route);
}

int SmsAccountingPreAuth(std::string_view event, std::string_view user, std::string_view recipient,
                         uint32_t message_count, std::string* message) {
  const RelaySettings& s = RelaySettingsRecord();
  if (s.sms_accounting_url.empty()) return 1;
  std::string url = StartRequest(s.sms_accounting_url);
  url += "PreAuth=Yes&Type=" + Encoded(event);
  if (!user.empty()) url += "&From=" + Encoded(user);
  if (!recipient.empty()) url += "&To=" + Encoded(recipient);
  url += "&MsgCount=" + std::to_string(message_count);
  std::string answer;
  // Send has to come first, since it fills the answer that is searched. No answer and a denial
  // share one refusal text; unlike on the MMS side, "RejectMessage=" is not looked for.
  if (Send(url, kSmsRequestLimit, s.sms_accounting_keep_alive, SmsAccountingKeepAlivePool(),
           &answer) &&
      FindNoCasePlain(answer, "PreAuth=Deny") == std::string_view::npos) {
    return 1;
  }
  if (message) *message = "Quota exceeded for account";
  return 0;
}

// Both addresses go out as given, without the suffix cut that the MMS reports apply to the
// recipient.
void SmsAccountingCallback(std::string_view event, std::string_view from, std::string_view to,
                           std::string_view message_id) {
  const RelaySettings& s = RelaySettingsRecord();
  if (s.sms_accounting_url.empty()) return;
  std::string url = StartRequest(s.sms_accounting_url);
  url += "Type=" + Encoded(event);
  if (!from.empty()) url += "&From=" + Encoded(from);
  if (!to.empty()) url += "&To=" + Encoded(to);
  if (!message_id.empty()) url += "&MessageID=" + Encoded(message_id);
  Send(url, kSmsRequestLimit, s.sms_accounting_keep_alive, SmsAccountingKeepAlivePool(), nullptr);
}

void SetRelayAccountingTimeoutForTests(int seconds) {
  g_timeout_seconds = seconds > 0 ? seconds : kAnswerSeconds;
}
