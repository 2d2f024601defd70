// Parlenr: converts one ring tone file into another format, chosen by the file extensions.
//   Parlenr WORD INPUT OUTPUT
// WORD is the [PARLEN] RingToneConverterWord of the gateway (default "convert"); any other word
// is refused. The output is written whole, or not at all with a non-zero exit.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "tools/parlenr/ringtone_formats.h"

namespace {

// Ring tones are small; a bigger input is not one.
constexpr size_t kMaxInput = 1 << 20;

std::string ExtensionOf(const std::string& path) {
  std::string name = platform::BaseNameOf(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: Parlenr WORD INPUT OUTPUT\n");
    return 2;
  }
  SMSIniSetFilename(GetProgramDataDirectory() + "PARLEN.INI");
  std::string word = SMSIniGetProfileString("PARLEN", "RingToneConverterWord");
  if (word.empty()) word = "convert";
  if (word != argv[1]) {
    std::fprintf(stderr, "Parlenr: wrong word\n");
    return 2;
  }
  std::string input;
  if (!platform::ReadWholeFile(argv[2], input, kMaxInput)) {
    std::fprintf(stderr, "Parlenr: cannot read %s\n", argv[2]);
    return 1;
  }
  std::optional<std::string> output =
      parlenr::Convert(ExtensionOf(argv[2]), input, ExtensionOf(argv[3]));
  if (!output) {
    std::fprintf(stderr, "Parlenr: cannot convert %s\n", argv[2]);
    return 1;
  }
  platform::WholeFileOptions options;
  options.sync = false;  // a working file the caller reads at once
  if (!platform::WriteWholeFile(argv[3], *output, options)) {
    std::fprintf(stderr, "Parlenr: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
