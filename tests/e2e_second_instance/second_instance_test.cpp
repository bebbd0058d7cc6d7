// Runs the real lumenfold binary as a second instance on a data directory whose lock is held, and
// checks its message, its exit status and that it touched nothing but the data directory and
// context.md.
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process environment that child_env copies for each spawned lumenfold.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string, so the startup poll below simply keeps
// waiting until session.jsonl appears.
std::string read_text(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The environment of the child: ours without the LUMENFOLD_* switches, plus the given values.
std::vector<std::string> child_env(std::vector<std::string> const& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // HOME is dropped along with the LUMENFOLD_ entries, so the values in extra are the only
        // ones the child sees.
        if (entry.rfind("LUMENFOLD_", 0) == 0 || entry.rfind("HOME=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A pid of -1 means the spawn failed; stderr_fd is the read end of the pipe carrying the child's
// stderr.
struct Child {
    pid_t pid { -1 };
    int stderr_fd { -1 };
};

Child spawn(std::vector<std::string> const& env_strings)
{
    int pipe_fds[2];
    // A failed pipe returns a default Child, whose pid of -1 makes the caller's ASSERT_GT fail.
    if (::pipe(pipe_fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr goes into the pipe, and the child drops its copy of the read end.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> env;
    for (auto const& e : env_strings)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    char const* exe = LUMENFOLD_EXE;
    char* argv[] = { const_cast<char*>(exe), nullptr };
    Child child;
    // posix_spawn takes exe as a path, with no PATH search; on failure pid becomes -1 but the read
    // end is still handed back.
    if (::posix_spawn(&child.pid, exe, &actions, nullptr, argv, env.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    child.stderr_fd = pipe_fds[0];
    return child;
}

// Waits for the child with a deadline (killing it when the deadline passes) and collects its stderr.
std::pair<std::optional<int>, std::string> finish(Child child, std::chrono::seconds limit)
{
    std::string err;
    // Drains stderr while the loop polls, so the child cannot stall on a full pipe before it
    // exits.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(child.stderr_fd, buf, sizeof buf)) > 0)
            err.append(buf, std::size_t(n));
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<int> status;
    while (true) {
        int raw = 0;
        pid_t r = ::waitpid(child.pid, &raw, WNOHANG);
        if (r == child.pid) {
            if (WIFEXITED(raw))
                status = WEXITSTATUS(raw);
            else
                status = 128 + WTERMSIG(raw);
            break;
        }
        // Past the deadline the child is killed and reaped, and status stays empty so the caller
        // can report a hang.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    reader.join();
    ::close(child.stderr_fd);
    return { status, err };
}

constexpr char k_message[] = "[lumenfold] another instance is already running for this data dir\n";

void expect_untouched(fs::path const& data)
{
    // Files a running instance creates; their absence shows the refused instance wrote nothing
    // else.
    for (auto const* name : { "session.jsonl", "panics.jsonl", "lumenfold.log", "diag.jsonl", "settings.json", "legends", "legend-active.txt" })
        EXPECT_FALSE(fs::exists(data / name)) << name;
}

}

TEST(SecondInstance, RefusedWhileTheLockIsHeld)
{
    test_support::TempDir root { "lumenfold-e2e" };
    fs::path data = root.path() / "data";
    fs::create_directories(data);
    // The test plays the first instance by holding the exclusive lock itself.
    int fd = ::open((data / "instance.lock").c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the test fail at once rather than block if something else holds the lock.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    auto child = spawn(child_env({ "LUMENFOLD_DATA_DIR=" + data.string(), "HOME=" + (root.path() / "home").string(),
        "LUMENFOLD_ENV=" + (root.path() / "none.env").string() }));
    ASSERT_GT(child.pid, 0);
    // The lock is released only after the child has finished, so it is held for the child's whole
    // run.
    auto [status, err] = finish(child, 60s);
    ::close(fd);
    ASSERT_TRUE(status) << "the second instance did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(err, k_message);
    expect_untouched(data);
    EXPECT_TRUE(fs::exists(data / "context.md"));
    // The refused instance left the lock file empty.
    EXPECT_EQ(fs::file_size(data / "instance.lock"), 0u);
}

TEST(SecondInstance, RefusedBesideARealFirstInstance)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no display for a first instance";
    test_support::TempDir root { "lumenfold-e2e" };
    fs::path data = root.path() / "data";
    auto env = child_env({ "LUMENFOLD_DATA_DIR=" + data.string(), "HOME=" + (root.path() / "home").string(),
        "LUMENFOLD_ENV=" + (root.path() / "none.env").string() });
    auto first = spawn(env);
    ASSERT_GT(first.pid, 0);

    // The first instance holds the lock once its journal has begun.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls until the journal holds session_start, or 30 s pass.
    while (std::chrono::steady_clock::now() < deadline && read_text(data / "session.jsonl").find("session_start") == std::string::npos)
        std::this_thread::sleep_for(50ms);
    std::string journal_before = read_text(data / "session.jsonl");
    ASSERT_NE(journal_before.find("session_start"), std::string::npos) << "the first instance did not start";
    int raw = 0;
    // waitpid with WNOHANG returns 0 while the first instance is still running.
    ASSERT_EQ(::waitpid(first.pid, &raw, WNOHANG), 0) << "the first instance ended early";

    auto [status, err] = finish(spawn(env), 60s);
    ::kill(first.pid, SIGKILL);
    // Reaps the killed first instance and closes its pipe; its status is not checked.
    finish(first, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(err, k_message);
    // The journal may have grown, but its earlier content is unchanged.
    EXPECT_EQ(read_text(data / "session.jsonl").substr(0, journal_before.size()), journal_before);
}
