// Whole audio frames out of a pipe read in pieces of any size. Each read takes as much as the helper
// has written, up to several frames, so frames written together cost one wake-up rather than one
// each; the bytes of a frame that is not complete yet stay at the front for the next read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace audio {

class FrameReader {
public:
    FrameReader(std::size_t frame_bytes, std::size_t frames_per_read);

    // Where the next read goes: after the bytes already held, never empty.
    std::span<std::uint8_t> space();
    // `n` bytes were read into the start of space().
    void filled(std::size_t n);
    // The oldest whole frame not yet taken, valid until the next call of space(); none once only part
    // of a frame is left.
    std::optional<std::span<std::uint8_t const>> next();
    // Bytes of an incomplete frame held for the next read.
    std::size_t partial() const { return m_end - m_begin; }

private:
    std::size_t m_frame;
    std::vector<std::uint8_t> m_buffer;
    // The bytes held are [m_begin, m_end).
    std::size_t m_begin { 0 };
    std::size_t m_end { 0 };
};

}
