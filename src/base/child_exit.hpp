// Waiting for a child process to end without a thread of its own: the child's pidfd, waited on by the
// task runtime, and then one waitpid. And the helpers' process groups, which end with the program.
// Everything here may be called from any thread.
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

// Calls `then` once the process behind the pidfd has ended (the error is set when the wait itself
// failed), or after a short pause when there is nothing to watch, as process_ended. A plain wait on the
// runtime, not a task: nothing in it can fail unseen. The pidfd stays the caller's.
void after_process_ended(int pidfd, std::function<void(boost::system::error_code)> then);

// Reaps the child with one waitpid once it has ended, so that a caller may leave a child running without
// a zombie staying behind: the runtime waits on the pidfd, which this takes (and closes). Without a pidfd
// (-1) the child stays a zombie until this process ends, which is harmless.
void reap_when_ended(int pid, int pidfd);

// Where a helper's standard input, output and error come from: a descriptor of this process (put in
// the stream's place in the helper), /dev/null, or this process's own stream.
inline constexpr int k_dev_null = -1;
inline constexpr int k_same_stream = -2;
struct HelperStreams {
    int in { k_dev_null };
    int out { k_dev_null };
    int err { k_dev_null };
};

// A helper is a child process the program owns while it runs (the capture helper in every mode). Like
// every child it leads a process group of its own (util::spawn_program), so that ending the group ends
// whatever the helper started as well. Its group is recorded from the start until the leader is reaped.
// However the program ends, the helper ends with it: an orderly stop ends its group, and a kill or a
// crash sends it its parent-death signal. It starts in the default signal state, as util::spawn_program's
// children do. The error number (the exec's when the program could not be run), or 0; ECANCELED once
// end_helpers() has run, and nothing starts then.
int spawn_helper(int* pid, char const* program, HelperStreams streams, char* const argv[]);
// waitpid(pid, status, WNOHANG) for a helper, its group forgotten once it is reaped (the group's number
// may go to another process after that).
int reap_helper(int pid, int* status);
// SIGKILL to the group of every helper not yet reaped, and no helper starts afterwards: the program is
// stopping, and nothing it started for itself may outlive it.
void end_helpers();

}
