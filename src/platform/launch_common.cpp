#include "platform/launch.hpp"

#include "base/child_exit.hpp"
#include "base/util.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

// True when the process behind the pidfd ends within the limit.
bool ended_within(int pidfd, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ended { pidfd, POLLIN, 0 };
        int n = ::poll(&ended, 1, int(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (n >= 0)
            return n > 0;
        if (errno != EINTR)
            return false;
    }
}

}

util::Result<Launched> launch(std::vector<std::string> args, std::chrono::milliseconds patience)
{
    if (args.empty())
        return util::error("nothing to start");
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
    if (rc != 0)
        return util::error(std::strerror(rc));

    Launched launched { pid, std::nullopt };
    int pidfd = runtime::open_pidfd(pid);
    if (pidfd >= 0 && patience.count() > 0 && ended_within(pidfd, patience)) {
        ::close(pidfd);
        int status = 0;
        pid_t reaped = -1;
        while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) { }
        if (reaped == pid)
            launched.wait_status = status;
        return launched;
    }
    runtime::reap_when_ended(pid, pidfd);
    return launched;
}

}
