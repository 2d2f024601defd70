// libFuzzer entry of the HTTP request reader (built with ZORVAT_FUZZ=ON and clang++).
#include <cstdlib>

#include "http/fuzz/http_reader_driver.h"
#include "http/http_message.h"
#include "runtime/settings_record.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Uploads go to a scratch data root; a small limit reaches the 413 path quickly.
  setenv("ZORVAT_HOME", "/tmp/zorvat-http-fuzz", 0);
  HttpSettings settings;
  settings.max_request_size = 16384;
  SetHttpSettingsForTests(settings);
  SetProcessReadIdleSecondsForTests(1);
  Settings().debug = false;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http_fuzz::RunOne(data, size);
  return 0;
}
