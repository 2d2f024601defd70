// The process's inbound wake events.
#include "gateway/common/inbound_wake_events.h"

InboundWakeEvents& GetInboundWakeEvents() {
  static InboundWakeEvents* events = new InboundWakeEvents();
  return *events;
}
