// Ring tone and picture message submissions through the real web listener, with the real
// converter and ImageMagick linked into the installation directory (stand-in scripts for a
// converter that hangs or writes a fixed tone).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gateway/web/content_submissions.h"
#include "gateway/web/submission_context.h"
#include "gateway/web/web_server_test_support.h"
#include "platform/process.h"
#include "support/gateway_process.h"
#include "text/content_converters.h"
#include "support/test_support.h"

namespace {

using namespace web_server_testing;

// A tone in RTTTL text form. Its name and its quarter notes come back in the EMS test as NAME:Tune
// and c2e2g2, where iMelody writes a quarter as 2.
constexpr char kTune[] = "Tune:d=4,o=5,b=120:c,e,g";

// Returns the value of one line of a queue file. The search includes the preceding CRLF, so only a
// whole key at a line start matches and the very first line is never found. An absent key gives a
// marker text, which keeps it apart from a key with an empty value.
std::string Value(const std::string& text, const std::string& key) {
  size_t at = text.find("\r\n" + key + "=");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 3;
  // On a last line without CRLF, find returns npos and the length becomes huge, so substr takes
  // the rest of the text.
  return text.substr(at, text.find("\r\n", at) - at);
}

// Encodes everything but letters and digits, so a colon becomes %3A. The unsigned char matters:
// isalnum is undefined for negative values, which bytes from 0x80 up could otherwise be.
std::string UrlEncoded(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

// Writes upper-case digits, high half first, because the results are compared as text with the
// lines of the queue files.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string BinDir() {
  return testing_support::TestBinDir() + "/";
}

// Fixture that starts without converter or image tools; each test installs those it needs, which
// lets one test try the case with no converter. Submit sends a request and returns the queue files
// it produced.
class ContentSubmission : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    std::filesystem::create_directories(Prog() + "ImageBin");
  }
  void TearDown() override {
    // One test shortens this limit to 300; the call here runs after each test, so that value does
    // not reach the next one.
    SetConverterTimeLimitForTests(0);
    WebServerTest::TearDown();
  }
  std::string Prog() const { return Home() + "prog/"; }
  void LinkConverter() {
    std::filesystem::create_symlink(BinDir() + "Parlenr", Prog() + "Parlenr");
  }
  void LinkImageTools() {
    for (const char* tool : {"identify", "convert"}) {
      // Resolving the path first makes the link point at the real file, and canonical throws when
      // the tool does not exist instead of leaving a dangling link behind.
      std::filesystem::create_symlink(std::filesystem::canonical(BinDir() + "ImageBin/" + tool),
                                      Prog() + "ImageBin/" + tool);
    }
  }
  // Use this in place of LinkConverter, not after it: opening a symbolic link for writing reaches
  // the file it points to. The body gets the converter's arguments, of which $3 is the output
  // file.
  void FakeConverter(const std::string& body) {
    WriteFile(Prog() + "Parlenr", "#!/bin/sh\n" + body);
    ::chmod((Prog() + "Parlenr").c_str(), 0755);
  }
  // A picture drawn by ImageMagick: width x height, black and white stripes.
  std::string Picture(int width, int height, const char* format = "png") {
    // ImageMagick picks the output format from the file extension, so the format argument decides
    // whether PNG or GIF data comes back.
    std::string path = Home() + "drawn." + format;
    std::vector<std::string> argv = {std::filesystem::canonical(BinDir() + "ImageBin/convert"),
                                     "-size", std::to_string(width) + "x" + std::to_string(height),
                                     "pattern:vertical", path};
    int rc = -1;
    // EXPECT is used because ASSERT contains a plain return and does not compile in a function
    // that returns a value.
    EXPECT_TRUE(platform::RunProcess(argv, {}, 30000, &rc));
    EXPECT_EQ(rc, 0);
    std::string data = ReadFile(path);
    std::filesystem::remove(path);
    return data;
  }
  // Submits and returns the queue files it made, in name order.
  std::vector<std::string> Submit(const std::string& query, HttpReply* reply_out = nullptr) {
    Client client(port_);
    HttpReply reply = client.Get("/?PhoneNumber=447700900001&" + query, "", false);
    if (reply_out) *reply_out = reply;
    std::vector<std::string> files;
    // Reading in name order gives the parts of a segmented message in sequence, which the tests
    // rely on. Deleting each file after reading keeps it out of the result of the next call.
    for (const std::string& name : FilesBelow(QueueDir(), ".req")) {
      files.push_back(ReadFile(QueueDir() + name));
      std::filesystem::remove(QueueDir() + name);
    }
    return files;
  }
  // No relay of another test program's instance is seen as running.
  testing_support::ScopedEnv instance_{"ZORVAT_INSTANCE", testing_support::TestInstance("content")};
};

