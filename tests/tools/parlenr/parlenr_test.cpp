// The ring-tone converter: its format readers and writers, and the program run as a process.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"
#include "tools/parlenr/ringtone_formats.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The notes carry no length or octave of their own, so all three take the defaults: quarter notes
// in octave 5, which are pitches 72, 76 and 79.
const char kTune[] = "Tune:d=4,o=5,b=120:c,e,g";

// Ends in a slash, so a program name can be appended directly.
std::string BinDir() {
  return testing_support::TestBinDir() + "/";
}

// Runs a program with its standard output into a file; exit code, or -1.
int RunTo(const std::vector<std::string>& argv, const std::string& out_path, int timeout_ms) {
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  platform::SpawnOptions options;
  options.stdout_fd = fd;
  int exit_code = -1;
  bool ended = platform::RunProcess(argv, options, timeout_ms, &exit_code);
  ::close(fd);
  // When RunProcess reports failure the result is -1 whatever exit_code holds, so callers can tell
  // a run that did not end from a program that returned an error.
  return ended ? exit_code : -1;
}

TEST(ParlenrFormats, RtttlReadsSettingsAndNotes) {
  // Pitch is 12 * (octave + 1) plus the semitone, and length is the power of two dividing a whole
  // note. "4c" takes octave 6 from the defaults: 12 * 7 + 0 = 84, length 2. "d#." takes the
  // default eighth: 84 + 3 = 87, length 3. "16a5" overrides both: 12 * 6 + 9 = 81, length 4.
  auto m = parlenr::ParseRtttl("Tune:d=8,o=6,b=90:4c,d#.,p,16a5");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Tune");
  EXPECT_EQ(m->beats_per_minute, 90);
  ASSERT_EQ(m->notes.size(), 4u);
  EXPECT_EQ(m->notes[0].pitch, 84);
  EXPECT_EQ(m->notes[0].length, 2);
  EXPECT_EQ(m->notes[1].pitch, 87);
  EXPECT_TRUE(m->notes[1].dotted);
  EXPECT_EQ(m->notes[1].length, 3);
  // A rest has no pitch and is held as -1.
  EXPECT_EQ(m->notes[2].pitch, -1);
  EXPECT_EQ(m->notes[3].pitch, 81);
  EXPECT_EQ(m->notes[3].length, 4);
  // In turn: no sections at all, no notes, a length that is not a power of two, an unknown note
  // letter, and a note with characters that do not fit.
  for (const char* bad : {"no colon", "a:d=4:", "a:d=3:c", "a:d=4:x", "a:d=4:c9z"}) {
    EXPECT_FALSE(parlenr::ParseRtttl(bad)) << bad;
  }
}

TEST(ParlenrFormats, RtttlToImelodyAndBack) {
  auto m = parlenr::ParseRtttl(kTune);
  ASSERT_TRUE(m);
  std::string imy = parlenr::WriteImelody(*m);
  EXPECT_NE(imy.find("NAME:Tune\r\n"), std::string::npos);
  EXPECT_NE(imy.find("BEAT:120\r\n"), std::string::npos);
  // Each note is its letter followed by the length code, 2 for a quarter. No octave mark is
  // written, and the reader must still arrive at the same pitches.
  EXPECT_NE(imy.find("MELODY:c2e2g2\r\n"), std::string::npos) << imy;
  auto again = parlenr::ParseImelody(imy);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->notes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(again->notes[i].pitch, m->notes[i].pitch);
  EXPECT_EQ(again->beats_per_minute, 120);
  // Flats, rests, dots, volume and light commands of iMelody.
  auto other = parlenr::ParseImelody("MELODY:&b3.r2 ledon V+ (c1)@2 ledoff\r\n");
  ASSERT_TRUE(other);
  // Only &b3., r2 and c1 count as notes. The light and volume commands add none, and the group
  // repeated with @2 is taken once.
  ASSERT_EQ(other->notes.size(), 3u);
  // The & lowers b from semitone 11 to 10, on a base of 72 for a note without an octave mark: 82.
  EXPECT_EQ(other->notes[0].pitch, 12 * 6 + 10);
  EXPECT_TRUE(other->notes[0].dotted);
  EXPECT_EQ(other->notes[1].pitch, -1);
  // A file without a MELODY line is refused, and so is a length code of 9.
  EXPECT_FALSE(parlenr::ParseImelody("BEGIN:IMELODY\r\nNAME:x\r\n"));
  EXPECT_FALSE(parlenr::ParseImelody("MELODY:c9\r\n"));
}

