// The relay's process-wide settings: read once by main from TOLVEX.INI ([TOLVEX]) and
// PARLEN.INI ([PARLEN]) before any relay thread starts, then read by every module without a lock
// and without reading the INI files again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct RelaySettings {
  // Booleans, default Yes. The four Convert keys are read only when the converters are present.
  bool convert_images = true;
  bool convert_email_wav_amr = true;
  bool convert_email_bmp_jpg = true;
  bool convert_scale_to_screen = true;
  bool nokia3510_compatible = true;
  bool enable_delivery_notification = true;
  bool enable_read_receipt = true;
  bool enable_keep_alive = true;
  bool email_auto_smil = true;
  bool force_routing_callback_short_codes = false;  // read only with ForceRoutingCallback
  bool msisdn_header_auto_provision = false;        // default Yes only with MSISDNHeader set
  bool msisdn_match_required_for_receive = true;
  bool mms_accounting_enable_mms_out = true;
  bool sms_accounting_keep_alive = true;  // [PARLEN] AccountingKeepAlive
  bool mms_accounting_keep_alive = true;  // [TOLVEX] AccountingKeepAlive
  bool routing_keep_alive = true;

  // Booleans, default No.
  bool debug = false;
  bool short_mms_notification = false;
  bool mms_notification_no_subject = false;
  bool mms_notification_no_sender = false;
  bool compact_mms_url = false;
  bool wap_push_to_external_users = false;
  bool sms_push_to_external_users = false;
  bool smtp_require_auth = false;
  bool no_charge_mms_to_email = false;
  bool mm4_ack_to_source_ip = false;
  bool replace_cid_in_smil = false;
  bool remove_plus_from_email = false;
  bool email_auto_smil_old_format = false;
  bool email_keep_smil = false;
  bool email_sms_text_only = false;
  bool disable_mms_direct_delivery = false;
  bool force_routing_callback = false;
  bool disable_transaction_id = false;
  bool msisdn_header_ericsson_format = false;
  bool msisdn_header_nokia_format = false;
  bool msisdn_header_convert_to_local_number = false;
  bool msisdn_header_required_for_receive = false;
  bool send_long_messages_as_is = false;  // [PARLEN]
  bool separate_user_queues = false;      // [PARLEN]
  bool disable_mms_user_stats = false;
  bool disable_email_full_name_lookup = false;
  bool mm7_quoted_printable_ok = false;
  bool mm4_quoted_printable_ok = false;
  bool route_eaif_delivery_report = false;
  bool suppress_mms_in_delivery_report = false;
  bool force_mm4_quoted_message_id = false;
  bool concat_ref_16bit = false;   // [PARLEN]
  bool allow_alpha_recip = false;  // [PARLEN]

  // Numbers, texts and lists ([TOLVEX] unless marked).
  uint64_t mms_message_size_limit = 0;  // bytes (kilobytes in the file); 0 = no limit
  std::string email_auto_smil_par_dur_text = "<par dur=\"3s\">";
  std::string email_auto_smil_par_dur_image = "<par dur=\"5s\">";
  std::string email_auto_smil_par_dur_video = "<par dur=\"11s\">";
  std::string email_auto_smil_header;  // 500 characters, "\r" and "\n" unescaped
  uint32_t mms_notification_header_max_size = 0;
  uint32_t max_recips_per_mms = 1000;
  std::string msisdn_header;                       // 500
  std::string msisdn_header_prefix_convert;        // 500
  std::string msisdn_recipient_prefix_convert;     // 1000
  std::string msisdn_header_default_country_code;  // 50, leading "+" removed
  std::string msisdn_header_local_prefix = "0";    // 50
  std::string msisdn_header_dn_code;               // 50
  uint32_t msisdn_header_dn_offset_min = 0;
  uint32_t msisdn_header_dn_offset_max = 0;
  std::vector<std::string> msisdn_header_gateways;  // address lists: blanks removed
  std::vector<std::string> admin_ip_address_list;
  std::vector<std::string> smtp_ip_address_list;
  std::vector<std::string> tolvex_ip_restrict;
  uint32_t local_number_max_length = 0;
  std::string local_number_prefix;  // 50; read only when local_number_max_length is not 0
  uint32_t city_code_length = 0;
  uint32_t short_code_max_length = 6;
  uint32_t phone_number_max_length = 20;
  std::string mms_accounting_url;                // 500
  std::string accounting_extra_headers;          // 500
  std::string mms_routing_url;                   // 500
  std::string sms_accounting_url;                // [PARLEN], 500
  uint64_t debug_max_size = 512ull << 20;        // bytes (megabytes in the file); 0 = no limit
  uint32_t max_qdir_entries = 10000;             // [PARLEN]; 0 becomes 1000000
  uint8_t binary_dcs = 0xF5;                     // [PARLEN]; 0 or no hex digit becomes 0xF5
  uint8_t default_mms_version = 0x90;            // "1.0" 0x90 .. "1.3" 0x93, anything else 0x90
  uint16_t max_sms_segment_length_text = 160;    // [PARLEN]; below 40 becomes 160
  uint16_t max_sms_segment_length_binary = 140;  // [PARLEN]; below 40 becomes 140
};

// The one relay settings record of the process (defaults until ReadRelaySettings ran).
RelaySettings& RelaySettingsRecord();

// Fills settings from the two INI files (named beforehand with TolvexIniSetFilename and
// SMSIniSetFilename), in the fixed reading order. converters_present decides whether the four
// Convert keys are read at all; without the converters they are No.
void ReadRelaySettings(RelaySettings& settings, bool converters_present);
// The same into RelaySettingsRecord() with ConvertersPresent(). main, once, before any thread.
void ReadRelaySettings();

// True when the image and audio converters (ImageBin/convert, ImageBin/identify and
// AudioBin/converter) are installed beside the programs or found on PATH.
bool ConvertersPresent();

// An address-list setting as its entries: every "," and ";" ends one, blanks are removed, empty
// entries are dropped, at most 1024 characters of the value are used.
std::vector<std::string> ParseAddressList(std::string_view value);
