// Small text routines of the relay that the shared text library has no twin for. The others
// are shared: FindNoCase and SkipSpaces (text/text_search.h), TrimTrailingBlanks and
// ReadFileLine (text/text_encodings.h), AppendStringBounded (text/value_rules.h), ByteBuffer
// (text/string_list.h), CreateFileWithRetry (runtime/file_routines.h), CopyFileContents
// (logs/user_message_log.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Every "?", "*", ":", "/", "\", "|", ">" and "<" becomes "-", in place.
void SanitizeFileName(std::string& text);
// Every byte below 32 becomes a blank, in place.
void ReplaceControlChars(std::string& text);
// Position of the first exact occurrence of needle in data (which may hold NUL bytes), or
// std::string_view::npos.
size_t FindInBuffer(std::string_view data, std::string_view needle);
// "0"-"9" give 0-9, "A"-"Z" 10-35, "a"-"z" 36-61, anything else 0; Base62DigitChar is its
// inverse on 0..61 (anything else "0").
int AlnumDigitValue(char c);
char Base62DigitChar(int value);
// UTF-8 text as XML character data: "&", quote, "<", ">", "'" as entities, "$" doubled, a tab
// as a blank, characters of 128 and above as "&#n;". "[[[" and "]]]" open and close raw parts
// written as "<" and ">" with their content unchanged.
std::string XmlEscapedUtf8(std::string_view text);
// Writes XmlEscapedUtf8(text) to fd in one write; the bytes written.
size_t WriteXmlEscapedUtf8(int fd, std::string_view text);
