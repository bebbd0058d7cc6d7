/*
 * Builds little-endian RIFF/WAVE byte buffers by hand and checks wav::decode and
 * wav::resample_linear against them. put16, put32 and tag append raw fields. fmt_chunk and
 * data_chunk build chunks, and riff wraps them behind a RIFF header. ramp supplies repeating
 * sample values. The tests cover rejected files and their exact messages, 16 kHz mono passing
 * through unchanged, chunk walking with defaults, oversized data sizes, down-mixing and linear
 * resampling.
 */
#include "listening/wav.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, so 0x1234 becomes 0x34 then 0x12.
void put16(Bytes& b, std::uint16_t v)
{
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void put32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(std::uint8_t(v >> (8 * i)));
}
void tag(Bytes& b, char const* id) { b.insert(b.end(), id, id + 4); }

// The body is always 16 bytes. For 44100 Hz stereo 16-bit, the byte rate is 44100*2*16/8 = 176400
// and the block align is 4.
Bytes fmt_chunk(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t format_tag = 1)
{
    Bytes b;
    tag(b, "fmt ");
    put32(b, 16);
    put16(b, format_tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, std::uint16_t(channels * bits / 8));
    put16(b, bits);
    return b;
}

// declared lets a test claim a size other than the real two bytes per sample. Each sample is
// written as its two's-complement bits.
Bytes data_chunk(std::vector<std::int16_t> const& samples, std::optional<std::uint32_t> declared = std::nullopt)
{
    Bytes b;
    tag(b, "data");
    put32(b, declared.value_or(std::uint32_t(samples.size() * 2)));
    for (auto s : samples)
        put16(b, std::uint16_t(s));
    return b;
}

Bytes riff(std::vector<Bytes> const& chunks)
{
    Bytes b;
    tag(b, "RIFF");
    // The RIFF size field stays 0, and every successful case still decodes, so these tests do not
    // depend on it.
    put32(b, 0);
    tag(b, "WAVE");
    for (auto const& c : chunks)
        b.insert(b.end(), c.begin(), c.end());
    return b;
}

std::vector<std::int16_t> ramp(std::size_t n)
{
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::int16_t(int(i % 2000) - 1000);
    return v;
}

// A successful decode maps to "(decoded)", so a case that wrongly succeeds shows as a message
// mismatch.
std::string error_of(Bytes const& b)
{
    auto r = wav::decode(b);
    return r ? std::string("(decoded)") : r.error().message;
}

}

TEST(Wav, FilesThatCannotBePlayedFailWithTheirMessage)
{
    Bytes only_fmt = riff({ fmt_chunk(1, 16000, 16) });
    // The buffer is 12 + 24 = 36 bytes, zero-padded to 44. Its length alone therefore does not
    // trigger the 43-byte rejection, and the missing data chunk is what fails.
    only_fmt.resize(std::max<std::size_t>(only_fmt.size(), 44));
    Bytes huge_size = riff({ fmt_chunk(1, 16000, 16) });
    tag(huge_size, "LIST");
    put32(huge_size, 0xFFFFFFFFu); // runs far past the end; must not wrap around
    // The buffer is 12 + 24 + 8 = 44 bytes, grown to 60. The LIST chunk declares about 4 GiB but
    // only 16 bytes follow.
    huge_size.resize(60);

    struct Case {
        char const* name;
        Bytes bytes;
        std::string error;
    };
    // Rates 0 and 1 fall below the 1000 Hz floor named in the expected message.
    std::vector<Case> cases = {
        { "43 bytes", Bytes(43, 0), "not a RIFF/WAVE file" },
        { "no RIFF", [] { auto b = riff({ fmt_chunk(1, 16000, 16), data_chunk(ramp(8)) }); b[0] = 'X'; return b; }(), "not a RIFF/WAVE file" },
        { "no WAVE", [] { auto b = riff({ fmt_chunk(1, 16000, 16), data_chunk(ramp(8)) }); b[8] = 'X'; return b; }(), "not a RIFF/WAVE file" },
        { "only a fmt chunk", only_fmt, "wav has no data chunk" },
        { "chunk size past the end", huge_size, "wav has no data chunk" },
        { "8-bit", riff({ fmt_chunk(1, 16000, 8), data_chunk(ramp(40)) }), "unsupported wav bit depth 8" },
        { "32-bit float", riff({ fmt_chunk(1, 16000, 32, 3), data_chunk(ramp(40)) }), "unsupported wav bit depth 32" },
        { "rate 0", riff({ fmt_chunk(1, 0, 16), data_chunk(ramp(40)) }), "unsupported wav sample rate 0 Hz; the fixture needs at least 1000 Hz" },
        { "rate 1", riff({ fmt_chunk(1, 1, 16), data_chunk(ramp(40)) }), "unsupported wav sample rate 1 Hz; the fixture needs at least 1000 Hz" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_of(c.bytes), c.error) << c.name;
}

TEST(Wav, SixteenKilohertzMonoPlaysUnchanged)
{
    auto samples = ramp(1000);
    // 16 kHz mono 16-bit is the target format, so no mixing or resampling may alter the samples.
    auto r = wav::decode(riff({ fmt_chunk(1, 16000, 16), data_chunk(samples) }));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, samples);

    // A format tag other than PCM is still read as 16-bit samples.
    r = wav::decode(riff({ fmt_chunk(1, 16000, 16, 0xFFFE), data_chunk(samples) }));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, samples);
}

