/*
 * Computes SipHash with chosen round counts over a byte string. The key seeds four 64-bit state
 * words; each 8-byte block of the input, read little-endian, is absorbed with c_rounds rounds. A
 * final block carrying the leftover bytes and the length is absorbed the same way, then d_rounds
 * rounds finish the state.
 */
#include "base/siphash.hpp"

#include <bit>

namespace siphash {

namespace {

void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3)
{
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

}

std::uint64_t hash(unsigned c_rounds, unsigned d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes)
{
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    // Each block is XORed into v3 before the rounds and into v0 after them.
    auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        for (unsigned i = 0; i < c_rounds; ++i)
            round(v0, v1, v2, v3);
        v0 ^= m;
    };
    auto word = [](unsigned char const* p, std::size_t n) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i)
            m |= std::uint64_t(p[i]) << (8 * i);
        return m;
    };
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    // For 13 bytes, whole is 8: one full block, then a tail of 5.
    std::size_t const whole = bytes.size() - bytes.size() % 8;
    for (std::size_t at = 0; at < whole; at += 8)
        absorb(word(data + at, 8));
    // The tail bytes fill the low end and the length modulo 256 the top byte; empty input absorbs
    // just 0.
    absorb((std::uint64_t(bytes.size() & 0xff) << 56) | word(data + whole, bytes.size() - whole));
    v2 ^= 0xff;
    for (unsigned i = 0; i < d_rounds; ++i)
        round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}
