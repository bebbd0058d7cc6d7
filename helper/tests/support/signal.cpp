/*
 * Makes test signals and measures recordings of them. The generators produce sines as float or
 * int16 and low-pass noise at a chosen RMS level, as interleaved frames with the same value on
 * every channel. write_wav stores int16 audio as a plain PCM WAV file. The measurements take int16
 * samples as given: amplitude at a single frequency, RMS, the strongest normalised self-similarity
 * over a range of delays, and a sine-frequency fit with its residual.
 */
#include "signal.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <random>

namespace testsupport {

// Decodes little-endian 16-bit samples and ignores an odd trailing byte. The bytes 0x34 0x12 give
// 4660, and 0xff 0xff gives -1.
std::vector<std::int16_t> samples_from_bytes(std::string_view bytes)
{
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
    }
    return out;
}

// Sample f holds amplitude·sin(2π·frequency·f/rate + phase), with the phase in radians. For
// example, 1000 Hz at a rate of 48000 repeats every 48 frames.
std::vector<float> sine_float(double frequency, double rate, unsigned channels, std::size_t frames, double amplitude, double phase)
{
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(f) / rate + phase));
        for (unsigned c = 0; c < channels; ++c)
            out[f * channels + c] = v;
    }
    return out;
}

// Values are rounded to the nearest integer, and the wave always starts at phase zero.
std::vector<std::int16_t> sine_int16(double frequency, double rate, unsigned channels, std::size_t frames, double amplitude)
{
    std::vector<std::int16_t> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto v = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(f) / rate)));
        for (unsigned c = 0; c < channels; ++c)
            out[f * channels + c] = v;
    }
    return out;
}

std::vector<std::int16_t> noise_int16(double rate, unsigned channels, std::size_t frames, double rms_level, double cutoff)
{
    // The fixed seed makes every call produce the same noise, so results repeat from run to run.
    std::mt19937 random(20240611);
    std::normal_distribution<double> gauss;
    // A windowed-sinc low-pass of the white noise keeps every converter's band edge out of it, so its
    // level passes them unchanged.
    constexpr int half = 16;
    // These are 33 taps of a sinc windowed by a Blackman window. With a cutoff of 4000 at a rate
    // of 48000, x is k/6.
    std::vector<double> taps;
    for (int k = -half; k <= half; ++k) {
        const double x = 2 * cutoff / rate * k;
        const double sinc = k == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * k / half) + 0.08 * std::cos(2 * std::numbers::pi * k / half);
        taps.push_back(sinc * window);
    }
    // The extra taps.size() values let each output frame convolve white[f] through white[f+32]
    // without going past the end.
    std::vector<double> white(frames + taps.size());
    for (double& v : white)
        v = gauss(random);
    std::vector<double> low(frames);
    double power = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const double* in = white.data() + f;
        double sum = 0;
        for (std::size_t k = 0; k < taps.size(); ++k)
            sum += taps.data()[k] * in[k];
        low[f] = sum;
        power += sum * sum;
    }
    // The scale gives the filtered noise exactly rms_level before rounding. No frames, or zero
    // power, gives a scale of 0 and so silence.
    const double scale = frames > 0 && power > 0 ? rms_level / std::sqrt(power / static_cast<double>(frames)) : 0;
    std::vector<std::int16_t> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        // Clamping keeps peaks beyond the int16 range from wrapping around.
        const auto v = static_cast<std::int16_t>(std::clamp<long>(std::lround(low[f] * scale), -32768, 32767));
        for (unsigned c = 0; c < channels; ++c)
            out[f * channels + c] = v;
    }
    return out;
}

// Writes the standard 44-byte header: the RIFF size is 36 plus the data bytes, the fmt chunk is 16
// bytes, and format 1 means PCM. For 48000 Hz stereo, the byte rate is 192000 and the block
// alignment is 4.
void write_wav(const std::string& path, unsigned rate, unsigned channels, std::span<const std::int16_t> interleaved)
{
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i) & 0xff)); };
    auto u16 = [&](std::uint16_t v) { out.put(static_cast<char>(v & 0xff)); out.put(static_cast<char>(v >> 8)); };
    const auto data_bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    for (std::int16_t s : interleaved)
        u16(static_cast<std::uint16_t>(s));
}

