// Reading and checking the common submission parameters, and receipt injection.
#include "gateway/web/submission_context.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "queue/interface_list.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/web/web_request_internal.h"
#include "http/request_parameters.h"
#include "platform/clock.h"
#include "quendal/ini_access.h"
#include "quendal/message_id_store.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/connection_names.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

constexpr char kTag[] = "ThreadProcessConnection";
// The internal account, which may inject a receipt for a message of any account.
constexpr std::string_view kLocalSystem = "localsystem";
// Used when the request names no link. ContinueUrlOf accepts this one script link by comparing the
// whole text, so changing it also changes what is let through.
constexpr std::string_view kDefaultContinueUrl = "javascript:history.back()";

// The continue link of the result page. Only web links and the built-in history link are kept
// as given: any other scheme (javascript:, data:, ...) would run in the page the gateway serves.
std::string ContinueUrlOf(std::string value) {
  if (value.empty()) return std::string(kDefaultContinueUrl);
  if (EqualsNoCase(value, kDefaultContinueUrl)) return value;
  for (std::string_view scheme : {"http://", "https://", "ftp://"}) {
    if (StartsWithNoCase(value, scheme)) return value;
  }
  // Everything else gets the web scheme put in front, so "data:x" is no longer read as a data link
  // but as a web address, and a bare host name becomes a working link.
  return "http://" + value;
}

// Empty text passes, so a missing header or empty data is not an error here. The cast is needed
// because isxdigit is undefined for negative char values.
bool IsAllHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string Param(const WebRequest& request, std::string_view name, size_t size) {
  std::string value;
  GetRequestParameter(request, name, value, size);
  return value;
}

// A value past its queue-file field would be cut there and another message sent than the one
// submitted, so it is refused; empty when the value fits.
std::string OverlongParameter(std::string_view name, std::string_view value, size_t field_size) {
  // The field size includes the terminator: a field of 10 takes 9 characters, and a value of 10 is
  // already refused.
  if (value.size() < field_size) return {};
  return std::string(name) + " parameter too long (at most " + std::to_string(field_size - 1) +
         " characters).";
}

// Windows code page of a MIME charset name; 0 when unknown.
unsigned CodePageOfCharset(std::string_view name) {
  struct Entry {
    const char* name;
    unsigned code_page;
  };
  static constexpr Entry kTable[] = {
      {"iso-8859-1", 1252},   {"latin1", 1252},        {"iso-8859-2", 28592},
      {"iso-8859-3", 28593},  {"iso-8859-4", 28594},   {"iso-8859-5", 28595},
      {"iso-8859-6", 28596},  {"iso-8859-7", 28597},   {"iso-8859-8", 28598},
      {"iso-8859-9", 28599},  {"iso-8859-13", 28603},  {"iso-8859-15", 28605},
      {"windows-1250", 1250}, {"windows-1251", 1251},  {"windows-1252", 1252},
      {"windows-1253", 1253}, {"windows-1254", 1254},  {"windows-1255", 1255},
      {"windows-1256", 1256}, {"windows-1257", 1257},  {"windows-1258", 1258},
      {"us-ascii", 20127},    {"ascii", 20127},        {"shift_jis", 932},
      {"euc-jp", 51932},      {"iso-2022-jp", 50220},  {"gb2312", 936},
      {"gbk", 936},           {"gb18030", 54936},      {"big5", 950},
      {"euc-kr", 51949},      {"ks_c_5601-1987", 949}, {"koi8-r", 20866},
      {"koi8-u", 21866},      {"utf-16", 1200},        {"utf-16le", 1200},
      {"ucs-2", 1200},        {"utf-16be", 1201},      {"utf-7", 65000},
      {"ibm437", 437},        {"cp437", 437},          {"ibm850", 850},
  };
  // The comparison ignores case and needs the full name. Several names may share a code page, and
  // a new alias only needs another table entry.
  for (const Entry& e : kTable) {
    if (EqualsNoCase(name, e.name)) return e.code_page;
  }
  return 0;
}

