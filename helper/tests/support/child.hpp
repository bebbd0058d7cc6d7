// Child processes for the helper's process tests and benchmark: started from an argument vector
// with a chosen environment, standard error collected on a thread of its own so the child never
// blocks on it, and always killed and reaped when the handle goes.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// Variables to set (a value) or remove (no value) on top of this process's environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ChildOptions {
    std::vector<std::string> argv;
    EnvChanges env;
    int stdout_fd = -1;              // given to the child as its standard output; -1: a pipe
    std::string stderr_path;         // a file for standard error; empty: collected in memory
    std::vector<std::pair<int, int>> extra_fds; // (descriptor here, number in the child)
};

struct Exit {
    int code = -1;   // exit status, or -1 when ended by a signal
    int signal = 0;  // the ending signal, or 0
    rusage usage {}; // resources the child used
};

class Child {
public:
    explicit Child(ChildOptions options); // throws std::runtime_error when the start fails
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    int stdout_fd() const { return m_stdout; } // the pipe's read end, or -1

    // Waits for the exit at most `limit`; nothing when the child still runs.
    std::optional<Exit> wait_for(std::chrono::milliseconds limit);
    void signal(int sig);

    std::string stderr_text();
    // After the exit: all of standard error, once the reader has seen its end.
    std::string finish_stderr();
    // Waits at most `limit` for standard error to contain `needle`.
    bool wait_stderr(const std::string& needle, std::chrono::milliseconds limit);

    // Reads standard output (the pipe) to its end, at most `limit`.
    std::string read_stdout(std::chrono::milliseconds limit);

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::optional<Exit> m_exit;
    std::mutex m_lock;
    std::string m_stderr_text;
    std::thread m_reader;
};

struct RunResult {
    Exit exit;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a child to its end (killed after `limit`), with standard output collected.
RunResult run(ChildOptions options, std::chrono::milliseconds limit);

// A fresh private folder (0700), removed with its contents when dropped.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}