TEST_F(ContentSubmission, NokiaRingToneIsOneBinaryMessageOnItsPort) {
  LinkConverter();
  for (const char* out : {"Nokia", "Nokia2", "nokia"}) {
    HttpReply reply;
    std::vector<std::string> files =
        Submit("RingToneDataText=" + UrlEncoded(kTune) + "&RingToneOut=" + out, &reply);
    EXPECT_EQ(reply.status, 200) << out;
    ASSERT_EQ(files.size(), 1u) << out;
    // The first 06 counts the bytes that follow. Then come element 05, for 16-bit port addressing,
    // its length 04, and port 1581 twice, as destination and as source.
    EXPECT_EQ(Value(files[0], "UDH"), "06050415811581");
    EXPECT_EQ(Value(files[0], "Data").substr(0, 6), "024A3A");
    EXPECT_EQ(Value(files[0], "dcs"), "F5");
    EXPECT_EQ(Value(files[0], "pid"), "00");
    EXPECT_EQ(Value(files[0], "Binary"), "1");
    EXPECT_EQ(Value(files[0], "PhoneNumber"), "447700900001");
  }
  // The same tone as SCKL text.
  std::vector<std::string> files =
      Submit("RingToneDataText=" + UrlEncoded(kTune) + "&RingToneOut=NokiaSCKL");
  ASSERT_EQ(files.size(), 1u);
  std::string data = Value(files[0], "Data");
  // In this form the port stands in the text itself, followed by a blank and the same tone digits
  // as above. That is why there is neither a UDH nor a Binary line.
  EXPECT_EQ(data.substr(0, 17), "//SCKL1581 024A3A");
  EXPECT_EQ(Value(files[0], "Binary"), "<absent>");
  EXPECT_EQ(Value(files[0], "UDH"), "<absent>");
  // The files exchanged with the converter must be gone after successful submissions too.
  EXPECT_EQ(FilesBelow(Home() + "TEMP/", ""), std::vector<std::string>{});
}

TEST_F(ContentSubmission, LongNokiaTonesAreSegmentedAndCapped) {
  // A converter that answers with a tone of 300 bytes, then one of 140 (SCKL: 280 digits).
  std::string tone(600, 'A');
  // The script writes 600 hexadecimal digits, standing for 300 bytes, to its third argument;
  // printf adds no line end that would spoil the count.
  FakeConverter("printf '" + tone + "' > \"$3\"\n");
  std::vector<std::string> files =
      Submit("RingToneDataText=" + UrlEncoded(kTune) + "&RingToneOut=Nokia");
  ASSERT_EQ(files.size(), 3u);
  std::vector<size_t> sizes;
  for (const std::string& f : files) sizes.push_back(Value(f, "Data").size() / 2);
  // A message holds 140 bytes and the header below takes 12, which leaves 128 per part: 300 = 128
  // + 128 + 44.
  EXPECT_EQ(sizes, (std::vector<size_t>{128, 128, 44}));
  std::string udh = Value(files[0], "UDH");
  // 0B counts the 11 bytes after it: six for the ports and five for the concatenation element 00
  // 03. The next two digits are the reference, which may have any value and is skipped; 0301 means
  // part 1 of 3.
  EXPECT_EQ(udh.substr(0, 18), "0B0504158115810003");
  EXPECT_EQ(udh.substr(20), "0301");
  // The parts must share the reference, or a phone could not join them, so only the part number
  // differs.
  EXPECT_EQ(Value(files[2], "UDH"), udh.substr(0, 20) + "0303");

  files = Submit("RingToneDataText=" + UrlEncoded(kTune) + "&RingToneOut=NokiaSCKL");
  ASSERT_EQ(files.size(), 6u);  // (600 + 119) / 118
  EXPECT_EQ(Value(files[0], "Data").substr(0, 14), "//SCKL15811581");
  // Two reference digits are skipped, then 06 is the number of parts and 01 the part. This makes a
  // prefix of 14 + 2 + 5 = 21 characters before 118 digits of tone; the sixth part holds the last
  // 10 digits.
  EXPECT_EQ(Value(files[0], "Data").substr(16, 5), "0601 ");
  EXPECT_EQ(Value(files[0], "Data").size(), 21u + 118);

  Settings().max_ring_tone_fragment_count = 2;
  HttpReply reply;
  files = Submit("RingToneDataText=" + UrlEncoded(kTune) + "&RingToneOut=Nokia", &reply);
  // Three parts are needed and two allowed. The tone is refused as a whole, and nothing is queued
  // for the parts that would have fitted.
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Ringtone is too large for selected output format"),
            std::string::npos);
}

