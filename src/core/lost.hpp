// What a gap in a session's record held: the same counts whether the journal or the session log's
// overflow file lost the entries.
#pragma once

#include <cstdint>

namespace state {

struct Lost {
    std::uint64_t lines { 0 };
    std::uint64_t questions { 0 };
    std::uint64_t answers { 0 };
    std::uint64_t total() const { return lines + questions + answers; }
};

}
