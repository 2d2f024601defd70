// Thread frame, fatal-signal crash record and console control handler.
#include "runtime/thread_frame.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/modes.h"
#include "quendal/directories.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_registry.h"

namespace {

constexpr int kCrashExitCode = 45233;  // 0xB0B1; the parent sees 177
constexpr size_t kAltStackSize = 64 * 1024;

// Filled in advance, since a signal handler may not build a std::string. The size bounds the copy
// in InstallCrashHandler, and the untouched last byte terminates it.
char g_except_log_path[4096];
CrashRecord g_crash_record = CrashRecord::kExceptLog;
std::atomic<long> g_utc_offset_seconds{0};
std::atomic_flag g_crash_recorded = ATOMIC_FLAG_INIT;

// Each framed thread gets its own signal stack so a stack overflow can still be recorded.
void InstallAltStack(std::vector<char>& stack) {
  // The kernel keeps the address, not the vector, so the memory has to stay in place until
  // RemoveAltStack has run on the same thread.
  stack.resize(kAltStackSize);
  stack_t ss = {};
  ss.ss_sp = stack.data();
  ss.ss_size = stack.size();
  sigaltstack(&ss, nullptr);
}

void RemoveAltStack() {
  stack_t ss = {};
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
}

// Async-signal-safe text building.
struct SafeBuf {
  // Fixed storage, because the crash may have happened inside malloc. Text past 1024 bytes is
  // dropped, and there is no terminator, so data is written together with len.
  char data[1024];
  size_t len = 0;
  void Add(const char* s) {
    while (*s && len < sizeof data) data[len++] = *s++;
  }
  void AddNum(unsigned long v, int min_digits = 1) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse: 7 with two digits is stored as
    // "7", "0" and appended as "07". The do loop gives 0 one digit.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 24);
    while (n < min_digits && n < 24) digits[n++] = '0';
    while (n > 0 && len < sizeof data) data[len++] = digits[--n];
  }
};

// Civil date of days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(long z, int* y, unsigned* m, unsigned* d) {
  // Counts from 1 March of year 0, so a leap day falls at the end of a year, in eras of 400 years
  // or 146097 days. Day 0 becomes 719468: era 4, year 1969, day 306 of the March year, month index
  // 10, hence 1 January; the last line adds one to the year for January and February, giving 1970.
  z += 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long year = static_cast<long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(year + (*m <= 2));
}

// The relay's form: one debug line (when the log is open) and its echo, nothing else.
void WriteCrashDebugLine(uint32_t number) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The offset is subtracted, so it is negative for zones ahead of UTC: one hour ahead is -3600.
  long local = static_cast<long>(ts.tv_sec) - g_utc_offset_seconds.load();
  // The division rounds down for times before 1970 as well: -1 gives day -1 and second 86399, not
  // a negative time of day.
  long secs = local - (local >= 0 ? local / 86400 : (local - 86399) / 86400) * 86400;
  SafeBuf line;
  line.AddNum(static_cast<unsigned long>(secs / 3600), 2);
  line.Add(":");
  line.AddNum(static_cast<unsigned long>(secs / 60 % 60), 2);
  line.Add(":");
  line.AddNum(static_cast<unsigned long>(secs % 60), 2);
  line.Add(":");
  line.AddNum(static_cast<unsigned long>(ts.tv_nsec / 1000000), 3);
  line.Add(" [");
  line.AddNum(number);
  line.Add("] UnhandledExceptionFilter:  Exception occurred in thread #");
  line.AddNum(number);
  line.Add("\r\n");
  int fd = DebugLogFdForCrashRecord();
  if (fd >= 0) (void)!::write(fd, line.data, line.len);
  SafeBuf echo;
  echo.Add("UnhandledExceptionFilter: Exception occurred in thread #");
  echo.AddNum(number);
  echo.Add("\n");
  (void)!::write(2, echo.data, echo.len);
}