TEST_F(ContentSubmission, EmsRingToneDropsTheDefaultBeat) {
  LinkConverter();
  std::vector<std::string> files =
      Submit("RingToneDataText=" + UrlEncoded(kTune) + "&RingToneOut=EMS");
  ASSERT_EQ(files.size(), 1u);
  std::string udh = Value(files[0], "UDH");
  // There is no BEAT line, although the tone names b=120: that is the iMelody default and leaving
  // it out saves space.
  std::string imy = "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Tune\r\nMELODY:"
                    "c2e2g2\r\nEND:IMELODY\r\n";
  char head[16];
  // The melody is 84 bytes. Its element adds a position byte, 85 or 55 hexadecimal, and the header
  // also counts the element's identifier and length, 87 or 57, so the text begins with 570C5500.
  std::snprintf(head, sizeof head, "%02X0C%02X00", static_cast<unsigned>(imy.size() + 3),
                static_cast<unsigned>(imy.size() + 1));
  EXPECT_EQ(udh, head + Hex(imy));
  EXPECT_EQ(Value(files[0], "Binary"), "1");
  // EMSShort: only "MELODY:" and the notes.
  files = Submit("RingToneDataText=" + UrlEncoded(kTune) + "&RingToneOut=EMSShort");
  ASSERT_EQ(files.size(), 1u);
  // The same sums for the 13 bytes of MELODY:c2e2g2: 14 is 0E and 16 is 10 hexadecimal.
  EXPECT_EQ(Value(files[0], "UDH"), "100C0E00" + Hex("MELODY:c2e2g2"));
}

TEST_F(ContentSubmission, LongEmsMelodiesAreSegmentedUpToTheLimit) {
  LinkConverter();
  std::string notes;
  for (int i = 0; i < 200; ++i) notes += i ? ",d" : "d";  // 400 melody characters
  std::string tone = std::string("Long:d=4,o=5,b=100:") + notes;
  HttpReply reply;
  std::vector<std::string> files =
      Submit("RingToneDataText=" + UrlEncoded(tone) + "&RingToneOut=EMS", &reply);
  // The limit in force at first is below the seven parts this tone needs, so it is refused; once
  // the limit is seven, the same tone passes.
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Ringtone is too large for selected output format"),
            std::string::npos);
  Settings().max_ring_tone_fragment_count = 7;
  files = Submit("RingToneDataText=" + UrlEncoded(tone) + "&RingToneOut=EMS");
  ASSERT_EQ(files.size(), 7u);
  std::string first = Value(files[0], "UDH");
  EXPECT_EQ(first.substr(2, 4), "0003");
  EXPECT_EQ(first.substr(8, 4), "0701");
  // Only the first part has this extra element 13, whose single byte 07 equals the number of
  // parts, ahead of the melody element 0C. In the last part 0C follows the part number directly.
  EXPECT_EQ(first.substr(12, 6), "130107");
  EXPECT_EQ(first.substr(18, 2), "0C");
  std::string last = Value(files[6], "UDH");
  EXPECT_EQ(last.substr(8, 4), "0707");
  EXPECT_EQ(last.substr(12, 2), "0C");
  // Continuation segments keep no NAME or BEAT line.
  EXPECT_EQ(last.find(Hex("NAME:")), std::string::npos);
  // 280 digits are 140 bytes, all that one message can carry; the melody travels entirely in the
  // header.
  for (const std::string& f : files) EXPECT_LE(Value(f, "UDH").size(), 280u);
}

