// OMA Client Provisioning as tables of the content format's code pages. A value has its token
// only where the row applies (the version 1.2 tokens, page 1 when switching is allowed);
// everything else is written as a string after the "other" token of page 0.
#include "wap/provisioning_compiler.h"

#include <algorithm>
#include <span>
#include <string>

#include "quendal/ini_access.h"
#include "runtime/settings_record.h"
#include "text/text_compare.h"
#include "text/text_search.h"
#include "text/value_rules.h"
#include "wap/wbxml_compiler.h"
#include "wap/wbxml_text.h"
#include "wap/wsp_codec.h"

namespace {

// Limit in bytes for the values Prepare has met once, counting the zero byte after each. Once it
// is reached, new values are no longer remembered and their repeats go unnoticed, but shorter ones
// may still fit.
constexpr size_t kCandidateListMax = 8192;
// Limit in bytes that Prepare checks before adding a value, its closing zero included. A value
// that doesn't fit is left out of the table.
constexpr size_t kStringTableMax = 16384;
constexpr size_t kCandidateMin = 3;
constexpr size_t kAttributeNameMax = 250;
constexpr uint8_t kVersionToken = 0x45;
// Stands for the attribute together with its value 1.0, so no text follows it.
constexpr uint8_t kVersion10Token = 0x46;

// k0 and k1 make WriteValue switch to that page before the token. kCurrent writes the token on
// whatever page is in force, without a switch.
enum class Page : uint8_t { kCurrent, k0, k1 };
// A row whose condition fails is passed over as if the name weren't in it, and the value then ends
// up as a string. kOnPage0 is the only condition that depends on the page in force; the others
// depend on the version and the switching setting.
enum class Applies : uint8_t { kAlways, kVersion12, kSwitching, kVersion12Switching, kOnPage0 };

// Names whose tokens follow one another from first, in one page and under one condition.
// prefix, when not 0, is written before the token (0x06 before a value token).
struct TokenRun {
  // The token is first plus the position in this list, so the order is part of the format. NAPDEF
  // is second in kTypeNap and gets 0x54 + 1 = 0x55. A name inserted in the middle would shift the
  // tokens of those after it.
  std::span<const std::string_view> names;
  uint8_t first;
  // Needed because the pages reuse bytes: 0x55 is NAPDEF on page 0 and APPLICATION on page 1.
  Page page;
  Applies applies;
  uint8_t prefix = 0;
  bool reserved_name = true;  // kept out of the string table by the first pass
};

// type= (characteristic types).
constexpr std::string_view kTypePx[] = {"PXLOGICAL", "PXPHYSICAL"};
constexpr std::string_view kTypePort[] = {"PORT"};
constexpr std::string_view kTypeNap[] = {"VALIDITY", "NAPDEF", "BOOTSTRAP", "VENDORCONFIG"};
constexpr std::string_view kTypeClient[] = {"CLIENTIDENTITY"};
constexpr std::string_view kTypeAuth[] = {"PXAUTHINFO", "NAPAUTHINFO", "ACCESS"};
constexpr std::string_view kType12[] = {"BEARERINFO", "DNS-ADDRINFO"};
constexpr std::string_view kTypeApp[] = {"APPLICATION", "APPADDR", "APPAUTH"};
constexpr std::string_view kTypeResource[] = {"RESOURCE"};
constexpr std::string_view kTypeWlan[] = {"WLAN"};
// The WLAN row has no attribute token of its own. It writes the "other" token 0x50 and then 0xBC,
// the token WLAN also has among the bearer values. Without version 1.2 it becomes 0x50 and a
// string, and as its name isn't reserved, that string may come from the string table.
constexpr TokenRun kTypes[] = {
    {kTypePx, 0x51, Page::k0, Applies::kAlways},
    {kTypePort, 0x53, Page::kCurrent, Applies::kAlways},
    {kTypeNap, 0x54, Page::k0, Applies::kAlways},
    {kTypeClient, 0x58, Page::kCurrent, Applies::kAlways},
    {kTypeAuth, 0x59, Page::k0, Applies::kAlways},
    {kType12, 0x5C, Page::k0, Applies::kVersion12},
    {kTypeApp, 0x55, Page::k1, Applies::kSwitching},
    {kTypeResource, 0x59, Page::k1, Applies::kSwitching},
    {kTypeWlan, 0xBC, Page::k0, Applies::kVersion12, 0x50, false},
};
constexpr uint8_t kTypeOther = 0x50;

// name= (parm names).
constexpr std::string_view kNameName[] = {"NAME"};
constexpr std::string_view kNameNap[] = {"NAP-ADDRESS", "NAP-ADDRTYPE", "CALLTYPE",   "VALIDUNTIL",
                                         "AUTHTYPE",    "AUTHNAME",     "AUTHSECRET", "LINGER",
                                         "BEARER",      "NAPID",        "COUNTRY",    "NETWORK"};
constexpr std::string_view kNameInternet[] = {"INTERNET"};
constexpr std::string_view kNameProxy[] = {
    "PROXY-ID", "PROXY-PROVIDER-ID", "DOMAIN", "PROVURL", "PXAUTH-TYPE", "PXAUTH-ID", "PXAUTH-PW"};
constexpr std::string_view kNameStartPage[] = {"STARTPAGE"};
constexpr std::string_view kNameBasAuth[] = {"BASAUTH-ID", "BASAUTH-PW", "PUSHENABLED", "PXADDR",
                                             "PXADDRTYPE"};
constexpr std::string_view kNameToNapId[] = {"TO-NAPID", "PORTNBR", "SERVICE"};
// This run fills 0x25 to 0x3F exactly. It can't grow, because WBXML keeps 0x40 to 0x44 for global
// tokens and 0x45 and 0x46 are the version tokens; kNamePull therefore starts at 0x47.
constexpr std::string_view kNameLink[] = {"LINKSPEED",
                                          "DNLINKSPEED",
                                          "LOCAL-ADDR",
                                          "LOCAL-ADDRTYPE",
                                          "CONTEXT-ALLOW",
                                          "TRUST",
                                          "MASTER",
                                          "SID",
                                          "SOC",
                                          "WSP-VERSION",
                                          "PHYSICAL-PROXY-ID",
                                          "CLIENT-ID",
                                          "DELIVERY-ERR-SDU",
                                          "DELIVERY-ORDER",
                                          "TRAFFIC-CLASS",
                                          "MAX-SDU-SIZE",
                                          "MAX-BITRATE-UPLINK",
                                          "MAX-BITRATE-DNLINK",
                                          "RESIDUAL-ERR",
                                          "SDU-ERROR-RATIO",
                                          "TRAFFIC-HANDL-PRO",
                                          "TRANSFER-DELAY",
                                          "GUARANTEED-BITRATE-UPLINK",
                                          "GUARANTEED-BITRATE-DNLINK",
                                          "PXADDR-FQDN",
                                          "PROXY-PW",
                                          "PPGAUTH-TYPE"};
constexpr std::string_view kNamePull[] = {"PULLENABLED",         "DNS-ADDR",        "MAX-NUM-RETRY",
                                          "FIRST-RETRY-TIMEOUT", "REREG-THRESHOLD", "T-BIT"};
constexpr std::string_view kNameAuthEntity[] = {"AUTH-ENTITY", "SPI"};
constexpr std::string_view kName12[] = {"DIRECTION",
                                        "DNS-ADDRTYPE",
                                        "DNS-PRIORITY",
                                        "SOURCE-STATISTICS-DESCRIPTOR",
                                        "SIGNALLING-INDICATION",
                                        "DEFGW",
                                        "NETWORKMASK",
                                        "USECB",
                                        "CBNBR",
                                        "PPPCOMP",
                                        "USEPTXTLOG",
                                        "GPRSPDP",
                                        "MODEMINIT",
                                        "IPADDRFROMSERVER",
                                        "IPDNSADDRFROMSERVER",
                                        "IPV6ADDRFROMSERVER",
                                        "IFNETWORKS"};
// On page 1 these reuse bytes of page 0: APPID is ninth, so 0x2E + 8 = 0x36, which on page 0 is
// MAX-BITRATE-DNLINK.
constexpr std::string_view kNameApp[] = {
    "AACCEPT",  "AAUTHDATA", "AAUTHLEVEL", "AAUTHNAME",   "AAUTHSECRET", "AAUTHTYPE", "ADDR",
    "ADDRTYPE", "APPID",     "APROTOCOL",  "PROVIDER-ID", "TO-PROXY",    "URI",       "RULE"};
// Their tokens follow straight on from RULE at 0x3B, but they form a run of their own because they
// also need version 1.2.
constexpr std::string_view kNameAppRef[] = {"APPREF", "TO-APPREF"};
constexpr TokenRun kNames[] = {
    {kNameName, 0x07, Page::kCurrent, Applies::kAlways},
    {kNameNap, 0x08, Page::k0, Applies::kAlways},
    {kNameInternet, 0x14, Page::kCurrent, Applies::kAlways},
    {kNameProxy, 0x15, Page::k0, Applies::kAlways},
    {kNameStartPage, 0x1C, Page::kCurrent, Applies::kAlways},
    {kNameBasAuth, 0x1D, Page::k0, Applies::kAlways},
    {kNameToNapId, 0x22, Page::kCurrent, Applies::kAlways},
    {kNameLink, 0x25, Page::k0, Applies::kAlways},
    {kNamePull, 0x47, Page::k0, Applies::kAlways},
    {kNameAuthEntity, 0x4E, Page::k0, Applies::kAlways},
    {kName12, 0x60, Page::k0, Applies::kVersion12},
    {kNameApp, 0x2E, Page::k1, Applies::kSwitching},
    {kNameAppRef, 0x3C, Page::k1, Applies::kVersion12Switching},
};
constexpr uint8_t kNameOther = 0x05;

// value= (parm values), each written as 0x06 and the value token.
constexpr uint8_t kValue = 0x06;
// Kept apart from IPV6 because its token is used only on page 0. On page 1, IPV4 goes through the
// fallback of WriteValue: a switch to page 0, then 0x06 and the text. IPV6 is written as 0x06 0x86
// on either page.
constexpr std::string_view kValueIpv4[] = {"IPV4"};
constexpr std::string_view kValueIpv6[] = {"IPV6", "E164", "ALPHA"};
constexpr std::string_view kValueApn[] = {"APN", "SCODE", "TETRA-ITSI", "MAN"};
constexpr std::string_view kValueAppSrv[] = {"APPSRV", "OBEX"};
constexpr std::string_view kValuePpp[] = {"PPP"};
constexpr std::string_view kValueModem[] = {"ANALOG-MODEM",    "V.120",
                                            "V.110",           "X.31",
                                            "BIT-TRANSPARENT", "DIRECT-ASYNCHRONOUS-DATA-SERVICE"};
constexpr std::string_view kValueAuth[] = {"PAP",         "CHAP",    "HTTP-BASIC",
                                           "HTTP-DIGEST", "WTLS-SS", "MD5"};
constexpr std::string_view kValueBearer[] = {"GSM-USSD",
                                             "GSM-SMS",
                                             "ANSI-136-GUTS",
                                             "IS-95-CDMA-SMS",
                                             "IS95-CDMA-CSD",
                                             "IS95-CDMA-PACKET",
                                             "ANSI-136-CSD",
                                             "ANSI-136-GPRS",
                                             "GSM-CSD",
                                             "GSM-GPRS",
                                             "AMPS-CDPD",
                                             "PDC-CSD",
                                             "PDC-PACKET",
                                             "IDEN-SMS",
                                             "IDEN-CSD",
                                             "IDEN-PACKET",
                                             "FLEX/REFLEX",
                                             "PHS-SMS",
                                             "PHS-CSD",
                                             "TETRA-SDS",
                                             "TETRA-PACKET",
                                             "ANSI-136-GHOST",
                                             "MOBITEX-MPAK",
                                             "CDMA2000-1X-SIMPLE-IP",
                                             "CDMA2000-1X-MOBILE-IP"};
// The tokens continue the bearer run, which ends at 0xBA, but under the version 1.2 condition.
constexpr std::string_view kValueBearer12[] = {"3G-GSM", "WLAN"};
constexpr std::string_view kValueAutobauding[] = {"AUTOBAUDING"};
constexpr std::string_view kValueService[] = {
    "CL-WSP",     "CO-WSP",      "CL-SEC-WSP",      "CO-SEC-WSP",  "CL-SEC-WTA",
    "CO-SEC-WTA", "OTA-HTTP-TO", "OTA-HTTP-TLS-TO", "OTA-HTTP-PO", "OTA-HTTP-TLS-PO"};
constexpr std::string_view kValueAaa[] = {"AAA", "HA"};
constexpr std::string_view kValueLink[] = {"DOWNLINK", "UPLINK"};
// GSM-GPRS is tenth in kValueBearer, so it becomes 0x06 and 0xA2 + 9 = 0xAB.
constexpr TokenRun kValues[] = {
    {kValueIpv4, 0x85, Page::kCurrent, Applies::kOnPage0, kValue},
    {kValueIpv6, 0x86, Page::kCurrent, Applies::kAlways, kValue},
    {kValueApn, 0x89, Page::k0, Applies::kAlways, kValue},
    {kValueAppSrv, 0x8D, Page::k1, Applies::kSwitching, kValue},
    {kValuePpp, 0x8F, Page::k0, Applies::kVersion12, kValue},
    {kValueModem, 0x90, Page::k0, Applies::kAlways, kValue},
    {kValueAuth, 0x9A, Page::k0, Applies::kAlways, kValue},
    {kValueBearer, 0xA2, Page::k0, Applies::kAlways, kValue},
    {kValueBearer12, 0xBB, Page::k0, Applies::kVersion12, kValue},
    {kValueAutobauding, 0xC5, Page::k0, Applies::kAlways, kValue},
    {kValueService, 0xCA, Page::k0, Applies::kAlways, kValue},
    {kValueAaa, 0xE0, Page::k0, Applies::kAlways, kValue},
    {kValueLink, 0xE8, Page::k0, Applies::kVersion12, kValue},
};
// The same byte as kValue: coded and free values follow the same attribute token, and only what
// comes after it differs.
constexpr uint8_t kValueOther = 0x06;

constexpr std::string_view kRoots[] = {"wap-provisioningdoc", "wap-provisioning"};
// Both roots share one token, so the output doesn't show which name was used. characteristic and
// parm have the same token on either page and so need no switch.
constexpr WbxmlTag kTags[] = {{"wap-provisioningdoc", 0x05, 0},
                              {"wap-provisioning", 0x05, 0},
                              {"characteristic", 0x06, kWbxmlCurrentPage},
                              {"parm", 0x07, kWbxmlCurrentPage}};

// Looks at names only, not at page or condition. A version 1.2 name therefore stays out of the
// string table even in a document where WriteValue will write it as text.
bool IsReservedName(std::span<const TokenRun> runs, std::string_view value) {
  for (const TokenRun& run : runs) {
    if (!run.reserved_name) continue;
    for (std::string_view name : run.names) {
      if (EqualsNoCase(name, value)) return true;
    }
  }
  return false;
}

class ProvisioningHooks : public WbxmlCompilerHooks {
 public:
  ProvisioningHooks(bool version12, bool no_switching, bool string_table, bool no_literals)
      : version12_(version12),
        no_switching_(no_switching),
        string_table_(string_table),
        no_literals_(no_literals) {}

