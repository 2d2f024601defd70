// The data root and the programs' directory as the environment names them: every change of the
// variable is followed, also by a thread that asked before, and a relative value follows the
// working directory.
#include "platform/data_root.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Changes the working directory for the life of the object.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& path) {
    char old[4096];
    if (getcwd(old, sizeof old)) old_ = old;
    EXPECT_EQ(chdir(path.c_str()), 0) << path;
    if (getcwd(old, sizeof old)) now_ = old;
  }
  // The working directory as the system spells it.
  const std::string& now() const { return now_; }
  ~ScopedWorkingDirectory() {
    if (!old_.empty()) {
      EXPECT_EQ(chdir(old_.c_str()), 0);
    }
  }

 private:
  std::string old_;
  std::string now_;
};

TEST(DataRoot, FollowsEveryValueOfItsVariable) {
  struct Variable {
    const char* name;
    std::string (*get)();
  };
  for (const Variable& v : {Variable{"ZORVAT_HOME", platform::DataRoot},
                            Variable{"ZORVAT_PROGRAM_DIR", platform::ExecutableDirectory}}) {
    SCOPED_TRACE(v.name);
    {
      ScopedEnv env(v.name, "/srv/first");
      EXPECT_EQ(v.get(), "/srv/first/");
      EXPECT_EQ(v.get(), "/srv/first/");
    }
    {
      // The same thread asks again after the variable changed: the new value counts.
      ScopedEnv env(v.name, "/srv/second/");
      EXPECT_EQ(v.get(), "/srv/second/");
    }
    {
      ScopedEnv env(v.name, "/srv/first");
      EXPECT_EQ(v.get(), "/srv/first/");
      std::string on_other_thread;
      std::thread([&] { on_other_thread = v.get(); }).join();
      EXPECT_EQ(on_other_thread, "/srv/first/");
    }
    TempDir one;
    TempDir two;
    ScopedEnv env(v.name, "data");
    {
      ScopedWorkingDirectory cwd(one.path());
      EXPECT_EQ(v.get(), cwd.now() + "/data/");
    }
    {
      ScopedWorkingDirectory cwd(two.path());
      EXPECT_EQ(v.get(), cwd.now() + "/data/");
    }
  }
}

TEST(DataRoot, WithoutItsVariableIsTheSystemDirectory) {
  ScopedEnv env("ZORVAT_HOME", "/srv/before");
  EXPECT_EQ(platform::DataRoot(), "/srv/before/");
  unsetenv("ZORVAT_HOME");
  EXPECT_EQ(platform::DataRoot(), "/var/lib/zorvat/");
}

}  // namespace
