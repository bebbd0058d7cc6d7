/*
 * Tests choose, which reads a snapshot of the sound server's sinks, sources and streams and picks
 * the output monitors and the microphone to record. computer() builds a base snapshot, and
 * with_filters() extends it with filter sinks whose modules play on into other sinks. Each test
 * copies a snapshot, edits the default device, the streams or a format, and compares the chosen
 * source names, in the order choose returns them, with an expected list. A set of refused source
 * names, passed as a third argument, stands for devices that refused to be recorded.
 */
#include "devices.hpp"

#include <gtest/gtest.h>

namespace {

using namespace helper::devices;

const helper::AudioFormat stereo { 48000, 2 };
const helper::AudioFormat mono { 48000, 1 };

// Each sink gets its name plus ".monitor" as its monitor, and a 48 kHz stereo format.
Sink sink(std::uint32_t index, const std::string& name)
{
    return Sink { index, name, name + ".monitor", stereo };
}

Source monitor_of(const std::string& sink)
{
    // Monitor sources have their third field set to true and an empty last field.
    return Source { sink + ".monitor", stereo, true, "" };
}

// Two speakers and a headset output, a microphone, and a virtual microphone fed by a player through
// a sink of its own (as the test rig and some call setups build one).
ServerState computer()
{
    ServerState s;
    s.default_sink = "speakers";
    s.default_source = "headset-mic";
    // Indexes 1 to 4 are what Playback entries point at; index 9 in the cases matches no sink.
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
        // Wants {} asks for both the microphone and the outputs. The expected lists are in name
        // order, and a sink played on twice appears only once.
        const Choice choice = choose(s, Wants {});
        EXPECT_EQ(sources_of(choice.outputs), c.outputs) << c.name;
        // Every chosen monitor keeps its sink's 48 kHz rate.
        for (const Recording& r : choice.outputs)
            EXPECT_EQ(r.format.rate, 48000u) << c.name;
    }
}

// Filter outputs on the same computer, each made by a module that also plays its sound on into
// another sink: an effects sink on the speakers, echo cancellation in front of the effects, and a
// sink combined of the headset and the HDMI output.
ServerState with_filters()
{
    ServerState s = computer();
    // The module number set here is what the filter's own streams carry as their third field.
    auto filter = [](std::uint32_t index, const std::string& name, std::uint32_t module) {
        Sink f = sink(index, name);
        f.module = module;
        return f;
    };
    s.sinks.push_back(filter(5, "effects", 50));
    s.sinks.push_back(filter(6, "echo-cancel", 60));
    s.sinks.push_back(filter(7, "combined", 70));
    for (const char* name : { "effects", "echo-cancel", "combined" })
        s.sources.push_back(monitor_of(name));
    // Effects (50) plays into speakers, echo-cancel (60) into effects, and combined (70) into both
    // headset and hdmi. playbacks[0] is the effects stream that a case may pause.
    s.playbacks = { { 1, false, 50 }, { 5, false, 60 }, { 2, false, 70 }, { 3, false, 70 } };
    return s;
}

// Every sound is heard once: a sink a filter plays into is summed with no monitor that carries the
// same sound, and what programs play on other outputs is still heard.
TEST(DeviceChoice, HearsWhatAFilterOutputPlaysOnceThroughTheSinkItPlaysInto)
{
    const struct {
        const char* name;
        std::string default_sink;
        std::vector<Playback> programs;
        std::set<std::string> refused;
        std::vector<std::string> outputs;
        bool effects_paused = false;
    } cases[] = {
        { "an effects sink made the default: its master", "effects", {}, {}, { "speakers.monitor" } },
        { "a program playing into it", "effects", { { 5, false } }, {}, { "speakers.monitor" } },
        { "a chain of two filters ends on the speakers", "echo-cancel", { { 6, false } }, {}, { "speakers.monitor" } },
        { "a program on the master as well", "effects", { { 5, false }, { 1, false } }, {}, { "speakers.monitor" } },
        { "a call on an unrelated output is still heard", "effects", { { 5, false }, { 2, false } }, {},
            { "headset.monitor", "speakers.monitor" } },
        { "a filter's own stream makes no output a program's", "hdmi", {}, {}, { "hdmi.monitor" } },
        { "a program on a filter that is not the default", "hdmi", { { 6, false } }, {}, { "hdmi.monitor", "speakers.monitor" } },
        { "a filter's paused stream still leads to its master", "effects", {}, {}, { "speakers.monitor" }, true },
        { "a master that refused: the filter's own monitor", "effects", { { 5, false } }, { "speakers.monitor" }, { "effects.monitor" } },
        { "a combined sink alone: its own monitor", "combined", { { 7, false } }, {}, { "combined.monitor" } },
        { "a combined sink through one of its sinks taken anyway", "combined", { { 7, false }, { 2, false } }, {}, { "headset.monitor" } },
    };
    for (const auto& c : cases) {
        ServerState s = with_filters();
        s.default_sink = c.default_sink;
        // Program streams are appended after the filter streams, so index 0 stays the effects
        // stream.
        s.playbacks.insert(s.playbacks.end(), c.programs.begin(), c.programs.end());
        s.playbacks[0].corked = c.effects_paused;
        // Traced from the cases: a default of echo-cancel follows module 60 to effects, then 50 to
        // speakers. Combined plays into two sinks, so on its own it keeps its own monitor. Once
        // headset is taken for another program, only headset.monitor is chosen.
        EXPECT_EQ(sources_of(choose(s, Wants {}, c.refused).outputs), c.outputs) << c.name;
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
        // A monitor, a missing name, an empty default or a refused source each leave no
        // microphone.
        ASSERT_EQ(choice.mic.has_value(), c.mic.has_value()) << c.name;
        if (c.mic) {
            EXPECT_EQ(choice.mic->source, *c.mic) << c.name;
            // A chosen microphone keeps its mono format.
            EXPECT_EQ(choice.mic->format.channels, 1u) << c.name;
        }
    }
}

TEST(DeviceChoice, LeavesOutWhatTheModeDoesNotWantAndWhatRefused)
{
    ServerState s = computer();
    s.playbacks = { { 2, false } };
    // The designated initializers switch off one half of the choice at a time.
    EXPECT_EQ(choose(s, Wants { .mic = true, .outputs = false }).outputs.size(), 0u);
    EXPECT_FALSE(choose(s, Wants { .mic = false, .outputs = true }).mic);
    // Refusing the default's monitor leaves only the headset that a stream plays on.
    EXPECT_EQ(sources_of(choose(s, Wants {}, { "speakers.monitor" }).outputs), std::vector<std::string> { "headset.monitor" });

    // A device the server cannot describe (no rate, no channels, no monitor) cannot be opened.
    s.sinks[0].format = { 0, 2 };
    s.sinks[1].monitor.clear();
    // sources[4] is headset-mic, the default source. With speakers at rate 0 and headset without a
    // monitor, neither output can be recorded.
    s.sources[4].format = { 48000, 0 };
    const Choice choice = choose(s, Wants {});
    EXPECT_TRUE(choice.outputs.empty());
    EXPECT_FALSE(choice.mic);
}

}
