#include "sink.hpp"

#include "log.hpp"

#include <algorithm>
#include <string>
#include <unistd.h>

namespace helper {

void SampleQueue::append(std::span<const std::int16_t> samples)
{
    if (head > 0 && head >= data.size() / 2) {
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
    data.insert(data.end(), samples.begin(), samples.end());
}

void SampleQueue::drop_front(std::size_t count)
{
    head += std::min(count, size());
    if (head == data.size()) {
        data.clear();
        head = 0;
    }
}

Sink::Sink(Mode mode, Clock clock, Writer writer, std::size_t batch)
    : mode(mode)
    , clock(std::move(clock))
    , writer(std::move(writer))
    , batch(std::max<std::size_t>(batch, 1))
{
}

void Sink::add(std::span<const std::int16_t> samples, Source source)
{
    if (samples.empty())
        return;
    std::lock_guard guard(lock);
    if ((mode == Mode::System && source == Source::Mic) || (mode == Mode::Mic && source == Source::System))
        return;

    SampleQueue& queue = source == Source::System ? sys : mic;
    queue.append(samples);
    (source == Source::System ? lastSys : lastMic) = clock();
    if (queue.size() > capacity)
        queue.drop_front(queue.size() - capacity);
    pumpLocked();
}

void Sink::pumpLocked()
{
    const auto now = clock();
    auto is_live = [&](const std::optional<std::chrono::steady_clock::time_point>& last) {
        return last && now - *last < live_window;
    };
    const bool mic_live = mode != Mode::System && is_live(lastMic);
    const bool sys_live = mode != Mode::Mic && is_live(lastSys);

    const std::size_t held = out.size();
    if (mode == Mode::Mix && mic_live && sys_live) {
        // The microphone sets the pace. Its frames go out as soon as they are whole, mixed with the
        // system audio waiting, or with silence where none has come yet: an output delivers larger
        // blocks (100 ms) than many microphones (43 ms), and waiting for them would hold the
        // microphone's audio back by up to a block. The system audio that comes later joins later
        // microphone samples, so it runs behind by about one of its blocks and none of it is lost.
        const std::size_t count = mic.size() / frame_samples * frame_samples;
        const std::size_t mixed = std::min(count, sys.size());
        out.resize(held + count);
        const std::int16_t* a = mic.front();
        const std::int16_t* b = sys.front();
        // The sum is taken in 32 bits; integer division truncates toward zero, so the mean of two
        // in-range samples is always in range.
        for (std::size_t i = 0; i < mixed; ++i)
            out[held + i] = static_cast<std::int16_t>((std::int32_t { a[i] } + std::int32_t { b[i] }) / 2);
        for (std::size_t i = mixed; i < count; ++i)
            out[held + i] = static_cast<std::int16_t>(std::int32_t { a[i] } / 2);
        mic.drop_front(count);
        sys.drop_front(mixed);
        // After a stall the system audio comes in a burst; mixed in at the microphone's pace it would
        // stay that far behind for good. Whole frames of what it holds beyond the lead limit go out
        // alone, at once, oldest first.
        if (sys.size() > lead_limit) {
            const std::size_t alone = (sys.size() - lead_limit + frame_samples - 1) / frame_samples * frame_samples;
            out.insert(out.end(), sys.front(), sys.front() + alone);
            sys.drop_front(alone);
        }
    } else if (SampleQueue* queue = mic_live ? &mic : sys_live ? &sys : nullptr) {
        const std::size_t count = queue->size() / frame_samples * frame_samples;
        out.insert(out.end(), queue->front(), queue->front() + count);
        queue->drop_front(count);
    }
    if (out.size() >= batch * frame_samples) {
        write(out);
        out.clear();
    }
}

void Sink::write(Frames frames)
{
    if (!frames.empty())
        writer(frames);
}

bool write_frames(int fd, Sink::Frames frames)
{
    std::string bytes(frames.size() * 2, '\0');
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(frames[i]);
        bytes[2 * i] = static_cast<char>(v & 0xff);
        bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return write_all(fd, bytes);
}

bool write_frames_to_stdout(Sink::Frames frames)
{
    return write_frames(STDOUT_FILENO, frames);
}

}
