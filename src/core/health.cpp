/*
 * Keeps the health registry, the plain-text health log and the guarded start of worker tasks.
 * Workers update a mutex-guarded map of records by name through beat, ok, fail and count_restart;
 * worker, stale and snapshot read copies of it, and snapshot adds counters taken from the
 * AppState. A failure also writes a "warn" line to the Logger and, when a recorder was given, a
 * diagnostics event. The guarded wrapper turns a fault escaping a worker's coroutine into a panic
 * record, a health failure, a journal error and a log line.
 */
#include "core/health.hpp"

#include "core/audio_queue.hpp"
#include "core/diag.hpp"
#include "core/journal.hpp"
#include "core/state.hpp"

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

// A new record counts as beaten now, with no error and no restarts.
WorkerState fresh(std::string const& name) { return WorkerState { name, std::nullopt, util::now_ms(), 0 }; }

}

Logger::Logger(fs::path path)
    : m_path(std::move(path))
{
    // A log left by an earlier run counts towards rotation from its current size; a missing file
    // counts as 0.
    std::error_code ec;
    auto size = fs::file_size(m_path, ec);
    m_bytes = ec ? 0 : size;
}

void Logger::write(std::string const& level, std::string const& event, json const& fields)
{
    // The enabled lock is held for the whole write, so after one failed open every later writer
    // sees the log disabled; it is always taken before the bytes lock.
    std::lock_guard enabled_lock(m_enabled_mutex);
    if (!m_enabled)
        return;
    std::lock_guard bytes_lock(m_bytes_mutex);
    // Rotation is checked before appending, so the line that crosses 2 MiB still goes into the
    // current file and the next write moves it to "<path>.1". The count is reset even if the
    // rename failed.
    if (m_bytes > k_log_rotate_bytes) {
        fs::path old = m_path;
        old += ".1";
        std::error_code ec;
        fs::remove(old, ec);
        fs::rename(m_path, old, ec);
        m_bytes = 0;
    }
    std::string text;
    // If the fields cannot be dumped, the line is still written with an empty fields part.
    try {
        text = util::dump(fields);
    } catch (...) {
    }
    // For example "12345 warn stt {"error":"x"}".
    std::string line = std::to_string(util::now_ms()) + " " + level + " " + event + " " + text + "\n";
    // The file is opened for each write, so after a rotation the next line goes to a fresh file of
    // the old name.
    int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, util::k_private_file_mode);
    if (fd < 0) {
        m_enabled = false;
        util::say("[log] disabled: cannot write " + util::path_text(m_path) + "\n");
        return;
    }
    ssize_t n = ::write(fd, line.data(), line.size());
    // Only a complete write is counted; a short write adds nothing to the size.
    if (n == ssize_t(line.size()))
        m_bytes += line.size();
    ::close(fd);
}

bool Logger::enabled() const
{
    std::lock_guard lock(m_enabled_mutex);
    return m_enabled;
}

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

// Parsing the ordered text back into json gives the same fields with their keys sorted.
json HealthSnapshot::to_json() const { return json::parse(util::dump(to_ordered_json())); }

Health::Health(fs::path log_path, std::shared_ptr<diag::Recorder> diag)
    : m_log(std::move(log_path))
    , m_diag(std::move(diag))
{
}

void Health::beat(std::string const& worker)
{
    std::lock_guard lock(m_workers_mutex);
    // A beat from an unknown worker registers it.
    auto [it, added] = m_workers.try_emplace(worker, fresh(worker));
    it->second.last_beat_ms = util::now_ms();
}

