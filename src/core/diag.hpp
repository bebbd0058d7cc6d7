// The optional diagnostics log: one compact JSON object per line in diag.jsonl in the data directory,
// switched on for a run by LUMENFOLD_DIAG="1" or a diag.on file. One Recorder, held by the AppState,
// owns the log: any thread records an event with event(), which stamps the payload on the caller's
// thread and offers it to a bounded channel without waiting (a full channel drops the event and counts
// it); the recorder's thread "diag-writer" turns each event into its line, owns the file, appends the
// lines and rotates at 8 MiB into diag.1.jsonl. The recorder's stop() (or its destructor) ends and
// joins the writer after the lines already queued. The application's "diag-tick" thread records
// health_payload every 10 s. Everything here is safe from any thread, and none of it ever fails
// towards its caller.
#pragma once

#include "platform/ax.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace state {
struct AppState;
}

namespace diag {

using json = nlohmann::json;

inline constexpr std::size_t k_capacity = 8192;
inline constexpr std::uint64_t k_rotate_bytes = 8 * 1024 * 1024;
inline constexpr auto k_flush_limit = std::chrono::seconds(2);
inline constexpr auto k_tick_period = std::chrono::seconds(10);

enum class CaretText { IfKeys, Always };

namespace detail {
class Channel;
}

// The diagnostics of one run: its switches, its counters, the channel and the writer thread.
class Recorder {
public:
    Recorder();
    // Stops the writer.
    ~Recorder();
    Recorder(Recorder const&) = delete;
    Recorder& operator=(Recorder const&) = delete;

    // Decides, once per recorder, whether diagnostics are on, and if so opens the log and starts the
    // writer; later calls return the first outcome.
    bool start(std::filesystem::path const& data_dir, std::string const& version);
    // Records one event: the payload's fields (an object; anything else counts as empty) plus "kind",
    // "ts" and "t". Never waits; does nothing while diagnostics are off or paused.
    void event(std::string_view kind, json payload);
    // Waits until every event queued before the call is in the file; gives up after 2 s in all, room
    // in a full channel included. Must not be called on the writer thread.
    void flush();
    // Ends the writer once it has written the events queued before, and waits for it; diagnostics are
    // off afterwards. Later calls do nothing.
    void stop();

    // True once start() has switched diagnostics on, until stop().
    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }
    // While paused, event() records nothing.
    bool paused() const { return m_paused.load(std::memory_order_relaxed); }
    void set_paused(bool on) { m_paused = on; }
    // Whether caret lookups may record the text around the caret of another application.
    bool keys() const { return m_keys.load(std::memory_order_relaxed); }
    void set_keys(bool on) { m_keys = on; }
    // Events the channel accepted, events dropped because it was full, bytes in the current diag.jsonl.
    std::uint64_t events() const { return m_events.load(); }
    std::uint64_t dropped() const { return m_dropped.load(); }
    std::uint64_t bytes() const { return m_bytes.load(); }
    // The path of diag.jsonl while diagnostics are on.
    std::optional<std::filesystem::path> path() const;

    // {"build","bytes","dropped","enabled","events","keys","path","paused","platform"}.
    json status() const;
    // The diag_prefs command: while diagnostics are on and the patch is an object, applies its boolean
    // "keys" and "paused", writes diag.json and records "prefs". Replies status() in every case.
    json apply_prefs(std::filesystem::path const& data_dir, json const& patch);
    // The caret record of diagnostics. The text around the caret ("before", "after") belongs to
    // another application, so it is kept only while keys() is on unless the caller asks for it (a
    // probe the user started from the diagnostics window); otherwise both are empty.
    json caret_json(ax::CaretSnapshot const& caret, CaretText text = CaretText::IfKeys) const;

    // Holds the writer before it takes the next message, as a stuck disk would. For tests.
    void hold_writer(bool hold);

private:
    void read_prefs(std::filesystem::path const& data_dir);
    void write_lines(std::filesystem::path data_dir, int fd, std::uint64_t bytes);
    std::uint64_t since_start_ms() const;

    std::unique_ptr<detail::Channel> m_channel;
    std::atomic<bool> m_enabled { false };
    std::atomic<bool> m_paused { false };
    std::atomic<bool> m_keys { false };
    std::atomic<std::uint64_t> m_events { 0 };
    std::atomic<std::uint64_t> m_dropped { 0 };
    std::atomic<std::uint64_t> m_bytes { 0 };
    std::atomic<std::int64_t> m_start_ns { 0 };
    // Guards the once-set start, the path, the hold and the writer's handle.
    mutable std::mutex m_mutex;
    bool m_started { false };
    bool m_outcome { false };
    bool m_hold_writer { false };
    std::optional<std::filesystem::path> m_path;
    std::thread m_writer;
};

// Records through the recorder the state holds; a state built without one records nothing.
void event(state::AppState const& state, std::string_view kind, json payload);
// The recorder the state holds. A state built without one gets a recorder that was never started, which
// answers every call as a run with diagnostics off.
std::shared_ptr<Recorder> recorder(state::AppState const& state);

// Deletes diag.1.jsonl and renames diag.jsonl to it; errors ignored.
void rotate(std::filesystem::path const& data_dir);
// {"os","arch"}: the system and processor the program runs on.
json platform_info();

// The payload of the "health" tick.
json health_payload(state::AppState const& state);

struct CivilDate {
    std::int64_t year;
    unsigned month; // 1-12
    unsigned day;   // 1-31
};
// Days since 1970-01-01 to the proleptic Gregorian date.
CivilDate civil_from_days(std::uint64_t days);

}
