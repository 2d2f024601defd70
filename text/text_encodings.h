// Base64, quoted-printable, hexadecimal UCS-2 to UTF-8, UTF-8 pieces, hex digits, trimming and
// line reads shared by the HTTP code, the page handlers, the logs and the queue readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Base64 (RFC 4648 alphabet, "=" padding) of the bytes of text up to its first NUL.
std::string Base64Encode(std::string_view text);
// Decodes four characters at a time without skipping white space; an invalid character ends the
// bytes of its group.
std::string Base64Decode(std::string_view text);
// In place: "=", control characters except ESC and bytes from 0x80 become "=XX"; no soft breaks.
void QuotedPrintableEncode(std::string& text);
// UTF-8 of hexadecimal UCS-2 (four digits per character; at most 8191 characters; a character 0
// ends the text).
std::string HexUcs2ToUtf8(std::string_view hex);
// text up to its first NUL.
std::string_view UntilNul(std::string_view text);
// Appends the UTF-8 form of code point cp.
void AppendUtf8(std::string& out, char32_t cp);
// At most max bytes of UTF-8 text, never ending inside a character.
std::string_view CutUtf8(std::string_view text, size_t max);
// 0-15 for a hex digit, 0 for anything else.
int HexDigitValue(char c);
// "0"-"9", "A"-"F" for 0-15; "0" for 16 and above.
char HexDigitChar(unsigned value);
// Removes trailing bytes of 0x20 or below; returns the index of the last kept character, -1 when
// nothing is left.
int TrimTrailingBlanks(std::string& text);
// Cuts text at its first blank; returns that position or std::string::npos.
size_t CutAtBlank(std::string& text);
// The part of a path after its last "/" or "\\" (the whole path when it has none).
std::string GetFileNamePart(std::string_view path);
// lseek: the new position of fd, 0 on failure (with a debug line). method is SEEK_SET,
// SEEK_CUR or SEEK_END.
int64_t SeekFile(int fd, int64_t distance, int method);
// Reads the next line of an open file at its position (CR, LF, CR LF and CR CR LF end a line;
// a line longer than min(size - 1, 4095) is cut after its last blank; leading Ctrl-Z removed).
// False at the end of the file.
bool ReadFileLine(int fd, std::string& line, size_t size = 4096);
