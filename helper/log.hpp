// Standard-error logging of lumenfold-audio. Every diagnostic line goes through `log`, one write per
// line so that lines from the capture thread and the main thread never interleave. Standard output
// is reserved for the mode's result and is never written here.
#pragma once

#include <string_view>

namespace helper {

// Writes "[helper] " + message + "\n" to standard error in one write.
void log(std::string_view message);

// The one line written without the prefix, for an unrecognised mode.
void write_usage();

// Writes all of `bytes` to `fd`, resuming after an interrupted or partial write so that what the
// reader gets is never cut in the middle. Returns false when the descriptor refuses the data.
bool write_all(int fd, std::string_view bytes);

}
