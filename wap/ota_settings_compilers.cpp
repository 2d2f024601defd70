// The OTA settings documents as tables for the compiler frame. The browser settings and the
// push-to-talk settings find their attribute names wherever they start in the tag (XNAME is
// read as NAME), which is how the phones' own samples are written and read.
#include "wap/ota_settings_compilers.h"

#include <algorithm>
#include <span>
#include <string>

#include "text/text_compare.h"
#include "text/text_search.h"
#include "wap/wbxml_compiler.h"
#include "wap/wbxml_text.h"

namespace {

constexpr uint8_t kOtaVersion = 0x01;
constexpr uint8_t kNoPublicId = 0x01;

constexpr std::string_view kOtaRoots[] = {"CHARACTERISTIC-LIST"};
// TagToken and the dialect read the same table, so the public lookup functions and the compilers
// can't disagree about a token.
constexpr WbxmlTag kOtaTags[] = {
    {"CHARACTERISTIC-LIST", 0x05}, {"CHARACTERISTIC", 0x06}, {"PARM", 0x07}};

constexpr std::string_view kSyncRoots[] = {"SyncSettings"};
constexpr WbxmlTag kSyncTags[] = {
    {"Addr", 0x05},         {"AddrType", 0x06}, {"Auth", 0x07},     {"AuthLevel", 0x08},
    {"AuthScheme", 0x09},   {"Bearer", 0x0A},   {"ConRef", 0x0B},   {"ConType", 0x0C},
    {"Cred", 0x0D},         {"CTType", 0x0E},   {"CTVer", 0x0F},    {"HostAddr", 0x10},
    {"Name", 0x11},         {"Port", 0x12},     {"RefID", 0x13},    {"RemoteDB", 0x14},
    {"SyncSettings", 0x15}, {"URI", 0x16},      {"Username", 0x17}, {"Version", 0x18}};

constexpr std::string_view kWvRoots[] = {"WVSettings"};
constexpr WbxmlTag kWvTags[] = {{"WVCommon", 0x05},
                                {"WVHTTP", 0x06},
                                {"WVOTAVersion", 0x07},
                                {"WVPassword", 0x08},
                                {"WVPreferredProtocol", 0x09},
                                {"WVProxy", 0x0A},
                                {"WVProxyAddress", 0x0B},
                                {"WVProxyPassword", 0x0C},
                                {"WVProxyPort", 0x0D},
                                {"WVProxyUser", 0x0E},
                                {"WVRefName", 0x0F},
                                {"WVSAPFourWaySupported", 0x10},
                                {"WVSAPMobileNumber", 0x11},
                                {"WVSAPURI", 0x12},
                                {"WVSettings", 0x13},
                                {"WVSettingsName", 0x14},
                                {"WVSMS", 0x15},
                                {"WVSMSCMobileNumber", 0x16},
                                {"WVSupportedVersion", 0x17},
                                {"WVUserID", 0x18}};

constexpr std::string_view kPocRoots[] = {"characteristic"};
// The root and the elements nested in it share the name characteristic, and with it the token
// 0x0F.
constexpr WbxmlTag kPocTags[] = {{"characteristic", 0x0F}, {"parm", 0x0E}};

// CHARACTERISTIC TYPE values; a value outside the table leaves the bare TYPE token.
constexpr uint8_t kTypeToken = 0x06;
// A token found here replaces the TYPE token already in the output, so TYPE="URL" ends up as the
// single byte 0x07. ADDRESS has the same 0x06 as the bare token, so the output doesn't tell it
// from a value outside the table.
constexpr WbxmlValueToken kOtaTypes[] = {{"ADDRESS", 0x06}, {"URL", 0x07}, {"NAME", 0x08},
                                         {"MMSURL", 0x7C},  {"ID", 0x7D},  {"BOOKMARK", 0x7F}};
constexpr uint8_t kNameOther = 0x10;
// The table is searched by name only, so names may share a token: PPP_AUTHTYPE and CSD_AUTHTYPE
// both give 0x22. If a name added here takes coded values, its token must also go into
// kNamesWithValueTokens, or its VALUE is written as text.
constexpr WbxmlValueToken kOtaNames[] = {{"BEARER", 0x12},
                                         {"PROXY", 0x13},
                                         {"PORT", 0x14},
                                         {"NAME", 0x15},
                                         {"PROXY_TYPE", 0x16},
                                         {"URL", 0x17},
                                         {"PROXY_AUTHNAME", 0x18},
                                         {"PROXY_AUTHSECRET", 0x19},
                                         {"SMS_SMSC_ADDRESS", 0x1A},
                                         {"USSD_SERVICE_CODE", 0x1B},
                                         {"GPRS_ACCESSPOINTNAME", 0x1C},
                                         {"PPP_LOGINTYPE", 0x1D},
                                         {"PROXY_LOGINTYPE", 0x1E},
                                         {"CSD_DIALSTRING", 0x21},
                                         {"CSD_CALLTYPE", 0x28},
                                         {"CSD_CALLSPEED", 0x29},
                                         {"PPP_AUTHTYPE", 0x22},
                                         {"PPP_AUTHNAME", 0x23},
                                         {"PPP_AUTHSECRET", 0x24},
                                         {"CSD_AUTHTYPE", 0x22},
                                         {"CSD_AUTHNAME", 0x23},
                                         {"CSD_AUTHSECRET", 0x24},
                                         {"ISP_NAME", 0x7E}};
constexpr uint8_t kValueOther = 0x11;
// One table serves the names in kNamesWithValueTokens together, so the token of a value doesn't
// depend on which of those names stands before it.
constexpr WbxmlValueToken kOtaValues[] = {
    {"GSM/CSD", 0x45}, {"GSM/SMS", 0x46},   {"GSM/USSD", 0x47}, {"IS-136/CSD", 0x48},
    {"GPRS", 0x49},    {"9200", 0x60},      {"9201", 0x61},     {"9202", 0x62},
    {"9203", 0x63},    {"AUTOMATIC", 0x64}, {"MANUAL", 0x65},   {"AUTO", 0x6A},
    {"9600", 0x6B},    {"14400", 0x6C},     {"19200", 0x6D},    {"28800", 0x6E},
    {"38400", 0x6F},   {"PAP", 0x70},       {"CHAP", 0x71},     {"ANALOGUE", 0x72},
    {"ISDN", 0x73},    {"43200", 0x74},     {"57600", 0x75},    {"MSISDN_NO", 0x76},
    {"IPV4", 0x77},    {"MS_CHAP", 0x78}};
// NAME tokens whose VALUE is looked up in kOtaValues.
constexpr uint8_t kNamesWithValueTokens[] = {0x12, 0x14, 0x16, 0x1D, 0x1E, 0x28, 0x29, 0x22};

// The PoC attribute tokens, in the order the names are tried.
constexpr WbxmlValueToken kPocAttributes[] = {{"name", 0x0F}, {"type", 0x10}, {"value", 0x11}};

// Compares the whole value without case and returns the first match, or nullptr. The result points
// into the table passed in, which here is constant data, so it stays valid after the call.
const WbxmlValueToken* FindValue(std::span<const WbxmlValueToken> table, std::string_view value) {
  for (const WbxmlValueToken& entry : table) {
    if (EqualsNoCase(entry.value, value)) return &entry;
  }
  return nullptr;
}

// The attribute scan of both: names found by their start anywhere outside quotes; the value
// after '=' is read by the compiler's Value.
class PrefixScanHooks : public WbxmlCompilerHooks {
 public:
  // Returns the position of the closing '>' or the end of the text, and never steps past the '>'
  // itself. Each round consumes at least one character, so the loop ends on malformed tags too.
  size_t Attributes(WbxmlWalkState& state, size_t pos, std::vector<uint8_t>& out,
                    bool& empty) override {
    const std::string_view xml = state.xml;
    while (true) {
      pos = SkipWhitespace(xml, pos);
      if (pos >= xml.size() || xml[pos] == '>') return pos;
      // A slash outside quotes ends the scan, and whatever stands between it and the next '>' is
      // dropped. The min turns a failed search into the end of the text.
      if (xml[pos] == '/') {
        empty = true;
        return std::min(xml.find('>', pos), xml.size());
      }
      const std::string_view rest = xml.substr(pos);
      size_t matched = 0;
      // matched holds the index plus one, so that 0 can mean no match. The first name that fits
      // wins, so a name that begins another one would have to stand after it in the list.
      for (size_t i = 0; i < names_.size() && matched == 0; ++i) {
        if (StartsWithNoCase(rest, names_[i])) matched = i + 1;
      }
      // A quoted string that follows no known name is skipped whole, so FOO="NAME" doesn't yield a
      // NAME. Other characters are skipped one at a time: for XNAME the X is passed over and NAME
      // matches on the next round. An unclosed quote skips to the end of the text.
      if (matched == 0) {
        if (xml[pos] == '"' || xml[pos] == '\'') {
          const size_t close = xml.find(xml[pos], pos + 1);
          pos = close == std::string_view::npos ? xml.size() : close + 1;
        } else {
          ++pos;
        }
        continue;
      }
      pos += names_[matched - 1].size();
      // Called before it is known whether a value follows, so a TYPE without '=' still leaves its
      // bare token.
      Named(matched - 1, out);
      pos = SkipWhitespace(xml, pos);
      if (pos >= xml.size() || xml[pos] != '=') continue;  // '/', '>' or another attribute
      std::string value;
      pos = ScanXmlQuotedValue(xml, pos, value);
      Value(state, matched - 1, value, out);
    }
  }