TEST_F(ContentSubmission, RingToneInputFormsAndRefusals) {
  HttpReply reply;
  // No converter installed.
  std::vector<std::string> files =
      Submit("RingToneDataText=" + UrlEncoded(kTune) + "&RingToneOut=Nokia", &reply);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(reply.status, 400);
  // A missing converter gives a different page from unreadable data, which is refused as Invalid
  // Ring Tone Data just below.
  EXPECT_NE(reply.body.find("Ringtone conversion failed"), std::string::npos);
  LinkConverter();
  files = Submit("RingToneDataText=just%20words&RingToneOut=Nokia", &reply);
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Invalid Ring Tone Data"), std::string::npos);
  EXPECT_NE(reply.body.find("Error:  Unable to determine format of ring tone data"),
            std::string::npos);
  // MIDI as hexadecimal text, made by the converter itself.
  WriteFile(Home() + "t.rtl", kTune);
  int rc = -1;
  ASSERT_TRUE(platform::RunProcess({Prog() + "Parlenr", "convert", Home() + "t.rtl", Home() + "t.mid"},
                                   {}, 20000, &rc));
  ASSERT_EQ(rc, 0);
  std::string midi_hex = Hex(ReadFile(Home() + "t.mid"));
  // These digits spell MThd, the start of a MIDI file. The check makes sure the submission below
  // really tests MIDI input and not a failed conversion.
  ASSERT_EQ(midi_hex.substr(0, 8), "4D546864");
  files = Submit("RingToneDataText=" + midi_hex + "&RingToneOut=Nokia", &reply);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Value(files[0], "Data").substr(0, 6), "024A3A");
  // An upload name that leaves the upload directory reads and deletes nothing.
  std::string ini = ReadFile(Home() + "PARLEN.INI");
  files = Submit("RingToneDataFile=..%2FPARLEN.INI&RingToneOut=Nokia", &reply);
  EXPECT_TRUE(files.empty());
  EXPECT_NE(reply.body.find("Invalid Ring Tone Data"), std::string::npos);
  EXPECT_EQ(ReadFile(Home() + "PARLEN.INI"), ini);
  files = Submit("RingToneDataFile=PARLEN.INI&RingToneOut=Nokia", &reply);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(ReadFile(Home() + "PARLEN.INI"), ini);
  // A URL of this machine is not fetched.
  files = Submit("RingToneDataURL=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port_) +
                     "%2Ft.rtl&RingToneOut=Nokia",
                 &reply);
  EXPECT_NE(reply.body.find("Invalid Ring Tone Data"), std::string::npos);
  files = Submit("RingToneDataURL=localhost%2Ft.rtl&RingToneOut=Nokia", &reply);
  EXPECT_NE(reply.body.find("Invalid Ring Tone Data"), std::string::npos);
}

TEST_F(ContentSubmission, HangingConverterGivesTheConversionFailedPage) {
  FakeConverter("sleep 60\n");
  // The script sleeps for 60 seconds, so the reply comes early only because the converter is cut
  // off at this limit.
  SetConverterTimeLimitForTests(300);
  HttpReply reply;
  std::vector<std::string> files =
      Submit("RingToneDataText=" + UrlEncoded(kTune) + "&RingToneOut=Nokia", &reply);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Ringtone conversion failed"), std::string::npos);
  // The input file written for the converter must be removed even when the converter never
  // finishes.
  EXPECT_EQ(FilesBelow(Home() + "TEMP/", ""), std::vector<std::string>{});
}

