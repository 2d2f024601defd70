// MMSBLOCK.TXT and the gates that ask it.
#include "mms/mms_content_gates.h"

#include <mutex>

#include "mms/mms_headers.h"
#include "mms/wsp_relay_tables.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "quendal/ini_file.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "wap/wsp_codec.h"

namespace mms {

namespace {

constexpr uint64_t kLookIntervalMs = 15000;
// A longer entry is cut to this length before it is compared.
constexpr size_t kEntryMax = 1023;
constexpr size_t kContentTypeMax = 511;
constexpr size_t kBlockFileMax = 16u << 20;

// The loaded list, the write time it was read at and when the file was last looked at. One
// lock guards all three; the search runs under it, since a reload replaces the text.
struct BlockList {
  std::mutex mutex;
  bool loaded = false;
  // The file that text was read from; set after a successful read, so a call with another path
  // does not take the list for its own.
  std::string path;
  std::string text;
  int64_t write_time_ns = 0;
  // False until the first look; look_ms has no meaning before that.
  bool looked = false;
  uint64_t look_ms = 0;
};

BlockList& List() {
  static BlockList list;
  return list;
}

// The caller holds list.mutex. A loaded list is trusted for 15000 ms after the last look at the
// same path: a call at 15000 ms returns at once, one at 15001 ms asks for the file's write time.
// While nothing is loaded each call looks, so a newly created file takes effect without a wait.
void RefreshLocked(BlockList& list, const std::string& path) {
  const uint64_t now = platform::SteadyMillis();
  if (list.loaded && list.looked && list.path == path && now - list.look_ms <= kLookIntervalMs)
    return;
  list.looked = true;
  list.look_ms = now;
  const platform::FileInfo info = platform::StatPath(path);
  if (!info.exists || info.is_dir) return;
  if (list.loaded && list.path == path && info.write_time_ns == list.write_time_ns) return;
  std::string text;
  if (!platform::ReadWholeFile(path, text, kBlockFileMax)) return;
  // The fields change together and after the read has succeeded. A failed read leaves the old text
  // with its old write time, so the next look tries again.
  list.text = std::move(text);
  list.write_time_ns = info.write_time_ns;
  list.path = path;
  list.loaded = true;
}

// The content type of one part's headers: a well-known code or a text, parameters not read.
std::string PartContentType(const uint8_t* p, const uint8_t* end) {
  if (p >= end) return {};
  // A first byte with the top bit set is the whole value: one well-known code.
  if (*p >= 0x80) return GetWspContentTypeName(*p);
  const uint8_t* type_end = SkipWspHeaderValue(p, end);
  const uint8_t* q = p;
  // The general form puts a length before the type: 0x1F announces a uintvar length, a byte up to
  // 0x1E is itself the length. Either is stepped over, so q stands on the type, again a code or a
  // text.
  if (*q == 0x1F) {
    ++q;
    DecodeUintvar(q, type_end);
  } else if (*q <= 0x1E) {
    ++q;
  }
  if (q >= type_end) return {};
  if (*q >= 0x80) return GetWspContentTypeName(*q);
  if (*q < 0x20) return {};
  const uint8_t* stop = q;
  while (stop < type_end && *stop != 0) ++stop;
  // The text ends at its NUL or at type_end, so a value without a terminator is not read past its
  // end.
  std::string text(reinterpret_cast<const char*>(q), static_cast<size_t>(stop - q));
  if (text.size() > kContentTypeMax) text.resize(kContentTypeMax);
  return text;
}

}  // namespace

bool IsBlockedContentType(std::string_view content_type, const std::string& block_file_path) {
  BlockList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  RefreshLocked(list, block_file_path);
  if (!list.loaded || content_type.empty()) return false;
  const std::string_view text = list.text;
  size_t pos = 0;
  // Each round skips separators, then takes one entry: "image/bmp\n\timage/png\n" gives two. The
  // casts to unsigned char make bytes from 0x80 up part of an entry instead of separators.
  while (pos < text.size()) {
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < '!') ++pos;
    const size_t start = pos;
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) >= '!') ++pos;
    std::string_view entry = text.substr(start, pos - start);
    if (entry.size() > kEntryMax) entry = entry.substr(0, kEntryMax);
    if (!entry.empty() && EqualsNoCase(entry, content_type)) return true;
  }
  return false;
}

bool CheckMMSBlockedContent(const uint8_t* pdu, size_t length, const std::string& block_file_path) {
  const uint8_t* end = pdu + length;
  const uint8_t* p = FindMmsBody(pdu, end);
  if (!p || p >= end) return false;
  ++p;  // part count
  // Each part is two uintvar lengths, the headers, then the data. The bytes left drive the loop,
  // not the part count. A length that cannot be read ends the walk, and the answer then rests on
  // the parts before it.
  for (unsigned number = 1; p < end; ++number) {
    std::optional<uint32_t> headers_length = DecodeUintvar(p, end);
    if (!headers_length) break;
    std::optional<uint32_t> data_length = DecodeUintvar(p, end);
    if (!data_length) break;
    // Lengths are compared with the bytes left before a pointer is moved. With 120 bytes left,
    // headers of 40 pass and leave 80, so data of 100 ends the walk.
    if (*headers_length > static_cast<size_t>(end - p)) break;
    const uint8_t* headers_end = p + *headers_length;
    if (*data_length > static_cast<size_t>(end - headers_end)) break;
    const std::string type = PartContentType(p, headers_end);
    DebugLogF("CheckMMSBlockedContent", "body part #%u Content-Type = %s", number, type.c_str());
    if (IsBlockedContentType(type, block_file_path)) return true;
    p = headers_end + *data_length;
  }
  return false;
}

bool IsContentTypeAllowedForSmtp(std::string_view content_type, const std::string& block_file_path,
                                 const std::string& type_ini_path, bool allow_all_types) {
  // The block list is asked first, so it overrides the built-in types, the INI section and
  // allow_all_types.
  if (content_type.empty() || IsBlockedContentType(content_type, block_file_path)) return false;
  for (std::string_view type :
       {"image/jpeg", "image/gif", "image/vnd.wap.wbmp", "text/plain", "application/smil"}) {
    if (EqualsNoCase(type, content_type)) return true;
  }
  if (!type_ini_path.empty() &&
      !quendal::IniGetString(type_ini_path, "MMS Content Types", content_type, "", 500).empty())
    return true;
  return allow_all_types;
}

void ResetBlockListForTests() {
  BlockList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  // The write time may stay: it is not compared while loaded is false.
  list.loaded = false;
  list.looked = false;
  list.text.clear();
  list.path.clear();
}

}  // namespace mms
