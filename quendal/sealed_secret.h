// Secrets kept in INI files either sealed (encrypted with the installation's key) or as typed.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quendal {

// The prefix that marks a sealed value.
inline constexpr std::string_view kSealedPrefix = "sealed:";

// Reads [section] key of file: a sealed value is opened with the installation's key, any other
// value is returned as typed; empty when absent or when a sealed value cannot be opened. Cut to
// size - 1 characters when size is not 0. Never logs the value. Thread-safe.
std::string ReadSecretValue(const std::string& file, std::string_view section, std::string_view key,
                            size_t size = 0);
// The sealed form of clear ("sealed:" and base64 of nonce, cipher text and tag), made with the
// key in SEALING.KEY of the data root (created, 0640, on first use). None when no key can be
// had.
std::optional<std::string> SealSecret(std::string_view clear);
// Opens a sealed value; none when it is not one or does not open with this installation's key.
std::optional<std::string> UnsealSecret(std::string_view sealed);

}  // namespace quendal
