// The default launcher: never an executable file, nothing for a missing one, and without a
// screen the path printed for the user.
#include "control/model/launcher.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// The standard output of fn, as the user would see it.
std::string CaptureOutput(const std::function<void()>& fn) {
  // Redirects descriptor 1 itself and not just the stdio stream, so output written by a child
  // process is caught too.
  TempDir dir;
  // Text still buffered from before would otherwise be written into the capture file.
  fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  FILE* file = std::fopen((dir / "out").c_str(), "w");
  ::dup2(::fileno(file), STDOUT_FILENO);
  fn();
  // Has to come before descriptor 1 is put back, or the text that fn left in the buffer would go
  // to the real output and be missing here.
  fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(file);
  return testing_support::ReadFile(dir / "out");
}

TEST(Launcher, OpensDocumentsOnlyAndPrintsThemWithoutAScreen) {
  TempDir dir;
  // With both display variables empty and Qt set to offscreen, Open still succeeds for a document
  // but prints its path.
  ScopedEnv no_display("DISPLAY", "");
  ScopedEnv no_wayland("WAYLAND_DISPLAY", "");
  ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  control::Launcher& launcher = control::ProgramLauncher();

  testing_support::WriteFile(dir / "SMSDEBUG.LOG", "x\r\n");
  std::string out;
  out = CaptureOutput([&] { EXPECT_TRUE(launcher.Open(dir / "SMSDEBUG.LOG", dir.path())); });
  EXPECT_EQ(out, dir / "SMSDEBUG.LOG" + std::string("\n"));

  testing_support::WriteFile(dir / "tool.sh", "#!/bin/sh\ntouch ran\n");
  ASSERT_EQ(::chmod((dir / "tool.sh").c_str(), 0750), 0);
  out = CaptureOutput([&] { EXPECT_FALSE(launcher.Open(dir / "tool.sh", dir.path())); });
  EXPECT_EQ(out, "");
  // The script would create this file in its working directory, which is dir, so its absence shows
  // that the script was not run.
  EXPECT_FALSE(testing_support::Exists(dir / "ran"));

  // Types a desktop opener would start are refused too, without an execute bit.
  for (const char* name : {"card.desktop", "SETUP.EXE", "tool.jar", "run.SH"}) {
    testing_support::WriteFile(dir / name, "x\n");
    out = CaptureOutput([&] { EXPECT_FALSE(launcher.Open(dir / name, dir.path())) << name; });
    EXPECT_EQ(out, "") << name;
  }
  EXPECT_FALSE(control::IsExecutableFileType(dir / "SMSDEBUG.LOG"));
  // The last extension decides: photo.desktop.jpg is a picture in spite of the .desktop inside its
  // name.
  EXPECT_FALSE(control::IsExecutableFileType(dir / "photo.desktop.jpg"));

  out = CaptureOutput([&] { EXPECT_FALSE(launcher.Open(dir / "MISSING.LOG", dir.path())); });
  EXPECT_EQ(out, "");
}

// Each check leaves one setting filled or none. The inner blocks end the life of their ScopedEnv,
// so the Qt value of one case doesn't reach the next.
TEST(Launcher, DisplayIsAnyOfTheThreeSettings) {
  ScopedEnv no_display("DISPLAY", "");
  ScopedEnv no_wayland("WAYLAND_DISPLAY", "");
  {
    ScopedEnv platform("QT_QPA_PLATFORM", "");
    EXPECT_FALSE(control::DisplayAvailable());
  }
  {
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    EXPECT_TRUE(control::DisplayAvailable());
  }
  ScopedEnv display("DISPLAY", ":7");
  ScopedEnv platform("QT_QPA_PLATFORM", "");
  EXPECT_TRUE(control::DisplayAvailable());
}

}  // namespace
