// The gateway's own web address as a link target, and the host part of a URL.
#include "http/web_address.h"

#include "quendal/ini_access.h"
#include "text/text_compare.h"

namespace {

constexpr std::string_view kLocalWebAlias = "dedazodevidizu";
constexpr uint16_t kDefaultWebPort = 8800;

// A port number, or 0 when the text is not one.
uint16_t ParsePort(std::string_view text) {
  unsigned long value = 0;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    if (value > 65535) return 0;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

void ResolveLocalWebAddress(std::string_view host_text, std::string& host, uint16_t& port,
                            bool plain) {
  host.assign(host_text);
  if (EqualsNoCase(host_text, kLocalWebAlias)) {
    host = "127.0.0.1";
    std::string value =
        SMSIniGetProfileString("PARLEN", plain ? "WebPort" : "WebPortSSL", "8800", 16);
    port = ParsePort(value);
    if (port == 0) port = kDefaultWebPort;
    return;
  }
  size_t colon = host.find(':');
  if (colon == std::string::npos) return;
  port = ParsePort(std::string_view(host).substr(colon + 1));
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
