// Reads the relay's start-up settings once, in the order main has always read them.
#include "relay/core/relay_settings.h"

#include <unistd.h>

#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "text/content_converters.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

// Turns the text values of two ini sections, TOLVEX and PARLEN, into the typed fields of one
// process-wide record. The parameterless ReadRelaySettings looks for the converter programs first
// and passes the answer to the overload that fills the record, field by field, through small
// helpers for flags, numbers, durations and lists. Some fields decide how later ones are read, so
// their order matters. The record is written without a lock, so it must be filled before other
// threads use it.
constexpr size_t kValueSize = 501;  // 500 characters and the terminator

// The size includes the terminator, so a caller wanting 1024 characters passes 1025.
std::string Tolvex(std::string_view key, std::string_view def = "", size_t size = kValueSize) {
  return TolvexIniGetProfileString("TOLVEX", key, def, size);
}

std::string Parlen(std::string_view key, std::string_view def = "", size_t size = kValueSize) {
  return SMSIniGetProfileString("PARLEN", key, def, size);
}

// The default travels as "Yes" or "No", so a missing key and a written value are both judged by
// IsYes.
bool TolvexFlag(std::string_view key, bool def) {
  return IsYes(Tolvex(key, def ? "Yes" : "No"));
}

bool ParlenFlag(std::string_view key, bool def) {
  return IsYes(Parlen(key, def ? "Yes" : "No"));
}

uint32_t TolvexNumber(std::string_view key, std::string_view def = "") {
  return ParseLeadingNumber(Tolvex(key, def));
}

uint32_t ParlenNumber(std::string_view key, std::string_view def = "") {
  return ParseLeadingNumber(Parlen(key, def));
}

// The key's own value wins, then the shared EMailAutoSmilParDur, then built_in. With neither key
// set, the image duration is "5s"; with the shared key at "8s", text, image and video all get "8s"
// unless their own key says otherwise.
std::string ParDur(std::string_view key, const char* built_in) {
  std::string value = Tolvex(key);
  if (value.empty()) value = Tolvex("EMailAutoSmilParDur");
  if (value.empty()) value = built_in;
  return "<par dur=\"" + value + "\">";
}

// The byte is 0x80 plus the major version times 16 plus the minor one, so "1.2" gives 0x80 + 0x10
// + 2 = 0x92. Text that is not recognised falls back to 1.0, 0x90.
uint8_t MmsVersionByte(std::string_view text) {
  if (EqualsNoCase(text, "1.1")) return 0x91;
  if (EqualsNoCase(text, "1.2")) return 0x92;
  if (EqualsNoCase(text, "1.3")) return 0x93;
  return 0x90;
}

// Lengths under 40 are taken as unusable and replaced: 39 gives the fallback, 40 is kept.
uint16_t SegmentLength(uint32_t value, uint16_t fallback) {
  uint16_t v = static_cast<uint16_t>(value);
  return v < 40 ? fallback : v;
}

}  // namespace

// The static is built on the first call, which the language makes thread-safe, and every caller
// gets a reference to that same object. Later reads and writes of its fields have no such
// protection.
RelaySettings& RelaySettingsRecord() {
  static RelaySettings settings;
  return settings;
}

// Commas and semicolons both separate, and blanks and tabs are dropped even inside an entry:
// "10.1.*, 10.2.*;" gives two entries.
std::vector<std::string> ParseAddressList(std::string_view value) {
  if (value.size() > 1024) value = value.substr(0, 1024);
  std::vector<std::string> entries;
  std::string entry;
  auto end_entry = [&] {
    // Empty entries are skipped, so a value of nothing but separators gives an empty list, which
    // the peer-address checks take as no restriction.
    if (!entry.empty()) entries.push_back(entry);
    entry.clear();
  };
  for (char c : value) {
    if (c == ',' || c == ';') {
      end_entry();
    } else if (c != ' ' && c != '\t') {
      entry += c;
    }
  }
  // The last entry has no separator behind it and would be lost without this call.
  end_entry();
  return entries;
}

// One missing program is enough for false, which turns all four conversion settings off together.
bool ConvertersPresent() {
  // Installed beside the programs, else on PATH.
  const char* names[][2] = {{"ImageBin/convert", "convert"},
                            {"ImageBin/identify", "identify"},
                            {"AudioBin/converter", "converter"}};
  for (const auto& name : names) {
    if (FindConverterProgram(name[0], name[1], true).empty()) return false;
  }
  return true;
}

