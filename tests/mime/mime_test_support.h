// Fixtures of the MIME tests: a data root of their own, Python's email modules as the parsing
// peer, and the worked-example MMS built byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "queue/queue_file.h"
#include "support/test_support.h"
#include "wap/wsp_codec.h"

namespace mime_testing {

// Runs a Python 3 script with input as its one argument's file; its standard output, or
// "python failed" with its exit code.
inline std::string RunPython(const testing_support::TempDir& dir, std::string_view script,
                             std::string_view input) {
  testing_support::WriteFile(dir / "peer.py", std::string(script));
  testing_support::WriteFile(dir / "peer.in", std::string(input));
  const std::string out_path = dir / "peer.out";
  testing_support::WriteFile(out_path, "");
  platform::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_TRUNC));
  platform::SpawnOptions options;
  options.stdout_fd = out.get();
  int code = -1;
  if (!platform::RunProcess({"python3", dir / "peer.py", dir / "peer.in"}, options, 30000, &code) ||
      code != 0) {
    return "python failed " + std::to_string(code) + ": " + testing_support::ReadFile(out_path);
  }
  return testing_support::ReadFile(out_path);
}

inline std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string AsText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline void Append(std::vector<uint8_t>& out, std::string_view text, bool nul = true) {
  out.insert(out.end(), text.begin(), text.end());
  if (nul) out.push_back(0);
}

// A multipart entry: header length, data length, headers, data.
inline std::vector<uint8_t> MakeEntry(const std::vector<uint8_t>& headers, std::string_view data) {
  std::vector<uint8_t> entry;
  EncodeUintvar(static_cast<uint32_t>(headers.size()), entry);
  EncodeUintvar(static_cast<uint32_t>(data.size()), entry);
  entry.insert(entry.end(), headers.begin(), headers.end());
  entry.insert(entry.end(), data.begin(), data.end());
  return entry;
}

// A multipart body: the part count and the entries.
inline std::string MakeMultipartBody(const std::vector<std::vector<uint8_t>>& entries) {
  std::vector<uint8_t> body;
  EncodeUintvar(static_cast<uint32_t>(entries.size()), body);
  for (const auto& entry : entries) body.insert(body.end(), entry.begin(), entry.end());
  return AsText(body);
}

// The worked example's parts: a SMIL with two 8-bit bytes that refers to cid:img (a line end
// after each tag but the last, as the no-encoding form keeps it), and a small JPEG.
inline const std::string kSmil =
    "<smil>\r\n<head>\r\n<layout>\r\n</layout>\r\n</head>\r\n<body>\r\n<par dur=\"5s\">\r\n"
    "<img src=\"cid:img\" alt=\"caf\xE9 cr\xE8me\"/>\r\n</par>\r\n</body>\r\n</smil>";
inline const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00", 14) +
                                 std::string(300, '\x5A') + std::string("\x00\x7F\x80\xFF\xD9", 5);

// The content-type value application/vnd.wap.multipart.related with start "<s>" and type
// application/smil, in value-length form.
inline std::vector<uint8_t> WorkedExampleContentType() {
  std::vector<uint8_t> value{0xB3, 0x8A};
  Append(value, "<s>");
  value.push_back(0x89);
  Append(value, "application/smil");
  std::vector<uint8_t> out{static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline std::string WorkedExampleBody() {
  std::vector<uint8_t> smil_headers;
  Append(smil_headers, "application/smil");
  smil_headers.push_back(0xC0);
  Append(smil_headers, "\"<s>");
  smil_headers.push_back(0x8E);
  Append(smil_headers, "s.smil");
  std::vector<uint8_t> jpeg_headers{0x9E, 0xC0};
  Append(jpeg_headers, "\"<img>");
  return MakeMultipartBody({MakeEntry(smil_headers, kSmil), MakeEntry(jpeg_headers, kJpeg)});
}

// The worked example's m-send-req: type, transaction id T1, version 1.2, subject Hi, then the
// content type and the body.
inline std::vector<uint8_t> WorkedExamplePdu() {
  std::vector<uint8_t> pdu{0x8C, 0x80, 0x98};
  Append(pdu, "T1");
  pdu.insert(pdu.end(), {0x8D, 0x92, 0x96});
  Append(pdu, "Hi");
  pdu.push_back(0x84);
  const std::vector<uint8_t> type = WorkedExampleContentType();
  pdu.insert(pdu.end(), type.begin(), type.end());
  Append(pdu, WorkedExampleBody(), false);
  return pdu;
}

// The converter entry of a whole PDU: from its Content-Type value to the end of its body.
inline std::vector<uint8_t> EntryOfPdu(const std::vector<uint8_t>& pdu) {
  const uint8_t* p = pdu.data();
  const uint8_t* end = p + pdu.size();
  // Fields are two items each, up to and including the Content-Type.
  while (p < end) {
    const uint8_t code = *p++;
    const uint8_t* value_end = SkipWspHeaderValue(p, end);
    if (code == 0x84) {
      return MakeEntry(std::vector<uint8_t>(p, value_end),
                       std::string_view(reinterpret_cast<const char*>(value_end),
                                        static_cast<size_t>(end - value_end)));
    }
    p = value_end;
  }
  return {};
}

// A data root of the test's own, so unique ids and mail folders stay inside it.
class MimeTest : public ::testing::Test {
 protected:
  MimeTest() { ResetUniqueIdForTests(); }
  ~MimeTest() override { ResetUniqueIdForTests(); }
  testing_support::TempDir home_;
  testing_support::ScopedEnv env_{"ZORVAT_HOME", home_.path()};
};

}  // namespace mime_testing
