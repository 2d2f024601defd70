// The "UCP/EMI Connection" and "CIMD2 Connection" dialogs: one UCP or CIMD2 interface's fields,
// their checks, the live login test through the gateway's own plug-ins, and the list entry text
// (name and changed keys) the SMSC page takes on OK.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "control/model/link_dialog_values.h"
#include "control/model/program_startup.h"

namespace control {

class Prompter;
class SmscPage;

enum class UcpCimdKind { kUcp, kCimd };

// The fields a message can send the focus to.
enum class UcpCimdField { kNone, kHost, kPort, kLocalPort, kReceivePort };

class UcpCimdLinkDialog {
 public:
  // page: for the duplicate-name check (may be null); prompter: every box of the dialog.
  UcpCimdLinkDialog(UcpCimdKind kind, const ProgramSetup& setup, const SmscPage* page,
                    Prompter& prompter);

  // Fills the fields from text (empty, an entry, or "TEST:" and an entry). False when the
  // kind's plug-in is not bound: the dialog does not run.
  bool Open(const std::string& text);
  // Checks, asks about a running gateway, tests live and builds the result. False keeps the
  // dialog open (the message has been shown, focus() names the field).
  bool Ok();

  UcpCimdKind kind() const { return kind_; }
  std::string Title() const;
  bool test_mode() const { return opening_.test_mode; }
  // The interface name the dialog opened with (empty for Add).
  const std::string& opening_name() const { return opening_.name; }
  Prompter& prompter() const { return prompter_; }
  // The entry text after a successful Ok.
  const std::string& result() const { return result_; }
  UcpCimdField focus() const { return focus_; }

  // Enabling, from the boxes' states.
  bool override_enabled() const { return !sender_address.empty(); }
  bool receive_port_enabled() const { return kind_ == UcpCimdKind::kUcp && receive; }
  bool account_enabled() const { return receive; }
  bool mms_box_enabled() const { return receive; }
  // The MMS settings dialog is another's: its button stays off while no one has set the hook.
  bool mms_settings_enabled() const;

  // The fields as the operator sees them.
  std::string host;
  std::string port;
  std::string user_name;
  std::string password;
  std::string local_port;    // UCP
  std::string sender_address;
  std::string sender_prefix;  // CIMD
  bool sender_override = true;
  std::string keep_alive;
  bool receive = false;
  std::string receive_port;  // UCP
  std::vector<std::string> accounts;  // "(disabled)" first, when the store opened
  int account = -1;                   // index into accounts, -1 none
  bool receive_mms = false;
  bool any_outbound = true;  // "Support any outbound message traffic"
  RouteList routes;
  std::string route_field;

 private:
  bool Refuse(const std::string& text, UcpCimdField field);
  // The login test; the failure message in *failure with its field. Runs on the worker thread.
  bool LiveTest(const std::string& test_host, unsigned test_port, std::string* failure,
                UcpCimdField* field) const;
  std::string Prefix() const;

  UcpCimdKind kind_;
  ProgramSetup setup_;
  const SmscPage* page_;
  Prompter& prompter_;
  LinkOpening opening_;
  StoredKeys opened_stored_;
  std::string result_;
  UcpCimdField focus_ = UcpCimdField::kNone;
};

}  // namespace control
