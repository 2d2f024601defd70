// The relay's start-up settings over real INI files.
#include "relay/core/relay_settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "quendal/ini_access.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

class RelaySettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    SMSIniSetFilename(dir_ / "PARLEN.INI");
    TolvexIniSetFilename(dir_ / "TOLVEX.INI");
    // The file names have to be set first, and empty sections make sure that each test starts from
    // the defaults.
    Write("", "");
  }
  // Both files are replaced whole, so a key from one case cannot reach the next. The flush comes
  // last, once both are on disk, so that no old text stays cached.
  void Write(const std::string& tolvex, const std::string& parlen) {
    WriteFile(dir_ / "TOLVEX.INI", "[TOLVEX]\r\n" + tolvex);
    WriteFile(dir_ / "PARLEN.INI", "[PARLEN]\r\n" + parlen);
    SMSIniFlushCache();
  }
  // Starts from a new record each time, so a value left unset by the reader cannot come from an
  // earlier read. converters says whether the image and audio converters are present.
  RelaySettings Read(bool converters = true) {
    RelaySettings s;
    ReadRelaySettings(s, converters);
    return s;
  }
  // dir_ comes first because home_ takes its path from it.
  TempDir dir_;
  ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

TEST_F(RelaySettingsFiles, DefaultsOfEmptyFiles) {
  RelaySettings s = Read();
  EXPECT_FALSE(s.debug);
  EXPECT_TRUE(s.convert_images);
  EXPECT_TRUE(s.enable_read_receipt);
  EXPECT_TRUE(s.msisdn_match_required_for_receive);
  EXPECT_FALSE(s.msisdn_header_auto_provision);
  EXPECT_FALSE(s.force_routing_callback_short_codes);
  EXPECT_FALSE(s.separate_user_queues);
  EXPECT_EQ(s.binary_dcs, 0xF5);
  EXPECT_EQ(s.default_mms_version, 0x90);
  EXPECT_EQ(s.max_qdir_entries, 10000u);
  // 512 shifted left by 20 is 512 MiB in bytes; the setting is held in bytes although the key is
  // given in megabytes.
  EXPECT_EQ(s.debug_max_size, 512ull << 20);
  EXPECT_EQ(s.max_recips_per_mms, 1000u);
  EXPECT_EQ(s.short_code_max_length, 6u);
  EXPECT_EQ(s.phone_number_max_length, 20u);
  EXPECT_EQ(s.msisdn_header_local_prefix, "0");
  EXPECT_EQ(s.max_sms_segment_length_text, 160);
  EXPECT_EQ(s.max_sms_segment_length_binary, 140);
  EXPECT_EQ(s.mms_message_size_limit, 0u);
  EXPECT_TRUE(s.admin_ip_address_list.empty());
  // Text, image and video each have their own duration until EMailAutoSmilParDur sets all three.
  EXPECT_EQ(s.email_auto_smil_par_dur_text, "<par dur=\"3s\">");
  EXPECT_EQ(s.email_auto_smil_par_dur_image, "<par dur=\"5s\">");
  EXPECT_EQ(s.email_auto_smil_par_dur_video, "<par dur=\"11s\">");
}

