// SI, SL and CO as tables for the compiler frame: tag tokens and attribute start tokens of the
// published code pages. The attribute value tokens (".com/" and the like) are never written:
// the rest of a value always goes through the text encoder.
#include "wap/push_compilers.h"

#include "quendal/ini_access.h"
#include "text/value_rules.h"
#include "wap/wbxml_compiler.h"

namespace {

// Turns three kinds of push document into WBXML by handing a set of constant tables to a shared
// compiler frame. The three public compilers differ just in the tables, root name and public id
// they pass. CompilePush adds the version and charset from the INI settings and then starts the
// frame. No state is kept between calls. ReadWapPushSettings also serves the builder of push
// headers, which needs the keys that CompilePush leaves unused.
constexpr uint8_t kCharsetUtf8 = 0x6A;
constexpr uint8_t kCharsetLatin1 = 0x04;
constexpr uint8_t kDefaultVersion = 0x02;  // WBXML 1.2

using Kind = WbxmlAttributeKind;

constexpr std::string_view kSiRoots[] = {"si"};
constexpr WbxmlTag kSiTags[] = {{"si", 0x05}, {"indication", 0x06}, {"info", 0x07}, {"item", 0x08}};
constexpr WbxmlValueToken kSiActions[] = {
    {"signal-none", 0x05}, {"signal-low", 0x06}, {"signal-high", 0x08}, {"delete", 0x09}};
constexpr WbxmlValueToken kSiHrefs[] = {
    {"http://www.", 0x0D}, {"http://", 0x0C}, {"https://www.", 0x0F}, {"https://", 0x0E}};
constexpr WbxmlAttribute kSiAttributes[] = {
    {"action", Kind::kChoice, 0x07, kSiActions},  // signal-medium and anything else
    {"created", Kind::kDate, 0x0A},
    {"si-expires", Kind::kDate, 0x10},
    {"si-id", Kind::kText, 0x11},
    {"class", Kind::kText, 0x12},
    {"href", Kind::kUrl, 0x0B, kSiHrefs},
};

constexpr std::string_view kSlRoots[] = {"sl"};
constexpr WbxmlTag kSlTags[] = {{"sl", 0x05}};
constexpr WbxmlValueToken kSlActions[] = {{"execute-low", 0x05}, {"cache", 0x07}};
constexpr WbxmlValueToken kSlHrefs[] = {
    {"http://www.", 0x0A}, {"http://", 0x09}, {"https://www.", 0x0C}, {"https://", 0x0B}};
constexpr WbxmlAttribute kSlAttributes[] = {
    {"action", Kind::kChoice, 0x06, kSlActions},  // execute-high and anything else
    {"href", Kind::kUrl, 0x08, kSlHrefs},
};

constexpr std::string_view kCoRoots[] = {"co"};
constexpr WbxmlTag kCoTags[] = {
    {"co", 0x05}, {"invalidate-object", 0x06}, {"invalidate-service", 0x07}};
constexpr WbxmlValueToken kCoUris[] = {
    {"http://www.", 0x07}, {"http://", 0x06}, {"https://www.", 0x09}, {"https://", 0x08}};
constexpr WbxmlAttribute kCoAttributes[] = {{"uri", Kind::kUrl, 0x05, kCoUris}};

// The dialect is taken by value, so the settings of this call change a copy and the constant
// tables stay untouched.
uint32_t CompilePush(WbxmlDialect dialect, std::string_view xml, std::vector<uint8_t>& out,
                     bool input_utf8, bool output_utf8, int32_t* code_page) {
  const WapPushSettings settings = ReadWapPushSettings();
  dialect.version = WapPushWbxmlVersionByte(settings.wbxml_version);
  dialect.charset = settings.use_utf8 ? kCharsetUtf8 : kCharsetLatin1;
  // The charset byte in the header and the encoding of the text must agree. Once Latin-1 is
  // declared, a caller's request for UTF-8 output is overridden.
  if (!settings.use_utf8) output_utf8 = false;
  return CompileWbxmlDocument(dialect, xml, out, input_utf8, output_utf8, code_page);
}

}  // namespace

WapPushSettings ReadWapPushSettings() {
  WapPushSettings settings;
  settings.wbxml_version = SMSIniGetProfileString("PARLEN", "WAPPushWBXMLVersion");
  settings.use_utf8 = IsYes(SMSIniGetProfileString("PARLEN", "WAPPushUseUTF8", "Yes"));
  settings.initiator_uri = SMSIniGetProfileString("PARLEN", "WAPPushInitiatorURI");
  settings.push_flag = SMSIniGetProfileString("PARLEN", "WAPPushFlag");
  settings.include_date = IsYes(SMSIniGetProfileString("PARLEN", "WAPPushIncludeDate"));
  return settings;
}

uint8_t WapPushWbxmlVersionByte(std::string_view setting) {
  const uint32_t major = ParseLeadingNumber(setting);
  // A major number of 0 has to be caught here, because major - 1 is unsigned and would wrap round
  // instead of giving a usable byte.
  if (setting.empty() || major == 0) return kDefaultVersion;
  const size_t dot = setting.find('.');
  const uint32_t minor =
      dot == std::string_view::npos ? 0 : ParseLeadingNumber(setting.substr(dot + 1));
  // The high half holds the major number less one and the low half the minor: "1.3" gives 0x03,
  // "2.0" gives 0x10, and "1" without a dot counts as 1.0 and gives 0x00.
  return static_cast<uint8_t>((major - 1) * 16 + minor);
}

uint32_t PushSICompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  // Version and charset are left out of the initialiser because CompilePush sets them. The unused
  // base_url keeps the signature that the compiler table of the PDU builder expects.
  return CompilePush({.log_tag = "PushSICompile",
                      .roots = kSiRoots,
                      .public_id = 0x05,
                      .tags = kSiTags,
                      .attributes = kSiAttributes},
                     xml, out, input_utf8, output_utf8, code_page);
}

uint32_t PushSLCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  return CompilePush({.log_tag = "PushSLCompile",
                      .roots = kSlRoots,
                      .public_id = 0x06,
                      .tags = kSlTags,
                      .attributes = kSlAttributes},
                     xml, out, input_utf8, output_utf8, code_page);
}

uint32_t PushCOCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  return CompilePush({.log_tag = "PushCOCompile",
                      .roots = kCoRoots,
                      .public_id = 0x07,
                      .tags = kCoTags,
                      .attributes = kCoAttributes},
                     xml, out, input_utf8, output_utf8, code_page);
}