 protected:
  // Only a view of the names is kept, so the array must outlive the hooks; both subclasses pass
  // constants.
  explicit PrefixScanHooks(std::span<const std::string_view> names) : names_(names) {}
  // The name names_[which] was found (before its value is read).
  virtual void Named(size_t /*which*/, std::vector<uint8_t>& /*out*/) {}
  // Called only when '=' follows the name, directly after Named with the same index and with
  // nothing written in between. OtaHooks relies on that.
  virtual void Value(WbxmlWalkState& state, size_t which, std::string_view value,
                     std::vector<uint8_t>& out) = 0;

 private:
  std::span<const std::string_view> names_;
};

// The order must match the enum in OtaHooks, since the scan reports a name by its index.
constexpr std::string_view kOtaAttributeNames[] = {"TYPE", "NAME", "VALUE"};

class OtaHooks : public PrefixScanHooks {
 public:
  OtaHooks() : PrefixScanHooks(kOtaAttributeNames) {}

 private:
  enum { kType, kName, kValue };
  void Named(size_t which, std::vector<uint8_t>& out) override {
    // TYPE is written at once; its value only chooses the token.
    if (which == kType) out.push_back(kTypeToken);
  }
  void Value(WbxmlWalkState& state, size_t which, std::string_view value,
             std::vector<uint8_t>& out) override {
    // out.back() is the 0x06 that Named has just pushed. An unknown type writes nothing more, and
    // its text is lost.
    if (which == kType) {
      if (const WbxmlValueToken* type = FindValue(kOtaTypes, value)) out.back() = type->token;
      return;
    }
    if (which == kName) {
      // A known name is its token alone: NAME="PORT" becomes 0x14. Another name becomes 0x10
      // followed by its text.
      if (const WbxmlValueToken* name = FindValue(kOtaNames, value)) {
        out.push_back(name->token);
        return;
      }
      out.push_back(kNameOther);
      EncodeWbxmlAttrValue(state.table, value, out, state.options);
      return;
    }
    // The last byte written tells which NAME this VALUE belongs to, so value tokens are used only
    // when VALUE comes directly after its NAME. NAME="BEARER" VALUE="GPRS" gives 0x12 0x49, but
    // after NAME="NAME" (0x15) the same value is written as 0x11 and text.
    const bool tokens = !out.empty() && std::find(std::begin(kNamesWithValueTokens),
                                                  std::end(kNamesWithValueTokens),
                                                  out.back()) != std::end(kNamesWithValueTokens);
    // A name with coded values may still carry a free one: after PORT, "9201" becomes 0x61, while
    // "8080" isn't in kOtaValues and is written as 0x11 and text.
    if (const WbxmlValueToken* known = tokens ? FindValue(kOtaValues, value) : nullptr) {
      out.push_back(known->token);
      return;
    }
    out.push_back(kValueOther);
    EncodeWbxmlAttrValue(state.table, value, out, state.options);
  }
};

// The index found here also selects the row of kPocAttributes, so both lists must keep the same
// order.
constexpr std::string_view kPocAttributeNames[] = {"name", "type", "value"};

class PocHooks : public PrefixScanHooks {
 public:
  PocHooks() : PrefixScanHooks(kPocAttributeNames) {}

