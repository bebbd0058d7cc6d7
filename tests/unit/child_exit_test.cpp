// Child processes waited for through their pidfd: the desktop launcher (its patience, and the reaping of a
// program left running).
#include "platform/launch.hpp"

#include "test_support/eventually.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// True once nothing answers to the pid any more: a zombie still does, so this means it was reaped.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}

TEST(Launch, ThePatienceTellsHowAQuickProgramEnded)
{
    auto ended = platform::launch({ "/bin/sh", "-c", "exit 4" }, 20s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->wait_status);
    EXPECT_TRUE(WIFEXITED(*ended->wait_status));
    EXPECT_EQ(WEXITSTATUS(*ended->wait_status), 4);
    EXPECT_TRUE(gone(ended->pid));

    auto missing = platform::launch({ "/no/such/program" }, 20s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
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
