#include "system_mix.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using helper::SystemMix;
using Clock = std::chrono::steady_clock;
using Samples = std::vector<std::int16_t>;

// A mix with a hand-moved clock that records everything it writes, as one run of samples.
struct Fixture {
    Fixture()
        : mix([this] { return now; }, [this](std::span<const std::int16_t> samples) {
            written.insert(written.end(), samples.begin(), samples.end());
            ++writes;
        })
    {
    }

    void add(SystemMix::Output output, const Samples& samples) { mix.add(output, samples); }

    Clock::time_point now = Clock::time_point(1000s);
    Samples written;
    int writes = 0;
    SystemMix mix;
};

// Opens outputs 1 and 2 (and 3) the way streams start: output 1's first chunk, alone until then,
// passes through; once the others delivered, output 1 has nothing left and each waits for the rest.
void open_outputs(Fixture& f, std::size_t count)
{
    f.add(1, Samples(80, 0));
    for (SystemMix::Output id = 2; id <= count; ++id)
        f.add(id, Samples(80, 0));
    f.add(1, Samples(80, 0));
    f.written.clear();
}

TEST(SystemMix, SumsTheOutputsSampleBySampleSaturating)
{
    const struct {
        std::int16_t a, b, c, out;
    } cases[] = {
        { 100, 200, 300, 600 },
        { -100, 50, 0, -50 },
        { 20000, 20000, 0, 32767 },
        { -20000, -20000, 0, -32768 },
        { 32767, 32767, -32768, 32766 },
        { 30000, 10000, -10000, 30000 }, // the sum is taken whole, then bounded
    };
    for (const auto& c : cases) {
        Fixture f;
        open_outputs(f, 3);
        f.add(1, Samples(160, c.a));
        f.add(2, Samples(160, c.b));
        EXPECT_TRUE(f.written.empty()) << "output 3 has not delivered yet";
        f.add(3, Samples(160, c.c));
        EXPECT_EQ(f.written, Samples(160, c.out)) << c.a << " " << c.b << " " << c.c;
    }
}

TEST(SystemMix, OneOutputPassesThroughAtOnce)
{
    Fixture f;
    Samples ramp(480);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<std::int16_t>(i * 7 - 1000);
    f.add(5, ramp);
    f.add(5, ramp);
    EXPECT_EQ(f.writes, 2);
    Samples twice = ramp;
    twice.insert(twice.end(), ramp.begin(), ramp.end());
    EXPECT_EQ(f.written, twice);
}

TEST(SystemMix, WritesOnlyWhatEveryLiveOutputHasAndKeepsTheRest)
{
    Fixture f;
    open_outputs(f, 2);
    f.add(1, Samples(300, 1));
    f.add(2, Samples(100, 10));
    EXPECT_EQ(f.written, Samples(100, 11));
    f.add(2, Samples(300, 10));
    // Output 1 had 200 left, so 200 more are summed and output 2 keeps 100.
    EXPECT_EQ(f.written, Samples(300, 11));
    f.add(1, Samples(100, 1));
    EXPECT_EQ(f.written, Samples(400, 11));
}

TEST(SystemMix, AnOutputThatFallsSilentOrClosesNoLongerHoldsTheOthersBack)
{
    // Silent: output 2 stops delivering; once it is no longer live, output 1 goes on alone, and
    // output 2's late samples are not summed into what comes after.
    {
        Fixture f;
        open_outputs(f, 2);
        f.add(1, Samples(100, 1));
        f.add(2, Samples(150, 10));
        f.now += 100ms;
        f.add(1, Samples(100, 1));
        EXPECT_EQ(f.written.size(), 150u) << "within the live window output 1 waits for output 2";
        f.now += SystemMix::live_window;
        f.add(1, Samples(100, 1));
        EXPECT_EQ(f.written.size(), 300u);
        EXPECT_EQ(f.written.back(), 1);
    }
    // Closed: what output 1 held back is written at once, alone.
    {
        Fixture f;
        open_outputs(f, 2);
        f.add(1, Samples(100, 1));
        f.add(2, Samples(40, 10));
        f.add(1, Samples(100, 1));
        ASSERT_EQ(f.written.size(), 40u);
        f.mix.remove(2);
        EXPECT_EQ(f.written.size(), 200u);
        EXPECT_EQ(f.written.back(), 1);
        // With one output left, it passes through again.
        f.add(1, Samples(10, 3));
        EXPECT_EQ(f.written.size(), 210u);
    }
}

TEST(SystemMix, KeepsAtMostOneSecondPerOutput)
{
    Fixture f;
    f.add(1, Samples(10, 1));
    f.add(2, Samples(SystemMix::capacity + 5000, 2));
    f.add(1, Samples(SystemMix::capacity, 1));
    // Output 1's first chunk passed through alone; output 2 kept only its newest 16000 samples, all
    // summed with output 1's second chunk, so nothing of it is left when output 1 closes.
    EXPECT_EQ(f.written.size(), 10 + SystemMix::capacity);
    EXPECT_EQ(f.written.back(), 3);
    f.mix.remove(1);
    EXPECT_EQ(f.written.size(), 10 + SystemMix::capacity);
}

}
