// Starting a desktop program that the application does not wait for (the file manager's opener, a
// settings panel): an argument vector (never a shell), standard streams on /dev/null, and the default
// signal state. The caller may wait a short patience to learn whether it failed at once; a program still
// running then is reaped whenever it ends by the runtime, which waits on its pidfd, so no thread of its
// own waits for it. May be called from any thread, the main thread included.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Launched {
    int pid { -1 };
    // How it ended (a wait status, as waitpid gives it) when it ended within the patience; nothing
    // when it still runs or cannot be watched.
    std::optional<int> wait_status;
};

// Starts args[0] with the arguments that follow it and waits at most `patience` for it to end. The error is
// the system's text when it did not start.
util::Result<Launched> launch(std::vector<std::string> args, std::chrono::milliseconds patience = {});

}
