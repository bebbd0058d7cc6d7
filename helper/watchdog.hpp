// The microphone silence watchdog. The capture thread notes each microphone buffer; the main thread
// sleeps until the microphone could first have been silent for 5 s and asks then. Each buffer moves
// that moment on, so the main thread wakes about once per 5 s instead of ticking. A silence is
// reported once: the microphone then counts as silent, nothing is waited for, and its next buffer
// ends the silence. What either thread says about such a change runs under the watchdog's lock, so
// the lines come out in the order of the changes. The clock is injected for tests.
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
    // Says what changed; run under the watchdog's lock.
    using Say = std::function<void()>;
    static constexpr std::chrono::duration<double> silence_limit { 5.0 };

    explicit TapWatchdog(Clock clock);

    // Records one microphone buffer and returns how many have been seen. A buffer that ends a silence
    // `expire` reported runs `back`.
    std::uint64_t note(const Say& back = {});
    // Watches a microphone just taken, silent or not before: the silence is counted from now. Runs `taken`.
    void start(const Say& taken = {});
    // Stops watching: there is no microphone. Runs `gone` unless the microphone already counted as silent.
    void stop(const Say& gone = {});
    // True once 5 s or more passed since the last buffer (or the start) of a watched microphone that is
    // not silent yet; it then counts as silent and `silent` runs. Never before `start`.
    bool expire(const Say& silent = {});
    // How long until it could expire: zero once it can, none while nothing is watched or it is silent.
    std::optional<std::chrono::steady_clock::duration> left();

private:
    enum class Watch { Off, On, Silent };

    std::mutex lock;
    Watch watch = Watch::Off;
    std::chrono::steady_clock::time_point last {};
    std::uint64_t count = 0;
    Clock clock;
};

}
