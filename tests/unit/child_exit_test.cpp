// Child processes waited for through their pidfd: the capture helper's handle (bounded waits, the kill
// and the reap of its whole group, a child someone else reaped) and the desktop launcher (its wait, and
// the reaping of a program left running).
#include "core/audio_process.hpp"
#include "platform/launch.hpp"

#include "test_support/block_on.hpp"
#include "test_support/eventually.hpp"
#include "test_support/threads.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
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
