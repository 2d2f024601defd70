// The relay thread frame over the shared one, and the spread-number generator.
#include "relay/core/relay_frame.h"

#include <ctime>
#include <mutex>

#include "runtime/debug_log.h"
#include "runtime/thread_frame.h"

namespace {

struct SpreadState {
  std::mutex lock;
  bool seeded = false;
  uint16_t value = 0;
};

SpreadState& Spread() {
  // Never deleted, so a thread that still draws numbers while the process exits does not meet a
  // destroyed mutex.
  static auto* state = new SpreadState();
  return *state;
}

// The relay's lines around a thread's work: its name is the tag.
std::function<void()> Logged(const std::string& name, std::function<void()> body) {
  // The name is captured by value because the returned function can run on another thread after
  // the caller's string is gone.
  return [name, body = std::move(body)] {
    DebugLog(name, "Thread started");
    body();
    DebugLog(name, "Thread ended");
  };
}

}  // namespace

bool StartRelayThread(std::string name, std::function<void()> body) {
  // Logged must copy name before the next line moves it away.
  std::function<void()> framed = Logged(name, std::move(body));
  return StartFramedThread(std::move(name), std::move(framed));
}

void RunRelayThreadFrame(const std::string& name, const std::function<void()>& body) {
  RunInThreadFrame(name, Logged(name, body));
}

void InstallRelayCrashHandler() {
  InstallCrashHandler(CrashRecord::kDebugLogLine);
}

uint32_t SpreadDigits(uint32_t b) {
  // State 1234 gives 4000 + 100 + 30 + 2 = 4132, and the next state, 1237, gives 7132: the
  // fast-changing ones digit leads, so neighbouring numbers land in different top folders.
  return (b % 10) * 1000 + (b / 1000) * 100 + ((b / 10) % 10) * 10 + (b / 100) % 10;
}

uint32_t NextSpreadNumber() {
  SpreadState& s = Spread();
  std::lock_guard<std::mutex> held(s.lock);
  if (!s.seeded) {
    s.value = static_cast<uint16_t>(time(nullptr));
    s.seeded = true;
  }
  s.value = static_cast<uint16_t>(s.value + 3);
  // The clock seed can be as high as 65535, so the first step also brings it into range. Later
  // steps wrap, as in 9998 + 3 = 10001, which becomes 1. As 3 and 10000 share no factor, all 10000
  // values come up before one repeats.
  if (s.value >= 10000) s.value = static_cast<uint16_t>(s.value % 10000);
  return SpreadDigits(s.value);
}

void SetSpreadStateForTests(uint16_t state) {
  SpreadState& s = Spread();
  std::lock_guard<std::mutex> held(s.lock);
  s.value = state;
  s.seeded = true;
}
