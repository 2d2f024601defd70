// The frame every XML-to-WBXML compiler runs on: the XML declaration, the document header and
// string table, a forgiving element walk with an open-element stack that repairs bad nesting,
// and table-driven tag and attribute tokens. No I/O besides debug lines; no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wap/wbxml_text.h"

// The signature shared by the compilers: XML text (up to its first NUL), the document out
// (replaced), whether the text is UTF-8 and whether the output must be, a base URL (not used)
// and, when not null, the code page found (-1 for UTF-8 input). Result: the document length,
// 0 when the text has no root element.
using WbxmlCompiler = uint32_t (*)(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                                   bool output_utf8, const char* base_url, int32_t* code_page);

// A tag token of a code page; names are compared without case.
struct WbxmlTag {
  std::string_view name;
  uint8_t token;
  uint8_t page = 0;  // kWbxmlCurrentPage: the token is the same in every page, no switch
};
constexpr uint8_t kWbxmlCurrentPage = 0xFF;

// How an attribute's bytes are chosen.
enum class WbxmlAttributeKind : uint8_t {
  kChoice,      // a token by the whole value (choices, without case), else the default token
  kDate,        // the token, OPAQUE and the value's digits as BCD; left out when it has none
  kText,        // the token, then the value through the attribute text encoder
  kUrl,         // a token by the value's beginning (choices in order), the rest as text
  kValueToken,  // the token, then a value token by the whole value (choices), else the text
};
struct WbxmlValueToken {
  std::string_view value;
  uint8_t token;
};
// One attribute, recognised by the beginning of its name (without case), rows in order.
struct WbxmlAttribute {
  std::string_view name;
  WbxmlAttributeKind kind;
  uint8_t token;  // the only token, or the default of kChoice and kUrl
  std::span<const WbxmlValueToken> choices = {};
  bool exact_case = false;   // the name is recognised in exactly this case
  bool needs_value = false;  // without a value nothing is written
};

// The walk's state that a compiler's own hooks read and change; lives for one call.
struct WbxmlWalkState {
  std::string_view xml;
  std::string table;  // the string table, NUL-terminated entries
  uint8_t page = 0;   // current code page, shared by tags and attributes
  WbxmlTextOptions options;
  std::string text_owner;  // the start tag right before the text now read, else empty
  // Offset of entry in the table, appended when absent.
  uint32_t TableIndex(std::string_view entry);
};

// What a compiler does in place of the frame's table-driven steps. A hook that returns
// false (or kWbxmlUseTable) leaves the step to the frame.
class WbxmlCompilerHooks {
 public:
  static constexpr size_t kWbxmlUseTable = std::string_view::npos;
  virtual ~WbxmlCompilerHooks() = default;
  // Runs after the header, before the walk (a prepared string table).
  virtual void Prepare(WbxmlWalkState& /*state*/) {}
  // Reads the attributes of a start tag from pos up to its '>' (returning that position, or
  // the end), writing their bytes to out; a '/' sets empty.
  virtual size_t Attributes(WbxmlWalkState& /*state*/, size_t /*pos*/,
                            std::vector<uint8_t>& /*out*/, bool& /*empty*/) {
    return kWbxmlUseTable;
  }
  // Writes one text or CDATA run to out.
  virtual bool Text(WbxmlWalkState& /*state*/, std::string_view /*run*/, bool /*cdata*/,
                    std::vector<uint8_t>& /*out*/) {
    return false;
  }
};

// What one kind of document is: its root names (searched in order, exact case), header bytes,
// tag and attribute tables and log tag.
struct WbxmlDialect {
  std::string_view log_tag = {};
  std::span<const std::string_view> roots = {};
  uint8_t version = 0;
  uint8_t public_id = 0;                    // 0: literal_public_id, string-table entry 0
  std::string_view literal_public_id = {};  // used when public_id is 0
  uint8_t charset = 0x6A;
  std::span<const WbxmlTag> tags = {};
  bool literal_elements = false;  // elements without a token as LITERAL, else left out
  std::span<const WbxmlAttribute> attributes = {};
  bool root_end_ends_walk = true;          // else only an end tag that closes nothing open ends it
  bool end_tag_returns_to_page_0 = false;  // an END in page 1 is followed by SWITCH_PAGE 0
  bool compact_empty_pairs = false;        // <x></x> is written as <x/>
  WbxmlCompilerHooks* hooks = nullptr;
};

// Compiles xml by the dialect into out; the WbxmlCompiler contract. Badly nested and unclosed
// elements are closed, each with a debug line under the dialect's log tag.
uint32_t CompileWbxmlDocument(const WbxmlDialect& dialect, std::string_view xml,
                              std::vector<uint8_t>& out, bool input_utf8, bool output_utf8,
                              int32_t* code_page);

// Appends SWITCH_PAGE and wanted when it differs from current, which then becomes wanted.
void SwitchWbxmlCodePage(uint8_t& current, std::vector<uint8_t>& out, uint8_t wanted);
// At the '=' of an attribute: the value (double-quoted, single-quoted, or unquoted up to a quote,
// '>' or '/') into value; returns the position after it and its closing quote.
size_t ScanXmlQuotedValue(std::string_view xml, size_t pos, std::string& value);
// An attribute name from pos (white space first skipped; quoted, or up to white space, '=',
// '>', '/' or a quote) into name; returns the position after it and the white space that
// follows. At a '=' the value is stepped over and name is empty.
size_t ScanXmlAttributeValue(std::string_view xml, size_t pos, std::string& name);
// Position of the first "type=", "name=" or "value=" (exact case) from pos, or npos.
size_t FindNextTypeNameValue(std::string_view text, size_t pos);
// The decimal digits of text packed two to a byte (the first in the high half, a last lone one
// with 0 below), trailing zero bytes dropped but the first kept; empty without digits.
std::string PackDigitsAsBcd(std::string_view text);
