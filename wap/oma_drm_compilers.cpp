// DRM rights objects (DRMREL 1.0), ROAP triggers and e-mail notifications (EMN 1.0) as tables
// for the compiler frame: tag tokens with the namespace prefix as written, attribute start
// tokens, and the value tokens of the namespace and method identifiers.
#include "wap/oma_drm_compilers.h"

#include <string>

#include "text/digest_codec.h"
#include "text/text_compare.h"
#include "wap/wbxml_compiler.h"
#include "wap/wbxml_text.h"
#include "wap/wsp_codec.h"

namespace {

// WBXML packs its version into one byte, major number less one in the high four bits and minor
// number in the low four, so 1.3 is 0x03. All three dialects below pass it.
constexpr uint8_t kWbxml13 = 0x03;
using Kind = WbxmlAttributeKind;

// Both identifiers occur in two dialects under different tokens: this one is 0x85 in a rights
// object but 0x86 in a ROAP trigger. A token has a meaning only together with its own dialect's
// tables.
constexpr std::string_view kOdrlEx = "http://odrl.net/1.1/ODRL-EX";
constexpr std::string_view kOdrlDd = "http://odrl.net/1.1/ODRL-DD";

// Rights object.
constexpr std::string_view kRightsRoots[] = {"o-ex:rights"};
// Tag codes start at 0x05 because WBXML keeps 0x00 to 0x04 for global tokens. They must stay below
// 0x40, since the two top bits of a tag byte flag attributes and content: o-ex:rights with content
// but no attributes is 0x45.
constexpr WbxmlTag kRightsTags[] = {
    {"o-ex:rights", 0x05},   {"o-ex:context", 0x06},    {"o-dd:version", 0x07},
    {"o-dd:uid", 0x08},      {"o-ex:agreement", 0x09},  {"o-ex:asset", 0x0A},
    {"ds:KeyInfo", 0x0B},    {"ds:KeyValue", 0x0C},     {"o-ex:permission", 0x0D},
    {"o-dd:play", 0x0E},     {"o-dd:display", 0x0F},    {"o-dd:execute", 0x10},
    {"o-dd:print", 0x11},    {"o-ex:constraint", 0x12}, {"o-dd:count", 0x13},
    {"o-dd:datetime", 0x14}, {"o-dd:start", 0x15},      {"o-dd:end", 0x16},
    {"o-dd:interval", 0x17}};
// Attribute values take codes from 0x80 up and attribute starts the codes below, so a reader can
// tell the two apart. Each namespace attribute has a table of its own here, so a URI gets its
// token only under the prefix it belongs to.
constexpr WbxmlValueToken kRightsEx[] = {{kOdrlEx, 0x85}};
constexpr WbxmlValueToken kRightsDd[] = {{kOdrlDd, 0x86}};
constexpr WbxmlValueToken kRightsDs[] = {{"http://www.w3.org/2000/09/xmldsig#/", 0x87}};
// A declaration of xmlns:o-ex with the ODRL-EX identifier comes down to start token 0x05 and value
// token 0x85.
constexpr WbxmlAttribute kRightsAttributes[] = {
    {"xmlns:o-ex", Kind::kValueToken, 0x05, kRightsEx},
    {"xmlns:o-dd", Kind::kValueToken, 0x06, kRightsDd},
    {"xmlns:ds", Kind::kValueToken, 0x07, kRightsDs},
};

// The key of a rights object travels as its bytes, not as base64 text.
class RightsHooks : public WbxmlCompilerHooks {
 public:
  // The result tells whether the run was dealt with here. On false nothing has been appended to
  // out, so the run is still whole for ordinary text handling.
  bool Text(WbxmlWalkState& state, std::string_view run, bool cdata,
            std::vector<uint8_t>& out) override {
    // The owner is compared without regard to case but with its prefix, so a bare KeyValue is not
    // taken as a key. CDATA is declined even inside ds:KeyValue.
    if (cdata || !EqualsNoCase(state.text_owner, "ds:KeyValue")) return false;
    const std::string key = Base64DecodeBuffer(run, run.size());
    // A run that decodes to no bytes still counts as handled: it adds nothing to out, not even an
    // opaque block of length zero.
    if (key.empty()) return true;
    out.push_back(kWbxmlOpaque);
    // The length counts decoded bytes, not base64 characters, and must stand between the opaque
    // token and the data. A 16-byte key, 24 characters as base64, gets the single length byte
    // 0x10; a length of 200 would need two, 0x81 0x48.
    EncodeUintvar(static_cast<uint32_t>(key.size()), out);
    out.insert(out.end(), key.begin(), key.end());
    return true;
  }
};

// ROAP trigger.
constexpr std::string_view kRoapRoots[] = {"roap:roapTrigger"};
// Alternative spellings share a code, as with roap:roapTrigger and roapTrigger (0x05) or the two
// spellings of the canonicalization method (0x1C). The prefix is not always optional, though:
// domainID is 0x10 and roap:domainID is 0x12.
constexpr WbxmlTag kRoapTags[] = {{"roap:roapTrigger", 0x05},
                                  {"roapTrigger", 0x05},
                                  {"registrationRequest", 0x06},
                                  {"roAcquisition", 0x07},
                                  {"joinDomain", 0x08},
                                  {"leaveDomain", 0x09},
                                  {"signature", 0x0A},
                                  {"encKey", 0x0B},
                                  {"riID", 0x0C},
                                  {"riAlias", 0x0D},
                                  {"nonce", 0x0E},
                                  {"roapURL", 0x0F},
                                  {"domainID", 0x10},
                                  {"domainAlias", 0x11},
                                  {"roap:domainID", 0x12},
                                  {"roID", 0x13},
                                  {"roAlias", 0x14},
                                  {"contentID", 0x15},
                                  {"roap:X509SPKIHash", 0x16},
                                  {"X509SPKIHash", 0x16},
                                  {"keyIdentifier", 0x17},
                                  {"hash", 0x18},
                                  {"ds:SignedInfo", 0x19},
                                  {"ds:SignatureValue", 0x1A},
                                  {"ds:KeyInfo", 0x1B},
                                  {"ds:CanonicalisationMethod", 0x1C},
                                  {"ds:CanonicalizationMethod", 0x1C},
                                  {"ds:SignatureMethod", 0x1D},
                                  {"ds:Reference", 0x1E},
                                  {"ds:RetrievalMethod", 0x1F},
                                  {"ds:Transforms", 0x20},
                                  {"ds:DigestMethod", 0x21},
                                  {"ds:DigestValue", 0x22},
                                  {"ds:Transform", 0x23},
                                  {"xenc:EncryptionMethod", 0x24},
                                  {"xenc:CipherData", 0x25},
                                  {"xenc:CipherValue", 0x26},
                                  {"extendedTrigger", 0x27},
                                  {"trgLeaveDomain", 0x28},
                                  {"deviceID", 0x29}};
// One table serves every ROAP attribute, so a value has the same token wherever it appears.
// leaveDomain is 0x96 here and 0x09 as a tag; the two do not clash, because tags and attributes
// have separate code spaces.
constexpr WbxmlValueToken kRoapValues[] = {{"urn:oma:bac:dldrm:roap-1.0", 0x85},
                                           {kOdrlEx, 0x86},
                                           {kOdrlDd, 0x87},
                                           {"http://www.openmobilealliance.com/oma-dd", 0x88},
                                           {"http://www.w3.org/2000/09/xmldsig#", 0x89},
                                           {"http://www.w3.org/2001/04/xmlenc#", 0x8A},
                                           {"http://www.w3.org/2001/XMLSchema", 0x8B},
                                           {"http://www.w3.org/2001/XMLSchema-instance", 0x8B},
                                           {"roap:X509SPKIHash", 0x8C},
                                           {"http://www.w3.org/2000/09/xmldsig#sha1", 0x8D},
                                           {"http://www.w3.org/2001/10/xml-exc-c14n#", 0x8E},
                                           {"http://www.w3.org/2000/09/xmldsig#hmac-sha1", 0x8F},
                                           {"1.0", 0x90},
                                           {"1.1", 0x90},
                                           {"2.0", 0x91},
                                           {"2.1", 0x92},
                                           {"identificationRequest", 0x93},
                                           {"roUploadRequest", 0x94},
                                           {"meteringReport", 0x95},
                                           {"leaveDomain", 0x96}};
// id and Id, like algorithm and Algorithm, differ only in case yet have different tokens.
// exact_case on the lower-case entry keeps Id from being taken as 0x0F, so it gets 0x10. The
// capitalised entry has no such flag, so keep the exact one ahead of it.
constexpr WbxmlAttribute kRoapAttributes[] = {
    {"xsi:type", Kind::kValueToken, 0x05, kRoapValues},
    {"xmlns:roap", Kind::kValueToken, 0x06, kRoapValues},
    {"xmlns:xsi", Kind::kValueToken, 0x07, kRoapValues},
    {"xmlns:xenc", Kind::kValueToken, 0x08, kRoapValues},
    {"xmlns:ds", Kind::kValueToken, 0x09, kRoapValues},
    {"xmlns:o-ex", Kind::kValueToken, 0x0A, kRoapValues},
    {"xmlns:o-dd", Kind::kValueToken, 0x0B, kRoapValues},
    {"xmlns:oma-dd", Kind::kValueToken, 0x0C, kRoapValues},
    {"version", Kind::kValueToken, 0x0D, kRoapValues},
    {"proxy", Kind::kValueToken, 0x0E, kRoapValues},
    {"id", Kind::kValueToken, 0x0F, kRoapValues, /*exact_case=*/true},
    {"Id", Kind::kValueToken, 0x10, kRoapValues},
    {"algorithm", Kind::kValueToken, 0x11, kRoapValues, /*exact_case=*/true},
    {"Algorithm", Kind::kValueToken, 0x12, kRoapValues},
    {"URI", Kind::kValueToken, 0x13, kRoapValues},
    {"type", Kind::kValueToken, 0x14, kRoapValues},
};

// E-mail notification.
constexpr std::string_view kEmnRoots[] = {"emn"};
constexpr WbxmlTag kEmnTags[] = {{"emn", 0x05}};
constexpr WbxmlValueToken kMailboxes[] = {
    {"http://www.", 0x0B}, {"http://", 0x0A}, {"https://www.", 0x0D}, {"https://", 0x0C},
    {"mailat:", 0x07},     {"pop://", 0x08},  {"imap://", 0x09}};
// The initialisers are positional, so exact_case has to be written out, even as false, to reach
// needs_value.
constexpr WbxmlAttribute kEmnAttributes[] = {
    {"timestamp", Kind::kDate, 0x05},
    {"mailbox", Kind::kUrl, 0x06, kMailboxes, /*exact_case=*/false, /*needs_value=*/true},
};

}  // namespace

