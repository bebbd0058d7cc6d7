// The health registry: one small record per named worker ("audio", "stt", "llm", "overlay",
// "summary", "wisp") updated by the workers from any thread, turned into a HealthSnapshot on request;
// the health log lumenfold.log, one plain-text line per warning-worthy event, rotated at 2 MiB; and the
// guarded start of a named worker task. The watchdog that reads this registry lives in app/watchdog.
// Created once at start-up and shared through AppState. Lock order: the worker map, then the log's
// enabled lock, then its bytes lock; posting a diagnostics event never waits.
#pragma once

#include "base/runtime.hpp"
#include "base/util.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace state {
struct AppState;
}
namespace diag {
class Recorder;
}

namespace health {

using json = nlohmann::json;

inline constexpr std::uint64_t k_log_rotate_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t k_error_chars = 240;
// A worker whose last beat is older than this is stale.
inline constexpr std::uint64_t k_stale_ms = 5000;

class Logger {
public:
    explicit Logger(std::filesystem::path path);
    // Appends "<ms> <level> <event> <fields>\n"; never fails towards the caller. The first file that
    // cannot be opened disables the log for the rest of the process, with one line on stderr.
    void write(std::string const& level, std::string const& event, json const& fields);
    std::filesystem::path const& path() const { return m_path; }
    bool enabled() const;

private:
    std::filesystem::path m_path;
    mutable std::mutex m_enabled_mutex;
    bool m_enabled { true };
    std::mutex m_bytes_mutex;
    std::uint64_t m_bytes { 0 };
};

struct WorkerState {
    std::string name;
    std::optional<std::string> last_error;
    std::uint64_t last_beat_ms { 0 };
    std::uint32_t restarts { 0 };
};

struct HealthSnapshot {
    std::vector<WorkerState> workers;
    std::uint64_t reconnects { 0 };
    std::uint64_t dropped_audio_ms { 0 };
    std::uint64_t llm_failures { 0 };
    std::uint64_t recovered_sessions { 0 };
    bool journal_enabled { false };
    std::optional<std::uint64_t> rss_mb;
    std::string audio_mode;
    std::string stt_mode;

    // The event and get_health form, keys in declaration order.
    util::ordered_json to_ordered_json() const;
    // The embedded form, keys sorted.
    json to_json() const;
};

class Health {
public:
    // A failure is also recorded in `diag` when given.
    explicit Health(std::filesystem::path log_path, std::shared_ptr<diag::Recorder> diag = nullptr);

    void beat(std::string const& worker);
    void ok(std::string const& worker);
    void fail(std::string const& worker, std::string const& error);
    HealthSnapshot snapshot(state::AppState const& state) const;
    std::optional<WorkerState> worker(std::string const& name) const;

    // The watchdog's own updates. A re-created window counts a restart of an existing entry (and
    // beats it); a worker is stale when it never reported or its last beat is more than 5 s old.
    void count_restart(std::string const& worker);
    std::vector<std::string> stale(std::vector<std::string> const& names, std::uint64_t now_ms) const;

    Logger& log() { return m_log; }

private:
    Logger m_log;
    std::shared_ptr<diag::Recorder> m_diag;
    mutable std::mutex m_workers_mutex;
    // std::map keeps the names in byte order, which is the snapshot's order.
    std::map<std::string, WorkerState> m_workers;
};

// Starts a named worker task under a guard: a heartbeat first; a fault that escapes the task is
// recorded in the panic log and becomes a health failure "panic", a journal error "worker panicked"
// and a health-log line "worker_panic" (and, for "audio" and "stt", clears the listening flag). The
// task then ends normally; it is not restarted. The guard owns the fault and the state's task set owns
// the task (the run cancels and awaits it before the shell goes), so the handle may be dropped.
// A one-off task that is no worker of its own (a command, a record written once) is started with
// Beat::No: its name only labels a fault, and it never shows among the workers unless it faults.
enum class Beat { Yes, No };
runtime::TaskHandle spawn_guarded(std::shared_ptr<state::AppState> state, std::string name, runtime::Task<void> task, Beat beat = Beat::Yes);
// As spawn_guarded, on another of the runtime's contexts (runtime::audio_context()).
runtime::TaskHandle spawn_guarded_on(boost::asio::io_context& io, std::shared_ptr<state::AppState> state, std::string name, runtime::Task<void> task,
    Beat beat = Beat::Yes);

// The process's resident memory in MiB, from /proc; empty when unknown.
std::optional<std::uint64_t> read_rss_mb();

}
