// The two auto-reset events that wake the inbound threads: one for received messages, one for
// delivery receipts. main creates them first and sets both at shutdown.
#pragma once

#include "platform/event.h"

struct InboundWakeEvents {
  platform::Event message{/*manual_reset=*/false};
  platform::Event receipt{/*manual_reset=*/false};
};

InboundWakeEvents& GetInboundWakeEvents();