  // The values met in double quotes more than once go into the string table, in the order of
  // their second occurrence; token names and texts the encoder would rewrite stay out.
  void Prepare(WbxmlWalkState& state) override {
    if (!string_table_) return;
    const std::string_view xml = state.xml;
    std::string candidates;
    size_t pos = 0;
    // The letter at pos tells which attribute was found and so which names are reserved: t for
    // types, n for names, otherwise values. A word reserved for one attribute may still enter the
    // table as the value of another.
    while ((pos = FindNextTypeNameValue(xml, pos)) != std::string_view::npos) {
      std::span<const TokenRun> reserved = kValues;
      if (xml[pos] == 't') reserved = kTypes;
      if (xml[pos] == 'n') reserved = kNames;
      pos = SkipWhitespace(xml, xml.find('=', pos) + 1);
      if (pos >= xml.size() || xml[pos] != '"') continue;
      const size_t close = xml.find('"', pos + 1);
      // The value is taken as it stands in the source, without resolving anything, which is why
      // IsCandidate must refuse text that encoding would change. An unclosed value runs to the end
      // of the document.
      const std::string_view value =
          xml.substr(pos + 1, (close == std::string_view::npos ? xml.size() : close) - pos - 1);
      pos = close == std::string_view::npos ? xml.size() : close;
      if (!IsCandidate(value) || IsReservedName(reserved, value)) continue;
      // A value moves through three states: the first time it goes into candidates, the second
      // time into state.table, and from the third time on it stops here. The table thus holds it
      // once.
      if (FindStringTableEntry(state.table, value, false) >= 0) continue;
      if (FindStringTableEntry(candidates, value, false) >= 0) {
        if (state.table.size() + value.size() + 1 <= kStringTableMax) state.TableIndex(value);
      } else if (candidates.size() + value.size() + 1 <= kCandidateListMax) {
        // The zero byte after each value gives candidates the layout of the string table, so
        // FindStringTableEntry can search both.
        candidates.append(value);
        candidates.push_back('\0');
      }
    }
  }

