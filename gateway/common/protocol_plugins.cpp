// The bindings of the SMSC protocol plug-ins libMordax.so, libUlvane.so and libCorvish.so.
#include "gateway/common/protocol_plugins.h"

#include <atomic>
#include <mutex>

namespace {

// Each of the three plug-ins has the same four globals: a mutex, a bound flag, a module handle and
// a record of function pointers. A Bind call fills a local record through a table of pointers to
// its fields, copies it to the global one and only then raises the flag, so a thread that sees the
// flag also sees the handle and the record. The accessors Mordax, Corvish and Ulvane read the
// record without a lock, so a caller must first have had a non-null handle from the matching Bind
// call.
std::mutex g_mordax_mutex;
// Means that binding was attempted, not that it succeeded: a null handle beside a raised flag is
// the kept result of a failed attempt.
std::atomic<bool> g_mordax_bound{false};
void* g_mordax_handle = nullptr;
MordaxEntryPoints g_mordax;

std::mutex g_corvish_mutex;
std::atomic<bool> g_corvish_bound{false};
void* g_corvish_handle = nullptr;
CorvishEntryPoints g_corvish;

std::mutex g_ulvane_mutex;
std::atomic<bool> g_ulvane_bound{false};
void* g_ulvane_handle = nullptr;
UlvaneEntryPoints g_ulvane;

}  // namespace

// The table holds the addresses of m's fields, so m must outlive the table and stay in place until
// BindPlugin has run. A field added to the record needs a line here too, or it stays null even
// when the library exports the function.
std::vector<PluginEntryPoint> MordaxEntryTable(MordaxEntryPoints& m) {
  return {
      RequiredEntryPoint("SMPPSetDebugMode", &m.SMPPSetDebugMode),
      RequiredEntryPoint("SMPPBind", &m.SMPPBind),
      RequiredEntryPoint("SMPPSubmitMessage", &m.SMPPSubmitMessage),
      RequiredEntryPoint("SMPPUnbind", &m.SMPPUnbind),
      RequiredEntryPoint("SMPPConnect", &m.SMPPConnect),
      RequiredEntryPoint("SMPPErrorText", &m.SMPPErrorText),
      RequiredEntryPoint("SMPPEnquireLink", &m.SMPPEnquireLink),
      RequiredEntryPoint("SMPPSetReceiveMessageCallback", &m.SMPPSetReceiveMessageCallback),
      RequiredEntryPoint("SMPPYield", &m.SMPPYield),
      RequiredEntryPoint("SMPPServerYield", &m.SMPPServerYield),
      RequiredEntryPoint("SMPPServerWaitForLogin", &m.SMPPServerWaitForLogin),
      RequiredEntryPoint("SMPPServerAcceptLogin", &m.SMPPServerAcceptLogin),
      RequiredEntryPoint("SMPPServerRejectLogin", &m.SMPPServerRejectLogin),
      RequiredEntryPoint("SMPPServerSetReceiveMessageCallback",
                         &m.SMPPServerSetReceiveMessageCallback),
      RequiredEntryPoint("SMPPServerEnquireLink", &m.SMPPServerEnquireLink),
      RequiredEntryPoint("SMPPServerSubmitMessage", &m.SMPPServerSubmitMessage),
      RequiredEntryPoint("SMPPCheckLinkStatus", &m.SMPPCheckLinkStatus),
      RequiredEntryPoint("SMPPReceiveFromAsyncQ", &m.SMPPReceiveFromAsyncQ),
      OptionalEntryPoint("SMPPSubmitMessageAsync", &m.SMPPSubmitMessageAsync),
      OptionalEntryPoint("SMPPHoldSubmits", &m.SMPPHoldSubmits),
      OptionalEntryPoint("SMPPServerSubmitMessageNew", &m.SMPPServerSubmitMessageNew),
      OptionalEntryPoint("SMPPServerSetActivityCallback", &m.SMPPServerSetActivityCallback),
      OptionalEntryPoint("SMPPServerCloseSession", &m.SMPPServerCloseSession),
      OptionalEntryPoint("SMPPServerSetWakeDescriptor", &m.SMPPServerSetWakeDescriptor),
      OptionalEntryPoint("SMPPServerAnswerSubmission", &m.SMPPServerAnswerSubmission),
      OptionalEntryPoint("SMPPBindAddressRange", &m.SMPPBindAddressRange),
  };
}

void* BindMordax() {
  // The acquire load pairs with the release store below, so once the flag is seen the handle can
  // be read without the mutex.
  if (g_mordax_bound.load(std::memory_order_acquire)) return g_mordax_handle;
  std::lock_guard lock(g_mordax_mutex);
  // Looked at again under the mutex, as another thread may have finished binding while this one
  // waited. Relaxed is enough because the mutex already orders the two threads.
  if (!g_mordax_bound.load(std::memory_order_relaxed)) {
    // Bound into a local record so that Mordax, which takes no lock, does not expose a half-filled
    // table during the lookups.
    MordaxEntryPoints bound;
    std::vector<PluginEntryPoint> table = MordaxEntryTable(bound);
    g_mordax_handle = BindPlugin("libMordax.so", table);
    g_mordax = bound;
    // Must stay last: raised any earlier, the flag would let the fast path return before the
    // handle and record are in place. It is raised after a failure too, so a missing library is
    // not searched for on each call.
    g_mordax_bound.store(true, std::memory_order_release);
  }
  return g_mordax_handle;
}