// Receipt injection: turns the request into the delivery receipt of the message it names.
// An empty result means success, else the failure text.
std::string InjectReceipt(const WebRequest& request, SubmissionContext& c) {
  std::string message_id, local_user, recipient, sender;
  platform::LocalTime submit_time;
  int found = SMSCMessageIdGet2("HTTP", c.receipt_message_id, &message_id, &local_user, &recipient,
                                &sender, &submit_time);
  // Only the submitter of the message (or the internal account) may report on it; anyone else
  // is told the id is unknown, so ids cannot be probed.
  if (found && !EqualsNoCase(request.account, kLocalSystem) &&
      !EqualsNoCase(request.account, local_user)) {
    DebugLogF(kTag, "Receipt message id %s belongs to another account",
              c.receipt_message_id.c_str());
    // Clearing the result sends a foreign id down the same path as an unknown one, so the caller
    // gets the same text. Only the log tells the two apart.
    found = 0;
  }
  if (!found) {
    DebugLogF(kTag, "Receipt Message id %s not found", c.receipt_message_id.c_str());
    return "ReceiptMessageId not found in our local database";
  }
  // The target comes from the message id store and replaces whatever the request gave as local
  // user.
  c.local_target = local_user;
  DebugLogF(kTag, "Receipt message id %s found for %s", message_id.c_str(),
            c.receipt_message_id.c_str());
  // A receipt is plain text, so the values the request gave for these fields are dropped. With
  // binary off, CheckContext also skips its test for hexadecimal text.
  c.binary = false;
  c.pid = 0;
  c.dcs = 0;
  // A request that gives no state at all reports a delivery.
  if (!c.receipt_delivered && !c.receipt_failed && !c.receipt_intransit) {
    c.receipt_delivered = true;
  }
  const char* status = "REJECTD";
  unsigned error = 999;
  // When several flags are set, delivered wins over in transit, and in transit over failed. A
  // failed message has no branch of its own and keeps the initial values.
  if (c.receipt_delivered) {
    status = "DELIVRD";
    error = 0;
  } else if (c.receipt_intransit) {
    status = "ENROUTE";
    error = 0;
  }
  platform::LocalTime now = platform::LocalTimeNow();
  char text[400];
  // Both times are printed as ten digits: two each for year, month, day, hour and minute. Cutting
  // the id to 250 characters leaves room for the other fields in the 400-byte buffer.
  std::snprintf(text, sizeof text,
                "id:%s sub:001 dlvrd:%03d submit date:%02d%02d%02d%02d%02d done "
                "date:%02d%02d%02d%02d%02d stat:%s err:%03X",
                message_id.empty() ? "unknown" : message_id.substr(0, 250).c_str(),
                c.receipt_delivered ? 1 : 0, submit_time.year % 100, submit_time.month,
                submit_time.day, submit_time.hour, submit_time.minute, now.year % 100, now.month,
                now.day, now.hour, now.minute, status, error);
  c.text = text;
  // The id, sender and recipient found in the store replace those of the request, so the receipt
  // describes the stored message whatever else was submitted.
  if (!message_id.empty()) c.receipt_message_id = message_id;
  if (!sender.empty()) c.sender = sender;
  c.recipients.clear();
  ExpandDistributionLists("", recipient.empty() ? "unknown" : recipient, c.recipients, nullptr);
  return {};
}

