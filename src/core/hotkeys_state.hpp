// What the shortcuts keep between key edges: the arrows' held flags and their repeat task, and the
// newest fixture start. AppState holds one (AppState::keys); the shortcuts (src/shortcuts) change it,
// tests read it and wait for its tasks.
#pragma once

#include "base/runtime.hpp"

#include <array>
#include <mutex>

namespace hotkeys {

struct Keys {
    std::mutex mutex;
    // Directions 0 left, 1 right, 2 up, 3 down.
    std::array<bool, 4> held {};
    bool repeating { false };
    // The running repeat task, for tests that wait for it to end.
    runtime::TaskHandle task;
    // The newest fixture start, so that a test can wait for it: it reports into the shell it was given.
    runtime::TaskHandle fixture;
};

}
