/*
 * Keeps worker liveness, the rotating text log and the health snapshot, and runs the watchdog that
 * polls them. Workers report through beat, ok, fail and count_restart, which update a per-name
 * WorkerState under one mutex; snapshot copies those states and adds counters read from AppState.
 * Each watchdog thread builds a Watchdog and calls cycle once per k_watchdog_period until quitting
 * is set or tests stop it. A cycle detects wakes and display changes, refreshes and recreates
 * overlays, logs stale workers while listening and periodically emits the "health" event.
 */
#include "health.hpp"

#include "audio.hpp"
#include "audio_queue.hpp"
#include "diag.hpp"
#include "journal.hpp"
#include "overlays.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace health {

namespace fs = std::filesystem;

namespace {

// No error, the current time as the last beat and no restarts, so a worker first seen now is not
// reported stale at once.
WorkerState fresh(std::string const& name) { return WorkerState { name, std::nullopt, util::now_ms(), 0 }; }

}

Logger::Logger(fs::path path)
    : m_path(std::move(path))
{
    // A missing file gives an error code and counts as zero bytes, so rotation starts from an
    // empty log.
    std::error_code ec;
    auto size = fs::file_size(m_path, ec);
    m_bytes = ec ? 0 : size;
}

void Logger::write(std::string const& level, std::string const& event, json const& fields)
{
    // Lock order is the enabled mutex, then the bytes mutex; once disabled, a logger stays
    // disabled for the rest of its life.
    std::lock_guard enabled_lock(m_enabled_mutex);
    if (!m_enabled)
        return;
    std::lock_guard bytes_lock(m_bytes_mutex);
    // Rotation keeps one generation: the old ".1" is removed, the current log becomes ".1" and
    // counting restarts at zero. Errors are ignored, so a failed rename still resets the count and
    // appending continues on the same file.
    if (m_bytes > k_log_rotate_bytes) {
        fs::path old = m_path;
        old += ".1";
        std::error_code ec;
        fs::remove(old, ec);
        fs::rename(m_path, old, ec);
        m_bytes = 0;
    }
    std::string text;
    // Fields that cannot be dumped leave the text empty, so the line is still written with its
    // time, level and event.
    try {
        text = util::dump(fields);
    } catch (...) {
    }
    std::string line = std::to_string(util::now_ms()) + " " + level + " " + event + " " + text + "\n";
    // The file is opened for each line with O_APPEND, so the log picks up a rotation made here or
    // a file removed from outside.
    int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    // One failed open turns logging off for good and prints a single notice, instead of one per
    // later line.
    if (fd < 0) {
        m_enabled = false;
        std::string message = "[log] disabled: cannot write " + util::path_text(m_path) + "\n";
        std::fputs(message.c_str(), stderr);
        return;
    }
    ssize_t n = ::write(fd, line.data(), line.size());
    // Only a complete write counts toward the rotation size; a short write adds nothing.
    if (n == ssize_t(line.size()))
        m_bytes += line.size();
    ::close(fd);
}

bool Logger::enabled() const
{
    std::lock_guard lock(m_enabled_mutex);
    return m_enabled;
}

// Keys are set in a fixed order so the emitted object keeps it; missing optional values become
// null instead of being left out.
util::ordered_json HealthSnapshot::to_ordered_json() const
{
    util::ordered_json list = util::ordered_json::array();
    for (auto const& w : workers) {
        util::ordered_json o;
        o["name"] = w.name;
        o["lastBeatMs"] = w.last_beat_ms;
        o["restarts"] = w.restarts;
        o["lastError"] = w.last_error ? util::ordered_json(*w.last_error) : util::ordered_json(nullptr);
        list.push_back(std::move(o));
    }
    util::ordered_json o;
    o["workers"] = std::move(list);
    o["reconnects"] = reconnects;
    o["droppedAudioMs"] = dropped_audio_ms;
    o["llmFailures"] = llm_failures;
    o["recoveredSessions"] = recovered_sessions;
    o["journalEnabled"] = journal_enabled;
    o["rssMb"] = rss_mb ? util::ordered_json(*rss_mb) : util::ordered_json(nullptr);
    o["audioMode"] = audio_mode;
    o["sttMode"] = stt_mode;
    return o;
}

