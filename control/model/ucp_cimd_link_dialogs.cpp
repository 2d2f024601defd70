#include "control/model/ucp_cimd_link_dialogs.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/model/control_text.h"
#include "control/model/progress_runner.h"
#include "control/model/prompter.h"
#include "control/model/smsc_page.h"
#include "net/socket_close.h"
#include "net/tcp_connect.h"
#include "platform/unique_fd.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/value_rules.h"

namespace control {

namespace {

constexpr size_t kNameField = 149;
constexpr size_t kSenderField = 499;

std::string Decimal(uint32_t n) {
  return n == 0 ? std::string() : std::to_string(n);
}

}  // namespace

UcpCimdLinkDialog::UcpCimdLinkDialog(UcpCimdKind kind, const ProgramSetup& setup,
                                     const SmscPage* page, Prompter& prompter)
    : kind_(kind), setup_(setup), page_(page), prompter_(prompter) {}

std::string UcpCimdLinkDialog::Title() const {
  return kind_ == UcpCimdKind::kUcp ? "UCP/EMI Connection" : "CIMD2 Connection";
}

std::string UcpCimdLinkDialog::Prefix() const {
  return kind_ == UcpCimdKind::kUcp ? "UCP - " : "CIMD - ";
}

bool UcpCimdLinkDialog::mms_settings_enabled() const {
  return receive && receive_mms && !opening_.name.empty() && LinkMmsSettingsHook() != nullptr;
}

bool UcpCimdLinkDialog::Open(const std::string& text) {
  if (kind_ == UcpCimdKind::kUcp ? !setup_.ulvane_bound : !setup_.corvish_bound) return false;
  accounts = RouteLocalChoices();
  opening_ = ParseLinkOpening(text, Prefix());
  if (opening_.name.empty()) return true;

  const std::string ini = page_ ? page_->parlen_ini() : setup_.parlen_ini;
  opened_stored_ = StoredKeys(ini, opening_.name);
  const std::string bare = opening_.name.substr(Prefix().size());
  uint16_t port_number = 0;
  SplitHostPort(bare, &host, &port_number);
  port = port_number == 0 ? "" : std::to_string(port_number);
  auto current = [&](const char* key) { return CurrentValue(opening_, opened_stored_, key); };
  user_name = current("UserName");
  password = CurrentPassword(opening_, opened_stored_);
  sender_address = current("SenderAddress");
  const std::string override_value = current("SenderAddressOverride");
  sender_override = override_value.empty() || IsYesValue(override_value);
  keep_alive = current("KeepAlive");
  receive = IsYesValue(current("Receive"));
  receive_mms = IsYesValue(current("ReceiveMMS"));
  if (kind_ == UcpCimdKind::kUcp) {
    local_port = current("LocalPort");
    receive_port = current("ReceivePort");
  } else {
    sender_prefix = current("SenderPrefix");
  }
  const std::string route_local = current("RouteLocal");
  account = -1;
  for (size_t i = 1; i < accounts.size(); ++i)
    if (accounts[i] == route_local) account = static_cast<int>(i);
  any_outbound = !IsYesValue(current("RoutePrefOnly"));
  routes.Load(opening_, opened_stored_);
  return true;
}

bool UcpCimdLinkDialog::Refuse(const std::string& text, UcpCimdField field) {
  focus_ = field;
  prompter_.Ask(text, PromptButtons::kOk, PromptIcon::kError);
  return false;
}

bool UcpCimdLinkDialog::Ok() {
  if (host.empty()) return Refuse("Field is required", UcpCimdField::kHost);
  if (port.empty()) return Refuse("Field is required", UcpCimdField::kPort);
  const uint32_t port_number = PortValue(port);
  if (port_number == 0) return Refuse("Invalid Port Number", UcpCimdField::kPort);
  const std::string name =
      UniqueLinkName(page_, Prefix(), Limit(host, kNameField), port_number, opening_.name);
  uint32_t local = 0;
  uint32_t receive_at = 0;
  if (kind_ == UcpCimdKind::kUcp) {
    if (receive && !receive_port.empty()) {
      receive_at = PortValue(receive_port);
      if (receive_at == 0) return Refuse("Invalid Port Number", UcpCimdField::kReceivePort);
    }
    if (!local_port.empty()) {
      local = PortValue(local_port);
      if (local == 0) return Refuse("Invalid Port Number", UcpCimdField::kLocalPort);
    }
  }

  GatewayPause pause;
  if (PauseGatewayForTest(!opening_.name.empty(), pause, prompter_)) {
    std::string failure;
    UcpCimdField field = UcpCimdField::kHost;
    bool passed = false;
    // The "#n" of a second interface to the same SMSC is no part of the address.
    const std::string test_host = StripHostEntrySuffix(
        std::string_view(name).substr(Prefix().size(), name.rfind(':') - Prefix().size()));
    ProgramProgressRunner().Run("Test in Progress", [&] {
      passed = LiveTest(test_host, port_number, &failure, &field);
    });
    pause.Resume();
    if (!passed) return Refuse(failure, field);
    prompter_.Ask(kind_ == UcpCimdKind::kUcp ? "UCP Connection OK" : "CIMD Connection OK",
                  PromptButtons::kOk, PromptIcon::kInformation);
  }

  const ProgramSetup& s = setup_;
  const std::string ini = page_ ? page_->parlen_ini() : s.parlen_ini;
  const StoredKeys stored(ini, name);
  ResultPairs pairs(name, stored);
  const std::string route_local =
      receive && account > 0 && account < static_cast<int>(accounts.size()) ? accounts[account]
                                                                           : std::string();
  const std::string keep = Decimal(ParseLeadingNumber(keep_alive));
  const std::string sender = Limit(sender_address, kSenderField);
  const std::string override_value = sender.empty() ? "Yes" : YesNoValue(sender_override);
  pairs.Add("UserName", Limit(user_name, kNameField));
  if (!pairs.AddPassword(Limit(password, kNameField)))
    return Refuse("Unable to store the password", UcpCimdField::kNone);
  pairs.Add("Receive", YesNoValue(receive));
  if (kind_ == UcpCimdKind::kUcp) {
    pairs.Add("ReceiveMMS", YesNoValue(receive && receive_mms));
    pairs.Add("LocalPort", Decimal(local));
    pairs.Add("ReceivePort", Decimal(receive_at));
    pairs.Add("RouteLocal", route_local);
    pairs.Add("KeepAlive", keep);
  } else {
    pairs.Add("RouteLocal", route_local);
    pairs.Add("ReceiveMMS", YesNoValue(receive && receive_mms));
    pairs.Add("KeepAlive", keep);
    pairs.Add("SenderPrefix", Limit(sender_prefix, kNameField));
  }
  pairs.Add("SenderAddress", sender);
  pairs.Add("SenderAddressOverride", override_value);
  pairs.Add("RoutePrefOnly", any_outbound ? "" : "Yes");
  pairs.AddRoutes(routes);
  result_ = pairs.text();
  focus_ = UcpCimdField::kNone;
  return true;
}

bool UcpCimdLinkDialog::LiveTest(const std::string& test_host, unsigned test_port,
                                 std::string* failure, UcpCimdField* field) const {
  const bool ucp = kind_ == UcpCimdKind::kUcp;
  *field = UcpCimdField::kHost;
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    *failure = "General socket error";
    return false;
  }
  const uint32_t local = ucp ? PortValue(local_port) : 0;
  if (local != 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(local));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int on = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      *failure = Printf("Unable to bind to local UCP port %u", static_cast<unsigned>(local));
      *field = UcpCimdField::kPort;
      return false;
    }
  }
  const std::string user = Limit(user_name, kNameField);
  const std::string secret = Limit(password, kNameField);
  int status = 0;
  if (ucp) {
    const UlvaneTestEntryPoints& u = UlvaneForTests();
    if (u.UCPConnect(sock.get(), "", test_host.c_str(), static_cast<unsigned short>(test_port)) !=
        0) {
      *failure = Printf("Unable to connect to UCP server at %s:%u", test_host.c_str(), test_port);
      return false;
    }
    status = u.UCPBind(sock.get(), "", user.c_str(), secret.c_str());
    if (status != 0) {
      *failure = std::string("Unable to login to UCP server with specified parameters.\r\n") +
                 u.UCPErrorText(status);
      return false;
    }
  } else {
    const CorvishTestEntryPoints& c = CorvishForTests();
    if (c.CIMDConnect("", sock.get(), test_host.c_str(), static_cast<unsigned short>(test_port)) !=
        0) {
      *failure = Printf("Unable to connect to CIMD server at %s:%u", test_host.c_str(), test_port);
      return false;
    }
    status = c.CIMDBind("", sock.get(), user.c_str(), secret.c_str());
    if (status != 0) {
      *failure = std::string("Unable to login to CIMD server with specified parameters.\r\n") +
                 c.CIMDErrorText(status);
      return false;
    }
  }
  // No logout: the SMSC sees the connection end.
  CloseSocketGracefully(sock.release(), 5);
  return true;
}

}  // namespace control
