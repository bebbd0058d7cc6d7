// The optional diagnostics log: one compact JSON object per line in diag.jsonl in the data directory,
// switched on for a run by LUMENFOLD_DIAG="1" or a diag.on file. Any thread records an event with
// event(), which stamps the payload on the caller's thread and offers it to a bounded channel without
// waiting (a full channel drops the event and counts it); the thread "diag-writer" turns each event
// into its line, owns the file, appends the lines and rotates at 8 MiB into diag.1.jsonl. The watchdog's "diag-tick" thread records health_payload
// every 10 s. The module's state is process-wide; everything here is safe from any thread, and none of
// it ever fails towards its caller.
#pragma once

#include "platform/ax.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace state {
struct AppState;
}

namespace diag {

using json = nlohmann::json;

inline constexpr std::size_t k_capacity = 8192;
inline constexpr std::uint64_t k_rotate_bytes = 8 * 1024 * 1024;
inline constexpr auto k_flush_limit = std::chrono::seconds(2);
inline constexpr auto k_tick_period = std::chrono::seconds(10);

// True once start() has switched diagnostics on for this run; never set back.
extern std::atomic<bool> ENABLED;
// While true, event() records nothing.
extern std::atomic<bool> PAUSED;
// Whether caret lookups may record the text around the caret of another application.
extern std::atomic<bool> KEYS;
// Events the channel accepted, events dropped because it was full, bytes in the current diag.jsonl.
extern std::atomic<std::uint64_t> EVENTS;
extern std::atomic<std::uint64_t> DROPPED;
extern std::atomic<std::uint64_t> BYTES;

// Decides, once per process, whether diagnostics are on, and if so opens the log and starts the
// writer; later calls return the first outcome.
bool start(std::filesystem::path const& data_dir, std::string const& version);
// Records one event: the payload's fields (an object; anything else counts as empty) plus "kind", "ts"
// and "t". Never waits; does nothing while diagnostics are off or paused.
void event(std::string_view kind, json payload);
// Waits until every event queued before the call is in the file; gives up after 2 s in all, room in a
// full channel included. Must not be called on the writer thread.
void flush();
// Deletes diag.1.jsonl and renames diag.jsonl to it; errors ignored.
void rotate(std::filesystem::path const& data_dir);
// The path of diag.jsonl while diagnostics are on.
std::optional<std::filesystem::path> path();

// {"build","bytes","dropped","enabled","events","keys","path","paused","platform"}.
json status();
// {"os","arch"}: the system and processor the program runs on.
json platform_info();

enum class CaretText { IfKeys, Always };
// The caret record of diagnostics. The text around the caret ("before", "after") belongs to another
// application, so it is kept only while KEYS is on unless the caller asks for it (a probe the user
// started from the diagnostics window); otherwise both are empty.
json caret_json(ax::CaretSnapshot const& caret, CaretText text = CaretText::IfKeys);

// The payload of the "health" tick.
json health_payload(state::AppState const& state);

// The diag_prefs command: while diagnostics are on and the patch is an object, applies its boolean
// "keys" and "paused", writes diag.json and records "prefs". Replies status() in every case.
json apply_prefs(std::filesystem::path const& data_dir, json const& patch);

struct CivilDate {
    std::int64_t year;
    unsigned month; // 1-12
    unsigned day;   // 1-31
};
// Days since 1970-01-01 to the proleptic Gregorian date.
CivilDate civil_from_days(std::uint64_t days);

namespace testing {

// Stops the writer, and returns every static to its start value so that start() may run
// again. Not for the application.
void reset();
// Holds the writer before it takes the next message, as a stuck disk would.
void hold_writer(bool hold);

}

}
