// The WBXML (WAP-192) text encoder of every XML-to-WBXML compiler: inline strings, string-table
// references, entities and WML variables, with the conversion between the document's code page
// and UTF-8. No I/O and no state; any thread may call it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Global WBXML tokens.
enum WbxmlToken : uint8_t {
  kWbxmlSwitchPage = 0x00,
  kWbxmlEnd = 0x01,
  kWbxmlEntity = 0x02,
  kWbxmlStrI = 0x03,
  kWbxmlLiteral = 0x04,
  kWbxmlExtI0 = 0x40,
  kWbxmlExtT0 = 0x80,
  kWbxmlStrT = 0x83,
  kWbxmlOpaque = 0xC3,
};

// How one call converts text: the document's Windows code page (0: the system default), whether
// the text is UTF-8, whether the output is, and whether a variable without a conversion suffix
// is escaped (else written unconverted).
struct WbxmlTextOptions {
  unsigned code_page = 0;
  bool input_utf8 = true;
  bool output_utf8 = true;
  bool escape_variables = false;
};

// Appends the WBXML of text (up to its first NUL) to out. string_table holds the document's
// NUL-terminated entries; a text, or a text's tail, equal to an entry becomes a reference to
// it. Attribute mode decodes named references as text; content mode writes them as ENTITY.
void EncodeWbxmlText(std::string_view string_table, std::string_view text,
                     std::vector<uint8_t>& out, bool attribute_mode,
                     const WbxmlTextOptions& options);
// EncodeWbxmlText in attribute mode.
void EncodeWbxmlAttrValue(std::string_view string_table, std::string_view text,
                          std::vector<uint8_t>& out, const WbxmlTextOptions& options);
// EncodeWbxmlText in content mode, variables unconverted unless they say otherwise.
void EncodeWbxmlContent(std::string_view string_table, std::string_view text,
                        std::vector<uint8_t>& out, unsigned code_page, bool input_utf8,
                        bool output_utf8);

// Offset of the string-table entry equal to name (without case when no_case), or -1.
int64_t FindStringTableEntry(std::string_view string_table, std::string_view name, bool no_case);
