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
    // By default the threshold rises to the size of every large block freed (up to 32 MB), after which
    // blocks of that size are carved from the arenas of the threads that ask for them. A worker thread's
    // arena returns only its top to the system, so each large buffer that landed below a small block
    // still in use stayed resident: the resident size rose a little with each play and screen read. A
    // threshold set once stays where it is.
    (void)mallopt(M_MMAP_THRESHOLD, k_mmap_threshold);
}

}
