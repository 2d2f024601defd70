// The outside converters: the ring-tone converter and ImageMagick run as real processes from a
// program directory of links, and stand-in scripts for the odd cases (empty output, hangs,
// per-frame names, error texts).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/test_support.h"
#include "text/content_converters.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// The trailing slash lets callers append relative names such as "ImageBin/convert" directly.
std::string BinDir() {
  return testing_support::TestBinDir() + "/";
}

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Counts the direct entries of dir, subdirectories included. The error code turns a missing
// directory into 0 instead of an exception, so a result of 0 does not tell an empty directory from
// an absent one.
size_t FilesIn(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// A data root and a program directory (whose name holds a blank) for each test.
class Converters : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates "with blank" and ImageBin in one call, but puts no tool there: each test adds links
    // or scripts as it needs them.
    std::filesystem::create_directories(programs_ + "ImageBin");
  }
  // Runs even when a failed ASSERT ends a test early, so the short limit of the hanging test does
  // not carry over to the next one.
  void TearDown() override { SetConverterTimeLimitForTests(0); }
  // Both filesystem calls throw on failure, so a missing ImageMagick tool fails the test at once.
  // The tools are linked by their canonical path, which resolves links that BinDir itself may
  // hold.
  void LinkReal() {
    std::filesystem::create_symlink(BinDir() + "Parlenr", programs_ + "Parlenr");
    for (const char* tool : {"identify", "convert"}) {
      std::filesystem::create_symlink(std::filesystem::canonical(BinDir() + "ImageBin/" + tool),
                                      programs_ + "ImageBin/" + tool);
    }
  }
  // Draws an image with the real ImageMagick.
  void Draw(const std::vector<std::string>& args) {
    // Starts the tool directly rather than through ConvertImage, so the input images do not depend
    // on the code under test. A failed ASSERT below ends only Draw; the calling test goes on.
    std::vector<std::string> argv = {std::filesystem::canonical(BinDir() + "ImageBin/convert")};
    argv.insert(argv.end(), args.begin(), args.end());
    int rc = -1;
    ASSERT_TRUE(platform::RunProcess(argv, {}, 30000, &rc));
    ASSERT_EQ(rc, 0);
  }
  std::string Temp() const { return home_.dir() + "TEMP/"; }

  // The order of these members matters: programs_ is built from install_, and the two variables
  // from home_ and programs_. Destruction runs the other way, so the variables go before the
  // directories they name.
  TempDir home_;
  TempDir install_;
  std::string programs_ = install_.dir() + "with blank/";
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR", programs_};
};

// Parlenr is absent from the program directory here. That TEMP does not exist afterwards shows
// that the lookup fails before any working file is made.
TEST_F(Converters, RingToneWithoutConverterLeavesDataAndCreatesNothing) {
  std::string data = "Tune:d=4,o=5,b=120:c,e,g";
  EXPECT_FALSE(ConvertRingTone(data, kRingToneRtttl, kRingToneNokia));
  EXPECT_EQ(data, "Tune:d=4,o=5,b=120:c,e,g");
  EXPECT_FALSE(Exists(Temp()));
}

TEST_F(Converters, RingToneThroughTheConverter) {
  LinkReal();
  std::string data = "Tune:d=4,o=5,b=120:c,e,g";
  ASSERT_TRUE(ConvertRingTone(data, kRingToneRtttl, kRingToneNokia));
  EXPECT_EQ(data.substr(0, 6), "024A3A");
  // ConvertRingTone replaces its argument in place, so the second conversion needs a fresh copy of
  // the tune.
  std::string midi = "Tune:d=4,o=5,b=120:c,e,g";
  ASSERT_TRUE(ConvertRingTone(midi, kRingToneRtttl, kRingToneMidi));
  // "MThd" is the tag that opens every Standard MIDI file.
  EXPECT_EQ(midi.substr(0, 4), "MThd");
  std::string bad = "not a tone";
  EXPECT_FALSE(ConvertRingTone(bad, kRingToneRtttl, kRingToneImelody));
  EXPECT_EQ(bad, "not a tone");
  // Checked after two successes and one failure: working files must go on either path.
  EXPECT_EQ(FilesIn(Temp()), 0u);
}

