// Whole frames out of a pipe read in pieces: frame boundaries hold whatever the pieces, and a frame cut
// short at the pipe's end is held back, never handed on.
#include "listening/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

constexpr std::size_t k_frame = 640;

// A stream whose bytes differ from their neighbours, so a frame shifted by a byte shows.
std::vector<std::uint8_t> stream(std::size_t bytes)
{
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        out[i] = std::uint8_t(i * 7 + i / 251);
    return out;
}

}

TEST(FrameReader, KeepsFrameBoundariesWhateverThePiecesAndHoldsBackAPartialFrame)
{
    struct Case {
        char const* name;
        std::vector<std::size_t> pieces; // bytes the pipe has for each read (a read takes what fits)
        std::size_t frames;               // whole frames handed on
        std::size_t partial;              // bytes of a frame left at the end
    };
    Case const cases[] = {
        { "one frame per read", { 640, 640, 640 }, 3, 0 },
        { "several frames in one read", { 5 * 640, 5 * 640 }, 10, 0 },
        { "more than a read holds", { 40 * 640 }, 40, 0 },
        { "a frame across two reads", { 300, 340, 640 }, 2, 0 },
        { "batches out of step with frames", { 5 * 640 + 100, 5 * 640 - 100, 3 * 640 + 639, 1 }, 14, 0 },
        { "a torn last frame", { 2 * 640, 639 }, 2, 639 },
        { "single bytes", std::vector<std::size_t>(2 * 640 + 3, 1), 2, 3 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const total = std::accumulate(c.pieces.begin(), c.pieces.end(), std::size_t { 0 });
        auto const source = stream(total);
        audio::FrameReader reader(k_frame, 16);
        std::vector<std::uint8_t> out;
        std::size_t at = 0;
        std::size_t handed = 0;
        // Each piece is what the pipe holds; a read takes at most the room offered.
        std::vector<std::size_t> pending(c.pieces.begin(), c.pieces.end());
        for (std::size_t i = 0; i < pending.size(); ++i) {
            while (pending[i] > 0) {
                auto room = reader.space();
                ASSERT_FALSE(room.empty());
                std::size_t n = std::min(room.size(), pending[i]);
                std::memcpy(room.data(), source.data() + at, n);
                reader.filled(n);
                at += n;
                pending[i] -= n;
                while (auto frame = reader.next()) {
                    ASSERT_EQ(frame->size(), k_frame);
                    out.insert(out.end(), frame->begin(), frame->end());
                    ++handed;
                }
            }
        }
        EXPECT_EQ(handed, c.frames);
        EXPECT_EQ(reader.partial(), c.partial);
        ASSERT_EQ(out.size(), c.frames * k_frame);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), source.begin())) << "the frames are the stream's bytes in order";
    }
}
