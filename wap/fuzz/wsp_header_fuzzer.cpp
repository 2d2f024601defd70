// libFuzzer entry of the WSP header decoders (built with ZORVAT_FUZZ=ON and clang++).
#include <cstdint>

#include "runtime/settings_record.h"
#include "wap/fuzz/wsp_decoder_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Settings().debug = false;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wsp_fuzz::RunOne(data, size);
  return 0;
}
