// A route test against the recording HTTP fixture for the sections that post binary PDUs
// (EAIF, MM1): route "vasp1" with the given protocol, entries, passes and what was recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/http_message.h"
#include "mm7_vasp_peer.h"
#include "queue/vasp_queue_entry.h"
#include "relay/routes/route_test_support.h"
#include "relay/routes/route_thread.h"

namespace route_test {

inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The bytes as lower-case hex digits, as the fixture's body_hex takes them.
inline std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// An m-send-req (or other type) with To addresses, extra header bytes and a text/plain body.
inline std::string BinaryPdu(const std::vector<std::string>& to, uint8_t type = 0x80,
                             const std::string& extra = "") {
  std::string pdu = "\x8C";
  pdu += static_cast<char>(type);
  pdu += std::string("\x98T1\0\x8D\x90\x89\x01\x81", 9);
  for (const auto& t : to) pdu += "\x97" + t + std::string(1, '\0');
  pdu += extra;
  pdu += "\x84\x83hello";
  return pdu;
}

class BinaryRouteFixture : public RouteFixture {
 protected:
  BinaryRouteFixture(routes::RouteProtocol protocol, std::string name)
      : protocol_(protocol), name_(std::move(name)) {}

  void SetUp() override {
    RouteFixture::SetUp();
    testing_support::WriteFile(home_ / "TOLVEX.INI",
                               "[TOLVEX]\r\nInitRetryDelay=0\r\nInitRetryDelayMax=0\r\n");
    quendal::IniFlushCache();
    routes::Services().check_outbound_routing = [](auto, auto, auto) {
      return std::string("vasp1");
    };
  }
  void TearDown() override {
    if (state_) routes::EndRouteThreadState(*state_);
    routes::RegisterRouteSection(protocol_, nullptr);
    RouteFixture::TearDown();
  }

  // Starts the fixture, its replies one JSON object per line.
  bool StartPeer(const std::string& script = "") {
    std::vector<std::string> options;
    if (!script.empty()) {
      testing_support::WriteFile(home_ / ("script" + std::to_string(++peers_) + ".jsonl"),
                                 script);
      options = {"--script", home_ / ("script" + std::to_string(peers_) + ".jsonl")};
    }
    peer_.Stop();
    return peer_.Start(home_ / ("peer" + std::to_string(++peers_)), options);
  }
  void Route(const std::string& more = "", const std::string& path = "/in") {
    const std::string text = "[VASP]\r\nProtocol=" + name_ + "\r\nServer=http://127.0.0.1:" +
                             std::to_string(peer_.port()) + path + "\r\n" + more;
    WriteRoute("vasp1", text.c_str());
  }
  void Entry(const std::string& name, const std::vector<std::string>& recipients,
             const std::string& pdu, const std::string& sender = "+4911") {
    WriteEntry(name, BuildVaspQueueIni("mid-" + name, sender, recipients), pdu);
  }
  routes::RouteThreadState& State() {
    if (!state_) {
      state_ = std::make_unique<routes::RouteThreadState>();
      state_->route = "vasp1";
      state_->throttle = routes::OpenRouteThrottle("vasp1");
    }
    return *state_;
  }
  int Pass() { return routes::RunRoutePass(State()); }
  // Ends the route thread's state, so the next pass starts afresh (new settings, no kept link).
  void Restart() {
    if (state_) routes::EndRouteThreadState(*state_);
    state_.reset();
    std::lock_guard lock(rec_.mutex);
    rec_.activity.clear();
    rec_.reports.clear();
    rec_.debug.clear();
  }
  // Posts one entry to a peer whose answer is larger than the HTTP reader takes (1 KiB here):
  // the error text the entry is left with, for a retry.
  std::string OversizedAnswerError() {
    HttpSettings small;
    small.max_response_size = 1024;
    SetHttpSettingsForTests(small);
    std::string body(4096, 'x');
    const bool started = StartPeer("{\"body\": \"" + body + "\"}\n");
    Route();
    Entry("BIG", {"+111"}, BinaryPdu({"+111/TYPE=PLMN"}));
    if (started) Pass();
    SetHttpSettingsForTests(HttpSettings{});
    const std::string ini = IniOf("BIG");
    if (!started || !Has(ini, "Recip1")) return "recipient gone: " + ini;
    const size_t at = ini.find("LastErrorInfo=");
    return at == std::string::npos ? ini : ini.substr(at + 14, ini.find('\r', at) - at - 14);
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(rec_.mutex);
    return rec_.reports;
  }

  routes::RouteProtocol protocol_;
  std::string name_;
  VaspPeer peer_;
  int peers_ = 0;
  std::unique_ptr<routes::RouteThreadState> state_;
};

}  // namespace route_test
