// The WAP push branches of the web submission. The push texts are built as hexadecimal text and
// delivered by SubmitWapPushPdu; the voice-mail indication writes its own binary SMS.
#include "gateway/web/wap_push_submissions.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/web/sms_submission.h"
#include "gateway/web/submission_context.h"
#include "gateway/web/wap_push_delivery.h"
#include "gateway/web/web_request_internal.h"
#include "http/request_parameters.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/value_rules.h"
#include "wap/wap_push_pdu.h"
#include "wap/wbxml_compiler.h"

namespace {

// Turns the parameters of a web request into a push or, for a message-waiting indication, into one
// binary SMS. The URL and bookmark branches join the PDU as hexadecimal text in the exact order a
// phone decodes it; the advanced branch has one built from the submitter's content. Each push then
// goes to SubmitWapPushPdu with its port family and limits, while the indication passes the
// accounting gate itself. A branch that has sent an error page returns at once, before anything is
// queued.
constexpr char kTag[] = "ThreadProcessConnection";
// The SI, SL and bookmark texts are built in a buffer of this many characters.
constexpr size_t kPushTextLimit = 4096;
constexpr size_t kAdvancedContentSize = 32768;

std::string Param(const WebRequest& r, std::string_view name, size_t bound) {
  std::string value;
  GetUrlParameter(r.request, name, value, bound + 1);
  return value;
}

std::string BytesToHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += Hex2(b);
  return out;
}

std::string WithScheme(std::string url) {
  if (url.find("://") == std::string::npos) url.insert(0, "http://");
  return url;
}

// The request's "Text" in UTF-8.
std::string RequestText(const WebRequest& r) {
  std::string text = Param(r, "Text", kSubmissionTextSize - 1);
  ConvertRequestCodePage(r, text);
  return text;
}

bool RefuseTooLarge(WebRequest& r, size_t digits) {
  // The limit is in digits, the message in bytes: 4096 digits are 2048 bytes. True means that the
  // error page has been sent and the caller must stop.
  if (digits <= kPushTextLimit) return false;
  char detail[128];
  std::snprintf(detail, sizeof detail, "Push data is too large (%zu > %zu)", digits / 2,
                kPushTextLimit / 2);
  DebugLog(kTag, detail);
  SendErrorPage(r, "400 Bad Request", "Request Failed", detail, detail);
  return true;
}

// The WBXML version byte of WAPPushWBXMLVersion ("major.minor"; empty: 1.2).
std::string WbxmlVersionHex() {
  std::string value = SMSIniGetProfileString("PARLEN", "WAPPushWBXMLVersion", "", 32);
  unsigned major = 0;
  unsigned minor = 0;
  // One number is enough, the minor then being 0. 1.3 gives (1 - 1) * 16 + 3 = 03 and 2.0 gives
  // 10; text without a number, or major 0, falls to 02.
  if (std::sscanf(value.c_str(), "%u.%u", &major, &minor) >= 1 && major != 0) {
    return Hex2(((major - 1) * 16 + minor) & 0xFF);
  }
  return "02";
}

// The href of an SI or SL: the token of its known start and the rest as inline string.
std::string HrefHex(const std::string& url, bool sl) {
  struct Prefix {
    std::string_view text;
    const char* sl_token;
    const char* si_token;
  };
  // The www forms have to stand before the shorter ones, which would otherwise match first.
  static constexpr Prefix kPrefixes[] = {
      {"http://www.", "0A", "0D"},
      {"http://", "09", "0C"},
      {"https://www.", "0C", "0F"},
      {"https://", "0B", "0E"},
  };
  std::string out = sl ? "08" : "0B";
  std::string_view rest = url;
  for (const Prefix& p : kPrefixes) {
    if (StartsWithNoCase(url, p.text)) {
      out = sl ? p.sl_token : p.si_token;
      rest = rest.substr(p.text.size());
      break;
    }
  }
  // The domain endings with a token of their own, searched in this order; the first found
  // splits the rest into two inline strings around it, as phones' compilers expect.
  static constexpr std::pair<std::string_view, const char*> kEndings[] = {
      {".com/", "85"}, {".edu/", "86"}, {".net/", "87"}, {".org/", "88"}};
  // Table order decides, not position: a .com/ anywhere in the rest wins over an earlier .org/.
  // With ab before .com/ and c after it, the result is the start token, 03616200, 85 and 036300.
  // An ending without its slash stays in the text.
  for (const auto& [ending, token] : kEndings) {
    size_t at = rest.find(ending);
    if (at == std::string_view::npos) continue;
    return out + "03" + BytesToHex(rest.substr(0, at)) + "00" + token + "03" +
           BytesToHex(rest.substr(at + ending.size())) + "00";
  }
  return out + "03" + BytesToHex(rest) + "00";
}

// A date attribute of the SI: its digits as opaque BCD data, nothing without digits.
std::string DateHex(std::string_view attribute, std::string_view value) {
  std::string bcd = PackDigitsAsBcd(value);
  if (bcd.empty()) return {};
  // C3 marks opaque data, and the length after it counts packed bytes, not digits.
  return std::string(attribute) + "C3" + Hex2(static_cast<unsigned>(bcd.size())) + BytesToHex(bcd);
}

}  // namespace

