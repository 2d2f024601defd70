// Auto- and manual-reset events that can be waited on together with sockets.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "platform/unique_fd.h"

namespace platform {

// An event on an eventfd. Set wakes waiters; an auto-reset event lets exactly one wait
// succeed per Set, a manual-reset event stays set until Reset. Safe from any thread.
class Event {
 public:
  explicit Event(bool manual_reset, bool initially_set = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Waits up to timeout_ms (-1: no limit). True when the event was set (and, for an
  // auto-reset event, consumed by this waiter).
  bool Wait(int timeout_ms);
  // True when set, without waiting and without consuming it.
  bool IsSet() const;
  // Descriptor readable while the event is set (for poll together with sockets).
  int fd() const { return fd_.get(); }
  bool manual_reset() const { return manual_reset_; }
  // Consumes the signal of an auto-reset event after poll reported it readable; false when
  // another waiter took it first. For a manual-reset event just reports IsSet.
  bool TryConsume();

 private:
  UniqueFd fd_;
  bool manual_reset_;
};

// Waits until one of the events is set or timeout_ms passes (-1: no limit). Returns the index
// of the event that fired (consumed when auto-reset), or -1 on timeout.
int WaitForAnyEvent(std::initializer_list<Event*> events, int timeout_ms);

}  // namespace platform