TEST_F(ContentSubmission, MidiAndMmsOutputsGoToTheMmsSubmission) {
  // Without the relay the MMS submission refuses; the converted file never stays behind.
  LinkConverter();
  LinkImageTools();
  HttpReply reply;
  // A missing format, an unknown one and MIDI all take the MMS path. Nok shows that the beginning
  // of a known format name does not select that format.
  for (const char* out : {"", "&RingToneOut=Nok", "&RingToneOut=MIDI"}) {
    EXPECT_TRUE(Submit("RingToneDataText=" + UrlEncoded(kTune) + out, &reply).empty()) << out;
    EXPECT_NE(reply.body.find("Tolvex Service Not Active"), std::string::npos) << out << reply.body;
  }
  EXPECT_TRUE(Submit("PictureMessageDataText=" + Hex(Picture(16, 8)) + "&Text=Hi", &reply).empty());
  EXPECT_NE(reply.body.find("Tolvex Service Not Active"), std::string::npos) << reply.body;
  // The reply can arrive before the converted file is deleted, so this waits for the directory to
  // become empty instead of looking once.
  EXPECT_TRUE(WaitFor([&] { return FilesBelow(Home() + "TEMP/", "").empty(); }));

  SubmissionContext c;
  c.recipients = {"447700900001", "+44 77"};
  c.sender = "Zorvat";
  c.receipt_requested = true;
  // The comma between recipients stays as it is, while inside a number the plus becomes %2B and
  // the blank %20. An empty text leaves out MMSTEXT; when there is one, as in the next check, it
  // comes before MMSSUBJECT.
  EXPECT_EQ(BuildMmsDeliveryRequest(c, "", "Ringtone Delivery", "Tune.midi"),
            "GET /?PhoneNumber=447700900001,%2B44%2077&MMSSUBJECT=Ringtone%20Delivery&MMSWAPPUSH=Yes"
            "&MMSFILE=Tune.midi&SENDER=Zorvat&ReceiptRequested=Yes HTTP/1.0\r\n\r\n");
  EXPECT_NE(BuildMmsDeliveryRequest(c, "a b", "Picture Delivery", "p.png")
                .find("PhoneNumber=447700900001,%2B44%2077&MMSTEXT=a%20b&MMSSUBJECT=Picture%20Delivery"),
            std::string::npos);
}

TEST_F(ContentSubmission, EmsPictures) {
  LinkImageTools();
  std::string png = Hex(Picture(72, 14));
  ASSERT_EQ(png.substr(0, 8), "89504E47");
  std::vector<std::string> files =
      Submit("PictureMessageDataText=" + png + "&PictureMessageOut=EMS");
  ASSERT_EQ(files.size(), 1u);
  std::string udh = Value(files[0], "UDH");
  // 72 pixels are 9 byte columns, and 9 x 14 = 126 bytes of picture. Position, width 09 and height
  // 0E make 129, or 81 hexadecimal; identifier and length make 131, or 83. With the leading length
  // byte that is 132 bytes.
  EXPECT_EQ(udh.substr(0, 12), "83128100090E");
  EXPECT_EQ(udh.size(), 2u * 132);
  EXPECT_EQ(Value(files[0], "Data"), "");
  EXPECT_EQ(Value(files[0], "dcs"), "F5");
  EXPECT_EQ(Value(files[0], "Binary"), "1");
  // With a text of 20 characters: 7 and 2 byte columns.
  files = Submit("PictureMessageDataText=" + png + "&PictureMessageOut=EMS&Text=" +
                 UrlEncoded("Twenty characters!!!"));
  ASSERT_EQ(files.size(), 2u);
  std::string first = Value(files[0], "UDH");
  std::string second = Value(files[1], "UDH");
  // Header and length byte take 112 bytes, leaving 28 for the text. An eighth column would leave
  // 14, room for only 16 seven-bit characters, too few for the 20 here.
  EXPECT_EQ(first.substr(0, 2), "6F");  // 7 x 14 + 13
  EXPECT_EQ(first.substr(18, 10), "126500070E");
  EXPECT_EQ(second.substr(0, 2), "26");  // 2 x 14 + 10
  EXPECT_EQ(second.substr(12, 10), "121F00020E");
  // The text makes this part use the 7-bit alphabet, whereas the picture alone was sent with F5.
  // The whole text goes into the first part, so the second has an empty Data line.
  EXPECT_EQ(Value(files[0], "dcs"), "00");
  EXPECT_FALSE(Value(files[0], "Data").empty());
  EXPECT_EQ(Value(files[1], "Data"), "");
  // Widths that are not a multiple of 8.
  HttpReply reply;
  files = Submit("PictureMessageDataText=" + Hex(Picture(100, 14)) + "&PictureMessageOut=EMS",
                 &reply);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Picture images must have a width size that is a multiple of 8 "
                            "(example: 8, 16, 24, 32, 40, etc.)"),
            std::string::npos);
  EXPECT_EQ(FilesBelow(Home() + "TEMP/", ""), std::vector<std::string>{});
}

