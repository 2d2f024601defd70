// MMS notification sending: the m-notification-ind built from the request and the fetched
// message (or compiled from its text headers), wrapped as a WSP push and delivered.
#include "gateway/web/mms_notification.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/web/mms_submission.h"
#include "gateway/web/submission_context.h"
#include "gateway/web/submitter_fetch.h"
#include "gateway/web/wap_push_delivery.h"
#include "gateway/web/web_request_internal.h"
#include "http/http_client.h"
#include "http/request_parameters.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace {

// Builds an MMS notification from three sources in falling priority: the request's parameters, the
// headers of the message fetched from its URL, and defaults. The binary PDU and, when the request
// brought text headers, a completed copy of that text grow side by side. With text headers the
// external compiler then turns the text into a PDU that replaces the built one, which stays as the
// fallback. The result is put behind a WSP push header as hexadecimal text and handed to
// SubmitWapPushPdu. A failed fetch or check answers with an error page and sends nothing.
constexpr char kTag[] = "ThreadProcessConnection";
// One bound for a header copied from the message, the finished PDU and the compiler's output.
constexpr size_t kPduCapacity = 2048;
constexpr int kFetchSeconds = 120;
constexpr int kCompilerMilliseconds = 300 * 1000;

std::string Param(const WebRequest& r, std::string_view name, size_t bound) {
  std::string value;
  GetUrlParameter(r.request, name, value, bound + 1);
  return value;
}

bool OnlyBlanks(std::string_view text) {
  // unsigned char matters: isspace is undefined for the negative values a plain char can hold. An
  // empty text counts as blank.
  for (unsigned char ch : text) {
    if (!std::isspace(ch)) return false;
  }
  return true;
}

// A copied text value for the text headers: shown only when it starts printable and 7-bit.
bool Printable(const std::vector<uint8_t>& field) {
  // field[0] is the header code and the value starts at field[1]. In WSP a value starting below
  // 0x20 is led by a length, and one from 0x80 up is a coded token; neither can be shown as text.
  return field.size() > 1 && field[1] >= 0x20 && field[1] < 0x80;
}
std::string TextOf(const std::vector<uint8_t>& field) {
  std::string out;
  for (size_t i = 1; i < field.size() && field[i] != 0; ++i) out += static_cast<char>(field[i]);
  return out;
}

// Adds "name: value" to the text headers unless a header of that name is there.
void AddHeaderLine(std::string& headers, std::string_view name, const std::string& value) {
  // The colon belongs to the comparison, so "From" does not match a longer header name. A line the
  // request brought wins over a value derived later.
  const std::string prefix = std::string(name) + ":";
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find('\n', pos);
    if (end == std::string::npos) end = headers.size();
    std::string_view line = std::string_view(headers).substr(pos, end - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (StartsWithNoCase(line, prefix)) return;
    pos = end + 1;
  }
  // Text given without a final line feed would otherwise run into the added header.
  if (!headers.empty() && headers.back() != '\n') headers += "\r\n";
  headers += prefix + " " + value + "\r\n";
}

void AppendField(std::vector<uint8_t>& pdu, const std::vector<uint8_t>& field) {
  pdu.insert(pdu.end(), field.begin(), field.end());
}

// Runs the MMS compiler over the text headers; the PDU it writes, or empty.
std::vector<uint8_t> CompileTextHeaders(const std::string& headers) {
  const std::string program = MmsCompilerPath();
  if (program.empty()) {
    DebugLog(kTag, "MMS compiler not available, using the built notification");
    return {};
  }
  char name[16];
  // The unique number keeps requests running at the same time from sharing files. For number 0x2A
  // the compiler reads 0000002A.hdr and is expected to leave 0000002A.MMS beside it.
  std::snprintf(name, sizeof name, "%08X", GetNextUniqueId());
  const std::string directory = GetPrivateDataDirectory() + "TEMP/";
  platform::MakeDirectories(directory);
  const std::string input = directory + name + ".hdr";
  const std::string output = directory + name + ".MMS";
  std::vector<uint8_t> pdu;
  if (platform::WriteWholeFile(input, headers + "\r\n")) {
    int code = -1;
    platform::SpawnOptions options;
    // The output file decides, not the exit code: without a readable one the result stays empty
    // and the caller keeps its built PDU.
    if (platform::RunProcess({program, input}, options, kCompilerMilliseconds, &code)) {
      std::string bytes;
      if (platform::ReadWholeFile(output, bytes, kPduCapacity)) {
        pdu.assign(bytes.begin(), bytes.end());
      }
    }
  }
  ::unlink(input.c_str());
  ::unlink(output.c_str());
  return pdu;
}

