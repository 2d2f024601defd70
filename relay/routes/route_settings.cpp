// Reading VASP.INI of an outbound route.
#include "relay/routes/route_settings.h"

#include <cstdlib>

#include "platform/data_root.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/sealed_secret.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace routes {

// Turns the text keys of a route's VASP.INI into typed settings with their defaults filled in.
// ReadRouteSettings takes one snapshot through two small readers that share the file's path; the
// thread count and the certificate check have functions of their own, for callers that need
// nothing else. Nothing is cached here: each call goes back to the INI functions, so a caller that
// needs values that agree with each other keeps the returned RouteSettings. RouteProtocolName goes
// from the enum to the section's name and gives an empty string for kNone.
std::string_view RouteProtocolName(RouteProtocol protocol) {
  switch (protocol) {
    case RouteProtocol::kMM7:
      return "MM7";
    case RouteProtocol::kMM7AnnyWay:
      return "AnnyWay";
    case RouteProtocol::kMM7LogicaCMG:
      return "LogicaCMG";
    case RouteProtocol::kMM7PHPMultipart:
      return "PHPMultipartPost";
    case RouteProtocol::kEricssonMM7:
      return "EricssonMM7";
    case RouteProtocol::kMM4:
      return "MM4";
    case RouteProtocol::kMM1:
      return "MM1";
    case RouteProtocol::kEAIF:
      return "EAIF";
    case RouteProtocol::kSMS:
      return "SMS";
    case RouteProtocol::kNone:
      break;
  }
  return "";
}

std::string GetRouteIniPath(std::string_view route) {
  return ::GetVaspConfigDirectory() + "VASPOUT/" + std::string(route) + "/VASP.INI";
}