// The checks of the context in their fixed order; the first failure's text, empty when none.
std::string CheckContext(const WebRequest& request, SubmissionContext& c) {
  // This has to run first because it fills in the recipients and the text. A receipt request
  // without a phone number would otherwise fail the next check.
  if (!c.receipt_message_id.empty()) {
    std::string failure = InjectReceipt(request, c);
    if (!failure.empty()) return failure;
  }
  // A request that only wants to view the XML sends nothing and may therefore come without
  // recipients.
  if (c.recipients.empty() && !c.view_only) return "Invalid format for telephone number.";
  if (!c.route.empty() && !IsConfiguredRoute(c.route)) return "Unknown smscRoute=" + c.route;
  if (!IsAllHex(c.udh)) return "Invalid format for UDH (hexadecimal digit characters only).";
  // Text made only of hexadecimal digits counts as data even behind a header: "CAFE" stands for
  // two bytes and not for four letters.
  if (c.binary && !IsAllHex(c.text)) {
    // Without a header the request must have used the Data parameter, where anything but
    // hexadecimal digits is an error. With one, the text is taken as readable and encoded below.
    if (c.udh.empty()) {
      return "Invalid format for Text/Data parameter when binary flag is set (hexadecimal digit "
             "characters only).";
    }
    // Plain text behind a user data header: encode it here as the header's payload.
    if (UTF8StringRequiresUnicodeEncoding(c.text)) {
      c.dcs = UnicodeDcs(c.dcs);
      DebugLog(kTag, "SMS message must be submitted with Unicode");
      DebugLog(kTag, c.text);
      std::u16string units = Utf8ToUcs2(c.text, kSubmissionTextSize);
      std::string hex;
      hex.reserve(units.size() * 4);
      // Each UTF-16 unit becomes four digits with the high byte first, so the euro sign gives
      // "20AC".
      for (char16_t u : units) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(u));
        hex += digits;
      }
      c.text = std::move(hex);
    } else {
      // The length of the header in octets goes along because GSM 7-bit text behind a header
      // starts on a septet boundary. A header of 14 digits is 7 octets or 56 bits, exactly 8
      // septets, and needs no fill bits.
      c.text = PackSeptetsToHex(Utf8ToGsm(c.text), c.udh.size() / 2);
    }
  }
  return {};
}

void ReadSmppOptions(const WebRequest& request, SubmissionContext& c) {
  // Has no upper limit of its own and ends at the first number for which no parameter name is
  // found. The options are joined as "name=value; name=value".
  for (int n = 1;; ++n) {
    std::string name;
    if (!GetUrlParameterName(request.request, "SMPPOption_", n, name, 500)) break;
    std::string value = Param(request, name, 1024);
    std::string item;
    if (!c.smpp_options.empty()) item = "; ";
    item += name + "=" + value;
    AppendStringBounded(c.smpp_options, item, 501);
  }
}

}  // namespace

// Converts the text in place to UTF-8. It stays as it is when no charset is given, when it is
// UTF-8 already, or when the name is not in the table.
void ConvertRequestCodePage(const WebRequest& request, std::string& text) {
  std::string charset = Param(request, "charset", 100);
  if (charset.empty() || EqualsNoCase(charset, "utf-8")) return;
  if (unsigned code_page = CodePageOfCharset(charset))
    CodePageToUtf8(text, kNoSizeLimit, code_page);
}

// Sets the Unicode alphabet and keeps the other bits where the coding group allows it: 0x11
// becomes 0x19 and keeps its message class. A value from another group, such as 0x55, is replaced
// by plain 0x08.
uint8_t UnicodeDcs(uint8_t dcs) {
  uint8_t top2 = dcs & 0xC0;
  if (top2 == 0x00 || top2 == 0xC0 || (dcs & 0xF0) == 0x40) return dcs | 0x08;
  return 0x08;
}

