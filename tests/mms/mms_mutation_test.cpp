// Bad input: 10,000 seeded mutations of real PDUs through the fuzz driver. No read past the
// end (AddressSanitizer in CI sees the exactly sized copy), no file outside the part folder,
// no crash; the seed is fixed so a failure repeats.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "mms/fuzz/mms_parse_driver.h"
#include "mms_test_support.h"
#include "runtime/settings_record.h"

namespace {

using namespace mms_testing;

std::vector<Bytes> Seeds() {
  return {
      VaspSendReq(),
      Cat({B("8C 84 98 'T1' 00 8D 93 89 06 80 '+123' 00 96"),
           ValueLength(Cat({B("84"), Text("Caf\xE9")})),
           B("88 05 81 03 09 3A 80 87 07 80 04 5F 5E 10 00 A4 08 80 'urgent' 00 'X-A' 00 'b' 00 84"),
           ValueLength(Cat({B("83 81 EA 80 0A"), Text("boundary"), Text("xyz")})),
           Body({Part(Cat({ValueLength(Cat({B("83 81 EA 85"), Text("a.txt")})),
                           B("8E '../x' 00 C0 '<a:b>' 00 'X-K' 00 'v' 00")}),
                      Raw("text")),
                 Part(B("9E"), kJpeg), Part(Text("image/bmp"), B("00 01"))})}),
      B("8C 86 98 'T9' 00 97 '+1' 00 95 81 A0 04 01 '+1' 00 AA 03 80 81 00"),
  };
}

// WSP-shaped pieces a mutation splices in: lengths, uintvars, text with and without NUL.
const Bytes kPieces[] = {B("84"), B("1F"), B("1F FF FF FF FF 7F"), B("1E"), B("00"),
                         B("'..' 00"), B("'/' 00"), B("8E '../../a' 00"), B("C0 '<x:y>' 00"),
                         B("FF FF FF FF 0F"), B("80"), B("85 'n' 00")};

Bytes Mutate(const Bytes& seed, std::mt19937& random) {
  Bytes out = seed;
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int s = 0; s < steps; ++s) {
    const size_t at = out.empty() ? 0 : random() % (out.size() + 1);
    switch (random() % 5) {
      case 0:
        if (!out.empty() && at < out.size()) out[at] = static_cast<uint8_t>(random());
        break;
      case 1:
        out.resize(at);
        break;
      case 2: {
        const Bytes& piece = kPieces[random() % std::size(kPieces)];
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
      case 3:
        if (at < out.size()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        if (!out.empty() && at < out.size()) out[at] ^= static_cast<uint8_t>(1u << (random() % 8));
    }
  }
  return out;
}

TEST(MmsMutation, TenThousandMutatedPdusStayInsideTheirInputAndFolder) {
  const bool debug = Settings().debug;
  Settings().debug = false;  // the per-part debug lines are not the point here
  // Ten thousand small folders made and removed: on tmpfs when there is one, since a shared
  // disk's journal turns the metadata churn into minutes.
  std::optional<testing_support::ScopedEnv> tmpfs;
  if (std::filesystem::is_directory("/dev/shm")) tmpfs.emplace("TMPDIR", "/dev/shm");
  testing_support::TempDir scratch;
  const std::string block = scratch / "MMSBLOCK.TXT";
  testing_support::WriteFile(block, "image/bmp\n\timage/png\n");
  const std::filesystem::path root = scratch / "run";
  std::filesystem::create_directories(root);
  std::mt19937 random(20261227);
  const std::vector<Bytes> seeds = Seeds();
  for (const Bytes& seed : seeds) mms_fuzz::RunOne(seed.data(), seed.size(), root, block);
  for (int i = 0; i < 10000; ++i) {
    const Bytes input = Mutate(seeds[static_cast<size_t>(i) % seeds.size()], random);
    mms_fuzz::RunOne(input.data(), input.size(), root, block);
  }
  // Random bytes too, with nothing of a PDU about them.
  for (int i = 0; i < 500; ++i) {
    Bytes input(random() % 300);
    for (uint8_t& b : input) b = static_cast<uint8_t>(random());
    mms_fuzz::RunOne(input.data(), input.size(), root, block);
  }
  Settings().debug = debug;
}

}  // namespace