RouteSettings ReadRouteSettings(std::string_view route) {
  RouteSettings s;
  std::string path = GetRouteIniPath(route);
  auto get = [&](std::string_view key, size_t size, std::string_view def = "") {
    return quendal::IniGetString(path, "VASP", key, def, size);
  };
  // An absent or empty key gives def; other text is left to IsYes, so def does not stand in for a
  // mistyped value.
  auto yes = [&](std::string_view key, bool def) {
    std::string v = get(key, 20);
    return v.empty() ? def : IsYes(v);
  };

  std::string protocol = get("Protocol", 100);
  if (EqualsNoCase(protocol, "MM7")) {
    s.protocol = RouteProtocol::kMM7;
    // The keys are tried in this order and the first yes wins: with AnnyWay and FirstHop both set,
    // the route is kMM7AnnyWay and first_hop stays false.
    if (yes("AnnyWay", false))
      s.protocol = RouteProtocol::kMM7AnnyWay;
    else if (yes("LogicaCMG", false))
      s.protocol = RouteProtocol::kMM7LogicaCMG;
    else if (yes("FirstHop", false))
      s.first_hop = true;
    // Counts only while neither AnnyWay nor LogicaCMG was chosen. It overrides FirstHop, hence the
    // reset that keeps the forms exclusive.
    if (s.protocol == RouteProtocol::kMM7 && yes("PHPMultipartPost", false)) {
      s.protocol = RouteProtocol::kMM7PHPMultipart;
      s.first_hop = false;
    }
  } else if (EqualsNoCase(protocol, "EricssonMM7")) {
    s.protocol = RouteProtocol::kEricssonMM7;
  } else if (EqualsNoCase(protocol, "MM4")) {
    s.protocol = RouteProtocol::kMM4;
  } else if (EqualsNoCase(protocol, "MM1")) {
    s.protocol = RouteProtocol::kMM1;
  } else if (EqualsNoCase(protocol, "EAIF")) {
    s.protocol = RouteProtocol::kEAIF;
  } else if (EqualsNoCase(protocol, "SMS")) {
    s.protocol = RouteProtocol::kSMS;
  }

  s.server = get("Server", 250);
  if (StartsWithNoCase(s.server, "http://")) {
    s.server.erase(0, 7);
  } else if (StartsWithNoCase(s.server, "https://")) {
    s.server.erase(0, 8);
    s.ssl = true;
  }
  s.thread_count = ReadRouteThreadCount(route);

  uint32_t max_recips = static_cast<uint32_t>(std::atol(get("MaxRecips", 50).c_str()));
  // atol gives 0 for absent or non-numeric text as well as for "0". The default depends on
  // s.protocol, so this must come after the protocol is settled: without the key an MM4 route
  // sends to 1 recipient per batch and an EAIF route to 10.
  if (max_recips == 0) {
    switch (s.protocol) {
      case RouteProtocol::kMM1:
        max_recips = 5;
        break;
      case RouteProtocol::kEAIF:
        max_recips = 10;
        break;
      case RouteProtocol::kMM4:
      case RouteProtocol::kMM7LogicaCMG:
        max_recips = 1;
        break;
      default:
        max_recips = 100;
        break;
    }
  }
  s.max_recips = max_recips;

  s.sender_address = get("SenderAddress", 150);
  s.force_sender_address = yes("ForceSenderAddress", false);
  s.embed_sender_address = yes("EmbedSenderAddress", false);
  s.disable_delivery_report = yes("DisableDeliveryReport", false);
  s.strip_white_space = yes("StripWhiteSpace", false);
  s.single_level_multipart = yes("SingleLevelMultipart", false);
  s.support_cc = yes("SupportCC", true);
  s.force_bcc = yes("ForceBCC", false);
  s.use_keep_alive = yes("UseKeepAlive", true);
  s.keep_alive_timeout = static_cast<uint32_t>(std::atol(get("KeepAliveTimeout", 50).c_str()));
  // Zero cannot be configured: it counts as absent and becomes 90, just as HttpTimeout 0 becomes
  // 600 below.
  if (s.keep_alive_timeout == 0) s.keep_alive_timeout = 90;
  s.http_timeout = static_cast<uint32_t>(std::atol(get("HttpTimeout", 50).c_str()));
  if (s.http_timeout == 0) s.http_timeout = 600;
  s.retry_status_codes = get("RetryStatusCodes", 150, "2001,4000,4006,4007");
  s.success_status_codes = get("SuccessStatusCodes", 150, "1000");
  s.domain = get("Domain", 250);
  s.user_name = get("UserName", 100);
  s.password = quendal::ReadSecretValue(path, "VASP", "Password", 100);
  s.wap_gateway_ip = get("WAPGatewayIP", 100);
  s.dial_up_profile = get("DialUpProfile", 100);
  s.use_modem = get("UseModem", 100);
  s.apn_login = get("APNLogin", 100);
  s.apn_pass = quendal::ReadSecretValue(path, "VASP", "APNPass", 100);
  s.apn = get("APN", 150);
  for (const auto& [key, value] : quendal::IniGetSection(path, "DomainMapping"))
    s.domain_mapping += key + "=" + value + "\n";
  return s;
}

uint32_t ReadRouteThreadCount(std::string_view route) {
  // Text such as "abc" reads as 0 and "-2" as negative; both end as 1, so a route gets at least
  // the worker with index 0.
  long n = std::atol(
      quendal::IniGetString(GetRouteIniPath(route), "VASP", "ThreadCount", "", 50).c_str());
  return n <= 0 ? 1 : static_cast<uint32_t>(n);
}

bool RouteVerifiesPeer(std::string_view route) {
  std::string value =
      quendal::IniGetString(GetRouteIniPath(route), "VASP", "SSLVerifyPeer", "", 20);
  // Blanks are trimmed so that " no " still counts as No. A value of blanks only becomes empty,
  // which keeps the check on.
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t") + 1);
  return !(StartsWithNoCase(value, "N") || value == "0" || EqualsNoCase(value, "false") ||
           EqualsNoCase(value, "off"));
}

}  // namespace routes
