// The SMPP server options dialog and the client connections dialog: the server's keys of
// PARLEN.INI, and the accounts bound at present as the gateway's session flag files show them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "control/model/prompter.h"
#include "quendal/user_store.h"

namespace control {

// "SMPP Server Configuration Options": reads its four keys when made, writes them on Ok.
class SmppServerOptionsDialog {
 public:
  // The drop-down list's entries: "Default" then the three character sets.
  static const std::vector<std::string>& CharsetEntries();

  SmppServerOptionsDialog();

  bool use_tlv = false;
  int charset_index = 0;  // into CharsetEntries()
  std::string enquire_link;
  std::string max_connections;

  // Writes UseTLV, SMPPServerEnquireLink, SMSCCharset and SMPPServerMaxConnectionsPerUser in one
  // rewrite of PARLEN.INI; false when the file cannot be written.
  bool Ok() const;
};

// One session flag file's name split up: <address>-<port>-<mode>-<user>.FLG.
struct SmppFlagName {
  std::string address;
  std::string port;
  char mode = 0;  // 'T' transceiver, 'S' transmitter, 'R' receiver
  std::string user;
};
// False for a name with fewer than three "-"; the user part may hold "-" itself.
bool ParseSmppFlagName(std::string_view name, SmppFlagName* out);
// <private data>SMPPData/ActiveUsers/
std::string SmppActiveUsersDirectory();

// "SMPP Client Connections": one entry per connected account, the selected one's details, and
// the buttons that act on it. Refresh every 5 seconds while shown.
class SmppClientsDialog {
 public:
  explicit SmppClientsDialog(std::string directory = SmppActiveUsersDirectory());

  // Deletes flag files no session holds, counts the rest per user and rebuilds the entries
  // (sorted, "bob\t3 connections"), keeping the selected user selected.
  void Refresh();
  const std::vector<std::string>& entries() const { return entries_; }
  int selected() const { return selected_; }
  // Selects an entry (-1: none) and rebuilds the details.
  void Select(int index);
  // The selected user, or "" with nothing selected.
  std::string SelectedUser() const;
  const std::string& details() const { return details_; }

  // Dialogs the buttons open; a button does nothing while its hook is empty.
  std::function<void(const std::string& user)> stats_dialog;
  std::function<bool(SMSUserRecord& record, UserStoreHandle* store)> account_dialog;

  void UserStats();
  // The account keeps its name whatever the dialog did to it, and so its routing entry.
  void EditUser();
  // Writes a balance of 0, then takes SMPP login away, and says so.
  void SuspendUser(Prompter& prompter);

 private:
  void RebuildDetails();
  void KeepRoutingWithAccount(const std::string& typed, const std::string& user);

  std::string directory_;
  std::vector<std::string> entries_;
  int selected_ = -1;
  std::string details_;
};

}  // namespace control