// Compiles a rights object by handing its tables to the shared frame, whose result is returned
// unchanged. base_url is accepted but unused, as in the other two compilers.
uint32_t OMADRMCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  // The dialect holds only a pointer to this local, so it must stay alive until the compile call
  // returns.
  RightsHooks hooks;
  // public_id tells the receiver which token tables apply, and it has to match them: tag 0x05 is
  // o-ex:rights here, the trigger root in ROAP and emn in a notification. Designated initialisers
  // must keep the order in which the struct declares its fields.
  const WbxmlDialect dialect{.log_tag = "OMADRMCompile",
                             .roots = kRightsRoots,
                             .version = kWbxml13,
                             .public_id = 0x0E,
                             .tags = kRightsTags,
                             .attributes = kRightsAttributes,
                             .hooks = &hooks};
  return CompileWbxmlDocument(dialect, xml, out, input_utf8, output_utf8, code_page);
}

uint32_t OMAROAPCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                        bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  // No hooks are set, so key and hash elements get none of the base64 decoding done for rights
  // objects. compact_empty_pairs is switched on for this dialect alone.
  const WbxmlDialect dialect{.log_tag = "OMAROAPCompile",
                             .roots = kRoapRoots,
                             .version = kWbxml13,
                             .public_id = 0x13,
                             .tags = kRoapTags,
                             .attributes = kRoapAttributes,
                             .compact_empty_pairs = true};
  return CompileWbxmlDocument(dialect, xml, out, input_utf8, output_utf8, code_page);
}

uint32_t OMAEMNCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  // The single tag carries everything in its two attributes, so the tables suffice without hooks.
  const WbxmlDialect dialect{.log_tag = "OMAEMNCompile",
                             .roots = kEmnRoots,
                             .version = kWbxml13,
                             .public_id = 0x0D,
                             .tags = kEmnTags,
                             .attributes = kEmnAttributes};
  return CompileWbxmlDocument(dialect, xml, out, input_utf8, output_utf8, code_page);
}
