// The gateway's own web address as a link target, and the host part of a URL.
#include "http/web_address.h"

#include "quendal/ini_access.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

constexpr std::string_view kLocalWebAlias = "dedazodevidizu";
constexpr uint16_t kDefaultWebPort = 8800;

}  // namespace

// Without a colon in host_text, port keeps the value the caller passed in, so set a default before
// the call.
void ResolveLocalWebAddress(std::string_view host_text, std::string& host, uint16_t& port,
                            bool plain) {
  host.assign(host_text);
  if (EqualsNoCase(host_text, kLocalWebAlias)) {
    host = "127.0.0.1";
    std::string value =
        SMSIniGetProfileString("PARLEN", plain ? "WebPort" : "WebPortSSL", "8800", 16);
    port = ParsePortNumber(value);
    // A setting that parses to 0 falls back to 8800.
    if (port == 0) port = kDefaultWebPort;
    return;
  }
  size_t colon = host.find(':');
  if (colon == std::string::npos) return;
  // Parsed before the resize below, which cuts the port text off host.
  port = ParsePortNumber(std::string_view(host).substr(colon + 1));
  host.resize(colon);
}

std::string ExtractUrlHost(std::string_view url) {
  if (StartsWithNoCase(url, "http://")) {
    url.remove_prefix(7);
  } else if (StartsWithNoCase(url, "https://")) {
    url.remove_prefix(8);
  }
  url = url.substr(0, url.find('\\'));
  url = url.substr(0, url.find('/'));
  return std::string(url);
}