TEST_F(RelaySettingsFiles, ValueRules) {
  struct Case {
    const char* tolvex;
    const char* parlen;
    std::function<bool(const RelaySettings&)> check;
  };
  // BinaryDCS is read as hex, so 4A is 0x4A and 4 is 0x04, while blank, 0 and G1 fall back to
  // 0xF5. An unknown version such as 1.4 also gives the default, but MaxQDirEntries=0 gives
  // 1000000, not the default 10000. Some keys need another: LocalNumberPrefix counts only with
  // LocalNumberMaxLength, and the short code switch only follows ForceRoutingCallback.
  // AccountingKeepAlive controls MMS in one file and SMS in the other.
  const Case cases[] = {
      {"", "BinaryDCS=\r\n", [](auto& s) { return s.binary_dcs == 0xF5; }},
      {"", "BinaryDCS=4A\r\n", [](auto& s) { return s.binary_dcs == 0x4A; }},
      {"", "BinaryDCS=4\r\n", [](auto& s) { return s.binary_dcs == 0x04; }},
      {"", "BinaryDCS=0\r\n", [](auto& s) { return s.binary_dcs == 0xF5; }},
      {"", "BinaryDCS=G1\r\n", [](auto& s) { return s.binary_dcs == 0xF5; }},
      {"DefaultMMSVersion=1.4\r\n", "", [](auto& s) { return s.default_mms_version == 0x90; }},
      {"DefaultMMSVersion=1.2\r\n", "", [](auto& s) { return s.default_mms_version == 0x92; }},
      {"DefaultMMSVersion=1.3\r\n", "", [](auto& s) { return s.default_mms_version == 0x93; }},
      {"", "MaxQDirEntries=0\r\n", [](auto& s) { return s.max_qdir_entries == 1000000u; }},
      {"", "MaxSMSSegmentLengthText=39\r\n",
       [](auto& s) { return s.max_sms_segment_length_text == 160; }},
      {"", "MaxSMSSegmentLengthBinary=100\r\n",
       [](auto& s) { return s.max_sms_segment_length_binary == 100; }},
      {"MSISDNHeaderDefaultCountryCode=++44\r\n", "",
       [](auto& s) { return s.msisdn_header_default_country_code == "44"; }},
      {"AdminIPAddressList=a, b;c\r\n", "",
       [](auto& s) {
         // Both the comma and the semicolon separate entries, and the blank after a comma is
         // dropped.
         return s.admin_ip_address_list == std::vector<std::string>{"a", "b", "c"};
       }},
      {"EMailAutoSmilParDur=7s\r\n", "",
       [](auto& s) {
         // The general key replaces all three defaults, not just the one for text.
         return s.email_auto_smil_par_dur_text == "<par dur=\"7s\">" &&
                s.email_auto_smil_par_dur_image == "<par dur=\"7s\">" &&
                s.email_auto_smil_par_dur_video == "<par dur=\"7s\">";
       }},
      {"EMailAutoSmilParDur=7s\r\nEMailAutoSmilParDurImage=2s\r\n", "",
       [](auto& s) {
         // The image key wins over the general one, and video still follows the general one.
         return s.email_auto_smil_par_dur_image == "<par dur=\"2s\">" &&
                s.email_auto_smil_par_dur_video == "<par dur=\"7s\">";
       }},
      {"EMailAutoSmilHeader=a\\r\\nb\r\n", "",
       [](auto& s) { return s.email_auto_smil_header == "a\r\nb"; }},
      {"MSISDNHeader=X-MSISDN\r\n", "", [](auto& s) { return s.msisdn_header_auto_provision; }},
      {"ForceRoutingCallbackShortCodes=Yes\r\n", "",
       [](auto& s) { return !s.force_routing_callback_short_codes; }},
      {"ForceRoutingCallback=Yes\r\n", "",
       [](auto& s) { return s.force_routing_callback_short_codes; }},
      {"LocalNumberPrefix=9\r\n", "", [](auto& s) { return s.local_number_prefix.empty(); }},
      {"LocalNumberMaxLength=7\r\nLocalNumberPrefix=9\r\n", "",
       [](auto& s) { return s.local_number_prefix == "9"; }},
      {"MMSMessageSizeLimit=300\r\nDebugMaxSize=1\r\n", "",
       [](auto& s) { return s.mms_message_size_limit == 300u * 1024 && s.debug_max_size == 1u << 20; }},
      {"AccountingKeepAlive=No\r\n", "",
       [](auto& s) { return !s.mms_accounting_keep_alive && s.sms_accounting_keep_alive; }},
      {"", "AccountingKeepAlive=No\r\nSeparateUserQueues=Yes\r\n",
       [](auto& s) { return s.mms_accounting_keep_alive && !s.sms_accounting_keep_alive &&
                            s.separate_user_queues; }},
  };
  for (const Case& c : cases) {
    // Each case is read from newly written files, and the message on failure shows the keys that
    // were in them.
    Write(c.tolvex, c.parlen);
    EXPECT_TRUE(c.check(Read())) << "TOLVEX: " << c.tolvex << " PARLEN: " << c.parlen;
  }
}

TEST_F(RelaySettingsFiles, ConvertKeysAreNoWithoutTheConverters) {
  Write("ConvertImages=Yes\r\nConvertEMailWAVAMR=Yes\r\n", "");
  RelaySettings without = Read(false);
  // Yes in the file does not help when the converters are absent; the two keys that are not in the
  // file are off as well.
  EXPECT_FALSE(without.convert_images);
  EXPECT_FALSE(without.convert_email_wav_amr);
  EXPECT_FALSE(without.convert_email_bmp_jpg);
  EXPECT_FALSE(without.convert_scale_to_screen);
  Write("ConvertImages=No\r\n", "");
  RelaySettings with = Read(true);
  EXPECT_FALSE(with.convert_images);
  // The rewritten file no longer has the WAV key, so this is its default when the converters are
  // present. Turning images off does not affect it.
  EXPECT_TRUE(with.convert_email_wav_amr);
}

TEST(RelayAddressList, EntriesAndBlanks) {
  EXPECT_TRUE(ParseAddressList("").empty());
  // The run of separators yields no empty entries, and the blanks around the first address are
  // removed.
  EXPECT_EQ(ParseAddressList(" 10.0.0.1 ,,;10.0.0.2"),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  // An entry of 1030 characters is cut to 1024 rather than dropped.
  EXPECT_EQ(ParseAddressList(std::string(1030, 'a')).front().size(), 1024u);
}

}  // namespace
