// Events on eventfd: pollable beside sockets, auto-reset through a consuming read.
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <vector>

#include "platform/clock.h"

namespace platform {
namespace {

// Remaining milliseconds of a deadline; -1 stays "no limit".
int Remaining(int timeout_ms, uint64_t start) {
  if (timeout_ms < 0) return -1;
  uint64_t elapsed = SteadyMillis() - start;
  // With a timeout of 500, 120 ms gone leave 380; 700 gone give 0, since the comparison comes
  // before the subtraction.
  return elapsed >= static_cast<uint64_t>(timeout_ms) ? 0 : timeout_ms - static_cast<int>(elapsed);
}

}  // namespace

Event::Event(bool manual_reset, bool initially_set)
    : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), manual_reset_(manual_reset) {
  if (initially_set) Set();
}

// Adds 1 to the eventfd's counter; several calls before a read add up, and one read clears them
// together.
void Event::Set() {
  uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::Reset() {
  uint64_t value;
  // The descriptor does not block, so on an event that is not set the read fails with EAGAIN and
  // the loop ends.
  while (::read(fd_.get(), &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool Event::IsSet() const {
  struct pollfd p = {fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool Event::TryConsume() {
  if (manual_reset_) return IsSet();
  uint64_t value;
  for (;;) {
    // The read takes the value and zeroes the counter in one step, so of several waiters woken by
    // one Set a single one gets true.
    if (::read(fd_.get(), &value, sizeof value) == sizeof value) return true;
    if (errno != EINTR) return false;
  }
}

bool Event::Wait(int timeout_ms) { return WaitForAnyEvent({this}, timeout_ms) == 0; }

int WaitForAnyEvent(std::initializer_list<Event*> events, int timeout_ms) {
  std::vector<struct pollfd> fds;
  fds.reserve(events.size());
  for (Event* e : events) fds.push_back({e->fd(), POLLIN, 0});
  uint64_t start = SteadyMillis();
  for (;;) {
    int rc = ::poll(fds.data(), fds.size(), Remaining(timeout_ms, start));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (rc == 0) return -1;
    int index = 0;
    for (Event* e : events) {
      // The earliest event in the list wins when several are set; later ones are not consumed and
      // stay set for the next wait.
      if ((fds[index].revents & POLLIN) && e->TryConsume()) return index;
      ++index;
    }
    // Another waiter consumed the signal first; wait on for what is left of the time.
    if (Remaining(timeout_ms, start) == 0) return -1;
  }
}

}  // namespace platform
