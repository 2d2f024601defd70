// Runs work in a forked child that ends at a commit step, so a test sees what a kill there leaves.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "queue/queue_file.h"
#include "queue/queue_journal.h"

namespace testing_support {

// The child's exit code (86 when it ended at point), or -1 when it did not exit by itself.
// Blocks until the child is gone; the caller recovers the journals after it.
//
// A child forked from a process with running threads can inherit a lock another thread held at
// the fork and wait on it for ever. Such a child is ended by an alarm, which is one more kill of
// the kind the tests recover from; the journals are recovered and the work runs in a new child.
inline int RunChildToCrashPoint(queue_journal::CrashPoint point,
                                const std::function<void()>& work) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      alarm(60);
      // Records stay in the journal, as a kill would find them.
      queue_journal::SetCheckpointIntervalForTests(3600 * 1000);
      queue_journal::SetCrashPointForTests(point);
      work();
      _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      // A restart after a kill recovers first.
      RecoverQueueJournals();
      continue;
    }
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  return -1;
}

}  // namespace testing_support
