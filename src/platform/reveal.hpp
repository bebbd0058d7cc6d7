// Showing a file or folder to the user in the desktop's file manager. The real service starts the
// desktop's opener as a child process with an argument vector (never through a shell) and returns as
// soon as it runs; a thread of its own reaps it, so no caller ever waits for the file manager. Every
// method may be called from any thread, the main thread included.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <string>

namespace platform {

using util::Result;

class Reveal {
public:
    virtual ~Reveal() = default;
    // Starts showing the path; the error is the system's description of why the opener did not start.
    virtual Result<> reveal(std::filesystem::path const& path) = 0;
};

// Opens the path with the desktop's opener program (xdg-open unless told otherwise).
class SpawnReveal final : public Reveal {
public:
    explicit SpawnReveal(std::filesystem::path program = "/usr/bin/xdg-open")
        : m_program(std::move(program))
    {
    }
    Result<> reveal(std::filesystem::path const& path) override;

private:
    std::filesystem::path m_program;
};

}
