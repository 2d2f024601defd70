// libFuzzer entry of the inbound MMS readers (see CMakeLists.txt).
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "gateway/inbound/fuzz/mms_push_driver.h"

// Hands each fuzz input to RunOne, after the first call has pointed ZORVAT_HOME, once per process,
// at a new temporary directory under TMPDIR or /tmp.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mms-push-fuzz-XXXXXX";
    setenv("ZORVAT_HOME", mkdtemp(tmpl.data()), 1);
    return true;
  }();
  (void)ready;
  mms_push_fuzz::RunOne(data, size);
  return 0;
}