void ProcessWapPushUrl(WebRequest& r, SubmissionContext& c) {
  const std::string url = WithScheme(Param(r, "WAPURL", 1024));
  // Any value at all selects SL, even No.
  const bool sl = !Param(r, "WAPSL", 1024).empty();
  const bool utf8 = IsYes(SMSIniGetProfileString("PARLEN", "WAPPushUseUTF8", "Yes", 16));
  std::string text = RequestText(r);
  const uint8_t transaction_id = NextPushTransactionId();

  std::string hex = Hex2(transaction_id) + "06";
  std::string content_type = "B0";
  // The charset parameter is added only for text with eight-bit characters. The same utf8 flag
  // decides the document's charset byte and the conversion of the text below; they have to agree,
  // or the phone would show wrong characters.
  if (!sl) content_type = utf8 && HasEightBitChars(text) ? "03AE81EA" : "AE";
  BuildWapPushHeaderHex(hex, content_type, Param(r, "WAPPushInitiatorURI", 250),
                        Param(r, "WAPPushFlag", 50));
  hex += WbxmlVersionHex();
  hex += sl ? "06" : "05";
  hex += utf8 ? "6A" : "04";
  hex += "00";
  if (sl) {
    // 85 is the sl element with attributes but no content, so the single 01 after the attributes
    // ends it. An unknown action adds no attribute.
    hex += "85";
    hex += HrefHex(url, true);
    const std::string action = Param(r, "WAPSLACTION", 1024);
    if (EqualsNoCase(action, "execute-low")) {
      hex += "05";
    } else if (EqualsNoCase(action, "execute-high")) {
      hex += "06";
    } else if (EqualsNoCase(action, "cache")) {
      hex += "07";
    }
    hex += "01";
  } else {
    // 45 opens si with content, and C6 opens indication with attributes and content. The three 01
    // bytes further down close the attribute list, indication and si.
    hex += "45C6";
    hex += HrefHex(url, false);
    const std::string id = Param(r, "WAPSIID", 1024);
    if (!id.empty()) hex += "1103" + BytesToHex(id) + "00";
    const std::string action = Param(r, "WAPSIACTION", 1024);
    static constexpr std::pair<std::string_view, const char*> kActions[] = {{"signal-none", "05"},
                                                                            {"signal-low", "06"},
                                                                            {"signal-medium", "07"},
                                                                            {"signal-high", "08"},
                                                                            {"delete", "09"}};
    for (const auto& [name, code] : kActions) {
      if (EqualsNoCase(action, name)) {
        hex += code;
        break;
      }
    }
    hex += DateHex("10", Param(r, "WAPSIEXPIRES", 1024));
    hex += DateHex("0A", Param(r, "WAPSICREATED", 1024));
    if (!utf8) Utf8ToAnsi(text);
    hex += "0103" + BytesToHex(text) + "000101";
  }
  // Comes before the delivery, so that a refused push never reaches the accounting gate.
  if (RefuseTooLarge(r, hex.size())) return;

  WapPushSubmission push;
  push.push_hex = std::move(hex);
  push.family = PushPortFamily::kWapPush;
  push.transaction_id = transaction_id;
  push.log_kind = "WAPPush";
  push.udp_limit = kPushUdpLimit;
  push.proxy_allowed = true;
  push.proxy_content_type = sl ? "application/vnd.wap.slc" : "application/vnd.wap.sic";
  push.proxy_accounting_needs_outbound = true;
  SubmitWapPushPdu(r, c, push);
}

void ProcessWapBookmark(WebRequest& r, SubmissionContext& c) {
  const std::string url = WithScheme(Param(r, "WAPBookmark", 1024));
  const std::string name = RequestText(r);
  const uint8_t transaction_id = NextPushTransactionId();
  std::string hex = Hex2(transaction_id) + "06";
  // The first byte, 2D, counts the 45 header bytes after it, and 2B the 43 that follow it. A
  // change to this header has to change both, or the phone would look for the document in the
  // wrong place.
  hex +=
      "2D1F2B6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D626F6F6B6D61726B73"
      "0081EA";
  // Name and URL each go in as an inline string, 03 to 00, in the UTF-8 that 6A declares. The
  // version byte is fixed and does not follow WAPPushWBXMLVersion.
  hex += "01016A0045C67F0187151103" + BytesToHex(name) + "0001";
  hex += "87171103" + BytesToHex(url) + "0001";
  hex += "0101";
  if (RefuseTooLarge(r, hex.size())) return;

  WapPushSubmission push;
  push.push_hex = std::move(hex);
  push.family = PushPortFamily::kBrowserSettings;
  push.transaction_id = transaction_id;
  push.log_kind = "WAPBookmark";
  push.udp_limit = kPushUdpLimit;
  SubmitWapPushPdu(r, c, push);
}

