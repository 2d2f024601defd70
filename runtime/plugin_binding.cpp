// The plug-in binder and the bindings of libFenlis.so, libSarvoq.so and libWendral.so.
#include "runtime/plugin_binding.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shared_library.h"
#include "runtime/debug_log.h"

namespace {

// Each plug-in has a table pairing exported names with slots, a global record of typed function
// pointers and a Binding that remembers the outcome. A Load function goes through LoadOnce, which
// runs BindPlugin on a local record and then publishes that record together with the handle. The
// accessors hand out the global records without locking or loading, so callers must first get a
// non-null handle from the matching Load function. SslAvailable adds a second remembered step, the
// library's own initialisation.
constexpr char kTag[] = "LoadPlugin";

// The bound-once state of one plug-in.
struct Binding {
  std::mutex mutex;
  // Set once an attempt has finished, even a failed one; handle tells whether it succeeded.
  std::atomic<bool> bound{false};
  void* handle = nullptr;
};

// Double-checked start: once bound is set, callers skip the mutex. fill runs under the mutex, so
// it must not load the same plug-in again or it would deadlock.
template <typename Fill>
void* LoadOnce(Binding& binding, Fill fill) {
  // Acquire pairs with the release store below: a thread that sees true also sees the handle and
  // the entry-point record written by fill.
  if (binding.bound.load(std::memory_order_acquire)) return binding.handle;
  std::lock_guard lock(binding.mutex);
  if (!binding.bound.load(std::memory_order_relaxed)) {
    // A null handle is stored as well, so a plug-in that failed to load is not tried again on
    // every call.
    binding.handle = fill();
    binding.bound.store(true, std::memory_order_release);
  }
  return binding.handle;
}

FenlisEntryPoints g_fenlis;
SarvoqEntryPoints g_sarvoq;
WendralEntryPoints g_wendral;
Binding g_fenlis_binding;
Binding g_sarvoq_binding;
Binding g_wendral_binding;

std::mutex g_ssl_available_mutex;
// Empty until the first SslAvailable call; afterwards it holds that call's answer, false included.
std::optional<bool> g_ssl_available;

// Lookup order of each table is the order of the plug-in's entry-point list.
std::vector<PluginEntryPoint> FenlisTable(FenlisEntryPoints& f) {
  return {
      RequiredEntryPoint("sslInitSession", &f.sslInitSession),
      RequiredEntryPoint("sslAcceptSession", &f.sslAcceptSession),
      RequiredEntryPoint("sslFreeSession", &f.sslFreeSession),
      RequiredEntryPoint("sslSend", &f.sslSend),
      RequiredEntryPoint("sslRecv", &f.sslRecv),
      RequiredEntryPoint("sslDataPending", &f.sslDataPending),
      RequiredEntryPoint("sslInitLib", &f.sslInitLib),
      RequiredEntryPoint("sslTermLib", &f.sslTermLib),
      RequiredEntryPoint("sslServerCertExists", &f.sslServerCertExists),
      RequiredEntryPoint("sslSignedCertExists", &f.sslSignedCertExists),
      RequiredEntryPoint("sslGenerateCertificate", &f.sslGenerateCertificate),
  };
}

// Optional entries may resolve to null even when the bind succeeds, so callers must test those
// pointers before use.
std::vector<PluginEntryPoint> SarvoqTable(SarvoqEntryPoints& s) {
  return {
      RequiredEntryPoint("sqlSMSCMessageIdGet2", &s.sqlSMSCMessageIdGet2),
      RequiredEntryPoint("sqlSMSCMessageIdAdd", &s.sqlSMSCMessageIdAdd),
      RequiredEntryPoint("sqlTolvexMigrateUserDB", &s.sqlTolvexMigrateUserDB),
      RequiredEntryPoint("sqlTolvexFindUserRecord", &s.sqlTolvexFindUserRecord),
      RequiredEntryPoint("sqlTolvexFindAlias", &s.sqlTolvexFindAlias),
      RequiredEntryPoint("sqlTolvexGetUserCount", &s.sqlTolvexGetUserCount),
      RequiredEntryPoint("sqlTolvexGetUserRecord", &s.sqlTolvexGetUserRecord),
      RequiredEntryPoint("sqlTolvexDeleteUser", &s.sqlTolvexDeleteUser),
      RequiredEntryPoint("sqlTolvexAddUser", &s.sqlTolvexAddUser),
      RequiredEntryPoint("sqlTolvexAddOrModifyUser", &s.sqlTolvexAddOrModifyUser),
      RequiredEntryPoint("sqlTolvexFindUserRecordNumber", &s.sqlTolvexFindUserRecordNumber),
      RequiredEntryPoint("sqlTolvexOpenUserDB", &s.sqlTolvexOpenUserDB),
      RequiredEntryPoint("sqlTolvexCloseUserDB", &s.sqlTolvexCloseUserDB),
      OptionalEntryPoint("sqlTolvexVerifyPassword", &s.sqlTolvexVerifyPassword),
      OptionalEntryPoint("sqlTolvexVaspFindRecord", &s.sqlTolvexVaspFindRecord),
      OptionalEntryPoint("sqlTolvexVaspAddOrModify", &s.sqlTolvexVaspAddOrModify),
      OptionalEntryPoint("sqlTolvexVaspDelete", &s.sqlTolvexVaspDelete),
      OptionalEntryPoint("sqlTolvexVaspGetRecord", &s.sqlTolvexVaspGetRecord),
      OptionalEntryPoint("sqlTolvexVaspVerifyPassword", &s.sqlTolvexVaspVerifyPassword),
      OptionalEntryPoint("sqlTolvexVaspVerifyRecordPassword",
                         &s.sqlTolvexVaspVerifyRecordPassword),
      RequiredEntryPoint("sqlMMSLocalIDGet", &s.sqlMMSLocalIDGet),
      RequiredEntryPoint("sqlMMSLocalIDAdd", &s.sqlMMSLocalIDAdd),
      RequiredEntryPoint("sqlMMSRemoteIDGet", &s.sqlMMSRemoteIDGet),
      RequiredEntryPoint("sqlMMSRemoteIDAdd", &s.sqlMMSRemoteIDAdd),
      OptionalEntryPoint("sqlSMSCMessageIdCloseAll", &s.sqlSMSCMessageIdCloseAll),
      OptionalEntryPoint("sqlSMSCMessageIdAddBegin", &s.sqlSMSCMessageIdAddBegin),
      OptionalEntryPoint("sqlSMSCMessageIdAddEnd", &s.sqlSMSCMessageIdAddEnd),
      OptionalEntryPoint("sqlSMSCMessageIdYield", &s.sqlSMSCMessageIdYield),
      OptionalEntryPoint("sqlShortURLAdd", &s.sqlShortURLAdd),
      OptionalEntryPoint("sqlShortURLGet", &s.sqlShortURLGet),
      OptionalEntryPoint("sqlShortURLCleanUp", &s.sqlShortURLCleanUp),
      OptionalEntryPoint("sqlTestDatabaseOK", &s.sqlTestDatabaseOK),
      OptionalEntryPoint("sqlSARIDGet", &s.sqlSARIDGet),
      OptionalEntryPoint("sqlSARIDAdd", &s.sqlSARIDAdd),
  };
}

std::vector<PluginEntryPoint> WendralTable(WendralEntryPoints& w) {
  return {
      RequiredEntryPoint("WSPRasDial", &w.WSPRasDial),
      RequiredEntryPoint("WSPRasHangUp", &w.WSPRasHangUp),
      RequiredEntryPoint("WSPConnect", &w.WSPConnect),
      RequiredEntryPoint("WSPDisconnect", &w.WSPDisconnect),
      RequiredEntryPoint("WSPRequest", &w.WSPRequest),
      RequiredEntryPoint("ModemAllocate", &w.ModemAllocate),
      RequiredEntryPoint("ModemRequested", &w.ModemRequested),
      RequiredEntryPoint("ModemRelease", &w.ModemRelease),
      RequiredEntryPoint("RasLoadListOrComboBox", &w.RasLoadListOrComboBox),
      RequiredEntryPoint("RasGetUserAndPassword", &w.RasGetUserAndPassword),
      RequiredEntryPoint("RasGetModemName", &w.RasGetModemName),
      OptionalEntryPoint("ModemGetCIDForAPN", &w.ModemGetCIDForAPN),
      OptionalEntryPoint("ModemDriverUpdateInitStrings", &w.ModemDriverUpdateInitStrings),
      OptionalEntryPoint("WSPRasGetErrorString", &w.WSPRasGetErrorString),
      OptionalEntryPoint("ModemReset", &w.ModemReset),
  };
}

}  // namespace

