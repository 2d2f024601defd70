// Device profiles: the reading rules on profile texts, Accept headers and the accept test as
// tables; the profile cache against python's http.server and the User-Agent map on real files.
#include "relay/adapt/device_profiles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "relay/adapt/profile_test_server.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_settings.h"
#include "support/test_support.h"

namespace {

using adapt_testing::ProfileServer;
using adapt_testing::UaProf;
using relay_testing::RelayHome;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Pins the reading rules for profile texts and Accept headers with tables of inputs, then drives
// the profile cache and the User-Agent map through real files. The DeviceProfileReading tests hand
// strings straight to the parsers. The ProfileCache tests share a fixture that starts the server,
// lets private hosts through in the ini and clears the memory of failed fetches before a test
// begins. Cache results are judged from three sides: the returned path, the files on disk, and the
// server's log of request targets, which shows whether a call went to the network at all.
TEST(DeviceProfileReading, ClosingTags) {
  // The name has to start right after "</" or after a prefix's colon, so "MmsCcppAccept" does not
  // pass for "CcppAccept". In "</a>b:CcppAccept>" the tag has already ended at the first ">", so
  // the later colon marks no prefix.
  struct Case {
    const char* text;
    const char* name;
    bool expected;
  } cases[] = {{"</CcppAccept>", "CcppAccept", true},
               {"</prf:CcppAccept>", "CcppAccept", true},
               {"</prf:MmsCcppAccept>", "CcppAccept", false},
               {"<prf:CcppAccept>", "CcppAccept", false},
               {"</prf:ccppaccept>", "CcppAccept", true},
               {"</CcppAccept-Charset>", "CcppAccept", true},  // compared over the name's length
               {"</a>b:CcppAccept>", "CcppAccept", false},
               {"", "CcppAccept", false}};
  for (const Case& c : cases) EXPECT_EQ(IsXmlClosingTag(c.text, c.name), c.expected) << c.text;
}

TEST(DeviceProfileReading, AcceptTest) {
  const std::vector<std::string> images = {"image/*"};
  const std::vector<std::string> jpeg = {"image/jpeg"};
  const std::vector<std::string> all = {"*/*"};
  struct Case {
    const char* type;
    const std::vector<std::string>* list;
    bool expected;
  } cases[] = {{"audio/amr", nullptr, true},  {"image/png", &images, true},
               {"audio/amr", &images, false}, {"IMAGE/JPEG", &jpeg, true},
               {"image/gif", &jpeg, false},   {"text/plain", &jpeg, true},
               {"video/3gpp", &all, true}};
  // The table marks "no list" with a null pointer, which becomes this empty vector for the call.
  const std::vector<std::string> empty;
  for (const Case& c : cases) {
    EXPECT_EQ(IsContentTypeAccepted(c.type, c.list ? *c.list : empty), c.expected) << c.type;
  }
}

TEST(DeviceProfileReading, AcceptHeadersFoldedAndWithParameters) {
  RelayHome home;
  std::vector<std::string> list;
  // The line starting with a space continues the Accept header, so image/gif belongs to the list,
  // without its ";q=0.5". Accept-Charset and X-Accept are other headers, and the Accept after the
  // blank line is body text.
  ParseAcceptHeaderToArray(
      "GET /x HTTP/1.1\r\nAccept: image/jpeg,\r\n image/gif;q=0.5\r\nAccept-Charset: utf-8\r\n"
      "X-Accept: no/no\r\n\r\nAccept: body/ignored",
      list);
  EXPECT_EQ(list, (std::vector<std::string>{"image/jpeg", "image/gif"}));
  std::vector<std::string> few;
  // The last argument caps the list: of three types the first two are kept.
  ParseAcceptHeaderToArray("GET / HTTP/1.0\r\nAccept: a/a, b/b, c/c\r\n\r\n", few, 2);
  EXPECT_EQ(few, (std::vector<std::string>{"a/a", "b/b"}));
  std::vector<std::string> none;
  ParseAcceptHeaderToArray("", none);
  EXPECT_TRUE(none.empty());
}

TEST(DeviceProfileReading, ListsNumbersFlagsAndScreenSizes) {
  RelayHome home;
  const std::string profile = UaProf("176x208", {"image/jpeg", "image/gif", "audio/amr"},
                                     "  <prf:ColorCapable>No</prf:ColorCapable>\n"
                                     "  <prf:MmsMaxMessageSize> 30000</prf:MmsMaxMessageSize>\n");
  std::vector<std::string> list;
  EXPECT_TRUE(GetProfileList(profile, "MmsCcppAccept", "MmsCcppAccept", list, 1000, "t"));
  EXPECT_EQ(list, (std::vector<std::string>{"image/jpeg", "image/gif", "audio/amr"}));
  // The list still holds the three types of the call before, so for an absent element just the
  // return value is checked.
  EXPECT_FALSE(GetProfileList(profile, "DownloadableSoftwareSupport", "x", list, 1000, "t"));
  EXPECT_EQ(GetProfileNumber(profile, "MmsMaxMessageSize"), 30000u);
  EXPECT_EQ(GetProfileNumber(profile, "Missing"), 0u);
  // The default is the opposite of the profile's "No", so a false result has to come from the
  // text. The missing element below gives the default back.
  EXPECT_FALSE(GetProfileFlag(profile, "ColorCapable", true));
  EXPECT_TRUE(GetProfileFlag(profile, "Missing", true));

  // With scaling to the screen on, ScreenSize wins unless it is 0x0, and then the image resolution
  // steps in: 0x0 with 640x480 gives 640x480. With scaling off, the resolution wins over 176x208.
  // A size without a second number, or no size at all, gives 0 and 0.
  struct Case {
    std::string text;
    bool scale_to_screen;
    uint32_t width, height;
  } cases[] = {
      {"<ScreenSize>0x0</ScreenSize><MmsMaxImageResolution>640x480</MmsMaxImageResolution>", true,
       640, 480},
      {"<ScreenSize>176x208</ScreenSize><MmsMaxImageResolution>640x480</MmsMaxImageResolution>",
       true, 176, 208},
      {"<ScreenSize>176x208</ScreenSize><MmsMaxImageResolution>640x480</MmsMaxImageResolution>",
       false, 640, 480},
      {"<ScreenSize>176</ScreenSize>", true, 0, 0},
      {"<prf:ScreenSize>128X160</prf:ScreenSize>", true, 128, 160},
      {"nothing", true, 0, 0}};
  for (const Case& c : cases) {
    RelaySettingsRecord().convert_scale_to_screen = c.scale_to_screen;
    // Starting from 9 shows that the zeros are written by the call and not left over.
    uint32_t w = 9, h = 9;
    GetUaProfScreenSize(c.text, &w, &h);
    EXPECT_EQ(w, c.width) << c.text;
    EXPECT_EQ(h, c.height) << c.text;
  }
}

TEST(DeviceProfileReading, IniKeyEscapes) {
  // "=" would end the key in an ini line, so it is stored as \x3D; "&" stays as it is.
  EXPECT_EQ(EscapeIniKey("http://a/p?x=1&y=2"), "http://a/p?x\\x3D1&y\\x3D2");
  EXPECT_EQ(UnescapeIniKey(EscapeIniKey("a==b")), "a==b");
}

class ProfileCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    home_.WriteTolvexIni("[TOLVEX]\r\nUAProfAllowPrivateHosts=Yes\r\n");
    ForgetFailedUaProfFetchesForTests();
  }
  void TearDown() override { ForgetFailedUaProfFetchesForTests(); }
  // Counts exact targets, query included, so the same file asked for with and without "?rev=2"
  // counts apart.
  size_t Gets(const std::string& target) const {
    size_t n = 0;
    for (const std::string& r : server_.Requests()) n += r == target;
    return n;
  }
  RelayHome home_;
  ProfileServer server_;
};