void ReadRelaySettings(RelaySettings& s, bool converters_present) {
  s.debug = TolvexFlag("Debug", false);
  // Without the programs the four keys are not even read, so a "Yes" in the ini file cannot switch
  // on a conversion that could not run.
  if (converters_present) {
    s.convert_images = TolvexFlag("ConvertImages", true);
    s.convert_email_wav_amr = TolvexFlag("ConvertEMailWAVAMR", true);
    s.convert_email_bmp_jpg = TolvexFlag("ConvertEMailBMPJPG", true);
    s.convert_scale_to_screen = TolvexFlag("ConvertScaleToScreen", true);
  } else {
    s.convert_images = s.convert_email_wav_amr = false;
    s.convert_email_bmp_jpg = s.convert_scale_to_screen = false;
  }
  s.nokia3510_compatible = TolvexFlag("Nokia3510Compatible", true);
  s.short_mms_notification = TolvexFlag("ShortMMSNotification", false);
  s.mms_notification_no_subject = TolvexFlag("MMSNotificationNoSubject", false);
  s.mms_notification_no_sender = TolvexFlag("MMSNotificationNoSender", false);
  s.compact_mms_url = TolvexFlag("CompactMMSURL", false);
  s.wap_push_to_external_users = TolvexFlag("WAPPushToExternalUsers", false);
  s.sms_push_to_external_users = TolvexFlag("SMSPushToExternalUsers", false);
  s.enable_delivery_notification = TolvexFlag("EnableDeliveryNotification", true);
  s.enable_read_receipt = TolvexFlag("EnableReadReceipt", true);
  s.smtp_require_auth = TolvexFlag("SMTPRequireAuth", false);
  // The setting is in kilobytes: 300 gives 307200 bytes. Widening before the multiplication keeps
  // values from 4194304 up from wrapping in 32 bits.
  s.mms_message_size_limit = static_cast<uint64_t>(TolvexNumber("MMSMessageSizeLimit", "0")) * 1024;
  s.no_charge_mms_to_email = TolvexFlag("NoChargeMMSToEMail", false);
  s.mm4_ack_to_source_ip = TolvexFlag("MM4AckToSourceIP", false);
  s.replace_cid_in_smil = TolvexFlag("ReplaceCIDinSMIL", false);
  s.remove_plus_from_email = TolvexFlag("RemovePlusFromEMail", false);
  s.enable_keep_alive = TolvexFlag("EnableKeepAlive", true);
  s.email_auto_smil = TolvexFlag("EMailAutoSmil", true);
  s.email_auto_smil_old_format = TolvexFlag("EMailAutoSmilOldFormat", false);
  s.email_keep_smil = TolvexFlag("EMailKeepSmil", false);
  s.email_auto_smil_par_dur_text = ParDur("EMailAutoSmilParDurText", "3s");
  s.email_auto_smil_par_dur_image = ParDur("EMailAutoSmilParDurImage", "5s");
  s.email_auto_smil_par_dur_video = ParDur("EMailAutoSmilParDurVideo", "11s");
  s.email_auto_smil_header = Tolvex("EMailAutoSmilHeader");
  UnescapeLineBreaks(s.email_auto_smil_header);
  s.email_sms_text_only = TolvexFlag("EMailSMSTextOnly", false);
  s.disable_mms_direct_delivery = TolvexFlag("DisableMMSDirectDelivery", false);
  s.force_routing_callback = TolvexFlag("ForceRoutingCallback", false);
  // The short-code key counts only while the routing callback itself is on, so this field must
  // follow the one above.
  s.force_routing_callback_short_codes =
      s.force_routing_callback && TolvexFlag("ForceRoutingCallbackShortCodes", true);
  s.disable_transaction_id = TolvexFlag("DisableTransactionID", false);
  s.mms_notification_header_max_size = TolvexNumber("MMSNotificationHeaderMaxSize");
  s.max_recips_per_mms = TolvexNumber("MaxRecipsPerMMS", "1000");

  s.msisdn_header = Tolvex("MSISDNHeader");
  // Naming a header turns auto-provisioning on by default, so msisdn_header has to be read before
  // this; a written value still overrides it.
  s.msisdn_header_auto_provision =
      TolvexFlag("MSISDNHeaderAutoProvision", !s.msisdn_header.empty());
  s.msisdn_header_ericsson_format = TolvexFlag("MSISDNHeaderEricssonFormat", false);
  s.msisdn_header_nokia_format = TolvexFlag("MSISDNHeaderNokiaFormat", false);
  s.msisdn_header_prefix_convert = Tolvex("MSISDNHeaderPrefixConvert");
  s.msisdn_recipient_prefix_convert = Tolvex("MSISDNRecipientPrefixConvert", "", 1001);
  s.msisdn_header_default_country_code = Tolvex("MSISDNHeaderDefaultCountryCode", "", 51);
  // Leading plus signs are stripped, "+44" becoming "44". When nothing but plus signs is there, or
  // nothing at all, the search gives npos and the whole text is erased.
  size_t plus = s.msisdn_header_default_country_code.find_first_not_of('+');
  s.msisdn_header_default_country_code.erase(
      0, plus == std::string::npos ? s.msisdn_header_default_country_code.size() : plus);
  s.msisdn_header_local_prefix = Tolvex("MSISDNHeaderLocalPrefix", "0", 51);
  s.msisdn_header_dn_code = Tolvex("MSISDNHeaderDNCode", "", 51);
  s.msisdn_header_dn_offset_min = TolvexNumber("MSISDNHeaderDNOffsetMin");
  s.msisdn_header_dn_offset_max = TolvexNumber("MSISDNHeaderDNOffsetMax");
  s.msisdn_header_convert_to_local_number = TolvexFlag("MSISDNHeaderConvertToLocalNumber", false);
  s.msisdn_header_required_for_receive = TolvexFlag("MSISDNHeaderRequiredForReceive", false);
  s.msisdn_match_required_for_receive = TolvexFlag("MSISDNMatchRequiredForReceive", true);

  s.msisdn_header_gateways = ParseAddressList(Tolvex("MSISDNHeaderGateways", "", 1025));
  s.admin_ip_address_list = ParseAddressList(Tolvex("AdminIPAddressList", "", 1025));
  s.smtp_ip_address_list = ParseAddressList(Tolvex("SMTPIPAddressList", "", 1025));
  s.tolvex_ip_restrict = ParseAddressList(Tolvex("TolvexIPRestrict", "", 1025));
  s.local_number_max_length = TolvexNumber("LocalNumberMaxLength");
  // The prefix is read only with a non-zero maximum length, so clearing it first keeps a value
  // from an earlier read of the same record from surviving.
  s.local_number_prefix.clear();
  if (s.local_number_max_length != 0) s.local_number_prefix = Tolvex("LocalNumberPrefix", "", 51);
  s.city_code_length = TolvexNumber("CityCodeLength");
  s.short_code_max_length = TolvexNumber("ShortCodeMaxLength", "6");
  s.phone_number_max_length = TolvexNumber("PhoneNumberMaxLength", "20");
  s.mms_accounting_url = Tolvex("MMSAccountingURL");
  s.mms_accounting_enable_mms_out = TolvexFlag("MMSAccountingEnableMMSOut", true);
  // The same key name is read from both sections: PARLEN for SMS accounting, TOLVEX for MMS
  // accounting.
  s.sms_accounting_keep_alive = ParlenFlag("AccountingKeepAlive", true);
  s.mms_accounting_keep_alive = TolvexFlag("AccountingKeepAlive", true);
  s.routing_keep_alive = TolvexFlag("RoutingKeepAlive", true);
  s.accounting_extra_headers = Tolvex("AccountingExtraHeaders");
  s.mms_routing_url = Tolvex("MMSRoutingURL");
  s.send_long_messages_as_is = ParlenFlag("SendLongMessagesAsIs", false);
  s.sms_accounting_url = Parlen("SMSAccountingURL");
  s.separate_user_queues = ParlenFlag("SeparateUserQueues", false);
  s.disable_mms_user_stats = TolvexFlag("DisableMMSUserStats", false);
  s.disable_email_full_name_lookup = TolvexFlag("DisableEmailFullNameLookup", false);
  s.mm7_quoted_printable_ok = TolvexFlag("MM7QuotedPrintableOK", false);
  s.mm4_quoted_printable_ok = TolvexFlag("MM4QuotedPrintableOK", false);
  s.route_eaif_delivery_report = TolvexFlag("RouteEAIFDeliveryReport", false);
  s.suppress_mms_in_delivery_report = TolvexFlag("SuppressMMSInDeliveryReport", false);
  s.force_mm4_quoted_message_id = TolvexFlag("ForceMM4QuotedMessageID", false);
  // Megabytes to bytes, in 64 bits: the default 512 gives 536870912.
  s.debug_max_size = static_cast<uint64_t>(TolvexNumber("DebugMaxSize", "512")) << 20;
  uint32_t max_entries = ParlenNumber("MaxQDirEntries", "10000");
  // A limit of 0 becomes one million entries, so users of the field need no special case for 0.
  s.max_qdir_entries = max_entries == 0 ? 1000000 : max_entries;
  uint8_t dcs = ParseDcsSetting(Parlen("BinaryDCS"), 0);
  // A result of 0 counts as not set, so an explicit 0 also ends up as 0xF5.
  s.binary_dcs = dcs == 0 ? 0xF5 : dcs;
  s.default_mms_version = MmsVersionByte(Tolvex("DefaultMMSVersion", "1.0"));
  s.concat_ref_16bit = ParlenFlag("ConcatRef16Bit", false);
  s.allow_alpha_recip = ParlenFlag("AllowAlphaRecip", false);
  s.max_sms_segment_length_text =
      SegmentLength(ParlenNumber("MaxSMSSegmentLengthText", "160"), 160);
  s.max_sms_segment_length_binary =
      SegmentLength(ParlenNumber("MaxSMSSegmentLengthBinary", "140"), 140);
}

void ReadRelaySettings() {
  ReadRelaySettings(RelaySettingsRecord(), ConvertersPresent());
}
