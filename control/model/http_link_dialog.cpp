#include "control/model/http_link_dialog.h"

#include <iconv.h>
#include <sys/socket.h>

#include "control/model/control_text.h"
#include "control/model/prompter.h"
#include "control/model/progress_runner.h"
#include "control/model/smsc_page.h"
#include "net/socket_close.h"
#include "net/tcp_connect.h"
#include "platform/unique_fd.h"
#include "runtime/plugin_binding.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/value_rules.h"

namespace control {

namespace {

constexpr size_t kHostField = 249;
constexpr size_t kNameField = 149;
constexpr size_t kLongField = 499;
constexpr uint16_t kDefaultProxyPort = 80;

struct ServerPreset {
  const char* name;
  const char* text;
  const char* binary;
};

constexpr ServerPreset kPresets[] = {
    {"Zorvat SMS", "/?PhoneNumber=@@PhoneNumber@@&Text=@@Text@@",
     "/?PhoneNumber=@@PhoneNumber@@&Binary=1&Data=@@Data@@&UDH=@@UDH@@&pid=@@pid@@&dcs=@@dcs@@"},
    {"BT Ignite",
     "/IgniteSolns/sms-bin/wapper.pl?user=@@UserName@@&pass=@@Password@@&number=@@PhoneNumber@@"
     "&message=@@Text@@",
     "/IgniteSolns/sms-bin/wapper.pl?user=@@UserName@@&pass=@@Password@@&number=@@PhoneNumber@@"
     "&binary=1&message=@@UDH@@@@Data@@"},
    {"Custom", "", ""},
};

// MIME names offered for the Charset key; only those iconv can convert are listed.
constexpr const char* kMimeCharsets[] = {
    "utf-8",        "us-ascii",     "iso-8859-1",   "iso-8859-2",   "iso-8859-3",
    "iso-8859-4",   "iso-8859-5",   "iso-8859-6",   "iso-8859-7",   "iso-8859-8",
    "iso-8859-9",   "iso-8859-13",  "iso-8859-15",  "windows-1250", "windows-1251",
    "windows-1252", "windows-1253", "windows-1254", "windows-1255", "windows-1256",
    "windows-1257", "windows-1258", "windows-874",  "koi8-r",       "koi8-u",
    "ibm437",       "ibm850",       "ibm852",       "ibm866",       "big5",
    "gb2312",       "gbk",          "gb18030",      "euc-jp",       "iso-2022-jp",
    "shift_jis",    "euc-kr",       "iso-2022-kr",  "tis-620",      "utf-16",
    "utf-16be",     "utf-16le",     "utf-7",
};

bool IconvKnows(const char* name) {
  iconv_t cd = ::iconv_open("UTF-8", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv_close(cd);
  return true;
}

}  // namespace

const std::vector<std::string>& HttpServerTypes() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> out;
    for (const ServerPreset& p : kPresets) out.emplace_back(p.name);
    return out;
  }();
  return types;
}

const std::vector<std::string>& HttpCharsets() {
  static const std::vector<std::string> charsets = [] {
    std::vector<std::string> out;
    for (const char* name : kMimeCharsets)
      if (IconvKnows(name)) out.emplace_back(name);
    return out;
  }();
  return charsets;
}

HttpLinkDialog::HttpLinkDialog(const ProgramSetup& setup, const SmscPage* page,
                               Prompter& prompter)
    : setup_(setup), page_(page), prompter_(prompter) {}

