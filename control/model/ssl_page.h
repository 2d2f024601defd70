// The SSL/TLS page: what the SSL plug-in can do here, and the request dialog that keeps the server
// certificate's subject in SSL.INI and has the plug-in make the certificate and its sign request.
#pragma once

#include <functional>
#include <string>

#include "control/model/program_startup.h"
#include "control/model/property_sheet.h"

namespace control {

// The certificate request dialog as plain fields; its subject is kept in SSL.INI [SSL].
class SslCertificateDialog {
 public:
  enum Field {
    kHost,
    kEmail,
    kCompany,
    kDepartment,
    kCity,
    kState,
    kCountry,
    kPassword,
    kPasswordAgain,
    kFieldCount
  };

  // prompter shows the refusals; it outlives the dialog.
  explicit SslCertificateDialog(Prompter& prompter);

  // SSL.INI in the program-data directory.
  static std::string IniPath();
  // Fills every field from SSL.INI; the stored password goes into both password fields.
  void Open();
  const std::string& text(Field field) const { return fields_[field]; }
  void SetText(Field field, const std::string& value) { fields_[field] = value; }
  // "Generate Server Certificate": checks the fields (a refusal says why, focus() names the
  // field, nothing is written), writes SSL.INI with the password sealed, then has the plug-in
  // make the certificate. True when the dialog closes.
  bool Generate();
  // The field a refusal put the focus on; kFieldCount when none.
  Field focus() const { return focus_; }

 private:
  bool Refuse(const char* message, Field field);

  Prompter& prompter_;
  std::string fields_[kFieldCount];
  Field focus_ = kFieldCount;
};

class SslPage : public SheetPage {
 public:
  static constexpr const char* kLine1 =
      "1. SSL/TLS (HTTPS) support is available for connecting to other servers.";
  static constexpr const char* kLine2Enabled =
      "2. SSL/TLS (HTTPS) support has been enabled for this server to accept connections.  Please "
      "review the SSL/TLS related port assignments on the \"Web\" and \"Tolvex\" pages of this "
      "configuration dialog.";
  static constexpr const char* kLine2NotEnabled =
      "2. SSL/TLS (HTTPS) support has not been enabled for this server to accept connections.  To "
      "enable this support, you must first generate a server certificate.";
  static constexpr const char* kLine3Unsigned =
      "3. The current server certificate has not been signed by a certificate authority.  This "
      "will not affect SMPP over SSL connections, however web browsers will display a warning "
      "when connecting in HTTPS mode.  To remove this warning, you must purchase a server "
      "certificate from a third party Certificate Authority (CA).  A CA verifies that the "
      "identity claimed on your certificate is valid, which in theory helps prevent another "
      "party from masquerading with your server's identity.  For more information, see "
      "https://en.wikipedia.org/wiki/Certificate_authority.";
  static constexpr const char* kAcknowledgement =
      "This product includes software developed by the OpenSSL Project for use in the OpenSSL "
      "Toolkit (http://www.openssl.org/)";

  // setup outlives the page; its server_cert_exists is set once a certificate exists.
  explicit SslPage(ProgramSetup& setup);

  PageSlot Slot() const override { return PageSlot::kSsl; }
  std::string Title() const override { return "SSL/TLS"; }
  void Create() override { Refresh(); }
  // The page is shown again.
  void Activated() { Refresh(); }

  // Asks the plug-in what exists and sets the texts and the CA button.
  void Refresh();
  const std::string& line(int number) const {
    return lines_[number < 1 || number > 3 ? 0 : number - 1];
  }
  bool ca_button_visible() const { return ca_button_; }

  // "Request or Install Certificate from CA": says where the sign request is and where the
  // signed certificate goes.
  void RequestFromCa();
  // "Generate Server Certificate": the sign-request question when a certificate exists, then
  // the request dialog through run_dialog, then a refresh.
  void GenerateCertificate();

  // Runs the request dialog modally; true when it generated. Set by the window; without it
  // the button does nothing.
  std::function<bool(SslCertificateDialog& dialog)> run_dialog;
  // Called after the page's state changed, for its window.
  std::function<void()> on_refresh;

 private:
  Prompter& Ask();

  ProgramSetup& setup_;
  std::string lines_[3];
  bool ca_button_ = false;
};

}  // namespace control
