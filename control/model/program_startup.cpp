#include "control/model/program_startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "control/model/control_text.h"
#include "control/model/launcher.h"
#include "control/model/program_state.h"
#include "control/model/progress_runner.h"
#include "control/model/property_sheet.h"
#include "control/model/service_control.h"
#include "platform/modes.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/plugin_binding.h"

namespace control {

namespace {

constexpr const char* kTag = "ConfigMain";

MordaxTestEntryPoints g_mordax;
UlvaneTestEntryPoints g_ulvane;
CorvishTestEntryPoints g_corvish;

// An empty settings file where none is; a failure only shows later as missing settings.
void CreateEmptyWhenMissing(const std::string& path) {
  // Without O_TRUNC an existing file keeps its contents; the descriptor closes when fd goes out of
  // scope.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::kIniMode));
  if (!fd) DebugLogF(kTag, "cannot create %s: %s", path.c_str(), std::strerror(errno));
}

// Every entry point of the table is required: a plug-in missing one stays unbound.
template <typename Record>
bool BindAll(const char* file, Record& record, const std::vector<PluginEntryPoint>& table) {
  if (BindPlugin(file, table)) return true;
  // Clears the whole table, so a pointer set before the bind failed cannot be mistaken for part of
  // a bound plug-in.
  record = Record{};
  return false;
}

}  // namespace

ProgramSetup& Setup() {
  static ProgramSetup setup;
  return setup;
}

const MordaxTestEntryPoints& MordaxForTests() {
  return g_mordax;
}
const UlvaneTestEntryPoints& UlvaneForTests() {
  return g_ulvane;
}
const CorvishTestEntryPoints& CorvishForTests() {
  return g_corvish;
}

void PrepareProgram(ProgramSetup& setup) {
  const std::string data = GetProgramDataDirectory();
  setup.parlen_ini = data + "PARLEN.INI";
  CreateEmptyWhenMissing(setup.parlen_ini);
  SMSIniSetFilename(setup.parlen_ini);
  setup.tolvex_ini = data + "TOLVEX.INI";
  CreateEmptyWhenMissing(setup.tolvex_ini);
  TolvexIniSetFilename(setup.tolvex_ini);

  const std::string programs = GetRealProgramDirectory();
  // Left behind by older releases; whether it goes does not matter.
  (void)::unlink((programs + "delmirk.dll").c_str());

  setup.manual_path = programs + "davizivov 2007.pdf";
  if (!FileExists(setup.manual_path)) setup.manual_path = programs + "davizivov 2006.pdf";
  if (!FileExists(setup.manual_path)) setup.manual_path = programs + "davizivov.pdf";
  setup.manual_found = FileExists(setup.manual_path);

  setup.relay_bound = BindRelayLibrary();

  setup.mordax_bound =
      BindAll("libMordax.so", g_mordax,
              {RequiredEntryPoint("SMPPSetDebugMode", &g_mordax.SMPPSetDebugMode),
               RequiredEntryPoint("SMPPBind", &g_mordax.SMPPBind),
               RequiredEntryPoint("SMPPSubmitMessage", &g_mordax.SMPPSubmitMessage),
               RequiredEntryPoint("SMPPUnbind", &g_mordax.SMPPUnbind),
               RequiredEntryPoint("SMPPConnect", &g_mordax.SMPPConnect),
               RequiredEntryPoint("SMPPErrorText", &g_mordax.SMPPErrorText),
               OptionalEntryPoint("SMPPBindAddressRange", &g_mordax.SMPPBindAddressRange)});
  if (setup.mordax_bound) g_mordax.SMPPSetDebugMode(1);
  setup.ulvane_bound = BindAll("libUlvane.so", g_ulvane,
                               {RequiredEntryPoint("UCPSetDebugMode", &g_ulvane.UCPSetDebugMode),
                                RequiredEntryPoint("UCPBind", &g_ulvane.UCPBind),
                                RequiredEntryPoint("UCPConnect", &g_ulvane.UCPConnect),
                                RequiredEntryPoint("UCPErrorText", &g_ulvane.UCPErrorText)});
  if (setup.ulvane_bound) g_ulvane.UCPSetDebugMode(1);
  setup.corvish_bound =
      BindAll("libCorvish.so", g_corvish,
              {RequiredEntryPoint("CIMDSetDebugMode", &g_corvish.CIMDSetDebugMode),
               RequiredEntryPoint("CIMDBind", &g_corvish.CIMDBind),
               RequiredEntryPoint("CIMDConnect", &g_corvish.CIMDConnect),
               RequiredEntryPoint("CIMDErrorText", &g_corvish.CIMDErrorText)});
  if (setup.corvish_bound) g_corvish.CIMDSetDebugMode(1);

  setup.ssl_available = LoadSslLibrary() != nullptr && SslAvailable();
  setup.server_cert_exists =
      setup.ssl_available && Fenlis().sslServerCertExists && Fenlis().sslServerCertExists() != 0;
}

void ReadSheetSettings(ProgramSetup& setup) {
  setup.old_modem_handler =
      IsYesValue(quendal::IniGetString(setup.parlen_ini, "PARLEN", "OldModemHandler", "No", 261));
  setup.status_dialog_enabled = IsYesValue(
      quendal::IniGetString(setup.parlen_ini, "PARLEN", "StatusDialogEnabled", "Yes", 261));
}

void AskExitQuestions() {
  // The default prompter answers No to both questions, so without a user nothing is restarted or
  // installed.
  Prompter& prompter = ProgramPrompter();
  if (Program().changes_applied.load() && IsGatewayServiceRunning()) {
    if (prompter.Ask("Configuration changes have been applied, do you wish to restart the "
                     "service for the changes to take effect?",
                     PromptButtons::kYesNo, PromptIcon::kQuestion) == PromptAnswer::kYes)
      ProgramProgressRunner().Run("Restarting the gateway service...",
                                  [] { RestartGatewayService(0); });
  }
  // The cache is dropped so that Modem1 comes from the file as it is now, even if another process
  // wrote it.
  SMSIniFlushCache();
  const std::string modem1 = SMSIniGetProfileString("PARLEN", "Modem1", "");
  // The state is asked again because the restart above may have changed it. An empty Modem1 counts
  // as no interface, and then no question is asked.
  if (!IsGatewayServiceRunning() && !modem1.empty()) {
    if (prompter.Ask("Service is not active, do you wish to activate the service?",
                     PromptButtons::kYesNo, PromptIcon::kQuestion) == PromptAnswer::kYes)
      ProgramProgressRunner().Run("Installing and starting the gateway service...",
                                  [] { InstallGatewayService(0); });
  }
}

void OpenManual() {
  const ProgramSetup& setup = Setup();
  if (!setup.manual_found) return;
  // For /opt/x/a.pdf the folder passed is /opt/x, without the last slash; a path with no slash
  // passes an empty folder.
  const size_t slash = setup.manual_path.rfind('/');
  ProgramLauncher().Open(setup.manual_path,
                         slash == std::string::npos ? "" : setup.manual_path.substr(0, slash));
}

}  // namespace control