// The ordered form is dumped and parsed again to get a plain json with the same content.
json HealthSnapshot::to_json() const { return json::parse(util::dump(to_ordered_json())); }

Health::Health(fs::path log_path)
    : m_log(std::move(log_path))
{
}

void Health::beat(std::string const& worker)
{
    std::lock_guard lock(m_workers_mutex);
    // A beat from an unknown worker registers it; its error, if any, is left as it is.
    auto [it, added] = m_workers.try_emplace(worker, fresh(worker));
    it->second.last_beat_ms = util::now_ms();
}

void Health::ok(std::string const& worker)
{
    std::lock_guard lock(m_workers_mutex);
    // Unlike beat and fail, ok ignores a worker not yet registered, so it cannot create one.
    auto it = m_workers.find(worker);
    if (it == m_workers.end())
        return;
    it->second.last_beat_ms = util::now_ms();
    it->second.last_error.reset();
}

void Health::fail(std::string const& worker, std::string const& error)
{
    std::lock_guard lock(m_workers_mutex);
    auto [it, added] = m_workers.try_emplace(worker, fresh(worker));
    // The error is cut to k_error_chars before it is stored, logged and sent as a diag event, so
    // all three carry the same text.
    std::string stored = util::first_chars(error, k_error_chars);
    it->second.last_beat_ms = util::now_ms();
    it->second.last_error = stored;
    // The log write and the diag event run while the workers mutex is still held.
    m_log.write("warn", worker, json { { "error", stored } });
    diag::event("worker_fail", json { { "error", stored }, { "worker", worker } });
}

std::optional<WorkerState> Health::worker(std::string const& name) const
{
    std::lock_guard lock(m_workers_mutex);
    auto it = m_workers.find(name);
    if (it == m_workers.end())
        return std::nullopt;
    return it->second;
}

HealthSnapshot Health::snapshot(state::AppState const& state) const
{
    HealthSnapshot s;
    {
        std::lock_guard lock(m_workers_mutex);
        for (auto const& [name, w] : m_workers)
            s.workers.push_back(w);
    }
    s.audio_mode = state.audio_mode.get();
    s.reconnects = state.reconnects.load();
    s.llm_failures = state.llm_failures.load();
    s.recovered_sessions = state.recovered_sessions.load();
    std::uint64_t dropped = state.audio_queue ? state.audio_queue->dropped() : 0;
    // The dropped count is multiplied by 20 and saturates instead of wrapping; for example 3
    // dropped gives 60, and any count above UINT64_MAX / 20 gives UINT64_MAX.
    s.dropped_audio_ms = dropped > UINT64_MAX / 20 ? UINT64_MAX : dropped * 20;
    s.journal_enabled = state.journal && state.journal->enabled();
    s.rss_mb = read_rss_mb();
    s.stt_mode = state.config.proxy_base ? "proxy" : "mock";
    return s;
}

