// One private PulseAudio daemon for the whole test program instead of one per test: the first test that
// asks starts it, the end of the run stops it, and every test gets the devices it asks for made afresh,
// so nothing one test changed (a suspended device, an unloaded module) reaches the next.
#pragma once

#include "pulse_daemon.hpp"

namespace testsupport {

PulseDaemon& shared_pulse(PulseOptions options = {});

}
