#include "relay/mail/fix_mms_header.h"

#include <ctime>

#include "platform/file_io.h"
#include "runtime/debug_log.h"
#include "wap/wsp_codec.h"

namespace {

constexpr const char* kTag = "FixMMSHeader";
constexpr uint8_t kMessageTypeField = 0x8C;
constexpr uint8_t kDateField = 0x85;
constexpr uint8_t kContentTypeField = 0x84;
constexpr uint8_t kRetrieveConf = 0x84;
// The size of MMS the relay reads whole anywhere else.
constexpr size_t kMaxMms = 64u << 20;

}  // namespace

bool FixMmsAttachmentHeader(std::string& pdu, uint32_t now) {
  // Work on a copy: nothing changes unless the block proves to have a Content-Type.
  std::string out = pdu;
  bool retyped = false;
  bool has_date = false;
  size_t content_type_at = std::string::npos;
  size_t pos = 0;
  while (pos < out.size()) {
    const auto* begin = reinterpret_cast<const uint8_t*>(out.data());
    const uint8_t* end = begin + out.size();
    const uint8_t code = begin[pos];
    if (code == kContentTypeField) {
      content_type_at = pos;
      break;
    }
    // SkipWspHeaderValue never passes end and always moves on, so the walk ends.
    const size_t value = static_cast<size_t>(SkipWspHeaderValue(begin + pos, end) - begin);
    if (value >= out.size()) break;
    const size_t next = static_cast<size_t>(SkipWspHeaderValue(begin + value, end) - begin);
    if (code == kMessageTypeField && (next != value + 1 || begin[value] != kRetrieveConf)) {
      // A value of more than one byte is no message type: it goes whole, so the fields after
      // it stay where the walk expects them.
      out.replace(value, next - value, 1, static_cast<char>(kRetrieveConf));
      retyped = true;
      pos = value + 1;
      continue;
    }
    if (code == kDateField) has_date = true;
    pos = next;
  }
  if (content_type_at == std::string::npos) return false;
  if (retyped) DebugLog(kTag, "Changed MMS Message type to m-retrieve-conf");
  bool dated = false;
  if (!has_date && now != 0) {
    std::vector<uint8_t> date = {kDateField};
    EncodeLongInteger(now, date);
    out.insert(content_type_at, reinterpret_cast<const char*>(date.data()), date.size());
    dated = true;
    DebugLog(kTag, "Inserted Date header into MMS file");
  }
  if (!retyped && !dated) return false;
  pdu = std::move(out);
  return true;
}

void FixMMSHeader(const std::string& path) {
  std::string pdu;
  if (!platform::ReadWholeFile(path, pdu, kMaxMms)) {
    DebugLogF(kTag, "Unable to read %s", path.c_str());
    return;
  }
  const time_t now = ::time(nullptr);
  if (!FixMmsAttachmentHeader(pdu, now > 0 ? static_cast<uint32_t>(now) : 0)) return;
  int error = 0;
  if (!platform::WriteWholeFile(path, pdu, {}, &error)) {
    DebugLogF(kTag, "Unable to rewrite %s (error %d)", path.c_str(), error);
  }
}
