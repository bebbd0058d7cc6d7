#include "devices.hpp"

#include <algorithm>
#include <map>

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
        auto sink_at = [&](std::uint32_t index) -> const Sink* {
            const auto it = std::find_if(state.sinks.begin(), state.sinks.end(), [&](const Sink& s) { return s.index == index; });
            return it == state.sinks.end() ? nullptr : &*it;
        };
        auto recordable = [&](const Sink& sink) {
            return !sink.monitor.empty() && usable(sink.format) && !refused.contains(sink.monitor);
        };

        // The sinks each filter plays into, through the streams its own module made; those streams
        // are the filter's plumbing, the others are programs playing.
        std::map<std::uint32_t, std::set<std::uint32_t>> plays_into;
        std::set<std::uint32_t> playing;
        for (const Playback& p : state.playbacks) {
            const auto filter = std::find_if(state.sinks.begin(), state.sinks.end(),
                [&](const Sink& s) { return p.module && s.module == p.module && s.index != p.sink; });
            if (filter != state.sinks.end())
                plays_into[filter->index].insert(p.sink);
            else if (!p.corked)
                playing.insert(p.sink);
        }
        // Where a sink's sound ends: down its chain of filters while the next sink can be recorded.
        auto end_of = [&](const Sink* sink) {
            std::set<std::uint32_t> seen { sink->index };
            for (;;) {
                const auto out = plays_into.find(sink->index);
                if (out == plays_into.end() || out->second.size() != 1)
                    return sink;
                const Sink* master = sink_at(*out->second.begin());
                if (!master || !recordable(*master) || !seen.insert(master->index).second)
                    return sink;
                sink = master;
            }
        };
        auto take = [&](const Sink& sink) {
            if (recordable(sink) && !feeds.contains(sink.monitor))
                choice.outputs.push_back(Recording { sink.monitor, sink.format });
        };

        std::vector<const Sink*> combined;
        for (const Sink& sink : state.sinks) {
            if (sink.name != state.default_sink && !playing.contains(sink.index))
                continue;
            const Sink* end = end_of(&sink);
            const auto out = plays_into.find(end->index);
            if (out != plays_into.end() && out->second.size() > 1 && recordable(*end))
                combined.push_back(end);
            else
                take(*end);
        }
        auto taken = [&](const Sink* sink) {
            return sink && std::any_of(choice.outputs.begin(), choice.outputs.end(), [&](const Recording& r) { return r.source == sink->monitor; });
        };
        for (const Sink* sink : combined) {
            const std::set<std::uint32_t>& into = plays_into[sink->index];
            if (std::none_of(into.begin(), into.end(), [&](std::uint32_t index) { const Sink* s = sink_at(index); return s && taken(end_of(s)); }))
                take(*sink);
        }
        std::sort(choice.outputs.begin(), choice.outputs.end(), [](const Recording& a, const Recording& b) { return a.source < b.source; });
        choice.outputs.erase(std::unique(choice.outputs.begin(), choice.outputs.end(),
                                 [](const Recording& a, const Recording& b) { return a.source == b.source; }),
            choice.outputs.end());
    }
    return choice;
}

}
