// The relay's service start-up: the service threads in main's order, the route queue's and quota
// hooks, and the supervisor loop's hourly and per-minute jobs.
#include "relay/relay_service_startup.h"

#include <arpa/inet.h>

#include <ctime>
#include <string>

#include "quendal/ini_access.h"
#include "relay/core/delivery_jobs.h"
#include "relay/core/ip_notify_queue.h"
#include "relay/core/ppg_queue.h"
#include "relay/core/recipient_routing.h"
#include "mime/delivery_report.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_frame.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_purges.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "relay/mail/inbound_mail.h"
#include "relay/mail/mm4_route.h"
#include "relay/mail/sar_recombine.h"
#include "relay/mail/smtp_out.h"
#include "relay/mm1/submitter_identity.h"
#include "relay/relay_listeners.h"
#include "relay/routes/eaif_route.h"
#include "relay/routes/mm1_route.h"
#include "relay/routes/mm7_ericsson.h"
#include "relay/routes/mm7_dialects.h"
#include "relay/routes/mm7_route.h"
#include "relay/routes/mmssms_site.h"
#include "relay/routes/route_services.h"
#include "relay/routes/route_thread.h"
#include "relay/routes/vasp_credit.h"
#include "runtime/stop_flag.h"

void StartRelayServiceThreads() {
  StartRelayThread("ThreadRouteSMTPOut", [] { ThreadRouteSMTPOut(0); });
  StartRelayThread("ThreadRouteSMTPOut", [] { ThreadRouteSMTPOut(1); });  // MM4 acknowledgements
  StartRelayThread("ThreadRouteSMTPIn", ThreadRouteSMTPIn);
  if (!TolvexIniGetProfileString("WAPPPG", "URL", "", 151).empty()) {
    StartRelayThread("ThreadProcessPPGQ", ThreadProcessPPGQ);
  }
  routes::Services().start_mmssms_listener = StartMmsSmsSite;  // the "SMS" routes' site
  // The site listens where the relay's other listeners do, not on every interface.
  routes::Services().bind_address = [] {
    in_addr address{GetBindAddress()};
    char text[INET_ADDRSTRLEN] = "";
    if (address.s_addr == 0 || !::inet_ntop(AF_INET, &address, text, sizeof text))
      return std::string();
    return std::string(text);
  };
  // It knows a phone by its MSISDN header as the front door does: only from trusted gateways.
  routes::Services().trusted_msisdn = [](std::string_view head, std::string_view peer) {
    const RelaySettings& s = RelaySettingsRecord();
    std::string number;
    if (s.msisdn_header.empty() || !IsTrustedMsisdnSource(peer) ||
        !ParseMsisdnHeader(head, s.msisdn_header, number, 101)) {
      return std::string();
    }
    MakeInternationalNumber(number);
    return number;
  };
  routes::Services().host_name = [] { return GetHostName(); };
  // A line without a route list belongs to the route the outbound table gives, the asking
  // route winning a tie.
  routes::Services().check_outbound_routing =
      [](std::string_view sender, std::string_view recipient, std::string_view route) {
        std::string found;
        return CheckOutboundRouting(sender, recipient, route, /*collect_ties=*/false,
                                    /*use_defaults=*/true, found)
                   ? found
                   : std::string();
      };
  // Delivered recipients count against the route's own quota.
  routes::Services().check_vasp_out_quota = [](std::string_view route, uint32_t n) {
    CheckVaspOutQuota(route, n, /*check_only=*/false);
  };
  // The quota checks debit VASP accounts through the route queue's credit files.
  SetVaspCreditCheck(
      [](std::string_view account, uint32_t n, bool check_only, std::string* message) -> int64_t {
        return CheckVaspCredit(account, message, static_cast<int>(n), check_only);
      });
  // A refused recipient's "Rejected" report reaches the sender as the relay's other reports do.
  routes::Services().write_mm4_delivery_report =
      [](std::string_view sender, std::string_view recipient, std::string_view message_id,
         std::string_view subject, std::string_view first_applic, std::string_view second_applic,
         std::string_view status, std::string_view text) {
        mime::WriteMM4DeliveryReport(ReportOptions(), sender, recipient, message_id, subject,
                                     first_applic, second_applic, status, text);
      };
  routes::Services().mms_accounting_out = [](std::string_view from, std::string_view to,
                                             std::string_view id, uint64_t size,
                                             std::string_view route) {
    MmsAccountingOut(from, to, id, static_cast<uint32_t>(size), route);
  };
  routes::Services().mms_accounting_out_failed = [](std::string_view from, std::string_view to,
                                                    std::string_view id, uint64_t size,
                                                    std::string_view route) {
    MmsAccountingOutFailed(from, to, id, static_cast<uint32_t>(size), route);
  };
  routes::RegisterRouteSection(routes::RouteProtocol::kMM7, routes::MakeMm7RouteSection());
  mm4::RegisterMm4Route();
  routes::RegisterRouteSection(routes::RouteProtocol::kEAIF, routes::MakeEaifRouteSection());
  routes::RegisterRouteSection(routes::RouteProtocol::kMM1, routes::MakeMm1RouteSection());
  routes::RegisterRouteSection(routes::RouteProtocol::kEricssonMM7,
                               routes::MakeEricssonMm7RouteSection());
  routes::RegisterRouteSection(routes::RouteProtocol::kMM7AnnyWay,
                               routes::MakeAnnyWayRouteSection());
  routes::RegisterRouteSection(routes::RouteProtocol::kMM7LogicaCMG,
                               routes::MakeLogicaCmgRouteSection());
  routes::RegisterRouteSection(routes::RouteProtocol::kMM7PHPMultipart,
                               routes::MakePhpFormRouteSection());
  routes::StartRouteQueue();
  StartRelayThread("ThreadProcessIPNotifyQ", ThreadProcessIPNotifyQ);
  StartRelayThread("ThreadRecombineSARMessages", ThreadRecombineSARMessages);
}

void RunHourlyPurges() {
  RunRelayPurges(time(nullptr));
}

void RunMinuteDeliveryJobs() {
  RunDeliveryJobs(time(nullptr));
}
