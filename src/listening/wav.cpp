/*
 * Decodes a whole RIFF/WAVE file held in memory into 16-bit samples at k_target_rate. After
 * checking the RIFF and WAVE tags, it walks the chunks from offset 12, keeps the channels, rate
 * and bits of each "fmt " chunk it passes, and stops at the first "data" chunk. That chunk is read
 * as little-endian 16-bit samples, averaged to mono when there is more than one channel, then
 * resampled linearly when its rate differs from the target. A "data" chunk met before any "fmt "
 * chunk uses the Format defaults: mono, target rate, 16 bits.
 */
#include "listening/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace wav {

namespace {

// Smallest size accepted; it also guarantees that the tags at offsets 0 and 8 lie inside the
// buffer.
constexpr std::uint64_t k_min_file = 44;
constexpr std::uint64_t k_chunk_header = 8;
constexpr std::uint64_t k_fmt_body = 16;

// Little-endian reads; the caller must keep at + 1 (or at + 3) inside the span.
std::uint16_t u16(std::span<std::uint8_t const> b, std::uint64_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }
std::uint32_t u32(std::span<std::uint8_t const> b, std::uint64_t at)
{
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) | (std::uint32_t(b[at + 3]) << 24);
}
bool tag(std::span<std::uint8_t const> b, std::uint64_t at, char const (&id)[5]) { return std::memcmp(b.data() + at, id, 4) == 0; }

struct Format {
    std::uint16_t channels { 1 };
    std::uint32_t rate { k_target_rate };
    std::uint16_t bits { 16 };
};

// Averages each frame of `channels` samples; a trailing partial frame averages only what it has,
// e.g. channels 2 and {100, 200, 300} give {150, 300}.
Samples downmix(Samples const& in, std::uint16_t channels)
{
    Samples out;
    out.reserve((in.size() + channels - 1) / channels);
    for (std::size_t i = 0; i < in.size(); i += channels) {
        std::size_t n = std::min<std::size_t>(channels, in.size() - i);
        std::int32_t sum = 0;
        for (std::size_t j = 0; j < n; ++j)
            sum += in[i + j];
        out.push_back(std::int16_t(sum / std::int32_t(n)));
    }
    return out;
}

}

util::Result<Samples> decode(std::span<std::uint8_t const> bytes)
{
    std::uint64_t const len = bytes.size();
    if (len < k_min_file || !tag(bytes, 0, "RIFF") || !tag(bytes, 8, "WAVE"))
        return util::error("not a RIFF/WAVE file");

    Format format;
    std::uint64_t pos = 12;
    while (true) {
        // Testing pos > len first keeps len - pos from wrapping, since the padding step can put
        // pos at len + 1.
        if (pos > len || len - pos < k_chunk_header)
            return util::error("wav has no data chunk");
        std::uint32_t size = u32(bytes, pos + 4);
        std::uint64_t body = pos + k_chunk_header;
        // A chunk whose declared size runs past the buffer is cut at the buffer's end, so a
        // truncated file still decodes what it holds.
        std::uint64_t end = std::min<std::uint64_t>(len, body + size);
        if (tag(bytes, pos, "fmt ")) {
            // A "fmt " body shorter than 16 bytes is skipped and leaves the previous values in
            // place.
            if (end - body >= k_fmt_body) {
                format.channels = u16(bytes, body + 2);
                format.rate = u32(bytes, body + 4);
                format.bits = u16(bytes, body + 14);
            }
        } else if (tag(bytes, pos, "data")) {
            if (format.bits != 16)
                return util::error("unsupported wav bit depth " + std::to_string(format.bits));
            if (format.rate < k_min_rate)
                return util::error("unsupported wav sample rate " + std::to_string(format.rate) + " Hz; the fixture needs at least "
                    + std::to_string(k_min_rate) + " Hz");
            // An odd trailing byte is dropped.
            std::uint64_t count = (end - body) / 2;
            Samples samples(count);
            for (std::uint64_t i = 0; i < count; ++i)
                samples[i] = std::int16_t(u16(bytes, body + 2 * i));
            if (format.channels > 1)
                samples = downmix(samples, format.channels);
            if (format.rate != k_target_rate)
                samples = resample_linear(samples, format.rate);
            return samples;
        }
        // Odd-sized chunks carry one pad byte; when end is already len, pos becomes len + 1 and
        // the loop's first check ends the walk.
        pos = end + (size % 2);
    }
}

// Worked example: rate 8000 and 3 samples give ratio 2 and 6 outputs; output 5 sits at pos 2.5,
// has no in[3], and so repeats in[2]. Values are truncated toward zero, then clamped.
Samples resample_linear(std::span<std::int16_t const> in, std::uint32_t source_rate)
{
    if (in.empty() || source_rate == 0)
        return {};
    double const ratio = double(k_target_rate) / double(source_rate);
    auto const out_len = std::size_t(ratio * double(in.size()));
    Samples out(out_len);
    for (std::size_t i = 0; i < out_len; ++i) {
        double pos = double(i) / ratio;
        double floor_pos = std::floor(pos);
        auto k = std::size_t(floor_pos);
        double a = k < in.size() ? in[k] : 0.0;
        double b = k + 1 < in.size() ? in[k + 1] : a;
        double v = std::trunc(a + (pos - floor_pos) * (b - a));
        out[i] = std::int16_t(std::clamp(v, -32768.0, 32767.0));
    }
    return out;
}

}