void* BindPlugin(const char* file_name, std::span<const PluginEntryPoint> entries) {
  // Cleared first, so both early returns below leave every slot null.
  for (const PluginEntryPoint& entry : entries) entry.store(entry.slot, nullptr);
  platform::SharedLibrary library;
  std::string error;
  if (!platform::OpenInstalledLibrary(file_name, library, &error)) {
    DebugLogF(kTag, "%s not loaded: %s", file_name, error.c_str());
    return nullptr;
  }
  // Every entry point is looked up before any is used, so a partial plug-in is never called.
  std::vector<void*> symbols;
  symbols.reserve(entries.size());
  for (const PluginEntryPoint& entry : entries) {
    void* symbol = library.Symbol(entry.name);
    // A missing optional symbol is let through as null; only a missing required one ends the bind.
    if (!symbol && entry.required) {
      DebugLogF(kTag, "%s lacks entry point %s; not used", file_name, entry.name);
      return nullptr;  // the library is unloaded as it goes out of scope
    }
    // Nulls are pushed too, keeping symbols[i] in step with entries[i] for the storing loop.
    symbols.push_back(symbol);
  }
  // Reached only when all required symbols were found; each store casts the raw address to its
  // slot's own function type.
  for (size_t i = 0; i < entries.size(); ++i) entries[i].store(entries[i].slot, symbols[i]);
  DebugLogF(kTag, "%s bound", file_name);
  return library.Keep();  // plug-ins stay loaded until the process ends
}

