/*
 * Keeps one PulseDaemon for the test program. shared_pulse starts it on the first call and resets
 * later calls to the requested devices. A gtest global environment destroys it after the last
 * test.
 */
#include "shared_pulse.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

namespace {

std::unique_ptr<PulseDaemon>& daemon_slot()
{
    // A function-local static, so the slot exists before any caller uses it.
    static std::unique_ptr<PulseDaemon> daemon;
    return daemon;
}

// Stops the daemon after the last test, while the program is still whole.
class StopSharedPulse : public ::testing::Environment {
public:
    void TearDown() override { daemon_slot().reset(); }
};

[[maybe_unused]] ::testing::Environment* const stop_shared_pulse = ::testing::AddGlobalTestEnvironment(new StopSharedPulse);

}

PulseDaemon& shared_pulse(PulseOptions options)
{
    auto& daemon = daemon_slot();
    if (daemon)
        daemon->reset(options);
    else
        daemon = std::make_unique<PulseDaemon>(options);
    return *daemon;
}

}
