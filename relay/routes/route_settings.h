// The settings of one outbound route: where its VASP.INI lies and the snapshot of the keys all
// protocols share, read in one place with their defaults.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/vasp_directories.h"

namespace routes {

// The protocol section a route thread hands its batches to. The flags exclude each other.
enum class RouteProtocol {
  kNone,  // unknown or empty Protocol: the route is unusable
  kMM7,   // plain MM7 (FirstHop is a form of it, see first_hop)
  kMM7AnnyWay,
  kMM7LogicaCMG,
  kMM7PHPMultipart,
  kEricssonMM7,
  kMM4,
  kMM1,
  kEAIF,
  kSMS,  // MMS-to-SMS route: its thread serves the retrieval site
};

// Name of a protocol section, as sections register under it ("MM7", "AnnyWay", ...).
std::string_view RouteProtocolName(RouteProtocol protocol);

struct RouteSettings {
  RouteProtocol protocol = RouteProtocol::kNone;
  bool first_hop = false;
  std::string server;  // scheme removed
  bool ssl = false;
  uint32_t thread_count = 1;
  uint32_t max_recips = 100;
  std::string sender_address;
  bool force_sender_address = false;
  bool embed_sender_address = false;
  bool disable_delivery_report = false;
  bool strip_white_space = false;
  bool single_level_multipart = false;
  bool support_cc = true;
  bool force_bcc = false;
  bool use_keep_alive = true;
  uint32_t keep_alive_timeout = 90;
  uint32_t http_timeout = 600;
  std::string retry_status_codes = "2001,4000,4006,4007";
  std::string success_status_codes = "1000";
  std::string domain, user_name, password;
  std::string wap_gateway_ip, dial_up_profile, use_modem, apn_login, apn_pass, apn;
  std::string domain_mapping;  // [DomainMapping] as "key=value" lines, empty when none
};

// <VASP configuration directory>VASPOUT/<route>/VASP.INI
std::string GetRouteIniPath(std::string_view route);

// The route's [VASP] SSLVerifyPeer: the server's certificate is checked unless the key says
// No (or 0, false, off), so a mistyped value keeps the check.
bool RouteVerifiesPeer(std::string_view route);
// The snapshot of the route's VASP.INI; a missing file gives the defaults (MaxRecips 100).
RouteSettings ReadRouteSettings(std::string_view route);
// [VASP] ThreadCount; absent, 0 or a missing file count as 1.
uint32_t ReadRouteThreadCount(std::string_view route);

}  // namespace routes
