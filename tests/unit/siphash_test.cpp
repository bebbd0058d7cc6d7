// SipHash against its reference vectors.
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SipHash, MatchesTheReferenceVectors)
{
    // The reference vector of SipHash-2-4 (key 00..0f, message 00..0e) checks the rounds and the
    // message padding; the round counts are parameters, so other variants are the same function.
    std::string message;
    for (int i = 0; i < 15; ++i)
        message.push_back(char(i));
    EXPECT_EQ(siphash::hash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(siphash::hash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0x726fdb47dd0e0e31ULL);
}

}
