#include "control/model/ssl_page.h"

#include <optional>
#include <utility>
#include <vector>

#include "quendal/directories.h"
#include "quendal/ini_file.h"
#include "quendal/sealed_secret.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "text/password_scrambler.h"

namespace control {

namespace {

constexpr const char* kSection = "SSL";
constexpr size_t kValueSize = 250;  // every value: at most 249 characters

constexpr const char* kCaInstructions =
    "To obtain a signed certificate from a Certificate Authority (CA), you must submit a "
    "certificate sign request (CSR) to the CA.  The CSR is located in the file named SSL.CSR in "
    "the DaviziVOV directory.\r\n\r\nWhen you have received your signed certificate back from "
    "the CA, save it to a file named SSL.CA in the DaviziVOV directory.";
constexpr const char* kRegenerateQuestion =
    "A Certificate Sign Request (CSR) has already been generated.  If you continue, a new CSR "
    "will be generated, and any certificates related to your previous CSR will be "
    "invalidated.\r\n\r\nAre you sure you wish to continue?";

// The keys of SSL.INI in the order they are written, beside their fields.
constexpr std::pair<const char*, SslCertificateDialog::Field> kKeys[] = {
    {"Host", SslCertificateDialog::kHost},       {"Country", SslCertificateDialog::kCountry},
    {"State", SslCertificateDialog::kState},     {"City", SslCertificateDialog::kCity},
    {"Company", SslCertificateDialog::kCompany}, {"Department", SslCertificateDialog::kDepartment},
    {"EMail", SslCertificateDialog::kEmail},
};

bool ServerCertExists() {
  LoadSslLibrary();
  return Fenlis().sslServerCertExists && Fenlis().sslServerCertExists() != 0;
}

bool SignedCertExists() {
  return Fenlis().sslSignedCertExists && Fenlis().sslSignedCertExists() != 0;
}

}  // namespace

SslCertificateDialog::SslCertificateDialog(Prompter& prompter) : prompter_(prompter) {}

std::string SslCertificateDialog::IniPath() {
  return GetProgramDataDirectory() + "SSL.INI";
}

void SslCertificateDialog::Open() {
  const std::string file = IniPath();
  for (const auto& [key, field] : kKeys)
    fields_[field] = quendal::IniGetString(file, kSection, key, "", kValueSize);
  const std::string stored = quendal::IniGetString(file, kSection, "Password", "", kValueSize);
  std::string clear;
  if (stored.rfind(quendal::kSealedPrefix, 0) == 0) {
    clear = quendal::UnsealSecret(stored).value_or("");
    if (clear.empty())
      DebugLogF("Parlen", "%s: the stored password does not open here", file.c_str());
  } else if (!stored.empty()) {
    // An older file keeps the password scrambled under the host name stored beside it.
    clear = UnscramblePassword(fields_[kHost], stored);
  }
  fields_[kPassword] = clear;
  fields_[kPasswordAgain] = clear;
  focus_ = kFieldCount;
}

bool SslCertificateDialog::Refuse(const char* message, Field field) {
  focus_ = field;
  prompter_.Ask(message, PromptButtons::kOk, PromptIcon::kError);
  return false;
}

bool SslCertificateDialog::Generate() {
  focus_ = kFieldCount;
  for (Field required : {kHost, kEmail, kCompany, kCountry, kPassword})
    if (fields_[required].empty()) return Refuse("Field is required", required);
  if (fields_[kPassword] != fields_[kPasswordAgain])
    return Refuse("Passwords must match", kPassword);

  std::vector<std::pair<std::string, std::optional<std::string>>> edits;
  for (const auto& [key, field] : kKeys) edits.emplace_back(key, fields_[field]);
  // Sealed with the installation's key: the host name beside it would unscramble it for
  // anyone who reads the file.
  std::optional<std::string> sealed = quendal::SealSecret(fields_[kPassword]);
  if (!sealed)
    DebugLogF("Parlen", "%s: no sealing key, the password is not kept", IniPath().c_str());
  edits.emplace_back("Password", sealed.value_or(""));
  if (!quendal::IniWriteStrings(IniPath(), kSection, edits))
    DebugLogF("Parlen", "cannot write %s", IniPath().c_str());

  LoadSslLibrary();
  const FenlisEntryPoints& fenlis = Fenlis();
  // The outcome shows on the page's next refresh, through sslServerCertExists.
  if (!fenlis.sslGenerateCertificate ||
      fenlis.sslGenerateCertificate(fields_[kCountry].c_str(), fields_[kState].c_str(),
                                    fields_[kCity].c_str(), fields_[kCompany].c_str(),
                                    fields_[kDepartment].c_str(), fields_[kHost].c_str(),
                                    fields_[kEmail].c_str(), fields_[kPassword].c_str()) == 0)
    DebugLog("Parlen", "the SSL plug-in made no server certificate");
  return true;
}

SslPage::SslPage(ProgramSetup& setup) : setup_(setup) {}

Prompter& SslPage::Ask() {
  return sheet() ? sheet()->prompter() : ProgramPrompter();
}

void SslPage::Refresh() {
  lines_[0] = kLine1;
  if (ServerCertExists()) {
    setup_.server_cert_exists = true;
    ca_button_ = true;
    lines_[1] = kLine2Enabled;
    lines_[2] = SignedCertExists() ? "" : kLine3Unsigned;
  } else {
    ca_button_ = false;
    lines_[1] = kLine2NotEnabled;
    lines_[2].clear();
  }
  if (on_refresh) on_refresh();
}

void SslPage::RequestFromCa() {
  Ask().Ask(kCaInstructions, PromptButtons::kOk, PromptIcon::kInformation);
  Refresh();
}

void SslPage::GenerateCertificate() {
  if (ServerCertExists() && Ask().Ask(kRegenerateQuestion, PromptButtons::kYesNoCancel,
                                      PromptIcon::kQuestion) != PromptAnswer::kYes)
    return;
  if (run_dialog) {
    SslCertificateDialog dialog(Ask());
    dialog.Open();
    run_dialog(dialog);
  }
  Refresh();
}

}  // namespace control