// stored_here: the URL names a message this gateway stored under the relay's configured host,
// not one a submitter chose.
void NotifyMms(WebRequest& r, SubmissionContext& c, bool stored_here) {
  const GatewaySettings& s = Settings();
  std::string url = Param(r, "MMSURL", 1024);
  std::string headers = Param(r, "MMSNotificationHeaders", 4096);
  // Blank text must count as not given, or it would switch on the text headers and the compiler.
  if (OnlyBlanks(headers)) headers.clear();
  std::string validate_text;
  const bool validate_given = GetUrlParameter(r.request, "MMSURLValidate", validate_text, 17);
  const std::string from = Param(r, "MMSFROM", 1024);
  const std::string subject = Param(r, "MMSSUBJECT", 1024);
  // Taken once, because the push header and the submission record must carry the same number.
  const uint8_t transaction_id = NextPushTransactionId();
  while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.pop_back();
  if (!url.empty() && url.find("://") == std::string::npos) url.insert(0, "http://");
  // Checking is on unless the parameter is there and is not a yes. Headers without a URL leave
  // nothing to fetch and switch it off; with neither, the fetch fails and the error page follows.
  bool validate = !(validate_given && !IsYes(validate_text));
  if (url.empty() && !headers.empty()) validate = false;
  const bool text_headers = !headers.empty();
  // Fields 6 to 8 follow the text as given, before lines are added to it.
  const bool notification_text = headers.find("m-notification-ind") != std::string::npos;

  std::vector<uint8_t> fetched;
  if (validate) {
    HttpFetchResult result;
    const bool ok = stored_here ? RetrieveURL(url, "", result, 0, false, nullptr, kFetchSeconds)
                                : RetrieveSubmitterURL(url, result, 0, kFetchSeconds);
    if (!ok || result.body_length == 0) {
      SendErrorPage(r, "400 Bad Request", "Invalid URL", "Unable to fetch URL", url);
      return;
    }
    // Compared as a prefix, so parameters after the type do not matter.
    if (!StartsWithNoCase(result.content_type, "application/vnd.wap.mms-message") &&
        !StartsWithNoCase(result.content_type, "application/vnd.sem.mms.protected")) {
      const std::string text = "Invalid content type for MMS message:  " + result.content_type;
      DebugLog(kTag, text);
      SendErrorPage(r, "400 Bad Request", "Invalid Content Type",
                    "Invalid Content Type for MMS Message", text);
      return;
    }
    const char* body = result.response.data() + result.header_length;
    // Copied because result ends with this block, while the headers are searched until the end of
    // the function.
    fetched.assign(body, body + result.body_length);
  }
  const std::span<const uint8_t> block(fetched);
  std::vector<uint8_t> field;
  // Leaves the header in field, code first, until the next call. Without a fetched message it is
  // false for each code, so the defaults apply.
  auto copied = [&](uint8_t code) {
    return validate && FindWspHeader(block, code, field, kPduCapacity);
  };

  std::vector<uint8_t> pdu = {0x8C, 0x82};
  // The fetched message must be an m-retrieve-conf (0x84); the PDU being built starts as an
  // m-notification-ind (0x82).
  if (validate && !(copied(0x8C) && field.size() == 2 && field[1] == 0x84)) {
    SendErrorPage(r, "400 Bad Request", "Invalid MMS Content", "Invalid MMS Content",
                  "MMS Message Type missing or invalid (should be m-retrieve-conf)");
    return;
  }
  if (text_headers) AddHeaderLine(headers, "X-Mms-Message-Type", "m-notification-ind");

  if (copied(0x98)) {
    AppendField(pdu, field);
    if (text_headers && Printable(field)) {
      AddHeaderLine(headers, "X-Mms-Transaction-ID", TextOf(field));
    }
  } else {
    char id[16];
    // A message without a transaction ID gets a new one: number 0x2A gives the eight digits
    // "0000002A", followed by the closing zero.
    std::snprintf(id, sizeof id, "%08lX", static_cast<unsigned long>(GetNextUniqueId()));
    pdu.push_back(0x98);
    pdu.insert(pdu.end(), id, id + 8);
    pdu.push_back(0);
    if (text_headers) AddHeaderLine(headers, "X-Mms-Transaction-ID", id);
  }

  if (!validate) {
    pdu.push_back(0x8D);
    pdu.push_back(0x90);
    if (text_headers) AddHeaderLine(headers, "X-Mms-MMS-Version", "1.0");
  } else if (copied(0x8D) && field.size() >= 2) {
    AppendField(pdu, field);
    char version[16];
    // The high bit marks a coded value, the next three are the major and the low four the minor
    // version: 0x90 gives "1.0", 0x92 gives "1.2".
    std::snprintf(version, sizeof version, "%u.%u", (field[1] >> 4) & 0x07, field[1] & 0x0F);
    if (text_headers) AddHeaderLine(headers, "X-Mms-MMS-Version", version);
  } else {
    // Unlike a missing transaction ID, a missing version in a fetched message is not replaced.
    SendErrorPage(r, "400 Bad Request", "Invalid MMS Content", "Invalid MMS Content",
                  "Error: MMS Version header missing or invalid");
    return;
  }

  if (!s.short_mms_notification && !s.mms_notification_no_sender) {
    if (!from.empty()) {
      // The address-present token comes before the sender and is counted in the value's length.
      std::vector<uint8_t> value = {0x80};
      EncodeMmsEncodedString(value, from);
      pdu.push_back(0x89);
      // WSP lengths up to 30 fit in one byte; from 31 on, 0x1F announces a uintvar. A value of 30
      // bytes starts with 1E, one of 200 with 1F 81 48.
      if (value.size() <= 30) {
        pdu.push_back(static_cast<uint8_t>(value.size()));
      } else {
        pdu.push_back(0x1F);
        EncodeUintvar(static_cast<uint32_t>(value.size()), pdu);
      }
      AppendField(pdu, value);
      if (text_headers) AddHeaderLine(headers, "From", from);
    } else if (copied(0x89)) {
      AppendField(pdu, field);
    }
  }

  if (!s.short_mms_notification && !s.mms_notification_no_subject) {
    if (!subject.empty()) {
      pdu.push_back(0x96);
      EncodeMmsEncodedString(pdu, subject);
      if (text_headers) AddHeaderLine(headers, "Subject", subject);
    } else if (copied(0x96)) {
      AppendField(pdu, field);
      if (text_headers && Printable(field)) AddHeaderLine(headers, "Subject", TextOf(field));
    } else {
      static constexpr char kNoSubject[] = "(no subject)";
      pdu.push_back(0x96);
      // sizeof includes the terminating zero, which the encoded text needs.
      pdu.insert(pdu.end(), kNoSubject, kNoSubject + sizeof kNoSubject);
      if (text_headers && notification_text) AddHeaderLine(headers, "Subject", kNoSubject);
    }
  }

  // Text headers for another kind of message get no class, size or expiry, and neither does the
  // PDU built as their fallback.
  if (!text_headers || notification_text) {
    static constexpr const char* kClasses[] = {"Personal", "Advertisement", "Informational",
                                               "Auto"};
    if (copied(0x8A)) {
      AppendField(pdu, field);
      // The four coded classes map to the table: 0x82 gives index 2, "Informational". A class
      // outside this range is copied into the PDU without a text line.
      if (text_headers && field.size() >= 2 && field[1] >= 0x80 && field[1] <= 0x83) {
        AddHeaderLine(headers, "X-Mms-Message-Class", kClasses[field[1] - 0x80]);
      }
    } else {
      pdu.push_back(0x8A);
      pdu.push_back(0x80);
      if (text_headers) AddHeaderLine(headers, "X-Mms-Message-Class", "Personal");
    }

    // Without a fetched message the size is the configured maximum, or 30000. A fetched one gives
    // its real size, capped: 50000 bytes become 20000 with that maximum set, 30000 with none set
    // but ConvertImages on, and stay 50000 otherwise.
    uint32_t size = s.mms_notification_header_max_size ? s.mms_notification_header_max_size : 30000;
    if (validate) {
      size = static_cast<uint32_t>(fetched.size());
      if (s.mms_notification_header_max_size) {
        size = std::min(size, s.mms_notification_header_max_size);
      } else if (IsYes(TolvexIniGetProfileString("TOLVEX", "ConvertImages", "No", 16))) {
        size = std::min<uint32_t>(size, 30000);
      }
    }
    pdu.push_back(0x8E);
    EncodeLongInteger(size, pdu);
    if (text_headers) AddHeaderLine(headers, "X-Mms-Message-Size", std::to_string(size));

    if (copied(0x88)) {
      AppendField(pdu, field);
    } else {
      // The last three bytes, 09 3A 80, are the 604800 seconds of the text line below: seven days
      // from now, not a date.
      static constexpr uint8_t kWeek[] = {0x88, 0x05, 0x81, 0x03, 0x09, 0x3A, 0x80};
      pdu.insert(pdu.end(), std::begin(kWeek), std::end(kWeek));
      if (text_headers) AddHeaderLine(headers, "X-Mms-Expiry", "604800");
    }
  }
  if (!url.empty()) {
    pdu.push_back(0x83);
    pdu.insert(pdu.end(), url.begin(), url.end());
    pdu.push_back(0);
    if (text_headers) AddHeaderLine(headers, "X-Mms-Content-Location", url);
  }
  if (pdu.size() > kPduCapacity) pdu.resize(kPduCapacity);

  if (text_headers) {
    // The text has by now received the headers it lacked. An empty result means the compiler is
    // not there or failed, and the built PDU is sent.
    std::vector<uint8_t> compiled = CompileTextHeaders(headers);
    if (!compiled.empty()) pdu = std::move(compiled);
  }

  std::string hex = Hex2(transaction_id) + "06";
  // The byte after 06 is the length of the push headers, including the AF84 appended below. As
  // text the content type takes 31 characters and a zero, so 32 + 2 = 34 = 0x22; in coded form it
  // is one byte, so 1 + 2 = 3. Changing the type or adding a header means changing both lengths.
  if (s.nokia3510_compatible) {
    hex += "22";
    for (unsigned char ch : std::string_view("application/vnd.wap.mms-message")) hex += Hex2(ch);
    hex += "00";
  } else {
    hex += "03BE";
  }
  hex += "AF84";
  for (uint8_t b : pdu) hex += Hex2(b);

  WapPushSubmission push;
  push.push_hex = std::move(hex);
  push.family = PushPortFamily::kWapPush;
  push.transaction_id = transaction_id;
  push.log_kind = "SendMMS";
  push.udp_limit = kPushUdpLimit;
  // A push proxy gets the content type and application in words, matching what the coded push
  // header says.
  push.proxy_allowed = true;
  push.proxy_content_type = "application/vnd.wap.mms-message";
  push.proxy_application_id = "x-wap-application:mms.ua";
  SubmitWapPushPdu(r, c, push);
}

}  // namespace

// Treats MMSURL as chosen by the submitter, so it is fetched with RetrieveSubmitterURL.
void ProcessMmsNotification(WebRequest& r, SubmissionContext& c) {
  NotifyMms(r, c, false);
}

// For a URL the gateway made itself when it stored the message. Only the way of fetching differs;
// the checks on the message and the notification are the same.
void ProcessStoredMmsNotification(WebRequest& r, SubmissionContext& c) {
  NotifyMms(r, c, true);
}
