// converter: turns a WAV file into AMR-NB and back.
//   converter wav2amr INPUT.wav OUTPUT.amr [MODE]   MODE MR475 .. MR122, default MR102
//   converter amr2wav INPUT.amr OUTPUT.wav
// The WAV input may be any 16-bit PCM; it is mixed to mono and resampled to 8000 Hz. The output
// is written whole, or not at all with a non-zero exit.
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

namespace {

// Audio messages are short; a bigger input is refused rather than read.
constexpr size_t kMaxInput = 64u << 20;
constexpr char kAmrMagic[] = "#!AMR\n";
// 20 ms at 8000 Hz, the fixed frame length of AMR-NB in both directions.
constexpr int kFrameSamples = 160;

// Little-endian read of four bytes; the caller makes sure they exist. The inner casts stop a byte
// of 0x80 or more from being sign-extended over the higher ones.
uint32_t Le32(const std::string& d, size_t p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[p])) |
         static_cast<uint32_t>(static_cast<uint8_t>(d[p + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[p + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[p + 3])) << 24;
}
uint16_t Le16(const std::string& d, size_t p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[p]) | static_cast<uint8_t>(d[p + 1]) << 8);
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// 8000 Hz mono samples of a 16-bit PCM WAV; false with a reason otherwise.
bool ReadWav(const std::string& d, std::vector<int16_t>& samples, std::string& reason) {
  if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0) {
    reason = "not a WAV file";
    return false;
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  size_t pos = 12;
  bool have_format = false;
  // Walks the RIFF chunks, each a four-character name and a 32-bit size before its body. Unknown
  // chunks are stepped over, and the first "data" chunk ends the walk either way.
  while (pos + 8 <= d.size()) {
    const std::string id = d.substr(pos, 4);
    const uint32_t size = Le32(d, pos + 4);
    const size_t body = pos + 8;
    const size_t available = d.size() - body;
    if (id == "fmt " && size >= 16 && available >= 16) {
      format = Le16(d, body);
      channels = Le16(d, body + 2);
      rate = Le32(d, body + 4);
      bits = Le16(d, body + 14);
      // WAVE_FORMAT_EXTENSIBLE carries the real format in its sub-format GUID.
      if (format == 0xFFFE && size >= 26 && available >= 26) format = Le16(d, body + 24);
      have_format = true;
    } else if (id == "data") {
      // The format chunk has to come before the data, as the samples cannot be interpreted without
      // it.
      if (!have_format || format != 1 || bits != 16 || channels == 0 || rate == 0) {
        reason = "only 16-bit PCM WAV is read";
        return false;
      }
      // A declared size larger than the file is cut to what is there.
      const size_t bytes = size < available ? size : available;
      // The division drops an incomplete last frame: 10 bytes of stereo are 2 frames, and 2 bytes
      // are left unread.
      const size_t frames = bytes / (2u * channels);
      std::vector<int16_t> mono(frames);
      for (size_t i = 0; i < frames; ++i) {
        // 32 bits are enough for any channel count: 65535 channels of -32768 add up to
        // -2147450880. Dividing by the count then brings the average back into the 16-bit range.
        int32_t sum = 0;
        for (uint16_t c = 0; c < channels; ++c) {
          sum += static_cast<int16_t>(Le16(d, body + 2 * (i * channels + c)));
        }
        mono[i] = static_cast<int16_t>(sum / channels);
      }
      if (rate == 8000) {
        samples = std::move(mono);
        return true;
      }
      // Linear interpolation is enough for speech-band AMR.
      const size_t out_count = static_cast<size_t>(static_cast<uint64_t>(frames) * 8000 / rate);
      samples.resize(out_count);
      for (size_t i = 0; i < out_count; ++i) {
        // Position of output sample i in the input. At 44100 Hz, sample 1 lies at 5.5125, so it is
        // mixed from samples 5 and 6 with f = 0.5125. Because out_count is rounded down, the
        // position stays below frames and mono[k] exists; after the last sample, b repeats a.
        const double at = static_cast<double>(i) * rate / 8000.0;
        const size_t k = static_cast<size_t>(at);
        const double f = at - static_cast<double>(k);
        const double a = mono[k];
        const double b = k + 1 < frames ? mono[k + 1] : a;
        samples[i] = static_cast<int16_t>(a + (b - a) * f);
      }
      return true;
    }
    // Checked before pos is advanced, so a chunk claiming more than the file holds ends the walk.
    if (size > d.size() - body) break;
    // Chunks are padded to an even length: a body of 5 bytes advances by 6.
    pos = body + size + (size & 1);
  }
  reason = "WAV file without data";
  return false;
}

bool ModeByName(std::string_view name, Mode& mode) {
  static const struct {
    const char* name;
    Mode mode;
  } kModes[] = {{"MR475", MR475}, {"MR515", MR515}, {"MR59", MR59},   {"MR67", MR67},
                {"MR74", MR74},   {"MR795", MR795}, {"MR102", MR102}, {"MR122", MR122}};
  for (const auto& m : kModes) {
    if (name == m.name) {
      mode = m.mode;
      return true;
    }
  }
  return false;
}

