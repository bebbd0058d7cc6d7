// Showing a file or folder to the user in the desktop's file manager. The real service starts the
// desktop's opener as a child process with an argument vector (never through a shell) and waits a
// short moment for it: an opener that ends at once with a failure (no file manager on this desktop) is
// reported; one still running then is reaped by the runtime whenever it ends (platform/launch.hpp), so no
// caller waits for the file manager itself. Every method may be called from any thread, the main thread included.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace platform {

using util::Result;

class Reveal {
public:
    virtual ~Reveal() = default;
    // Starts showing the path; the error says why the opener did not start or that it failed.
    virtual Result<> reveal(std::filesystem::path const& path) = 0;
};

// Opens the path with the desktop's opener program (xdg-open unless told otherwise).
class SpawnReveal final : public Reveal {
public:
    // `patience` bounds how long a call waits for the opener to end and tell whether it failed.
    explicit SpawnReveal(std::filesystem::path program = "/usr/bin/xdg-open", std::chrono::milliseconds patience = std::chrono::milliseconds(1500))
        : m_program(std::move(program))
        , m_patience(patience)
    {
    }
    Result<> reveal(std::filesystem::path const& path) override;

private:
    std::filesystem::path m_program;
    std::chrono::milliseconds m_patience;
};

}
