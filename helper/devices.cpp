#include "devices.hpp"

#include <algorithm>

namespace helper::devices {

namespace {

// The most channels the server supports in a stream.
constexpr std::uint32_t max_channels = 32;

bool usable(AudioFormat format)
{
    return format.rate > 0 && format.channels > 0 && format.channels <= max_channels;
}

}

Choice choose(const ServerState& state, Wants wants, const std::set<std::string>& refused)
{
    Choice choice;

    if (wants.mic) {
        const auto source = std::find_if(state.sources.begin(), state.sources.end(),
            [&](const Source& s) { return s.name == state.default_source; });
        // A server without an input device offers a sink's monitor as its default source: that is
        // the computer's sound, never the microphone.
        if (source != state.sources.end() && !source->monitor && usable(source->format) && !refused.contains(source->name))
            choice.mic = Recording { source->name, source->format };
    }

    if (wants.outputs) {
        // A sink whose monitor a source takes its sound from is that source's plumbing (a virtual
        // microphone fed by a player), not something the computer plays to the user.
        std::set<std::string> feeds;
        for (const Source& s : state.sources) {
            if (!s.monitor && !s.master_device.empty())
                feeds.insert(s.master_device);
        }
        std::set<std::uint32_t> playing;
        for (const Playback& p : state.playbacks) {
            if (!p.corked)
                playing.insert(p.sink);
        }
        for (const Sink& sink : state.sinks) {
            if (sink.name != state.default_sink && !playing.contains(sink.index))
                continue;
            if (sink.monitor.empty() || !usable(sink.format) || feeds.contains(sink.monitor) || refused.contains(sink.monitor))
                continue;
            choice.outputs.push_back(Recording { sink.monitor, sink.format });
        }
        std::sort(choice.outputs.begin(), choice.outputs.end(), [](const Recording& a, const Recording& b) { return a.source < b.source; });
        choice.outputs.erase(std::unique(choice.outputs.begin(), choice.outputs.end(),
                                 [](const Recording& a, const Recording& b) { return a.source == b.source; }),
            choice.outputs.end());
    }
    return choice;
}

}
