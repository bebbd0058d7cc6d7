// The health registry: one small record per named worker ("audio", "stt", "llm", "overlay",
// "summary", "wisp") updated by the workers from any thread, turned into a HealthSnapshot on request;
// and the health log lumenfold.log, one plain-text line per warning-worthy event, rotated at 2 MiB.
// Created once at start-up and shared through AppState. Lock order: the worker map, then the log.
// The watchdog thread is not here yet.
#pragma once

#include "util.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace state {
struct AppState;
}

namespace health {

using json = nlohmann::json;

class Logger {
public:
    explicit Logger(std::filesystem::path path);
    // Appends "<ms> <level> <event> <fields>\n"; never fails towards the caller.
    void write(std::string const& level, std::string const& event, json const& fields);
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::mutex m_enabled_mutex;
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

    Logger& log() { return m_log; }

private:
    Logger m_log;
    mutable std::mutex m_workers_mutex;
    std::map<std::string, WorkerState> m_workers;
};

// The process's resident memory in MiB; empty when unknown.
std::optional<std::uint64_t> read_rss_mb();

}