TEST(Wav, ChunksAreWalkedWithPaddingAndDefaults)
{
    auto samples = ramp(30);
    // An odd-sized chunk before "fmt " is followed by its pad byte.
    Bytes odd;
    tag(odd, "junk");
    put32(odd, 3);
    odd.insert(odd.end(), { 1, 2, 3, 0 });
    // The junk chunk declares 3 bytes, yet 4 follow. Decoding only lines up with "fmt " if the
    // size is rounded up to even.
    auto r = wav::decode(riff({ odd, fmt_chunk(1, 16000, 16), data_chunk(samples) }));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, samples);

    // "data" before any "fmt ": 16 kHz mono 16-bit.
    r = wav::decode(riff({ data_chunk(ramp(30)) }));
    ASSERT_TRUE(r);
    // The defaults match the target format, so the ramp comes back as written.
    EXPECT_EQ(*r, samples);

    // A "fmt " body shorter than 16 bytes is skipped and the defaults stay.
    Bytes short_fmt;
    tag(short_fmt, "fmt ");
    put32(short_fmt, 4);
    // If this body were read as a format, it would give tag 0xFFFF and 65535 channels.
    put32(short_fmt, 0xFFFFFFFFu);
    r = wav::decode(riff({ short_fmt, data_chunk(samples) }));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, samples);
}

TEST(Wav, ADataSizeLargerThanTheFilePlaysWhatTheFileHolds)
{
    auto samples = ramp(100);
    // The declared size is far beyond the 200 real bytes, yet exactly the 100 held samples are
    // expected.
    auto bytes = riff({ fmt_chunk(1, 16000, 16), data_chunk(samples, 0xFFFFFFF0u) });
    bytes.push_back(0x7f); // an odd last byte is ignored
    auto r = wav::decode(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, samples);
}

TEST(Wav, StereoIsDownMixedThenResampled)
{
    // 44100 Hz stereo: pairs averaged (truncated toward zero), then floor(16000/44100 * frames) samples.
    std::vector<std::int16_t> interleaved;
    std::size_t frames = 4410;
    for (std::size_t i = 0; i < frames; ++i) {
        // Frames where i%7 == 0 average (-3+0)/2 = -1. The rest average (100+201)/2 = 150.
        interleaved.push_back(std::int16_t(i % 7 == 0 ? -3 : 100));
        interleaved.push_back(std::int16_t(i % 7 == 0 ? 0 : 201));
    }
    auto r = wav::decode(riff({ fmt_chunk(2, 44100, 16), data_chunk(interleaved) }));
    ASSERT_TRUE(r);
    // 4410 frames at 44100 Hz give 1600 samples at 16000 Hz.
    EXPECT_EQ(r->size(), std::size_t(16000.0 / 44100.0 * double(frames)));
    EXPECT_EQ((*r)[0], -1) << "(-3 + 0) / 2 truncates toward zero";

    // Three channels with a short last group: the group is averaged over what it has.
    std::vector<std::int16_t> three = { 3, 3, 3, 10, 20 };
    r = wav::decode(riff({ fmt_chunk(3, 16000, 16), data_chunk(three) }));
    ASSERT_TRUE(r);
    // {3,3,3} averages to 3, and the short {10,20} to 15. At 16 kHz no resampling follows.
    EXPECT_EQ(*r, (std::vector<std::int16_t> { 3, 15 }));
}

TEST(Wav, LinearResamplingInterpolatesAndClamps)
{
    // At 8000 Hz, output index j reads input position j/2. The last position, 3.5, clamps to the
    // final sample.
    std::vector<std::int16_t> in = { 0, 100, 200, 300 };
    // 8000 Hz doubles: halfway points between neighbours, the last repeats.
    EXPECT_EQ(wav::resample_linear(in, 8000), (std::vector<std::int16_t> { 0, 50, 100, 150, 200, 250, 300, 300 }));
    // 32000 Hz halves.
    EXPECT_EQ(wav::resample_linear(in, 32000), (std::vector<std::int16_t> { 0, 200 }));
    EXPECT_TRUE(wav::resample_linear({}, 8000).empty());
    EXPECT_TRUE(wav::resample_linear(in, 0).empty());
    // Interpolating between the int16 extremes checks that the endpoints survive unclipped and
    // unwrapped.
    std::vector<std::int16_t> extremes = { -32768, 32767 };
    auto out = wav::resample_linear(extremes, 8000);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], -32768);
    EXPECT_EQ(out[3], 32767);
    // Negative values truncate toward zero.
    EXPECT_EQ(wav::resample_linear(std::vector<std::int16_t> { 0, -3 }, 8000)[1], -1);
}