TEST_F(ProfileCache, FetchedOnceThenServedFromTheLocalCopy) {
  server_.Serve("N6600r100.xml", UaProf("176x208", {"image/jpeg"}));
  const std::string url = server_.base() + "N6600r100.xml?rev=2";
  const std::string path = GetLocalUaProfFile(url);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(platform::BaseNameOf(path), "N6600r100.xml");
  EXPECT_EQ(ReadFile(path), UaProf("176x208", {"image/jpeg"}));
  // The ini ties the escaped URL to the local file, which is how a later call finds the copy.
  const std::string ini = ReadFile(UaProfDirectory() + "UAPROF.INI");
  EXPECT_NE(ini.find("[LocalProfile]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("N6600r100.xml?rev\\x3D2"), std::string::npos) << ini;
  EXPECT_EQ(GetLocalUaProfFile(url), path);
  EXPECT_EQ(Gets("/N6600r100.xml?rev=2"), 1u);

  // The same file name for another URL goes under a unique name; a deleted copy is fetched anew.
  const std::string other = GetLocalUaProfFile(server_.base() + "N6600r100.xml");
  ASSERT_FALSE(other.empty());
  EXPECT_NE(other, path);
  EXPECT_EQ(other.substr(other.size() - 4), ".xml");
  std::filesystem::remove(path);
  // The entry outlives the deleted copy, so the profile comes back under its old path, at the cost
  // of a second request.
  EXPECT_EQ(GetLocalUaProfFile(url), path);
  EXPECT_EQ(Gets("/N6600r100.xml?rev=2"), 2u);
}

TEST_F(ProfileCache, NamesAreCutToSafeCharactersOrMadeUnique) {
  server_.Serve("p%3Cq.xml", "<ScreenSize>1x1</ScreenSize>");
  // The percent sign is dropped from the local name and the rest kept: p%3Cq.xml becomes p3Cq.xml.
  // The server does not decode the target, so its file carries the name with the percent sign.
  const std::string odd = GetLocalUaProfFile(server_.base() + "p%3Cq.xml");
  ASSERT_FALSE(odd.empty());
  EXPECT_EQ(platform::BaseNameOf(odd), "p3Cq.xml");
  server_.Serve("index", "<ScreenSize>1x1</ScreenSize>");
  // A URL ending in "/" offers no file name, so a unique one is made up.
  const std::string slash = GetLocalUaProfFile(server_.base() + "dir/");
  ASSERT_FALSE(slash.empty());
  EXPECT_EQ(slash.substr(slash.size() - 4), ".xml");
  EXPECT_EQ(slash.find("UAPROF/"), slash.size() - 7 - 12);  // 8 hex digits and ".xml"
}

TEST_F(ProfileCache, FailedFetchesWaitAndOnlyPublicHostsAreAsked) {
  const std::string missing = server_.base() + "Missing.xml";
  EXPECT_TRUE(GetLocalUaProfFile(missing).empty());
  // The second call fails from memory, without a new request.
  EXPECT_TRUE(GetLocalUaProfFile(missing).empty());
  EXPECT_EQ(Gets("/Missing.xml"), 1u);

  home_.WriteTolvexIni("[TOLVEX]\r\n");
  // The server really has this file, so an empty result means the address was refused and not that
  // the fetch failed.
  server_.Serve("Private.xml", "<ScreenSize>1x1</ScreenSize>");
  for (const std::string& url :
       {server_.base() + "Private.xml", std::string("file:///etc/passwd"),
        std::string("ftp://example.com/p.xml"), std::string("http://localhost/p.xml"),
        std::string("http://169.254.169.254/latest/meta-data"), std::string("http://10.1.2.3/p"),
        std::string("http://[::1]/p.xml")}) {
    EXPECT_TRUE(GetLocalUaProfFile(url).empty()) << url;
  }
  EXPECT_EQ(Gets("/Private.xml"), 0u);
}

TEST_F(ProfileCache, UserAgentMapWithDefault) {
  const std::string dir = UaProfDirectory();
  // gone.xml is listed here but not written to disk.
  WriteFile(dir + "UAMAP.INI",
            "[UAMap]\r\nNokia6600=nokia.xml\r\nSonyK750=gone.xml\r\n*=default.xml\r\n");
  WriteFile(dir + "nokia.xml", "n");
  WriteFile(dir + "default.xml", "d");
  // The map was written directly to disk, so cached ini contents have to go before the lookup.
  quendal::IniFlushCache();
  EXPECT_EQ(FindUaMapProfile("Nokia6600/2.0 (4.09.1) SymbianOS/7.0s"), dir + "nokia.xml");
  EXPECT_EQ(FindUaMapProfile("nokia6600"), dir + "nokia.xml");
  EXPECT_EQ(FindUaMapProfile("SonyK750i/R1A"), dir + "default.xml");
  EXPECT_EQ(FindUaMapProfile("Other"), dir + "default.xml");
  std::filesystem::remove(dir + "default.xml");
  // With the default file gone too, the answer is an empty path, not the name of a missing file.
  EXPECT_EQ(FindUaMapProfile("Other"), "");
}

}  // namespace