void* LoadSslLibrary() {
  return LoadOnce(g_fenlis_binding, [] {
    // The table's slots point into this local record, so the global one is replaced in a single
    // assignment after the bind ends. On failure the copied record is all null.
    FenlisEntryPoints bound;
    std::vector<PluginEntryPoint> table = FenlisTable(bound);
    void* handle = BindPlugin("libFenlis.so", table);
    g_fenlis = bound;
    return handle;
  });
}

void* LoadSqlLibrary() {
  return LoadOnce(g_sarvoq_binding, [] {
    SarvoqEntryPoints bound;
    std::vector<PluginEntryPoint> table = SarvoqTable(bound);
    void* handle = BindPlugin("libSarvoq.so", table);
    // Must happen inside the fill, before LoadOnce sets bound, since readers on the fast path take
    // no lock.
    g_sarvoq = bound;
    return handle;
  });
}

void* LoadWapGatewayLibrary() {
  return LoadOnce(g_wendral_binding, [] {
    WendralEntryPoints bound;
    std::vector<PluginEntryPoint> table = WendralTable(bound);
    void* handle = BindPlugin("libWendral.so", table);
    g_wendral = bound;
    return handle;
  });
}

// Returns a reference to the global record, so a reference taken before the bind shows the
// pointers once it is done.
const FenlisEntryPoints& Fenlis() {
  return g_fenlis;
}
const SarvoqEntryPoints& Sarvoq() {
  return g_sarvoq;
}
const WendralEntryPoints& Wendral() {
  return g_wendral;
}

bool SslAvailable() {
  // Held through loading and initialisation, so concurrent first callers wait and sslInitLib runs
  // once.
  std::lock_guard lock(g_ssl_available_mutex);
  if (!g_ssl_available) {
    // The handle test must come first: sslInitLib is a required entry, so a non-null handle
    // guarantees its pointer is set, while a failed bind leaves it null.
    g_ssl_available = LoadSslLibrary() != nullptr && g_fenlis.sslInitLib() != 0;
    if (!*g_ssl_available) DebugLog(kTag, "SSL not available");
  }
  return *g_ssl_available;
}

void SqlMessageIdCloseAll() {
  // Checks the binding instead of calling LoadSqlLibrary, so a close request never loads the
  // plug-in just to shut it down.
  if (!g_sarvoq_binding.bound.load(std::memory_order_acquire) || !g_sarvoq_binding.handle) return;
  // An optional entry, so it can be null in a bound plug-in.
  if (g_sarvoq.sqlSMSCMessageIdCloseAll) g_sarvoq.sqlSMSCMessageIdCloseAll();
}

void ResetPluginBindingsForTests() {
  for (Binding* binding : {&g_fenlis_binding, &g_sarvoq_binding, &g_wendral_binding}) {
    // Released at the end of each pass, so no binding mutex is held when the SSL mutex is taken
    // below. SslAvailable locks in the order SSL mutex, then binding mutex; holding them here in
    // reverse could deadlock.
    std::lock_guard lock(binding->mutex);
    binding->bound.store(false);
    binding->handle = nullptr;
  }
  // Cleared outside the binding locks, so no other thread may be using the plug-ins during a
  // reset.
  g_fenlis = {};
  g_sarvoq = {};
  g_wendral = {};
  std::lock_guard lock(g_ssl_available_mutex);
  // Makes the next SslAvailable call load and initialise again.
  g_ssl_available.reset();
}