TEST_F(Converters, EmptyOutputIsAnEmptyResult) {
  // The word and the two paths arrive as arguments; the output file exists already.
  WriteScript(programs_ + "Parlenr",
              "[ \"$1\" = convert ] && [ -f \"$2\" ] && [ -f \"$3\" ] || exit 3\n"
              "case \"$2\" in *.imy) ;; *) exit 4;; esac\ncase \"$3\" in *.mid) exit 0;; esac\n"
              "exit 5\n");
  std::string data = "MELODY:c2\r\n";
  ASSERT_TRUE(ConvertRingTone(data, kRingToneImelody, kRingToneMidi));
  // The script exits with 0 without writing, so the result is the empty output file and not the
  // old melody. Success is judged apart from the size of the output.
  EXPECT_EQ(data.size(), 0u);
  EXPECT_EQ(FilesIn(Temp()), 0u);
}

TEST_F(Converters, HangingConverterIsKilledWithItsGroup) {
  std::string marker = install_.dir() + "child.pid";
  // The shell starts a child, notes its process id and then waits, so killing the shell alone
  // would leave the sleep running for up to 60 seconds.
  WriteScript(programs_ + "Parlenr", "sleep 60 &\necho $! > '" + marker + "'\nwait\n");
  SetConverterTimeLimitForTests(300);
  std::string data = "Tune:d=4,o=5,b=120:c";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ConvertRingTone(data, kRingToneRtttl, kRingToneNokia));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(data, "Tune:d=4,o=5,b=120:c");
  EXPECT_EQ(FilesIn(Temp()), 0u);
  ASSERT_TRUE(testing_support::WaitFor([&] { return !ReadFile(marker).empty(); }));
  pid_t child = static_cast<pid_t>(std::stol(ReadFile(marker)));
  // Signal 0 sends nothing and only asks whether the process exists. A killed child still counts
  // until it is reaped, hence the wait instead of a single check.
  EXPECT_TRUE(testing_support::WaitFor([&] { return ::kill(child, 0) != 0; }));
}

TEST_F(Converters, ImageSizesFromIdentify) {
  LinkReal();
  std::string image = home_.dir() + "a.png";
  Draw({"-size", "176x144", "xc:white", image});
  uint32_t w = 1, h = 1;
  GetImageAttributes(image, &w, &h);
  EXPECT_EQ(w, 176u);
  EXPECT_EQ(h, 144u);
  // w and h still hold 176 and 144 here, so the zeros below prove that a failure overwrites the
  // old values.
  WriteFile(home_.dir() + "junk.png", "no image");
  GetImageAttributes(home_.dir() + "junk.png", &w, &h);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);
  // A TEMP directory left in the data root would count as a third entry.
  EXPECT_EQ(FilesIn(home_.path()), 2u);  // the two images, no working file
}

// Leading blanks and a capital X are accepted, and of several sizes the first counts. One zero
// side, as in "0x144", makes both results 0.
TEST_F(Converters, ImageSizeTextsOfTheTool) {
  struct Case {
    const char* output;
    uint32_t width, height;
  } cases[] = {{"176x144", 176, 144}, {"  8X16\n", 8, 16}, {"0x144", 0, 0},
               {"identify: improper image header", 0, 0}, {"", 0, 0},
               {"72x14 72x14 72x14", 72, 14}};
  for (const Case& c : cases) {
    // The text stands between single quotes in the script, so a case must not contain one itself.
    WriteScript(programs_ + "ImageBin/identify",
                std::string("printf '%s' '") + c.output + "'\n");
    uint32_t w = 9, h = 9;
    GetImageAttributes("/nonexistent.png", &w, &h);
    EXPECT_EQ(w, c.width) << c.output;
    EXPECT_EQ(h, c.height) << c.output;
  }
}

