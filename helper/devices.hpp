// Which devices the capture records, decided from one reading of the sound server's state. The
// microphone is the default source unless that is a sink's monitor; the system audio is every output
// the computer plays on now: the default sink and each sink that has a stream playing. Pure and
// without a server, so the rules are tested on their own; the PulseAudio layer reads the state and
// opens or closes streams to match the choice.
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
