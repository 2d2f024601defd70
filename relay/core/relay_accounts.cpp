/*
 * Reads and writes the fields of a fixed-size account record as raw bytes at given offsets, so the
 * layout depends on neither struct padding nor the machine's byte order. Offset and width must lie
 * within the record.
 */
#include "relay/core/relay_accounts.h"

#include <algorithm>

#include "relay/core/relay_headers.h"

namespace relay_accounts {

std::string GetText(const unsigned char* record, size_t offset, size_t width) {
  const void* end = std::memchr(record + offset, '\0', width);
  size_t n = end ? static_cast<const unsigned char*>(end) - (record + offset) : width;
  return std::string(reinterpret_cast<const char*>(record + offset), n);
}

// Clearing the field first removes the tail of a longer old value, and copying at most width - 1
// bytes keeps a final NUL: a width of 51 holds 50 characters.
void SetText(unsigned char* record, size_t offset, size_t width, std::string_view value) {
  std::memset(record + offset, 0, width);
  std::memcpy(record + offset, value.data(), std::min(value.size(), width - 1));
}

// Least significant byte first: the bytes E8 03 00 00 are read as 1000.
int32_t GetInt32(const unsigned char* record, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | record[offset + i];
  return static_cast<int32_t>(v);
}

void SetInt32(unsigned char* record, size_t offset, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<unsigned char>(v >> (8 * i));
}

void BuildUserRecord(unsigned char* record, std::string_view phone, std::string_view alias,
                     std::string_view password, std::string_view full_name, int32_t per_day,
                     int32_t per_month) {
  // The zeroed version marker and IMSI make UserMmsVersion answer its fallback and UserImsi an
  // empty text for a new record.
  std::memset(record, 0, kRecordSize);
  SetText(record, kUserPhone, kUserPhoneWidth, phone);
  SetText(record, kUserAlias, kUserAliasWidth, alias);
  SetText(record, kUserPassword, kUserPasswordWidth, password);
  SetText(record, kUserFullName, kUserFullNameWidth, full_name);
  SetInt32(record, kUserLimitPerDay, per_day);
  SetInt32(record, kUserLimitPerMonth, per_month);
}

uint8_t UserMmsVersion(const unsigned char* record, uint8_t fallback) {
  return record[kUserVersionMarker] == kVersionMarkerValid ? record[kUserMmsVersion] : fallback;
}

std::string UserImsi(const unsigned char* record) {
  std::string imsi = GetText(record, kUserImsi, kUserImsiWidth);
  return relay::IsAllDigits(imsi) ? imsi : std::string();
}

}  // namespace relay_accounts
