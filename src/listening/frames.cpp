#include "listening/frames.hpp"

#include <algorithm>
#include <cstring>

namespace audio {

FrameReader::FrameReader(std::size_t frame_bytes, std::size_t frames_per_read)
    : m_frame(std::max<std::size_t>(frame_bytes, 1))
    , m_buffer(m_frame * std::max<std::size_t>(frames_per_read, 1))
{
}

std::span<std::uint8_t> FrameReader::space()
{
    // Less than a frame is left once the whole frames are taken: moved to the front, so a read always
    // has room for at least frames_per_read - 1 more frames.
    if (m_begin > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    return std::span(m_buffer).subspan(m_end);
}

void FrameReader::filled(std::size_t n)
{
    m_end = std::min(m_end + n, m_buffer.size());
}

std::optional<std::span<std::uint8_t const>> FrameReader::next()
{
    if (m_end - m_begin < m_frame)
        return std::nullopt;
    std::span<std::uint8_t const> frame(m_buffer.data() + m_begin, m_frame);
    m_begin += m_frame;
    return frame;
}

}
