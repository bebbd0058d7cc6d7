// The system audio as one stream when the computer plays on several outputs at once: each output's
// monitor is recorded and converted on its own, and their 16 kHz mono chunks are summed here, sample
// by sample, saturating at the 16-bit bounds. The outputs are chosen so that no sound reaches two of
// them (see devices.hpp), so the sum never doubles one. With one output (the usual case) its chunks pass
// through untouched. An output that delivers nothing for a while (a suspended device) is left out
// of the sum instead of holding back the others. All calls come from one thread, the PulseAudio
// thread that delivers the buffers; the clock and the writer are injected for tests.
#pragma once

#include "sink.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>

namespace helper {

class SystemMix {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Writer = std::function<void(std::span<const std::int16_t>)>;
    using Output = std::uint64_t;

    // The most samples kept per output (1 s), as the Sink keeps per source.
    static constexpr std::size_t capacity = 16000;
    // An output counts in the sum while its last chunk is younger than this; longer than the
    // 100 ms the server takes between two deliveries, short enough not to hold the others back long.
    static constexpr std::chrono::milliseconds live_window { 500 };

    SystemMix(Clock clock, Writer writer);

    // One converted chunk of one output; writes whatever can be summed now.
    void add(Output output, std::span<const std::int16_t> samples);
    // The output's stream is closed: its samples are dropped and the others go on without it.
    void remove(Output output);

private:
    struct Pending {
        SampleQueue samples;
        std::chrono::steady_clock::time_point last;
    };

    void pump();

    std::map<Output, Pending> outputs;
    std::vector<std::int16_t> summed;
    Clock clock;
    Writer writer;
};

}
