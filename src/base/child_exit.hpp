// Waiting for a child process to end without a thread of its own: the child's pidfd, waited on by the
// task runtime, and then one waitpid. Everything here may be called from any thread.
#pragma once

#include "base/runtime.hpp"

namespace runtime {

// A pidfd for the child (close-on-exec); -1 with errno set when the system gives none (a kernel before
// 5.3, or no descriptor left).
int open_pidfd(int pid);

// Resumes once the process behind the pidfd has ended, whether it has been reaped or not. With nothing to
// watch (no pidfd, or no descriptor left to copy it into the runtime) it resumes after a short pause
// instead, so that the caller looks at the child again and waits again. Cancellable.
Task<void> process_ended(int pidfd);

// Reaps the child with one waitpid once it has ended, so that a caller may leave a child running without
// a zombie staying behind: the runtime waits on the pidfd, which this takes (and closes). Without a pidfd
// (-1) the child stays a zombie until this process ends, which is harmless.
void reap_when_ended(int pid, int pidfd);

}
