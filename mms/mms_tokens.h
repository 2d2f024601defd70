// Token replacement in the relay's text templates (pages, SOAP and mail texts, URLs, SMIL
// files): the value as it is, escaped for XML with an optional width, or encoded for a URL.
// Work on caller-owned text; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mms {

// Every occurrence of token, written as given, all in lower case or all in upper case (the
// first of the three found from the search position wins), becomes value; the search goes on
// after the inserted value. The text is cut to capacity - 1 characters.
void ReplaceToken(std::string& text, std::string_view token, std::string_view value,
                  size_t capacity);
// The same with the value (UTF-8) escaped for XML: the five XML characters as entities, other
// characters above 0x7F as "&#N;", "[[[" and "]]]" as "<" and ">" with nothing escaped between
// them. ":N" right after the token pads the value with blanks to N characters after it, ":-N"
// in front; both cut it to N.
void ReplaceTokenXmlEscaped(std::string& text, std::string_view token, std::string_view value,
                            size_t capacity);
// The token found without regard to case (an "@@" token only where "@@" begins), the value
// percent-encoded: blank, ! " # % & * + , < > \, every byte below 0x21, DEL and every byte above
// 0x7F. Everything else, "/", "?" and "=" included, is copied.
void ReplaceTokenUrlEncoded(std::string& text, std::string_view token, std::string_view value,
                            size_t capacity);

}  // namespace mms
