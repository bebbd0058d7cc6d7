// The C library's allocator, set up for a program that runs for hours and whose worker threads now and
// then hold a buffer of megabytes for a moment: the recorded interview read and decoded, a screenshot
// as base64 text, the request body that carries it.
#pragma once

namespace util {

// Large blocks get mappings of their own and go back to the system when freed. Call it first thing in
// main, before any thread starts; a threshold the user set in the environment (MALLOC_MMAP_THRESHOLD_,
// or glibc.malloc.mmap_threshold in GLIBC_TUNABLES) is kept.
void tune_allocator();

}
