// Waiting for a condition in a test: poll it until it holds or a deadline passes, never a fixed sleep.
// Needs nothing but the standard library, so the end-to-end harness shares it too.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls the condition every few milliseconds until it holds; false when the limit passed first. The
// condition is checked once more at the deadline, so one that came true just then still counts.
template<class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}
