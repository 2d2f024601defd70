// The node `smpp` package as a test peer: installed once per build directory with npm, shared by
// every test program that runs at the same time.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace testing_support {

// True once <dir>/node_modules/smpp can be required. Parallel callers wait on a lock, so no one
// sees a half-written install; npm's output goes to <dir>/npm.log.
inline bool EnsureNodeSmpp(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  platform::UniqueFd lock(::open((dir + "/install.lock").c_str(), O_RDWR | O_CREAT, 0660));
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) return false;
  const std::string marker = dir + "/install.ok";
  if (Exists(marker)) return true;
  std::filesystem::remove_all(dir + "/node_modules", ec);
  platform::UniqueFd log(::open((dir + "/npm.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = log.get();
  int code = -1;
  if (!platform::RunProcess({"npm", "install", "--prefix", dir, "--no-audit", "--no-fund", "smpp"},
                            options, 240000, &code) ||
      code != 0)
    return false;
  options.environment = {"NODE_PATH=" + dir + "/node_modules"};
  if (!platform::RunProcess({"node", "-e", "require('smpp')"}, options, 30000, &code) || code != 0)
    return false;
  WriteFile(marker, "ok\n");
  return true;
}

}  // namespace testing_support