// Reads up to four digits for the year and up to two for each later field, skipping whatever lies
// between. YYYYMMDDhhmm therefore works with or without separators. Missing fields are 0, and
// ranges are not checked here.
ScheduledTime ParseDelayUntil(std::string_view text) {
  ScheduledTime t;
  size_t i = 0;
  auto skip_non_digits = [&] {
    while (i < text.size() && !isdigit(static_cast<unsigned char>(text[i]))) ++i;
  };
  auto read_digits = [&](int max) {
    int value = 0;
    for (int k = 0; k < max && i < text.size() && isdigit(static_cast<unsigned char>(text[i]));
         ++k, ++i) {
      value = value * 10 + (text[i] - '0');
    }
    return static_cast<uint16_t>(value);
  };
  skip_non_digits();
  t.year = read_digits(4);
  uint16_t* fields[] = {&t.month, &t.day, &t.hour, &t.minute};
  for (uint16_t* field : fields) {
    skip_non_digits();
    *field = read_digits(2);
  }
  // A year of 0 means no schedule, so the other fields are cleared too and the callers need to
  // test the year only.
  if (t.year == 0) t = ScheduledTime{};
  return t;
}

// A route can be given as the name of an interface or as the RouteName set in that interface's
// section. Both are compared without regard to case.
bool IsConfiguredRoute(std::string_view route) {
  for (const ListedInterface& i : EnumerateInterfaces(InterfaceScan::kStopAtFirstEmpty)) {
    if (EqualsNoCase(i.name, route)) return true;
    std::string route_name =
        SMSIniGetProfileString(EncodeConnectionName(i.name), "RouteName", "", 151);
    if (!route_name.empty() && EqualsNoCase(route_name, route)) return true;
  }
  return false;
}

