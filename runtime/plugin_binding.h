// Run-time binding of the plug-ins by name: one binder for every plug-in, and the SSL, SQL and
// WAP gateway plug-ins with their entry-point records.
#pragma once

#include <span>

#include "plugins/fenlis/fenlis_api.h"
#include "plugins/sarvoq/sarvoq_api.h"
#include "plugins/wendral/wendral_api.h"

// One entry point of a plug-in's table: its exported name, whether the plug-in is unusable
// without it, and the function pointer the binder fills.
struct PluginEntryPoint {
  const char* name;
  bool required;
  void* slot;
  void (*store)(void* slot, void* symbol);  // writes symbol (or null) into slot with its type
};

template <typename Fn>
PluginEntryPoint RequiredEntryPoint(const char* name, Fn* slot) {
  return {name, true, slot,
          [](void* s, void* symbol) { *static_cast<Fn*>(s) = reinterpret_cast<Fn>(symbol); }};
}
template <typename Fn>
PluginEntryPoint OptionalEntryPoint(const char* name, Fn* slot) {
  PluginEntryPoint entry = RequiredEntryPoint(name, slot);
  entry.required = false;
  return entry;
}

// Loads file_name (from the installation directory first, then through the system's search)
// and looks up every entry point before filling any slot. When all required ones resolve,
// fills every slot (a missing optional one stays null), keeps the library loaded for the rest
// of the process and returns its handle. Otherwise unloads it, sets every slot to null and
// returns null; the debug line names the library and the first missing entry point. Not
// locked: the caller serialises binds of one table.
void* BindPlugin(const char* file_name, std::span<const PluginEntryPoint> entries);

// Entry points of the SSL plug-in libFenlis.so (all required).
struct FenlisEntryPoints {
  FenlisInitSessionFn sslInitSession = nullptr;
  FenlisAcceptSessionFn sslAcceptSession = nullptr;
  FenlisFreeSessionFn sslFreeSession = nullptr;
  FenlisSendFn sslSend = nullptr;
  FenlisRecvFn sslRecv = nullptr;
  FenlisDataPendingFn sslDataPending = nullptr;
  FenlisInitLibFn sslInitLib = nullptr;
  FenlisTermLibFn sslTermLib = nullptr;
  FenlisServerCertExistsFn sslServerCertExists = nullptr;
  FenlisSignedCertExistsFn sslSignedCertExists = nullptr;
  FenlisGenerateCertificateFn sslGenerateCertificate = nullptr;
};

