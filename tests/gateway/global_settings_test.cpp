// Global settings, the interface list and the start-up tables over real INI files.
#include <gtest/gtest.h>

#include "queue/interface_list.h"
#include "gateway/common/startup_tables.h"
#include "gateway/global_settings.h"
#include "quendal/ini_access.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"
#include "text/connection_names.h"

namespace {
using namespace testing_support;

// Points the two INI readers at files in a temporary directory and checks what the settings,
// interface and table readers make of the text put there. Control runs the same way in the tests:
// write the INI text, flush the reader's cache, call the reader, compare. ReadGlobalSettings fills
// the Settings() object shared by the whole process, while the table builders fill a StartupTables
// that the test owns. Because Settings() outlives a test, it is put back to its defaults at the
// end of each one.
class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    SMSIniSetFilename(dir_ / "PARLEN.INI");
    TolvexIniSetFilename(dir_ / "TOLVEX.INI");
    Write("");
    WriteFile(dir_ / "TOLVEX.INI", "");
  }
  void TearDown() override { Settings() = GatewaySettings(); }
  // Replaces the whole PARLEN.INI, so keys from an earlier call are gone. The flush comes after
  // the write so that the next read can't be answered from the old text.
  void Write(const std::string& text) {
    WriteFile(dir_ / "PARLEN.INI", text);
    SMSIniFlushCache();
  }
  TempDir dir_;
  // Has to stay below dir_: members are built in declaration order, and this one needs the
  // directory's path.
  ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

TEST_F(SettingsFiles, DefaultsOfAnEmptyFile) {
  ReadGlobalSettings();
  const GatewaySettings& s = Settings();
  EXPECT_FALSE(s.debug);
  EXPECT_TRUE(s.separate_user_queues);
  EXPECT_TRUE(s.accounting_extended);
  EXPECT_TRUE(s.repeat_udh_all_segments);
  // The limit is kept in bytes while the INI key counts megabytes, so the default of 512 becomes
  // 536870912.
  EXPECT_EQ(s.debug_max_size, 512ull * 1048576);
  EXPECT_EQ(s.max_qdir_entries, 10000u);
  EXPECT_FALSE(s.use_route_cache);
  EXPECT_FALSE(s.use_route_cache_on_submit);
  EXPECT_EQ(s.ip_modem_max_bytes, 1u);
  EXPECT_EQ(s.modem_max_bytes_per_send, 16u);
  EXPECT_EQ(s.max_sms_segment_length_text, 160);
  EXPECT_EQ(s.max_sms_segment_length_binary, 140);
  EXPECT_EQ(s.binary_dcs, 0xF5);
  EXPECT_EQ(s.long_text_dcs, 0);
  EXPECT_EQ(s.max_ring_tone_fragment_count, 6u);
  // Only a lower bound for the default. It does not apply to a configured value:
  // UserQueueThreshold=7 is kept as 7 in ValueRules.
  EXPECT_GE(s.user_queue_threshold, 10u);
  EXPECT_TRUE(s.nokia3510_compatible);
  EXPECT_EQ(s.email_auto_smil_par_dur_text, "<par dur=\"3s\">");
  EXPECT_EQ(s.email_auto_smil_par_dur_image, "<par dur=\"5s\">");
  EXPECT_EQ(s.email_auto_smil_par_dur_video, "<par dur=\"11s\">");
}

