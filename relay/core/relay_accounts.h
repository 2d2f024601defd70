// The two 512-byte account records of the relay's account store: phone users and VASP accounts.
// Their layout crosses the store's interface, so every offset here is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace relay_accounts {

constexpr size_t kRecordSize = 512;

// MmsUserRecord.
constexpr size_t kUserPhone = 0, kUserPhoneWidth = 51;
constexpr size_t kUserAlias = 51, kUserAliasWidth = 51;
constexpr size_t kUserPassword = 102, kUserPasswordWidth = 51;
constexpr size_t kUserFullName = 153, kUserFullNameWidth = 101;
constexpr size_t kUserLimitPerDay = 254;
constexpr size_t kUserLimitPerMonth = 258;
constexpr size_t kUserImsi = 262, kUserImsiWidth = 21;
constexpr size_t kUserVersionMarker = 283;
constexpr size_t kUserMmsVersion = 284;
constexpr uint8_t kVersionMarkerValid = 0xCE;
static_assert(kUserImsi + kUserImsiWidth == kUserVersionMarker);

// VaspAccountRecord.
constexpr size_t kVaspName = 0, kVaspNameWidth = 51;
constexpr size_t kVaspPassword = 51, kVaspPasswordWidth = 51;
constexpr size_t kVaspMm7Allowed = 203;
constexpr size_t kVaspSmtpAllowed = 204;
constexpr size_t kVaspMm1Allowed = 205;
constexpr size_t kVaspLimitPerDay = 207;
constexpr size_t kVaspLimitPerMonth = 211;
constexpr size_t kVaspForceDefaultSender = 215;
constexpr size_t kVaspDefaultSender = 216, kVaspDefaultSenderWidth = 51;
constexpr size_t kVaspAllowedAddresses = 267, kVaspAllowedAddressesWidth = 245;
static_assert(kVaspAllowedAddresses + kVaspAllowedAddressesWidth == kRecordSize);

// A text field: the bytes before its NUL (the whole width when it has none).
std::string GetText(const unsigned char* record, size_t offset, size_t width);
// Writes value cut to width - 1 bytes, the rest of the field zero.
void SetText(unsigned char* record, size_t offset, size_t width, std::string_view value);
int32_t GetInt32(const unsigned char* record, size_t offset);
void SetInt32(unsigned char* record, size_t offset, int32_t value);

// A phone user record built whole: zero, then the four texts cut to width and the two limits.
void BuildUserRecord(unsigned char* record, std::string_view phone, std::string_view alias,
                     std::string_view password, std::string_view full_name, int32_t per_day,
                     int32_t per_month);
// The phone's MMS version byte, or fallback when the marker is not 0xCE.
uint8_t UserMmsVersion(const unsigned char* record, uint8_t fallback);
// The IMSI when it is not empty and all digits; empty otherwise.
std::string UserImsi(const unsigned char* record);

}  // namespace relay_accounts
