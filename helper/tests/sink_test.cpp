#include "sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>


namespace {

using namespace std::chrono_literals;
using helper::Mode;
using helper::Sink;
using helper::Source;
using Clock = std::chrono::steady_clock;
using Samples = std::vector<std::int16_t>;

// A sink with a hand-moved clock that records every frame it writes, when, and each write's size in samples.
struct Fixture {
    explicit Fixture(Mode mode, std::size_t batch = 1)
        : sink(
            mode, [this] { return now; },
            [this](std::span<const std::int16_t> written) {
                writes.push_back(written.size());
                for (std::size_t at = 0; at < written.size(); at += Sink::frame_samples)
                    written_at.push_back(now);
                for (std::size_t at = 0; at < written.size(); at += Sink::frame_samples)
                    frames.emplace_back(written.begin() + static_cast<std::ptrdiff_t>(at),
                        written.begin() + static_cast<std::ptrdiff_t>(std::min(at + Sink::frame_samples, written.size())));
            },
            batch)
    {
    }

    void add(const Samples& samples, Source source) { sink.add(samples, source); }

    Clock::time_point now = Clock::time_point(1000s);
    std::vector<Samples> frames;
    std::vector<Clock::time_point> written_at;
    std::vector<std::size_t> writes;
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
    f.add(Samples(mic.begin(), mic.end() - 1), Source::Mic);
    f.add(sys, Source::System);
    EXPECT_TRUE(f.frames.empty()) << "a frame needs 320 microphone samples";
    f.add(Samples(mic.end() - 1, mic.end()), Source::Mic);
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
        f.add(constant(100, 8), Source::System);
        f.now += c.gap;
        f.add(ramp(Sink::frame_samples, 2), Source::Mic);
        ASSERT_EQ(f.frames.size(), 1u) << c.gap.count() << " ms";
        if (c.system_still_live) {
            Samples expected(Sink::frame_samples);
            for (std::size_t i = 0; i < expected.size(); ++i)
                expected[i] = static_cast<std::int16_t>((static_cast<int>(i) + 2 + (i < 100 ? 8 : 0)) / 2);
            EXPECT_EQ(f.frames[0], expected) << c.gap.count() << " ms: the mean with the 100 system samples, then with silence";
        } else {
            EXPECT_EQ(f.frames[0], ramp(Sink::frame_samples, 2)) << c.gap.count() << " ms: the microphone alone, at full level";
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
    f.add(constant(Sink::frame_samples - 1, 300), Source::Mic);
    f.add(constant(Sink::frame_samples + 80, 100), Source::System);
    f.add(constant(1, 300), Source::Mic);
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

// A microphone of small blocks and an output of large ones: every microphone frame goes out with the
// chunk that completes it, never held for the output's next block, and the output's audio comes out
// whole and in order, behind by no more than about one of its blocks however long the two run. An
// output that stalls and then delivers what it missed in one burst does not stay behind by the burst.
TEST(SinkMix, TheMicrophoneSetsThePaceAndTheOutputFollowsWithNothingLost)
{
    constexpr std::size_t mic_chunk = 43 * 16;
    const struct {
        const char* name;
        std::chrono::milliseconds stall_from;
        std::chrono::milliseconds stall_to;
    } cases[] = {
        { "steady", 0ms, 0ms },
        { "the output stalls for 800 ms", 2007ms, 2807ms },
    };
    constexpr auto run = 10s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(Mode::Mix);
        // The microphone sends 1s and the output 4k + 2 for k = 1, 2, …: a sample mixed from both is
        // 2k + 1 (odd, from 3), the output alone 4k + 2, the microphone alone 1, and 0 is silence
        // standing in for output samples not yet come.
        std::size_t mic_sent = 0;
        std::size_t sys_sent = 0;
        std::vector<Clock::time_point> mic_arrived; // when each microphone sample came
        auto sys_due = 0ms; // the output's audio recorded but not yet delivered
        for (auto at = 0ms, next_mic = 0ms, next_sys = 7ms; at < run; at = std::min(next_mic, next_sys)) {
            f.now = Clock::time_point(1000s) + at;
            if (at == next_sys) {
                // Each chunk holds what its source recorded since the last one: the output's first,
                // 7 ms after both started, holds 7 ms, and the one after a stall all the stall held.
                sys_due += at == 7ms ? 7ms : 100ms;
                if (at < c.stall_from || at >= c.stall_to) {
                    Samples chunk(static_cast<std::size_t>(sys_due.count()) * 16);
                    for (auto& v : chunk)
                        v = static_cast<std::int16_t>(4 * (sys_sent++ % 4000 + 1) + 2);
                    f.add(chunk, Source::System);
                    sys_due = 0ms;
                }
                next_sys += 100ms;
            }
            if (at == next_mic) {
                f.add(Samples(mic_chunk, 1), Source::Mic);
                mic_arrived.insert(mic_arrived.end(), mic_chunk, f.now);
                mic_sent += mic_chunk;
                next_mic += 43ms;
            }
        }
        // Frames that hold the microphone (all but the output's alone), and the output's samples in the
        // order they came out.
        std::vector<Clock::time_point> mic_frames_at;
        std::vector<int> sys_heard;
        std::size_t silent_after_first_second = 0;
        for (std::size_t k = 0; k < f.frames.size(); ++k) {
            bool has_mic = false;
            for (std::int16_t v : f.frames[k]) {
                has_mic = has_mic || v % 2 == 1 || v == 0;
                if (v == 0)
                    silent_after_first_second += f.written_at[k] >= Clock::time_point(1001s);
                else if (v % 2 == 1 && v > 1)
                    sys_heard.push_back((v - 1) / 2);
                else if (v % 2 == 0)
                    sys_heard.push_back((v - 2) / 4);
            }
            if (has_mic)
                mic_frames_at.push_back(f.written_at[k]);
        }
        // Every whole microphone frame is out, each written when its last sample came.
        auto ms = [](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::time_point(1000s)).count(); };
        for (std::size_t k = 0; k < mic_frames_at.size(); ++k)
            ASSERT_EQ(ms(mic_frames_at[k]), ms(mic_arrived[(k + 1) * Sink::frame_samples - 1])) << "ms at which microphone frame " << k << " went out, and at which its last sample came";
        ASSERT_EQ(mic_frames_at.size(), mic_sent / Sink::frame_samples);

        for (std::size_t i = 0; i < sys_heard.size(); ++i)
            ASSERT_EQ(sys_heard[i], static_cast<int>(i % 4000 + 1)) << "output sample " << i << " of " << sys_sent;
        EXPECT_LE(sys_sent - sys_heard.size(), Sink::lead_limit) << "output samples still waiting at the end";
        if (c.stall_from == c.stall_to) {
            EXPECT_LE(silent_after_first_second, Sink::frame_samples) << "the output falls further behind as it runs";
        }
    }
}

TEST(SinkBound, ASourceKeepsOnlyItsNewestSecond)
{
    Fixture f(Mode::Mic);
    Samples mic(20000);
    for (std::size_t i = 0; i < mic.size(); ++i)
        mic[i] = static_cast<std::int16_t>(i % 10000);
    f.add(mic, Source::Mic);
    ASSERT_EQ(f.frames.size(), Sink::capacity / Sink::frame_samples);
    Samples out;
    for (const auto& frame : f.frames)
        out.insert(out.end(), frame.begin(), frame.end());
    EXPECT_EQ(out, Samples(mic.begin() + 4000, mic.end())) << "the oldest 4000 samples are dropped";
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

// Every frame a chunk completes goes out in one write, whole frames only: the reader is woken once per
// chunk, not once per frame.
TEST(SinkFrames, TheFramesOneChunkCompletesGoOutInOneWrite)
{
    const Samples mic = ramp(5 * Sink::frame_samples + 100);
    const Samples sys = ramp(5 * Sink::frame_samples + 100, 7);
    const struct {
        const char* name;
        Mode mode;
        bool both;
        std::vector<std::size_t> writes; // samples per write
        Samples expected;
    } cases[] = {
        { "mic alone", Mode::Mic, false, { 5 * Sink::frame_samples }, Samples(mic.begin(), mic.begin() + 5 * Sink::frame_samples) },
        { "mix of both", Mode::Mix, true, { 5 * Sink::frame_samples }, [&] {
             Samples out(5 * Sink::frame_samples);
             for (std::size_t i = 0; i < out.size(); ++i)
                 out[i] = static_cast<std::int16_t>((mic[i] + sys[i]) / 2);
             return out;
         }() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.mode);
        // Less than a frame makes the microphone live, then (in a mix) the output: nothing to write yet.
        f.add(Samples(mic.begin(), mic.begin() + 100), Source::Mic);
        if (c.both)
            f.add(sys, Source::System);
        ASSERT_TRUE(f.writes.empty());
        f.add(Samples(mic.begin() + 100, mic.end()), Source::Mic);
        EXPECT_EQ(f.writes, c.writes);
        Samples out;
        for (const auto& frame : f.frames)
            out.insert(out.end(), frame.begin(), frame.end());
        EXPECT_EQ(out, c.expected);
        // The 100 samples left over wait for the next chunk, which completes one more frame.
        f.add(ramp(Sink::frame_samples - 100, 5 * Sink::frame_samples + 100), Source::Mic);
        if (c.both)
            f.add(ramp(Sink::frame_samples - 100, 5 * Sink::frame_samples + 107), Source::System);
        EXPECT_EQ(f.writes.back(), Sink::frame_samples);
        EXPECT_EQ(f.frames.size(), 6u);
    }
}

// The helper's batch: a microphone of small chunks wakes the reader about half as often as a
// frame-by-frame sink would, each write holds at least the batch, the frames are those a frame-by-frame
// sink writes, and most frames are written as soon as one would write them (the median wait is nil).
TEST(SinkFrames, TheHelperWritesFewerTimesWithoutHoldingMostFrames)
{
    struct Feed {
        Source source;
        std::chrono::milliseconds every;
        std::chrono::milliseconds first;
    };
    const struct {
        const char* name;
        Mode mode;
        std::vector<Feed> feeds;
    } cases[] = {
        { "a microphone of 43 ms chunks alone", Mode::Mic, { { Source::Mic, 43ms, 0ms } } },
        { "a microphone of 43 ms chunks and an output of 100 ms", Mode::Mix, { { Source::Mic, 43ms, 0ms }, { Source::System, 100ms, 7ms } } },
        { "both of 100 ms, half a chunk apart", Mode::Mix, { { Source::Mic, 100ms, 0ms }, { Source::System, 100ms, 50ms } } },
    };
    constexpr auto run = 4s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture batched(c.mode, Sink::helper_batch);
        Fixture single(c.mode);
        // Every chunk of every source in the order of its time; each chunk holds the samples of its span.
        std::vector<std::pair<std::chrono::milliseconds, Source>> chunks;
        for (const Feed& feed : c.feeds)
            for (auto at = feed.first; at < run; at += feed.every)
                chunks.emplace_back(at, feed.source);
        std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        int next[2] = { 0, 7 };
        for (const auto& [at, source] : chunks) {
            const auto every = std::find_if(c.feeds.begin(), c.feeds.end(), [source = source](const Feed& f) { return f.source == source; })->every;
            int& start = next[source == Source::Mic ? 0 : 1];
            const Samples chunk = ramp(static_cast<std::size_t>(every.count()) * 16, start);
            start += static_cast<int>(chunk.size());
            for (Fixture* f : { &batched, &single }) {
                f->now = Clock::time_point(1000s) + at;
                f->add(chunk, source);
            }
        }
        const double seconds = std::chrono::duration<double>(run).count();
        EXPECT_LE(static_cast<double>(batched.writes.size()) / seconds, 14.0) << "writes a second";
        for (std::size_t samples : batched.writes)
            EXPECT_GE(samples, Sink::helper_batch * Sink::frame_samples) << "samples in one write";
        // At most one batch short of the frame-by-frame sink, and the same frames in the same order.
        ASSERT_LE(batched.frames.size(), single.frames.size());
        EXPECT_GE(batched.frames.size() + Sink::helper_batch, single.frames.size());
        EXPECT_TRUE(std::equal(batched.frames.begin(), batched.frames.end(), single.frames.begin()));
        std::vector<Clock::duration> held;
        for (std::size_t i = 0; i < batched.written_at.size(); ++i)
            held.push_back(batched.written_at[i] - single.written_at[i]);
        ASSERT_FALSE(held.empty());
        std::nth_element(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2), held.end());
        EXPECT_EQ(held[held.size() / 2], Clock::duration::zero()) << "the median frame waits for the batch";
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

// Frames go out as little-endian 16-bit samples, back to back, and a batch larger than one pipe write
// of 4 KiB arrives whole.
TEST(SinkFrames, ABatchOfFramesIsReadBackFromThePipeIntact)
{
    Samples frames(50 * Sink::frame_samples);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 65536) - 32768);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(helper::write_frames(fds[1], frames));
    ::close(fds[1]);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ASSERT_EQ(bytes.size(), frames.size() * 2);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        ASSERT_EQ(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))), frames[i]) << "sample " << i;
    }
}

}
