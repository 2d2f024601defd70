// The two small containers of the accounting callbacks and their callers: a list of strings
// (one entry per recipient) and a growable byte buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A list of strings in the order added. Callers that may have no list yet pass a null pointer,
// which counts as empty. The owner frees it as any vector.
using StringList = std::vector<std::string>;

// Appends a copy of text.
void StringListAdd(StringList& list, std::string_view text);
// Number of strings; 0 for a null list.
size_t StringListCount(const StringList* list);
// The index-th string (from 0). The index equal to the count gives the empty string after the
// last entry; a larger index or a null list gives nothing. The view lives as long as the entry.
std::optional<std::string_view> StringListGet(const StringList* list, size_t index);
// True when the first word of text (at most 249 characters, cut at its first blank) equals the
// first word of an entry, ignoring case. False for a null list.
bool StringListHasWord(const StringList* list, std::string_view text);

// A growable block of bytes; std::string keeps the NUL after the data that readers of text
// rely on.
using ByteBuffer = std::string;

inline void BufferAppend(ByteBuffer& buffer, const void* bytes, size_t length) {
  buffer.append(static_cast<const char*>(bytes), length);
}
inline void BufferAppendString(ByteBuffer& buffer, std::string_view text) {
  buffer.append(text);
}
