/*
 * Decides once per process whether diagnostics run, from an environment switch or a diag.on file
 * in the data directory, and creates that directory when they do; recording and flushing do
 * nothing.
 */
#include "diag.hpp"

#include "util.hpp"

#include <mutex>
#include <system_error>

namespace diag {

namespace fs = std::filesystem;

std::atomic<bool> ENABLED { false };

namespace {

bool wanted(fs::path const& data_dir)
{
    if (util::env_switch("LUMENFOLD_DIAG"))
        return true;
    std::error_code ec;
    return fs::is_regular_file(data_dir / "diag.on", ec);
}

}

bool start(fs::path const& data_dir, std::string const&)
{
    static std::once_flag once;
    static bool outcome = false;
    // Later calls, even with another data_dir, return the first call's outcome.
    std::call_once(once, [&] {
        if (!wanted(data_dir))
            return;
        std::error_code ec;
        // A failure to create the directory is ignored: diagnostics still count as on.
        fs::create_directories(data_dir, ec);
        outcome = true;
        ENABLED = true;
    });
    return outcome;
}

void event(std::string const&, nlohmann::json) { }

void flush() { }

}
