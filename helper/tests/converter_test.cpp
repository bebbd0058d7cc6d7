/*
 * Checks the Converter that turns interleaved float audio of any rate and channel count into mono
 * 16-bit samples at 16 kHz. The tests cover several behaviours: where the input is cut into calls
 * never shows in the output, how little audio the resampler keeps back, how channels are mixed,
 * how samples are clamped and rounded, restarting on a format change, and refusing a rate or
 * channel count of zero. Helpers from signal.hpp build test sines and fit a sine to the output.
 * One Converter keeps resampler state across calls, so each test feeds consecutive pieces to the
 * same object.
 */
#include "converter.hpp"
#include "signal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using helper::AudioFormat;
using helper::Converter;
using Samples = std::vector<std::int16_t>;

// Feeds `input` to one converter in pieces of the given frame counts, cycling through them.
Samples convert_in_pieces(std::span<const float> input, AudioFormat format, std::vector<std::size_t> pieces)
{
    Converter converter;
    Samples out;
    std::size_t frame = 0;
    const std::size_t frames = input.size() / format.channels;
    // k walks the piece list modulo its size, so the list must be non-empty with nonzero counts or
    // the loop never advances; pieces {2048, 1} over 5000 frames give calls of 2048, 1, 2048, 1
    // and the remaining 902.
    for (std::size_t k = 0; frame < frames; ++k) {
        const std::size_t n = std::min(pieces[k % pieces.size()], frames - frame);
        // Offsets and lengths are frames times channels, so a piece never splits a frame.
        auto result = converter.convertToPCM16(input.subspan(frame * format.channels, n * format.channels), format);
        // failed() is checked after every call, so a failing piece is reported where it happened.
        EXPECT_FALSE(converter.failed());
        out.insert(out.end(), result.begin(), result.end());
        frame += n;
    }
    return out;
}

TEST(Converter, BufferBoundariesLeaveNoTraceInTheTone)
{
    const struct {
        AudioFormat format;
        std::vector<std::size_t> pieces;
    } cases[] = {
        { { 48000, 2 }, { 2048 } },
        { { 48000, 2 }, { 2048, 1, 441, 4096, 17, 1000, 3 } },
        { { 44100, 1 }, { 1024, 7, 333 } },
        { { 96000, 6 }, { 4800, 5, 960 } },
        { { 22050, 2 }, { 512, 99 } },
    };
    for (const auto& c : cases) {
        // Three seconds of input, which at 16 kHz out is the 48000 samples checked below.
        const std::size_t frames = c.format.rate * 3;
        const std::vector<float> input = testsupport::sine_float(440, c.format.rate, c.format.channels, frames, 0.5);
        // The reference run converts everything in one call; each run builds its own Converter, so
        // the two share no state.
        const Samples whole = convert_in_pieces(input, c.format, { frames });
        const Samples pieces = convert_in_pieces(input, c.format, c.pieces);
        SCOPED_TRACE(::testing::Message() << c.format.rate << " Hz, " << c.format.channels << " channels");

        // The resampler holds back at most a filter's length; the rest comes out, in order.
        EXPECT_NEAR(static_cast<double>(pieces.size()), 48000.0, 2000.0);
        // Only the shorter length is compared, since the two runs may still hold back different
        // amounts at the end.
        const std::size_t common = std::min(whole.size(), pieces.size());
        for (std::size_t i = 0; i < common; ++i)
            ASSERT_LE(std::abs(whole[i] - pieces[i]), 1) << "sample " << i << " depends on where the buffers were cut";

        // Past the filter's start-up, the output is one clean 440 Hz sine.
        const auto steady = std::span<const std::int16_t>(pieces).subspan(1600);
        // The 1600 samples skipped are 100 ms at 16 kHz; an input amplitude of 0.5 should come out
        // as 16384.
        const testsupport::SineFit fit = testsupport::fit_sine(steady, 16000);
        EXPECT_NEAR(fit.frequency, 440.0, 0.05);
        EXPECT_LT(fit.max_deviation, 4.0);
        EXPECT_NEAR(testsupport::tone_amplitude(steady, 440, 16000), 16384, 100);
    }
}