// Entry points of the SQL plug-in libSarvoq.so; the optional ones may be null when bound.
struct SarvoqEntryPoints {
  // Required.
  SarvoqSMSCMessageIdGet2Fn sqlSMSCMessageIdGet2 = nullptr;
  SarvoqSMSCMessageIdAddFn sqlSMSCMessageIdAdd = nullptr;
  SarvoqTolvexMigrateUserDBFn sqlTolvexMigrateUserDB = nullptr;
  SarvoqTolvexFindUserRecordFn sqlTolvexFindUserRecord = nullptr;
  SarvoqTolvexFindAliasFn sqlTolvexFindAlias = nullptr;
  SarvoqTolvexGetUserCountFn sqlTolvexGetUserCount = nullptr;
  SarvoqTolvexGetUserRecordFn sqlTolvexGetUserRecord = nullptr;
  SarvoqTolvexDeleteUserFn sqlTolvexDeleteUser = nullptr;
  SarvoqTolvexAddUserFn sqlTolvexAddUser = nullptr;
  SarvoqTolvexAddOrModifyUserFn sqlTolvexAddOrModifyUser = nullptr;
  SarvoqTolvexFindUserRecordNumberFn sqlTolvexFindUserRecordNumber = nullptr;
  SarvoqTolvexOpenUserDBFn sqlTolvexOpenUserDB = nullptr;
  SarvoqTolvexCloseUserDBFn sqlTolvexCloseUserDB = nullptr;
  SarvoqTolvexVerifyPasswordFn sqlTolvexVerifyPassword = nullptr;
  SarvoqTolvexVaspFindRecordFn sqlTolvexVaspFindRecord = nullptr;
  SarvoqTolvexVaspAddOrModifyFn sqlTolvexVaspAddOrModify = nullptr;
  SarvoqTolvexVaspDeleteFn sqlTolvexVaspDelete = nullptr;
  SarvoqTolvexVaspGetRecordFn sqlTolvexVaspGetRecord = nullptr;
  SarvoqTolvexVaspVerifyPasswordFn sqlTolvexVaspVerifyPassword = nullptr;
  SarvoqTolvexVaspVerifyRecordPasswordFn sqlTolvexVaspVerifyRecordPassword = nullptr;
  SarvoqMMSLocalIDGetFn sqlMMSLocalIDGet = nullptr;
  SarvoqMMSLocalIDAddFn sqlMMSLocalIDAdd = nullptr;
  SarvoqMMSRemoteIDGetFn sqlMMSRemoteIDGet = nullptr;
  SarvoqMMSRemoteIDAddFn sqlMMSRemoteIDAdd = nullptr;
  // Optional.
  SarvoqSMSCMessageIdCloseAllFn sqlSMSCMessageIdCloseAll = nullptr;
  SarvoqSMSCMessageIdAddBeginFn sqlSMSCMessageIdAddBegin = nullptr;
  SarvoqSMSCMessageIdAddEndFn sqlSMSCMessageIdAddEnd = nullptr;
  SarvoqSMSCMessageIdYieldFn sqlSMSCMessageIdYield = nullptr;
  SarvoqShortURLAddFn sqlShortURLAdd = nullptr;
  SarvoqShortURLGetFn sqlShortURLGet = nullptr;
  SarvoqShortURLCleanUpFn sqlShortURLCleanUp = nullptr;
  SarvoqTestDatabaseOKFn sqlTestDatabaseOK = nullptr;
  SarvoqSARIDGetFn sqlSARIDGet = nullptr;
  SarvoqSARIDAddFn sqlSARIDAdd = nullptr;
};

// Entry points of the WAP gateway and modem-sharing plug-in libWendral.so.
struct WendralEntryPoints {
  // Required.
  WendralRasDialFn WSPRasDial = nullptr;
  WendralRasHangUpFn WSPRasHangUp = nullptr;
  WendralConnectFn WSPConnect = nullptr;
  WendralDisconnectFn WSPDisconnect = nullptr;
  WendralRequestFn WSPRequest = nullptr;
  WendralModemAllocateFn ModemAllocate = nullptr;
  WendralModemRequestedFn ModemRequested = nullptr;
  WendralModemReleaseFn ModemRelease = nullptr;
  WendralRasLoadListOrComboBoxFn RasLoadListOrComboBox = nullptr;
  WendralRasGetUserAndPasswordFn RasGetUserAndPassword = nullptr;
  WendralRasGetModemNameFn RasGetModemName = nullptr;
  // Optional.
  WendralModemGetCIDForAPNFn ModemGetCIDForAPN = nullptr;
  WendralModemDriverUpdateInitStringsFn ModemDriverUpdateInitStrings = nullptr;
  WendralRasGetErrorStringFn WSPRasGetErrorString = nullptr;
  WendralModemResetFn ModemReset = nullptr;
};

// Bind the plug-in on the first call and return its module handle, or null when it is absent
// or lacks a required entry point; later calls return the first result without loading
// again. Any thread (the first call is serialised). The records below are filled before the
// first non-null result is returned and never change afterwards.
void* LoadSslLibrary();
void* LoadSqlLibrary();
void* LoadWapGatewayLibrary();

// The entry points of each plug-in; all null while it is unbound.
const FenlisEntryPoints& Fenlis();
const SarvoqEntryPoints& Sarvoq();
const WendralEntryPoints& Wendral();

// True when the SSL plug-in is bound and its sslInitLib returned non-zero. Binds and starts
// the library on the first call; later calls return the first answer.
bool SslAvailable();

// Calls sqlSMSCMessageIdCloseAll when the SQL plug-in is bound and exports it.
void SqlMessageIdCloseAll();

// Forgets every binding (libraries stay loaded) so the next Load binds again. Tests only.
void ResetPluginBindingsForTests();
