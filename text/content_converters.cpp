/*
 * Runs outside programs to convert ring tones and to measure or convert images. Each public call
 * finds its program, builds an argument vector and hands it to Run, which waits for the exit code
 * under TimeLimit. ConvertRingTone passes data through two uniquely named work files, while
 * GetImageAttributes captures the program's standard output in one. ConvertImage works directly on
 * the caller's paths and then tidies up the files an animation leaves. The time limit and the PATH
 * switch are process-wide atomics, read anew by each call that uses them.
 */
#include "text/content_converters.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/file_io.h"
#include "platform/modes.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"

namespace {

// Five minutes, used unless a positive override is set.
constexpr int kTimeLimitMs = 300000;
// Converter outputs are small; a larger one is refused rather than read.
constexpr size_t kMaxOutput = 16u << 20;

std::atomic<int> g_test_time_limit{0};
std::atomic<bool> g_path_search{false};

std::string ProgramDirectory() { return GetRealProgramDirectory(); }

int TimeLimit() {
  int ms = g_test_time_limit.load();
  return ms > 0 ? ms : kTimeLimitMs;
}

// True for whatever exists and is not a directory; the execute permission is not looked at here.
bool IsFile(const std::string& path) {
  platform::FileInfo info = platform::StatPath(path);
  return info.exists && !info.is_dir;
}

// Creates <directory><8 hex digits>.<extension> that did not exist; empty on failure.
std::string CreateUniqueWorkFile(const std::string& directory, const char* extension,
                                 platform::UniqueFd* fd_out) {
  // Both statics are shared by all threads. The atomic counter gives each attempt its own number,
  // and since 40503 is odd, ids within one process do not repeat until the 32-bit counter wraps.
  static std::atomic<uint32_t> counter{0};
  static const uint32_t seed = std::random_device{}();
  platform::MakeDirectories(directory);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint32_t id = seed * 2654435761u + counter.fetch_add(1) * 40503u + static_cast<uint32_t>(getpid());
    char name[32];
    std::snprintf(name, sizeof name, "%08X.%s", id, extension);
    std::string path = directory + name;
    // O_EXCL makes the existence test and the creation one step, so two processes cannot both get
    // the same name. O_CLOEXEC keeps the descriptor from being inherited by programs started
    // meanwhile.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, platform::kFileMode);
    if (fd >= 0) {
      // With fd_out the caller gets the open file; without it the empty file stays behind to
      // reserve the name. In both cases the caller must delete it.
      if (fd_out) {
        *fd_out = platform::UniqueFd(fd);
      } else {
        ::close(fd);
      }
      return path;
    }
    // Only a name already taken is worth another try. Other errors, such as a missing directory or
    // a full disk, would meet the next name as well.
    if (errno != EEXIST) break;
  }
  DebugLogF("CreateUniqueFile", "Cannot create a file in %s", directory.c_str());
  return {};
}

// MIDI and unknown codes share the "mid" extension.
const char* ExtensionOf(int format) {
  switch (format) {
    case kRingToneRtttl: return "rtl";
    case kRingToneImelody: return "imy";
    case kRingToneNokia: return "nok";
    default: return "mid";
  }
}

// Runs the program; true when it ended with exit code 0 within the time limit.
bool Run(const char* tag, const std::vector<std::string>& argv, int stdout_fd) {
  platform::SpawnOptions options;
  options.stdout_fd = stdout_fd;
  options.new_process_group = true;
  int exit_code = -1;
  if (!platform::RunProcess(argv, options, TimeLimit(), &exit_code)) {
    DebugLogF(tag, "%s did not end within the time limit or could not start", argv[0].c_str());
    return false;
  }
  if (exit_code != 0) DebugLogF(tag, "%s ended with %d", argv[0].c_str(), exit_code);
  return exit_code == 0;
}

}  // namespace

// Zero or a negative value brings back the built-in limit. Run reads the limit as it starts a
// program, so one already running keeps its own.
void SetConverterTimeLimitForTests(int milliseconds) { g_test_time_limit = milliseconds; }
void SetConverterPathSearch(bool on) { g_path_search = on; }
int ConverterTimeLimit() { return TimeLimit(); }

