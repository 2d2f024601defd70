// INI files with the private-profile rules: sections and keys without case, first match wins.
// Reads are cached by file identity and modification time, a file being looked at again at most
// once a second (a missing one too): writes through this layer are seen at once, changes by
// other processes within a second. Writes lock the file and replace it whole, so programs
// sharing a file never lose each other's keys and never see half a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quendal {

// The value of key in section of file, or def when the file, section or key is missing.
// Values are trimmed of blanks and one pair of enclosing quotes. When size is not 0 the result
// is cut to size - 1 characters, as a read into a buffer of that size. Thread-safe.
std::string IniGetString(const std::string& file, std::string_view section, std::string_view key,
                         std::string_view def, size_t size = 0);

// Every key=value line of the section in file order (first occurrence of the section; lines
// without "=" and comments skipped). Empty when missing.
std::vector<std::pair<std::string, std::string>> IniGetSection(const std::string& file,
                                                               std::string_view section);

// Names of every section in file order.
std::vector<std::string> IniGetSectionNames(const std::string& file);

// Sets key in section to value (appending the section and key when missing); a missing value
// (nullopt) deletes the key. Takes an exclusive lock on the file, re-reads it, and replaces it
// whole. False when the file cannot be written (reason in the debug log of the caller).
bool IniWriteString(const std::string& file, std::string_view section, std::string_view key,
                    const std::optional<std::string>& value);

// Sets or deletes several keys of one section in one locked rewrite, as one IniWriteString
// each would. False when the file cannot be written or a name or value is unsafe.
bool IniWriteStrings(const std::string& file, std::string_view section,
                     const std::vector<std::pair<std::string, std::optional<std::string>>>& keys);

// One section's part of an IniWriteSections call: with remove_section every occurrence of the
// section goes first, then keys are set or (nullopt) deleted as IniWriteStrings would.
struct IniSectionEdit {
  std::string section;
  bool remove_section = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> keys;
};

// Applies the edits in order in one locked rewrite of file, so a reader sees all of them or
// none. False when the file cannot be written or a name or value is unsafe (nothing written).
bool IniWriteSections(const std::string& file, const std::vector<IniSectionEdit>& edits);

// Removes a whole section. False when the file cannot be written.
bool IniDeleteSection(const std::string& file, std::string_view section);

// Forgets every cached file so the next read sees what another writer just wrote, at once.
void IniFlushCache();

}  // namespace quendal
