// Message ids in file names: the dash-x escape and the store id's dotted form.
#include "relay/core/message_id_files.h"

#include <cctype>
#include <cstdio>

#include "text/text_format.h"

namespace {

bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string EncodeMessageIdForFile(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
        c == ':') {
      out += c;
    } else {
      char escaped[8];
      // The escape takes 6 characters and a NUL, which fits the 8 byte buffer. The cast keeps a
      // byte such as 0xE9 at two digits where char is signed. "/" becomes "-x2Fx-".
      std::snprintf(escaped, sizeof escaped, "-x%02Xx-", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  return out;
}

std::string DecodeMessageIdFromFile(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (size_t i = 0; i < id.size();) {
    // The length test comes first, as the others read up to id[i + 5]. "a-x2Fx-b" gives "a/b".
    if (i + 6 <= id.size() && id[i] == '-' && id[i + 1] == 'x' && IsHexDigit(id[i + 2]) &&
        IsHexDigit(id[i + 3]) && id[i + 4] == 'x' && id[i + 5] == '-') {
      out += static_cast<char>(HexValue(id[i + 2]) * 16 + HexValue(id[i + 3]));
      i += 6;
    } else {
      out += id[i++];
    }
  }
  return out;
}

bool StartsWithStoreId(std::string_view text, char sep) {
  // 8 + 1 + 2 + 1 + 8 = 20 characters; whatever follows them is not looked at.
  if (text.size() < 20) return false;
  for (int i = 0; i < 8; ++i) {
    if (!IsDecimalDigit(text[i])) return false;
  }
  if (text[8] != sep || !IsDecimalDigit(text[9]) || !IsDecimalDigit(text[10]) || text[11] != sep) return false;
  for (int i = 12; i < 20; ++i) {
    if (!IsHexDigit(text[i])) return false;
  }
  return true;
}

std::string MessageIdToFileName(std::string_view id) {
  std::string out(id);
  // The check guarantees that offsets 8 and 11 exist: "12345678/01/0000ABCD" becomes
  // "12345678.01.0000ABCD".
  if (StartsWithStoreId(out, '/')) out[8] = out[11] = '.';
  return out;
}

std::string FileNameToMessageId(std::string_view id) {
  // Decoded first, because an escape within the id would shift the fixed offsets tested next.
  std::string out = DecodeMessageIdFromFile(id);
  if (StartsWithStoreId(out, '.')) out[8] = out[11] = '/';
  return out;
}