std::optional<std::uint64_t> read_rss_mb()
{
    // Linux keeps the resident size in /proc; no child process is needed to learn it.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // VmRSS is given in kB; stoull skips the spaces after the colon and stops at " kB".
        // Shifting by 10 divides by 1024, so "VmRSS:   204800 kB" gives 200.
        if (line.rfind("VmRSS:", 0) == 0) {
            try {
                return std::stoull(line.substr(6)) >> 10;
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    // No readable file or no VmRSS line both give nullopt.
    return std::nullopt;
}

void Health::count_restart(std::string const& worker)
{
    std::lock_guard lock(m_workers_mutex);
    auto it = m_workers.find(worker);
    if (it == m_workers.end())
        return;
    it->second.restarts += 1;
    it->second.last_beat_ms = util::now_ms();
}

std::vector<std::string> Health::stale(std::vector<std::string> const& names, std::uint64_t now_ms) const
{
    std::vector<std::string> out;
    std::lock_guard lock(m_workers_mutex);
    for (auto const& name : names) {
        auto it = m_workers.find(name);
        // A name that never beat or failed is reported as stale.
        if (it == m_workers.end()) {
            out.push_back(name);
            continue;
        }
        std::uint64_t beat = it->second.last_beat_ms;
        // A wall clock that went backwards gives age zero instead of wrapping to a huge age.
        std::uint64_t age = now_ms > beat ? now_ms - beat : 0;
        if (age > Watchdog::k_stale_ms)
            out.push_back(name);
    }
    return out;
}

// The watchdog

namespace {

// Until the wisp module owns its hide, the watchdog hides the wisp's window and forgets what it
// showed, which is what a wake or a display change needs.
void hide_wisp_window(shell::Shell& app, state::AppState& state)
{
    state.wisp.with([](wisp::WispState& w) {
        w.visible = false;
        w.suggestion.clear();
        w.typed.clear();
        w.hint.reset();
    });
    overlays::clear_hover(app, "wisp");
    if (auto w = app.window("wisp"))
        (void)w->hide();
}

runtime::Task<void> restart_live(shell::Shell& app, std::shared_ptr<state::AppState> state, std::string mode)
{
    // The capture code reports its own failures; the result is not wanted here.
    (void)co_await audio::start_live(app, std::move(state), std::move(mode));
}

}

Watchdog::Watchdog(shell::Shell& app, std::shared_ptr<state::AppState> state, std::uint64_t start_wall_ms, Instant start_mono, Hooks hooks)
    : m_app(app)
    , m_state(std::move(state))
    , m_hooks(std::move(hooks))
    , m_last_wall_ms(start_wall_ms)
    , m_last_refresh(start_mono)
{
    // Default hooks capture the shell by reference and share the state, so the shell must outlive
    // the watchdog; tests can pass their own hooks.
    if (!m_hooks.restart_capture) {
        m_hooks.restart_capture = [&app = m_app, state = m_state](std::string const& mode) {
            runtime::spawn(restart_live(app, state, mode));
        };
    }
    if (!m_hooks.hide_wisp)
        m_hooks.hide_wisp = [&app = m_app, state = m_state] { hide_wisp_window(app, *state); };
}

void Watchdog::on_wake()
{
    auto& health = *m_state->health;
    health.log().write("info", "wake_detected", json::object());
    m_state->journal->event("wake", json::object(), true);
    overlays::apply_all(m_app);
    m_hooks.hide_wisp();
    std::string mode = m_state->audio_mode.get();
    // Capture restarts only while listening in one of the three capture modes, using the mode
    // currently in effect.
    if (m_state->listening.load() && (mode == "mix" || mode == "mic" || mode == "system"))
        m_hooks.restart_capture(mode);
}

void Watchdog::check_display()
{
    auto monitor = m_app.primary_monitor();
    if (!monitor)
        return;
    double scale = monitor->scale_factor;
    // A negative width is clamped to zero before the comparison.
    auto width = std::uint32_t(std::max(monitor->size.width, 0));
    bool changed = std::abs(scale - m_last_scale) > k_scale_epsilon || width != m_last_width;
    // A change is acted on only once a positive scale has been stored, so the first reading just
    // sets the baseline. With no monitor nothing is updated, and the next reading is compared with
    // the last one seen.
    if (changed && m_last_scale > 0) {
        json fields { { "scale", scale }, { "width", width } };
        m_state->health->log().write("info", "display_changed", fields);
        m_state->journal->event("display_change", fields);
        m_hooks.hide_wisp();
        if (auto answer = m_app.window("answer"))
            overlays::position_answer(m_app, answer);
    }
    m_last_scale = scale;
    m_last_width = width;
}

void Watchdog::recreate_missing()
{
    auto& health = *m_state->health;
    for (std::string label : { "answer", "wisp" }) {
        if (m_app.window(label))
            continue;
        health.fail("overlay", label + " window missing; recreating");
        m_state->journal->event("overlay_recreate", json { { "label", label } });
        // fail has already registered "overlay", so count_restart finds it; a restart is counted
        // only when recreation succeeds.
        if (overlays::recreate(m_app, label)) {
            health.count_restart("overlay");
            health.log().write("info", "overlay_recreated", json { { "label", label } });
        }
    }
}

void Watchdog::cycle(std::uint64_t now_ms, Instant now_mono)
{
    auto& health = *m_state->health;
    // The gap is measured on the wall clock between cycles: a gap far longer than the period means
    // the machine slept, and a clock that went backwards counts as no gap.
    std::uint64_t gap = now_ms > m_last_wall_ms ? now_ms - m_last_wall_ms : 0;
    if (gap > k_wake_gap_ms)
        on_wake();

    check_display();

    // Steady time paces the refresh, so wall-clock jumps do not force or delay it.
    if (now_mono - m_last_refresh >= k_refresh_every) {
        m_last_refresh = now_mono;
        overlays::apply_all(m_app);
        health.ok("overlay");
    }

    recreate_missing();
    health.beat("overlay");

    if (m_state->listening.load()) {
        for (auto const& name : health.stale({ "audio", "stt" }, now_ms))
            health.log().write("warn", "worker_stale", json { { "worker", name } });
    }

    // The first cycle always emits, because no time has been stored yet.
    if (!m_last_health || now_mono - *m_last_health >= k_health_every) {
        m_last_health = now_mono;
        util::emit(m_app, "health", health.snapshot(*m_state).to_ordered_json());
    }

    // Stored last, so the next cycle measures its gap from this one.
    m_last_wall_ms = now_ms;
}

namespace {

// The watchdog threads are detached; only tests stop them early, and wait here until they are gone.
struct Dogs {
    // stop asks every thread to end; running counts live threads so stop_watchdogs can wait for
    // all of them.
    std::mutex mutex;
    std::condition_variable cv;
    bool stop { false };
    int running { 0 };
};
Dogs g_dogs;

}

void start_watchdog(shell::Shell& app, std::shared_ptr<state::AppState> state)
{
    std::uint64_t wall = util::now_ms();
    auto mono = std::chrono::steady_clock::now();
    // The mutex is held until running is raised, so a new thread that ends at once cannot lower
    // the count before it is raised.
    std::lock_guard lock(g_dogs.mutex);
    try {
        std::thread([&app, state = std::move(state), wall, mono] {
            // The destructor lowers the count and wakes waiters on every way out of the thread
            // body.
            struct Ended {
                ~Ended()
                {
                    std::lock_guard lock(g_dogs.mutex);
                    g_dogs.running -= 1;
                    g_dogs.cv.notify_all();
                }
            } ended;
            Watchdog dog(app, state, wall, mono);
            while (true) {
                {
                    std::unique_lock lock(g_dogs.mutex);
                    if (g_dogs.cv.wait_for(lock, k_watchdog_period, [] { return g_dogs.stop; }))
                        return;
                }
                // Checked after each wait, so quitting ends the thread within one period without a
                // further cycle.
                if (state->quitting.load())
                    return;
                dog.cycle(util::now_ms(), std::chrono::steady_clock::now());
            }
        }).detach();
        g_dogs.running += 1;
    } catch (std::system_error const&) {
        util::panic("failed to spawn thread");
    }
}

namespace testing {

void stop_watchdogs()
{
    std::unique_lock lock(g_dogs.mutex);
    g_dogs.stop = true;
    g_dogs.cv.notify_all();
    g_dogs.cv.wait(lock, [] { return g_dogs.running == 0; });
    // Clearing stop again lets watchdogs started afterwards run normally.
    g_dogs.stop = false;
}

}

}
