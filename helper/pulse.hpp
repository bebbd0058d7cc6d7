// The helper's PulseAudio layer (PipeWire's pulse server answers the same calls). It owns one client
// connection run by the library's own thread and follows the server: on every change of the
// devices, the defaults or the playing streams it reads the server's state again, lets
// `devices::choose` pick the microphone and the outputs, and opens or closes record streams to
// match. Every stream names its device and is never moved by the server, so a microphone can never
// end up recorded as system audio. Buffers arrive on the library's thread as interleaved 32-bit
// floats at the device's own rate and channel count; conversion, mixing and output are the caller's.
#pragma once

#include "converter.hpp"
#include "devices.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace helper::pulse {

// Called on the PulseAudio thread for each captured buffer.
using BufferHandler = std::function<void(std::span<const float> interleaved, AudioFormat format)>;
using OutputBufferHandler = std::function<void(std::uint64_t output, std::span<const float> interleaved, AudioFormat format)>;

enum class Autospawn { No, Yes };

// What is being recorded once the streams opened for the server's latest state run or have failed.
struct Recorded {
    std::uint64_t mic = 0; // the running microphone stream, 0 when there is none; a new number for each stream
    AudioFormat mic_format {};
    std::string mic_error; // why the microphone chosen could not be recorded, when that is why there is none
    std::size_t outputs = 0; // running output streams
    std::string output_error; // why there is no output, when there is none

    bool operator==(const Recorded&) const = default;
};

struct FollowHandlers {
    BufferHandler on_mic_buffer;
    OutputBufferHandler on_output_buffer;
    // The output's stream is closed; no more buffers come with that number.
    std::function<void(std::uint64_t output)> on_output_closed;
    // The first state, and every later one that differs; on the PulseAudio thread.
    std::function<void(const Recorded&)> on_recorded;
    // The connection to the server broke after following started; nothing more is delivered.
    std::function<void(const std::string& reason)> on_connection_lost;
};

class Client {
public:
    static constexpr std::chrono::seconds request_timeout { 5 };
    // Changes come in bursts (a device and the default that moves to it); one reading follows them.
    static constexpr std::chrono::milliseconds settle_delay { 100 };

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

    // Starts following the server for what `wants` names. Waits at most `request_timeout` until the
    // first state is recorded (its `on_recorded` has run) and returns an empty string, else a
    // description of what failed.
    std::string follow(devices::Wants wants, FollowHandlers handlers);

    struct State;

private:
    std::unique_ptr<State> state;
};

}
