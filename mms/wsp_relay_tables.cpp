// The relay's content-type tables and the extension lookup over TOLVEXTYPE.INI and the system's
// MIME list.
#include "mms/wsp_relay_tables.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "mime/media_extensions.h"
#include "platform/file_io.h"
#include "quendal/ini_file.h"
#include "text/text_compare.h"
#include "wap/wsp_codec.h"

namespace mms {

namespace {

// The gateway's table names codes up to 0x46; the relay continues it with these.
constexpr std::array<std::string_view, 5> kRelayUpperNames = {
    "application/vnd.oma.dd+xml",           // 0x47
    "application/vnd.oma.drm.message",      // 0x48
    "application/vnd.oma.drm.content",      // 0x49
    "application/vnd.oma.drm.rights+xml",   // 0x4A
    "application/vnd.oma.drm.rights+wbxml"  // 0x4B
};
// The limit for both directions: names above it come from kRelayUpperNames, codes above it are
// reported as 255.
constexpr uint8_t kHighestReverseCode = 0x46;
constexpr size_t kExtensionMax = 49;

constexpr const char* kMimeTypesPath = "/etc/mime.types";

// /etc/mime.types as type (lower case) -> first extension, reread when the file changes.
class MimeTypesCache {
 public:
  // The lock covers the file check, a reload and the search, so no thread searches the map while
  // another rebuilds it. The result is a copy and stays valid after the lock is released.
  std::string Lookup(std::string_view type) {
    std::lock_guard<std::mutex> lock(mutex_);
    const platform::FileInfo info = platform::StatPath(kMimeTypesPath);
    if (!info.exists) return {};
    // loaded_ forces the first load even if the file's write time equals the initial 0. A change
    // to an older time also causes a reload.
    if (!loaded_ || info.write_time_ns != write_time_ns_) Load(info.write_time_ns);
    std::string key;
    for (char c : type) key += CharToLower(c);
    auto it = map_.find(key);
    return it == map_.end() ? std::string() : it->second;
  }

 private:
  // Call with mutex_ held.
  void Load(int64_t write_time_ns) {
    map_.clear();
    // Set before the read, so a file that cannot be read is not tried again until its write time
    // changes; look-ups find nothing until then.
    loaded_ = true;
    write_time_ns_ = write_time_ns;
    std::string text;
    if (!platform::ReadWholeFile(kMimeTypesPath, text, 4 << 20)) return;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      if (eol == std::string::npos) eol = text.size();
      std::string_view line(text.data() + pos, eol - pos);
      pos = eol + 1;
      if (line.empty() || line[0] == '#') continue;
      const size_t type_end = line.find_first_of(" \t");
      // A type with nothing behind it has no extension to offer.
      if (type_end == std::string_view::npos) continue;
      const size_t ext_start = line.find_first_not_of(" \t\r", type_end);
      if (ext_start == std::string_view::npos) continue;
      size_t ext_end = line.find_first_of(" \t\r", ext_start);
      if (ext_end == std::string_view::npos) ext_end = line.size();
      std::string key;
      for (char c : line.substr(0, type_end)) key += CharToLower(c);
      // emplace keeps an entry that is already there, so the first line for a type wins.
      // "text/html html htm" is stored as text/html with html.
      map_.emplace(std::move(key), std::string(line.substr(ext_start, ext_end - ext_start)));
    }
  }

  std::mutex mutex_;
  bool loaded_ = false;
  int64_t write_time_ns_ = 0;
  std::unordered_map<std::string, std::string> map_;
};

// Built on first use; the language makes that initialisation safe between threads.
MimeTypesCache& MimeTypes() {
  static MimeTypesCache cache;
  return cache;
}

}  // namespace

std::string GetWspContentTypeName(uint8_t code) {
  code &= 0x7F;
  // The leading :: selects the global function; without it this one would call itself forever.
  if (code <= kHighestReverseCode) return ::GetWspContentTypeName(code);
  // Code 0xC8 has become 0x48 here, and 0x48 - 0x46 - 1 gives entry 1,
  // application/vnd.oma.drm.message.
  if (code - kHighestReverseCode - 1 < static_cast<int>(kRelayUpperNames.size()))
    return std::string(kRelayUpperNames[code - kHighestReverseCode - 1]);
  return "application/unknown";
}

uint8_t GetWspContentTypeCode(std::string_view mime_type) {
  const uint8_t code = ::GetWspContentTypeCode(mime_type);
  return code <= kHighestReverseCode ? code : 255;
}

std::string GetExtensionForContentType(std::string_view content_type,
                                       const std::string& type_ini_path) {
  if (content_type.empty()) return {};
  // The first source with an answer wins, so an INI entry cannot override a built-in type.
  const std::string_view fixed = mime::FixedMediaTypeExtension(content_type);
  if (!fixed.empty()) return std::string(fixed);
  if (!type_ini_path.empty()) {
    std::string value =
        quendal::IniGetString(type_ini_path, "MMS Content Types", content_type, "", 50);
    // Returned without adding a dot, so the INI entry has to contain it; the system list holds
    // bare extensions and gets its dot below.
    if (!value.empty()) return value;
  }
  const std::string listed = MimeTypes().Lookup(content_type);
  if (listed.empty()) return {};
  std::string extension = ".";
  // The dot counts towards the limit, which leaves 48 characters for the listed extension.
  extension.append(listed, 0, kExtensionMax - 1);
  return extension;
}

}  // namespace mms
