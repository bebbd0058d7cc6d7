#include "base/allocator.hpp"

#include <cstdlib>
#include <malloc.h>
#include <string_view>

namespace util {

namespace {

// The C library's own starting threshold.
constexpr int k_mmap_threshold = 128 * 1024;

bool user_set_threshold()
{
    if (std::getenv("MALLOC_MMAP_THRESHOLD_"))
        return true;
    char const* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables && std::string_view(tunables).find("glibc.malloc.mmap_threshold") != std::string_view::npos;
}

}

void tune_allocator()
{
    if (user_set_threshold())
        return;
    // By default the C library raises this threshold, and the trim threshold with it, to the size of
    // every large block freed (up to 32 MB). Blocks under it then come from the arena of the thread that
    // asks, and the worker threads' arenas kept what those freed: a few megabytes more in one arena or
    // another after a play (the recording read and decoded) or a screen read. Setting the threshold
    // once turns both adjustments off.
    (void)mallopt(M_MMAP_THRESHOLD, k_mmap_threshold);
}

}
