// The relay's user store as the gateway's provisioning and relay-user pages reach it: the
// relay users of the SQL plug-in's TOLVEXUSERS.DB, the store the relay itself reads.
#pragma once

#include "gateway/web/provisioning.h"

// The store over the SQL plug-in, or null when the plug-in cannot be loaded. Any thread.
const RelayUserStore* SqlRelayUserStore();