TEST_F(SettingsFiles, ValueRules) {
  // Each case holds one or more [PARLEN] lines and a predicate for the outcome. A key that is
  // present but empty counts as No even where the default is Yes. DCS values are read as at most
  // two hex digits, so 123 gives 0x12, and a value that starts with a non-hex character falls back
  // to that key's own default, 0xF5 or 0.
  struct Case {
    const char* lines;
    std::function<bool(const GatewaySettings&)> check;
    const char* what;
  } cases[] = {
      {"Debug=yes", [](auto& s) { return s.debug; }, "yes rule"},
      {"Debug=On1", [](auto& s) { return !s.debug; }, "On1 is no"},
      {"SeparateUserQueues=", [](auto& s) { return !s.separate_user_queues; }, "present but empty"},
      {"SeparateUserQueues=No", [](auto& s) { return !s.separate_user_queues; }, "default Yes off"},
      {"MaxSMSSegmentLengthText=39", [](auto& s) { return s.max_sms_segment_length_text == 160; },
       "39 -> 160"},
      {"MaxSMSSegmentLengthText=40", [](auto& s) { return s.max_sms_segment_length_text == 40; },
       "40 stays"},
      {"MaxSMSSegmentLengthBinary=12",
       [](auto& s) { return s.max_sms_segment_length_binary == 140; }, "binary below 40"},
      {"MaxQDirEntries=0", [](auto& s) { return s.max_qdir_entries == 1000000; }, "0 -> 1000000"},
      {"DebugMaxSize=0", [](auto& s) { return s.debug_max_size == 0; }, "size rotation off"},
      {"DebugMaxSize=2", [](auto& s) { return s.debug_max_size == 2097152; }, "MB to bytes"},
      {"BinaryDCS=4", [](auto& s) { return s.binary_dcs == 0x04; }, "BinaryDCS 4"},
      {"BinaryDCS=F5", [](auto& s) { return s.binary_dcs == 0xF5; }, "BinaryDCS F5"},
      {"BinaryDCS=123", [](auto& s) { return s.binary_dcs == 0x12; }, "BinaryDCS 123"},
      {"BinaryDCS=x1", [](auto& s) { return s.binary_dcs == 0xF5; }, "BinaryDCS x1"},
      {"LongTextDCS=x1", [](auto& s) { return s.long_text_dcs == 0; }, "LongTextDCS x1"},
      {"LongTextDCS=8", [](auto& s) { return s.long_text_dcs == 8; }, "LongTextDCS 8"},
      {"IPModemMaxBytes=0", [](auto& s) { return s.ip_modem_max_bytes == 1; }, "0 -> 1"},
      {"ModemMaxBytesPerSend=0", [](auto& s) { return s.modem_max_bytes_per_send == 16; },
       "0 -> 16"},
      {"UserQueueThreshold=7", [](auto& s) { return s.user_queue_threshold == 7; }, "threshold"},
      {"DefaultMsgLimitPerDay=12abc", [](auto& s) { return s.default_msg_limit_per_day == 12; },
       "leading digits"},
      {"DefaultMsgLimitPerDay=abc", [](auto& s) { return s.default_msg_limit_per_day == 0; },
       "non-numeric"},
      {"UseRouteCache=Yes",
       [](auto& s) { return s.use_route_cache && s.use_route_cache_on_submit; },
       "on-submit follows route cache"},
      {"UseRouteCache=Yes\r\nUseRouteCacheOnSubmit=No",
       [](auto& s) { return s.use_route_cache && !s.use_route_cache_on_submit; }, "own value"},
      {"MessageIDPrefix=GW1", [](auto& s) { return s.message_id_prefix == "GW1"; }, "prefix"},
  };
  for (const Case& c : cases) {
    // Starts from the defaults again, so that a value left by the previous case can't make this
    // one pass.
    Settings() = GatewaySettings();
    Write(std::string("[PARLEN]\r\n") + c.lines + "\r\n");
    ReadGlobalSettings();
    EXPECT_TRUE(c.check(Settings())) << c.what;
  }
}

TEST_F(SettingsFiles, SharedVolumePrefixWinsAndTolvexKeys) {
  Write("[PARLEN]\r\nMessageIDPrefix=LOCAL\r\n");
  WriteFile(dir_ / "SHAREDVOLUME.INI", "[SharedVolume]\r\nMessageIDPrefix=SHARED\r\n");
  WriteFile(dir_ / "TOLVEX.INI",
            "[TOLVEX]\r\nEMailAutoSmilParDur=7s\r\nEMailAutoSmilParDurVideo=20s\r\n"
            "EMailAutoSmilHeader=a\\r\\nb\r\nNokia3510Compatible=No\r\n");
  // The two files above were written after the flush inside Write, so the cache has to be dropped
  // once more before reading.
  SMSIniFlushCache();
  ReadGlobalSettings();
  EXPECT_EQ(Settings().message_id_prefix, "SHARED");
  // The INI holds just the duration; the reader wraps it in the element, so 7s becomes <par
  // dur="7s">. Video has its own key and doesn't take this value.
  EXPECT_EQ(Settings().email_auto_smil_par_dur_text, "<par dur=\"7s\">");
  EXPECT_EQ(Settings().email_auto_smil_par_dur_video, "<par dur=\"20s\">");
  // The file contains a backslash and a letter for each control character, and the reader turns
  // them into a real CR and LF.
  EXPECT_EQ(Settings().email_auto_smil_header, "a\r\nb");
  EXPECT_FALSE(Settings().nokia3510_compatible);
}

