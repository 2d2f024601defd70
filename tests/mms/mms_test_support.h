// Fixtures of the MMS tests: PDU bytes built from spaced hex and quoted text, WSP lengths and
// multipart bodies, and a header file read back as lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace mms_testing {

using Bytes = std::vector<uint8_t>;

// "8C 80 'T1' 00" -> the bytes: hex pairs, and text between single quotes as its characters.
inline Bytes B(std::string_view spec) { return testing_support::BytesFromSpec(spec); }

inline Bytes Cat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

inline Bytes Raw(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline Bytes Text(std::string_view text) {
  Bytes out = Raw(text);
  out.push_back(0);
  return out;
}

inline Bytes Uintvar(uint32_t value) {
  Bytes out;
  Bytes groups;
  do {
    groups.push_back(static_cast<uint8_t>(value & 0x7F));
    value >>= 7;
  } while (value);
  for (size_t i = groups.size(); i-- > 0;)
    out.push_back(static_cast<uint8_t>(groups[i] | (i ? 0x80 : 0)));
  return out;
}

// A Value-length and the value.
inline Bytes ValueLength(const Bytes& value) {
  Bytes out;
  if (value.size() < 31) {
    out.push_back(static_cast<uint8_t>(value.size()));
  } else {
    out.push_back(31);
    const Bytes length = Uintvar(static_cast<uint32_t>(value.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline Bytes Part(const Bytes& headers, const Bytes& data) {
  return Cat({Uintvar(static_cast<uint32_t>(headers.size())),
              Uintvar(static_cast<uint32_t>(data.size())), headers, data});
}

inline Bytes Body(std::initializer_list<Bytes> parts) {
  Bytes out{static_cast<uint8_t>(parts.size())};
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline const std::string kSmil =
    "<smil><body><par><img src=\"cid:img\" region=\"Image\"/></par></body></smil>";
inline const Bytes kJpeg = B("FF D8 FF E0 00 10 'JFIF' 00 01 FF D9");

// An m-send-req from a VASP with a SMIL part that points at a JPEG part.
inline Bytes VaspSendReq() {
  return Cat({B("8C 80 98 'T1' 00 8D 92 96 'Hi' 00 84"),
              ValueLength(Cat({B("B3 8A '<s>' 00 89"), Text("application/smil")})),
              Body({Part(Cat({Text("application/smil"), B("C0 22 '<s>' 00 8E 's.smil' 00")}),
                         Raw(kSmil)),
                    Part(B("9E C0 22 '<img>' 00"), kJpeg)})});
}

// The lines of a CR LF text; a line that lacks its CR LF is kept with a marker.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) {
      out.push_back(text.substr(pos) + "<no CR LF>");
      break;
    }
    out.push_back(text.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return out;
}

}  // namespace mms_testing
