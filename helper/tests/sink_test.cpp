#include "sink.hpp"

#include <gtest/gtest.h>


namespace {

using namespace std::chrono_literals;
using helper::Mode;
using helper::Sink;
using helper::Source;
using Clock = std::chrono::steady_clock;
using Samples = std::vector<std::int16_t>;

// A sink with a hand-moved clock that records every frame it writes.
struct Fixture {
    explicit Fixture(Mode mode)
        : sink(
            mode, [this] { return now; }, [this](Sink::Frame frame) { frames.emplace_back(frame.begin(), frame.end()); })
    {
    }

    void add(const Samples& samples, Source source) { sink.add(samples, source); }

    Clock::time_point now = Clock::time_point(1000s);
    std::vector<Samples> frames;
    Sink sink;
};

Samples constant(std::size_t count, std::int16_t value)
{
    return Samples(count, value);
}

Samples ramp(std::size_t count, int start = 0)
{
    Samples out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::int16_t>((start + static_cast<int>(i)) % 16000);
    return out;
}

TEST(SinkMix, AveragesTheSourcesSampleBySampleTruncatingTowardZero)
{
    const struct {
        std::int16_t mic, sys, out;
    } cases[] = {
        { -3, 0, -1 },
        { 3, 0, 1 },
        { -1, 0, 0 },
        { 1, 0, 0 },
        { 5, -6, 0 },
        { 100, -301, -100 },
        { 32767, 32767, 32767 },
        { -32768, -32768, -32768 },
        { 32767, -32768, 0 },
        { -32768, 32767, 0 },
        { 32767, 0, 16383 },
        { -32768, 0, -16384 },
    };
    Samples mic;
    Samples sys;
    Samples expected;
    for (std::size_t i = 0; i < Sink::frame_samples; ++i) {
        const auto& c = cases[i % std::size(cases)];
        mic.push_back(c.mic);
        sys.push_back(c.sys);
        expected.push_back(c.out);
    }

    Fixture f(Mode::Mix);
    // Both sources become live before either holds a whole frame, so nothing goes out alone.
    f.add(Samples(sys.begin(), sys.end() - 1), Source::System);
    f.add(mic, Source::Mic);
    EXPECT_TRUE(f.frames.empty()) << "a mixed frame needs 320 samples of both sources";
    f.add(Samples(sys.end() - 1, sys.end()), Source::System);
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(f.frames[0], expected);
}

TEST(SinkLiveness, ASourceIsLiveForStrictlyLessThanOneSecond)
{
    const struct {
        std::chrono::milliseconds gap;
        bool system_still_live;
    } cases[] = { { 999ms, true }, { 1000ms, false }, { 1500ms, false } };
    for (const auto& c : cases) {
        Fixture f(Mode::Mix);
        f.add(constant(100, 7), Source::System);
        f.now += c.gap;
        f.add(ramp(Sink::frame_samples), Source::Mic);
        if (c.system_still_live) {
            EXPECT_TRUE(f.frames.empty()) << c.gap.count() << " ms: the mix waits for 320 system samples";
        } else {
            ASSERT_EQ(f.frames.size(), 1u) << c.gap.count() << " ms";
            EXPECT_EQ(f.frames[0], ramp(Sink::frame_samples)) << "the microphone alone, at full level";
        }
    }
}

TEST(SinkLiveness, AnEmptyChunkNeitherRefreshesLivenessNorWrites)
{
    Fixture f(Mode::Mix);
    f.add(constant(100, 7), Source::System);
    f.now += 2s;
    f.add({}, Source::System);
    EXPECT_TRUE(f.frames.empty());
    f.add(ramp(Sink::frame_samples), Source::Mic);
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(f.frames[0], ramp(Sink::frame_samples));
}

TEST(SinkMix, FallsBackToTheLiveSourceAndLaterUsesTheWaitingSamplesFirst)
{
    Fixture f(Mode::Mix);
    f.add(constant(319, 100), Source::System);
    f.add(constant(Sink::frame_samples, 300), Source::Mic);
    f.add(constant(81, 100), Source::System);
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(f.frames[0], constant(Sink::frame_samples, 200));

    // The system audio falls silent: microphone frames go out alone, the 80 system samples wait.
    f.now += 1500ms;
    f.add(constant(Sink::frame_samples, 300), Source::Mic);
    ASSERT_EQ(f.frames.size(), 2u);
    EXPECT_EQ(f.frames[1], constant(Sink::frame_samples, 300));

    f.now += 100ms;
    f.add(constant(240, 500), Source::System);
    EXPECT_EQ(f.frames.size(), 2u) << "both live again, but the microphone list is empty";
    f.add(constant(Sink::frame_samples, 300), Source::Mic);
    ASSERT_EQ(f.frames.size(), 3u);
    Samples expected(80, 200);
    expected.resize(Sink::frame_samples, 400);
    EXPECT_EQ(f.frames[2], expected);
}

TEST(SinkBound, ASourceThatCannotBeWrittenKeepsOnlyItsNewestSecond)
{
    Fixture f(Mode::Mix);
    f.add(constant(100, 0), Source::System);
    f.now += 10ms;
    Samples mic(20000);
    for (std::size_t i = 0; i < mic.size(); ++i)
        mic[i] = static_cast<std::int16_t>(2 * (i % 10000));
    f.add(mic, Source::Mic);
    EXPECT_TRUE(f.frames.empty());

    f.add(constant(Sink::capacity - 100, 0), Source::System);
    ASSERT_EQ(f.frames.size(), Sink::capacity / Sink::frame_samples);
    // The oldest 4000 microphone samples were dropped; the mean with silence halves the rest.
    Samples out;
    for (const auto& frame : f.frames)
        out.insert(out.end(), frame.begin(), frame.end());
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], mic[4000 + i] / 2) << "sample " << i;
}

TEST(SinkModes, EachModeCarriesOnlyItsSources)
{
    const struct {
        Mode mode;
        Source dropped;
        Source carried;
    } cases[] = { { Mode::Mic, Source::System, Source::Mic }, { Mode::System, Source::Mic, Source::System } };
    for (const auto& c : cases) {
        Fixture f(c.mode);
        f.add(constant(Sink::frame_samples, 11), c.dropped);
        EXPECT_TRUE(f.frames.empty());
        // The dropped chunk did not make its source live, so nothing waits for a mix.
        f.add(ramp(Sink::frame_samples), c.carried);
        ASSERT_EQ(f.frames.size(), 1u);
        EXPECT_EQ(f.frames[0], ramp(Sink::frame_samples));
    }
}

TEST(SinkFrames, WritesWholeFramesOnlyAndKeepsTheRemainder)
{
    Fixture f(Mode::Mic);
    f.add(ramp(1000), Source::Mic);
    ASSERT_EQ(f.frames.size(), 3u);
    f.add(ramp(280, 1000), Source::Mic);
    ASSERT_EQ(f.frames.size(), 4u);
    Samples out;
    for (const auto& frame : f.frames)
        out.insert(out.end(), frame.begin(), frame.end());
    EXPECT_EQ(out, ramp(1280));
}

}
