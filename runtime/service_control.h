// The service controller of the gateway and the relay, shared by the control program and the
// relay library: systemd units where systemd runs, else a controller in the data root that starts
// the program detached and stops it through its shared block. Any thread; the waits block.
#pragma once

#include <chrono>
#include <string>

enum class ServiceKind { kGateway, kRelay };

// The longest a start or a stop is waited for.
constexpr std::chrono::seconds kServiceWaitLimit{120};

// The unit's name: "DaviziVOV" (gateway) or "Tolvex" (relay), with "_" + ZORVAT_INSTANCE when
// an instance is set, so instances side by side have units of their own.
std::string ServiceUnitName(ServiceKind kind);

// True when the services are systemd units: PID 1 is systemd, systemctl is installed and
// ZORVAT_SERVICE_CONTROLLER is not "local" (which keeps tests on a systemd host off /etc).
bool ServicesUseSystemd();

// Whether this user may install, remove, start and stop the services. Units: root only. The
// local controller: a data root this user can write (or, before it exists, the nearest existing
// directory above it), since every file of the services lives there.
bool HaveServiceRights();

bool IsServiceInstalled(ServiceKind kind);
// A live process owns the service's shared block (or its unit is active).
bool IsServiceRunning(ServiceKind kind);

// Writes the unit (or the data root's record) anew and enables it. False with errno in *error.
bool WriteServiceUnit(ServiceKind kind, int* error);
// Deletes the unit or the record; the program is not stopped. False with errno in *error.
bool DeleteServiceUnit(ServiceKind kind, int* error);
// Starts the program without waiting for it. False with errno in *error: EALREADY when it runs
// already, ENOENT when the program is not beside the caller, else why it could not start.
bool StartServiceProgram(ServiceKind kind, int* error);
// Asks a running service to stop: byte 0 of its shared block, then SIGTERM to the program this
// controller started (systemd: systemctl stop). Returns at once.
void RequestServiceStop(ServiceKind kind);

// Waits up to limit for the service to end, setting byte 0 again every second. True when ended.
bool WaitForServiceStopped(ServiceKind kind, std::chrono::milliseconds limit = kServiceWaitLimit);
// Waits up to limit for the service to run; gives up early when the program it started has
// ended. True when running.
bool WaitForServiceRunning(ServiceKind kind, std::chrono::milliseconds limit = kServiceWaitLimit);

// A running service owns its block before its listeners are open: waits (up to 30 s, less when
// it ends) until its web listener has opened or failed, so a caller's first request finds it.
void WaitForWebListener(ServiceKind kind);

// The operations as the control program and the relay library perform them (rights are the
// caller's to check). Stop: request, then wait; true when stopped. Start: start, then wait
// unless the start failed, and for the web listener; errno of a failed start in *error (0 otherwise); true when running.
bool StopServiceAndWait(ServiceKind kind);
bool StartServiceAndWait(ServiceKind kind, int* error);
// Stop, two seconds, start; true when the service runs again.
bool RestartServiceAndWait(ServiceKind kind, int* error);
// True when not installed, else stops the service (waiting) and deletes the unit; false with
// errno in *error when the unit could not be deleted.
bool RemoveServiceAndWait(ServiceKind kind, int* error);

// Where the local controller sends the output of the program it starts (data root +
// unit + ".OUT"), so its last words ("Shutdown complete!") can be read.
std::string ServiceOutputPath(ServiceKind kind);
