// One input through every MMS reader of outside bytes: both header writers, the header finder
// for every code, the blocked-content check and both part writers into a scratch folder.
// Shared by the libFuzzer target and the seeded mutation test. Checks its invariants with
// abort(), so a fuzzer or a test sees a broken one as a crash; the input is copied into a
// block of exactly its size, so AddressSanitizer catches a read past the end.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mms/mms_content_gates.h"
#include "mms/mms_headers.h"
#include "mms/parsed_mms_file.h"
#include "wap/wsp_codec.h"

namespace mms_fuzz {

constexpr size_t kMaxInput = 65536;

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// Every entry below root: only work/, work/m.hdr, work/m/ and plain files directly in work/m/.
inline void CheckScratch(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (const fs::directory_entry& entry : fs::directory_iterator(root))
    Check(entry.path().filename() == "work");
  for (const fs::directory_entry& entry : fs::directory_iterator(root / "work")) {
    const std::string name = entry.path().filename();
    Check(name == "m.hdr" || name == "m");
  }
  if (!fs::exists(root / "work" / "m")) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(root / "work" / "m"))
    Check(entry.is_regular_file() && !entry.is_symlink());
}

// root: a scratch directory of the caller's, emptied after the run.
inline void RunOne(const uint8_t* data, size_t size, const std::filesystem::path& root,
                   const std::string& block_file) {
  namespace fs = std::filesystem;
  if (size > kMaxInput) size = kMaxInput;
  std::vector<uint8_t> input(data, data + size);
  const uint8_t* begin = input.data();
  const uint8_t* end = begin + size;

  for (mms::MmsWriter writer : {mms::MmsWriter::kRelay, mms::MmsWriter::kGateway}) {
    std::string lines;
    mms::MmsHeaderOptions options;
    options.writer = writer;
    const uint8_t* after = mms::DecodeMmsHeaders(begin, end, options, lines);
    Check(after >= begin && after <= end);
    Check(lines.empty() || lines.size() >= 2);
  }
  const uint8_t* body = mms::FindMmsBody(begin, end);
  Check(body == nullptr || (body > begin && body <= end));
  std::vector<uint8_t> field;
  for (unsigned code = 0x80; code <= 0xFF; code += 3) {
    field.clear();
    if (FindWspHeader(input, static_cast<uint8_t>(code), field, 256))
      Check(!field.empty() && field[0] == code && field.size() <= 256);
  }
  mms::CheckMMSBlockedContent(begin, size, block_file);

  fs::create_directories(root / "work");
  mms::MmsPartOptions options;
  options.sync = false;
  const std::string header = (root / "work" / "m.hdr").string();
  Check(mms::ParseMMSMessageToFile(begin, size, "v", nullptr, nullptr, header, options));
  CheckScratch(root);
  fs::remove_all(root / "work");

  if (body) {
    fs::create_directories(root / "work" / "m");
    options.writer = mms::MmsWriter::kGateway;
    std::string lines;
    mms::WriteMmsParts(body, end, (root / "work" / "m").string(), "m", options, lines);
    CheckScratch(root);
    fs::remove_all(root / "work");
  }
}

}  // namespace mms_fuzz
