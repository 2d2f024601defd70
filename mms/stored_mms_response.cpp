// The stored-MMS sender and its version fitting.
#include "mms/stored_mms_response.h"

#include <unistd.h>

#include <cerrno>

#include "http/http_message.h"
#include "platform/file_io.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "wap/wsp_codec.h"

namespace mms {

namespace {

// Streams a stored message from a descriptor to a socket and alters only the first chunk on the
// way. That chunk is read before the response header leaves, because stripping fields from it
// changes the size the header must announce. Both field walkers step over a name and its value
// with SkipWspHeaderValue and stop at code 0x84, where the fields they may edit end. Later chunks
// go out exactly as read.
constexpr size_t kChunk = 16384;
constexpr std::string_view kTag = "SendMMSFileSetVersion";

// The fields an m-retrieve-conf may carry.
constexpr uint8_t kRetrieveConfFields[] = {
    0x82, 0x84, 0x85, 0x86, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8F, 0x90, 0x96, 0x97, 0x98,
    0x99, 0x9A, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA3, 0xA4, 0xB1, 0xB7, 0xB8, 0xB9,
    0xBA, 0xBB, 0xBC};

// A version byte other than 0x91, 0x92 and 0x93 gets the 1.0 limit, the lowest of the four, so an
// unknown version loses the most fields.
uint8_t HighestCodeFor(uint8_t version) {
  switch (version) {
    case 0x91: return 0xA1;
    case 0x92: return 0xB3;
    case 0x93: return 0xBF;
    default: return 0x98;
  }
}

const char* VersionName(uint8_t version) {
  switch (version) {
    case 0x91: return "1.1";
    case 0x92: return "1.2";
    case 0x93: return "1.3";
    default: return "1.0";
  }
}

// A code must be within the version's limit and also in the list. For 1.0 the limit is 0x98, so
// 0x99 is refused although listed; for 1.2, 0x9B is below 0xB3 but refused because the list lacks
// it.
bool Allowed(uint8_t code, uint8_t highest) {
  if (code > highest) return false;
  for (uint8_t allowed : kRetrieveConfFields) {
    if (allowed == code) return true;
  }
  return false;
}

}  // namespace

size_t StripFieldsForVersion(std::vector<uint8_t>& chunk, uint8_t version) {
  const uint8_t highest = HighestCodeFor(version);
  size_t removed = 0;
  size_t at = 0;
  while (at < chunk.size()) {
    // Taken anew on each pass, since an erase moves the end of the chunk.
    const uint8_t* begin = chunk.data();
    const uint8_t* end = begin + chunk.size();
    const uint8_t code = chunk[at];
    if (code == 0x84) break;
    const uint8_t* after_name = SkipWspHeaderValue(begin + at, end);
    const uint8_t* after_value = SkipWspHeaderValue(after_name, end);
    const size_t field_end = static_cast<size_t>(after_value - begin);
    if (code >= 0x80 && !Allowed(code, highest)) {
      // The next field slides down to the same offset, so at must stay where it is. Names below
      // 0x80 are not well-known codes and are kept.
      chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(at),
                  chunk.begin() + static_cast<std::ptrdiff_t>(field_end));
      removed += field_end - at;
    } else {
      at = field_end;
    }
  }
  return removed;
}

bool SetMmsVersionField(std::vector<uint8_t>& chunk, uint8_t version) {
  size_t at = 0;
  while (at < chunk.size()) {
    const uint8_t* begin = chunk.data();
    const uint8_t* end = begin + chunk.size();
    const uint8_t code = chunk[at];
    if (code == 0x84) return false;
    const uint8_t* after_name = SkipWspHeaderValue(begin + at, end);
    if (code == 0x8D && after_name < end) {
      // Only a one-byte value is replaced, and only by another byte with its high bit set. The
      // chunk therefore keeps its length, and a Content-Length worked out before this call stays
      // right.
      if (*after_name < 0x80 || !(version & 0x80)) return false;
      chunk[static_cast<size_t>(after_name - begin)] = version;
      return true;
    }
    at = static_cast<size_t>(SkipWspHeaderValue(after_name, end) - begin);
  }
  return false;
}

bool SendMMSFileSetVersion(int sock, void* session, int fd, std::string_view response_header,
                           uint8_t version) {
  SeekFile(fd, 0, SEEK_SET);
  std::string header(response_header);
  const platform::FileInfo info = platform::StatFd(fd);
  uint64_t size = info.size;
  std::vector<uint8_t> chunk(kChunk);
  bool first = true;
  for (;;) {
    // Back to full size, as the previous pass cut the buffer down to the bytes it had read.
    chunk.resize(kChunk);
    const platform::IoResult got = platform::ReadWithRetry(fd, chunk.data(), chunk.size());
    // A read can fail after the header and earlier chunks have left, so false does not mean that
    // nothing was sent.
    if (!got.ok) {
      DebugLogF(kTag, "Unable to read the stored message: errno %d", got.error);
      return false;
    }
    chunk.resize(got.bytes);
    if (first) {
      first = false;
      if (!header.empty() && version != 0) {
        const size_t length_at = FindNoCasePlain(header, "Content-Length:");
        // Fields are stripped only when there is a length line to correct; with fewer bytes than
        // announced the phone would wait for the rest.
        if (length_at != std::string::npos) {
          const size_t removed = StripFieldsForVersion(chunk, version);
          if (removed > 0) {
            // A file of 20000 bytes with 12 removed is announced as 19988. The comparison keeps
            // the unsigned subtraction from wrapping.
            size = size > removed ? size - removed : 0;
            DebugLogF(kTag, "Stripped unsupported header for MMS Version %s", VersionName(version));
            // Cuts the header from the length line to its end, so that line has to be the last
            // one.
            header.resize(length_at);
            header += Printf("Content-Length: %u\r\n\r\n", static_cast<unsigned>(size));
            DebugLog(kTag, header);
          }
        }
        if (SetMmsVersionField(chunk, version))
          DebugLogF(kTag, "MMS Version set to %s", VersionName(version));
      }
      if (!header.empty() && !SendData(sock, session, header)) {
        DebugLogF("SendAFile", "Error %08X (%u) sending response", static_cast<unsigned>(errno),
                  static_cast<unsigned>(errno));
        return false;
      }
    }
    // Tested after the header has been sent, so an empty file still gets its response header.
    if (chunk.empty()) return true;
    if (!SendData(sock, session, chunk.data(), chunk.size())) {
      DebugLogF("SendAFile", "Error %08X (%u) sending response", static_cast<unsigned>(errno),
                static_cast<unsigned>(errno));
      return false;
    }
  }
}

}  // namespace mms
