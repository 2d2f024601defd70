// Runs the screenshot tests under an Xvfb server on a display it picks itself, so parallel runs
// never meet; the server dies with this process, however it ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>

#include "platform/process.h"

namespace {

pid_t g_xvfb = 0;

// The X server on PATH, as a path (a server that dies with this process needs one).
std::string FindXvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Starts Xvfb with -displayfd on a pipe and returns the display it chose ("" on failure). The
// server is killed when this process ends, however it ends.
std::string StartXvfb() {
  const std::string xvfb = FindXvfb();
  int fds[2];
  if (xvfb.empty() || ::pipe(fds) != 0) return "";
  // Its complaints go to the test's own error stream, never into the pipe read below.
  platform::SpawnOptions options;
  options.stdout_fd = fds[1];
  options.stderr_fd = STDERR_FILENO;
  options.end_with_starting_thread = true;
  if (!platform::SpawnProcess(
          {xvfb, "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
          options, &g_xvfb)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "";
  }
  ::close(fds[1]);
  std::string number;
  char c = 0;
  // The server writes the number and a newline once it accepts clients.
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  return number.empty() ? "" : ":" + number;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string display = StartXvfb();
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb could not be started\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int result = 1;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  platform::KillProcessTree(g_xvfb);
  return result;
}