void Health::ok(std::string const& worker)
{
    std::lock_guard lock(m_workers_mutex);
    // ok never creates a record; a worker that never beat or failed stays absent.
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
    // The error is cut to its first 240 characters before it is stored, logged and recorded.
    std::string stored = util::first_chars(error, k_error_chars);
    it->second.last_beat_ms = util::now_ms();
    it->second.last_error = stored;
    // Both the log write and the diagnostics event run under the worker lock, which matches the
    // lock order and never waits on the recorder.
    m_log.write("warn", worker, json { { "error", stored } });
    if (m_diag)
        m_diag->event("worker_fail", json { { "error", stored }, { "worker", worker } });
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
        // Records are copied under the lock, in the map's name order.
        for (auto const& [name, w] : m_workers)
            s.workers.push_back(w);
    }
    s.audio_mode = state.audio_mode.get();
    s.reconnects = state.reconnects.load();
    s.llm_failures = state.llm_failures.load();
    s.recovered_sessions = state.recovered_sessions.load();
    std::uint64_t dropped = state.audio_queue ? state.audio_queue->dropped() : 0;
    // Each dropped audio item counts as 20 ms, saturating at UINT64_MAX instead of wrapping.
    s.dropped_audio_ms = dropped > UINT64_MAX / 20 ? UINT64_MAX : dropped * 20;
    s.journal_enabled = state.journal && state.journal->writing();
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
        // A line such as "VmRSS:   123456 kB" parses as 123456 (stoull skips the spaces and stops
        // at " kB"), and the shift by 10 gives 120 MiB.
        if (line.rfind("VmRSS:", 0) == 0) {
            try {
                return std::stoull(line.substr(6)) >> 10;
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    // With no VmRSS line, or no readable file, the size is unknown.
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
        // A name that never reported is stale.
        if (it == m_workers.end()) {
            out.push_back(name);
            continue;
        }
        std::uint64_t beat = it->second.last_beat_ms;
        // A now_ms earlier than the beat gives age 0 rather than a wrapped huge age.
        std::uint64_t age = now_ms > beat ? now_ms - beat : 0;
        // The test is strict: an age of exactly 5000 ms is not stale.
        if (age > k_stale_ms)
            out.push_back(name);
    }
    return out;
}

namespace {

runtime::Task<void> guarded(std::shared_ptr<state::AppState> state, std::string name, runtime::Task<void> task)
{
    // The fault is kept past the handler because a coroutine cannot co_await inside a catch block,
    // and the cancellation state is awaited below.
    std::exception_ptr fault;
    try {
        co_await std::move(task);
    } catch (...) {
        fault = std::current_exception();
    }
    if (!fault)
        co_return;
    // A cancelled task is an ordinary end, not a crash, whichever error the cancellation met it with
    // (a channel reports its own); a fault of another kind is still one. A cancelled `||` or `&&` (an
    // operation racing its time limit) ends both of its branches and reports them as one
    // multiple_exceptions holding the fault of the branch that ended first: that one decides.
    bool cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none;
    // Only a system_error met while the task was cancelled, or an operation_aborted, ends quietly;
    // every other fault falls through to be reported.
    try {
        std::rethrow_exception(runtime::first_fault(fault));
    } catch (boost::system::system_error const& e) {
        if (cancelled || e.code() == boost::asio::error::operation_aborted)
            co_return;
    } catch (...) {
    }
    // The panic record is written first; health fail then adds its own "warn" line and diagnostics
    // event before the journal error and the "worker_panic" line.
    journal::record_panic(fault);
    state->health->fail(name, "panic");
    state->journal->log_error(name, "worker panicked");
    state->health->log().write("error", "worker_panic", json { { "worker", name } });
    if (name == "audio" || name == "stt")
        state->listening.store(false, std::memory_order_release);
}

}

runtime::TaskHandle spawn_guarded(std::shared_ptr<state::AppState> state, std::string name, runtime::Task<void> task, Beat beat)
{
    return spawn_guarded_on(runtime::context(), std::move(state), std::move(name), std::move(task), beat);
}

runtime::TaskHandle spawn_guarded_on(boost::asio::io_context& io, std::shared_ptr<state::AppState> state, std::string name, runtime::Task<void> task,
    Beat beat)
{
    // The beat comes before the spawn, so a stale check made before the task first runs still
    // finds the worker registered.
    if (beat == Beat::Yes)
        state->health->beat(name);
    auto handle = runtime::spawn_on(io, guarded(state, std::move(name), std::move(task)));
    state->tasks.add(handle);
    return handle;
}


}
