#include "base/child_exit.hpp"

#include "base/util.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace runtime {

namespace {

// How long a wait with nothing to watch lasts before the caller looks at the child again.
constexpr auto k_unwatched_pause = std::chrono::milliseconds(5);

// The helpers' groups are process-wide, as child processes belong to the process; the stop that ends
// them may come from any thread. One lock covers the start and the reap, so a stop never misses a
// helper that is being started, nor signals a group whose number has been given away.
struct Helpers {
    std::mutex mutex;
    std::set<int> groups;
    bool ended { false };
};

Helpers& helpers()
{
    static Helpers h;
    return h;
}

}

// Through syscall(): glibc's own wrapper is declared without C linkage in the headers it ships.
int open_pidfd(int pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

Task<void> process_ended(int pidfd)
{
    // A copy of its own: several tasks may wait for the same child, and the runtime closes what it watched.
    int copy = pidfd < 0 ? -1 : ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        co_await sleep(k_unwatched_pause);
        co_return;
    }
    asio::posix::stream_descriptor ended(co_await asio::this_coro::executor, copy);
    co_await ended.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

void after_process_ended(int pidfd, std::function<void(boost::system::error_code)> then)
{
    int copy = pidfd < 0 ? -1 : ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        auto pause = std::make_shared<asio::steady_timer>(context(), k_unwatched_pause);
        pause->async_wait([pause, then = std::move(then)](boost::system::error_code const& ec) { then(ec); });
        return;
    }
    auto ended = std::make_shared<asio::posix::stream_descriptor>(context(), copy);
    ended->async_wait(asio::posix::descriptor_base::wait_read, [ended, then = std::move(then)](boost::system::error_code const& ec) { then(ec); });
}

void reap_when_ended(int pid, int pidfd)
{
    if (pidfd < 0)
        return;
    after_process_ended(pidfd, [pid](boost::system::error_code const& ec) {
        // The runtime never stops and nothing else cancels this wait; an error leaves the child alone.
        if (ec)
            return;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    });
    ::close(pidfd);
}

int spawn_helper(int* pid, char const* program, void const* file_actions, char* const argv[])
{
    auto& h = helpers();
    std::lock_guard lock(h.mutex);
    if (h.ended)
        return ECANCELED;
    int rc = util::spawn_program(pid, program, file_actions, argv);
    if (rc == 0)
        h.groups.insert(*pid);
    return rc;
}

int reap_helper(int pid, int* status)
{
    auto& h = helpers();
    std::lock_guard lock(h.mutex);
    int r = int(::waitpid(pid, status, WNOHANG));
    int const e = errno;
    if (r == pid || (r < 0 && e == ECHILD))
        h.groups.erase(pid);
    errno = e;
    return r;
}

void end_helpers()
{
    auto& h = helpers();
    std::lock_guard lock(h.mutex);
    h.ended = true;
    // The leaders stay recorded: whoever waits for them reaps them as usual.
    for (int group : h.groups)
        (void)::kill(-group, SIGKILL);
}

}
