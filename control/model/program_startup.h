// The control program's start-up before the sheet (settings files, manual, libraries), the
// settings that shape the sheet, and the two questions asked when the sheet has closed.
#pragma once

#include <string>

#include "plugins/corvish/corvish_api.h"
#include "plugins/mordax/mordax_api.h"
#include "plugins/ulvane/ulvane_api.h"

namespace control {

// What start-up found; filled on the window thread before the sheet, read-only afterwards.
struct ProgramSetup {
  std::string parlen_ini;  // the program's PARLEN.INI path
  std::string tolvex_ini;
  std::string manual_path;
  bool manual_found = false;
  bool relay_bound = false;
  bool mordax_bound = false;
  bool ulvane_bound = false;
  bool corvish_bound = false;
  bool ssl_available = false;
  bool server_cert_exists = false;
  bool old_modem_handler = false;
  bool status_dialog_enabled = true;
};

ProgramSetup& Setup();

// The entry points the link tests use of the three protocol plug-ins; all null while unbound.
struct MordaxTestEntryPoints {
  SMPPSetDebugModeFn SMPPSetDebugMode = nullptr;
  SMPPBindFn SMPPBind = nullptr;
  SMPPSubmitMessageFn SMPPSubmitMessage = nullptr;
  SMPPUnbindFn SMPPUnbind = nullptr;
  SMPPConnectFn SMPPConnect = nullptr;
  SMPPErrorTextFn SMPPErrorText = nullptr;
  // Optional: the bind with address range and bind TON/NPI.
  SMPPBindAddressRangeFn SMPPBindAddressRange = nullptr;
};
struct UlvaneTestEntryPoints {
  UCPSetDebugModeFn UCPSetDebugMode = nullptr;
  UCPBindFn UCPBind = nullptr;
  UCPConnectFn UCPConnect = nullptr;
  UCPErrorTextFn UCPErrorText = nullptr;
};
struct CorvishTestEntryPoints {
  CIMDSetDebugModeFn CIMDSetDebugMode = nullptr;
  CIMDBindFn CIMDBind = nullptr;
  CIMDConnectFn CIMDConnect = nullptr;
  CIMDErrorTextFn CIMDErrorText = nullptr;
};
const MordaxTestEntryPoints& MordaxForTests();
const UlvaneTestEntryPoints& UlvaneForTests();
const CorvishTestEntryPoints& CorvishForTests();

// Creates PARLEN.INI and TOLVEX.INI empty in the program-data directory when missing and names
// them to the settings layer; finds the manual; binds the relay library, the protocol plug-ins
// (debug mode on) and the SSL plug-in. Missing pieces only leave their flags clear.
void PrepareProgram(ProgramSetup& setup);

// [PARLEN] OldModemHandler (default No) and StatusDialogEnabled (default Yes).
void ReadSheetSettings(ProgramSetup& setup);

// After the sheet closed: the restart question when changes were applied and the gateway runs,
// then the activation question when it does not run and an interface is configured.
void AskExitQuestions();

}  // namespace control
