// The small readers and codecs of MM7 requests: element values, recipient lists, one-line
// replies and the two message-id codecs (the dash-x escape and the dotted file name). No state;
// any thread; every reader stays within the text it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/message_id_files.h"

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

