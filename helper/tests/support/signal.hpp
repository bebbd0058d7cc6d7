// Small signal tools for the audio tests: test tones, WAV files, and measurements of what came out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Little-endian 16-bit samples from raw bytes (a trailing odd byte is ignored).
std::vector<std::int16_t> samples_from_bytes(std::string_view bytes);

// Interleaved samples of a sine of `frequency` at `rate`, the same on every channel.
std::vector<float> sine_float(double frequency, double rate, unsigned channels, std::size_t frames, double amplitude, double phase = 0);
std::vector<std::int16_t> sine_int16(double frequency, double rate, unsigned channels, std::size_t frames, double amplitude);

// Interleaved samples of random noise with no sound above `cutoff` Hz, at `rms`, the same on every
// channel; the same noise on every call. Unlike a tone, noise and a delayed copy of itself do not
// cancel or reinforce each other whatever the delay: they sum to a level 1.4 times as high.
std::vector<std::int16_t> noise_int16(double rate, unsigned channels, std::size_t frames, double rms, double cutoff);

void write_wav(const std::string& path, unsigned rate, unsigned channels, std::span<const std::int16_t> interleaved);

// The amplitude of the component at `frequency` (one DFT bin over all samples).
double tone_amplitude(std::span<const std::int16_t> samples, double frequency, double rate);

// The root mean square of the samples; 0 for none.
double rms(std::span<const std::int16_t> samples);

// How strongly the samples hold a copy of themselves delayed by `min_lag` to `max_lag` samples: the
// largest correlation coefficient over those delays, from 0 (none) to 1; an equal copy of noise
// added once gives 0.5.
double strongest_echo(std::span<const std::int16_t> samples, std::size_t min_lag, std::size_t max_lag);

// Fits one pure sine: its frequency, and the largest deviation of any sample from the sine
// recurrence x[n+1] + x[n-1] = 2 cos(w) x[n]. A dropped, repeated or shifted sample anywhere shows
// as a deviation of the order of the amplitude times w; a clean tone stays within a few steps.
struct SineFit {
    double frequency = 0;
    double max_deviation = 0;
};
SineFit fit_sine(std::span<const std::int16_t> samples, double rate);

}
