// Child processes of the capture helper: started with an argument vector (never through a shell) and
// the application's own environment, their standard output and standard error handed back as pipes
// that the runtime reads, killed with SIGKILL and reaped with a bounded wait: the runtime waits on the
// child's pidfd, then one waitpid reaps it. Each leads a process group of its own, which is ended whole:
// on a kill, when the child is reaped (whatever it left running) and when the program stops
// (runtime::end_helpers); a program that is killed or crashes takes the child with it (its parent-death
// signal). A ChildProcess is a handle to the process id (and its pidfd): dropping it
// neither kills nor reaps the child. Safe from any thread.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace audio {

// How a reaped child ended.
struct ExitStatus {
    bool exited { false }; // ended by itself (not by a signal)
    int code { 0 };        // the exit status when exited, else the signal number
    bool success() const { return exited && code == 0; }
};

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    enum class Stdin { Null, Inherit };

    struct Spawned {
        std::shared_ptr<ChildProcess> child;
        int stdout_fd { -1 }; // owned by the caller
        int stderr_fd { -1 }; // owned by the caller
    };

    // Starts the program with these arguments (argv[0] is the program's path); the error carries the
    // system's text.
    static util::Result<Spawned> spawn(std::filesystem::path const& program, std::vector<std::string> const& args, Stdin in);

    ~ChildProcess();
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    int pid() const { return m_pid; }
    // SIGKILL to the child's group; nothing when the child has already been reaped. Errors are ignored.
    void kill();
    // The exit status if the child has ended (reaping it and ending the rest of its group), without waiting.
    std::optional<ExitStatus> try_reap();
    // Waits for the child to end, at most `limit`, on the runtime; nullopt after the limit.
    runtime::Task<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    // SIGKILL, then a wait of at most `limit`; the outcome is not reported. A child that has not ended
    // by then (or when the caller is cancelled) is reaped in the background once it does, so none is
    // left behind as a zombie.
    runtime::Task<void> kill_and_reap(std::chrono::milliseconds limit = std::chrono::seconds(1));

private:
    // Reaps the child once it has ended, from the runtime, without anyone waiting.
    void reap_once_ended();

    ChildProcess(int pid, int pidfd)
        : m_pid(pid)
        , m_pidfd(pidfd)
    {
    }

    int m_pid;
    int m_pidfd; // -1 when the system gave none: the waits then look at the child every few milliseconds
    std::mutex m_mutex;
    std::optional<ExitStatus> m_status;
};

}
