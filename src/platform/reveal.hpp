// Showing a file or folder to the user in the desktop's file manager. The real service starts the
// desktop's opener as a child process with an argument vector (never through a shell) and waits on the
// runtime for it to end, since an opener may try several programs for seconds before it gives up: one
// that ends failing (no file manager on this desktop) is reported. One still running at the limit is
// taken for the file manager itself, which some openers run in the foreground: it is left to the user and
// reaped by the runtime whenever it ends (platform/launch.hpp). Every method may be called from any thread.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace platform {

using util::Result;

class Reveal {
public:
    virtual ~Reveal() = default;
    // Shows the path; the error says why the opener did not start or that it failed.
    virtual runtime::Task<Result<>> reveal(std::filesystem::path path) = 0;
};

// Opens the path with the desktop's opener program (xdg-open unless told otherwise).
class SpawnReveal final : public Reveal {
public:
    // `limit` bounds how long a call waits for the opener to end and tell whether it failed.
    explicit SpawnReveal(std::filesystem::path program = "/usr/bin/xdg-open", std::chrono::milliseconds limit = std::chrono::seconds(30))
        : m_program(std::move(program))
        , m_limit(limit)
    {
    }
    runtime::Task<Result<>> reveal(std::filesystem::path path) override;

private:
    std::filesystem::path m_program;
    std::chrono::milliseconds m_limit;
};

}