  // Unlike the prefix scan of the older settings documents, this reads whole attribute names, so
  // XNAME is an attribute of its own and not NAME. Output is written in source order, and both
  // state.page and version12_ carry over from one tag to the next.
  size_t Attributes(WbxmlWalkState& state, size_t pos, std::vector<uint8_t>& out,
                    bool& empty) override {
    const std::string_view xml = state.xml;
    while (true) {
      pos = SkipWhitespace(xml, pos);
      if (pos >= xml.size() || xml[pos] == '>') return pos;
      if (xml[pos] == '/') {
        empty = true;
        return std::min(xml.find('>', pos), xml.size());
      }
      // Kept so that the end of the loop can tell whether this round moved on.
      const size_t before = pos;
      std::string name;
      pos = ScanXmlAttributeValue(xml, pos, name);
      // Limits what a literal attribute name can add to the string table; the scan position isn't
      // affected.
      if (name.size() > kAttributeNameMax) name.resize(kAttributeNameMax);
      const bool has_value = pos < xml.size() && xml[pos] == '=';
      std::string value;
      if (name.empty()) {
        // A stray '=' and its value, stepped over by the scanner.
      } else if (EqualsNoCase(name, "version")) {
        // The version tokens belong to page 0, so the switch must come before them.
        SwitchWbxmlCodePage(state.page, out, 0);
        out.push_back(kVersionToken);
        if (has_value) {
          pos = ScanXmlQuotedValue(xml, pos, value);
          // "1.0" turns the 0x45 just pushed into 0x46 and writes no text. Other versions keep
          // 0x45 and are followed by their text.
          if (EqualsNoCase(value, "1.0")) {
            out.back() = kVersion10Token;
          } else {
            // Versions from "1.2" to "1.9" turn on the version 1.2 rows, while "1.1" leaves the
            // setting as it was; nothing turns it off again. It counts only for attributes after
            // this one, as those already written aren't revisited. With "1.2", a later
            // type="BEARERINFO" becomes 0x5C instead of 0x50 and text.
            if (value.size() >= 3 && value.starts_with("1.") && value[2] >= '2' && value[2] <= '9')
              version12_ = true;
            EncodeWbxmlAttrValue(state.table, value, out, state.options);
          }
        }
      } else if (EqualsNoCase(name, "type") || EqualsNoCase(name, "name") ||
                 EqualsNoCase(name, "value")) {
        // Without a value nothing is written, since the tokens stand for the attribute and its
        // value together.
        if (has_value) {
          pos = ScanXmlQuotedValue(xml, pos, value);
          // The three names differ in their first letter, so that letter is enough to choose the
          // table.
          const char kind = CharToLower(name[0]);
          if (kind == 't') WriteValue(state, kTypes, kTypeOther, value, out);
          if (kind == 'n') WriteValue(state, kNames, kNameOther, value, out);
          if (kind == 'v') WriteValue(state, kValues, kValueOther, value, out);
        }
      } else if (no_literals_) {
        // The attribute is dropped, but its value must still be read past, or its text would be
        // scanned as further attributes.
        if (has_value) pos = ScanXmlQuotedValue(xml, pos, value);
      } else {
        // An attribute without a token is written as the literal token and the position of its
        // name in the string table. TableIndex adds a missing name, so the table can still grow
        // during the walk, even when Prepare did nothing.
        SwitchWbxmlCodePage(state.page, out, 0);
        out.push_back(kWbxmlLiteral);
        // The index has seven bits to a byte, with the high bit set on all but the last: 200
        // becomes 0x81 0x48.
        EncodeUintvar(state.TableIndex(name), out);
        if (has_value) {
          pos = ScanXmlQuotedValue(xml, pos, value);
          EncodeWbxmlAttrValue(state.table, value, out, state.options);
        }
      }
      // If the scanners consumed nothing, one character is skipped, or the loop would never end.
      if (pos == before) ++pos;
    }
  }

