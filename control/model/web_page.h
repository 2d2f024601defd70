// The web page: the gateway's web and SMPP server ports, its listen address, the menu and
// authentication switches, the client address allow and block lists and the admin login; and
// the two address normalisers of the control program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "control/model/program_startup.h"
#include "control/model/property_sheet.h"

namespace control {

// True and text rewritten canonically (four parts, "*" for a wildcard part) when text is an IPv4
// address pattern; false otherwise, text then only lost its trailing blanks.
bool NormalizeIPAddressPattern(std::string& text);
// The same without wildcard parts.
bool NormalizeIPAddress(std::string& text);

class WebPage : public SheetPage {
 public:
  // The page's controls: fields, boxes, lists and buttons, for enabling, focus and the view.
  enum Control {
    kWebPort,
    kWebPortSsl,
    kSslRedirect,
    kIpAddress,
    kWebMenu,
    kWebAuth,
    kSmppEnable,
    kSmppPort,
    kSmppPortSsl,
    kAllowedList,
    kAllowedEntry,
    kBlockedList,
    kBlockedEntry,
    kAdminEnable,
    kAdminUser,
    kAdminPassword,
    kAdminIpList,
    kControlCount
  };
  enum List { kAllowed, kBlocked };
  static constexpr const char* kAllAvailable = "(all available)";
  // Missing numbers in a row after which an address list ends.
  static constexpr int kListGapLimit = 50;

  // setup stays owned by the caller and outlives the page (the SSL page may set its
  // server_cert_exists while the sheet is open).
  explicit WebPage(const ProgramSetup& setup);

  PageSlot Slot() const override { return PageSlot::kWeb; }
  std::string Title() const override { return "Web"; }
  // Reads the page's keys; nothing it fills marks the page changed.
  void Create() override;
  // Checks the ports and the authentication; false (a message box said why, focus() names the
  // field) writes nothing. Else every key of the page goes into batch.
  bool Apply(SettingsBatch& batch) override;
  // The page is shown again: the SSL web port controls appear once a certificate exists.
  void Activated();

  // Whether a control exists on the page at all, and whether it takes input.
  bool visible(Control control) const;
  bool enabled(Control control) const;
  // The control an apply refusal put the focus on; kControlCount when none.
  Control focus() const { return focus_; }

  // Text fields: the ports, the admin block and the two list entry fields.
  const std::string& text(Control control) const;
  void SetText(Control control, const std::string& value);
  // Check boxes: redirect, menu, authentication, SMPP server, administration.
  bool checked(Control control) const;
  void SetChecked(Control control, bool on);
  // The address drop-down: "(all available)" and this computer's addresses.
  const std::vector<std::string>& addresses() const { return addresses_; }
  size_t address_index() const { return address_index_; }
  void SelectAddress(size_t index);

  const std::vector<std::string>& list(List which) const { return lists_[which]; }
  // "Add" beside a list, with its entry field's text (see the page's rules); a host name is
  // resolved on the progress runner's worker thread.
  void AddToList(List which);
  // "Remove": deletes entry index; returns the entry to select then (npos when the list is empty
  // or index is out of range, nothing removed).
  size_t RemoveFromList(List which, size_t index);

  // Called after the page's state changed, for its window.
  std::function<void()> on_refresh;
  // Called when an apply refusal puts the focus on control.
  std::function<void(Control control)> on_focus;

 private:
  void Changed();
  std::string& Field(Control control);
  bool& Box(Control control);
  bool CertificatePresent() const { return setup_.server_cert_exists; }
  bool Refuse(const std::string& message, Control control);

  const ProgramSetup& setup_;
  std::string parlen_ini_;
  bool initialising_ = false;
  bool ssl_web_shown_ = false;
  std::string fields_[kControlCount];
  bool boxes_[kControlCount] = {};
  bool smpp_ssl_enabled_ = false;
  std::vector<std::string> addresses_;
  size_t address_index_ = 0;
  std::string stored_ip_address_;
  std::vector<std::string> lists_[2];
  Control focus_ = kControlCount;
};

}  // namespace control
