// Small rules for setting and file values: the yes/no rule, leading numbers, the DCS setting,
// line-break escapes and bounded appends. Text only; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// True when text begins with "Y", "y" or "1", or equals "TRUE" or "On" without case.
bool IsYes(std::string_view text);

// Leading decimal digits of text as a number (after blanks); 0 for empty or non-numeric text.
uint32_t ParseLeadingNumber(std::string_view text);
// The leading number of text (as above) as a TCP or UDP port: 1 to 65535, else 0 (no digits, 0,
// or out of range).
uint16_t ParsePortNumber(std::string_view text);
// A "local[:remote]" port key: local gets the leading number, remote the number after the first
// ':' (0 when there is none).
void ParsePortPair(std::string_view text, uint32_t& local, uint32_t& remote);
// A bind TON or NPI setting as the SMPP plug-in's argument: -1 (the default) for an empty value,
// else its leading number (of the first 49 characters), 256 for anything above 255, which the
// plug-in refuses.
int ParseBindTypeSetting(std::string_view text);
// All of text as a number of 1 to 9 decimal digits, or 1 to 8 hexadecimal ones (either case), as
// in segment file names; false, value untouched, for anything else.
bool ParseWholeDecimal(std::string_view text, uint32_t* value);
bool ParseWholeHex(std::string_view text, uint32_t* value);
// The hexadecimal DCS rule: one or two leading hex digits, else fallback.
uint8_t ParseDcsSetting(std::string_view text, uint8_t fallback);

// CR -> "\r", LF -> "\n" and backslash -> "\\" (backslash and letter), and back; any other
// backslash is left as it stands when unescaping.
void EscapeLineBreaks(std::string& text);
void UnescapeLineBreaks(std::string& text);
// Appends as much of text as fits in a buffer of buffer_size bytes including the NUL.
void AppendStringBounded(std::string& buffer, std::string_view text, size_t buffer_size);
// True when name can stand as one folder or file name inside a data folder: not empty, "." or
// "..", and without "/", "\" or a control byte (below 0x20, or 0x7F).
bool IsSingleFolderName(std::string_view name);
// Every ":", "/" and "\" becomes "-".
void ReplacePathSeparators(std::string& text);
