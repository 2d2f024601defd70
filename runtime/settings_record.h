// The gateway's process-wide settings, filled once by main before any worker thread starts and
// read without locks afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct GatewaySettings {
  // [PARLEN] booleans, default No.
  bool debug = false;
  bool debug2 = false;
  bool no_debug_protocol = false;
  bool debug_async_smpp = false;
  bool send_long_messages_as_is = false;
  bool alt_long_text = false;
  bool debug_xml_settings = false;
  bool exclude_sms_details_from_log = false;
  bool old_modem_handler = false;
  bool disable_invalid_status_report_check = false;
  bool disable_user_log = false;
  bool disable_user_quota = false;
  bool disable_in_log = false;
  bool disable_web_log = false;
  bool disable_out_log = false;
  bool oma_provisioning_content_disable_literals = false;
  bool old_modem_receipt_format = false;
  bool flush_out_log = false;
  bool enable_thread_pool = false;
  bool old_routing_logic = false;
  bool use_route_queues = false;
  bool use_qcache = false;
  bool use_experimental_logic = false;
  bool allow_alpha_recip = false;
  bool use_global_tapi = false;
  bool use_temp_file_attribute = false;
  bool concat_ref_16bit = false;
  bool use_sleep_api = false;
  // [PARLEN] booleans, default Yes.
  bool separate_user_queues = true;
  bool accounting_keep_alive = true;
  bool two_way_keep_alive = true;
  bool enable_keep_alive = true;
  bool accounting_extended = true;
  bool smpp_submit_async_helper_thread = true;
  bool enable_bulk_q = true;
  bool repeat_udh_all_segments = true;

  // Other [PARLEN] keys.
  uint32_t default_msg_limit_per_day = 0;
  uint32_t default_msg_limit_per_month = 0;
  uint32_t default_code_page = 0;
  uint32_t modem_send_delay = 0;
  std::string sms_accounting_url;                // 500 characters
  // Internal addresses (net/outbound_guard.h patterns) a submitter's URL or push may reach.
  std::string allow_internal_fetch;
  uint32_t user_queue_threshold = 50;            // empty or 0 takes the built-in default
  uint32_t max_ring_tone_fragment_count = 6;     // 0 becomes 6
  uint64_t debug_max_size = 512ull << 20;        // MB in the file, kept in bytes; 0 = off
  uint32_t max_qdir_entries = 10000;             // 0 becomes 1000000
  bool use_route_cache = false;                  // default Yes with 4 or more transmitters
  bool use_route_cache_on_submit = false;        // default: use_route_cache
  uint32_t ip_modem_max_bytes = 1;               // 0 becomes 1
  uint32_t modem_max_bytes_per_send = 16;        // 0 becomes 16
  uint16_t max_sms_segment_length_text = 160;    // below 40 becomes 160
  uint16_t max_sms_segment_length_binary = 140;  // below 40 becomes 140
  std::string message_id_prefix;                 // 100 characters
  uint8_t binary_dcs = 0xF5;
  uint8_t long_text_dcs = 0;

  // [TOLVEX] keys used by MMS composition.
  bool nokia3510_compatible = true;
  bool short_mms_notification = false;
  bool mms_notification_no_subject = false;
  bool mms_notification_no_sender = false;
  uint32_t mms_notification_header_max_size = 0;
  bool email_auto_smil = true;
  bool email_auto_smil_old_format = false;
  std::string email_auto_smil_par_dur_text = "<par dur=\"3s\">";
  std::string email_auto_smil_par_dur_image = "<par dur=\"5s\">";
  std::string email_auto_smil_par_dur_video = "<par dur=\"11s\">";
  std::string email_auto_smil_header;  // 500 characters, "\r" "\n" unescaped

  // Set during start-up after the global keys.
  bool ip_notify = false;      // [IPNotify] of TOLVEX.INI has entries
  bool ssl_available = false;  // Fenlis bound and its library start succeeded
  bool server_cert_present = false;
  uint16_t web_port = 0;
  uint16_t web_port_ssl = 0;
  bool ssl_redirect = false;
  uint16_t smpp_port = 0;
  uint16_t smpp_port_ssl = 0;
  bool dudoduv_enabled = false;
  bool enable_local_routing_thread = false;
};

// The one settings record of the process.
GatewaySettings& Settings();

// Files one queue subdirectory takes before the next one is used (0 read as 1000000).
inline uint32_t MaxQDirEntries() {
  const uint32_t m = Settings().max_qdir_entries;
  return m == 0 ? 1000000 : m;
}
