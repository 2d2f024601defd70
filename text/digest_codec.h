// MD5 and HMAC-SHA1 in hexadecimal and the counted base64 decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// 32 lower-case hex digits of the MD5 digest of text.
std::string MD5HexDigest(std::string_view text);
// 40 upper-case hex digits of the HMAC-SHA1 of data under key, as the MAC parameter of an OMA
// provisioning push carries it; empty (with a debug line) when the digest cannot be computed.
std::string GenerateHMAC(std::string_view key, std::string_view data);
// The 6-bit value of a base64 character; 255 for "=" and every other byte.
unsigned char Base64CharValue(unsigned char c);
// Decodes base64 of up to length characters (stops at a NUL), skipping blanks and line breaks
// after each character. Returns the bytes.
std::string Base64DecodeBuffer(std::string_view text, size_t length);
