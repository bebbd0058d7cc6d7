/*
 * Starts a program with posix_spawn, standard streams on /dev/null, and opens a pidfd for it.
 * launch hands the child to the runtime for reaping at once. launch_and_wait first waits up to the
 * limit and reaps the child itself if it ended in time; otherwise the LeftRunning guard hands the
 * child to the runtime.
 */
#include "platform/launch.hpp"

#include "base/child_exit.hpp"
#include "base/util.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// Starts the program and opens its pidfd (-1 when the system gives none).
util::Result<std::pair<int, int>> start(std::vector<std::string> args)
{
    // Guards args[0], which is both the program path and the first argv entry.
    if (args.empty())
        return util::error("nothing to start");
    // argv points into the strings of this local copy of args, so it stays valid through the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = util::spawn_program(&pid, args[0].c_str(), &actions, argv.data());
    posix_spawn_file_actions_destroy(&actions);
    // rc is an error number, not errno, hence strerror(rc).
    if (rc != 0)
        return util::error(std::strerror(rc));
    return std::pair { int(pid), runtime::open_pidfd(pid) };
}

}

util::Result<Launched> launch(std::vector<std::string> args)
{
    auto started = start(std::move(args));
    if (!started)
        return started.error();
    auto [pid, pidfd] = *started;
    runtime::reap_when_ended(pid, pidfd);
    return Launched { pid, std::nullopt };
}

runtime::Task<util::Result<Launched>> launch_and_wait(std::vector<std::string> args, std::chrono::milliseconds limit)
{
    auto started = start(std::move(args));
    if (!started)
        co_return started.error();
    auto [pid, pidfd] = *started;
    Launched launched { pid, std::nullopt };
    // Unless the wait sees it end, the runtime reaps the program whenever it does: after the limit, and
    // when the caller is cancelled.
    struct LeftRunning {
        int pid;
        int pidfd;
        bool reaped { false };
        // Runs on every way out of the coroutine, including destruction of the frame on
        // cancellation, so the child always gets a reaper.
        ~LeftRunning()
        {
            if (!reaped)
                runtime::reap_when_ended(pid, pidfd);
        }
    } left { pid, pidfd };
    if (pidfd < 0)
        co_return launched;
    if (co_await runtime::with_timeout(runtime::process_ended(pidfd), limit)) {
        // Set before waitpid so the guard does not also hand this already reaped pid to the
        // runtime.
        left.reaped = true;
        ::close(pidfd);
        int status = 0;
        pid_t reaped = -1;
        // The program has ended, so the blocking wait returns at once; EINTR only repeats it.
        while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) { }
        if (reaped == pid)
            launched.wait_status = status;
    }
    co_return launched;
}

}
