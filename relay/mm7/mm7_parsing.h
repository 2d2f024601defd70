// The small readers and codecs of MM7 requests: element values, recipient lists, one-line
// replies and the two message-id codecs (the dash-x escape and the dotted file name). No state;
// any thread; every reader stays within the text it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Most recipient entries one request may add.
constexpr size_t kMaxMm7Recipients = 1000000;

// The content of element path ("Name" or "Outer/Inner", names without case, with or without one
// namespace prefix) in xml, at most out_size - 1 characters into out. With strip_tags every
// tag of the copy goes, with the bytes at or below space after it. True when found (an empty
// element too); out is empty when not.
bool GetXmlElementValue(std::string_view path, bool strip_tags, std::string_view xml,
                        size_t out_size, std::string& out);

// Adds "TO: ", "CC: ", "BCC: ", "D-TO: " and "D-CC: " entries from Recipients/To, /Cc, /Bcc,
// or from Recipient elements when those gave none. "/TYPE=PLMN" is appended to an address
// holding neither "@" nor "/TYPE=". Display-only Bcc addresses are dropped. Never more than
// kMaxMm7Recipients entries in table.
void ParseMm7Recipients(std::string_view xml, std::vector<std::string>& table);

// Removes every CR and LF with the bytes at or below space that follow it, in place.
std::string& StripCrLf(std::string& text);

// Every byte but an ASCII letter, digit, ".", "-", "_" or ":" as "-xHHx-"; and back (a "-x"
// not followed by two hex digits and "x-" stays).
std::string EncodeMessageIdForFile(std::string_view id);
std::string DecodeMessageIdFromFile(std::string_view id);

// A leading store id (8 digits, "/", 2 digits, "/", 8 hex digits) with its slashes as dots;
// any other text unchanged. And back, after the escape is decoded.
std::string MessageIdToFileName(std::string_view id);
std::string FileNameToMessageId(std::string_view id);

// True when text starts with a store id whose two separators are sep.
bool StartsWithStoreId(std::string_view text, char sep = '/');