const MordaxEntryPoints& Mordax() {
  return g_mordax;
}

// The fast path of BindMordax and the accessor do not take this mutex, so no other thread may be
// using the plug-in during a reset.
void ResetMordaxBindingForTests() {
  std::lock_guard lock(g_mordax_mutex);
  g_mordax_bound.store(false);
  g_mordax_handle = nullptr;
  g_mordax = {};
}

std::vector<PluginEntryPoint> CorvishEntryTable(CorvishEntryPoints& c) {
  return {
      RequiredEntryPoint("CIMDSetDebugMode", &c.CIMDSetDebugMode),
      RequiredEntryPoint("CIMDConnect", &c.CIMDConnect),
      RequiredEntryPoint("CIMDBind", &c.CIMDBind),
      RequiredEntryPoint("CIMDSubmitMessage", &c.CIMDSubmitMessage),
      RequiredEntryPoint("CIMDYield", &c.CIMDYield),
      RequiredEntryPoint("CIMDCheckLinkStatus", &c.CIMDCheckLinkStatus),
      RequiredEntryPoint("CIMDEnquireLink", &c.CIMDEnquireLink),
      RequiredEntryPoint("CIMDErrorText", &c.CIMDErrorText),
      RequiredEntryPoint("CIMDSetReceiveMessageCallback", &c.CIMDSetReceiveMessageCallback),
      OptionalEntryPoint("CIMDSetReceiveMessageCallbackEx", &c.CIMDSetReceiveMessageCallbackEx),
  };
}

// Same double-checked sequence as BindMordax, with a mutex of its own, so a slow load of one
// plug-in does not hold up the binding of another.
void* BindCorvish() {
  if (g_corvish_bound.load(std::memory_order_acquire)) return g_corvish_handle;
  std::lock_guard lock(g_corvish_mutex);
  if (!g_corvish_bound.load(std::memory_order_relaxed)) {
    CorvishEntryPoints bound;
    std::vector<PluginEntryPoint> table = CorvishEntryTable(bound);
    g_corvish_handle = BindPlugin("libCorvish.so", table);
    g_corvish = bound;
    g_corvish_bound.store(true, std::memory_order_release);
  }
  return g_corvish_handle;
}

const CorvishEntryPoints& Corvish() {
  return g_corvish;
}

void ResetCorvishBindingForTests() {
  std::lock_guard lock(g_corvish_mutex);
  g_corvish_bound.store(false);
  g_corvish_handle = nullptr;
  g_corvish = {};
}

// The optional UCPSubmitMessageEx sits among the required entries because the table follows the
// lookup order; callers must test that pointer before use.
std::vector<PluginEntryPoint> UlvaneEntryTable(UlvaneEntryPoints& u) {
  return {
      RequiredEntryPoint("UCPSetDebugMode", &u.UCPSetDebugMode),
      RequiredEntryPoint("UCPConnect", &u.UCPConnect),
      RequiredEntryPoint("UCPBind", &u.UCPBind),
      RequiredEntryPoint("UCPSubmitMessage", &u.UCPSubmitMessage),
      OptionalEntryPoint("UCPSubmitMessageEx", &u.UCPSubmitMessageEx),
      RequiredEntryPoint("UCPYield", &u.UCPYield),
      RequiredEntryPoint("UCPCheckLinkStatus", &u.UCPCheckLinkStatus),
      RequiredEntryPoint("UCPEnquireLink", &u.UCPEnquireLink),
      RequiredEntryPoint("UCPErrorText", &u.UCPErrorText),
      RequiredEntryPoint("UCPSetReceiveMessageCallback", &u.UCPSetReceiveMessageCallback),
  };
}

void* BindUlvane() {
  if (g_ulvane_bound.load(std::memory_order_acquire)) return g_ulvane_handle;
  std::lock_guard lock(g_ulvane_mutex);
  if (!g_ulvane_bound.load(std::memory_order_relaxed)) {
    UlvaneEntryPoints bound;
    std::vector<PluginEntryPoint> table = UlvaneEntryTable(bound);
    g_ulvane_handle = BindPlugin("libUlvane.so", table);
    g_ulvane = bound;
    g_ulvane_bound.store(true, std::memory_order_release);
  }
  return g_ulvane_handle;
}

const UlvaneEntryPoints& Ulvane() {
  return g_ulvane;
}

void ResetUlvaneBindingForTests() {
  std::lock_guard lock(g_ulvane_mutex);
  g_ulvane_bound.store(false);
  g_ulvane_handle = nullptr;
  g_ulvane = {};
}
