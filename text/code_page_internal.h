// The one conversion between Windows code pages and UCS-2 units (iconv underneath).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The iconv name of a Windows code page number ("CP1252" for 0 and 1252, "UTF-8" for 65001).
std::string CodePageCharsetName(unsigned code_page);

// Units of text in code_page, at most capacity - 1 of them (a character that does not fit ends
// the text). Bytes the code page does not define become U+FFFD (in 1252 the five holes keep
// their value, as Windows maps them). False with errno in *error when the code page is unknown.
bool MultiByteToUcs2(unsigned code_page, std::string_view text, size_t capacity,
                     std::u16string& out, int* error);

// Text in code_page of units, at most size - 1 bytes (size counts the NUL of the caller's
// buffer). Characters the code page lacks become "?". False with errno in *error when the
// code page is unknown (out empty) or the text had to be cut to fit (E2BIG; out holds what fits).
bool Ucs2ToMultiByte(unsigned code_page, std::u16string_view units, size_t size, std::string& out,
                     int* error);
