// The "HTTP Connection" dialog: one HTTP SMSC interface driven by URL templates, its fields and
// checks, the server-type presets, the connection test (TCP and TLS, no request), and the list
// entry text (name and changed keys) the SMSC page takes on OK.
#pragma once

#include <string>
#include <vector>

#include "control/model/link_dialog_values.h"
#include "control/model/program_startup.h"

namespace control {

class Prompter;
class SmscPage;

enum class HttpField { kNone, kHost, kPort, kProxy, kTemplateText, kTemplateBinary };

// The server types in list order, and the character sets iconv knows of a fixed MIME list,
// "utf-8" first.
const std::vector<std::string>& HttpServerTypes();
const std::vector<std::string>& HttpCharsets();

class HttpLinkDialog {
 public:
  static constexpr int kCustomType = 2;

  HttpLinkDialog(const ProgramSetup& setup, const SmscPage* page, Prompter& prompter);

  // Fills the fields from text (empty, an entry, or "TEST:" and an entry).
  void Open(const std::string& text);
  // Checks, tests the connection and builds the result. False keeps the dialog open.
  bool Ok();

  bool test_mode() const { return opening_.test_mode; }
  // The interface name the dialog opened with (empty for Add).
  const std::string& opening_name() const { return opening_.name; }
  Prompter& prompter() const { return prompter_; }
  const std::string& result() const { return result_; }
  HttpField focus() const { return focus_; }
  bool ssl_shown() const { return setup_.ssl_available; }
  bool proxy_enabled() const { return use_proxy; }
  bool override_enabled() const { return !sender_address.empty(); }

  // The operator picks a server type: its templates (and authorization box) are filled in.
  void ChooseServerType(int index);
  // The operator types into a template: the type becomes "Custom", the templates stay.
  void EditTemplateText(const std::string& text);
  void EditTemplateBinary(const std::string& text);

  std::string host;
  std::string port = "80";
  bool use_ssl = false;
  bool use_proxy = false;
  std::string proxy;
  std::string user_name;
  std::string password;
  bool http_use_auth = false;
  int server_type = 0;
  std::string template_text;
  std::string template_binary;
  std::string sender_address;
  bool sender_override = true;
  bool remove_plus = false;
  bool send_long_message = false;
  bool long_text_7bit = true;   // "Use 7-bit binary encoding for long text messages"
  bool unicode_hex = true;      // "Use hex encoding for Unicode messages"
  int charset = 0;              // index into HttpCharsets()
  std::string max_connections = "1";
  bool any_outbound = true;
  RouteList routes;
  std::string route_field;

 private:
  bool Refuse(const std::string& text, HttpField field);
  bool CheckTemplate(const std::string& text, bool binary);
  bool ConnectionTest(std::string* failure, HttpField* field) const;

  ProgramSetup setup_;
  const SmscPage* page_;
  Prompter& prompter_;
  LinkOpening opening_;
  std::string result_;
  HttpField focus_ = HttpField::kNone;
};

}  // namespace control
