// Reads the global [PARLEN] and [TOLVEX] settings once at start-up.
#include <cctype>

#include "queue/interface_list.h"
#include "gateway/global_settings.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "text/value_rules.h"

namespace {

// Sizes passed to the INI reads count one more than the longest value: 501 allows 500 characters,
// so this default allows 16383.
constexpr size_t kValueSize = 16384;

// An absent key and an empty one both come back as empty text, so callers that need a default
// apply it after the read.
std::string Parlen(std::string_view key, size_t size = kValueSize) {
  return SMSIniGetProfileString("PARLEN", key, "", size);
}

// A key absent from the file takes its default; present but empty reads as No / 0.
bool ParlenFlag(std::string_view key, bool def) {
  std::string value = SMSIniGetProfileString("PARLEN", key, def ? "Yes" : "No", kValueSize);
  return IsYes(value);
}

// Same rule as ParlenFlag for absent and empty keys, but read from the [TOLVEX] section of the
// other INI file.
bool TolvexFlag(std::string_view key, bool def) {
  std::string value = TolvexIniGetProfileString("TOLVEX", key, def ? "Yes" : "No", kValueSize);
  return IsYes(value);
}

// The first non-empty value wins: the specific key, then the shared key, then the built-in text.
// With the image key empty and EMailAutoSmilParDur=4s the result is <par dur="4s">. The value goes
// in unchanged, so the setting must carry its own unit.
std::string ParDur(std::string_view key, std::string_view fallback_key, const char* built_in) {
  std::string value = TolvexIniGetProfileString("TOLVEX", key, "", kValueSize);
  if (value.empty()) value = TolvexIniGetProfileString("TOLVEX", fallback_key, "", kValueSize);
  if (value.empty()) value = built_in;
  return "<par dur=\"" + value + "\">";
}

}  // namespace