int WavToAmr(const std::string& input, const std::string& output, Mode mode) {
  std::string data;
  if (!platform::ReadWholeFile(input, data, kMaxInput)) {
    std::fprintf(stderr, "converter: cannot read %s\n", input.c_str());
    return 1;
  }
  std::vector<int16_t> samples;
  std::string reason;
  if (!ReadWav(data, samples, reason)) {
    std::fprintf(stderr, "converter: %s: %s\n", input.c_str(), reason.c_str());
    return 1;
  }
  // The argument 0 switches discontinuous transmission off, so silence is encoded as ordinary
  // speech frames.
  void* encoder = Encoder_Interface_init(0);
  if (!encoder) return 1;
  std::string out(kAmrMagic);
  // The last frame is padded with silence.
  samples.resize((samples.size() + kFrameSamples - 1) / kFrameSamples * kFrameSamples);
  unsigned char frame[64];
  // The size is now a multiple of 160, so each call has a full frame to read: 401 samples were
  // padded to 480 and give three frames.
  for (size_t i = 0; i < samples.size(); i += kFrameSamples) {
    int n = Encoder_Interface_Encode(encoder, mode, samples.data() + i, frame, 0);
    if (n > 0) out.append(reinterpret_cast<const char*>(frame), static_cast<size_t>(n));
  }
  Encoder_Interface_exit(encoder);
  if (!platform::WriteWholeFile(output, out)) {
    std::fprintf(stderr, "converter: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}

int AmrToWav(const std::string& input, const std::string& output) {
  std::string data;
  if (!platform::ReadWholeFile(input, data, kMaxInput)) {
    std::fprintf(stderr, "converter: cannot read %s\n", input.c_str());
    return 1;
  }
  // A file shorter than the six-byte magic compares unequal and is refused here as well, so the
  // frame loop can start at offset 6.
  if (data.compare(0, 6, kAmrMagic) != 0) {
    std::fprintf(stderr, "converter: %s is not an AMR file\n", input.c_str());
    return 1;
  }
  // Frame sizes after the header byte, by frame type.
  static const int kSizes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
  void* decoder = Decoder_Interface_init();
  if (!decoder) return 1;
  std::vector<int16_t> pcm;
  size_t pos = 6;
  int16_t speech[kFrameSamples];
  while (pos < data.size()) {
    // The frame type sits in bits 3 to 6 of the header byte: 0x3C gives type 7, and with 31 bytes
    // from the table the frame is 32 bytes long.
    const int type = (static_cast<uint8_t>(data[pos]) >> 3) & 0x0F;
    const size_t size = 1 + static_cast<size_t>(kSizes[type]);
    // An incomplete last frame is dropped, as the decoder would read beyond the data. A type with
    // table size 0 still advances by its header byte, so the loop always ends.
    if (pos + size > data.size()) break;
    Decoder_Interface_Decode(decoder, reinterpret_cast<const unsigned char*>(data.data() + pos),
                             speech, 0);
    pcm.insert(pcm.end(), speech, speech + kFrameSamples);
    pos += size;
  }
  Decoder_Interface_exit(decoder);
  std::string out = "RIFF";
  const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
  // The RIFF size leaves out its own first 8 bytes: the header written here is 44 bytes long,
  // hence 36 plus the samples.
  Put32(out, 36 + bytes);
  out += "WAVEfmt ";
  // The format block: 16 bytes long, PCM, one channel, 8000 samples and 16000 bytes a second, 2
  // bytes a frame, 16 bits a sample. The values depend on each other and must change together.
  Put32(out, 16);
  Put16(out, 1);
  Put16(out, 1);
  Put32(out, 8000);
  Put32(out, 16000);
  Put16(out, 2);
  Put16(out, 16);
  out += "data";
  Put32(out, bytes);
  for (int16_t s : pcm) Put16(out, static_cast<uint16_t>(s));
  if (!platform::WriteWholeFile(output, out)) {
    std::fprintf(stderr, "converter: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// Exit status 2 means a wrong command line, 1 a conversion that failed, 0 success.
int main(int argc, char** argv) {
  const std::string word = argc > 1 ? argv[1] : "";
  if (word == "wav2amr" && (argc == 4 || argc == 5)) {
    Mode mode = MR102;
    if (argc == 5 && !ModeByName(argv[4], mode)) {
      std::fprintf(stderr, "converter: unknown mode %s\n", argv[4]);
      return 2;
    }
    return WavToAmr(argv[2], argv[3], mode);
  }
  if (word == "amr2wav" && argc == 4) return AmrToWav(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: converter wav2amr INPUT.wav OUTPUT.amr [MODE]\n"
               "       converter amr2wav INPUT.amr OUTPUT.wav\n");
  return 2;
}