std::string FindConverterProgram(std::string_view installed, std::string_view bare,
                                 bool path_search) {
  // The installed copy wins over PATH even when path_search is on. A bare name with a slash is
  // refused, so the search cannot leave the listed directories.
  std::string program = ProgramDirectory() + std::string(installed);
  if (IsFile(program)) return program;
  if (!path_search || bare.empty() || bare.find('/') != std::string_view::npos) return {};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    // Cuts off one entry per round; without a colon the rest is the last entry.
    // "/usr/bin::bin:/opt" tries /usr/bin, skips the empty and the relative entry, then tries
    // /opt.
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry would mean the current directory, which is nobody's installation.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = platform::JoinPath(dir, bare);
    if (IsFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool ConvertRingTone(std::string& data, int input_type, int target_kind) {
  std::string program = ProgramDirectory() + "Parlenr";
  if (!IsFile(program)) return false;
  std::string temp = GetPrivateDataDirectory() + "TEMP/";
  platform::UniqueFd in_fd;
  std::string input = CreateUniqueWorkFile(temp, ExtensionOf(input_type), &in_fd);
  if (input.empty()) return false;
  if (!platform::WriteWithRetry(in_fd.get(), data.data(), data.size()).ok) {
    in_fd.reset();
    ::unlink(input.c_str());
    return false;
  }
  // Closed before the converter starts, as it opens the input by name.
  in_fd.reset();
  // The output already exists, empty, when the converter starts, so the converter has to write
  // over an existing file.
  std::string output = CreateUniqueWorkFile(temp, ExtensionOf(target_kind), nullptr);
  if (output.empty()) {
    ::unlink(input.c_str());
    return false;
  }
  // The first argument of the converter can be set in the INI file. It is passed as a single
  // argument, so spaces in it do not split it.
  std::string word = SMSIniGetProfileString("PARLEN", "RingToneConverterWord");
  if (word.empty()) word = "convert";
  std::vector<std::string> argv = {program, word, input, output};
  DebugLog("ConvertRingTone", platform::ArgumentLine(argv));
  bool ran = Run("ConvertRingTone", argv, -1);
  std::string result;
  // The output is read only after a successful run, and before both work files are removed. data
  // is replaced last, so a failure leaves it as it was.
  bool read = ran && platform::ReadWholeFile(output, result, kMaxOutput);
  ::unlink(output.c_str());
  ::unlink(input.c_str());
  if (!read) return false;
  data = std::move(result);
  return true;
}

void GetImageAttributes(const std::string& image_path, uint32_t* width, uint32_t* height) {
  *width = 0;
  *height = 0;
  std::string program = FindConverterProgram("ImageBin/identify", "identify", g_path_search);
  if (program.empty()) return;
  // Only the first frame: identify prints one size per frame of an animation, run together.
  std::vector<std::string> argv = {program, "-format", "%wx%h", image_path + "[0]"};
  DebugLog("GetImageAttributes", platform::ArgumentLine(argv));
  platform::UniqueFd fd;
  std::string out = CreateUniqueWorkFile(GetPrivateDataDirectory(), "tmp", &fd);
  if (out.empty()) return;
  // The result is not checked: whatever was printed is parsed, and text without two non-zero
  // numbers leaves both sizes 0.
  Run("GetImageAttributes", argv, fd.get());
  char buffer[2049];
  // The child's standard output shares this descriptor's file offset, which stands after the
  // written text. Reading at explicit offset 0 gets the text without a seek.
  ssize_t got = ::pread(fd.get(), buffer, 2048, 0);
  fd.reset();
  ::unlink(out.c_str());
  if (got <= 0) return;
  std::string text(buffer, static_cast<size_t>(got));
  DebugLog("GetImageAttributes", text);
  size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  // Reads digits from pos and leaves pos on the first other character; no digit gives 0. The value
  // stops growing once it reaches 1000000000, so it cannot overflow 64 bits, and the result is
  // capped to 32 bits.
  auto number = [&]() {
    uint64_t value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      if (value < 1000000000) value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
      ++pos;
    }
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
  };
  // For "640x480" the first call stops at the "x" with 640, the "x" is skipped, and the second
  // call gives 480.
  uint32_t w = number();
  if (pos < text.size() && (text[pos] == 'x' || text[pos] == 'X')) ++pos;
  uint32_t h = number();
  if (w == 0 || h == 0) return;
  *width = w;
  *height = h;
}

void ConvertImage(const std::string& input_path, const std::string& output_path, bool colour,
                  uint32_t width, uint32_t height) {
  std::string program = FindConverterProgram("ImageBin/convert", "convert", g_path_search);
  if (program.empty()) return;
  std::vector<std::string> argv = {program, input_path};
  // ImageMagick treats WxH as a box and keeps the proportions: 120x90 turns a 400x200 image into
  // 120x60.
  if (width != 0 && height != 0) {
    argv.push_back("-resize");
    argv.push_back(std::to_string(width) + "x" + std::to_string(height));
  }
  // ImageMagick applies operations in order, so the reduction to black and white comes after the
  // resize and works on the final pixels.
  if (!colour) argv.push_back("-monochrome");
  argv.push_back(output_path);
  DebugLog("ConvertImage", platform::ArgumentLine(argv));
  Run("ConvertImage", argv, -1);
  // An animated input gives one file per frame: "out.gif.0", ... or ImageMagick's
  // "out-0.gif", ...; the first frame becomes the output and the others are removed.
  std::string dir = platform::DirectoryOf(output_path);
  std::string base = platform::BaseNameOf(output_path);
  // "out.gif" splits into "out" and ".gif", giving "out-0.gif"; a name without a dot gives
  // "out-0".
  size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  auto suffixed = [&](int n) { return output_path + "." + std::to_string(n); };
  auto dashed = [&](int n) {
    return platform::JoinPath(dir, stem + "-" + std::to_string(n) + ext);
  };
  for (int form = 0; form < 2; ++form) {
    auto frame = [&](int n) { return form == 0 ? suffixed(n) : dashed(n); };
    // Without frame 0 this naming form counts as unused, and its higher numbers are not looked
    // for.
    if (!IsFile(frame(0))) continue;
    if (!IsFile(output_path)) {
      ::rename(frame(0).c_str(), output_path.c_str());
    } else {
      ::unlink(frame(0).c_str());
    }
    // Stops at the first missing number, as frames are numbered without gaps.
    for (int n = 1; n <= 9999 && IsFile(frame(n)); ++n) ::unlink(frame(n).c_str());
  }
}
