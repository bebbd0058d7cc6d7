#include "devices.hpp"

#include <gtest/gtest.h>

namespace {

using namespace helper::devices;

const helper::AudioFormat stereo { 48000, 2 };
const helper::AudioFormat mono { 48000, 1 };

Sink sink(std::uint32_t index, const std::string& name)
{
    return Sink { index, name, name + ".monitor", stereo };
}

Source monitor_of(const std::string& sink)
{
    return Source { sink + ".monitor", stereo, true, "" };
}

// Two speakers and a headset output, a microphone, and a virtual microphone fed by a player through
// a sink of its own (as the test rig and some call setups build one).
ServerState computer()
{
    ServerState s;
    s.default_sink = "speakers";
    s.default_source = "headset-mic";
    s.sinks = { sink(1, "speakers"), sink(2, "headset"), sink(3, "hdmi"), sink(4, "feed") };
    s.sources = { monitor_of("speakers"), monitor_of("headset"), monitor_of("hdmi"), monitor_of("feed"),
        Source { "headset-mic", mono, false, "" }, Source { "virtual-mic", mono, false, "feed.monitor" } };
    return s;
}

std::vector<std::string> sources_of(const std::vector<Recording>& recordings)
{
    std::vector<std::string> out;
    for (const Recording& r : recordings)
        out.push_back(r.source);
    return out;
}

TEST(DeviceChoice, TakesTheDefaultOutputAndEveryOutputThatPlays)
{
    const struct {
        const char* name;
        std::string default_sink;
        std::vector<Playback> playbacks;
        std::vector<std::string> outputs;
    } cases[] = {
        { "nothing plays: the default output", "speakers", {}, { "speakers.monitor" } },
        { "the default switched", "headset", {}, { "headset.monitor" } },
        { "a call on its own speaker choice", "speakers", { { 2, false } }, { "headset.monitor", "speakers.monitor" } },
        { "a paused stream plays nothing", "speakers", { { 3, true } }, { "speakers.monitor" } },
        { "two streams on one output, one on the default", "speakers", { { 3, false }, { 3, false }, { 1, false } },
            { "hdmi.monitor", "speakers.monitor" } },
        { "three outputs", "speakers", { { 2, false }, { 3, false } }, { "hdmi.monitor", "headset.monitor", "speakers.monitor" } },
        { "a player feeding a virtual microphone is not what the computer plays", "speakers", { { 4, false } },
            { "speakers.monitor" } },
        { "a default output that does not exist", "gone", {}, {} },
        { "a stream on an output that does not exist", "gone", { { 9, false } }, {} },
    };
    for (const auto& c : cases) {
        ServerState s = computer();
        s.default_sink = c.default_sink;
        s.playbacks = c.playbacks;
        const Choice choice = choose(s, Wants {});
        EXPECT_EQ(sources_of(choice.outputs), c.outputs) << c.name;
        for (const Recording& r : choice.outputs)
            EXPECT_EQ(r.format.rate, 48000u) << c.name;
    }
}

TEST(DeviceChoice, TakesTheDefaultSourceOnlyWhenItIsAMicrophone)
{
    const struct {
        const char* name;
        std::string default_source;
        std::set<std::string> refused;
        std::optional<std::string> mic;
    } cases[] = {
        { "a microphone", "headset-mic", {}, "headset-mic" },
        { "a virtual microphone fed from a sink's monitor", "virtual-mic", {}, "virtual-mic" },
        { "no input device: the server offers the output's monitor", "speakers.monitor", {}, std::nullopt },
        { "a default that does not exist", "gone", {}, std::nullopt },
        { "no default", "", {}, std::nullopt },
        { "a microphone that refused to be recorded", "headset-mic", { "headset-mic" }, std::nullopt },
    };
    for (const auto& c : cases) {
        ServerState s = computer();
        s.default_source = c.default_source;
        const Choice choice = choose(s, Wants {}, c.refused);
        ASSERT_EQ(choice.mic.has_value(), c.mic.has_value()) << c.name;
        if (c.mic) {
            EXPECT_EQ(choice.mic->source, *c.mic) << c.name;
            EXPECT_EQ(choice.mic->format.channels, 1u) << c.name;
        }
    }
}

TEST(DeviceChoice, LeavesOutWhatTheModeDoesNotWantAndWhatRefused)
{
    ServerState s = computer();
    s.playbacks = { { 2, false } };
    EXPECT_EQ(choose(s, Wants { .mic = true, .outputs = false }).outputs.size(), 0u);
    EXPECT_FALSE(choose(s, Wants { .mic = false, .outputs = true }).mic);
    EXPECT_EQ(sources_of(choose(s, Wants {}, { "speakers.monitor" }).outputs), std::vector<std::string> { "headset.monitor" });

    // A device the server cannot describe (no rate, no channels, no monitor) cannot be opened.
    s.sinks[0].format = { 0, 2 };
    s.sinks[1].monitor.clear();
    s.sources[4].format = { 48000, 0 };
    const Choice choice = choose(s, Wants {});
    EXPECT_TRUE(choice.outputs.empty());
    EXPECT_FALSE(choice.mic);
}

}
