// Conversion of one capture stream to the output format `targetFormat`: 16 kHz, mono, signed 16-bit.
// One Converter serves one stream for its whole life, on the thread that delivers that stream's
// buffers. The resampler keeps its filter state from one buffer to the next, so buffer boundaries
// leave no trace in the output; a converter made afresh per buffer would drop or shift samples there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct soxr;

namespace helper {

struct AudioFormat {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;

    bool operator==(const AudioFormat&) const = default;
};

inline constexpr AudioFormat targetFormat { 16000, 1 };

class Converter {
public:
    Converter() = default;
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts one buffer of interleaved 32-bit float samples in `format`. The result stays valid until
    // the next call. It is empty when the conversion failed (logged as "convert error: ...", and
    // `failed()` turns true) and also, normally, when the resampler holds a small buffer back until it
    // has a block to filter. A change of input format starts a new resampler.
    std::span<const std::int16_t> convertToPCM16(std::span<const float> interleaved, AudioFormat format);

    // Whether the last conversion failed.
    bool failed() const { return last_failed; }

    // The largest block, as a power of two, the resampler filters at once: what it may hold back.
    static constexpr unsigned max_log2_block = 10;

private:
    bool prepare(AudioFormat format);

    soxr* resampler = nullptr;
    AudioFormat input {};
    bool broken = false;
    bool last_failed = false;
    std::vector<float> mono;
    std::vector<float> resampled;
    std::vector<std::int16_t> output;
};

}
