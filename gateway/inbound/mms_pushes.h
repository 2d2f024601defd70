// MMS pushes received as WAP push SMS: notifications go to the notification queue, delivery and
// read reports are forwarded or stored at once.
#pragma once

#include <string>
#include <string_view>

#include "queue/queue_file.h"

enum class MmsPushResult { kDone, kRetry, kUnhandled };

// Handles a received message whose Data is a hexadecimal WSP push. kUnhandled when it is no
// MMS push the gateway takes (the worker offers it to the 2-way commands); kRetry when the
// notification could not be queued; kDone otherwise (a report whose forwarding and storing
// both failed included). Blocks on files, the relay and a retrieval thread start; workers.
MmsPushResult ProcessMmsPush(const SMSMessageRecord& record);

// The routing value of an interface for a received MMS: "localuser:<name>" becomes
// <name>@<[TOLVEX] DomainName, else HostName, else this machine's name> when that account
// exists with e-mail access, else empty; a route name without "@" stays only when it is a
// configured relay route (IsConfiguredVaspRoute). Reads the user store; any thread.
std::string ResolveInboundMmsTarget(std::string_view routing);
