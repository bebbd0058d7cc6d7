#include "converter.hpp"

#include "log.hpp"

#include <algorithm>
#include <string>
#include <cmath>
#include <soxr.h>

namespace helper {

Converter::~Converter()
{
    if (resampler)
        soxr_delete(resampler);
}

bool Converter::prepare(AudioFormat format)
{
    if (format.rate == input.rate && format.channels == input.channels)
        return !broken;
    if (resampler) {
        soxr_delete(resampler);
        resampler = nullptr;
    }
    input = format;
    broken = false;
    if (format.rate == targetFormat.rate)
        return true;

    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // The resampler filters in blocks of its transform's length and hands nothing out of a block
    // until it is whole. Its default grows that block to 2^17 samples where that is cheaper, and then
    // a 48 kHz microphone's audio came out in 30 ms pieces, up to 37 ms after it arrived; blocks of at
    // most 2^10 samples keep that hold near 15 ms for a few milliseconds of CPU per audio minute.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_large_dft_size = max_log2_block;
    resampler = soxr_create(format.rate, targetFormat.rate, 1, &error, &io, &quality, &runtime);
    if (error || !resampler) {
        log(std::string("convert error: ") + (error ? error : "unknown"));
        resampler = nullptr;
        broken = true;
    }
    return !broken;
}

std::span<const std::int16_t> Converter::convertToPCM16(std::span<const float> interleaved, AudioFormat format)
{
    output.clear();
    last_failed = true;
    if (format.rate == 0 || format.channels == 0 || !prepare(format))
        return {};

    // Down-mix to mono as the mean of the channels.
    const std::size_t frames = interleaved.size() / format.channels;
    mono.resize(frames);
    if (format.channels == 1) {
        std::copy_n(interleaved.begin(), frames, mono.begin());
    } else {
        const float scale = 1.0f / static_cast<float>(format.channels);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (std::size_t c = 0; c < format.channels; ++c)
                sum += interleaved[f * format.channels + c];
            mono[f] = sum * scale;
        }
    }

    std::span<const float> converted = mono;
    if (resampler) {
        // Room for this buffer's share plus the filter's carry-over; any excess is drained below.
        const std::size_t room = frames * targetFormat.rate / format.rate + 64;
        resampled.resize(room);
        std::size_t consumed = 0;
        std::size_t produced = 0;
        for (;;) {
            if (resampled.size() - produced < 64)
                resampled.resize(resampled.size() * 2);
            std::size_t in_done = 0;
            std::size_t out_done = 0;
            // A non-null input pointer with no samples left asks for more output; null would end
            // the stream and flush the filter, which must never happen between buffers.
            soxr_error_t error = soxr_process(resampler, mono.data() + consumed, frames - consumed, &in_done,
                resampled.data() + produced, resampled.size() - produced, &out_done);
            if (error) {
                log(std::string("convert error: ") + error);
                return {};
            }
            consumed += in_done;
            produced += out_done;
            if (in_done == 0 && out_done == 0 && consumed < frames)
                break;
            if (consumed >= frames && produced < resampled.size())
                break;
        }
        converted = std::span<const float>(resampled.data(), produced);
    }

    last_failed = false;
    output.resize(converted.size());
    for (std::size_t i = 0; i < converted.size(); ++i) {
        // Written so that a NaN lands on a bound instead of reaching the integer conversion.
        float v = converted[i] * 32768.0f;
        v = v > 32767.0f ? 32767.0f : (v >= -32768.0f ? v : -32768.0f);
        output[i] = static_cast<std::int16_t>(std::lrint(v));
    }
    return output;
}

}
