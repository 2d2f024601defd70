// A stored binary MMS for the mail tests: an m-send-req, multipart/related with a SMIL that
// refers to its image by cid:, a UTF-8 text and JPEG bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mms_fixture {

inline void Add(std::vector<uint8_t>& b, std::initializer_list<int> bytes) {
  for (int x : bytes) b.push_back(static_cast<uint8_t>(x));
}
inline void AddText(std::vector<uint8_t>& b, const std::string& text) {
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
}
inline void AddPart(std::vector<uint8_t>& b, const std::vector<uint8_t>& headers,
                    const std::string& data) {
  b.push_back(static_cast<uint8_t>(headers.size()));  // below 128: one uintvar byte
  // A uintvar of the data length.
  std::vector<uint8_t> len;
  uint32_t n = static_cast<uint32_t>(data.size());
  len.insert(len.begin(), static_cast<uint8_t>(n & 0x7F));
  while (n >>= 7) len.insert(len.begin(), static_cast<uint8_t>(0x80 | (n & 0x7F)));
  b.insert(b.end(), len.begin(), len.end());
  b.insert(b.end(), headers.begin(), headers.end());
  b.insert(b.end(), data.begin(), data.end());
}

inline std::string Jpeg() {
  std::string j = "\xFF\xD8\xFF\xE0";
  j.push_back('\0');
  j += "\x10JFIF";
  for (int i = 0; i < 3000; ++i) j.push_back(static_cast<char>((i * 37) & 0xFF));
  j += "\xFF\xD9";
  return j;
}

inline std::string Smil() {
  return "<smil><body><par><img src=\"cid:img1\"/><text src=\"text.txt\"/></par></body></smil>";
}

inline std::string Text() { return "Hello\r\nbye"; }

// message_type 0x80 (m-send-req) or a report type such as 0x86.
inline std::vector<uint8_t> Pdu(int message_type = 0x80) {
  std::vector<uint8_t> b;
  Add(b, {0x8C, message_type});
  b.push_back(0x98);
  AddText(b, "T1");
  Add(b, {0x8D, 0x90});
  Add(b, {0x96, 0x05, 0x84});  // Subject in iso-8859-1 (MIBenum 4)
  AddText(b, "abc");
  Add(b, {0x86, 0x80});        // delivery report: yes
  Add(b, {0x8F, 0x82});        // priority: high
  // Content-Type: multipart/related; type=application/smil; start=<smil>
  std::vector<uint8_t> ct;
  Add(ct, {0xB3, 0x89});
  AddText(ct, "application/smil");
  ct.push_back(0x8A);
  AddText(ct, "<smil>");
  b.push_back(0x84);
  b.push_back(static_cast<uint8_t>(ct.size()));
  b.insert(b.end(), ct.begin(), ct.end());
  b.push_back(3);  // parts
  std::vector<uint8_t> h;
  AddText(h, "application/smil");
  h.push_back(0xC0);
  AddText(h, "\"<smil>");
  AddPart(b, h, Smil());
  h.clear();
  Add(h, {0x03, 0x83, 0x81, 0xEA});  // text/plain; charset=utf-8
  h.push_back(0x8E);
  AddText(h, "text.txt");
  AddPart(b, h, Text());
  h.clear();
  h.push_back(0x9E);  // image/jpeg
  h.push_back(0xC0);
  AddText(h, "\"<img1>");
  h.push_back(0x8E);
  AddText(h, "photo.jpg");
  AddPart(b, h, Jpeg());
  return b;
}

}  // namespace mms_fixture