 private:
  static bool IsCandidate(std::string_view value) {
    if (value.size() < kCandidateMin) return false;
    for (char c : value) {
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
      // and pass as ASCII.
      if (c == '$' || c == '&' || static_cast<unsigned char>(c) > 0x7F) return false;
    }
    return true;
  }

  // page is the page in force before any switch for this value, so kOnPage0 asks where the
  // previous output left off.
  bool Applicable(const TokenRun& run, uint8_t page) const {
    switch (run.applies) {
      case Applies::kAlways:
        return true;
      case Applies::kVersion12:
        return version12_;
      case Applies::kSwitching:
        return !no_switching_;
      case Applies::kVersion12Switching:
        return version12_ && !no_switching_;
      case Applies::kOnPage0:
        return page == 0;
    }
    return false;
  }

  // The bytes of the first applicable row naming value, else other and the value as a string.
  void WriteValue(WbxmlWalkState& state, std::span<const TokenRun> runs, uint8_t other,
                  std::string_view value, std::vector<uint8_t>& out) const {
    // A name that matches under a failed condition doesn't end the search; a later row may still
    // take it, and otherwise the fallback does. With switching off, type="APPLICATION" finds its
    // row refused and becomes 0x50 and text.
    for (const TokenRun& run : runs) {
      for (size_t i = 0; i < run.names.size(); ++i) {
        if (!EqualsNoCase(run.names[i], value) || !Applicable(run, state.page)) continue;
        // The switch must come before the prefix and the token, because the page in force decides
        // how both are read.
        if (run.page == Page::k0) SwitchWbxmlCodePage(state.page, out, 0);
        if (run.page == Page::k1) SwitchWbxmlCodePage(state.page, out, 1);
        if (run.prefix) out.push_back(run.prefix);
        out.push_back(static_cast<uint8_t>(run.first + i));
        return;
      }
    }
    // The "other" tokens are defined on page 0, so a free value met on page 1 first switches back.
    SwitchWbxmlCodePage(state.page, out, 0);
    out.push_back(other);
    EncodeWbxmlAttrValue(state.table, value, out, state.options);
  }

