#include "base/child_exit.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace runtime {

namespace {

// How long a wait with nothing to watch lasts before the caller looks at the child again.
constexpr auto k_unwatched_pause = std::chrono::milliseconds(5);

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

void reap_when_ended(int pid, int pidfd)
{
    if (pidfd < 0)
        return;
    auto ended = std::make_shared<asio::posix::stream_descriptor>(context(), pidfd);
    ended->async_wait(asio::posix::descriptor_base::wait_read, [ended, pid](boost::system::error_code const& ec) {
        // The runtime never stops and nothing else cancels this wait; an error leaves the child alone.
        if (ec)
            return;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    });
}

}
