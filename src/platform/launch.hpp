// Starting a desktop program that the application does not own (the file manager's opener, a settings
// panel): an argument vector (never a shell), standard streams on /dev/null, the default signal state and
// a process group of its own. The program is the user's once started: it is never killed, and one still
// running is reaped whenever it ends by the runtime, which waits on its pidfd, so no thread of its own
// waits for it. May be called from any thread, the main thread included.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Launched {
    int pid { -1 };
    // How it ended (a wait status, as waitpid gives it) when it ended within the wait; nothing when it
    // still runs or cannot be watched.
    std::optional<int> wait_status;
};

// Starts args[0] with the arguments that follow it. The error is the system's text when it did not start.
util::Result<Launched> launch(std::vector<std::string> args);

// The same, then waits on the runtime at most `limit` for the program to end, to learn whether it
// failed. The caller's cancellation ends the wait, not the program.
runtime::Task<util::Result<Launched>> launch_and_wait(std::vector<std::string> args, std::chrono::milliseconds limit);

}
