// Run-time binding of the SMSC protocol plug-ins libMordax.so (SMPP client and server),
// libUlvane.so (UCP/EMI) and libCorvish.so (CIMD2) with their entry-point records.
#pragma once

#include <vector>

#include "plugins/corvish/corvish_api.h"
#include "plugins/mordax/mordax_api.h"
#include "plugins/ulvane/ulvane_api.h"
#include "runtime/plugin_binding.h"

// Entry points of libMordax.so; the optional ones may be null when bound.
struct MordaxEntryPoints {
  // Required.
  SMPPSetDebugModeFn SMPPSetDebugMode = nullptr;
  SMPPBindFn SMPPBind = nullptr;
  SMPPSubmitMessageFn SMPPSubmitMessage = nullptr;
  SMPPUnbindFn SMPPUnbind = nullptr;
  SMPPConnectFn SMPPConnect = nullptr;
  SMPPErrorTextFn SMPPErrorText = nullptr;
  SMPPEnquireLinkFn SMPPEnquireLink = nullptr;
  SMPPSetReceiveMessageCallbackFn SMPPSetReceiveMessageCallback = nullptr;
  SMPPYieldFn SMPPYield = nullptr;
  SMPPServerYieldFn SMPPServerYield = nullptr;
  SMPPServerWaitForLoginFn SMPPServerWaitForLogin = nullptr;
  SMPPServerAcceptLoginFn SMPPServerAcceptLogin = nullptr;
  SMPPServerRejectLoginFn SMPPServerRejectLogin = nullptr;
  SMPPServerSetReceiveMessageCallbackFn SMPPServerSetReceiveMessageCallback = nullptr;
  SMPPServerEnquireLinkFn SMPPServerEnquireLink = nullptr;
  SMPPServerSubmitMessageFn SMPPServerSubmitMessage = nullptr;
  SMPPCheckLinkStatusFn SMPPCheckLinkStatus = nullptr;
  SMPPReceiveFromAsyncQFn SMPPReceiveFromAsyncQ = nullptr;
  // Optional.
  SMPPSubmitMessageAsyncFn SMPPSubmitMessageAsync = nullptr;
  SMPPHoldSubmitsFn SMPPHoldSubmits = nullptr;
  SMPPServerSubmitMessageNewFn SMPPServerSubmitMessageNew = nullptr;
  SMPPServerSetActivityCallbackFn SMPPServerSetActivityCallback = nullptr;
  SMPPServerCloseSessionFn SMPPServerCloseSession = nullptr;
  SMPPServerSetWakeDescriptorFn SMPPServerSetWakeDescriptor = nullptr;
  SMPPServerAnswerSubmissionFn SMPPServerAnswerSubmission = nullptr;
  SMPPBindAddressRangeFn SMPPBindAddressRange = nullptr;
};

// The binder's table of the record, in the plug-in's lookup order.
std::vector<PluginEntryPoint> MordaxEntryTable(MordaxEntryPoints& entries);

// Binds libMordax.so on the first call and returns its module handle, or null when it is absent
// or lacks a required entry point; later calls return the first result without loading again.
// Any thread (the first call is serialised). The record is filled before the first non-null
// result is returned and never changes afterwards.
void* BindMordax();
// The entry points; all null while the plug-in is unbound.
const MordaxEntryPoints& Mordax();

// Forgets the binding (the library stays loaded) so the next BindMordax binds again. Tests only.
void ResetMordaxBindingForTests();

// Entry points of libCorvish.so; only the extended callback registration may be null.
struct CorvishEntryPoints {
  CIMDSetDebugModeFn CIMDSetDebugMode = nullptr;
  CIMDConnectFn CIMDConnect = nullptr;
  CIMDBindFn CIMDBind = nullptr;
  CIMDSubmitMessageFn CIMDSubmitMessage = nullptr;
  CIMDYieldFn CIMDYield = nullptr;
  CIMDCheckLinkStatusFn CIMDCheckLinkStatus = nullptr;
  CIMDEnquireLinkFn CIMDEnquireLink = nullptr;
  CIMDErrorTextFn CIMDErrorText = nullptr;
  CIMDSetReceiveMessageCallbackFn CIMDSetReceiveMessageCallback = nullptr;
  // Optional.
  CIMDSetReceiveMessageCallbackExFn CIMDSetReceiveMessageCallbackEx = nullptr;
};

std::vector<PluginEntryPoint> CorvishEntryTable(CorvishEntryPoints& entries);

// As BindMordax, for libCorvish.so.
void* BindCorvish();
const CorvishEntryPoints& Corvish();
void ResetCorvishBindingForTests();

// Entry points of libUlvane.so (all required but UCPSubmitMessageEx).
struct UlvaneEntryPoints {
  UCPSetDebugModeFn UCPSetDebugMode = nullptr;
  UCPConnectFn UCPConnect = nullptr;
  UCPBindFn UCPBind = nullptr;
  UCPSubmitMessageFn UCPSubmitMessage = nullptr;
  UCPSubmitMessageExFn UCPSubmitMessageEx = nullptr;
  UCPYieldFn UCPYield = nullptr;
  UCPCheckLinkStatusFn UCPCheckLinkStatus = nullptr;
  UCPEnquireLinkFn UCPEnquireLink = nullptr;
  UCPErrorTextFn UCPErrorText = nullptr;
  UCPSetReceiveMessageCallbackFn UCPSetReceiveMessageCallback = nullptr;
};

std::vector<PluginEntryPoint> UlvaneEntryTable(UlvaneEntryPoints& entries);

// As BindMordax, for libUlvane.so.
void* BindUlvane();
const UlvaneEntryPoints& Ulvane();
void ResetUlvaneBindingForTests();