// GatewayMain must have set both INI file names before this runs. The record is filled without a
// lock, so the call has to finish before the listener and worker threads start.
void ReadGlobalSettings() {
  GatewaySettings& s = Settings();
  s.debug = ParlenFlag("Debug", false);
  s.debug2 = ParlenFlag("Debug2", false);
  // GatewayMain turns on the protocol plug-ins' debug mode only when Debug is on and this is off.
  s.no_debug_protocol = ParlenFlag("NoDebugProtocol", false);
  s.debug_async_smpp = ParlenFlag("DebugAsyncSMPP", false);
  s.default_msg_limit_per_day = ParseLeadingNumber(Parlen("DefaultMsgLimitPerDay"));
  s.default_msg_limit_per_month = ParseLeadingNumber(Parlen("DefaultMsgLimitPerMonth"));
  s.send_long_messages_as_is = ParlenFlag("SendLongMessagesAsIs", false);
  s.alt_long_text = ParlenFlag("AltLongText", false);
  s.debug_xml_settings = ParlenFlag("DebugXmlSettings", false);
  s.exclude_sms_details_from_log = ParlenFlag("ExcludeSmsDetailsFromLog", false);
  s.default_code_page = ParseLeadingNumber(Parlen("DefaultCodePage"));
  s.old_modem_handler = ParlenFlag("OldModemHandler", false);
  s.modem_send_delay = ParseLeadingNumber(Parlen("ModemSendDelay"));
  s.sms_accounting_url = Parlen("SMSAccountingURL", 501);
  s.allow_internal_fetch = Parlen("AllowInternalFetch", 1001);
  // Zero cannot be chosen here: an absent, empty or 0 setting gives 50.
  uint32_t threshold = ParseLeadingNumber(Parlen("UserQueueThreshold"));
  s.user_queue_threshold = threshold == 0 ? 50 : threshold;
  s.separate_user_queues = ParlenFlag("SeparateUserQueues", true);
  s.disable_invalid_status_report_check = ParlenFlag("DisableInvalidStatusReportCheck", false);
  s.disable_user_log = ParlenFlag("DisableUserLog", false);
  s.disable_user_quota = ParlenFlag("DisableUserQuota", false);
  s.disable_in_log = ParlenFlag("DisableInLog", false);
  s.disable_web_log = ParlenFlag("DisableWebLog", false);
  s.disable_out_log = ParlenFlag("DisableOutLog", false);
  s.oma_provisioning_content_disable_literals =
      ParlenFlag("OMAProvisioningContentDisableLiterals", false);
  uint32_t fragments = ParseLeadingNumber(Parlen("MaxRingToneFragmentCount"));
  s.max_ring_tone_fragment_count = fragments == 0 ? 6 : fragments;
  s.old_modem_receipt_format = ParlenFlag("OldModemReceiptFormat", false);
  // The setting is in units of 1048576 bytes, so the default 512 becomes 536870912. Widening to 64
  // bits comes before the shift, because 4096 shifted left by 20 would drop out of a 32-bit value
  // and leave 0.
  s.debug_max_size = static_cast<uint64_t>(ParseLeadingNumber(
                         SMSIniGetProfileString("PARLEN", "DebugMaxSize", "512", kValueSize)))
                     << 20;
  s.flush_out_log = ParlenFlag("FlushOutLog", false);
  // An absent key and an explicit zero differ: absent gives 10000, while 0 or an empty value
  // raises the limit to 1000000.
  uint32_t max_entries =
      ParseLeadingNumber(SMSIniGetProfileString("PARLEN", "MaxQDirEntries", "10000", kValueSize));
  s.max_qdir_entries = max_entries == 0 ? 1000000 : max_entries;
  s.accounting_keep_alive = ParlenFlag("AccountingKeepAlive", true);
  s.two_way_keep_alive = ParlenFlag("2WayKeepAlive", true);
  s.enable_keep_alive = ParlenFlag("EnableKeepAlive", true);
  s.enable_thread_pool = ParlenFlag("EnableThreadPool", false);
  s.accounting_extended = ParlenFlag("AccountingExtended", true);
  s.smpp_submit_async_helper_thread = ParlenFlag("SmppSubmitAsyncHelperThread", true);
  s.enable_bulk_q = ParlenFlag("EnableBulkQ", true);
  s.old_routing_logic = ParlenFlag("OldRoutingLogic", false);
  s.use_route_queues = ParlenFlag("UseRouteQueues", false);
  // The transmitter count picks only the default: 3 transmitters give No, 4 give Yes. A
  // UseRouteCache line in the file overrides it either way.
  std::string route_cache_default = GetTotalTransmitterCount() >= 4 ? "Yes" : "No";
  s.use_route_cache =
      IsYes(SMSIniGetProfileString("PARLEN", "UseRouteCache", route_cache_default, kValueSize));
  DebugLog("UseRouteCache", s.use_route_cache ? "Yes" : "No");
  // Must follow the use_route_cache assignment, whose result is the default here. An explicit
  // UseRouteCacheOnSubmit=Yes still holds when the route cache itself is off.
  s.use_route_cache_on_submit = IsYes(SMSIniGetProfileString(
      "PARLEN", "UseRouteCacheOnSubmit", s.use_route_cache ? "Yes" : "No", kValueSize));
  s.use_qcache = ParlenFlag("UseQCache", false);
  s.use_experimental_logic = ParlenFlag("UseExperimentalLogic", false);
  s.allow_alpha_recip = ParlenFlag("AllowAlphaRecip", false);
  s.repeat_udh_all_segments = ParlenFlag("RepeatUDHAllSegments", true);
  s.use_global_tapi = ParlenFlag("UseGlobalTAPI", false);
  // An absent, empty or 0 setting ends up as 1, so the stored byte limit is at least 1.
  uint32_t ip_bytes =
      ParseLeadingNumber(SMSIniGetProfileString("PARLEN", "IPModemMaxBytes", "1", kValueSize));
  s.ip_modem_max_bytes = ip_bytes == 0 ? 1 : ip_bytes;
  uint32_t modem_bytes = ParseLeadingNumber(
      SMSIniGetProfileString("PARLEN", "ModemMaxBytesPerSend", "16", kValueSize));
  s.modem_max_bytes_per_send = modem_bytes == 0 ? 16 : modem_bytes;
  s.use_temp_file_attribute = ParlenFlag("UseTempFileAttribute", false);
  s.concat_ref_16bit = ParlenFlag("ConcatRef16Bit", false);
  s.use_sleep_api = ParlenFlag("UseSleepAPI", false);
  // The cut to 16 bits comes before the range check, so a wrapped number is checked too: 65546
  // becomes 10, which is below 40 and gives 160. A setting of 40 is kept, 39 is not.
  uint32_t text_len = static_cast<uint16_t>(ParseLeadingNumber(
      SMSIniGetProfileString("PARLEN", "MaxSMSSegmentLengthText", "160", kValueSize)));
  s.max_sms_segment_length_text = static_cast<uint16_t>(text_len < 40 ? 160 : text_len);
  uint32_t bin_len = static_cast<uint16_t>(ParseLeadingNumber(
      SMSIniGetProfileString("PARLEN", "MaxSMSSegmentLengthBinary", "140", kValueSize)));
  s.max_sms_segment_length_binary = static_cast<uint16_t>(bin_len < 40 ? 140 : bin_len);
  // A prefix from the shared volume's INI wins; the local [PARLEN] one counts only when that is
  // empty.
  s.message_id_prefix = SharedVolumeIniGetProfileString("SharedVolume", "MessageIDPrefix", "", 101);
  if (s.message_id_prefix.empty()) s.message_id_prefix = Parlen("MessageIDPrefix", 101);
  s.binary_dcs = ParseDcsSetting(Parlen("BinaryDCS"), 0xF5);
  s.long_text_dcs = ParseDcsSetting(Parlen("LongTextDCS"), 0);

  s.nokia3510_compatible = TolvexFlag("Nokia3510Compatible", true);
  s.short_mms_notification = TolvexFlag("ShortMMSNotification", false);
  s.mms_notification_no_subject = TolvexFlag("MmsNotificationNoSubject", false);
  s.mms_notification_no_sender = TolvexFlag("MmsNotificationNoSender", false);
  // No fallback follows this read, so an absent or empty key is stored as 0.
  s.mms_notification_header_max_size = ParseLeadingNumber(
      TolvexIniGetProfileString("TOLVEX", "MMSNotificationHeaderMaxSize", "", kValueSize));
  s.email_auto_smil = TolvexFlag("EMailAutoSmil", true);
  s.email_auto_smil_old_format = TolvexFlag("EMailAutoSmilOldFormat", false);
  // The three durations share one fallback key, so EMailAutoSmilParDur alone sets them all, and a
  // specific key then overrides its own.
  s.email_auto_smil_par_dur_text = ParDur("EMailAutoSmilParDurText", "EMailAutoSmilParDur", "3s");
  s.email_auto_smil_par_dur_image = ParDur("EMailAutoSmilParDurImage", "EMailAutoSmilParDur", "5s");
  s.email_auto_smil_par_dur_video =
      ParDur("EMailAutoSmilParDurVideo", "EMailAutoSmilParDur", "11s");
  s.email_auto_smil_header = TolvexIniGetProfileString("TOLVEX", "EMailAutoSmilHeader", "", 501);
  // An INI value sits on one line, so the header's line breaks are written as escapes and turned
  // back in place. The 500-character limit applies to the escaped text.
  UnescapeLineBreaks(s.email_auto_smil_header);
}