TEST(ParlenrFormats, MidiRoundTripTakesTheFirstChannelThatPlays) {
  auto m = parlenr::ParseRtttl(kTune);
  ASSERT_TRUE(m);
  std::string midi = parlenr::WriteMidi(*m);
  auto back = parlenr::ParseMidi(midi);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->notes.size(), 3u);
  EXPECT_EQ(back->notes[0].pitch, 72);
  EXPECT_EQ(back->notes[1].pitch, 76);
  EXPECT_EQ(back->notes[2].pitch, 79);
  EXPECT_EQ(back->notes[0].length, 2);
  EXPECT_EQ(back->beats_per_minute, 120);
  // Two tracks: channel 2 starts at tick 0 (a chord, taken one note at a time), channel 1 later.
  auto track = [](const std::string& body) {
    // Puts the chunk name and the body's length, four bytes with the highest first, before the
    // events: a body of 12 bytes gets 00 00 00 0C. Bodies hold NULs, so callers must build them
    // with an explicit length.
    std::string t = "MTrk";
    uint32_t n = static_cast<uint32_t>(body.size());
    t += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return t + body;
  };
  // Format 1 with two tracks and 0x60 = 96 ticks to a quarter note.
  std::string file = std::string("MThd\0\0\0\6\0\1\0\2\0\x60", 14);
  // The first delta time is 0x10, so this track's only note starts at tick 16. It comes first in
  // the file but plays later, so it must not be chosen.
  file += track(std::string("\x10\x91\x30\x40\x60\x81\x30\x00\x00\xFF\x2F\x00", 12));
  // 0x3C starts at tick 0, 0x40 at tick 48, and both end at tick 96. The second note cuts the
  // first short: it lasts 48 ticks and is an eighth, where its own note-off would have made it a
  // quarter.
  file += track(std::string("\x00\x92\x3C\x40\x30\x92\x40\x40\x30\x82\x40\x00\x00\x82\x3C\x00"
                            "\x00\xFF\x2F\x00", 20));
  auto chosen = parlenr::ParseMidi(file);
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->notes.size(), 2u);
  EXPECT_EQ(chosen->notes[0].pitch, 0x3C);
  EXPECT_EQ(chosen->notes[0].length, 3);  // 48 ticks of 96: an eighth
  EXPECT_EQ(chosen->notes[1].pitch, 0x40);
  // The header announces a track, but none follows.
  EXPECT_FALSE(parlenr::ParseMidi(std::string("MThd\0\0\0\6\0\0\0\1\0\x60", 14)));
}