TEST_F(Converters, AnimatedGifKeepsTheFirstFrame) {
  LinkReal();
  std::string gif = home_.dir() + "in.gif";
  // Two canvases written to one GIF become two frames.
  Draw({"-size", "16x8", "xc:red", "xc:blue", gif});
  std::string out = home_.dir() + "out.gif";
  ConvertImage(gif, out, true, 0, 0);
  EXPECT_TRUE(Exists(out));
  EXPECT_FALSE(Exists(home_.dir() + "out-0.gif"));
  EXPECT_FALSE(Exists(home_.dir() + "out-1.gif"));
  EXPECT_EQ(FilesIn(home_.path()), 2u);
  // The OTA bitmap coder: 4 header bytes and 2 bytes a row of 16 pixels.
  ConvertImage(gif, home_.dir() + "out.otb", false, 0, 0);
  EXPECT_EQ(ReadFile(home_.dir() + "out.otb").size(), 4u + 2 * 8);
}

TEST_F(Converters, PerFrameNamesAndTheResizeOption) {
  std::string args = install_.dir() + "args";
  WriteScript(programs_ + "ImageBin/convert",
              "echo \"$@\" > '" + args + "'\n"
              "for last; do :; done\n"
              "echo 0 > \"$last.0\"; echo 1 > \"$last.1\"; echo 2 > \"$last.2\"\n");
  std::string out = home_.dir() + "out.gif";
  ConvertImage("in.gif", out, true, 0, 0);
  EXPECT_EQ(ReadFile(out), "0\n");
  EXPECT_FALSE(Exists(out + ".0"));
  EXPECT_FALSE(Exists(out + ".1"));
  EXPECT_FALSE(Exists(out + ".2"));
  EXPECT_EQ(ReadFile(args), "in.gif " + out + "\n");
  ::unlink(out.c_str());
  // A height without a width adds no -resize; the option appears below, where both are nonzero.
  ConvertImage("in.gif", out, true, 0, 40);
  EXPECT_EQ(ReadFile(args), "in.gif " + out + "\n");
  ::unlink(out.c_str());
  ConvertImage("in.gif", out, false, 32, 40);
  EXPECT_EQ(ReadFile(args), "in.gif -resize 32x40 -monochrome " + out + "\n");
}

TEST_F(Converters, ProgramsBesideTheProgramsElseOnPath) {
  TempDir path_dir;
  ScopedEnv path("PATH", "relative:" + path_dir.path());
  WriteScript(path_dir.dir() + "identify", "exit 0\n");
  WriteScript(path_dir.dir() + "plain", "exit 0\n");
  ::chmod((path_dir.dir() + "plain").c_str(), 0644);
  EXPECT_EQ(FindConverterProgram("ImageBin/identify", "identify", false), "");
  EXPECT_EQ(FindConverterProgram("ImageBin/identify", "identify", true), path_dir.dir() + "identify");
  EXPECT_EQ(FindConverterProgram("ImageBin/plain", "plain", true), "");  // not executable
  // path_dir still holds an identify, so this shows that the program directory wins over PATH.
  WriteScript(programs_ + "ImageBin/identify", "exit 0\n");
  EXPECT_EQ(FindConverterProgram("ImageBin/identify", "identify", true),
            programs_ + "ImageBin/identify");
  // The gateway's image routines keep to the program directory unless told otherwise.
  std::filesystem::remove(programs_ + "ImageBin/identify");
  WriteScript(path_dir.dir() + "identify", "printf 12x34\n");
  uint32_t w = 1, h = 1;
  GetImageAttributes("x.png", &w, &h);
  EXPECT_EQ(w, 0u);
  SetConverterPathSearch(true);
  GetImageAttributes("x.png", &w, &h);
  // TearDown does not reset this switch, so it has to be turned off here or later tests would
  // search PATH too.
  SetConverterPathSearch(false);
  EXPECT_EQ(w, 12u);
  EXPECT_EQ(h, 34u);
}

}  // namespace