// Ring tones and pictures carry the header before the data; an EMS tone, all in its header,
// has no data line.
TEST_F(ContentSubmission, RingToneAndPictureLinesComeInTheirOrder) {
  LinkConverter();
  LinkImageTools();
  const std::string picture = Hex(Picture(16, 14, "gif"));
  struct Case {
    std::string query;
    std::string lines;  // the message lines of each file, in order
  };
  const Case cases[] = {
      {"RingToneDataText=" + UrlEncoded(kTune) + "&RingToneOut=Nokia", "UDH Data pid dcs Binary"},
      {"RingToneDataText=" + UrlEncoded(kTune) + "&RingToneOut=EMS", "UDH pid dcs Binary"},
      {"PictureMessageDataText=" + picture + "&PictureMessageOut=Nokia&Text=Hi",
       "UDH Data pid dcs Binary"},
      {"PictureMessageDataText=" + picture + "&PictureMessageOut=EMS&Text=Hi",
       "UDH Data pid dcs Binary"},
  };
  for (const Case& c : cases) {
    // Shows the query from its first & on, which names the output format and leaves out the long
    // hexadecimal picture.
    SCOPED_TRACE(c.query.substr(c.query.find('&')));
    const std::vector<std::string> files = Submit(c.query);
    ASSERT_EQ(files.size(), 1u);
    std::string lines;
    size_t at = 0;
    // Steps from line start to line start and takes the key up to the equals sign. The keys are
    // collected as they occur, so a wrong order or a repeated line changes the result.
    while ((at = files[0].find("\r\n", at)) != std::string::npos) {
      at += 2;
      const std::string key = files[0].substr(at, files[0].find('=', at) - at);
      for (const char* wanted : {"Data", "UDH", "pid", "dcs", "Binary"}) {
        if (key == wanted) lines += (lines.empty() ? "" : " ") + key;
      }
    }
    EXPECT_EQ(lines, c.lines) << files[0];
  }
}

TEST_F(ContentSubmission, NokiaPicturesAndUnknownImages) {
  LinkImageTools();
  std::vector<std::string> files = Submit("PictureMessageDataText=" + Hex(Picture(16, 14, "gif")) +
                                          "&PictureMessageOut=Nokia&Text=Hello");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Value(files[0], "UDH"), "060504158A158A");
  std::string data = Value(files[0], "Data");
  // 0005 is the length of the text, then come the bytes of Hello, and 02 opens the picture item,
  // whose length follows in the next check.
  EXPECT_EQ(data.substr(0, 20), "3000000548656C6C6F02");
  EXPECT_EQ(data.substr(20, 4), "0020");  // OTA bitmap of 4 + 2 x 14 bytes
  EXPECT_EQ(Value(files[0], "dcs"), "F5");
  // The 72 x 14 picture with the text is 142 bytes: two segments.
  files = Submit("PictureMessageDataText=" + Hex(Picture(72, 14)) +
                 "&PictureMessageOut=Nokia&Text=Hello");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Value(files[0], "UDH").substr(0, 18), "0B0504158A158A0003");
  // As with the tones, a 12-byte header leaves 128 bytes, or 256 digits, for the first part; the
  // other 14 of the 142 bytes make 28 digits.
  EXPECT_EQ(Value(files[0], "Data").size(), 256u);
  EXPECT_EQ(Value(files[1], "Data").size(), 28u);
  HttpReply reply;
  // The text is valid hexadecimal, so it decodes to three bytes; the refusal comes from their not
  // being a known image.
  files = Submit("PictureMessageDataText=abcdef&PictureMessageOut=EMS", &reply);
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Invalid Picture Message Data"), std::string::npos);
}

}  // namespace
