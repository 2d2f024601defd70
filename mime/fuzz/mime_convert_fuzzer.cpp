// libFuzzer entry of the MIME converters, the charset and encoded-word routines and the part
// decoders (built with ZORVAT_FUZZ=ON and clang++). The first byte picks the routine.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mime/mime_convert.h"
#include "mime/relay_charsets.h"
#include "mime/transfer_encoding.h"
#include "runtime/settings_record.h"

namespace {

// Two in-memory files, made once in LLVMFuzzerInitialize and reused by every RunPartDecoder call,
// which empties them first so that no input sees bytes of the one before.
int g_in = -1;
int g_out = -1;

void RunPartDecoder(int which, const uint8_t* data, size_t size) {
  if (ftruncate(g_in, 0) != 0 || ftruncate(g_out, 0) != 0) return;
  if (pwrite(g_in, data, size, 0) != static_cast<ssize_t>(size)) return;
  // pwrite leaves the file position alone and ftruncate does not reset it, so both descriptors are
  // moved back from where the last decoder stopped.
  lseek(g_in, 0, SEEK_SET);
  lseek(g_out, 0, SEEK_SET);
  if (which == 0) mime::DecodeBase64Part(g_in, g_out, "--b");
  if (which == 1) mime::DecodeQuotedPrintablePart(g_in, g_out, "--b");
  if (which == 2) mime::CopyPlainPart(g_in, g_out, "--b");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Settings().debug = false;
  // mkdtemp writes the chosen name into this array, so it must be writable and cannot be a string
  // literal.
  static char home[] = "/tmp/mime-fuzz-XXXXXX";
  if (mkdtemp(home)) setenv("ZORVAT_HOME", home, 1);
  // The converters trace their progress on standard output.
  const int null_fd = open("/dev/null", O_WRONLY);
  // Only descriptor 1 is redirected; libFuzzer reports on standard error, which stays visible.
  if (null_fd >= 0) dup2(null_fd, 1);
  g_in = memfd_create("mime-fuzz-in", 0);
  g_out = memfd_create("mime-fuzz-out", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The low three bits pick the routine and the top bit serves as a flag in several cases, so 0x81
  // runs case 1 with boundary "b" and 0x01 runs it with none.
  const uint8_t which = data[0] % 8;
  // The rest in a block of exactly its size, so any read past it is caught.
  std::vector<uint8_t> rest(data + 1, data + size);
  const std::span<const uint8_t> input(rest.data(), rest.size());
  std::string text(rest.begin(), rest.end());
  switch (which) {
    case 0:
      mime::ConvertWspMultipartToMime(input, {}, (data[0] & 0x80) != 0, {});
      break;
    case 1:
      mime::ConvertWspMultipartToFormData(input, (data[0] & 0x80) != 0 ? "b" : "");
      break;
    case 2:
      if (!rest.empty())
        mime::FormatWspContentTypeParams(rest.data(), rest.data() + rest.size(), 700);
      mime::GetMmsMessageType(input);
      break;
    case 3: {
      mime::DecodeMimeHeaderWords(text);
      std::vector<uint8_t> out;
      mime::Rfc2047ToWspEncodedString(std::string(rest.begin(), rest.end()), out);
      break;
    }
    case 4: {
      mime::DecodeHtmlEntities(text);
      std::string escaped(rest.begin(), rest.end());
      mime::XmlEscape(escaped, rest.size() + 8);
      std::string charset = (data[0] & 0x80) != 0 ? "ISO-2022-JP" : "shift-jis";
      std::string jis(rest.begin(), rest.end());
      mime::ConvertToUtf8(charset, jis);
      break;
    }
    case 5: {
      // The upper five bits give a limit from 0 to 31: a first byte of 0x85 picks this case with
      // limit 16.
      size_t limit = data[0] >> 3;
      mime::Utf8ToGsm(text, &limit);
      mime::GsmToUtf8(input);
      mime::QuotedPrintableDecodeInPlace(text);
      mime::Base64DecodeString(std::string(rest.begin(), rest.end()));
      break;
    }
    default:
      // Values 6 and 7 plus the top bit reach the three decoders: 0x06 gives 0, 0x86 and 0x07 give
      // 1, and 0x87 gives 2.
      RunPartDecoder(which - 6 + (data[0] & 0x80 ? 1 : 0), rest.data(), rest.size());
      break;
  }
  return 0;
}
