// The optional diagnostics log. For now only the decision at start-up lives here (switched on by
// LUMENFOLD_DIAG="1" or a diag.on file in the data directory); recording and flushing do nothing until
// the writer thread exists. Safe from any thread: every call either reads a once-set flag or returns.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <string>

namespace diag {

// True once start() has switched diagnostics on for this run.
extern std::atomic<bool> ENABLED;

// Decides, once per process, whether diagnostics are on; later calls return the first outcome.
bool start(std::filesystem::path const& data_dir, std::string const& version);
// Records one event; never waits, never fails.
void event(std::string const& kind, nlohmann::json payload);
// Waits until the events queued so far are written, at most 2 s.
void flush();

}
