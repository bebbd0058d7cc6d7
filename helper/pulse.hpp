// The helper's PulseAudio layer (PipeWire's pulse server answers the same calls). It owns one client
// connection run by the library's own thread and records two kinds of stream: the default source
// (the microphone) and the monitor of the default sink (what the computer plays). Buffers arrive on
// that thread as interleaved 32-bit floats at the device's own rate and channel count; everything
// else about audio (conversion, mixing, output) is the caller's.
#pragma once

#include "converter.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace helper::pulse {

// Called on the PulseAudio thread for each captured buffer.
using BufferHandler = std::function<void(std::span<const float> interleaved, AudioFormat format)>;

enum class Autospawn { No, Yes };

struct MicStart {
    enum class Outcome { Started, NoInput, Failed };
    Outcome outcome = Outcome::Failed;
    AudioFormat format {}; // the device's own rate and channel count, when started
    std::string error;     // what failed, when failed
};

struct SystemCallbacks {
    BufferHandler on_buffer;
    std::function<void(AudioFormat device_format)> on_started;
    std::function<void(const std::string& error)> on_start_failed;
    std::function<void(const std::string& error)> on_stopped; // a running stream ended by an error
};

class Client {
public:
    static constexpr std::chrono::seconds request_timeout { 5 };

    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to the server, waiting at most `request_timeout`. Returns an empty string on success,
    // else a description of what failed.
    std::string connect(Autospawn autospawn);

    // True when the server names a default source and that source exists.
    bool has_default_source();
    // True when the server names a default sink and it has a monitor: the computer's sound can be recorded.
    bool has_default_output();

    // Records the default source. Waits until the stream runs or fails; buffers go to `on_buffer`.
    // `on_started` runs once the stream runs and before the first buffer is handed over.
    MicStart start_mic(BufferHandler on_buffer, std::function<void(AudioFormat device_format)> on_started);

    // Starts recording the monitor of the default sink without waiting; exactly one of on_started and
    // on_start_failed is called later on the PulseAudio thread.
    void start_system(SystemCallbacks callbacks);

    struct State;

private:
    std::unique_ptr<State> state;
};

}
