// Runs work in a forked child that ends at a commit step, so a test sees what a kill there leaves.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "queue/queue_journal.h"

namespace testing_support {

// The child's exit code (86 when it ended at point), or -1 when it did not exit by itself.
// Blocks until the child is gone; the caller recovers the journals after it.
inline int RunChildToCrashPoint(queue_journal::CrashPoint point,
                                const std::function<void()>& work) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Records stay in the journal, as a kill would find them.
    queue_journal::SetCheckpointIntervalForTests(3600 * 1000);
    queue_journal::SetCrashPointForTests(point);
    work();
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace testing_support
