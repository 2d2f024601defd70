// libFuzzer entry of the MIME to WSP encoder, the quoted-printable decoder and the XML element
// finder (built with ZORVAT_FUZZ=ON and clang++). The first byte picks the routine.
#include <stdlib.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "relay/routes/mime_to_wsp.h"
#include "relay/routes/xml_element.h"
#include "runtime/settings_record.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Settings().debug = false;
  static char home[] = "/tmp/wsp-fuzz-XXXXXX";
  if (mkdtemp(home)) setenv("ZORVAT_HOME", home, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An exact-size copy: a read past the input is a sanitizer fault.
  std::vector<char> text(data + 1, data + size);
  const std::string_view view(text.data(), text.size());
  switch (data[0] % 3) {
    case 0: {
      WspEntity out;
      EncodeMimeToWsp(view, out, "reply.app", "app");
      break;
    }
    case 1:
      QuotedPrintableDecodeToBuffer(view, view.size());
      break;
    default: {
      const char* start = nullptr;
      size_t length = 0;
      for (int index = 0; index < 3; ++index)
        if (FindXmlElement("Recipients/To", index, text.data(), text.size(), &start, &length) &&
            (start < text.data() || start + length > text.data() + text.size()))
          __builtin_trap();
      FindXmlElement("Body", 0, text.data(), text.size(), &start, &length);
      break;
    }
  }
  return 0;
}
