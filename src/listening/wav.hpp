// The WAV reader of the fixture player: decodes a whole RIFF/WAVE file held in memory into 16 kHz mono
// signed 16-bit samples (down-mixing and resampling as needed). Pure functions on bytes, safe from any
// thread; the file may be anything LUMENFOLD_FIXTURE names, so every offset is checked in 64-bit
// arithmetic and nothing is read past the end.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace wav {

using Samples = std::vector<std::int16_t>;

// The rate every sample leaves the decoder at.
inline constexpr std::uint32_t k_target_rate = 16000;
// Below this a "fmt " rate is refused before anything is allocated: upsampling from a rate of a few
// hertz would multiply the file's size by thousands.
inline constexpr std::uint32_t k_min_rate = 1000;

// Decodes the file's bytes. Errors: "not a RIFF/WAVE file", "wav has no data chunk", "unsupported wav
// bit depth <bits>", "unsupported wav sample rate <rate> Hz ...".
util::Result<Samples> decode(std::span<std::uint8_t const> bytes);

// Linear interpolation to 16000 Hz; the output holds floor(16000 / rate * n) samples. A rate of 0
// gives no samples.
Samples resample_linear(std::span<std::int16_t const> samples, std::uint32_t source_rate);

}
