#include "base/child_exit.hpp"

#include "base/util.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// The thread that starts every helper. A parent-death signal is sent when the thread that forked the
// child ends, not the process, so it must be a thread that lives as long as the process: this one is
// started on first use and never ends. It blocks every signal, and its children start with all of
// them blocked, so that no handler of this process runs in a child before its exec.
class Launcher {
public:
    // Runs the job on the launcher thread and waits for it; false when the thread cannot be made.
    static bool run(std::function<void()> const& job)
    {
        Launcher* launcher = get();
        if (!launcher)
            return false;
        std::lock_guard one_at_a_time(launcher->m_callers);
        std::unique_lock lock(launcher->m_mutex);
        launcher->m_job = &job;
        launcher->m_done = false;
        launcher->m_cv.notify_all();
        launcher->m_cv.wait(lock, [&] { return launcher->m_done; });
        return true;
    }

private:
    static Launcher* get()
    {
        // Never destroyed: the thread waits on it until the process ends, static destructors included.
        static std::mutex made_mutex;
        static Launcher* made = nullptr;
        std::lock_guard lock(made_mutex);
        if (made)
            return made;
        auto* launcher = new Launcher;
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t thread;
        int rc = ::pthread_create(&thread, nullptr, &Launcher::body, launcher);
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (rc != 0) {
            delete launcher;
            return nullptr;
        }
        ::pthread_setname_np(thread, "launcher");
        ::pthread_detach(thread);
        made = launcher;
        return made;
    }

    static void* body(void* arg)
    {
        auto* self = static_cast<Launcher*>(arg);
        std::unique_lock lock(self->m_mutex);
        for (;;) {
            self->m_cv.wait(lock, [&] { return self->m_job != nullptr; });
            (*self->m_job)();
            self->m_job = nullptr;
            self->m_done = true;
            self->m_cv.notify_all();
        }
    }

    std::mutex m_callers;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::function<void()> const* m_job { nullptr };
    bool m_done { false };
};

// Descriptors a child moves its streams' sources to before it places them, so that placing one never
// overwrites the source of another.
constexpr int k_child_fd_floor = 10;

// In the forked child: only async-signal-safe calls until the exec. Reports the failing step's errno
// through `report` and ends.
[[noreturn]] void become(char const* program, HelperStreams streams, char* const argv[], pid_t parent, int report)
{
    auto fail = [&] {
        int e = errno;
        ssize_t ignored = ::write(report, &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    };
    // Out of the way of the streams placed below.
    if (int moved = ::fcntl(report, F_DUPFD_CLOEXEC, k_child_fd_floor); moved >= 0)
        report = moved;
    // The dispositions the application chose for itself go back to the default: the ignored write
    // signals (a write to a closed pipe or past the file size limit must end a plain program), and
    // every handler, which must not run here before the exec. Other ignored signals stay so, as for
    // any program: a hang-up ignored by whoever started the application is ignored by its children too.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0)
            continue;
        bool reset = current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL;
        for (int write_signal : util::k_write_signals)
            reset = reset || sig == write_signal;
        if (reset) {
            struct sigaction deflt {};
            deflt.sa_handler = SIG_DFL;
            sigemptyset(&deflt.sa_mask);
            (void)::sigaction(sig, &deflt, nullptr);
        }
    }
    // A group of its own: what the child starts in turn can be ended with it, and a Ctrl+C meant for
    // the program reaches it only through the program's own stop.
    if (::setpgid(0, 0) != 0)
        fail();
    // Ends with the program, however the program ends. It may have ended between the fork and the
    // line below, which then sends nothing: the parent is someone else by then.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail();
    if (::getppid() != parent)
        ::_exit(127);
    int sources[3] = { streams.in, streams.out, streams.err };
    for (int& fd : sources) {
        if (fd >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, k_child_fd_floor)) < 0)
            fail();
    }
    for (int target = 0; target < 3; ++target) {
        int fd = sources[target];
        if (fd == k_same_stream)
            continue;
        if (fd == k_dev_null) {
            fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0)
                fail();
        }
        // dup2 leaves the copy open across the exec.
        if (::dup2(fd, target) < 0)
            fail();
        ::close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, environ);
    fail();
    ::_exit(127);
}

// Forks and execs on the launcher thread.
int start_helper(int* pid, char const* program, HelperStreams streams, char* const argv[])
{
    *pid = -1;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    pid_t const parent = ::getpid();
    int rc = 0;
    bool ran = Launcher::run([&] {
        pid_t child = ::fork();
        if (child == 0)
            become(program, streams, argv, parent, report[1]);
        if (child < 0) {
            rc = errno;
            return;
        }
        ::close(report[1]);
        report[1] = -1;
        // The report's write end closes at the exec; an errno arrives instead when the child failed.
        int e = 0;
        ssize_t n = 0;
        while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) { }
        if (n == ssize_t(sizeof e)) {
            rc = e != 0 ? e : ECHILD;
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
            return;
        }
        *pid = child;
    });
    if (report[1] >= 0)
        ::close(report[1]);
    ::close(report[0]);
    if (!ran)
        return EAGAIN;
    return rc;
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

int spawn_helper(int* pid, char const* program, HelperStreams streams, char* const argv[])
{
    auto& h = helpers();
    std::lock_guard lock(h.mutex);
    if (h.ended)
        return ECANCELED;
    int rc = start_helper(pid, program, streams, argv);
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
