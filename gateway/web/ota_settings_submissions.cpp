// The OTA settings branches. Every document is built as XML (request values XML-escaped),
// compiled to WBXML and handed to SubmitWapPushPdu with the port family of its kind.
#include "gateway/web/ota_settings_submissions.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/web/submission_context.h"
#include "gateway/web/wap_push_delivery.h"
#include "gateway/web/web_request_internal.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "net/tcp_connect.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/settings_record.h"
#include "text/digest_codec.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "text/value_rules.h"
#include "wap/oma_drm_compilers.h"
#include "wap/ota_settings_compilers.h"
#include "wap/provisioning_compiler.h"
#include "wap/push_compilers.h"
#include "wap/syncml_compiler.h"
#include "wap/wap_push_pdu.h"
#include "wap/wbxml_compiler.h"

namespace {

constexpr char kTag[] = "ThreadProcessConnection";
// Hex digits of a push text built from parameters, and of a posted or stored document.
constexpr size_t kSettingsPushDigits = 4096;
// Two hex digits stand for one byte, so this allows a push of 32768 bytes, headers included, while
// kSettingsPushDigits allows 2048.
constexpr size_t kDocumentPushDigits = 65536;
// Bounds the OTAXMLSettings form field in characters of XML. The compiled result is held
// separately to kDocumentPushDigits.
constexpr size_t kPostedDocumentMax = 65536;
// Limits the digits that enter the key. EncodeImsiKey still takes the parity from the whole text.
constexpr size_t kImsiDigitsMax = 15;

// This header and kBookmarksHeader are complete. BuildPushText appends them unchanged, so
// WAPPushInitiatorURI and WAPPushFlag have no effect on pushes that use them.
constexpr std::string_view kBrowserSettingsHeader =
    "2C1F2A6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D73657474696E67730081EA";
constexpr std::string_view kBookmarksHeader =
    "2D1F2B6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D626F6F6B6D61726B730081"
    "EA";
// ProcessOtaDocument also compares against this value, and against kProvisioningType, to decide
// whether a PIN applies. The header table and that comparison therefore have to keep using the
// same constant.
constexpr std::string_view kSyncSettingsType = "0502020B81EA";
// Only the part shared by the plain and the PIN-secured content type. The users put a different
// prefix before each form, so this is no complete header on its own.
constexpr std::string_view kWvMedia =
    "6170706C69636174696F6E2F782D766E642E77762E6373702D70726F762E6F74612B7762786D6C00";
constexpr std::string_view kProvisioningType = "B6";

// The lookup's result is ignored, so callers see a missing parameter and an empty one alike, as an
// empty string. The lookup is given one more than the stated bound.
std::string Param(const WebRequest& r, std::string_view name, size_t bound) {
  std::string value;
  GetUrlParameter(r.request, name, value, bound + 1);
  return value;
}

// Relies on the lookup's result and not on the text, which is dropped. That is why a tiny bound is
// enough here.
bool Present(const WebRequest& r, std::string_view name) {
  std::string value;
  return GetUrlParameter(r.request, name, value, 2);
}

std::string BytesToHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each char as unsigned keeps bytes from 0x80 upwards from turning negative where char
  // is signed.
  for (unsigned char b : bytes) out += Hex2(b);
  return out;
}

