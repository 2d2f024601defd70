// The MMS file rewrite before the relay hand-off, content types by extension, OMA DRM
// packaging (read back by Python's email module and libwbxml's wbxml2xml) and the BOM skip,
// all on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mms/mms_file_rewrite.h"
#include "mms_test_support.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace {

using namespace mms_testing;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Built from the byte range, so the NULs inside a PDU are kept.
std::string S(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Members are set up in the order declared, so home_ must stay ahead of env_, which takes its
// path. The files under test live in dir_, apart from the data root.
class MmsFileRewrite : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};  // UID.DAT of the unique ids
  TempDir dir_;
};

// In this notation hex pairs are bytes and quoted text stands for its characters; the closing NUL
// of a string is written out as 00. The second byte is the message type that FixMMSHeader may
// replace.
const Bytes kHead = B("8C 80 98 'T1' 00 8D 92");
// Date field: a length of 4, then the seconds with the high byte first, here 1600000000.
const Bytes kDate = B("85 04 5F 5E 10 00");
// Content-Type is the last header field, so new fields have to go in ahead of it, and what follows
// it is body.
const Bytes kBody = B("84 A3 00");

TEST_F(MmsFileRewrite, RecipientsReplaceToCcAndBccBeforeContentType) {
  struct Case {
    const char* what;
    bool wap, sms;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"WAP push with template", true, false, "/TYPE=WAPP:tmpl"},
      {"SMS push with template", false, true, "/TYPE=SMSP:tmpl"},
      {"normal delivery, no template", false, false, "/TYPE=PLMN"},
  };
  for (const Case& c : cases) {
    // Each round writes the whole PDU again to the same path, since the call changes the file in
    // place.
    const std::string path = dir_ / "m.MMS";
    WriteFile(path, S(Cat({kHead, kDate, B("97 'old1' 00 97 'old2' 00 82 'cc@x' 00"), kBody})));
    const std::vector<std::string> recipients = {"+441", "+442", "+443"};
    // The template is passed in all three cases but shows up only in the two push forms; normal
    // delivery gets /TYPE=PLMN and ignores it.
    mms::FixMMSHeader(path, 0x80, &recipients, c.wap, c.sms, "tmpl");
    std::string expected = S(Cat({kHead, kDate}));
    // The old To and Cc fields are gone, and each recipient is a To field of its own after the
    // Date, such as 97, "+441/TYPE=WAPP:tmpl" and a NUL. The NUL is added as a one-character
    // string because appending the literal "\0" would add nothing.
    for (const std::string& r : recipients)
      expected += "\x97" + r + c.suffix + std::string(1, '\0');
    expected += S(kBody);
    EXPECT_EQ(ReadFile(path), expected) << c.what;
  }
}

TEST_F(MmsFileRewrite, DateTypeAndUntouchedFiles) {
  const std::string path = dir_ / "m.MMS";
  // No Date: 85, a four-byte Long-integer of now, before Content-Type; To stays without a list.
  WriteFile(path, S(Cat({kHead, B("97 'a' 00"), kBody})));
  // Taken before the call, so the date written cannot be earlier; the upper bound allows for a
  // slow run.
  const uint32_t before = static_cast<uint32_t>(::time(nullptr));
  mms::FixMMSHeader(path, 0x84, nullptr, false, false, "");
  const std::string fixed = ReadFile(path);
  const std::string head = S(Cat({B("8C 84 98 'T1' 00 8D 92 97 'a' 00 85 04")}));
  // Checked first because the code below indexes into the file: 13 bytes of head, 4 of date and 3
  // of body make 20.
  ASSERT_EQ(fixed.size(), head.size() + 4 + kBody.size());
  EXPECT_EQ(fixed.substr(0, head.size()), head);
  uint32_t seconds = 0;
  // The bytes are joined high byte first. The cast matters where char is signed: a byte of 80 or
  // more would otherwise extend its sign over the bits already collected.
  for (int i = 0; i < 4; ++i) seconds = seconds << 8 | static_cast<uint8_t>(fixed[head.size() + i]);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, before + 5);
  EXPECT_EQ(fixed.substr(head.size() + 4), S(kBody));

  // Nothing to change: the file is not rewritten (its mtime stays).
  struct Case {
    const char* what;
    Bytes pdu;
    uint8_t type;
  };
  // Without a Content-Type the file stays as it is, even though the type asked for differs and
  // there is no Date.
  const std::vector<Case> unchanged = {
      {"type and Date already right", Cat({kHead, kDate, B("97 'a' 00"), kBody}), 0x80},
      {"no Content-Type, type change dropped", Cat({kHead, B("97 'a' 00")}), 0x84},
  };
  for (const Case& c : unchanged) {
    WriteFile(path, S(c.pdu));
    // The old time is set after the file is written, as writing would move it to the present; any
    // later rewrite then shows up in st_mtime.
    const timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(path.c_str(), old_times), 0);
    mms::FixMMSHeader(path, c.type, nullptr, false, false, "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000) << c.what;
    EXPECT_EQ(ReadFile(path), S(c.pdu)) << c.what;
  }
  // A missing file must not be created by the attempt to fix it.
  mms::FixMMSHeader(dir_ / "missing.MMS", 0x80, nullptr, false, false, "");
  EXPECT_FALSE(Exists(dir_ / "missing.MMS"));
}

