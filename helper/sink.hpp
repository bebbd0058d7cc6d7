// The two-source mixer of the capture modes. Converted 16 kHz mono chunks of the microphone and of the
// system audio come in from the PulseAudio thread; whole 20 ms frames go out through the writer, as
// the mean of both sources while both are live (paced by the microphone, the system audio mixed in as
// it comes) and as the live source alone otherwise. Frames go out
// together, in one write, once a batch of them is ready: each write wakes the reader, and the two
// sources deliver their chunks at paces of their own (a microphone every 43 ms, an output every
// 100 ms), so writing whenever a chunk completes a frame would wake it more often than the audio
// needs. The clock and the writer are injected so the mixing rules can be tested without a process
// or a pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace helper {

enum class Mode { Mix, Mic, System };
enum class Source { Mic, System };

// Samples of one source not yet written, oldest first. Removing from the front only moves an offset;
// the storage is compacted when the dead prefix grows, so a frame costs no shifting of the rest.
class SampleQueue {
public:
    std::size_t size() const { return data.size() - head; }
    const std::int16_t* front() const { return data.data() + head; }
    void append(std::span<const std::int16_t> samples);
    void drop_front(std::size_t count);

private:
    std::vector<std::int16_t> data;
    std::size_t head = 0;
};

class Sink {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::size_t frame_samples = 320; // 20 ms at 16 kHz, 640 bytes on the wire
    // One or more whole frames, back to back.
    using Frames = std::span<const std::int16_t>;
    using Writer = std::function<void(Frames)>;

    // The most samples kept per source (1 s); a lagging source costs at most this much delay.
    static constexpr std::size_t capacity = 16000;
    // In a mix, the most system audio held for the microphone's frames (500 ms): an output's block
    // and room for the jitter of a loaded sound server.
    static constexpr std::size_t lead_limit = 8000;
    // A source is live while its last chunk is younger than this.
    static constexpr std::chrono::duration<double> live_window { 1.0 };
    // The frames the helper gathers for one write: 60 ms. A source delivering the 100 ms blocks asked
    // for completes them with each block and is written at once; a microphone of about 43 ms blocks
    // is written every other block rather than every block, and most frames still go out with the block
    // that completes them.
    static constexpr std::size_t helper_batch = 3;

    // Whole frames are held until `batch` of them are ready, then all that are ready go out at once.
    Sink(Mode mode, Clock clock, Writer writer, std::size_t batch = 1);

    // Appends one converted chunk of one source and writes whatever frames are ready.
    void add(std::span<const std::int16_t> samples, Source source);

private:
    void pumpLocked();
    void write(Frames frames);

    std::mutex lock;
    SampleQueue mic;
    SampleQueue sys;
    // The frames ready and not yet written, held until a batch is complete; kept to save an
    // allocation per chunk.
    std::vector<std::int16_t> out;
    // Empty until the source's first non-empty chunk: "never" rather than a far-past time point, whose
    // distance to now would overflow the clock's representation.
    std::optional<std::chrono::steady_clock::time_point> lastMic;
    std::optional<std::chrono::steady_clock::time_point> lastSys;

    Mode mode;
    Clock clock;
    Writer writer;
    std::size_t batch;
};

// The frame writer of the real process: the frames as little-endian samples to `fd` in as few write
// calls as the pipe takes (one, up to the pipe's free room). The sink's lock keeps each batch whole
// against the other source's thread; the reader joins what a full pipe splits. Returns false (errno
// set) when the output refused them.
bool write_frames(int fd, Sink::Frames frames);
bool write_frames_to_stdout(Sink::Frames frames);

}
