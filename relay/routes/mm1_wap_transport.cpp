// The MM1 route's WAP gateway transport and the life of its dial-up and borrowed modem.
#include "relay/routes/mm1_wap_transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "http/http_message.h"
#include "http/web_address.h"
#include "platform/unique_fd.h"
#include "relay/routes/mm1_route.h"
#include "relay/routes/mm7_route.h"
#include "relay/routes/route_services.h"
#include "runtime/debug_hex_dump.h"
#include "runtime/plugin_binding.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"

namespace routes {

namespace {

// Sends a batch's PDU as an HTTP request through a WAP gateway, dialling up first when the route
// has a profile. The borrowed modem, its name and the connected profile stay in RouteThreadState
// between batches, so a line can serve several sends. They are given up when the settings change,
// after connection failures, when the modem is requested while idle, or at the thread's end.
// Failures up to the WSP connect count as connection failures; later ones are message failures.
constexpr const char* kTag = "ThreadProcessVASPQ";

// Passed to ModemAllocate as a plain function pointer, so it takes no state and answers with an
// int.
int StopRequested() {
  return IsStopping() ? 1 : 0;
}

void HangUp(RouteThreadState& state, const char* why) {
  // Points into connected_profile, so that string may be cleared only after the last use below. A
  // null why suppresses the debug lines; an empty one logs without a mark.
  const char* profile = state.connected_profile.c_str();
  if (why) RouteDebugF(kTag, "Before WSPRasHangUp %s- %s", why, profile);
  Wendral().WSPRasHangUp(profile);
  if (why) RouteDebugF(kTag, "After WSPRasHangUp %s- %s", why, profile);
  state.connected_profile.clear();
}

// Hangs up (when connected) and gives the modem back; the state is cleared.
void ReleaseModem(RouteThreadState& state, const char* why, bool logged = true) {
  // The line is hung up while the modem is still held, because after ModemRelease it may belong to
  // another user.
  if (!state.connected_profile.empty()) HangUp(state, why);
  if (logged) RouteDebugF(kTag, "Before ModemRelease - %s", state.borrowed_modem.c_str());
  Wendral().ModemRelease(state.modem_handle);
  if (logged) RouteDebugF(kTag, "After ModemRelease - %s", state.borrowed_modem.c_str());
  // The null handle is what the other functions test for "no modem borrowed". The name is cleared
  // only now because the debug lines above still print it.
  state.modem_handle = nullptr;
  state.borrowed_modem.clear();
  state.connected_profile.clear();
}

// Runs before the modem is released, since a kept connection may depend on the dial-up that goes
// with it.
void CloseKeptForModem(RouteThreadState& state, RouteSection& section) {
  if (state.kept_socket < 0) return;
  section.CloseKeptConnection(state);
  // The section normally closes its own socket; this covers one that left it open. Testing the
  // field again avoids closing a descriptor twice.
  if (state.kept_socket >= 0) ::close(state.kept_socket);
  state.kept_socket = -1;
  RouteDebug(kTag, "closing keep-alive connection");
}

// The dial-up before a send; false with the error text set and the connection-failure count
// raised when it failed.
bool DialUp(RouteThreadState& state, RouteEntry& entry) {
  const RouteSettings& s = state.settings;
  const WendralEntryPoints& w = Wendral();
  if (!s.use_modem.empty()) {
    // A borrowed modem is kept only while both the profile and the modem name still match,
    // ignoring case. After a failed dial connected_profile is empty, so the next attempt also
    // gives the modem back and borrows it anew.
    if (state.modem_handle && (!EqualsNoCase(s.dial_up_profile, state.connected_profile) ||
                               !EqualsNoCase(s.use_modem, state.borrowed_modem)))
      ReleaseModem(state, "(#1) ");
    if (!state.modem_handle) {
      RouteDebugF(kTag, "Before ModemAllocate - %s", s.use_modem.c_str());
      state.modem_handle = w.ModemAllocate(s.use_modem.c_str(), 60, &StopRequested);
      RouteDebugF(kTag, "After ModemAllocate - %s - %s", s.use_modem.c_str(),
                  state.modem_handle ? "OK" : "Failed");
      if (!state.modem_handle) {
        RouteDebugF(kTag, "Modem Busy - %s", s.use_modem.c_str());
        // A busy modem counts as a connection failure and ends the attempt before any dialling.
        RouteConnectionFailure(state, entry, "Modem Busy - " + s.use_modem);
        return false;
      }
      state.borrowed_modem = s.use_modem;
    }
  }
  // Catches a changed profile on a route that uses no modem; ReleaseModem above has already
  // cleared connected_profile in the other case.
  if (!state.connected_profile.empty() && !EqualsNoCase(state.connected_profile, s.dial_up_profile))
    HangUp(state, "(#2) ");
  RouteDebugF(kTag, "Before WSPRasDial - %s", s.dial_up_profile.c_str());
  const int result = w.WSPRasDial(s.dial_up_profile.c_str(), s.apn.c_str(), s.apn_login.c_str(),
                                  s.apn_pass.c_str(), s.wap_gateway_ip.c_str());
  if (result == 0) {
    RouteDebug(kTag, "After WSPRasDial - OK");
    // Set only on success, so a non-empty profile means there is a line to hang up.
    state.connected_profile = s.dial_up_profile;
    return true;
  }
  std::string error;
  if (result == 1) {
    RouteDebug(kTag, "After WSPRasDial - failed to connect to WAP gateway");
    error = "Unable to connect to WAP Gateway";
  } else {
    RouteDebug(kTag, "After WSPRasDial - failed");
    error = "Network connection failed";
    // Codes in this range are reported as RAS errors: 691 gives "Network connection failed -- RAS
    // Error 691 -- " and then the library's text, if that entry point exists.
    if (result >= 600 && result <= 799) {
      error += " -- RAS Error " + std::to_string(result) + " -- ";
      if (w.WSPRasGetErrorString) {
        char text[500] = "";
        w.WSPRasGetErrorString(static_cast<unsigned>(result), text, sizeof text);
        error += text;
      }
      if (error.size() > 499) error.resize(499);
    }
    RouteDebug(kTag, error);
  }
  RouteConnectionFailure(state, entry, error);
  return false;
}

}  // namespace

void SendMm1ThroughWapGateway(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                              std::string_view pdu, bool asks_delivery_report) {
  const RouteSettings& s = state.settings;
  const WendralEntryPoints& w = Wendral();
  if (!s.dial_up_profile.empty()) {
    // DialUp has already recorded the failure, so nothing more is reported here.
    if (!DialUp(state, entry)) return;
  } else if (!state.connected_profile.empty()) {
    HangUp(state, "(#2) ");  // DialUpProfile was removed: the old dial-up is not left running
  }
  const char* gateway = s.wap_gateway_ip.c_str();
  const char* profile = s.dial_up_profile.c_str();
  // A gateway address starting with "http:" selects a TCP socket, any other a UDP one. UniqueFd
  // closes it on every return path.
  const bool tcp = StartsWithNoCase(s.wap_gateway_ip, "http:");
  platform::UniqueFd sock(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The zeroed address and port let the system choose both.
  if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    RouteConnectionFailure(state, entry, "MM1 - general socket error");
    return;
  }
  const std::string device = Mm1DeviceHeaders();
  unsigned char session[WENDRAL_SESSION_SIZE] = {};
  if (!w.WSPConnect(sock.get(), gateway, device.c_str(), session, profile)) {
    RouteConnectionFailure(state, entry,
                           "MM1 - unable to connect to WAP Gateway " + s.wap_gateway_ip);
    return;
  }
  // Reset once the session is open, so the count covers consecutive failures only.
  state.connection_failures = 0;
  // The Server URL as the route names it: an https route stays https, so its credentials never
  // cross the gateway's side in clear.
  std::string url = s.server;
  if (url.find("://") == std::string::npos) url = (s.ssl ? "https://" : "http://") + url;
  std::string head = "POST " + SanitizeHeaderValue(url) + " HTTP/1.1\r\n";
  if (!s.user_name.empty())
    head += "Authorization: Basic " + Base64Encode(s.user_name + ":" + s.password) + "\r\n";
  head += "Content-Length: " + std::to_string(pdu.size()) + "\r\n";
  head += "Content-Type: application/vnd.wap.mms-message\r\n";
  head += "Accept: application/vnd.wap.mms-message\r\n";
  head += "Cache-Control: No-Cache\r\n";
  head += "Host: " + SanitizeHeaderValue(ExtractUrlHost(url)) + "\r\n";
  head += Mm1DeviceHeaders();
  const Mm7SendSettings send = ReadMm7SendSettings(state.route, s);
  if (!send.extra_header.empty()) head += send.extra_header + "\r\n";
  head += "\r\n";
  // The head can hold the Basic credentials, so it is logged only in redacted form, and without
  // the PDU.
  RouteDebug(kTag, RedactForLog(head));
  const std::string request = head + std::string(pdu);
  char* answer = nullptr;
  unsigned answer_length = 0;
  const int got =
      w.WSPRequest(sock.get(), gateway, session, request.data(),
                   static_cast<unsigned>(request.size()), &answer, &answer_length, profile);
  if (!got || !answer) {
    // The library hands over a buffer that is released with std::free; freeing null does nothing,
    // so this covers a failed call with or without a buffer.
    std::free(answer);
    RouteMessageFailure(state, entry, "MM1 - timeout waiting for response");
  } else {
    // Copied by length because a PDU contains NUL bytes. The buffer can then be freed before the
    // answer is processed.
    const std::string text(answer, answer_length);
    std::free(answer);
    DebugHexDump(kTag, text.data(), text.size());
    ApplyMm1Answer(state, entry, first, end, text, Mm1Transport::kWapGateway, request.size(),
                   asks_delivery_report, "MM1");
  }
  // Reached after an answer and after a timeout alike. Only the session ends here; the dial-up and
  // the modem stay for the next batch.
  w.WSPDisconnect(sock.get(), gateway, session, profile);
}

void WapGatewayAfterConnectionFailures(RouteThreadState& state, RouteSection& section) {
  const WendralEntryPoints& w = Wendral();
  if (!LoadWapGatewayLibrary()) return;
  // Resets the modem at every fifth failure in a row (5, 10, 15), provided the library offers the
  // call and the route names a modem.
  if (state.connection_failures % 5 == 0 && w.ModemReset && !state.settings.use_modem.empty())
    w.ModemReset(state.settings.use_modem.c_str());
  // Without a borrowed modem an existing dial-up is left as it is.
  if (!state.modem_handle) return;
  CloseKeptForModem(state, section);
  ReleaseModem(state, "(connect error) ");
}

// Gives the modem up between batches only when ModemRequested says it is wanted; true tells the
// caller that it was released.
bool WapGatewayIdleStep(RouteThreadState& state, RouteSection& section) {
  if (!state.modem_handle || !LoadWapGatewayLibrary()) return false;
  if (!Wendral().ModemRequested(state.modem_handle)) return false;
  CloseKeptForModem(state, section);
  ReleaseModem(state, "(#3) ");
  return true;
}

void WapGatewayEndThread(RouteThreadState& state) {
  if (!LoadWapGatewayLibrary()) return;
  if (state.modem_handle) {
    // Hung up here with its own mark, so ReleaseModem finds no profile left and makes no second
    // hang-up.
    if (!state.connected_profile.empty()) HangUp(state, "(#4) ");
    ReleaseModem(state, nullptr, false);
  }
  // Ends a dial-up made without a modem; after the branch above the profile is already empty.
  if (!state.connected_profile.empty()) HangUp(state, "");
}

}  // namespace routes
