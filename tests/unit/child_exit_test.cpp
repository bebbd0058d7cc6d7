// Child processes waited for through their pidfd: the capture helper's handle (bounded waits, the kill
// and the reap of its whole group, a child someone else reaped) and the desktop launcher (its wait, and
// the reaping of a program left running); and the state every child starts in.
#include "base/child_exit.hpp"
#include "base/util.hpp"
#include "core/audio_process.hpp"
#include "platform/launch.hpp"

#include "test_support/block_on.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/threads.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using audio::ChildProcess;
using audio::ExitStatus;

namespace {

std::shared_ptr<ChildProcess> start(std::string const& script)
{
    auto spawned = ChildProcess::spawn("/bin/sh", { "-c", script }, ChildProcess::Stdin::Null);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message);
    if (!spawned)
        return nullptr;
    ::close(spawned->stdout_fd);
    ::close(spawned->stderr_fd);
    return spawned->child;
}

// True once nothing answers to the pid any more: a zombie still does, so this means it was reaped.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}

TEST(ChildExit, AWaitEndsWithTheChildAndTellsHowItEnded)
{
    struct Case {
        char const* script;
        bool exited;
        int code;
    };
    for (auto c : { Case { "exit 0", true, 0 }, Case { "exit 3", true, 3 }, Case { "kill -TERM $$", false, SIGTERM } }) {
        auto child = start(c.script);
        ASSERT_TRUE(child);
        auto status = test_support::block_on_for(child->wait_for(20s), 30s);
        ASSERT_TRUE(status) << c.script;
        EXPECT_EQ(status->exited, c.exited) << c.script;
        EXPECT_EQ(status->code, c.code) << c.script;
        EXPECT_TRUE(gone(child->pid())) << c.script;
        // Once reaped, the status stays known.
        EXPECT_EQ(child->try_reap()->code, c.code);
    }
}

TEST(ChildExit, AWaitStopsAtItsLimitAndAKillReapsTheChild)
{
    auto child = start("exec sleep 600");
    ASSERT_TRUE(child);
    EXPECT_FALSE(test_support::block_on_for(child->wait_for(50ms), 30s));
    EXPECT_FALSE(child->try_reap());
    test_support::block_on_for(child->kill_and_reap(20s), 30s);
    auto status = child->try_reap();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, SIGKILL);
    EXPECT_TRUE(gone(child->pid()));
}

TEST(ChildExit, AChildSomeoneElseReapedCountsAsEnded)
{
    auto child = start("exit 7");
    ASSERT_TRUE(child);
    int ignored = 0;
    ASSERT_EQ(::waitpid(child->pid(), &ignored, 0), child->pid());
    auto status = test_support::block_on_for(child->wait_for(20s), 30s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, 0);
}

TEST(ChildExit, AHelpersWholeGroupEndsWithIt)
{
    // The shell leaves a sleep running in its group and says its pid; the shell itself is the helper.
    struct Case {
        char const* script;
        bool killed;
    };
    for (auto c : { Case { "sleep 600 & echo $!; wait", true }, Case { "sleep 600 & echo $!; read x", false } }) {
        SCOPED_TRACE(c.script);
        auto spawned = ChildProcess::spawn("/bin/sh", { "-c", c.script }, ChildProcess::Stdin::Null);
        ASSERT_TRUE(spawned);
        ::close(spawned->stderr_fd);
        std::string said;
        char ch = 0;
        while (::read(spawned->stdout_fd, &ch, 1) == 1 && ch != '\n')
            said += ch;
        ::close(spawned->stdout_fd);
        int const left = std::stoi(said);
        auto child = spawned->child;
        if (c.killed) {
            // Past its limit.
            test_support::block_on_for(child->kill_and_reap(20s), 30s);
        } else {
            // Its standard input is /dev/null: it ends by itself at once, its sleep still running.
            ASSERT_TRUE(test_support::block_on_for(child->wait_for(20s), 30s));
        }
        EXPECT_TRUE(test_support::eventually([&] { return !test_support::process_running(left); })) << "what the helper left running ends with it";
    }
}

TEST(Launch, TheWaitTellsHowAProgramEnded)
{
    auto ended = test_support::block_on_for(platform::launch_and_wait({ "/bin/sh", "-c", "exit 4" }, 20s), 30s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->wait_status);
    EXPECT_TRUE(WIFEXITED(*ended->wait_status));
    EXPECT_EQ(WEXITSTATUS(*ended->wait_status), 4);
    EXPECT_TRUE(gone(ended->pid));

    auto missing = test_support::block_on_for(platform::launch_and_wait({ "/no/such/program" }, 20s), 30s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");

    // One that outlasts the wait is the user's: left running, and reaped by the runtime when it ends.
    auto running = test_support::block_on_for(platform::launch_and_wait({ "/bin/sh", "-c", "exec sleep 600" }, 10ms), 30s);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->wait_status);
    EXPECT_TRUE(test_support::process_running(running->pid));
    EXPECT_EQ(::kill(running->pid, SIGKILL), 0);
    EXPECT_TRUE(test_support::eventually([&] { return gone(running->pid); }));
}

