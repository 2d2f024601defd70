// For tests of the log files: settable clocks for the logs' test hooks, local times, and a
// file's CR LF lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace testing_support {

// The time FakeNow returns; fixtures set it in SetUp.
inline std::atomic<time_t> g_now{0};
inline time_t FakeNow() {
  return g_now.load();
}

// A steady clock in milliseconds for the hold of log lines, still unless a test moves it, so no
// test depends on how fast it runs.
inline std::atomic<uint64_t> g_steady_ms{1000};
inline uint64_t FakeSteadyMs() {
  return g_steady_ms.load();
}

inline time_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return platform::FromLocalTime(t);
}

// The lines of text without their CR LF; a last line without one ends in "<no CR LF>".
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace testing_support
