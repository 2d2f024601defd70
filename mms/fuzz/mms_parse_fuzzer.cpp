// libFuzzer entry of the MMS parser, the gates and the header finder (see CMakeLists.txt).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mms/fuzz/mms_parse_driver.h"

namespace {

// The folder is made once, at the first call, and shared by the whole process. mkdtemp writes over
// the X's in place, so tmpl is a writable string.
const std::filesystem::path& Scratch() {
  static const std::filesystem::path path = [] {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mms-fuzz-XXXXXX";
    return std::filesystem::path(mkdtemp(tmpl.data()));
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Written once and kept beside "run": RunOne aborts on an entry other than "work" in its root.
  static const std::string block = [] {
    const std::string path = (Scratch() / "MMSBLOCK.TXT").string();
    FILE* f = fopen(path.c_str(), "w");
    if (f) {
      fputs("image/bmp\n\timage/png\n", f);
      fclose(f);
    }
    return path;
  }();
  const std::filesystem::path root = Scratch() / "run";
  std::filesystem::create_directories(root);
  mms_fuzz::RunOne(data, size, root, block);
  return 0;
}
