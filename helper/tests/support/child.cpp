/*
 * Starts a program with posix_spawnp and keeps a handle on it until it ends. The environment is
 * this process's own with the requested changes applied. Standard input is /dev/null, and standard
 * output goes to a given descriptor or a pipe. Standard error goes to a file, or to a pipe that a
 * reader thread drains into a string guarded by m_lock. wait_for polls for the exit and caches it,
 * signal and the destructor consult that cache, and run chains stdout reading, waiting, killing
 * and stderr collection. TempDir creates a folder with mkdtemp and removes it recursively when
 * dropped.
 */
#include "child.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Splits each entry at its first '=', so a value may itself contain '='; an entry with no '=' is
// dropped. A change with a value overrides, and one without erases, which is a no-op for an absent
// name. The result comes out sorted by name.
std::vector<std::string> build_environment(const EnvChanges& changes)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars)
        out.push_back(name + "=" + value);
    return out;
}

// The pointers point into `strings`, which must stay alive and unresized while they are used. The
// trailing nullptr is the terminator that argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A status that is neither an exit nor a signal leaves code at -1 and signal at 0.
Exit decode(int status, const rusage& usage)
{
    Exit e;
    e.usage = usage;
    if (WIFEXITED(status))
        e.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        e.signal = WTERMSIG(status);
    return e;
}

}

Child::Child(ChildOptions options)
{
    int out_pipe[2] = { -1, -1 };
    int err_pipe[2] = { -1, -1 };
    // Close-on-exec keeps these pipe ends out of the child except where dup2 places them, because
    // dup2 clears the flag on its target.
    if (options.stdout_fd < 0 && ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    if (options.stderr_path.empty() && ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as input, a child that reads standard input sees end of file at once.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1], STDOUT_FILENO);
    if (options.stderr_path.empty())
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // These are applied after the standard descriptors, in order, and each lands at the given
    // number in the child even if its source is close-on-exec.
    for (auto [from, to] : options.extra_fds)
        posix_spawn_file_actions_adddup2(&actions, from, to);

    std::vector<std::string> env = build_environment(options.env);
    std::vector<char*> envp = pointers(env);
    std::vector<char*> argv = pointers(options.argv);
    // posix_spawnp searches PATH for argv[0] and returns an error number rather than setting
    // errno.
    const int rc = ::posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads below never see end of file after the
    // child exits.
    if (out_pipe[1] >= 0)
        ::close(out_pipe[1]);
    if (err_pipe[1] >= 0)
        ::close(err_pipe[1]);
    if (rc != 0) {
        if (out_pipe[0] >= 0)
            ::close(out_pipe[0]);
        if (err_pipe[0] >= 0)
            ::close(err_pipe[0]);
        throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
    }
    m_stdout = out_pipe[0];
    m_stderr = err_pipe[0];
    // The reader exists only when standard error is a pipe. It retries on EINTR and stops at end
    // of file or on an error.
    if (m_stderr >= 0) {
        m_reader = std::thread([this] {
            char buffer[4096];
            for (;;) {
                ssize_t n = ::read(m_stderr, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return;
                std::lock_guard guard(m_lock);
                m_stderr_text.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
}

Child::~Child()
{
    // An exit never collected is forced with SIGKILL and reaped. This must happen before the join,
    // because the reader only ends when the child's end of the pipe closes.
    if (!m_exit) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_reader.joinable())
        m_reader.join();
    if (m_stdout >= 0)
        ::close(m_stdout);
    if (m_stderr >= 0)
        ::close(m_stderr);
}

// The cache matters because a reaped pid cannot be waited for again. The loop polls every 10 ms,
// so a zero limit makes exactly one check.
std::optional<Exit> Child::wait_for(std::chrono::milliseconds limit)
{
    if (m_exit)
        return m_exit;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        rusage usage {};
        const pid_t done = ::wait4(m_pid, &status, WNOHANG, &usage);
        if (done == m_pid) {
            m_exit = decode(status, usage);
            return m_exit;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Once the exit is recorded the pid is reaped and may belong to another process, so no signal is
// sent.
void Child::signal(int sig)
{
    if (!m_exit)
        ::kill(m_pid, sig);
}

// Returns a copy taken under the lock, because the reader thread may be appending at the same
// time.
std::string Child::stderr_text()
{
    std::lock_guard guard(m_lock);
    return m_stderr_text;
}

// The join blocks until the reader sees end of file, so calling this while the child runs waits
// for its end.
std::string Child::finish_stderr()
{
    if (m_reader.joinable())
        m_reader.join();
    return stderr_text();
}

// The last check after the deadline still catches text that arrived during the final 20 ms sleep.
bool Child::wait_stderr(const std::string& needle, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stderr_text().find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return stderr_text().find(needle) != std::string::npos;
}

// Each poll gets the time that is left, and a poll timeout or error loops back to the deadline
// check. Reaching the deadline returns what was read so far, and end of file returns everything.
std::string Child::read_stdout(std::chrono::milliseconds limit)
{
    std::string out;
    if (m_stdout < 0)
        return out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return out;
        pollfd p { m_stdout, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The wait gets what read_stdout left of the limit. For example, with a limit of 1000 ms and a
// read that took 300 ms, the wait gets 700 ms. After a timeout the child is killed, and if even
// that gives no exit, result.exit keeps its defaults.
RunResult run(ChildOptions options, std::chrono::milliseconds limit)
{
    RunResult result;
    Child child(std::move(options));
    const auto start = std::chrono::steady_clock::now();
    result.out = child.read_stdout(limit);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::optional<Exit> exit = child.wait_for(limit > spent ? limit - spent : std::chrono::milliseconds(0));
    if (!exit) {
        result.timed_out = true;
        child.signal(SIGKILL);
        exit = child.wait_for(std::chrono::seconds(5));
    }
    if (exit)
        result.exit = *exit;
    result.err = child.finish_stderr();
    return result;
}

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place and creates the
// folder with mode 0700.
TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumenfold-helper-test-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    m_path = pattern;
}

// The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}