// What the resampler still holds once a block is converted is audio that waits for the next block
// before it can be sent: at most 20 ms of it, whatever the microphone's block size.
TEST(Converter, HoldsBackLittleOfEachBlock)
{
    const struct {
        AudioFormat format;
        std::size_t block;
    } cases[] = {
        { { 48000, 2 }, 2064 }, // 43 ms, as many USB and Bluetooth microphones deliver
        { { 48000, 1 }, 4800 }, // the 100 ms the helper asks for
        { { 48000, 2 }, 480 },
        { { 44100, 2 }, 1896 },
        { { 22050, 1 }, 948 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format.rate << " Hz, blocks of " << c.block << " frames");
        // Only whole blocks are fed: at 48000 Hz with 2064-frame blocks that is 3 * 48000 / 2064 =
        // 69 blocks.
        const std::size_t blocks = 3 * c.format.rate / c.block;
        const std::vector<float> input = testsupport::sine_float(440, c.format.rate, c.format.channels, blocks * c.block, 0.5);
        Converter converter;
        std::size_t out = 0;
        double most_held_ms = 0;
        for (std::size_t k = 0; k < blocks; ++k) {
            out += converter.convertToPCM16(std::span<const float>(input).subspan(k * c.block * c.format.channels, c.block * c.format.channels), c.format).size();
            // in counts the input so far in 16 kHz samples, so in minus out is what is held, and
            // dividing by 16 turns it into ms; a 2064-frame block at 48 kHz is worth 688 output
            // samples.
            const double in = static_cast<double>((k + 1) * c.block) * 16000.0 / c.format.rate;
            most_held_ms = std::max(most_held_ms, (in - static_cast<double>(out)) / 16.0);
        }
        EXPECT_LE(most_held_ms, 20.0) << "ms of audio held back after a block";
    }
}

TEST(Converter, MixesChannelsDownAsTheirMean)
{
    Converter converter;
    const AudioFormat format { 16000, 2 };
    const std::vector<float> input { 0.5f, -0.5f, 0.5f, 0.0f, -1.0f, -1.0f, 0.25f, 0.75f };
    auto out = converter.convertToPCM16(input, format);
    // Each frame averages to one sample scaled by 32768: (0.5 + 0) / 2 = 0.25 gives 8192, (-1 - 1)
    // / 2 = -1 gives -32768. A 16 kHz input yields one sample per frame.
    EXPECT_EQ(Samples(out.begin(), out.end()), (Samples { 0, 8192, -32768, 16384 }));
}

TEST(Converter, ClampsOutOfRangeSamplesAndRoundsTheRest)
{
    Converter converter;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> input { 1.0f, 2.0f, -1.0f, -3.0f, 0.5f, 1.0f / 65536.0f, -1.0f / 32768.0f, nan };
    auto out = converter.convertToPCM16(input, { 16000, 1 });
    ASSERT_EQ(out.size(), input.size());
    // 1.0 scales to 32768 and clamps to 32767; 1/65536 is half a step and comes out 0, while
    // -1/32768 is exactly -1.
    EXPECT_EQ(Samples(out.begin(), out.end() - 1), (Samples { 32767, 32767, -32768, -32768, 16384, 0, -1 }));
    EXPECT_TRUE(out.back() == 32767 || out.back() == -32768) << "a NaN lands on a bound";
}

TEST(Converter, AChangeOfInputFormatStartsAFreshResampler)
{
    Converter converter;
    Samples out;
    // The second format changes both rate and channels; its last piece is 100 frames because 44100
    // is not a multiple of 1000.
    for (AudioFormat format : { AudioFormat { 48000, 2 }, AudioFormat { 44100, 1 } }) {
        const auto input = testsupport::sine_float(440, format.rate, format.channels, format.rate, 0.5);
        for (std::size_t f = 0; f < format.rate; f += 1000) {
            const std::size_t n = std::min<std::size_t>(1000, format.rate - f);
            auto part = converter.convertToPCM16(std::span<const float>(input).subspan(f * format.channels, n * format.channels), format);
            out.insert(out.end(), part.begin(), part.end());
        }
    }
    // The tail of the second second is a 440 Hz tone again.
    const auto tail = std::span<const std::int16_t>(out).last(8000);
    const auto fit = testsupport::fit_sine(tail, 16000);
    EXPECT_NEAR(fit.frequency, 440.0, 0.05);
    EXPECT_LT(fit.max_deviation, 4.0);
}

TEST(Converter, RejectsAFormatWithoutRateOrChannels)
{
    Converter converter;
    const std::vector<float> input(100, 0.1f);
    // First a zero rate, then zero channels; each call returns nothing and sets failed().
    EXPECT_TRUE(converter.convertToPCM16(input, { 0, 1 }).empty());
    EXPECT_TRUE(converter.failed());
    EXPECT_TRUE(converter.convertToPCM16(input, { 48000, 0 }).empty());
    EXPECT_TRUE(converter.failed());
}

}