void ProcessAdvancedWapPush(WebRequest& r, SubmissionContext& c) {
  // Reference of the SMS segments. The PDU below takes an id of its own from a second call.
  const uint8_t reference = NextPushTransactionId();
  const std::string content_type = Param(r, "WAPPUSHADV_CONTENT_TYPE", 500);
  const std::string content = Param(r, "WAPPUSHADV_CONTENT", kAdvancedContentSize);
  const std::string encoding = Param(r, "WAPPUSHADV_CONTENT_ENCODING", 1024);
  const std::string application_id = Param(r, "WAPPUSHADV_XWAPAPPID", 500);
  const std::string headers = Param(r, "WAPPUSHADV_HEADERS", 2048);
  const std::string pin = Param(r, "OTAPIN", 150);
  const std::string pin_type = Param(r, "OTAPINTYPE", 20);
  int kind = kWapPushBodyBytes;
  if (EqualsNoCase(encoding, "HEX")) {
    kind = kWapPushBodyHex;
  } else if (EqualsNoCase(encoding, "XML")) {
    kind = kWapPushBodyXml;
  }
  std::string error;
  std::vector<uint8_t> pdu;
  // kAdvancedContentSize takes the place of RefuseTooLarge here. SubmitWapPushPdu can still refuse
  // the result: 255 segments of 128 bytes hold 32640 bytes, slightly less than 32768.
  if (!CreateWAPPushBinary(NextPushTransactionId(), content_type, content, kind, application_id,
                           headers, pin, pin_type, error, pdu, kAdvancedContentSize)) {
    DebugLog(kTag, error);
    SendErrorPage(r, "400 Bad Request", "Request Failed", error, error);
    return;
  }
  WapPushSubmission push;
  push.push_hex =
      BytesToHex(std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size()));
  push.family = PushPortFamily::kWapPush;
  push.transaction_id = reference;
  push.log_kind = "WAPPush";
  push.udp_limit = kAdvancedPushUdpLimit;
  push.proxy_allowed = c.local_target.empty();
  push.proxy_content_type = content_type;
  SubmitWapPushPdu(r, c, push);
}

void ProcessVoiceMailIndication(WebRequest& r, SubmissionContext& c) {
  struct Indication {
    std::string_view value;
    uint8_t dcs;
    uint8_t type;
  };
  // On and Off of a kind differ only in bit 08, which decides below whether a count is sent. Other
  // and Video share their dcs and are told apart by the type byte.
  static constexpr Indication kIndications[] = {
      {"FaxOn", 0xC9, 0x01},    {"FaxOff", 0xC1, 0x01},   {"EMailOn", 0xCA, 0x02},
      {"EMailOff", 0xC2, 0x02}, {"OtherOn", 0xCB, 0x03},  {"OtherOff", 0xC3, 0x03},
      {"VideoOn", 0xCB, 0x07},  {"VideoOff", 0xC3, 0x07},
  };
  const std::string value = Param(r, "VoiceMail", 1024);
  uint8_t dcs = IsYes(value) ? 0xC8 : 0xC0;
  uint8_t type = 0x00;
  for (const Indication& i : kIndications) {
    if (EqualsNoCase(value, i.value)) {
      dcs = i.dcs;
      type = i.type;
      break;
    }
  }
  // Data or UDH make the request binary: no text goes with the indication then.
  std::string text = c.binary ? std::string() : c.text;
  unsigned count = 0;
  // A missing or unreadable count becomes 1, so an On value never carries 0; 300 becomes 255, the
  // most one byte holds. For the Off values the count stays 0.
  if ((dcs & 0xC8) == 0xC8) {
    const std::string given = Param(r, "VoiceMailMessageCount", 16);
    unsigned long number = std::strtoul(given.c_str(), nullptr, 10);
    count = number > 255 ? 255 : number == 0 ? 1 : static_cast<unsigned>(number);
  }
  BinarySegment message;
  // Length 04, then element 01 with 2 bytes, the type and the count. FaxOn with 3 messages gives
  // 0401020103.
  message.udh = "040102" + Hex2(type) + Hex2(count);
  if (!text.empty()) {
    if (UTF8StringRequiresUnicodeEncoding(text)) {
      std::u16string units = Utf8ToUcs2(text);
      // 60 units are 120 bytes, which with the 5 header bytes still fit the 140 bytes of one SMS.
      if (units.size() > 60) units.resize(60);
      for (char16_t u : units) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(u));
        message.data += buf;
      }
      dcs |= 0x20;
    } else {
      message.data = PackSeptetsToHex(Utf8ToGsm(text, 140), message.udh.size() / 2);
      // Text moves the dcs to a group that stores the message: C8 becomes D8 here and E8 for
      // UCS-2.
      dcs |= 0x10;
    }
  }
  // Set only now, because the choice of text above still needs the request's own value.
  c.binary = true;
  c.pid = 0;
  c.dcs = dcs;
  AccountingLists lists;
  if (!PassAccountingGate(r, c, 1, true, message.udh, message.data, lists)) return;
  QueueVoiceMailIndication(r, c, lists, message, dcs);
}