void HttpLinkDialog::Open(const std::string& text) {
  const std::vector<std::string>& charsets = HttpCharsets();
  charset = 0;
  for (size_t i = 0; i < charsets.size(); ++i)
    if (charsets[i] == "utf-8") charset = static_cast<int>(i);
  opening_ = ParseLinkOpening(text, "HTTP - ");
  if (opening_.name.empty()) return;

  const StoredKeys stored(page_ ? page_->parlen_ini() : setup_.parlen_ini, opening_.name);
  auto current = [&](const char* key) { return CurrentValue(opening_, stored, key); };
  uint16_t port_number = 80;
  SplitHostPort(std::string_view(opening_.name).substr(7), &host, &port_number);
  port = port_number == 0 ? "" : std::to_string(port_number);
  use_ssl = setup_.ssl_available && IsYesValue(current("UseSSL"));
  proxy = current("HTTPProxy");
  use_proxy = !proxy.empty();
  user_name = current("UserName");
  password = CurrentPassword(opening_, stored);
  http_use_auth = IsYesValue(current("HTTPUseAuth"));
  const std::string type = current("ServerType");
  server_type = 0;
  for (size_t i = 0; i < HttpServerTypes().size(); ++i)
    if (HttpServerTypes()[i] == type) server_type = static_cast<int>(i);
  template_text = current("TemplateText");
  template_binary = current("TemplateBinary");
  sender_address = current("SenderAddress");
  const std::string override_value = current("SenderAddressOverride");
  sender_override = override_value.empty() || IsYesValue(override_value);
  remove_plus = IsYesValue(current("RemovePlus"));
  send_long_message = IsYesValue(current("SendLongMessage"));
  long_text_7bit = !IsYesValue(current("LongTextAsText"));
  unicode_hex = !IsYesValue(current("UnicodeAsText"));
  const std::string stored_charset = current("Charset");
  if (!stored_charset.empty()) {
    charset = 0;
    for (size_t i = 0; i < charsets.size(); ++i)
      if (charsets[i] == stored_charset) charset = static_cast<int>(i);
  }
  max_connections = current("ThreadCount");
  if (max_connections.empty()) max_connections = "1";
  any_outbound = !IsYesValue(current("RoutePrefOnly"));
  routes.Load(opening_, stored);
}

void HttpLinkDialog::ChooseServerType(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kPresets))) return;
  server_type = index;
  template_text = kPresets[index].text;
  template_binary = kPresets[index].binary;
  if (index == 0) http_use_auth = true;
  if (index == 1) http_use_auth = false;
}

void HttpLinkDialog::EditTemplateText(const std::string& text) {
  template_text = text;
  server_type = kCustomType;
}

void HttpLinkDialog::EditTemplateBinary(const std::string& text) {
  template_binary = text;
  server_type = kCustomType;
}

bool HttpLinkDialog::Refuse(const std::string& text, HttpField field) {
  focus_ = field;
  prompter_.Ask(text, PromptButtons::kOk, PromptIcon::kError);
  return false;
}

bool HttpLinkDialog::CheckTemplate(const std::string& text, bool binary) {
  const HttpField field = binary ? HttpField::kTemplateBinary : HttpField::kTemplateText;
  auto has = [&text](const char* token) {
    return FindSubstringNoCase(text, token) != std::string_view::npos;
  };
  if (text.empty()) return Refuse("Field is required", field);
  if (!has("@@PhoneNumber@@"))
    return Refuse("Template must contain @@PhoneNumber@@ parameter!", field);
  if (!has("@@Text@@") && !has("@@Data@@") && !has("@@DataBin@@"))
    return Refuse("Template must contain @@Text@@ or @@Data@@ or @@DataBin@@ parameter!", field);
  if (binary && !has("@@UDH@@") && !has("@@UDHBin@@") && !has("@@DataBin@@"))
    return Refuse("Template must contain @@UDH@@ or @@UDHBin@@ parameter!", field);
  return true;
}