// Computes a single-bin Fourier sum at `frequency`. For a sine of amplitude A over whole cycles,
// |sum| is A·N/2, so the function returns A. Partial cycles leak and read a little off.
double tone_amplitude(std::span<const std::int16_t> samples, double frequency, double rate)
{
    if (samples.empty())
        return 0;
    std::complex<double> sum;
    const double w = 2 * std::numbers::pi * frequency / rate;
    for (std::size_t n = 0; n < samples.size(); ++n)
        sum += static_cast<double>(samples[n]) * std::polar(1.0, -w * static_cast<double>(n));
    return 2 * std::abs(sum) / static_cast<double>(samples.size());
}

// A sine of amplitude A gives A/√2.
double rms(std::span<const std::int16_t> samples)
{
    if (samples.empty())
        return 0;
    double power = 0;
    for (std::int16_t v : samples)
        power += static_cast<double>(v) * v;
    return std::sqrt(power / static_cast<double>(samples.size()));
}

// Each delay's product is divided by the energies of the overlapping first and last parts, which
// bounds it to at most 1. Negative correlations never raise the result above 0. Delays at or
// beyond the sample count are skipped, and min_lag greater than max_lag gives 0.
double strongest_echo(std::span<const std::int16_t> samples, std::size_t min_lag, std::size_t max_lag)
{
    // Sums of squares up to each sample, so each delay costs one pass of products.
    std::vector<double> energy(samples.size() + 1);
    for (std::size_t n = 0; n < samples.size(); ++n)
        energy[n + 1] = energy[n] + static_cast<double>(samples[n]) * samples[n];
    const std::int16_t* x = samples.data();
    double strongest = 0;
    for (std::size_t lag = min_lag; lag <= max_lag && lag < samples.size(); ++lag) {
        const std::size_t count = samples.size() - lag;
        double product = 0;
        for (std::size_t n = 0; n < count; ++n)
            product += static_cast<double>(x[n]) * x[n + lag];
        const double early = energy[count];
        const double late = energy[samples.size()] - energy[lag];
        if (early > 0 && late > 0)
            strongest = std::max(strongest, product / std::sqrt(early * late));
    }
    return strongest;
}

// A sine obeys x[n+1] + x[n-1] = 2·cos(w)·x[n]. Fewer than 3 samples returns the fit as
// constructed.
SineFit fit_sine(std::span<const std::int16_t> samples, double rate)
{
    SineFit fit;
    if (samples.size() < 3)
        return fit;
    // Least squares for c = cos(w) in x[n+1] + x[n-1] = 2 c x[n].
    double num = 0;
    double den = 0;
    for (std::size_t n = 1; n + 1 < samples.size(); ++n) {
        const double x = samples[n];
        num += x * (static_cast<double>(samples[n + 1]) + samples[n - 1]);
        den += 2 * x * x;
    }
    // All-zero input gives c = 1, so the frequency is 0. The clamp keeps acos defined when noise
    // pushes c past ±1. For example, 1000 Hz at 48000 gives c = cos(2π/48) ≈ 0.99144, which maps
    // back to 1000.
    const double c = den > 0 ? num / den : 1;
    fit.frequency = std::acos(std::clamp(c, -1.0, 1.0)) * rate / (2 * std::numbers::pi);
    // This is the largest residual of the recurrence, in sample units. A clean sine stays near its
    // rounding error, while a click or a gap shows up as a large value.
    for (std::size_t n = 1; n + 1 < samples.size(); ++n) {
        const double deviation = static_cast<double>(samples[n + 1]) + samples[n - 1] - 2 * c * samples[n];
        fit.max_deviation = std::max(fit.max_deviation, std::abs(deviation));
    }
    return fit;
}

}