TEST(ParlenrFormats, NokiaToneHeaderAndTitle) {
  auto m = parlenr::ParseRtttl(kTune);
  ASSERT_TRUE(m);
  // The fields are packed without regard to byte borders: 001 and 0100 make seven bits, so the top
  // bit of "T", a 0, completes the byte 0010 1000, which is 28.
  std::string hex = parlenr::WriteNokiaHex(*m);
  EXPECT_EQ(hex.substr(0, 6), "024A3A");
  // Basic song (001), title length 4 (0100), then "T" = 0x54.
  EXPECT_EQ(hex.substr(6, 2), "28");
  EXPECT_EQ(hex.size() % 2, 0u);
  EXPECT_EQ(hex.substr(hex.size() - 2), "00");
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(ParlenrFormats, ConvertByExtension) {
  // The nok format can only be written, and converting a format to itself is refused.
  struct Case {
    const char* in;
    const char* out;
    bool works;
  } cases[] = {{"rtl", "imy", true}, {"rtl", "mid", true}, {"rtl", "nok", true},
               {"imy", "mid", true}, {"imy", "nok", true}, {"mid", "imy", true},
               {"mid", "nok", true}, {"rtl", "rtl", false}, {"nok", "mid", false},
               {"mid", "mid", false}};
  std::string imy = parlenr::WriteImelody(*parlenr::ParseRtttl(kTune));
  std::string mid = parlenr::WriteMidi(*parlenr::ParseRtttl(kTune));
  for (const Case& c : cases) {
    // "nok" falls through to the MIDI bytes, so its refusal comes from the extension and not from
    // unreadable content.
    std::string input = std::string(c.in) == "rtl" ? kTune : std::string(c.in) == "imy" ? imy : mid;
    EXPECT_EQ(parlenr::Convert(c.in, input, c.out).has_value(), c.works) << c.in << c.out;
  }
}

class ParlenrProgram : public ::testing::Test {
 protected:
  void SetUp() override { program_ = BinDir() + "Parlenr"; }
  int Run(const std::string& word, const std::string& in, const std::string& out) {
    return RunTo({program_, word, in, out}, dir_ / "stdout", 20000);
  }
  std::string program_;
  TempDir dir_;
  // Points the program at the test's folder, where it finds PARLEN.INI. Members are set up in the
  // order they are declared, so dir_ has to stand before home_.
  testing_support::ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

TEST_F(ParlenrProgram, RtttlToMidiReadByMidicsv) {
  WriteFile(dir_ / "a.rtl", kTune);
  ASSERT_EQ(Run("convert", dir_ / "a.rtl", dir_ / "a.mid"), 0);
  std::string csv_path = dir_ / "a.csv";
  // midicsv prints to standard output, which RunTo catches in the CSV file.
  ASSERT_EQ(RunTo({"/usr/bin/midicsv", dir_ / "a.mid"}, csv_path, 20000), 0);
  std::string csv = ReadFile(csv_path);
  // MIDI gives the tempo in microseconds per quarter note: 60,000,000 / 120 = 500,000.
  EXPECT_NE(csv.find("Tempo, 500000"), std::string::npos) << csv;
  size_t c = csv.find("Note_on_c, 0, 72,");
  size_t e = csv.find("Note_on_c, 0, 76,");
  size_t g = csv.find("Note_on_c, 0, 79,");
  ASSERT_NE(c, std::string::npos) << csv;
  ASSERT_NE(e, std::string::npos);
  ASSERT_NE(g, std::string::npos);
  EXPECT_LT(c, e);
  EXPECT_LT(e, g);
}

TEST_F(ParlenrProgram, RefusesOtherWordsAndWritesNothingOnFailure) {
  WriteFile(dir_ / "a.rtl", kTune);
  // The first argument must match the expected word in case too; with no settings file that word
  // is "convert".
  EXPECT_NE(Run("cOnvert", dir_ / "a.rtl", dir_ / "a.nok"), 0);
  EXPECT_FALSE(Exists(dir_ / "a.nok"));
  // The configured word replaces the default and is not an addition to it: "convert" is refused
  // from here on.
  WriteFile(dir_ / "PARLEN.INI", "[PARLEN]\r\nRingToneConverterWord=melodia\r\n");
  EXPECT_NE(Run("convert", dir_ / "a.rtl", dir_ / "a.nok"), 0);
  ASSERT_EQ(Run("melodia", dir_ / "a.rtl", dir_ / "a.nok"), 0);
  EXPECT_EQ(ReadFile(dir_ / "a.nok").substr(0, 6), "024A3A");
  WriteFile(dir_ / "bad.rtl", "nothing here");
  EXPECT_NE(Run("melodia", dir_ / "bad.rtl", dir_ / "bad.imy"), 0);
  EXPECT_FALSE(Exists(dir_ / "bad.imy"));
  EXPECT_NE(Run("melodia", dir_ / "missing.rtl", dir_ / "m.imy"), 0);
  EXPECT_FALSE(Exists(dir_ / "m.imy"));
}

// Seeded mutations of valid tones: the readers end on every input, in process (fast, many) and
// through the program (a few), which leaves no output when it fails.
TEST_F(ParlenrProgram, FuzzedInputsNeverHangCrashOrLeaveOutput) {
  // The fixed seed gives the same mutations on every run, so a failing round can be repeated.
  // Adding or removing a call to rng changes all the inputs after it.
  std::mt19937 rng(35);
  std::string imy = parlenr::WriteImelody(*parlenr::ParseRtttl(kTune));
  std::string mid = parlenr::WriteMidi(*parlenr::ParseRtttl("x:d=4,o=5,b=63:c,8d#,p,2g.,32a6"));
  const std::pair<std::string, std::string> seeds[] = {
      {"rtl", "Fuzz:d=8,o=6,b=140:c,d,e,f#,g.,p,16a5,32b"}, {"imy", imy}, {"mid", mid}};
  // Makes one to eight edits on its own copy: overwrite, erase, insert or cut off. The loop ends
  // once the text is empty, since rng() % s.size() would then divide by zero.
  auto mutate = [&](std::string s) {
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits && !s.empty(); ++i) {
      size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.erase(at, 1 + rng() % 4); break;
        case 2: s.insert(at, 1, static_cast<char>(rng())); break;
        default: s.resize(at); break;
      }
    }
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const auto& seed = seeds[round % 3];
    std::string input = mutate(seed.second);
    // The results are dropped, as a mutated tone may still be valid; what counts is that each call
    // returns. With three outputs for each of 3000 inputs that is 9000 conversions.
    for (const char* out : {"imy", "mid", "nok"}) (void)parlenr::Convert(seed.first, input, out);
  }
  for (int round = 0; round < 24; ++round) {
    const auto& seed = seeds[round % 3];
    std::string in = dir_ / ("f" + std::to_string(round) + "." + seed.first);
    // The output format always differs from the input's, so a run is never refused merely for
    // converting a format to itself.
    std::string out = dir_ / ("f" + std::to_string(round) + (seed.first == "imy" ? ".mid" : ".imy"));
    WriteFile(in, mutate(seed.second));
    int rc = Run("convert", in, out);
    // RunTo gives -1 when the program did not end within its 20 seconds. Codes from 128 up are
    // taken as the mark of a crash.
    ASSERT_GE(rc, 0) << "hung on round " << round;
    EXPECT_LT(rc, 128) << "crashed on round " << round;
    if (rc != 0) {
      EXPECT_FALSE(Exists(out));
    }
  }
}

}  // namespace
