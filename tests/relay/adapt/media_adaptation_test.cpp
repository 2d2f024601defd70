// Media converters and the adaptation of served files and stored MMS, with the real ImageMagick,
// sox, our converter and our MMS compiler run as programs from a program directory of links, and
// stand-in scripts for missing, hanging and failing programs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "mms/parsed_mms_file.h"
#include "platform/file_io.h"
#include "relay/adapt/adapt_test_support.h"
#include "relay/adapt/device_profiles.h"
#include "relay/adapt/media_converters.h"
#include "relay/adapt/mms_adaptation.h"
#include "relay/adapt/profile_test_server.h"
#include "relay/core/relay_core_test_support.h"
#include "runtime/data_directories.h"
#include "support/test_support.h"
#include "text/content_converters.h"

namespace {

using adapt_testing::CompileMessage;
using adapt_testing::Draw;
using adapt_testing::Identify;
using adapt_testing::Programs;
using adapt_testing::Smil;
using adapt_testing::TestPart;
using adapt_testing::UaProf;
using relay_testing::RelayHome;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Runs converters and message adaptation from input to output and judges them by the bytes,
// picture sizes and log lines that result. Media holds what the tests share: a relay home, a
// program directory and a work folder. MmsAdaptation adds Adapt, which compiles parts into a
// message, stores it, adapts it through its file handle and parses the outcome back into files. A
// changed descriptor number is the sign that a file or message was replaced. The failure tests
// remove programs or put scripts in their place, and expect the original to be served or the part
// to be dropped.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Reads with its own offset and leaves the handle's position alone, so Adapt can still check
// afterwards where the adaptation left it. A read error ends the loop like the end of the file.
std::string ReadFd(int fd) {
  std::string out;
  char buffer[8192];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// The parts of a binary MMS as the relay's parser stores them.
struct ParsedMessage {
  std::string header;
  std::string folder;
  std::vector<std::string> files;  // in header order
};

ParsedMessage Parse(const std::string& pdu, const TempDir& where) {
  ParsedMessage m;
  const std::string path = where.dir() + "P.HDR";
  // The same path serves each parse, so the parts of an earlier message have to go first.
  std::filesystem::remove_all(where.dir() + "P");
  mms::MmsPartOptions options;
  options.sync = false;
  EXPECT_TRUE(mms::ParseMMSMessageToFile(reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size(),
                                         nullptr, nullptr, nullptr, path, options));
  m.header = ReadFile(path);
  m.folder = where.dir() + "P/";
  size_t pos = 0;
  while ((pos = m.header.find("X-ZorvatMMS-Content-Location: P\\", pos)) != std::string::npos) {
    // 32 is the length of the text searched for, up to and including the backslash. The name runs
    // to the next ";" or carriage return: "photo.jpg;image/jpeg" yields photo.jpg.
    pos += 32;
    m.files.push_back(m.header.substr(pos, m.header.find_first_of(";\r", pos) - pos));
  }
  return m;
}

class Media : public ::testing::Test {
 protected:
  // Both overrides live outside the fixture and would otherwise reach into the next test.
  void TearDown() override {
    SetConverterTimeLimitForTests(0);
    SetMmsCompilerForTests("");
  }
  // The message as a file handle, as retrieval holds it.
  platform::UniqueFd Stored(const std::string& pdu) {
    WriteFile(work_.dir() + "stored.mms", pdu);
    return platform::UniqueFd(::open((work_.dir() + "stored.mms").c_str(), O_RDONLY));
  }
  platform::UniqueFd Profile(const std::string& text) {
    WriteFile(work_.dir() + "profile.xml", text);
    return platform::UniqueFd(::open((work_.dir() + "profile.xml").c_str(), O_RDONLY));
  }
  std::string Temp() const { return GetTolvexDataDirectory() + "TEMP/"; }
  // A TEMP folder that does not exist sets the error code and counts as empty, so tests can ask
  // before anything has been converted.
  size_t TempEntries() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(Temp(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  RelayHome home_;
  Programs programs_;
  TempDir work_;
};

TEST_F(Media, AudioConvertersBothWays) {
  programs_.LinkAll();
  const std::string wav = work_.dir() + "in.wav";
  ASSERT_TRUE(Draw({"-size", "1x1", "xc:white", work_.dir() + "dummy.png"}));
  int rc = -1;
  // The tone is 16 kHz stereo while narrow-band AMR is 8 kHz mono, so the conversion has to
  // resample and mix down as well as encode.
  ASSERT_TRUE(platform::RunProcess({programs_.dir() + "AudioBin/sox", "-n", "-r", "16000", "-c",
                                    "2", "-b", "16", wav, "synth", "0.5", "sine", "440"},
                                   {}, 60000, &rc));
  ASSERT_EQ(rc, 0);
  const std::string amr = work_.dir() + "out.amr";
  ConvertWAVtoAMR(wav, amr);
  // The magic takes 6 bytes and the frames 25 * 27 = 675, so the file has 681 bytes in all.
  ASSERT_EQ(ReadFile(amr).substr(0, 6), "#!AMR\n");
  // 0.5 s is 25 frames of 20 ms; MR102 frames are 27 bytes.
  EXPECT_EQ(ReadFile(amr).size(), 6u + 25 * 27);

  const std::string back = work_.dir() + "back.wav";
  ConvertAMRtoWAV(amr, back);
  const std::string info = work_.dir() + "info";
  int fd = ::open(info.c_str(), O_WRONLY | O_CREAT, 0600);
  platform::SpawnOptions options;
  // sox prints the rate on its standard output, which goes to this file so that it can be
  // compared.
  options.stdout_fd = fd;
  ASSERT_TRUE(platform::RunProcess({programs_.dir() + "AudioBin/sox", "--i", "-r", back}, options,
                                   60000, &rc));
  ::close(fd);
  EXPECT_EQ(ReadFile(info), "8000\n");

  // Without sox the converter reads the source itself.
  std::filesystem::remove(programs_.dir() + "AudioBin/sox");
  // Removing the link is not enough, as a sox elsewhere on the system could still be found; an
  // empty folder as PATH rules that out for the rest of the test.
  TempDir no_path;
  testing_support::ScopedEnv path("PATH", no_path.path());
  const std::string direct = work_.dir() + "direct.amr";
  ConvertWAVtoAMR(wav, direct);
  EXPECT_EQ(ReadFile(direct).substr(0, 6), "#!AMR\n");
  // With sox leaving an empty file, likewise.
  programs_.Script("AudioBin/sox", "for last; do :; done\n: > \"$last\"\n");
  // The script steps through its arguments to the last one, the output path, and empties that
  // file. It ends with success, so the empty output is the one sign that sox did no work.
  const std::string after_empty = work_.dir() + "after_empty.amr";
  ConvertWAVtoAMR(wav, after_empty);
  EXPECT_EQ(ReadFile(after_empty).substr(0, 6), "#!AMR\n");
  // Doing without sox is an expected path and must not show up in the log as a failed start.
  EXPECT_FALSE(Has(home_.Log(), "could not start")) << home_.Log();
}

TEST_F(Media, ImageAttributesFileSizesAndPreviewSettings) {
  programs_.Link("ImageBin/identify");
  const std::string png = work_.dir() + "a.png";
  ASSERT_TRUE(Draw({"-size", "176x208", "xc:white", png}));
  uint32_t w = 0, h = 0;
  GetImageAttributes(png, &w, &h);
  EXPECT_EQ(w, 176u);
  EXPECT_EQ(h, 208u);
  // An animation reports its first frame, not the sizes of all frames run together.
  const std::string gif = work_.dir() + "anim.gif";
  ASSERT_TRUE(Draw({"-size", "16x8", "xc:red", "xc:blue", gif}));
  GetImageAttributes(gif, &w, &h);
  EXPECT_EQ(w, 16u);
  EXPECT_EQ(h, 8u);
  // Without identify the size has to be reset to 0x0; the 16x8 of the call before must not stay in
  // the variables.
  std::filesystem::remove(programs_.dir() + "ImageBin/identify");
  GetImageAttributes(png, &w, &h);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 0u);

  EXPECT_EQ(GetFileSizeByName(png), std::filesystem::file_size(png));
  EXPECT_EQ(GetFileSizeByName(work_.dir() + "none"), 0u);
  // A directory counts as 0 bytes, like a missing file.
  EXPECT_EQ(GetFileSizeByName(work_.path()), 0u);

  // Empty, zero and non-numeric values all fall back to 80; a usable number is taken as it is.
  struct Case {
    const char* value;
    uint32_t expected;
  } cases[] = {{"", 80}, {"0", 80}, {"abc", 80}, {"120", 120}};
  for (const Case& c : cases) {
    home_.WriteTolvexIni(std::string("[TOLVEX]\r\nImagePreviewWidth=") + c.value +
                         "\r\nImagePreviewHeight=" + c.value + "\r\n");
    EXPECT_EQ(GetImagePreviewWidth(), c.expected) << c.value;
    EXPECT_EQ(GetImagePreviewHeight(), c.expected) << c.value;
  }
}

TEST_F(Media, WapContentFollowsTheProfileAndNeverDrops) {
  programs_.LinkAll();
  const std::string gif = work_.dir() + "big.gif";
  const std::string jpg = work_.dir() + "big.jpg";
  ASSERT_TRUE(Draw({"-size", "640x480", "xc:orange", gif}));
  ASSERT_TRUE(Draw({"-size", "640x480", "xc:orange", jpg}));
  // This phone shows no colour and takes WBMP and GIF, so the GIF may keep its type while the JPEG
  // has to change.
  const std::string mono = UaProf("128x128", {"image/vnd.wap.wbmp", "image/gif"},
                                  "  <prf:ColorCapable>No</prf:ColorCapable>\n");
  // The CcppAccept reading of a served file finds MmsCcppAccept first.
  struct Case {
    std::string path, type, profile, request;
    std::string new_type;  // empty: left as it was
    std::string size;      // "WxH FORMAT" of the served copy
  } cases[] = {
      {gif, "image/gif", mono, "GET /x HTTP/1.1\r\n\r\n", "image/gif", "128x96 GIF"},
      {jpg, "image/jpeg", mono, "GET /x HTTP/1.1\r\n\r\n", "image/vnd.wap.wbmp", "128x96 WBMP"},
      {jpg, "image/jpeg", "", "GET /x HTTP/1.1\r\nAccept: image/png\r\n\r\n", "image/png",
       "640x480 PNG"},
      {jpg, "image/jpeg", "", "GET /x HTTP/1.1\r\n\r\n", "", ""},
  };
  // With the profile, 640x480 must fit 128x128: the width allows 128/640 = 0.2, so the height
  // becomes 480 * 0.2 = 96. Without one, the Accept header picks the type and the size stays
  // 640x480. With neither, nothing is touched.
  for (const Case& c : cases) {
    platform::UniqueFd file(::open(c.path.c_str(), O_RDONLY));
    const int original = file.get();
    platform::UniqueFd profile;
    if (!c.profile.empty()) profile = Profile(c.profile);
    std::string type = c.type;
    // -1 stands for a phone without a profile.
    ConvertWAPContentFileForUAProf(c.request, type, c.path, file,
                                   profile.valid() ? profile.get() : -1);
    if (c.new_type.empty()) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(file.get(), original);
      continue;
    }
    EXPECT_EQ(type, c.new_type) << c.path;
    ASSERT_NE(file.get(), original);
    // The copy is already gone from the folder; it lives while the handle does.
    // WBMP has no magic number: the reader needs the extension.
    const std::string served =
        work_.dir() + "served." + c.new_type.substr(c.new_type.find_last_of("./") + 1);
    // The extension is what follows the last dot or slash of the type: "wbmp" from
    // image/vnd.wap.wbmp, "gif" from image/gif.
    WriteFile(served, ReadFd(file.get()));
    EXPECT_EQ(Identify(served), c.size) << c.new_type;
  }
  EXPECT_EQ(TempEntries(), 0u);

  // Audio: a twin type is a relabel; a conversion that cannot run leaves the file as it was.
  const std::string wav = work_.dir() + "a.wav";
  // Twelve bytes with no sound in them: a relabel succeeds because it does not look at the
  // content, and a real conversion has to fail.
  WriteFile(wav, "RIFF....WAVE");
  {
    platform::UniqueFd file(::open(wav.c_str(), O_RDONLY));
    const int original = file.get();
    std::string type = "audio/wav";
    ConvertWAPContentFileForUAProf("GET / HTTP/1.1\r\nAccept: audio/x-wav\r\n\r\n", type, wav, file,
                                   -1);
    EXPECT_EQ(type, "audio/x-wav");
    EXPECT_EQ(file.get(), original);
    // The call before changed the type in place, so it is set back for the next case.
    type = "audio/wav";
    ConvertWAPContentFileForUAProf("GET / HTTP/1.1\r\nAccept: audio/amr\r\n\r\n", type, wav, file,
                                   -1);
    EXPECT_EQ(type, "audio/wav");  // "RIFF....WAVE" is no WAV the converter can read
    EXPECT_EQ(file.get(), original);
    // The calendar types are twins in the same way, so the type changes even though the file holds
    // no calendar.
    type = "text/x-vCalendar";
    ConvertWAPContentFileForUAProf("GET / HTTP/1.1\r\nAccept: text/calendar\r\n\r\n", type, wav,
                                   file, -1);
    EXPECT_EQ(type, "text/calendar");
  }
}

TEST_F(Media, HangingConverterIsKilledAndTheFileServedAsItIs) {
  programs_.Link("ImageBin/identify");
  const std::string marker = work_.dir() + "pid";
  // The script notes its own process id and then turns into sleep by exec, which keeps that id.
  // The id in the marker is therefore the one of the process that hangs.
  programs_.Script("ImageBin/convert", "echo $$ > '" + marker + "'\nexec sleep 60\n");
  SetConverterTimeLimitForTests(500);
  const std::string gif = work_.dir() + "big.gif";
  ASSERT_TRUE(Draw({"-size", "640x480", "xc:orange", gif}));
  platform::UniqueFd file(::open(gif.c_str(), O_RDONLY));
  const int original = file.get();
  // The GIF is neither an accepted type nor small enough, so a conversion has to be tried.
  platform::UniqueFd profile = Profile(UaProf("176x208", {"image/jpeg"}));
  std::string type = "image/gif";
  const auto start = std::chrono::steady_clock::now();
  ConvertWAPContentFileForUAProf("GET / HTTP/1.1\r\n\r\n", type, gif, file, profile.get());
  // Far below the 60 seconds of the sleep, yet roomy enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(type, "image/gif");
  EXPECT_EQ(file.get(), original);
  // Proves that the script ran; had no converter been started, the checks above would hold as
  // well.
  ASSERT_TRUE(testing_support::Exists(marker));
  const pid_t child = static_cast<pid_t>(std::stol(ReadFile(marker)));
  // Signal 0 sends nothing and just asks whether the process exists. It also succeeds for an ended
  // child that nobody has waited for, so this passes once the child is both killed and reaped.
  EXPECT_TRUE(testing_support::WaitFor([&] { return ::kill(child, 0) != 0; }));
}

// One adapted message: the stored parts, the profile, and what the phone receives.
struct Adapted {
  bool replaced = false;
  ParsedMessage message;
};

class MmsAdaptation : public Media {
 protected:
  void SetUp() override { programs_.LinkAll(); }
  // Takes one message through the whole round and makes the checks that hold for every case: an
  // unreplaced message is byte for byte the compiled one, the handle stands at its start, and TEMP
  // is empty. An empty profile text means no profile.
  Adapted Adapt(const std::vector<TestPart>& parts, const std::string& profile_text) {
    Adapted out;
    const std::string pdu = CompileMessage(parts);
    EXPECT_FALSE(pdu.empty());
    platform::UniqueFd message = Stored(pdu);
    const int original = message.get();
    platform::UniqueFd profile;
    if (!profile_text.empty()) profile = Profile(profile_text);
    ConvertMMSFileForUAProf(message, profile.valid() ? profile.get() : -1);
    out.replaced = message.get() != original;
    const std::string served = ReadFd(message.get());
    if (!out.replaced) {
      EXPECT_EQ(served, pdu);
    }
    // A handle left further on would make a plain read skip the beginning of the message.
    EXPECT_EQ(::lseek(message.get(), 0, SEEK_CUR), 0);
    // The parts go to the same folder on each call, so a test has to read the files of one result
    // before it calls Adapt again.
    out.message = Parse(served, parsed_);
    EXPECT_EQ(TempEntries(), 0u);  // work files and the rebuilt message's name are gone
    return out;
  }
  // The picture is returned as bytes, so the next drawing may overwrite the file.
  std::string Gif(int w, int h) {
    const std::string path = work_.dir() + "draw.gif";
    EXPECT_TRUE(Draw({"-size", std::to_string(w) + "x" + std::to_string(h), "xc:orange", path}));
    return ReadFile(path);
  }
  std::string Jpeg(int w, int h) {
    const std::string path = work_.dir() + "draw.jpg";
    EXPECT_TRUE(Draw({"-size", std::to_string(w) + "x" + std::to_string(h), "xc:orange", path}));
    return ReadFile(path);
  }
  TempDir parsed_;
};

TEST_F(MmsAdaptation, LargeGifBecomesAFittingJpegAndTheSmilFollows) {
  // The width sets the scale: 176/640 = 0.275, and 480 * 0.275 = 132, well within the 208
  // available. Type and name change together, and the other two parts keep their places.
  const Adapted a =
      Adapt({{"photo.gif", "image/gif", Gif(640, 480)},
             {"text.txt", "text/plain", "Hello"},
             {"pres.smil", "application/smil",
              Smil({"<img src=\"photo.gif\" region=\"Image\"/><text src=\"text.txt\"/>"})}},
            UaProf("176x208", {"image/jpeg", "audio/amr"}));
  ASSERT_TRUE(a.replaced);
  ASSERT_EQ(a.message.files, (std::vector<std::string>{"photo.jpg", "text.txt", "pres.smil"}));
  EXPECT_TRUE(Has(a.message.header, "photo.jpg;image/jpeg")) << a.message.header;
  const std::string size = Identify(a.message.folder + "photo.jpg");
  EXPECT_EQ(size, "176x132 JPEG");
  const std::string smil = ReadFile(a.message.folder + "pres.smil");
  // Just the source name changes; the region attribute has to survive the rewrite.
  EXPECT_TRUE(Has(smil, "<img src=\"photo.jpg\" region=\"Image\"/>")) << smil;
  EXPECT_FALSE(Has(smil, "photo.gif"));
  EXPECT_TRUE(Has(home_.Log(), "Image photo.gif too large (640x480), resized to fit in 176x208"));
}

TEST_F(MmsAdaptation, ResizedPictureOfAnAcceptedTypeIsRebuiltUnderItsName) {
  // JPEG is accepted here, so size alone forces the rebuild, and with the type unchanged the
  // SMIL-visible name has no reason to change.
  const Adapted a =
      Adapt({{"photo.jpg", "image/jpeg", Jpeg(640, 480)}}, UaProf("176x208", {"image/jpeg"}));
  ASSERT_TRUE(a.replaced);
  ASSERT_EQ(a.message.files, (std::vector<std::string>{"photo.jpg"}));
  EXPECT_EQ(Identify(a.message.folder + "photo.jpg"), "176x132 JPEG");
}

TEST_F(MmsAdaptation, AnimationBecomesItsFirstFrame) {
  const std::string gif = work_.dir() + "anim.gif";
  ASSERT_TRUE(Draw({"-size", "640x480", "xc:red", "xc:blue", "xc:green", gif}));
  const Adapted a =
      Adapt({{"anim.gif", "image/gif", ReadFile(gif)}}, UaProf("176x208", {"image/gif"}));
  ASSERT_TRUE(a.replaced);
  ASSERT_EQ(a.message.files, (std::vector<std::string>{"anim.gif"}));
  // One frame, of the screen's size.
  EXPECT_EQ(Identify(a.message.folder + "anim.gif", true), "176x132;");
  // Read the same way, the source lists three sizes, so the single one above means that frames
  // were removed and not that the listing stops early.
  EXPECT_EQ(Identify(gif, true), "640x480;640x480;640x480;");
}

TEST_F(MmsAdaptation, DropsRenamesAndTheSizeLimit) {
  const std::string name25 = "a_very_long_picture_n.jpg";
  // The case depends on the length of this name, so an edit that shortens it fails here first.
  ASSERT_EQ(name25.size(), 25u);
  // An unaccepted video goes with its SMIL element; a long name is shortened by its place.
  const Adapted a =
      Adapt({{"text.txt", "text/plain", "Hi"},
             {"clip.3gp", "video/3gpp", std::string(500, 'v')},
             {name25, "image/jpeg", Jpeg(40, 30)},
             {"pres.smil", "application/smil",
              Smil({"<text src=\"text.txt\"/>", "<video src=\"clip.3gp\" region=\"Image\"></video>",
                    "<img src=\"" + name25 + "\"/>"})}},
            UaProf("176x208", {"image/jpeg", "application/smil"}));
  ASSERT_TRUE(a.replaced);
  // The number in att3 is the part's place in the stored message, with the dropped clip counted:
  // text 1, clip 2, picture 3.
  EXPECT_EQ(a.message.files, (std::vector<std::string>{"text.txt", "att3.jpg", "pres.smil"}));
  const std::string smil = ReadFile(a.message.folder + "pres.smil");
  EXPECT_FALSE(Has(smil, "clip.3gp")) << smil;
  EXPECT_FALSE(Has(smil, "<video")) << smil;
  EXPECT_TRUE(Has(smil, "<img src=\"att3.jpg\"/>")) << smil;
  EXPECT_TRUE(
      Has(home_.Log(), "(16) Content type video/3gpp not supported, file clip.3gp not sent"));
  EXPECT_TRUE(Has(home_.Log(), "Content Filename " + name25 + " truncated to att3.jpg"));

  // With an empty accept list the video stays.
  const Adapted all = Adapt({{"clip.3gp", "video/3gpp", "v"}}, UaProf("176x208", {}));
  // The profile's accept list is there but has no entries, which accepts any type. Nothing else
  // needs changing, so the original handle stays.
  EXPECT_FALSE(all.replaced);

  // A message too large for the phone becomes one notice with both sizes.
  const Adapted big =
      Adapt({{"text.txt", "text/plain", std::string(60000, 't')},
             {"pres.smil", "application/smil", Smil({"<text src=\"text.txt\"/>"})}},
            UaProf("176x208", {}, "<prf:MmsMaxMessageSize>30000</prf:MmsMaxMessageSize>"));
  // The text alone is twice the 30000 bytes allowed and there is no picture to shrink.
  ASSERT_TRUE(big.replaced);
  // The notice takes the place of all parts, the SMIL included.
  ASSERT_EQ(big.message.files, (std::vector<std::string>{"TooBig.txt"}));
  const std::string notice = ReadFile(big.message.folder + "TooBig.txt");
  EXPECT_EQ(notice.substr(0, 50), "The content received is too large for this device.");
  EXPECT_TRUE(Has(notice, "exceeds maximum message size of 30000 bytes for device.")) << notice;
  // Headers and SMIL add to the 60000 bytes of text, so just the leading digits of the size are
  // compared.
  EXPECT_TRUE(Has(notice, "Message size of 60")) << notice;
}

TEST_F(MmsAdaptation, StoredMessageKeptWhenNothingChangesOrTheCompilerIsMissing) {
  // No profile, short names: byte for byte.
  const std::vector<TestPart> parts = {{"photo.gif", "image/gif", Gif(640, 480)},
                                       {"text.txt", "text/plain", "Hello"}};
  // The GIF is far wider than a phone's screen, but without a profile there is no limit to hold it
  // to.
  EXPECT_FALSE(Adapt(parts, "").replaced);
  // A rebuild that cannot happen serves the stored message.
  SetMmsCompilerForTests(work_.dir() + "no-such-compiler");
  // These parts and this profile call for a JPEG, so an unreplaced message shows the fallback and
  // not a lack of work. The message itself is still compiled by CompileMessage while the override
  // is set.
  EXPECT_FALSE(Adapt(parts, UaProf("176x208", {"image/jpeg"})).replaced);
  EXPECT_TRUE(Has(home_.Log(), "The MMS compiler is missing; the stored message is sent"));
  // A compiler that fails leaves no message either.
  programs_.Script("bad-compiler", "exit 3\n");
  SetMmsCompilerForTests(programs_.dir() + "bad-compiler");
  EXPECT_FALSE(Adapt(parts, UaProf("176x208", {"image/jpeg"})).replaced);
}

TEST_F(MmsAdaptation, AudioRelabelsConversionsAndDrops) {
  int rc = -1;
  const std::string wav_path = work_.dir() + "s.wav";
  ASSERT_TRUE(platform::RunProcess({programs_.dir() + "AudioBin/sox", "-n", "-r", "8000", "-c", "1",
                                    "-b", "16", wav_path, "synth", "0.2", "sine", "440"},
                                   {}, 60000, &rc));
  const std::string wav = ReadFile(wav_path);
  // The 1x1 screen plays no part, as the message has no picture.
  const Adapted twin = Adapt({{"s.wav", "audio/wav", wav}}, UaProf("1x1", {"audio/x-wav"}));
  // Unlike a served file, whose type is handed back beside it, a part's type is written inside the
  // message, so even a relabel needs a rebuild.
  ASSERT_TRUE(twin.replaced);
  EXPECT_TRUE(Has(twin.message.header, "s.wav;audio/x-wav")) << twin.message.header;
  const Adapted amr = Adapt({{"s.wav", "audio/wav", wav}}, UaProf("1x1", {"audio/amr"}));
  ASSERT_TRUE(amr.replaced);
  ASSERT_EQ(amr.message.files, (std::vector<std::string>{"s.amr"}));
  EXPECT_EQ(ReadFile(amr.message.folder + "s.amr").substr(0, 6), "#!AMR\n");
  // The encoder is taken away here and PATH emptied below, so the WAV cannot become AMR.
  std::filesystem::remove(programs_.dir() + "AudioBin/converter");
  TempDir no_path;
  testing_support::ScopedEnv path("PATH", no_path.path());
  // In a message the part that cannot be converted is dropped, where a served file would go out as
  // it was. The text part leaves something to send.
  const Adapted dropped = Adapt({{"s.wav", "audio/wav", wav}, {"t.txt", "text/plain", "x"}},
                                UaProf("1x1", {"audio/amr"}));
  EXPECT_EQ(dropped.message.files, (std::vector<std::string>{"t.txt"}));
  EXPECT_TRUE(Has(home_.Log(), "(5) Content type audio/wav not supported, file s.wav not sent"));
}

}  // namespace
