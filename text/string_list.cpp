// The string list helpers of the accounting callbacks.
#include "text/string_list.h"

#include <strings.h>

namespace {

constexpr size_t kWordLimit = 249;

std::string_view FirstWord(std::string_view text) {
  // Only a space ends a word; a text that starts with one has an empty first word.
  const size_t blank = text.find(' ');
  return blank == std::string_view::npos ? text : text.substr(0, blank);
}

}  // namespace

void StringListAdd(StringList& list, std::string_view text) {
  list.emplace_back(text);
}

size_t StringListCount(const StringList* list) {
  return list ? list->size() : 0;
}

std::optional<std::string_view> StringListGet(const StringList* list, size_t index) {
  if (!list || index > list->size()) return std::nullopt;
  // Lets a caller walk the list until it meets the empty string, though an empty entry looks the
  // same.
  if (index == list->size()) return std::string_view();
  return std::string_view((*list)[index]);
}

bool StringListHasWord(const StringList* list, std::string_view text) {
  if (!list) return false;
  const std::string_view word = FirstWord(text.substr(0, kWordLimit));
  for (const std::string& entry : *list) {
    const std::string_view other = FirstWord(entry);
    // Sizes are compared first because strncasecmp over word.size() characters alone would let
    // "ann" match "anna".
    if (other.size() == word.size() && strncasecmp(other.data(), word.data(), word.size()) == 0) {
      return true;
    }
  }
  return false;
}
