// Whitespace skippers, line cutters and the case-insensitive searches every parser uses.
// Positions are offsets into the text; std::string_view::npos stands for "none".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr size_t kNotFound = std::string_view::npos;

// Upper-case form of one 8-bit character.
char CharToUpper(char c);
// First position from pos that is not a blank (0x20 only); the text's size at the end.
size_t SkipSpaces(std::string_view text, size_t pos = 0);
// First position from pos whose byte is above 0x20; the text's size at the end.
size_t SkipWhitespace(std::string_view text, size_t pos = 0);
// Cuts text at its first byte below 0x20; returns that position (the old size when none).
size_t CutAtControlChar(std::string& text);
// Position just after the first case-insensitive occurrence of pattern, or kNotFound.
size_t FindNoCaseEnd(std::string_view text, std::string_view pattern, size_t from = 0);
// Position of the first case-insensitive occurrence, or kNotFound; a pattern beginning "@@"
// follows the template-token rule (the last "@@" of a run directly before the name).
size_t FindNoCase(std::string_view text, std::string_view pattern, size_t from = 0);
// Start of the body after the blank line that ends a header block, or kNotFound. May turn one
// CR of the text into LF, as the header scan requires.
size_t FindHttpBody(std::string& text);

// A minimal XML tag scanner for PAP and SOAP documents from outside.
// Offset of the next XML start tag's name from pos (comments skipped, "![CDATA[" reported as
// such, end tags with their "/"), the name in *name (at most 100 characters); npos at the end.
size_t XmlNextTag(std::string_view text, size_t pos, std::string* name);
// True when the tag whose name starts at pos has an n-th attribute (n from 1) with a name; its
// name and value (quoted or bare, trailing white space removed, each at most 8192) are copied.
bool XmlGetNthAttribute(std::string_view text, size_t pos, int n, std::string* name,
                        std::string* value);