TEST_F(SettingsFiles, TransmitterCountDecidesTheRouteCacheDefault) {
  Write(
      "[PARLEN]\r\nModem1=SMPP - a\r\nModem2=SMPP - b\r\nModem3=SMPP - c\r\n"
      "[SMPP - b]\r\nTransmitterCount=2\r\n");
  // An interface without a TransmitterCount counts as one, so a, b and c add up to 1 + 2 + 1 = 4.
  // With no UseRouteCache key, four transmitters switch the cache on and three do not.
  EXPECT_EQ(GetTotalTransmitterCount(), 4);
  ReadGlobalSettings();
  EXPECT_TRUE(Settings().use_route_cache);
  Write("[PARLEN]\r\nModem1=SMPP - a\r\nModem2=SMPP - b\r\nModem3=SMPP - c\r\n");
  EXPECT_EQ(GetTotalTransmitterCount(), 3);
  // Settings() still holds true from the first half, so this read must actively set the value back
  // to false.
  ReadGlobalSettings();
  EXPECT_FALSE(Settings().use_route_cache);
}

TEST_F(SettingsFiles, InterfaceEnumerationModes) {
  Write("[PARLEN]\r\nModem5=SMPP - five\r\n[SMPP - five]\r\nTransmitterCount=3\r\n");
  auto gaps = EnumerateInterfaces(InterfaceScan::kGapsUpTo201);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].number, 5);
  EXPECT_EQ(GetTransmitterCount(gaps[0].name), 3);
  // Modem1 is already empty, so this mode ends before it gets to Modem5.
  EXPECT_TRUE(EnumerateInterfaces(InterfaceScan::kStopAtFirstEmpty).empty());
  // One argument per transmitter: the interface number sits in the low 16 bits and the transmitter
  // number, counted from 1, above them. Transmitter 2 of interface 5 is 2 * 65536 + 5.
  EXPECT_EQ(InterfaceThreadArguments(), (std::vector<uint32_t>{5 + 65536, 5 + 131072, 5 + 196608}));

  // Beyond 201 the scan goes on only while the previous key was set.
  Write("[PARLEN]\r\nModem201=A\r\nModem202=B\r\nModem204=D\r\n");
  auto far = EnumerateInterfaces(InterfaceScan::kGapsUpTo201);
  // Modem203 is empty, which ends the scan before Modem204.
  ASSERT_EQ(far.size(), 2u);
  EXPECT_EQ(far[1].number, 202);
  Write("[PARLEN]\r\nModem202=B\r\n");
  EXPECT_TRUE(EnumerateInterfaces(InterfaceScan::kGapsUpTo201).empty());
  Write("[PARLEN]\r\nModem1=X\r\n[Modem - X]\r\nTransmitterCount=0\r\n");
  // A count of 0 is raised to 1. The bare name X is looked up in the section [Modem - X].
  EXPECT_EQ(GetTransmitterCount("X"), 1);
}

TEST_F(SettingsFiles, RouteAndSenderTables) {
  Write(
      "[PARLEN]\r\nModem1=UCP - x\r\nModem2=SMPP - a\r\nModem3=Nokia\r\n"
      "[UCP - x]\r\nRoute1=!service_type=PROMO*\r\nRoute2=44*\r\n"
      "[SMPP - a]\r\nPhoneNumber=111, 222\r\nRoute1=1*\r\nRoute2=2*\r\nRoute3=3*\r\nRoute5=5*\r\n"
      "[Modem - Nokia]\r\nRoute1=!447*\r\nSenderAddress=333\r\n"
      "[SMPP - unlisted]\r\nRoute1=9*\r\nPhoneNumber=999\r\n");
  StartupTables tables;
  BuildRouteTable(tables);
  // Entries are "pattern,interface" in interface order, then route order. Route5 is missing
  // because the gap at Route4 ends the list, and the section that no ModemN key names adds
  // nothing. A leading "!" before service_type is rewritten to "!=", whereas "!447*" stays as it
  // is.
  EXPECT_EQ(tables.route_table,
            (std::vector<std::string>{"!=service_type=PROMO*,UCP - x", "44*,UCP - x", "1*,SMPP - a",
                                      "2*,SMPP - a", "3*,SMPP - a", "!447*,Nokia"}));
  BuildPreferredSenderTable(tables);
  // A comma-separated PhoneNumber yields one entry per number with the blanks removed;
  // SenderAddress serves for the interface that has no PhoneNumber.
  EXPECT_EQ(tables.preferred_sender_table,
            (std::vector<std::string>{"111,SMPP - a", "222,SMPP - a", "333,Nokia"}));
  EXPECT_TRUE(IsInterfaceSection("smpp - A"));
  EXPECT_FALSE(IsInterfaceSection("SMPP - unlisted"));
}

