// SyncML as tables for the compiler frame. A MetInf element switches to page 1 and its END
// switches back, so every SyncML element can assume page 0.
#include "wap/syncml_compiler.h"

#include "text/text_compare.h"
#include "wap/wbxml_compiler.h"
#include "wap/wbxml_text.h"
#include "wap/wsp_codec.h"

namespace {

// Compiles SyncML messages by giving the shared WBXML frame a tag table for two code pages and a
// hook that writes text as opaque blocks. SyncMLCompile puts both into a dialect and leaves the
// walk over the document to the frame, which calls back into the hook for text. GetSyncMLTagToken
// searches the same table for callers that need a single token, so a row added there serves both
// uses.
constexpr std::string_view kRoots[] = {"SyncML"};
// A token has a meaning only together with its page: 0x05 is Add on page 0 and Anchor on page 1.
// Rows without a third value belong to page 0. Names do not repeat across the pages, so a name
// alone is enough to find its row.
constexpr WbxmlTag kTags[] = {{"Add", 0x05},
                              {"Alert", 0x06},
                              {"Archive", 0x07},
                              {"Atomic", 0x08},
                              {"Chal", 0x09},
                              {"Cmd", 0x0A},
                              {"CmdID", 0x0B},
                              {"CmdRef", 0x0C},
                              {"Copy", 0x0D},
                              {"Cred", 0x0E},
                              {"Data", 0x0F},
                              {"Delete", 0x10},
                              {"Exec", 0x11},
                              {"Final", 0x12},
                              {"Get", 0x13},
                              {"Item", 0x14},
                              {"Lang", 0x15},
                              {"LocName", 0x16},
                              {"LocURI", 0x17},
                              {"Map", 0x18},
                              {"MapItem", 0x19},
                              {"Meta", 0x1A},
                              {"MsgID", 0x1B},
                              {"MsgRef", 0x1C},
                              {"NoResp", 0x1D},
                              {"NoResults", 0x1E},
                              {"Put", 0x1F},
                              {"Replace", 0x20},
                              {"RespURI", 0x21},
                              {"Results", 0x22},
                              {"Search", 0x23},
                              {"Sequence", 0x24},
                              {"SessionID", 0x25},
                              {"SftDel", 0x26},
                              {"Source", 0x27},
                              {"SourceRef", 0x28},
                              {"Status", 0x29},
                              {"Sync", 0x2A},
                              {"SyncBody", 0x2B},
                              {"SyncHdr", 0x2C},
                              {"SyncML", 0x2D},
                              {"Target", 0x2E},
                              {"TargetRef", 0x2F},
                              {"VerDTD", 0x31},
                              {"VerProto", 0x32},
                              {"NumberOfChanges", 0x33},
                              {"MoreData", 0x34},
                              // MetInf
                              {"Anchor", 0x05, 1},
                              {"EMI", 0x06, 1},
                              {"Format", 0x07, 1},
                              {"FreeID", 0x08, 1},
                              {"FreeMem", 0x09, 1},
                              {"Last", 0x0A, 1},
                              {"Mark", 0x0B, 1},
                              {"MaxMsgSize", 0x0C, 1},
                              {"Mem", 0x0D, 1},
                              {"MetInf", 0x0E, 1},
                              {"Next", 0x0F, 1},
                              {"NextNonce", 0x10, 1},
                              {"SharedMem", 0x11, 1},
                              {"Size", 0x12, 1},
                              {"Type", 0x13, 1},
                              {"Version", 0x14, 1},
                              {"MaxObjSize", 0x15, 1}};

// Holds no data of its own, so a fresh object for each compile costs nothing and calls cannot
// affect one another.
class OpaqueText : public WbxmlCompilerHooks {
 public:
  // Each run is treated alike, CDATA or not, and the walk state is not consulted. The bytes are
  // copied unchanged, which is why the input and output encoding flags have no influence here.
  bool Text(WbxmlWalkState& /*state*/, std::string_view run, bool /*cdata*/,
            std::vector<uint8_t>& out) override {
    out.push_back(kWbxmlOpaque);
    // The length counts bytes, not characters, and must come before the data, since an opaque
    // block has no terminator and may contain zero bytes. A run of 5 bytes gets the length 05, one
    // of 200 bytes gets 81 48.
    EncodeUintvar(static_cast<uint32_t>(run.size()), out);
    out.insert(out.end(), run.begin(), run.end());
    return true;
  }
};

}  // namespace

uint32_t SyncMLCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* /*base_url*/, int32_t* code_page) {
  // The dialect stores just a pointer to this object, so it must stay alive until
  // CompileWbxmlDocument returns.
  OpaqueText hooks;
  // A public id of 0 tells a WBXML reader that the identifier is a string-table entry, so
  // public_id and literal_public_id have to be changed together.
  const WbxmlDialect dialect{.log_tag = "SyncMLCompile",
                             .roots = kRoots,
                             .version = 0x02,
                             .public_id = 0,
                             .literal_public_id = "-//SYNCML//DTD SyncML 1.1//EN",
                             .tags = kTags,
                             .end_tag_returns_to_page_0 = true,
                             .hooks = &hooks};
  return CompileWbxmlDocument(dialect, xml, out, input_utf8, output_utf8, code_page);
}

uint8_t GetSyncMLTagToken(std::string_view name, uint8_t& page) {
  // Set before the search so that page has a defined value for an unknown name too.
  page = 0;
  // The whole name is compared without case: "anchor" returns 0x05 and sets page to 1, while
  // "Anch" matches nothing.
  for (const WbxmlTag& tag : kTags) {
    if (!EqualsNoCase(tag.name, name)) continue;
    page = tag.page;
    return tag.token;
  }
  // Zero is free to mean "not found" because the tokens in the table start at 0x05.
  return 0;
}