 private:
  // Values have no tokens here: each attribute is its token and then the text. Named isn't
  // overridden, so a name without '=' writes nothing.
  void Value(WbxmlWalkState& state, size_t which, std::string_view value,
             std::vector<uint8_t>& out) override {
    out.push_back(kPocAttributes[which].token);
    EncodeWbxmlAttrValue(state.table, value, out, state.options);
  }
};

// 0 is free to mean no token because the lowest token in the tables is 0x05.
uint8_t TagToken(std::span<const WbxmlTag> tags, std::string_view name) {
  for (const WbxmlTag& tag : tags) {
    if (EqualsNoCase(tag.name, name)) return tag.token;
  }
  return 0;
}

// Fills what the four documents have in common. The remaining members keep their defaults, and
// callers that need hooks or another end rule set them on the returned copy.
WbxmlDialect SettingsDialect(std::string_view log_tag, std::span<const std::string_view> roots,
                             std::span<const WbxmlTag> tags) {
  return {.log_tag = log_tag,
          .roots = roots,
          .version = kOtaVersion,
          .public_id = kNoPublicId,
          .tags = tags};
}

}  // namespace

uint32_t OTACompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                    bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  // The dialect holds only a pointer to the hooks, so they must live until CompileWbxmlDocument
  // returns.
  OtaHooks hooks;
  WbxmlDialect dialect = SettingsDialect("OTACompile", kOtaRoots, kOtaTags);
  dialect.hooks = &hooks;
  return CompileWbxmlDocument(dialect, xml, out, input_utf8, output_utf8, code_page);
}

