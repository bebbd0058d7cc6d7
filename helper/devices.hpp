// Which devices the capture records, decided from one reading of the sound server's state. The
// microphone is the default source unless that is a sink's monitor; the system audio is every output
// the computer plays on now: the default sink and each sink that has a stream of a program playing.
//
// The outputs' monitors are summed, so no sound may reach two of them. A filter output (an effects
// sink, echo cancellation, a remapped sink) plays whatever it is given into another sink, its master,
// with a stream of the module that made it; its monitor and its master's both carry that sound, the
// master's a little later. So a filter output is recorded through the end of its chain, the sink that
// its sound (through any filters in turn) finally plays on, never through its own monitor, and a
// filter's stream is no program's: it alone does not make its master an output to record. The end
// of a chain has no filter stream leaving it, so what each recorded monitor carries reaches no other,
// whichever outputs are wanted at once: a sound played into a filter is heard once, through the
// master, even while another program plays on the master itself or on an unrelated output. A chain
// is followed only while the next sink can be recorded. A sink that plays into several (a combined
// sink) has no one end: it is heard through one of those sinks when that is recorded anyway, else
// through its own monitor; only while programs play on two of its sinks does its sound reach two.
//
// Pure and without a server, so the rules are tested on their own; the PulseAudio layer reads the
// state and opens or closes streams to match the choice.
#pragma once

#include "converter.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace helper::devices {

struct Sink {
    std::uint32_t index = 0;
    std::string name;
    std::string monitor; // the source that records what the sink plays; empty when it has none
    AudioFormat format {};
    std::optional<std::uint32_t> module; // the module that made it; a filter's module also makes its stream
};

struct Source {
    std::string name;
    AudioFormat format {};
    bool monitor = false;      // the monitor of a sink: what the computer plays, not a microphone
    std::string master_device; // for a filter or remap source, the source it takes its sound from
};

struct Playback {
    std::uint32_t sink = 0; // index of the sink it plays on
    bool corked = false;    // paused: nothing is played
    std::optional<std::uint32_t> module; // the module that made it, when a module did
};

struct ServerState {
    std::string default_sink;
    std::string default_source;
    std::vector<Sink> sinks;
    std::vector<Source> sources;
    std::vector<Playback> playbacks;
};

// One device to record from: `source` is the source opened (a sink's monitor for an output).
struct Recording {
    std::string source;
    AudioFormat format {};
    bool operator==(const Recording&) const = default;
};

struct Choice {
    std::optional<Recording> mic;
    std::vector<Recording> outputs; // ordered by source name, no duplicates

    bool operator==(const Choice&) const = default;
};

struct Wants {
    bool mic = true;
    bool outputs = true;
};

// `refused` names sources whose stream failed while the source stayed: they are left out until they
// go and come back, so a device that cannot be recorded is not reopened in a loop.
Choice choose(const ServerState& state, Wants wants, const std::set<std::string>& refused = {});

}
