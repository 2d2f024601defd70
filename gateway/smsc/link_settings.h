// The link settings of the SMPP, UCP, CIMD, HTTP and DUDOduv interfaces, read from the section
// named by the interface itself, and the checks that tell a running link whether it must
// reconnect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// SMPP client link.
struct SmppLinkSettings {
  uint32_t version = 0x34;  // SMPPVersion: "v3.3" gives 0x33
  std::string user_name;
  std::string password;
  std::string address_range;
  int bind_ton = -1;  // BindTON, BindNPI: -1 for the plug-in's default
  int bind_npi = -1;
  std::string system_type;
  std::string sender_list;   // SenderAddress, 500
  std::string first_sender;  // up to its first ","
  std::string bind_ip;
  std::string route_name;
  std::string validity;
  bool disable_delivery_receipt = false;
  uint32_t sender_port_local = 0;
  uint32_t sender_port_remote = 0;  // 0: the port of the interface name
  uint32_t receiver_port_local = 0;
  uint32_t receiver_port_remote = 0;
  bool receive = false;
  bool sender_override = true;
  bool receive_single_connection = false;
  bool wdp_adaptation = false;
  bool receive_only = false;  // derived: Receive, no single connection, RoutePrefOnly, no Route1
  bool use_tlv = false;
  uint32_t keep_alive_seconds = 58;
  uint32_t keep_alive_ms = 58000;
  bool use_ssl = false;
  uint32_t window_size = 0;  // 0 = synchronous
  uint32_t command_timeout_seconds = 120;
  uint32_t throttle_error_delay_seconds = 5;
  bool throttle_for_queue_full = false;
  bool restart_queue_after_throttle_error = false;
};

// UCP/EMI and CIMD2 client links (the same keys).
struct UcpCimdLinkSettings {
  std::string user_name;
  std::string password;
  uint32_t local_port = 0;
  bool receive = false;
  std::string first_sender;
  std::string sender_list;
  std::string bind_ip;
  bool sender_override = true;
  uint32_t keep_alive_seconds = 0;
  std::string route_name;
  bool disable_delivery_receipt = false;
  uint32_t receive_port = 0;
};

inline constexpr const char* kDefaultTemplateText =
    "/?PhoneNumber=@@PhoneNumber@@&Sender=@@Sender@@&Text=@@Text@@";
inline constexpr const char* kDefaultTemplateBinary =
    "/?PhoneNumber=@@PhoneNumber@@&Sender=@@Sender@@&Binary=1&Data=@@Data@@&UDH=@@UDH@@&pid=@@pid@@"
    "&dcs=@@dcs@@";

// HTTP SMSC and DUDOduv links.
struct HttpLinkSettings {
  std::string user_name;
  std::string password;
  std::string http_proxy;  // "host[:port]", empty = direct
  std::string template_text = kDefaultTemplateText;
  std::string template_binary = kDefaultTemplateBinary;
  std::string cdma_template_wap;
  std::string bind_ip;
  bool http_use_auth = false;
  bool remove_plus = false;
  bool send_long_message = false;
  std::string sender_list;
  std::string first_sender;
  bool sender_override = true;
  bool use_ssl = false;  // only read while the SSL plug-in is available
  std::string route_name;
  std::string message_id_response_prefix = "MessageID=";
  uint32_t cdma_size_limit = 112;
  bool disable_delivery_receipt = false;
  bool track_http_receipts = false;
  bool use_keep_alive = false;
  bool long_text_as_text = false;
  bool unicode_as_text = false;
};

// Fill the record from the interface's section. The number is not used. Any thread.
void LoadSmppLinkSettings(int interface_number, std::string_view interface_name,
                          SmppLinkSettings& settings);
void LoadUcpLinkSettings(int interface_number, std::string_view interface_name,
                         UcpCimdLinkSettings& settings);
void LoadCimdLinkSettings(int interface_number, std::string_view interface_name,
                          UcpCimdLinkSettings& settings);
void LoadHttpLinkSettings(int interface_number, std::string_view interface_name,
                          HttpLinkSettings& settings);

// True when the link must be set up again: the "Modem<n>" entry of a number above 0 no longer
// names the interface, or a setting the connection was made with changed (the record keeps the
// old value). Settings that apply on the fly are stored into the record. Receiver threads pass
// -1. Any thread; reads the INI cache.
bool CheckReloadSmppSet(int interface_number, std::string_view interface_name,
                        SmppLinkSettings& settings);
bool CheckReloadUcpSet(int interface_number, std::string_view interface_name,
                       UcpCimdLinkSettings& settings);
bool CheckReloadCimdSet(int interface_number, std::string_view interface_name,
                        UcpCimdLinkSettings& settings);
bool CheckReloadHttpSet(int interface_number, std::string_view interface_name,
                        HttpLinkSettings& settings);