// The view owns nothing, so the vector must outlive it and must not grow meanwhile. The length
// comes from the vector, so zero bytes inside a compiled document are kept.
std::string_view AsText(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Parm, Element and OmaParm apply this to values only. Pass them raw text, since text escaped
// beforehand would be escaped twice, and keep element and parameter names to literals, since those
// are inserted as they are.
std::string Xml(std::string_view value) {
  return HtmlEscape(value);
}

// The answer of OTA_SUBMIT_VIEWXML: the document itself; nothing is sent to the phones.
void SendXmlView(WebRequest& r, std::string_view xml) {
  std::string out(HttpVersionText(r));
  out += " 200 OK\r\n";
  out += ConnectionLine(r);
  out += "Content-Type: application/xml\r\n";
  out += "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n";
  // The length counts the bytes of the document alone. The empty line that ends the headers is
  // written here as well, so no header may be added after this.
  out += "Content-Length: " + std::to_string(xml.size()) + "\r\n\r\n";
  out += xml;
  SendData(r.sock, r.session, out);
  // The complete response has gone out, so the request is marked to show that no further answer is
  // due.
  r.answered = true;
}

// With DebugXmlSettings the document built for a request is kept under TEMP for inspection.
void KeepXmlForDebugging(std::string_view xml) {
  if (!Settings().debug_xml_settings) return;
  char name[16];
  // Eight hex digits, the extension and the terminator take 13 bytes, which fits the buffer of 16.
  std::snprintf(name, sizeof name, "%08X.TMP", GetNextUniqueId());
  const std::string path = GetPrivateDataDirectory() + "TEMP/" + name;
  CreateDirectoryPath(path);
  // A failed write is only logged. The debugging copy must not stop the submission it belongs to.
  if (!platform::WriteWholeFile(path, xml, {.sync = false})) {
    DebugLogF(kTag, "Cannot write %s", path.c_str());
  }
}

// Transaction id, push PDU type, the headers and the document, refused when it does not fit.
bool BuildPushText(WebRequest& r, std::string& hex, uint8_t transaction_id,
                   std::string_view header_hex, bool fixed_header, std::string_view wbxml,
                   size_t digit_limit) {
  // The id becomes the first two digits and the PDU type the next two, so id 0x2A starts the text
  // with 2A06. The assignment also discards whatever the caller's string held.
  hex = Hex2(transaction_id) + "06";
  // A fixed header is complete as given. For other content types BuildWapPushHeaderHex appends to
  // the text, using the initiator URI and flag of the request.
  if (fixed_header) {
    hex += header_hex;
  } else {
    BuildWapPushHeaderHex(hex, header_hex, Param(r, "WAPPushInitiatorURI", 250),
                          Param(r, "WAPPushFlag", 50));
  }
  hex += BytesToHex(wbxml);
  if (hex.size() <= digit_limit) return true;
  // A cut document would reach the phone damaged: refused whole.
  char detail[128];
  // The check counts digits but the message reports bytes. A settings push of 4098 digits is over
  // the limit of 4096 and is reported as 2049 > 2048.
  std::snprintf(detail, sizeof detail, "Push data is too large (%zu > %zu)", hex.size() / 2,
                digit_limit / 2);
  DebugLog(kTag, detail);
  // The error page is sent here, so a caller that gets false has only to return.
  SendErrorPage(r, "400 Bad Request", "Request Failed", detail, detail);
  return false;
}

// Last step of each OTA branch. The id must be the one already written at the start of the hex
// text, which is why callers draw it once and pass it to both BuildPushText and this function.
void Deliver(WebRequest& r, SubmissionContext& c, std::string hex, PushPortFamily family,
             uint8_t transaction_id, const char* log_kind) {
  WapPushSubmission push;
  push.push_hex = std::move(hex);
  push.family = family;
  push.transaction_id = transaction_id;
  push.log_kind = log_kind;
  push.udp_limit = kPushUdpLimit;
  SubmitWapPushPdu(r, c, push);
}

// The content type of a secured document: its plain form, or with OTAPIN its SEC and MAC.
bool ContentTypeFor(WebRequest& r, OtaSecuredDocument document, std::string_view plain,
                    std::string_view wbxml, std::string& content_type) {
  // Runs between compiling and BuildPushText: the MAC is computed over the finished WBXML, and the
  // type it yields goes into the push header. Changing the document after this call would make the
  // MAC wrong.
  const std::string pin = Param(r, "OTAPIN", 150);
  if (pin.empty()) {
    content_type = plain;
    return true;
  }
  // An empty result means that the MAC could not be made. The push is then refused with an error
  // page instead of going out without the requested PIN protection.
  content_type = OtaSecureContentType(document, pin, Param(r, "OTAPINTYPE", 20), wbxml);
  if (!content_type.empty()) return true;
  SendErrorPage(r, "500 Internal Error", "Internal Error", "Internal Error",
                "Error computing the push security MAC");
  return false;
}

// ---- document branch ----

enum Kind : uint32_t {
  kSi = 1 << 0,
  kSl = 1 << 1,
  kCo = 1 << 2,
  kProvisioning = 1 << 3,
  kSyncSettings = 1 << 4,
  kWirelessVillage = 1 << 5,
  kRights = 1 << 6,
  kRoap = 1 << 7,
  kEmn = 1 << 8,
  kSyncMl = 1 << 9,
  kPoc = 1 << 10,
  kBrowser = 1 << 11,
  kBookmarks = 1 << 12,
};

// One matching mark is enough to select the kind.
struct RootMarker {
  Kind kind;
  std::initializer_list<std::string_view> marks;
};
// The marks are looked for anywhere in the text, so the first entry that matches wins even if a
// later one occurs earlier in the document. A closing bracket or a space after short names such as
// sl and co keeps longer element names with the same beginning from matching.
const RootMarker kRootMarkers[] = {
    {kBrowser, {"<CHARACTERISTIC-LIST>"}},
    {kSyncSettings, {"<SyncSettings>"}},
    {kWirelessVillage, {"<WVSettings>"}},
    {kSi, {"<si>"}},
    {kSl, {"<sl>", "<sl "}},
    {kCo, {"<co>", "<co "}},
    {kProvisioning,
     {"<wap-provisioningdoc>", "<wap-provisioning>", "<wap-provisioningdoc ",
      "<wap-provisioning "}},
    {kRights, {"<o-ex:rights>", "<o-ex:rights"}},
    {kRoap, {"<roap:roapTrigger>", "<roap:roapTrigger"}},
    {kEmn, {"<emn>", "<emn"}},
    {kSyncMl, {"<SyncML>", "<SyncML "}},
};

bool Contains(std::string_view text, std::string_view mark) {
  return FindNoCasePlain(text, mark) != std::string_view::npos;
}

// The kind the document's markers name, the first in table order; 0 for none.
uint32_t DocumentKind(std::string_view xml) {
  for (const RootMarker& marker : kRootMarkers) {
    for (std::string_view mark : marker.marks) {
      if (Contains(xml, mark)) return marker.kind;
    }
  }
  // This needs all three marks and is tried last. A document that has them inside a
  // wap-provisioningdoc element has already been returned as kProvisioning.
  if (Contains(xml, "<characteristic") && Contains(xml, "APPID") &&
      Contains(xml, "w-nokia-poc-group")) {
    return kPoc;
  }
  return 0;
}

// input_utf8 is handed to the compiler as its third argument. In the table it is true for the SI,
// SL and CO documents only.
struct Compiling {
  Kind kind;
  WbxmlCompiler compiler;
  bool input_utf8;
};
// The first entry whose bit is set selects the compiler. With OTASyncML naming a file that holds a
// wap-provisioningdoc, both bits are set and kProvisioning wins because it stands earlier.
// kBrowser and kBookmarks have no entry, so they fall through to OTACompile.
constexpr Compiling kCompilerOrder[] = {
    {kSi, PushSICompile, true},
    {kSl, PushSLCompile, true},
    {kCo, PushCOCompile, true},
    {kProvisioning, OTAOMACompile, false},
    {kSyncSettings, OTASyncMLCompile, false},
    {kWirelessVillage, OTAWVCompile, false},
    {kRights, OMADRMCompile, false},
    {kRoap, OMAROAPCompile, false},
    {kEmn, OMAEMNCompile, false},
    {kSyncMl, SyncMLCompile, false},
    {kPoc, NokiaPoCCompile, false},
};

struct Header {
  Kind kind;
  std::string_view content_type;
};
// Searched in order like the compiler table. Four kinds have no entry: wireless village builds its
// type from kWvMedia, browser settings and bookmarks take a fixed header, and kPoc is sent without
// any header.
constexpr Header kHeaderOrder[] = {
    {kSi, "03AE81EA"},
    {kSl, "B0"},
    {kCo, "B2"},
    {kRights, "CBAF88"},
    {kRoap, "03020316AF88"},
    {kEmn, "6170706C69636174696F6E2F766E642E7761702E656D6E2B7762786D6C00AF89"},
    {kSyncMl, "6170706C69636174696F6E2F766E642E73796E636D6C2B7762786D6C00AF85"},
    {kProvisioning, kProvisioningType},
    {kSyncSettings, kSyncSettingsType},
};

// When two bits are set, the WAP push group comes first: kProvisioning together with kSyncSettings
// gives kWapPush, in line with the compiler and the header chosen for that pair. Browser settings,
// bookmarks and documents without a known marker end at the last line.
PushPortFamily FamilyOf(uint32_t kinds) {
  if (kinds & (kSi | kSl | kCo | kProvisioning | kRights | kSyncMl | kEmn | kRoap))
    return PushPortFamily::kWapPush;
  if (kinds & kSyncSettings) return PushPortFamily::kSyncSettings;
  if (kinds & kWirelessVillage) return PushPortFamily::kImpsSettings;
  if (kinds & kPoc) return PushPortFamily::kPocSettings;
  return PushPortFamily::kBrowserSettings;
}

// A stored document's name stays inside the OTA directory.
bool IsPlainFileName(std::string_view name) {
  // Refuses the empty name, path separators, a drive colon and two dots in a row. The last rule
  // also turns down a harmless-looking name such as a..b.
  return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

void NotFound(WebRequest& r, std::string_view detail) {
  SendErrorPage(r, "400 Bad Request", "OTA File Not Found", "OTA File Not Found", detail);
}

}  // namespace

// Packs the IMSI into bytes with the low nibble first, after a leading nibble of 9 for an odd
// length and 1 for an even one. The text 123 gives the nibbles 9 1 2 3 and the bytes 19 32. The
// text 1234 gives 1 1 2 3 4, is filled up with F, and becomes 11 32 F4.
std::string EncodeImsiKey(std::string_view imsi) {
  // The parity nibble follows the whole text; at most 15 characters are encoded.
  std::vector<unsigned> nibbles = {imsi.size() % 2 == 1 ? 0x9u : 0x1u};
  for (char c : imsi.substr(0, kImsiDigitsMax)) nibbles.push_back(HexDigitValue(c));
  // An F fills the last byte when the nibbles do not pair up. Without it the loop below would read
  // past the end of the vector.
  if (nibbles.size() % 2 == 1) nibbles.push_back(0xF);
  std::string key;
  for (size_t i = 0; i < nibbles.size(); i += 2) {
    key.push_back(static_cast<char>(nibbles[i + 1] << 4 | nibbles[i]));
  }
  return key;
}

// Builds the secured content type as a fixed prefix, the security method after 91 and the MAC
// after 92. By default the PIN text itself is the key and the method is 81. An empty result means
// failure, which ContentTypeFor turns into an error page.
std::string OtaSecureContentType(OtaSecuredDocument document, std::string_view pin,
                                 std::string_view pin_type, std::string_view wbxml) {
  std::string sec = "81";
  std::string key(pin);
  if (EqualsNoCase(pin_type, "NETWPIN") || EqualsNoCase(pin_type, "USERNETWPIN")) {
    // For both network types the colon decides, not the name of the type. Without one the key is
    // the packed IMSI and the method is 80. With one, as in 123:4567, the key is the bytes 19 32
    // followed by the text 4567 and the method is 82.
    const size_t colon = pin.find(':');
    sec = colon == std::string_view::npos ? "80" : "82";
    key = EncodeImsiKey(pin.substr(0, colon));
    if (colon != std::string_view::npos) key.append(pin.substr(colon + 1));
  }
  const std::string mac = GenerateHMAC(key, wbxml);
  // The MAC is expected as 40 characters of text. Any other length counts as a failed computation.
  if (mac.size() != 40) return {};
  std::string out;
  // What follows these prefixes has a fixed size: 91, the method, 92, the 40 MAC characters and a
  // closing zero make 44 bytes. This lets the prefixes be literals, and they have to be looked at
  // again if that tail ever changes.
  switch (document) {
    case OtaSecuredDocument::kProvisioning:
      out = "1F2DB6";
      break;
    case OtaSecuredDocument::kSyncSettings:
      out = "1F3102020B81EA";
      break;
    case OtaSecuredDocument::kWirelessVillage:
      out = "1F56" + std::string(kWvMedia) + "81EA";
      break;
  }
  // The MAC goes out as its text, so each of its 40 characters is turned into two digits here, 80
  // in all.
  return out + "91" + sec + "92" + BytesToHex(mac) + "00";
}

// Sends a ready document, either posted with the request or stored in the OTA directory. The
// parameter and the document's own markers together give the kind bits, and these select the
// compiler, the port family, the log name and the header. Each failure sends an error page and
// returns before Deliver.
void ProcessOtaDocument(WebRequest& r, SubmissionContext& c) {
  const uint8_t transaction_id = NextPushTransactionId();
  uint32_t kinds = 0;
  std::string name = Param(r, "OTA", 1024);
  // A name given in OTA leaves the kind open, so only the document's markers decide. The other
  // parameters are looked at only when OTA is empty, and each of them sets a kind bit of its own.
  if (name.empty()) {
    struct Named {
      std::string_view parameter;
      Kind kind;
    } static constexpr kNamed[] = {{"OTABookmark", kBookmarks},
                                   {"OTASyncML", kSyncSettings},
                                   {"OTAOMA", kProvisioning},
                                   {"OMAOTA", kProvisioning}};
    // The first parameter present wins, even if its value is empty. An empty value then fails the
    // file name check unless the document is posted.
    for (const Named& named : kNamed) {
      if (!Present(r, named.parameter)) continue;
      kinds |= named.kind;
      name = Param(r, named.parameter, 1024);
      break;
    }
  }

  std::string xml;
  if (r.is_post) {
    const bool form = GetFormParameter(r.request, "OTAXMLSettings", xml, kPostedDocumentMax + 1);
    // Without the form field the whole request body is taken as the document.
    if (!form) {
      std::string request = r.request;
      xml = request.substr(FindBodyStart(request));
    }
    // A posted document must carry a known marker, whatever the parameters say. A stored file may
    // lack one: it then goes to OTACompile, unless its parameter named a kind with another
    // compiler.
    if (DocumentKind(xml) == 0) {
      NotFound(r, form ? "<CHARACTERISTIC-LIST> or <SyncSettings> or <wap-provisioningdoc> or "
                         "<si> or <sl> or <o-ex:rights>header missing in POST data"
                       : "<CHARACTERISTIC-LIST> or <SyncSettings> or <wap-provisioningdoc> or "
                         "<o-ex:rights> or <emn> or <si> or <sl> header missing in POST data");
      return;
    }
  } else {
    std::string path = GetProgramDataDirectory() + "OTA/" + name;
    const bool plain = IsPlainFileName(name);
    // The exact name is tried first and the extension is added only if that read fails. For the
    // name home this means OTA/home, then OTA/home.OTA, or OTA/home.BM when OTABookmark named it.
    if (plain && !platform::ReadWholeFile(path, xml)) {
      path += (kinds & kBookmarks) ? ".BM" : ".OTA";
      if (!platform::ReadWholeFile(path, xml)) xml.clear();
    }
    // A file that is there but empty is answered like a missing one.
    if (!plain || xml.empty()) {
      DebugLogF(kTag, "OTA file not found: %s", path.c_str());
      NotFound(r, path);
      return;
    }
  }
  // Everything from the first zero byte on is cut off. Without a zero byte, find gives npos and
  // the whole text stays.
  xml = xml.substr(0, xml.find('\0'));
  // The marker's bit is added to the parameter's bit and does not replace it, so two kinds may be
  // set from here on.
  kinds |= DocumentKind(xml);

  std::vector<uint8_t> wbxml;
  uint32_t length = 0;
  const Compiling* used = nullptr;
  for (const Compiling& compiling : kCompilerOrder) {
    if (kinds & compiling.kind) {
      used = &compiling;
      break;
    }
  }
  // The returned length serves only as the success flag, with 0 for a document that did not
  // compile. The bytes and their count are taken from the vector.
  length = used ? used->compiler(xml, wbxml, used->input_utf8, true, nullptr, nullptr)
                : OTACompile(xml, wbxml, false, true, nullptr, nullptr);
  if (length == 0) {
    SendErrorPage(r, "400 Bad Request", "Invalid Format for OTA File",
                  "Invalid Format for OTA File", "");
    return;
  }

  const PushPortFamily family = FamilyOf(kinds);
  // Provisioning is tested first, so a document with both the provisioning and the sync bit is
  // logged as OMAOTA.
  const char* log_kind = (kinds & kProvisioning)   ? "OMAOTA"
                         : (kinds & kSyncSettings) ? "WAPOTASyncML"
                                                   : "WAPOTA";
  std::string hex;
  if (family == PushPortFamily::kPocSettings) {
    // Push-to-talk settings go to the phone as the bare document.
    hex = BytesToHex(AsText(wbxml));
    // This branch does not go through BuildPushText, so it has to apply the size limit itself.
    if (hex.size() > kDocumentPushDigits) {
      SendErrorPage(r, "400 Bad Request", "Request Failed", "Push data is too large",
                    "Push data is too large");
      return;
    }
  } else {
    std::string content_type;
    bool fixed = false;
    for (const Header& header : kHeaderOrder) {
      if (kinds & header.kind) {
        content_type = header.content_type;
        break;
      }
    }
    // Wireless village has no entry in the header table because its type is put together from
    // kWvMedia. The test for an empty type gives precedence to a kind that the table did match.
    if (content_type.empty() && (kinds & kWirelessVillage)) {
      content_type = "1F2A" + std::string(kWvMedia) + "81EA";
    }
    // Only browser settings, bookmarks and documents without a known kind get this far. Their
    // headers are complete, which the fixed flag tells BuildPushText.
    if (content_type.empty()) {
      content_type = (kinds & kBookmarks) ? kBookmarksHeader : kBrowserSettingsHeader;
      fixed = true;
    }
    // The PIN secures provisioning, sync and wireless-village documents only.
    OtaSecuredDocument secured = OtaSecuredDocument::kProvisioning;
    bool securable = true;
    // The decision follows the content type actually chosen and not the kind bits, so the PIN
    // variant belongs to the header that would otherwise be sent. For the remaining types OTAPIN
    // is not read at all.
    if (content_type == kSyncSettingsType) {
      secured = OtaSecuredDocument::kSyncSettings;
    } else if (content_type.starts_with("1F2A" + std::string(kWvMedia))) {
      secured = OtaSecuredDocument::kWirelessVillage;
    } else if (content_type != kProvisioningType) {
      securable = false;
    }
    if (securable) {
      // The copy is needed because content_type is also the output. Passing the same string as
      // input view and as output would let the view dangle once the string is reassigned.
      const std::string plain = content_type;
      if (!ContentTypeFor(r, secured, plain, AsText(wbxml), content_type)) return;
    }
    if (!BuildPushText(r, hex, transaction_id, content_type, fixed, AsText(wbxml),
                       kDocumentPushDigits))
      return;
  }
  Deliver(r, c, std::move(hex), family, transaction_id, log_kind);
}

// ---- browser settings ----

namespace {

// The comparison ignores case, and the value is later written to the document in the case the
// request used.
bool InList(std::string_view value, std::initializer_list<std::string_view> list) {
  for (std::string_view entry : list) {
    if (EqualsNoCase(value, entry)) return true;
  }
  return false;
}

// Writes the upper-case PARM form used in the CHARACTERISTIC-LIST document. OmaParm is its
// lower-case counterpart for wap-provisioningdoc.
std::string Parm(std::string_view name, std::string_view value) {
  return "<PARM NAME=\"" + std::string(name) + "\" VALUE=\"" + Xml(value) + "\"/>\r\n";
}

}  // namespace

// Builds a CHARACTERISTIC-LIST document from the OTA_ parameters. The values are checked first,
// then defaults are filled in, then the XML is written, compiled and pushed under the fixed
// browser header. OTA_BEARER and OTA_NAME are required, and the rest may be left out.
void ProcessOtaBrowserSettings(WebRequest& r, SubmissionContext& c) {
  const uint8_t transaction_id = NextPushTransactionId();
  const std::string bearer = Param(r, "OTA_BEARER", 50);
  const std::string name = Param(r, "OTA_NAME", 50);
  const std::string proxy = Param(r, "OTA_PROXY", 50);
  const std::string port = Param(r, "OTA_PORT", 50);
  const std::string ppp_authtype = Param(r, "OTA_PPP_AUTHTYPE", 50);
  const std::string ppp_logintype = Param(r, "OTA_PPP_LOGINTYPE", 50);
  const std::string proxy_type = Param(r, "OTA_PROXY_TYPE", 50);
  const std::string proxy_authname = Param(r, "OTA_PROXY_AUTHNAME", 50);
  const std::string proxy_authsecret = Param(r, "OTA_PROXY_AUTHSECRET", 50);
  const std::string proxy_logintype = Param(r, "OTA_PROXY_LOGINTYPE", 50);
  const std::string calltype = Param(r, "OTA_CSD_CALLTYPE", 50);
  const std::string callspeed = Param(r, "OTA_CSD_CALLSPEED", 50);
  std::string isp_name = Param(r, "OTA_ISP_NAME", 50);
  const std::string url = Param(r, "OTA_URL", 100);
  const std::string mms_url = Param(r, "OTA_MMSURL", 100);
  std::string bookmark_name = Param(r, "OTA_BOOKMARK_NAME", 50);
  std::string bookmark_url = Param(r, "OTA_BOOKMARK_URL", 100);
  const std::string id = Param(r, "OTA_ID", 50);

  // The chain below stops at the first fault, so the error page names one parameter even if
  // several are wrong.
  std::string problem;
  const auto invalid = [](const char* parameter, const std::string& value) {
    return std::string("Invalid value for ") + parameter + ":  " + value;
  };
  // Only for these two bearers must the proxy be an IPv4 address. For the others, such as GSM/SMS,
  // the value is passed on unchecked.
  const bool ip_bearer = EqualsNoCase(bearer, "GSM/CSD") || EqualsNoCase(bearer, "GPRS");
  if (bearer.empty()) {
    problem = "OTA_BEARER parameter missing";
  } else if (!InList(bearer, {"GSM/CSD", "GPRS", "GSM/SMS", "GSM/USSD", "IS-136/CSD"})) {
    problem = invalid("OTA_BEARER", bearer);
  } else if (name.empty()) {
    problem = "OTA_NAME parameter missing";
  } else if (ip_bearer && !proxy.empty() && !IsIPv4Address(proxy)) {
    problem = "OTA_PROXY (" + proxy + ") is not a valid IP address";
  } else if (!ppp_authtype.empty() && !InList(ppp_authtype, {"PAP", "CHAP", "MS-CHAP"})) {
    problem = invalid("OTA_PPP_AUTHTYPE", ppp_authtype);
  } else if (!ppp_logintype.empty() && !InList(ppp_logintype, {"AUTOMATIC", "MANUAL"})) {
    problem = invalid("OTA_PPP_LOGINTYPE", ppp_logintype);
  } else if (!proxy_logintype.empty() && !InList(proxy_logintype, {"AUTOMATIC", "MANUAL"})) {
    problem = invalid("OTA_PROXY_LOGINTYPE", proxy_logintype);
  } else if (!port.empty() && ParseLeadingNumber(port) == 0) {
    // Reached for a port of 0 as well as for text that does not start with a number. A missing
    // port is accepted and becomes 9201 below.
    problem = invalid("OTA_PORT", port);
  } else if (!calltype.empty() && !InList(calltype, {"ANALOGUE", "ISDN"})) {
    problem = invalid("OTA_CSD_CALLTYPE", calltype);
  } else if (!callspeed.empty() && !InList(callspeed, {"AUTO", "9600", "14400", "19200", "28800",
                                                       "38400", "43200", "57600"})) {
    problem = invalid("OTA_CSD_CALLSPEED", callspeed);
  }
  if (!problem.empty()) {
    SendErrorPage(r, "400 Bad Request", "Invalid Parameter", "Invalid Parameter", problem);
    return;
  }
  // The validation has already ensured that the name is not empty, so it can stand in for the
  // provider and, below, for the bookmark.
  if (isp_name.empty()) isp_name = name;
  // A start page that differs from the MMS address also becomes a bookmark. With OTA_NAME=Work and
  // only OTA_URL given, the bookmark is called Work and points to that URL. Values given
  // explicitly for the bookmark are kept.
  if (!url.empty() && !EqualsNoCase(url, mms_url)) {
    if (bookmark_name.empty()) bookmark_name = name;
    if (bookmark_url.empty()) bookmark_url = url;
  }

  std::string xml = "<CHARACTERISTIC-LIST>\r\n<CHARACTERISTIC TYPE=\"ADDRESS\">\r\n";
  xml += Parm("BEARER", bearer);
  if (!proxy.empty()) xml += Parm("PROXY", proxy);
  xml += Parm("PORT", port.empty() ? "9201" : port);
  // AUTOMATIC is taken as the default and is not written.
  if (!ppp_logintype.empty() && !EqualsNoCase(ppp_logintype, "AUTOMATIC"))
    xml += Parm("PPP_LOGINTYPE", ppp_logintype);
  if (!proxy_type.empty()) xml += Parm("PROXY_TYPE", proxy_type);
  if (!proxy_authname.empty()) xml += Parm("PROXY_AUTHNAME", proxy_authname);
  if (!proxy_authsecret.empty()) xml += Parm("PROXY_AUTHSECRET", proxy_authsecret);
  // Unlike the PPP login type, this one is written even as AUTOMATIC once a proxy name or secret
  // is present. With only OTA_PROXY_AUTHNAME given, the document says PROXY_LOGINTYPE AUTOMATIC.
  if ((!proxy_logintype.empty() && !EqualsNoCase(proxy_logintype, "AUTOMATIC")) ||
      !proxy_authname.empty() || !proxy_authsecret.empty()) {
    xml += Parm("PROXY_LOGINTYPE", proxy_logintype.empty() ? "AUTOMATIC" : proxy_logintype);
  }
  // Parameters that are copied to the document when they have a value. The call type, call speed
  // and PPP authentication type were checked above. They are read again here with the same bound
  // of 50, so the value written is the value that was checked.
  struct Optional {
    const char* parameter;
    const char* parm;
    size_t bound;
  } static constexpr kOptional[] = {
      {"OTA_CSD_DIALSTRING", "CSD_DIALSTRING", 50},
      {"OTA_CSD_CALLTYPE", "CSD_CALLTYPE", 50},
      {"OTA_CSD_CALLSPEED", "CSD_CALLSPEED", 50},
      {"OTA_SMS_SMSC_ADDRESS", "SMS_SMSC_ADDRESS", 50},
      {"OTA_USSD_SERVICE_CODE", "USSD_SERVICE_CODE", 50},
      {"OTA_GPRS_ACCESSPOINTNAME", "GPRS_ACCESSPOINTNAME", 50},
      {"OTA_PPP_AUTHTYPE", "PPP_AUTHTYPE", 50},
      {"OTA_PPP_AUTHNAME", "PPP_AUTHNAME", 50},
      {"OTA_PPP_AUTHSECRET", "PPP_AUTHSECRET", 50},
  };
  for (const Optional& o : kOptional) {
    const std::string value = Param(r, o.parameter, o.bound);
    if (!value.empty()) xml += Parm(o.parm, value);
  }
  if (!isp_name.empty()) xml += Parm("ISP_NAME", isp_name);
  xml += "</CHARACTERISTIC>\r\n";
  if (!url.empty()) xml += "<CHARACTERISTIC TYPE=\"URL\" VALUE=\"" + Xml(url) + "\"/>\r\n";
  if (!mms_url.empty())
    xml += "<CHARACTERISTIC TYPE=\"MMSURL\" VALUE=\"" + Xml(mms_url) + "\"/>\r\n";
  if (!name.empty()) {
    xml += "<CHARACTERISTIC TYPE=\"NAME\">\r\n" + Parm("NAME", name) + "</CHARACTERISTIC>\r\n";
  }
  // A bookmark needs both a name and an address, and one that equals the MMS address exactly is
  // left out. A bookmark name sent without any URL to go with it therefore produces nothing.
  if (!bookmark_name.empty() && !bookmark_url.empty() && bookmark_url != mms_url) {
    xml += "<CHARACTERISTIC TYPE=\"BOOKMARK\">\r\n" + Parm("NAME", bookmark_name) +
           Parm("URL", bookmark_url) + "</CHARACTERISTIC>\r\n";
  }
  if (!id.empty()) {
    xml += "<CHARACTERISTIC TYPE=\"ID\">\r\n" + Parm("NAME", id) + "</CHARACTERISTIC>\r\n";
  }
  xml += "</CHARACTERISTIC-LIST>\r\n";
  KeepXmlForDebugging(xml);

  std::vector<uint8_t> wbxml;
  const uint32_t length = OTACompile(xml, wbxml, false, true, nullptr, nullptr);
  // The view comes before the check of the compile result, so the XML can be looked at even when
  // it does not compile.
  if (c.view_only) {
    SendXmlView(r, xml);
    return;
  }
  if (length == 0) {
    SendErrorPage(r, "400 Bad Request", "Invalid Format for OTA File",
                  "Invalid Format for OTA File", "");
    return;
  }
  std::string hex;
  if (!BuildPushText(r, hex, transaction_id, kBrowserSettingsHeader, true, AsText(wbxml),
                     kSettingsPushDigits))
    return;
  Deliver(r, c, std::move(hex), PushPortFamily::kBrowserSettings, transaction_id, "WAPOTA");
}

// ---- SyncML and IMPS settings ----

namespace {

// Writes a value as element text, the form of the SyncSettings and WVSettings documents. The name
// is repeated unescaped in both tags.
std::string Element(std::string_view name, std::string_view value) {
  return "<" + std::string(name) + ">" + Xml(value) + "</" + std::string(name) + ">\r\n";
}

// Only the two names are translated. Digits, an empty text and any other value pass unchanged, so
// applying it to an already translated scheme does no harm.
std::string AuthScheme(std::string scheme) {
  if (EqualsNoCase(scheme, "BASIC")) return "1";
  if (EqualsNoCase(scheme, "DIGEST")) return "2";
  return scheme;
}

std::string OmaParm(std::string_view name, std::string_view value) {
  return "<parm name=\"" + std::string(name) + "\" value=\"" + Xml(value) + "\"/>\r\n";
}

// One database of the sync settings: the request prefix and the defaults come from the
// constructor, the strings from the request. The constructor lets the array below be written with
// three literals per entry while the strings start empty.
struct SyncDatabase {
  SyncDatabase(const char* p, const char* t, const char* n)
      : prefix(p), default_type(t), default_name(n) {}
  const char* prefix;  // CONTACTS, CALENDAR, TASK, NOTES
  const char* default_type;
  const char* default_name;
  std::string uri, type, version, name, user, password, scheme;
};

// Compiles the settings document and pushes it, or answers with the view or an error page.
void SendSettingsDocument(WebRequest& r, SubmissionContext& c, const std::string& xml,
                          uint8_t transaction_id, WbxmlCompiler compile, const char* format_title,
                          const char* format_heading, const char* format_status,
                          OtaSecuredDocument secured, std::string_view plain_type,
                          PushPortFamily family, const char* log_kind) {
  // The shared end of the SyncML, IMPS and OMA branches: keep, compile, view or refuse, secure,
  // check the size, deliver. The order matters, because the MAC needs the compiled bytes and the
  // header needs the content type made from that MAC.
  KeepXmlForDebugging(xml);
  std::vector<uint8_t> wbxml;
  const uint32_t length = compile(xml, wbxml, false, true, nullptr, nullptr);
  // Viewing ignores a failed compilation, so the caller can see the XML that was refused. It also
  // skips the PIN and the size check.
  if (c.view_only) {
    SendXmlView(r, xml);
    return;
  }
  if (length == 0) {
    SendErrorPage(r, format_status, format_title, format_heading, "");
    return;
  }
  std::string content_type;
  if (!ContentTypeFor(r, secured, plain_type, AsText(wbxml), content_type)) return;
  std::string hex;
  if (!BuildPushText(r, hex, transaction_id, content_type, false, AsText(wbxml),
                     kSettingsPushDigits))
    return;
  Deliver(r, c, std::move(hex), family, transaction_id, log_kind);
}

}  // namespace

// Builds sync settings either as a SyncSettings document or, with OTASYNCML_TYPE=OMA, as a
// wap-provisioningdoc. Reading, checking and defaults are shared, and the two forms part only when
// the XML is written. They also differ in compiler, secured type and port family.
void ProcessOtaSyncMLSettings(WebRequest& r, SubmissionContext& c) {
  const uint8_t transaction_id = NextPushTransactionId();
  const bool oma = EqualsNoCase(Param(r, "OTASYNCML_TYPE", 50), "OMA");
  std::string name = Param(r, "OTASYNCML_NAME", 50);
  std::string host = Param(r, "OTASYNCML_HOSTADDR", 150);
  const std::string port = Param(r, "OTASYNCML_PORT", 20);
  // The order is part of the logic: entries 0 and 1 are the ones checked and the ones used in the
  // OMA form, and entry 2 gets the task suffix.
  SyncDatabase databases[] = {{"CONTACTS", "text/x-vcard", "Contacts"},
                              {"CALENDAR", "text/x-vcalendar", "Calendar"},
                              {"TASK", "text/x-vcalendar", "Task"},
                              {"NOTES", "text/plain", "Notes"}};
  for (SyncDatabase& db : databases) {
    // The prefix completes the parameter name, so CONTACTS reads OTASYNCML_CONTACTS_URI and its
    // companions.
    const std::string base = std::string("OTASYNCML_") + db.prefix + "_";
    db.uri = Param(r, base + "URI", 100);
    db.type = Param(r, base + "CTTYPE", 50);
    db.version = Param(r, base + "CTVER", 50);
    db.name = Param(r, base + "NAME", 50);
    db.user = Param(r, base + "USERNAME", 50);
    db.password = Param(r, base + "PASSWORD", 50);
    db.scheme = Param(r, base + "AUTHSCHEME", 50);
  }
  struct Credentials {
    Credentials(const char* p, const char* l) : prefix(p), level(l) {}
    const char* prefix;
    const char* level;
    std::string user, password, scheme;
  } credentials[] = {{"SERVER", "1"}, {"HTTP", "2"}, {"OBEX", "3"}};
  for (Credentials& cred : credentials) {
    const std::string base = std::string("OTASYNCML_") + cred.prefix + "_";
    cred.user = Param(r, base + "USERNAME", 50);
    cred.password = Param(r, base + "PASSWORD", 50);
    cred.scheme = AuthScheme(Param(r, base + "AUTHSCHEME", 50));
  }
  // These names and kConRefElements run in parallel with the conref array, so an entry has to be
  // added or moved in all three, and the loops' count of 5 has to match. Index 1, REFID, is also
  // used by number in the OMA form.
  static constexpr const char* kConRef[] = {"CONTYPE", "REFID", "BEARER", "ADDRTYPE", "ADDR"};
  static constexpr const char* kConRefElements[] = {"ConType", "RefID", "Bearer", "AddrType",
                                                    "Addr"};
  std::string conref[5];
  for (size_t i = 0; i < 5; ++i)
    conref[i] = Param(r, std::string("OTASYNCML_CONREF_") + kConRef[i], 50);

  if (name.empty()) name = "SyncML Settings";
  std::string problem;
  if (host.empty()) {
    problem = "OTASYNCML_HOSTADDR parameter required";
  } else if (databases[0].uri.empty() && databases[1].uri.empty()) {
    // A task or notes database alone is not enough; contacts or calendar has to be given.
    problem = "OTASYNCML_CONTACTS_URI or OTASYNCML_CALENDAR_URI parameter required";
  }
  for (SyncDatabase& db : databases) {
    if (db.name.empty()) db.name = db.default_name;
    db.scheme = AuthScheme(db.scheme);
    if (db.type.empty()) db.type = db.default_type;
    // The version follows the content type when none is given. Contacts get 2.1 for text/x-vcard,
    // 3.0 for text/vcard and 1.0 otherwise. Calendar and task get 2.0 for text/calendar and 1.0
    // otherwise. This has to come after the default type is filled in, because an empty type would
    // give the wrong version for contacts.
    if (db.version.empty()) {
      if (std::string_view(db.prefix) == "CONTACTS") {
        db.version = EqualsNoCase(db.type, "text/x-vcard") ? "2.1"
                     : EqualsNoCase(db.type, "text/vcard") ? "3.0"
                                                           : "1.0";
      } else if (std::string_view(db.prefix) == "NOTES") {
        db.version = "1.0";
      } else {
        db.version = EqualsNoCase(db.type, "text/calendar") ? "2.0" : "1.0";
      }
    }
  }
  // A host without a scheme is taken as plain HTTP. For an empty host this leaves only the scheme,
  // which does no harm because the problem noted above is answered next.
  if (!StartsWithNoCase(host, "http://") && !StartsWithNoCase(host, "https://"))
    host.insert(0, "http://");
  if (!problem.empty()) {
    SendErrorPage(r, "400 Bad Request", "Invalid Parameter", "Invalid Parameter", problem);
    return;
  }
  SyncDatabase& task = databases[2];
  if (!task.uri.empty() && FindNoCasePlain(task.uri, "?TODO") == std::string_view::npos)
    task.uri += "?TODO";

  std::string xml;
  if (oma) {
    xml = "<wap-provisioningdoc>\r\n<characteristic type=\"APPLICATION\">\r\n";
    xml += "<parm name=\"APPID\" value=\"w5\"/>\r\n";
    if (!conref[1].empty()) xml += OmaParm("TO-NAPID", conref[1]);
    xml += OmaParm("NAME", name) + OmaParm("ADDR", host);
    // Only contacts and calendar become resources in this form. The check above ensures that at
    // least one of the two has a URI.
    for (size_t i = 0; i < 2; ++i) {
      const SyncDatabase& db = databases[i];
      if (db.uri.empty()) continue;
      xml += "<characteristic type=\"RESOURCE\">\r\n" + OmaParm("URI", db.uri) +
             OmaParm("NAME", db.name) + OmaParm("AACCEPT", db.type) + "</characteristic>\r\n";
    }
    // The secret is written only inside the block that the user name opens, so a password without
    // a name is dropped.
    if (!credentials[0].user.empty()) {
      xml += "<characteristic type=\"APPAUTH\">\r\n" + OmaParm("AAUTHNAME", credentials[0].user);
      if (!credentials[0].password.empty()) xml += OmaParm("AAUTHSECRET", credentials[0].password);
      xml += "</characteristic>\r\n";
    }
    xml += "</characteristic>\r\n</wap-provisioningdoc>\r\n";
    SendSettingsDocument(r, c, xml, transaction_id, OTAOMACompile,
                         "Invalid format for OTA SyncML File", "Invaild format for OTA SyncML File",
                         "400 Bad Request", OtaSecuredDocument::kProvisioning, kProvisioningType,
                         PushPortFamily::kWapPush, "WAPOTASyncML");
    return;
  }
  xml = "<SyncSettings>\r\n<Version>1.0</Version>\r\n" + Element("HostAddr", host);
  if (!port.empty()) xml += Element("Port", port);
  for (const SyncDatabase& db : databases) {
    // A database without a URI is skipped, even if other values were given or defaulted for it.
    if (db.uri.empty()) continue;
    xml += "<RemoteDB>\r\n" + Element("CTType", db.type) + Element("CTVer", db.version) +
           Element("URI", db.uri) + Element("Name", db.name);
    // Authentication hangs on the user name, here and in the credentials loop below. The password
    // is written as Base64, which is an encoding and does not hide it.
    if (!db.user.empty()) {
      xml += "<Auth>\r\n";
      if (!db.scheme.empty()) xml += Element("AuthScheme", db.scheme);
      xml += Element("Username", db.user);
      if (!db.password.empty()) xml += Element("Cred", Base64Encode(db.password));
      xml += "</Auth>\r\n";
    }
    xml += "</RemoteDB>\r\n";
  }
  xml += Element("Name", name);
  for (const Credentials& cred : credentials) {
    if (cred.user.empty()) continue;
    xml += "<Auth>\r\n" + Element("AuthLevel", cred.level);
    if (!cred.scheme.empty()) xml += Element("AuthScheme", cred.scheme);
    xml += Element("Username", cred.user);
    if (!cred.password.empty()) xml += Element("Cred", Base64Encode(cred.password));
    xml += "</Auth>\r\n";
  }
  // The ConRef element appears only if at least one of its five values is set, and it then holds
  // just the ones that are.
  bool any_conref = false;
  for (const std::string& value : conref) any_conref = any_conref || !value.empty();
  if (any_conref) {
    xml += "<ConRef>\r\n";
    for (size_t i = 0; i < 5; ++i) {
      if (!conref[i].empty()) xml += Element(kConRefElements[i], conref[i]);
    }
    xml += "</ConRef>\r\n";
  }
  xml += "</SyncSettings>\r\n";
  SendSettingsDocument(r, c, xml, transaction_id, OTASyncMLCompile,
                       "Invalid format for OTA SyncML File", "Invaild format for OTA SyncML File",
                       "400 Bad Request", OtaSecuredDocument::kSyncSettings, kSyncSettingsType,
                       PushPortFamily::kSyncSettings, "WAPOTASyncML");
}

// Builds a WVSettings document for instant messaging. The host address is the one required value;
// a missing name becomes IM Settings. Sending is left to SendSettingsDocument.
void ProcessOtaImpsSettings(WebRequest& r, SubmissionContext& c) {
  const uint8_t transaction_id = NextPushTransactionId();
  std::string name = Param(r, "OTAIMPS_NAME", 50);
  const std::string host = Param(r, "OTAIMPS_HOSTADDR", 150);
  const std::string user = Param(r, "OTAIMPS_USERNAME", 50);
  const std::string password = Param(r, "OTAIMPS_PASSWORD", 50);
  const std::string connref = Param(r, "OTAIMPS_CONNREF", 50);
  if (name.empty()) name = "IM Settings";
  if (host.empty()) {
    SendErrorPage(r, "400 Bad Request", "Invalid Parameter", "Invalid Parameter",
                  "OTAIMPS_HOSTADDR parameter required");
    return;
  }
  std::string xml = "<WVSettings>\r\n<WVOTAVersion>1.0</WVOTAVersion>\r\n<WVCommon>\r\n";
  xml += Element("WVSettingsName", name);
  if (!connref.empty()) xml += Element("WVRefName", connref);
  xml +=
      "<WVSupportedVersion>1.0</WVSupportedVersion>\r\n"
      "<WVSupportedVersion>1.1</WVSupportedVersion>\r\n";
  // As with the sync credentials, a password is written only together with a user name.
  if (!user.empty()) {
    xml += Element("WVUserID", user);
    if (!password.empty()) xml += Element("WVPassword", password);
  }
  xml += "<WVPreferredProtocol/>\r\n</WVCommon>\r\n<WVHTTP>\r\n" + Element("WVSAPURI", host);
  xml += "<WVSAPFourWaySupported>T</WVSAPFourWaySupported>\r\n</WVHTTP>\r\n</WVSettings>\r\n";
  // The content type is a temporary string that the callee sees through a view. It lives until
  // this call returns, so the callee must not keep the view any longer.
  SendSettingsDocument(
      r, c, xml, transaction_id, OTAWVCompile, "Invalid Format for OTA IMPS File",
      "Invalid Format for OTA IMPS File", "400 Bad Request", OtaSecuredDocument::kWirelessVillage,
      "1F2A" + std::string(kWvMedia) + "81EA", PushPortFamily::kImpsSettings, "WAPOTAIMPS");
}

// ---- OMA client provisioning ----

namespace {

// True for an empty text too, so a missing proxy address counts as IPV4. It looks at the
// characters only and does not check that the text is a complete address.
bool OnlyDigitsAndDots(std::string_view text) {
  return text.find_first_not_of("0123456789.") == std::string_view::npos;
}

// A characteristic with its lines, when it has any line at all or always.
std::string Characteristic(std::string_view type, const std::string& lines) {
  // The lines are inserted as they are and must already be finished XML from OmaParm or from
  // another call of this function, which is how characteristics are nested.
  return "<characteristic type=\"" + std::string(type) + "\">\r\n" + lines +
         "</characteristic>\r\n";
}

// Returns an empty string for an empty value, so optional lines can simply be joined with plus.
// OmaParm is used directly where the line is wanted or the value is known to be set.
std::string OptionalParm(std::string_view name, std::string_view value) {
  return value.empty() ? std::string() : OmaParm(name, value);
}

}  // namespace

// Builds a wap-provisioningdoc from the OTAOMA_ parameters: access point, proxy and the
// applications that refer to them. No parameter is required, and a section whose key value is
// missing is left out. The defaults come first because later ones use earlier results, and the
// access point must be settled before the applications because it fixes the link they carry.
void ProcessOmaProvisioning(WebRequest& r, SubmissionContext& c) {
  const uint8_t transaction_id = NextPushTransactionId();
  // Adds the common prefix, so P("NAPDEF_NAME", 50) reads OTAOMA_NAPDEF_NAME.
  const auto P = [&](const char* name, size_t bound) {
    return Param(r, std::string("OTAOMA_") + name, bound);
  };
  const std::string bootstrap = P("BOOTSTRAP_NAME", 50);
  std::string nap_name = P("NAPDEF_NAME", 50);
  std::string napid = P("NAPDEF_NAPID", 50);
  const std::string bearer = P("NAPDEF_BEARER", 50);
  const std::string nap_address = P("NAPDEF_NAP-ADDRESS", 50);
  std::string nap_addrtype = P("NAPDEF_NAP-ADDRTYPE", 50);
  const std::string calltype = P("NAPDEF_CALLTYPE", 50);
  const std::string linkspeed = P("NAPDEF_LINKSPEED", 50);
  std::string authtype = P("NAPDEF_NAPAUTHINFO_AUTHTYPE", 50);
  const std::string authname = P("NAPDEF_NAPAUTHINFO_AUTHNAME", 50);
  const std::string authsecret = P("NAPDEF_NAPAUTHINFO_AUTHSECRET", 50);
  std::string px_name = P("PXLOGICAL_NAME", 50);
  std::string proxy_id = P("PXLOGICAL_PROXY-ID", 50);
  const std::string startpage = P("PXLOGICAL_STARTPAGE", 100);
  std::string physical_id = P("PXLOGICAL_PXPHYSICAL_PHYSICAL-PROXY-ID", 50);
  std::string pxaddr = P("PXLOGICAL_PXPHYSICAL_PXADDR", 50);
  std::string pxaddrtype = P("PXLOGICAL_PXPHYSICAL_PXADDRTYPE", 50);
  std::string portnbr = P("PXLOGICAL_PXPHYSICAL_PORT_PORTNBR", 50);
  std::string service = P("PXLOGICAL_PXPHYSICAL_PORT_SERVICE", 50);
  std::string pxauth_type = P("PXLOGICAL_PXAUTHINFO_PXAUTHTYPE", 50);
  const std::string pxauth_id = P("PXLOGICAL_PXAUTHINFO_PXAUTH-ID", 50);
  const std::string pxauth_pw = P("PXLOGICAL_PXAUTHINFO_PXAUTH-PW", 50);
  const std::string mms_url = P("TOLVEXURL", 100);
  const std::string imps_host = P("IMPS_HOSTADDR", 250);
  const std::string imps_user = P("IMPS_USERNAME", 50);
  const std::string imps_password = P("IMPS_PASSWORD", 50);
  const std::string sync_host = P("SYNCML_HOSTADDR", 250);
  const std::string sync_user = P("SYNCML_AAUTHNAME", 50);
  const std::string sync_secret = P("SYNCML_AAUTHSECRET", 50);
  // A sync resource with its request prefix and the content type used when the request names none.
  struct Resource {
    Resource(const char* p, const char* a) : prefix(p), default_accept(a) {}
    const char* prefix;
    const char* default_accept;
    std::string uri, name, accept;
  } resources[] = {
      {"CONTACTS", "text/x-vcard"}, {"CALENDAR", "text/x-vcalendar"}, {"NOTES", "text/plain"}};
  for (Resource& res : resources) {
    const std::string base = std::string("SYNCML_") + res.prefix + "_";
    res.uri = P((base + "URI").c_str(), 100);
    res.name = P((base + "NAME").c_str(), 50);
    res.accept = P((base + "AACCEPT").c_str(), 100);
    if (res.accept.empty()) res.accept = res.default_accept;
  }
  const std::string mail_appid = P("EMAIL_APPID", 20);
  const std::string mail_user = P("EMAIL_AAUTHNAME", 50);
  const std::string mail_secret = P("EMAIL_AAUTHSECRET", 50);
  const std::string mail_from = P("EMAIL_FROM", 100);
  const std::string mail_display = P("EMAIL_DISPLAY_NAME", 100);
  const std::string inaddr = P("EMAIL_INADDR", 100);
  const std::string inaddr_port = P("EMAIL_INADDR_PORTNBR", 20);
  std::string outaddr = P("EMAIL_OUTADDR", 100);
  std::string outaddr_port = P("EMAIL_OUTADDR_PORTNBR", 20);
  std::string in_encrypt = P("EMAIL_INADDR_ENCRYPT", 50);
  std::string out_encrypt = P("EMAIL_OUTADDR_ENCRYPT", 50);
  const std::string in_auth = P("EMAIL_INADDR_AUTH", 50);
  std::string out_auth = P("EMAIL_OUTADDR_AUTH", 50);

  // Defaults, in this order.
  if (IsYes(P("EMAIL_STARTTLS", 20))) {
    // The STARTTLS switch fills in only what the request left open, so an encryption set for one
    // direction is kept.
    if (in_encrypt.empty()) in_encrypt = "STARTTLS";
    if (out_encrypt.empty()) out_encrypt = "STARTTLS";
  }
  if (IsYes(P("EMAIL_SMTPAUTH", 20)) && out_auth.empty()) out_auth = "LOGIN";
  // The access point takes the bootstrap name, or the proxy name if there is none, and only then
  // does the proxy borrow from the access point. With only BOOTSTRAP_NAME=Work, both names become
  // Work and the ids become Work_NAPID, Work_Proxy and Work_PhProxy.
  if (nap_name.empty()) nap_name = bootstrap.empty() ? px_name : bootstrap;
  if (px_name.empty()) px_name = nap_name;
  if (napid.empty()) {
    napid = nap_name;
    // Only the access point id has its spaces replaced: the name My Net gives My_Net_NAPID.
    for (char& ch : napid) {
      if (ch == ' ') ch = '_';
    }
    napid += "_NAPID";
  }
  if (pxaddrtype.empty()) pxaddrtype = OnlyDigitsAndDots(pxaddr) ? "IPV4" : "ALPHA";
  // Only these two bearers imply an address type. For any other it stays empty and the line is
  // omitted.
  if (nap_addrtype.empty()) {
    if (EqualsNoCase(bearer, "GSM-GPRS")) nap_addrtype = "APN";
    if (EqualsNoCase(bearer, "GSM-CSD")) nap_addrtype = "E164";
  }
  // The literal text (blank) asks for a proxy entry with an empty address. It is unlike a missing
  // address, which leaves the whole proxy out.
  const bool blank_proxy = pxaddr == "(blank)";
  const unsigned port_number = ParseLeadingNumber(portnbr);
  if (blank_proxy) {
    pxaddrtype = "ALPHA";
    // For a blank proxy the ports 9200 to 9203 are dropped together with the service. As portnbr
    // is then empty, the step below does not derive a service again. Other ports are kept.
    if (port_number >= 9200 && port_number <= 9203) {
      portnbr.clear();
      service.clear();
    }
  }
  if (service.empty() && !portnbr.empty()) {
    static constexpr const char* kServices[] = {"CL-WSP", "CO-WSP", "CL-SEC-WSP", "CO-SEC-WSP"};
    // The port indexes the table, so the range check guards the array access: 9201 gives CO-WSP. A
    // port such as 8080 leaves the service empty.
    if (port_number >= 9200 && port_number <= 9203) service = kServices[port_number - 9200];
  }
  // These ids build on the access point name and therefore come after its default. They are never
  // empty afterwards, so the document's cross-references have something to point to.
  if (proxy_id.empty()) proxy_id = nap_name + "_Proxy";
  if (physical_id.empty()) physical_id = nap_name + "_PhProxy";
  // This default and the next reach the document only when credentials are given, since the blocks
  // that hold them are otherwise left out.
  if (authtype.empty()) authtype = "PAP";
  if (pxauth_type.empty()) pxauth_type = "HTTP-BASIC";

  std::string xml = "<wap-provisioningdoc>\r\n";
  if (!bootstrap.empty()) {
    std::string lines = OmaParm("NAME", bootstrap);
    // The proxy is named only if it will also be described below, which needs both an access point
    // address and a proxy address.
    if (!nap_address.empty() && !pxaddr.empty() && !proxy_id.empty())
      lines += OmaParm("PROXY-ID", proxy_id);
    xml += Characteristic("BOOTSTRAP", lines);
  }
  if (!nap_address.empty()) {
    std::string lines = OptionalParm("NAME", nap_name) + OmaParm("NAPID", napid) +
                        OptionalParm("BEARER", bearer) + OmaParm("NAP-ADDRESS", nap_address) +
                        OptionalParm("NAP-ADDRTYPE", nap_addrtype) +
                        OptionalParm("CALLTYPE", calltype) + OptionalParm("LINKSPEED", linkspeed);
    // Without a usable proxy address the access point is marked INTERNET, a parameter that has a
    // name and no value.
    if (pxaddr.empty() || blank_proxy) lines += "<parm name=\"INTERNET\"/>\r\n";
    if (!authname.empty() || !authsecret.empty()) {
      lines += Characteristic("NAPAUTHINFO", OptionalParm("AUTHTYPE", authtype) +
                                                 OptionalParm("AUTHNAME", authname) +
                                                 OptionalParm("AUTHSECRET", authsecret));
    }
    xml += Characteristic("NAPDEF", lines);
    // Nested in the access point branch on purpose of reference: the physical proxy points to this
    // access point through TO-NAPID, so without a NAP-ADDRESS no proxy is written.
    if (!pxaddr.empty()) {
      std::string proxy = OptionalParm("NAME", px_name) + OptionalParm("PROXY-ID", proxy_id) +
                          OptionalParm("STARTPAGE", startpage);
      if (!pxauth_id.empty() || !pxauth_pw.empty()) {
        proxy += Characteristic("PXAUTHINFO", OptionalParm("PXAUTH-TYPE", pxauth_type) +
                                                  OptionalParm("PXAUTH-ID", pxauth_id) +
                                                  OptionalParm("PXAUTH-PW", pxauth_pw));
      }
      // PXADDR is always written, and the (blank) text is replaced by an empty value here so that
      // it never reaches the phone as an address.
      std::string physical = OptionalParm("PHYSICAL-PROXY-ID", physical_id) +
                             OmaParm("PXADDR", blank_proxy ? "" : pxaddr) +
                             OptionalParm("PXADDRTYPE", pxaddrtype) + OmaParm("TO-NAPID", napid);
      if (!portnbr.empty() || !service.empty()) {
        physical += Characteristic(
            "PORT", OptionalParm("PORTNBR", portnbr) + OptionalParm("SERVICE", service));
      }
      proxy += Characteristic("PXPHYSICAL", physical);
      xml += Characteristic("PXLOGICAL", proxy);
    }
  } else {
    // No access point was described, so the applications must not refer to one. They are tied to
    // INTERNET instead, and clearing the proxy values keeps the link below from naming a proxy
    // that is not in the document.
    napid = "INTERNET";
    proxy_id.clear();
    pxaddr.clear();
  }
  // The reference shared by the applications below: the proxy if one was described, otherwise the
  // access point. With a proxy called Work_Proxy it is TO-PROXY Work_Proxy, and without any access
  // point it is TO-NAPID INTERNET.
  const std::string link = !pxaddr.empty() && !proxy_id.empty() ? OmaParm("TO-PROXY", proxy_id)
                           : !napid.empty()                     ? OmaParm("TO-NAPID", napid)
                                                                : std::string();
  // The start page may be written twice: inside the proxy above, if there is one, and here as a
  // resource of its own application.
  if (!startpage.empty()) {
    xml += Characteristic(
        "APPLICATION",
        "<parm name=\"APPID\" value=\"w2\"/>\r\n" + OptionalParm("NAME", bootstrap) + link +
            Characteristic("RESOURCE", OptionalParm("NAME", bootstrap) + OmaParm("URI", startpage) +
                                           "<parm name=\"STARTPAGE\"/>\r\n"));
  }
  if (!mms_url.empty()) {
    xml += Characteristic("APPLICATION", "<parm name=\"APPID\" value=\"w4\"/>\r\n" +
                                             OptionalParm("NAME", bootstrap) + link +
                                             OmaParm("ADDR", mms_url));
  }
  if (!imps_host.empty()) {
    std::string lines = "<parm name=\"APPID\" value=\"wA\"/>\r\n" + link +
                        OptionalParm("NAME", bootstrap) + OmaParm("ADDR", imps_host);
    if (!imps_user.empty()) {
      lines += Characteristic("APPAUTH", "<parm name=\"AAUTHLEVEL\" value=\"APPSRV\"/>\r\n" +
                                             OmaParm("AAUTHNAME", imps_user) +
                                             OptionalParm("AAUTHSECRET", imps_password));
    }
    xml += Characteristic("APPLICATION", lines);
  }
  if (!sync_host.empty()) {
    std::string lines = "<parm name=\"APPID\" value=\"w5\"/>\r\n" + link +
                        OptionalParm("NAME", bootstrap) + OmaParm("ADDR", sync_host);
    for (const Resource& res : resources) {
      // A resource without a URI is skipped, although its accept type was filled with a default.
      if (res.uri.empty()) continue;
      lines += Characteristic("RESOURCE", OmaParm("URI", res.uri) + OptionalParm("NAME", res.name) +
                                              OmaParm("AACCEPT", res.accept));
    }
    if (!sync_user.empty()) {
      lines += Characteristic(
          "APPAUTH", OmaParm("AAUTHNAME", sync_user) + OptionalParm("AAUTHSECRET", sync_secret));
    }
    xml += Characteristic("APPLICATION", lines);
  }
  const unsigned appid = ParseLeadingNumber(mail_appid);
  // Mail settings need a numeric application id, a user, a sender and an incoming server. If one
  // is missing, both mail applications are left out and the rest of the document is still sent.
  if (appid != 0 && !mail_user.empty() && !mail_from.empty() && !inaddr.empty()) {
    // Without a separate outgoing server, the incoming one is used for both directions.
    if (outaddr.empty()) outaddr = inaddr;
    unsigned out_port = ParseLeadingNumber(outaddr_port);
    if (out_port == 0) out_port = 25;
    const std::string provider = bootstrap.empty() ? mail_from : bootstrap;
    // Both mail applications carry the same provider, name and access point. They use TO-NAPID
    // directly and not the shared link, so mail does not refer to the proxy.
    const std::string common =
        OmaParm("PROVIDER-ID", provider) + OmaParm("NAME", mail_from) + OmaParm("TO-NAPID", napid);
    std::string out_service;
    // STARTTLS is written by name, while a plain yes selects service 465. Any other value leaves
    // the service out.
    if (EqualsNoCase(out_encrypt, "STARTTLS")) {
      out_service = OmaParm("SERVICE", "STARTTLS");
    } else if (IsYes(out_encrypt)) {
      out_service = OmaParm("SERVICE", "465");
    }
    std::string outgoing = "<parm name=\"APPID\" value=\"25\"/>\r\n" + common +
                           OptionalParm("DISPLAY-NAME", mail_display) + OmaParm("FROM", mail_from);
    outgoing += Characteristic(
        "APPADDR",
        OmaParm("ADDR", outaddr) +
            Characteristic("PORT", OmaParm("PORTNBR", std::to_string(out_port)) + out_service));
    // Outgoing authentication appears only when a type was given or SMTPAUTH supplied LOGIN. The
    // incoming application always has its block, because the user name was required above.
    if (!out_auth.empty()) {
      outgoing += Characteristic("APPAUTH", OmaParm("AAUTHTYPE", out_auth) +
                                                OmaParm("AAUTHNAME", mail_user) +
                                                OptionalParm("AAUTHSECRET", mail_secret));
    }
    xml += Characteristic("APPLICATION", outgoing);
    unsigned in_port = ParseLeadingNumber(inaddr_port);
    // The application id doubles as the default port: with EMAIL_APPID=110 and no port given,
    // PORTNBR is 110.
    if (in_port == 0) in_port = appid;
    std::string in_service;
    if (EqualsNoCase(in_encrypt, "STARTTLS")) {
      in_service = OmaParm("SERVICE", "STARTTLS");
    } else if (IsYes(in_encrypt)) {
      // A plain yes maps the id to a service, 110 to 995 and 143 to 993. Other ids get no service
      // line.
      if (appid == 110) in_service = OmaParm("SERVICE", "995");
      if (appid == 143) in_service = OmaParm("SERVICE", "993");
    }
    std::string incoming =
        "<parm name=\"APPID\" value=\"" + std::to_string(appid) + "\"/>\r\n" + common;
    incoming += Characteristic(
        "APPADDR",
        OmaParm("ADDR", inaddr) +
            Characteristic("PORT", OmaParm("PORTNBR", std::to_string(in_port)) + in_service));
    incoming += Characteristic("APPAUTH", OptionalParm("AAUTHTYPE", in_auth) +
                                              OmaParm("AAUTHNAME", mail_user) +
                                              OptionalParm("AAUTHSECRET", mail_secret));
    xml += Characteristic("APPLICATION", incoming);
  }
  xml += "</wap-provisioningdoc>\r\n";
  // A document that does not compile is answered with 403 here, unlike the 400 of the other
  // settings branches. Callers that look at the status depend on this difference.
  SendSettingsDocument(r, c, xml, transaction_id, OTAOMACompile, "Invalid format for OTA OMA File",
                       "Invalid format for OTA OMA File", "403 Forbidden",
                       OtaSecuredDocument::kProvisioning, kProvisioningType,
                       PushPortFamily::kWapPush, "OTAOMA");
}
