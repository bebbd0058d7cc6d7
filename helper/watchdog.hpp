// The microphone silence watchdog. The capture thread notes each microphone buffer; the main thread
// sleeps until the microphone could first have been silent for 5 s, asks then, and when it has been
// the process ends with status 5 so the application can fall back to another mode. Each buffer moves
// that moment on, so the main thread wakes about once per 5 s instead of ticking. The clock is
// injected for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace helper {

class TapWatchdog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::duration<double> silence_limit { 5.0 };

    explicit TapWatchdog(Clock clock);

    // Records one microphone buffer and returns how many have been seen.
    std::uint64_t note();
    // Arms the watchdog: the silence is counted from now.
    void start();
    // True once 5 s or more passed since the last buffer (or the start); never before `start` or `note`.
    bool expired();
    // How long until it could expire: zero once it has, none before `start` or `note`.
    std::optional<std::chrono::steady_clock::duration> left();

private:
    std::mutex lock;
    std::optional<std::chrono::steady_clock::time_point> last;
    std::uint64_t count = 0;
    Clock clock;
};

}