TEST_F(MmsFileRewrite, ContentTypesByExtension) {
  const std::string ini = dir_ / "TOLVEXTYPE.INI";
  // The key includes the dot. An extension listed here gets its type from this file; one found
  // nowhere becomes "application/" plus the extension, and a name without one is
  // application/octet-stream.
  WriteFile(ini, "[Extensions]\r\n.abc=audio/x-abc\r\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PHOTO.JPG", "image/jpeg"},
      {"a/b.jpeg", "image/jpeg"},
      {"x.png", "image/png"},  // Debian's /etc/mime.types names .xyz (chemical/x-xyz), so an
                               // unlisted one shows the fallback.
      {"song.zvq", "application/zvq"},
      {"noext", "application/octet-stream"},
      {"t.TXT", "text/plain"},
      {"p.smil", "application/smil"},
      {"m.mms", "application/vnd.wap.mms-message"},
      {"tune.abc", "audio/x-abc"},
  };
  for (const auto& [name, type] : cases)
    EXPECT_EQ(mms::GetContentTypeForFile(name, ini), type) << name;
}

// Runs a Python snippet with the file as argv[1]; its stdout.
std::string Python(const std::string& script, const std::string& file, const TempDir& dir) {
  WriteFile(dir / "check.py", script);
  platform::UniqueFd out(
      ::open((dir / "py.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  platform::SpawnOptions options;
  options.stdout_fd = out.get();
  // It starts at -1 so that a process that could not be started fails the exit check too. Both
  // checks only record a failure, and the output is returned either way.
  int code = -1;
  EXPECT_TRUE(platform::RunProcess({"python3", dir / "check.py", file}, options, 60000, &code));
  EXPECT_EQ(code, 0) << ReadFile(dir / "py.out");
  return ReadFile(dir / "py.out");
}

// A DRM message begins directly with its delimiter line, so the script takes the boundary from
// there without the two dashes and puts a multipart header in front for the parser. Each decoded
// part is saved beside the message, named after its type: pic.jpg.dm.image_jpeg.
const char kEmailScript[] = R"(import email, sys
data = open(sys.argv[1], 'rb').read()
boundary = data.split(b'\r\n', 1)[0][2:].decode()
assert boundary.startswith('drm-boundary-'), boundary
msg = email.message_from_bytes(b'Content-Type: multipart/related; boundary="' + boundary.encode() + b'"\r\n\r\n' + data)
for part in msg.get_payload():
    body = part.get_payload(decode=True)
    open(sys.argv[1] + '.' + part.get_content_type().replace('/', '_'), 'wb').write(body)
    print(part.get_content_type(), part.get('Content-ID', '-'), len(body))
)";

TEST_F(MmsFileRewrite, DrmPackagesForwardLockAndCombinedDelivery) {
  std::string jpeg = "\xFF\xD8";
  // With the two bytes before it the content is 502 long. It holds every byte value, CR, LF and
  // NUL among them, so any text conversion on the way would show.
  for (int i = 0; i < 500; ++i) jpeg += static_cast<char>(i % 256);
  const std::string path = dir_ / "pic.jpg";

  WriteFile(path, jpeg);
  mms::DrmPackagingOptions lock;
  lock.forward_lock = true;
  ASSERT_TRUE(mms::CreateDrmMessage(path, lock));
  const std::string dm = ReadFile(path + ".dm");
  EXPECT_EQ(dm.rfind("--drm-boundary-", 0), 0u);
  EXPECT_NE(dm.find("\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                    jpeg + "\r\n--drm-boundary-"),
            std::string::npos);
  EXPECT_EQ(dm.substr(dm.size() - 4), "--\r\n");
  // Forward lock has the media as its single part, with no Content-ID, hence the dash.
  EXPECT_EQ(Python(kEmailScript, path + ".dm", dir_), "image/jpeg - 502\n");
  // Python strips the CR LF before a delimiter; the content is the file's bytes.
  EXPECT_EQ(ReadFile(path + ".dm.image_jpeg"), jpeg);

  mms::DrmPackagingOptions rights;
  rights.combined_delivery = true;
  rights.play = true;
  rights.count = 3;
  rights.rights_as_xml = true;
  ASSERT_TRUE(mms::CreateDrmMessage(path, rights));
  const std::string xml_dm = ReadFile(path + ".dm");
  EXPECT_NE(
      xml_dm.find(
          "<o-dd:play><o-ex:constraint><o-dd:count>3</o-dd:count></o-ex:constraint></o-dd:play>"),
      std::string::npos);
  // Neither a start nor an interval is set yet, so no date constraint may appear.
  EXPECT_EQ(xml_dm.find("datetime"), std::string::npos);
  const std::string shown = Python(kEmailScript, path + ".dm", dir_);
  EXPECT_NE(shown.find("application/vnd.oma.drm.rights+xml - "), std::string::npos) << shown;
  EXPECT_NE(shown.find("image/jpeg <pic.jpg@"), std::string::npos) << shown;

  // The same options are reused, so play and the count of 3 stay in force and are expected in the
  // binary form as well.
  rights.rights_as_xml = false;
  rights.display = true;
  rights.start = "2012-06-30T10:00:00";
  rights.interval = "P30D";
  ASSERT_TRUE(mms::CreateDrmMessage(path, rights));
  // Run for the part files it saves; the printed list is not needed.
  Python(kEmailScript, path + ".dm", dir_);
  const std::string wbxml_file = path + ".dm.application_vnd.oma.drm.rights+wbxml";
  ASSERT_TRUE(Exists(wbxml_file));
  // The check of the binary rights needs this tool and is passed over where it is not installed.
  if (::access("/usr/bin/wbxml2xml", X_OK) == 0) {
    int code = -1;
    ASSERT_TRUE(platform::RunProcess({"wbxml2xml", "-o", dir_ / "rights.xml", wbxml_file}, {},
                                     60000, &code));
    const std::string decoded = ReadFile(dir_ / "rights.xml");
    // The cid entry ties the rights to the media part, whose Content-ID begins with pic.jpg@.
    for (const char* expected :
         {"<o-dd:count>3</o-dd:count>", "<o-dd:start>2012-06-30T10:00:00</o-dd:start>",
          "<o-dd:interval>P30D</o-dd:interval>", "<o-dd:display>", "cid:pic.jpg@",
          "xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\"",
          "xmlns:o-dd=\"http://odrl.net/1.1/ODRL-DD\""}) {
      EXPECT_NE(decoded.find(expected), std::string::npos) << expected << "\n" << decoded;
    }
  }

  // Text and SMIL files are refused, and a refusal must leave no .dm file behind.
  for (const char* name : {"note.txt", "show.smil"}) {
    WriteFile(dir_ / name, "text");
    EXPECT_FALSE(mms::CreateDrmMessage(dir_ / name, rights)) << name;
    EXPECT_FALSE(Exists(dir_ / name + ".dm")) << name;
  }
  EXPECT_FALSE(mms::CreateDrmMessage(dir_ / "missing.jpg", lock));
}

TEST_F(MmsFileRewrite, Utf8BomIsSkippedOnlyWhenWhole) {
  // A partial mark, or one with a wrong third byte, must leave the position at 0, so bytes read
  // for the test are given back. The explicit length keeps the NUL in the third case.
  const std::vector<std::pair<std::string, off_t>> cases = {
      {"\xEF\xBB\xBFline", 3}, {"\xEF\xBB", 0}, {std::string("\xEF\xBB\x00", 3), 0}, {"line", 0}};
  for (const auto& [data, position] : cases) {
    WriteFile(dir_ / "f.txt", data);
    platform::UniqueFd fd(::open((dir_ / "f.txt").c_str(), O_RDONLY | O_CLOEXEC));
    mms::SkipUtf8Bom(fd.get());
    // Seeking by 0 from the current position reports the offset without moving it.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), position) << data.size();
  }
}

}  // namespace
