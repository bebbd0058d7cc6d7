#include "core/audio_process.hpp"

#include "base/child_exit.hpp"
#include "base/util.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>


namespace audio {

namespace {

using util::errno_text;

struct Pipe {
    int read { -1 };
    int write { -1 };
};

bool make_pipe(Pipe& p)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    p.read = fds[0];
    p.write = fds[1];
    return true;
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}

util::Result<ChildProcess::Spawned> ChildProcess::spawn(std::filesystem::path const& program, std::vector<std::string> const& args, Stdin in)
{
    Pipe out;
    Pipe err;
    if (!make_pipe(out))
        return util::error("cannot create a pipe: " + errno_text(errno));
    if (!make_pipe(err)) {
        int e = errno;
        close_fd(out.read);
        close_fd(out.write);
        return util::error("cannot create a pipe: " + errno_text(e));
    }

    runtime::HelperStreams streams { in == Stdin::Null ? runtime::k_dev_null : runtime::k_same_stream, out.write, err.write };

    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int pid = -1;
    int rc = runtime::spawn_helper(&pid, program.c_str(), streams, argv.data());
    close_fd(out.write);
    close_fd(err.write);
    if (rc != 0) {
        close_fd(out.read);
        close_fd(err.read);
        return util::error(errno_text(rc));
    }
    Spawned s;
    s.child = std::shared_ptr<ChildProcess>(new ChildProcess(pid, runtime::open_pidfd(pid)));
    s.stdout_fd = out.read;
    s.stderr_fd = err.read;
    return s;
}

ChildProcess::~ChildProcess()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

void ChildProcess::kill()
{
    std::lock_guard lock(m_mutex);
    // The whole group: a helper that did not exec its work leaves it to a child of its own.
    if (!m_status)
        ::kill(-m_pid, SIGKILL);
}

std::optional<ExitStatus> ChildProcess::try_reap()
{
    std::lock_guard lock(m_mutex);
    if (m_status)
        return m_status;
    // A leader that has ended but is not yet reaped still holds its group's number: what it left
    // running in the group goes with it.
    siginfo_t ended {};
    if (::waitid(P_PID, id_t(m_pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == m_pid)
        (void)::kill(-m_pid, SIGKILL);
    int status = 0;
    pid_t r = runtime::reap_helper(m_pid, &status);
    if (r == m_pid) {
        ExitStatus s;
        if (WIFEXITED(status)) {
            s.exited = true;
            s.code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            s.code = WTERMSIG(status);
        }
        m_status = s;
    } else if (r < 0 && errno == ECHILD) {
        // Someone else reaped it; it is gone all the same.
        m_status = ExitStatus {};
    }
    return m_status;
}

runtime::Task<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto s = try_reap())
            co_return s;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            co_return std::nullopt;
        (void)co_await runtime::with_timeout(runtime::process_ended(m_pidfd), deadline - now);
    }
}

void ChildProcess::reap_once_ended()
{
    runtime::after_process_ended(m_pidfd, [self = shared_from_this()](boost::system::error_code const&) {
        if (!self->try_reap())
            self->reap_once_ended();
    });
}

runtime::Task<void> ChildProcess::kill_and_reap(std::chrono::milliseconds limit)
{
    kill();
    // However the wait ends (the limit, or the caller cancelled), a child still running is reaped once
    // it ends, so that none is left behind as a zombie.
    struct ReapLater {
        std::shared_ptr<ChildProcess> child;
        ~ReapLater()
        {
            if (!child->try_reap())
                child->reap_once_ended();
        }
    } later { shared_from_this() };
    (void)co_await wait_for(limit);
}

}