TEST(Launch, AProgramLeftRunningIsReapedWhenItEnds)
{
    auto running = platform::launch({ "/bin/sh", "-c", "exec sleep 600" });
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->wait_status);
    bool const was_running = !gone(running->pid);
    EXPECT_EQ(::kill(running->pid, SIGKILL), 0);
    EXPECT_TRUE(was_running);
    EXPECT_TRUE(test_support::eventually([&] { return gone(running->pid); }));
}

namespace {

// The signal masks a process's status file gives ("SigIgn:", "SigBlk:", …), by name.
std::map<std::string, unsigned long long> signal_masks(std::string const& status)
{
    std::map<std::string, unsigned long long> out;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Sig", 0) == 0 && line.find(':') != std::string::npos)
            out[line.substr(0, line.find(':'))] = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    }
    return out;
}

unsigned long long bit(int sig) { return 1ull << (sig - 1); }

// The process's dispositions for a few signals, given back when the test ends.
class Dispositions {
public:
    Dispositions(std::initializer_list<std::pair<int, sighandler_t>> set)
    {
        for (auto [sig, handler] : set)
            m_old.emplace_back(sig, std::signal(sig, handler));
    }
    ~Dispositions()
    {
        for (auto [sig, handler] : m_old)
            std::signal(sig, handler);
    }

private:
    std::vector<std::pair<int, sighandler_t>> m_old;
};

}

TEST(ChildStart, EveryChildStartsWithTheDefaultSignalState)
{
    // What the application does to itself: writes to closed pipes and past the file size limit fail
    // instead of ending it, and its threads block the stop signals. Whoever started it ignored hang-ups.
    Dispositions set { { SIGPIPE, SIG_IGN }, { SIGXFSZ, SIG_IGN }, { SIGHUP, SIG_IGN } };
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
    test_support::TempDir tmp;
    // The started program reads its own status file.
    std::string const report = "exec grep '^Sig' /proc/self/status";

    struct Case {
        char const* name;
        std::function<std::string()> start;
    };
    std::vector<Case> const cases {
        { "a helper",
            [&] {
                auto spawned = ChildProcess::spawn("/bin/sh", { "-c", report }, ChildProcess::Stdin::Null);
                EXPECT_TRUE(spawned);
                if (!spawned)
                    return std::string();
                ::close(spawned->stderr_fd);
                std::string out;
                char buf[512];
                for (ssize_t n = 0; (n = ::read(spawned->stdout_fd, buf, sizeof buf)) > 0;)
                    out.append(buf, std::size_t(n));
                ::close(spawned->stdout_fd);
                EXPECT_TRUE(test_support::block_on_for(spawned->child->wait_for(20s), 30s));
                return out;
            } },
        { "a desktop program",
            [&] {
                fs::path file = tmp.path() / "status";
                auto ended = test_support::block_on_for(platform::launch_and_wait({ "/bin/sh", "-c", report + " > '" + file.string() + "'" }, 20s), 30s);
                EXPECT_TRUE(ended && ended->wait_status);
                return test_support::proc_text(file);
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto masks = signal_masks(c.start());
        ASSERT_TRUE(masks.contains("SigIgn") && masks.contains("SigBlk"));
        EXPECT_EQ(masks["SigIgn"] & (bit(SIGPIPE) | bit(SIGXFSZ)), 0u) << "a write past a limit ends a plain program";
        EXPECT_NE(masks["SigIgn"] & bit(SIGHUP), 0u) << "hang-ups stay ignored, as for anything started under nohup";
        EXPECT_EQ(masks["SigBlk"], 0u);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ChildStart, AHelperStartedByAThreadThatEndsLivesOn)
{
    // The parent-death signal follows the thread that started the child: that must not be the caller's.
    // Should it be, the write below meets a closed pipe: that fails this test, not the whole run.
    Dispositions set { { SIGPIPE, SIG_IGN } };
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string cat = "/bin/cat";
    char* argv[] = { cat.data(), nullptr };
    int pid = -1;
    int rc = -1;
    pid_t tid = 0;
    std::thread starter([&] {
        tid = ::gettid();
        rc = runtime::spawn_helper(&pid, cat.c_str(), runtime::HelperStreams { in[0], out[1], runtime::k_same_stream }, argv);
    });
    starter.join();
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_EQ(rc, 0) << std::strerror(rc);
    // Gone from the process's threads: whatever its end sends has been sent.
    ASSERT_TRUE(test_support::eventually([&] { return !fs::exists("/proc/self/task/" + std::to_string(tid)); }));

    // It still answers.
    ASSERT_TRUE(util::write_all(in[1], "still here\n")) << std::strerror(errno);
    std::string echoed;
    char ch = 0;
    while (echoed.size() < 11 && ::read(out[0], &ch, 1) == 1)
        echoed += ch;
    EXPECT_EQ(echoed, "still here\n");
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    ASSERT_TRUE(test_support::eventually([&] { return runtime::reap_helper(pid, &status) == pid; }));
    EXPECT_TRUE(WIFEXITED(status)) << status;
}
