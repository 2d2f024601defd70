// Message ids as parts of file names: the dash-x escape and the store id's dotted form. No
// state; any thread.
#pragma once

#include <string>
#include <string_view>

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