bool HttpLinkDialog::Ok() {
  if (host.empty()) return Refuse("Field is required", HttpField::kHost);
  if (port.empty()) return Refuse("Field is required", HttpField::kPort);
  const uint32_t port_number = PortValue(port);
  if (port_number == 0) return Refuse("Invalid Port Number", HttpField::kPort);
  const std::string name =
      UniqueLinkName(page_, "HTTP - ", Limit(host, kHostField), port_number, opening_.name);
  if (use_proxy && proxy.empty()) return Refuse("Field is required", HttpField::kProxy);
  const std::string text_template = Limit(template_text, kLongField);
  const std::string binary_template = Limit(template_binary, kLongField);
  if (!CheckTemplate(text_template, false) || !CheckTemplate(binary_template, true)) return false;

  std::string failure;
  HttpField field = HttpField::kHost;
  bool passed = false;
  ProgramProgressRunner().Run("Test in Progress",
                              [&] { passed = ConnectionTest(&failure, &field); });
  if (!passed) return Refuse(failure, field);
  prompter_.Ask("HTTP Connection OK.\r\nSend a test message to verify proper configuration.",
                PromptButtons::kOk, PromptIcon::kInformation);

  const StoredKeys stored(page_ ? page_->parlen_ini() : setup_.parlen_ini, name);
  ResultPairs pairs(name, stored);
  const std::string sender = Limit(sender_address, kLongField);
  const uint32_t threads = ParseLeadingNumber(max_connections);
  const std::vector<std::string>& charsets = HttpCharsets();
  const std::string charset_name =
      charset >= 0 && charset < static_cast<int>(charsets.size()) ? charsets[charset] : "";
  pairs.Add("UserName", Limit(user_name, kNameField));
  if (!pairs.AddPassword(Limit(password, kNameField)))
    return Refuse("Unable to store the password", HttpField::kNone);
  pairs.Add("TemplateText", text_template);
  pairs.Add("TemplateBinary", binary_template);
  pairs.Add("ServerType", HttpServerTypes()[server_type]);
  pairs.Add("HTTPUseAuth", YesNoValue(http_use_auth));
  pairs.Add("SenderAddress", sender);
  pairs.Add("SenderAddressOverride", sender.empty() ? "Yes" : YesNoValue(sender_override));
  pairs.Add("UseSSL", YesNoValue(setup_.ssl_available && use_ssl));
  pairs.Add("RemovePlus", remove_plus ? "Yes" : "");
  pairs.Add("SendLongMessage", send_long_message ? "Yes" : "");
  pairs.Add("HTTPProxy", use_proxy ? Limit(proxy, kLongField) : "");
  pairs.Add("ThreadCount", std::to_string(threads == 0 ? 1 : threads));
  pairs.Add("LongTextAsText", long_text_7bit ? "" : "Yes");
  pairs.Add("UnicodeAsText", unicode_hex ? "" : "Yes");
  pairs.Add("Charset", charset_name == "utf-8" ? "" : charset_name);
  pairs.Add("RoutePrefOnly", any_outbound ? "" : "Yes");
  pairs.AddRoutes(routes);
  result_ = pairs.text();
  focus_ = HttpField::kNone;
  return true;
}

bool HttpLinkDialog::ConnectionTest(std::string* failure, HttpField* field) const {
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    *failure = "General socket error";
    *field = HttpField::kHost;
    return false;
  }
  const uint32_t port_number = PortValue(port);
  if (use_proxy) {
    std::string proxy_host;
    uint16_t proxy_port = kDefaultProxyPort;
    SplitHostPort(proxy, &proxy_host, &proxy_port);
    if (proxy_port == 0) proxy_port = kDefaultProxyPort;
    if (ConnectToHost(sock.get(), proxy_host, proxy_port) != 0) {
      *failure = Printf("Unable to connect to proxy server %s:%u", proxy_host.c_str(),
                        static_cast<unsigned>(proxy_port));
      *field = HttpField::kProxy;
      return false;
    }
  } else {
    if (ConnectToHost(sock.get(), host, static_cast<uint16_t>(port_number)) != 0) {
      *failure = Printf("Unable to connect to server %s:%u", host.c_str(), port_number);
      *field = HttpField::kHost;
      return false;
    }
    if (use_ssl && setup_.ssl_available && Fenlis().sslInitSession) {
      char text[1024] = "";
      void* session = Fenlis().sslInitSession(sock.get(), host.c_str(), 0, text, sizeof text);
      if (!session) {
        *failure =
            std::string("Unable to negotiate SSL/TLS connection with server\r\n\r\n") + text;
        *field = HttpField::kHost;
        return false;
      }
      Fenlis().sslFreeSession(session);
    }
  }
  CloseSocketGracefully(sock.release(), 5);
  return true;
}

}  // namespace control