bool ReadSubmissionContext(WebRequest& request, SubmissionContext& c) {
  c = SubmissionContext{};
  // Recipient lists can be long, so the limit grows with the request and is at least 8192.
  const size_t recipient_size = std::max<size_t>(request.request.size(), 8192);

  // Recipients, with the first port suffix as destination port.
  std::string phone = Param(request, "Phone", recipient_size);
  if (phone.empty()) phone = Param(request, "PhoneNumber", recipient_size);
  std::string port;
  ExpandDistributionLists(request.account, phone, c.recipients, &port);
  if (!port.empty()) c.dest_port = ParsePortNumber(port);
  DebugLogF("Debug", "%zu recipient entries", c.recipients.size());

  // Read whole: a value past its field is refused below, never cut.
  const size_t whole = request.request.size() + 1;
  c.text = Param(request, "Text", whole);
  // Data is read only when Text is empty, and it switches the message to binary even if it turns
  // out to be empty as well.
  if (c.text.empty()) {
    c.text = Param(request, "Data", whole);
    c.binary = true;
  }
  c.udh = Param(request, "UDH", whole);
  // The failure is kept while reading goes on, and later checks run only if none is set. The first
  // problem found is thus the one reported.
  std::string failure = OverlongParameter("UDH", c.udh, kSubmissionUdhSize);
  if (!c.udh.empty()) c.binary = true;
  c.pid = static_cast<uint8_t>(ParseHexNumber(Param(request, "pid", 16)));
  c.dcs = static_cast<uint8_t>(ParseHexNumber(Param(request, "dcs", 16)));

  c.sender = Param(request, "Sender", whole);
  if (failure.empty()) failure = OverlongParameter("Sender", c.sender, kSubmissionSenderSize);
  if (c.sender.find(':') != std::string::npos) {
    std::string suffix;
    NormalisePhoneNumber(c.sender, &suffix);
    if (!suffix.empty()) c.source_port = ParsePortNumber(suffix);
  }
  // The forced sender may be a comma-separated list. With "A,B" a request for B keeps it, while C
  // or no sender at all becomes A, the first entry.
  if (!request.forced_sender.empty() && !IsInCommaList(c.sender, request.forced_sender)) {
    c.sender = request.forced_sender.substr(0, request.forced_sender.find(','));
  }

  c.validity = Param(request, "Validity", 50);
  c.service_type = Param(request, "ServiceType", 100);
  c.billing_info = Param(request, "BillingInfo", 100);
  c.acct_info = Param(request, "AcctInfo", 100);
  c.route = Param(request, "SMSCRoute", 100);
  c.reply_requested = IsYes(Param(request, "ReplyRequested", 16));
  std::string receipt = Param(request, "Receipt", 16);
  if (receipt.empty()) receipt = Param(request, "ReceiptRequested", 16);
  // The configured default applies only when the request says nothing. An explicit "no" is not
  // empty and therefore overrides it.
  if (receipt.empty()) receipt = SMSIniGetProfileString("PARLEN", "ReceiptRequested", "", 16);
  c.receipt_requested = IsYes(receipt);
  c.receipt_delivered = IsYes(Param(request, "ReceiptDelivered", 16));
  c.receipt_failed = IsYes(Param(request, "ReceiptFailed", 16));
  c.receipt_intransit = IsYes(Param(request, "ReceiptIntransit", 16));
  c.receipt_message_id = Param(request, "ReceiptMessageId", 100);

  std::string inbound = Param(request, "InboundMessage", 16);
  if (inbound.empty()) inbound = Param(request, "InboundMsg", 16);
  if (IsYes(inbound)) {
    c.local_target = "~SMSIN";
    c.local_delivery = true;
  }
  std::string local_user = Param(request, "LocalUser", 100);
  // Read after the inbound flag, so a named user replaces the "~SMSIN" target when a request gives
  // both.
  if (!local_user.empty()) {
    c.local_target = local_user;
    c.local_delivery = true;
  }

  // An explicit port replaces one taken from a sender or phone suffix, while 0 leaves the suffix
  // port in place.
  if (uint16_t p = ParsePortNumber(Param(request, "SourcePort", 16))) c.source_port = p;
  if (uint16_t p = ParsePortNumber(Param(request, "DestPort", 16))) c.dest_port = p;
  // A single port is enough to build the header, and the other is then written as 0000. A UDH
  // given in the request is replaced.
  if (c.source_port != 0 || c.dest_port != 0) {
    char udh[32];
    // Header length 6, then element 05 (16-bit application ports) with 4 octets, destination
    // first. Ports 2948 and 9200 give "0605040B8423F0".
    std::snprintf(udh, sizeof udh, "060504%04X%04X", c.dest_port, c.source_port);
    c.udh = udh;
    c.binary = true;
  }

  c.schedule = ParseDelayUntil(Param(request, "DelayUntil", 100));
  if (c.schedule.year != 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", c.schedule.year, c.schedule.month,
                  c.schedule.day, c.schedule.hour, c.schedule.minute);
    c.schedule_text = text;
  }
  c.view_only = !Param(request, "OTA_SUBMIT_VIEWXML", 16).empty();

  request.continue_url = ContinueUrlOf(Param(request, "ContinueURL", 1024));

  // Text already over the limit is not converted, since it is refused below anyway. The length is
  // checked after this step because conversion can lengthen the text: "é" is one byte in Latin-1
  // and two in UTF-8.
  if (c.text.size() < kSubmissionTextSize) ConvertRequestCodePage(request, c.text);
  ReadSmppOptions(request, c);

  if (failure.empty() && c.text.size() >= kSubmissionTextSize) {
    failure = "Text/Data parameter too long (at most " + std::to_string(kSubmissionTextSize - 1) +
              " bytes).";
  }
  // The local target is used as a directory name, so it is checked before anything else works with
  // it.
  if (failure.empty() && !c.local_target.empty() && c.local_delivery &&
      !IsSafeDirectoryName(c.local_target)) {
    failure = "Invalid LocalUser name.";
  }
  // Comes last because these checks need every field filled in and may themselves rewrite the
  // text, the coding and the recipients.
  if (failure.empty()) failure = CheckContext(request, c);
  if (failure.empty()) return true;
  DebugLog(kTag, failure);
  // The error page is sent here, so after a false result the caller must not answer the request
  // again.
  SendErrorPage(request, "400 Bad Request", "Invalid Parameter", "Invalid Parameter", failure);
  return false;
}