  // Starts from the configuration and can be raised by the document's version attribute, which is
  // why it isn't const like the rest. The hooks must therefore be made anew for each document.
  bool version12_;
  const bool no_switching_;
  const bool string_table_;
  const bool no_literals_;
};

}  // namespace

uint32_t OTAOMACompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  // Read once and used for both attributes (the hooks) and elements (literal_elements), so that
  // one document treats the two alike.
  const bool no_literals = Settings().oma_provisioning_content_disable_literals;
  // These settings are read on each call. By default the version 1.2 tokens wait for the
  // document's own version attribute, page switching is allowed and the string table is used.
  ProvisioningHooks hooks(IsYes(SMSIniGetProfileString("PARLEN", "UseOMAProvCont12", "No")),
                          IsYes(SMSIniGetProfileString("PARLEN", "DisableOMACodePageSwitch", "No")),
                          IsYes(SMSIniGetProfileString("PARLEN", "OTAUseWBXMLStringTable", "Yes")),
                          no_literals);
  const WbxmlDialect dialect{.log_tag = "OTAOMACompile",
                             .roots = kRoots,
                             .version = 0x03,
                             .public_id = 0x0B,
                             .tags = kTags,
                             .literal_elements = !no_literals,
                             .hooks = &hooks};
  return CompileWbxmlDocument(dialect, xml, out, input_utf8, output_utf8, code_page);
}

// page may be null, and it is left untouched when the name has no token. characteristic and parm
// belong to no fixed page, so they report current_page back.
uint8_t GetProvisioningTagToken(std::string_view name, uint8_t current_page, uint8_t* page) {
  for (const WbxmlTag& tag : kTags) {
    if (!EqualsNoCase(tag.name, name)) continue;
    if (page) *page = tag.page == kWbxmlCurrentPage ? current_page : tag.page;
    return tag.token;
  }
  return 0;
}

bool IsProvisioningLiteralElement(std::string_view name) {
  // The page passed is irrelevant, as only the token is tested. False has two meanings: the
  // element has a token, or literals are disabled.
  return GetProvisioningTagToken(name, 0) == 0 &&
         !Settings().oma_provisioning_content_disable_literals;
}
