// The health registry: one small record per named worker ("audio", "stt", "llm", "overlay",
// "summary", "wisp") updated by the workers from any thread, turned into a HealthSnapshot on request;
// the health log lumenfold.log, one plain-text line per warning-worthy event, rotated at 2 MiB; and the
// watchdog, a plain thread that wakes every second to notice a wake from sleep, a display change and a
// lost overlay window, repairs them, and sends "health" to the pages every 2 s.
// Created once at start-up and shared through AppState. Lock order: the worker map, then the log's
// enabled lock, then its bytes lock; posting a diagnostics event never waits.
#pragma once

#include "util.hpp"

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

namespace shell {
class Shell;
}
namespace state {
struct AppState;
}

namespace health {

using json = nlohmann::json;

inline constexpr std::uint64_t k_log_rotate_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t k_error_chars = 240;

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
    explicit Health(std::filesystem::path log_path);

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
    mutable std::mutex m_workers_mutex;
    // std::map keeps the names in byte order, which is the snapshot's order.
    std::map<std::string, WorkerState> m_workers;
};

// The process's resident memory in MiB, from /proc; empty when unknown.
std::optional<std::uint64_t> read_rss_mb();

// One watchdog: the state kept between cycles, and one cycle at a time. The thread of start_watchdog
// runs it once a second with the real clocks; tests call cycle() with their own.
class Watchdog {
public:
    using Instant = std::chrono::steady_clock::time_point;
    // What a cycle does to the parts of the program it does not own. The defaults are the real ones.
    struct Hooks {
        std::function<void(std::string const& mode)> restart_capture;
        std::function<void()> hide_wisp;
    };

    static constexpr std::uint64_t k_wake_gap_ms = 5000;
    static constexpr std::uint64_t k_stale_ms = 5000;
    static constexpr auto k_refresh_every = std::chrono::seconds(5);
    static constexpr auto k_health_every = std::chrono::seconds(2);
    static constexpr double k_scale_epsilon = 0.01;

    Watchdog(shell::Shell& app, std::shared_ptr<state::AppState> state, std::uint64_t start_wall_ms, Instant start_mono, Hooks hooks = {});

    // One pass of checks and repairs at these clock readings.
    void cycle(std::uint64_t now_ms, Instant now_mono);

private:
    void on_wake();
    void check_display();
    void recreate_missing();

    shell::Shell& m_app;
    std::shared_ptr<state::AppState> m_state;
    Hooks m_hooks;
    std::uint64_t m_last_wall_ms;
    double m_last_scale { 0 };
    std::uint32_t m_last_width { 0 };
    Instant m_last_refresh;
    std::optional<Instant> m_last_health;
};

inline constexpr auto k_watchdog_period = std::chrono::seconds(1);

// Starts the watchdog thread (1 s period, ends at the first cycle that finds `quitting` set). A thread
// that cannot be started is fatal.
void start_watchdog(shell::Shell& app, std::shared_ptr<state::AppState> state);

namespace testing {

// Ends every watchdog thread and waits for it. Not for the application.
void stop_watchdogs();

}

}