uint32_t OTASyncMLCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                          bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  return CompileWbxmlDocument(SettingsDialect("OTASyncMLCompile", kSyncRoots, kSyncTags), xml, out,
                              input_utf8, output_utf8, code_page);
}

uint32_t OTAWVCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                      bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  return CompileWbxmlDocument(SettingsDialect("OTAWVCompile", kWvRoots, kWvTags), xml, out,
                              input_utf8, output_utf8, code_page);
}

uint32_t NokiaPoCCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                         bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  PocHooks hooks;
  WbxmlDialect dialect = SettingsDialect("NokiaPoCCompile", kPocRoots, kPocTags);
  // The end tag of an inner characteristic has the root's name. If that name ended the walk, the
  // first inner </characteristic> would cut off the rest of the document.
  dialect.root_end_ends_walk = false;
  dialect.hooks = &hooks;
  return CompileWbxmlDocument(dialect, xml, out, input_utf8, output_utf8, code_page);
}

uint8_t GetOtaSettingsTagToken(std::string_view name) {
  return TagToken(kOtaTags, name);
}
uint8_t GetSyncSettingsTagToken(std::string_view name) {
  return TagToken(kSyncTags, name);
}
uint8_t GetWvSettingsTagToken(std::string_view name) {
  return TagToken(kWvTags, name);
}
// Tokens differ between the documents: characteristic is 0x0F here but 0x06 in
// GetOtaSettingsTagToken, so the lookup must fit the document type.
uint8_t GetPocTagToken(std::string_view name) {
  return TagToken(kPocTags, name);
}