void CrashSignalHandler(int sig) {
  // The first crash takes the flag and writes the record. A second fault, in another thread or
  // inside this handler, finds it set and goes straight to the exit instead of recursing.
  if (g_crash_recorded.test_and_set()) {
    // Recorded already by another thread.
  } else if (g_crash_record == CrashRecord::kDebugLogLine) {
    WriteCrashDebugLine(GetThreadNumber());
  } else {
    uint32_t number = GetThreadNumber();
    SafeBuf buf;
    buf.Add("Exception occurred in thread #");
    buf.AddNum(number);
    buf.Add("\r\nThread Description:  ");
    buf.Add(GetSlotDescription(number));
    buf.Add("\r\n");
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long local = static_cast<long>(ts.tv_sec) - g_utc_offset_seconds.load();
    long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long secs = local - days * 86400;
    int year;
    unsigned month, day;
    CivilFromDays(days, &year, &month, &day);
    static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    buf.Add(kMonths[(month - 1) % 12]);
    buf.Add(" ");
    buf.AddNum(day);
    buf.Add(", ");
    buf.AddNum(static_cast<unsigned long>(year));
    buf.Add(" @ ");
    buf.AddNum(static_cast<unsigned long>(secs / 3600), 2);
    buf.Add(":");
    buf.AddNum(static_cast<unsigned long>(secs / 60 % 60), 2);
    buf.Add("\r\n-------\r\n");
    int fd =
        ::open(g_except_log_path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, platform::kFileMode);
    if (fd >= 0) {
      (void)!::write(fd, buf.data, buf.len);
      ::close(fd);
    }
    SafeBuf line;
    line.Add("UnhandledExceptionFilter: Exception occurred in thread #");
    line.AddNum(number);
    line.Add(" (signal ");
    line.AddNum(static_cast<unsigned long>(sig));
    line.Add(")\n");
    (void)!::write(2, line.data, line.len);
  }
  ::_exit(kCrashExitCode);
}

}  // namespace

void InstallCrashHandler(CrashRecord record) {
  g_crash_record = record;
  // The record form, the path and the clock offset are set before sigaction, because the handler
  // may run from that moment on and reads all three.
  std::string path = GetPrivateDataDirectory() + "EXCEPT.LOG";
  strncpy(g_except_log_path, path.c_str(), sizeof g_except_log_path - 1);
  RefreshCrashHandlerClock();
  struct sigaction sa = {};
  sa.sa_handler = CrashSignalHandler;
  // Runs the handler on the thread's alternate stack where one is installed; a thread outside
  // RunInThreadFrame uses its ordinary stack.
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

// localtime is not async-signal-safe, so the handler uses this stored offset; it stays as it is
// until the next call, also across a daylight saving change.
void RefreshCrashHandlerClock() {
  g_utc_offset_seconds = platform::CurrentUtcOffsetSeconds();
}

void RunInThreadFrame(const std::string& name, const std::function<void()>& body) {
  // The number is assigned before the body runs so that a crash record can name the thread. The
  // alternate stack is switched off before its vector is freed on return.
  AssignThreadNumber(name);
  std::vector<char> alt_stack;
  InstallAltStack(alt_stack);
  body();
  RemoveAltStack();
  ReleaseThreadNumber();
}

bool StartFramedThread(std::string name, std::function<void()> body) {
  // Counted before the thread exists, so a shutdown waiting for 0 cannot miss one that is just
  // starting. When creation fails, the handler below takes the count back.
  ThreadStarted();
  try {
    std::thread([name = std::move(name), body = std::move(body)] {
      RunInThreadFrame(name, body);
      ThreadEnded();  // the very last act: main's shutdown waits for the count to reach 0
    }).detach();
  } catch (const std::system_error&) {
    ThreadEnded();
    return false;
  }
  return true;
}

// Returns true for ignored events as well, so a logoff counts as handled.
bool HandlerRoutine(int event_type) {
  switch (event_type) {
    case 0:  // Ctrl-C
    case 1:  // Ctrl-Break
    case 2:  // close
    case 6:  // system shutdown
      // Logged before the flag is set: once main sees the flag it may close the log at once.
      DebugLog("HandlerRoutine", "Initiating shutdown...");
      SetStopFlag();
      break;
    default:  // logoff and others never stop a service
      break;
  }
  return true;
}