TEST_F(SettingsFiles, AddressListsAndExtraArguments) {
  Write(
      "[PARLEN]\r\nExtraHttpArgList=Ref;Campaign,,Cost\r\n"
      "[IPRestrictions]\r\nAllowed1=127.0.0.*\r\nAllowed2=10.*\r\nAllowed4=9.9.9.9\r\n"
      "Blocked1=10.1.*\r\n");
  StartupTables tables;
  BuildClientAddressLists(tables);
  ReadExtraHttpArgList(tables);
  // Allowed3 is absent, so Allowed4 is not reached.
  EXPECT_EQ(tables.allowed_addresses, (std::vector<std::string>{"127.0.0.*", "10.*"}));
  EXPECT_EQ(tables.blocked_addresses, (std::vector<std::string>{"10.1.*"}));
  // Both ";" and "," separate names, and the empty item between the two commas is dropped.
  EXPECT_EQ(tables.extra_http_args, (std::vector<std::string>{"Ref", "Campaign", "Cost"}));
}

TEST(ConnectionNames, EncodeAndDecode) {
  // A name without a known connection prefix gets "Modem - ", and square brackets are escaped
  // because they delimit section headers in an INI file.
  EXPECT_EQ(EncodeConnectionName("Nokia [2]"), "Modem - Nokia \\x5B2\\x5D");
  EXPECT_EQ(EncodeConnectionName("SMPP - host:2775"), "SMPP - host:2775");
  EXPECT_EQ(EncodeConnectionName("ipmodem - x"), "ipmodem - x");
  // Decoding restores the brackets but keeps the added prefix, so it is not an exact inverse of
  // encoding.
  EXPECT_EQ(DecodeConnectionName("Modem - Nokia \\x5B2\\x5D"), "Modem - Nokia [2]");
}

}  // namespace

#include "quendal/user_store.h"
#include "runtime/data_directories.h"
#include "runtime/file_routines.h"

namespace {
TEST_F(SettingsFiles, ReceiveFlagsFollowTheLoginFlags) {
  UserStoreHandle* store = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
  struct Account {
    const char* name;
    bool smpp, smtp, flag_before, flag_after;
  } accounts[] = {{"alice", true, false, false, true},
                  {"bob", false, true, false, true},
                  {"carol", false, false, true, false},
                  {"dave", true, true, true, true}};
  for (const Account& a : accounts) {
    SMSUserRecord record = {};
    SetRecordText(record.user_name, sizeof record.user_name, a.name);
    record.smpp_login_enabled = a.smpp;
    record.smtp_login_enabled = a.smtp;
    ASSERT_TRUE(SMSAddUser(store, record));
    // Carol starts with a flag that has to be removed, dave with one that has to survive, and the
    // other two with none.
    if (a.flag_before) {
      CreateDirectoryPath(GetUsersDirectory(a.name) + "RECV.FLG");
      WriteFile(GetUsersDirectory(a.name) + "RECV.FLG", "");
    }
  }
  SMSCloseUserFile(store);
  RefreshReceiveFlags();
  // The outcome depends on the logins alone: the flag exists afterwards if SMPP or SMTP login is
  // enabled, whatever was there before.
  for (const Account& a : accounts)
    EXPECT_EQ(Exists(GetUsersDirectory(a.name) + "RECV.FLG"), a.flag_after) << a.name;
}
}  // namespace
