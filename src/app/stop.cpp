#include "app/stop.hpp"

#include "ax/worker.hpp"

#include "core/health.hpp"
#include "core/journal.hpp"
#include "listening/audio.hpp"
#include "overlays/overlays.hpp"
#include "sessions/sessions.hpp"
#include "shell/shell.hpp"
#include "base/util.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace stop {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view k_question_marker = "\"kind\":\"question\"";

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

std::vector<std::string> transcript_texts(state::AppState& state)
{
    return state.transcript.with([](std::vector<state::TranscriptLine> const& lines) {
        std::vector<std::string> out;
        out.reserve(lines.size());
        for (auto const& l : lines)
            out.push_back(l.text);
        return out;
    });
}

json last_session(state::AppState& state)
{
    auto dir = state.last_session_dir.get();
    return dir ? json(util::path_text(*dir)) : json(nullptr);
}

// What both reports share.
json common(shell::Shell& app, state::AppState& state, std::vector<std::string> transcript)
{
    return json {
        { "ok", true },
        { "overlay", overlays::info(app, state) },
        { "status", json(state.status_snapshot().to_json()) },
        { "health", state.health->snapshot(state).to_json() },
        // The last known state: a stop never waits on a bus that may not answer.
        { "axTrusted", ax::last_trust() },
        { "journalPath", util::path_text(state.journal->path()) },
        { "journalEnabled", state.journal->enabled() },
        { "recoveredSessions", state.recovered_sessions.load() },
        { "transcript", std::move(transcript) },
        { "lastSession", last_session(state) },
    };
}

json caret_object(ax::CaretSnapshot const& c)
{
    return json {
        { "ok", c.ok },
        { "x", finite_or_null(c.x) },
        { "y", finite_or_null(c.y) },
        { "height", finite_or_null(c.height) },
        { "fontSize", finite_or_null(c.font_size) },
        { "app", c.app },
        { "bundleId", c.bundle_id },
        { "role", c.role },
        { "language", c.language },
        { "textLen", c.text_len },
        { "caretLoc", c.caret_loc },
        { "reason", c.reason ? json(*c.reason) : json(nullptr) },
        { "focusedAppPid", c.focused_app_pid },
        { "focusedAppError", c.focused_app_error },
        { "frontmostBundle", c.frontmost_bundle },
        { "debugAttrs", c.debug_attrs },
    };
}

void finish(shell::Shell& app, state::AppState& state, json const& report, std::string const& reason)
{
    write_report(state.config.data_dir, report);
    state.journal->mark_clean(reason);
    state.quitting = true;
    app.exit(0);
}

}

void on_signal(shell::Shell& app, state::AppState& state)
{
    // A running interview keeps its transcript and questions; the debrief would wait on the network.
    // The terminal the stop came from is told where they are, or, when they cannot be saved now (a
    // full disk, a file size limit), why not and where its lines are.
    if (auto saved = sessions::save_on_exit(app, state); !saved)
        util::say("[lumenfold] " + saved.error().message + "\n");
    else if (*saved)
        util::say("[lumenfold] the interview session is saved in " + util::path_text(**saved) + "\n");
    finish(app, state, signal_report(app, state), "signal");
}

struct SignalTask::Signals {
    explicit Signals(asio::io_context& context)
        : set(context)
    {
    }
    asio::signal_set set;
};

namespace {

// Whoever started the process with hang-ups ignored (`nohup`) wants it to outlive its terminal.
bool ignored(int sig)
{
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Whether a stop signal has reached the process since its registration. Noted by the signal handler
// itself, ahead of the handler the registration installed, so that it is known at once, not only once
// the runtime has handed the signal to the signal task. A terminal's Ctrl+C reaches the pages'
// processes in the same instant as this one, and the end of a page's process reaches the main thread
// only once that process has torn itself down and its connection has closed; by then the signal is
// either still pending for the process (the taking thread has not run yet, on a busy machine) or noted
// here. A signal handler has no data of its own, hence values for the whole process.
std::atomic<bool> g_stop_signal_arrived { false };
std::array<std::atomic<void (*)(int)>, NSIG> g_registered_handlers {};

void note_stop_signal(int sig)
{
    g_stop_signal_arrived.store(true);
    if (sig > 0 && sig < NSIG) {
        if (auto* registered = g_registered_handlers[std::size_t(sig)].load())
            registered(sig);
    }
}

// Puts the note in front of the handler the registration installed for the signal.
void note_before_registered(int sig)
{
    struct sigaction registered {};
    if (::sigaction(sig, nullptr, &registered) != 0 || (registered.sa_flags & SA_SIGINFO) || registered.sa_handler == SIG_DFL
        || registered.sa_handler == SIG_IGN || registered.sa_handler == &note_stop_signal)
        return;
    g_registered_handlers[std::size_t(sig)].store(registered.sa_handler);
    struct sigaction noted = registered;
    noted.sa_handler = &note_stop_signal;
    (void)::sigaction(sig, &noted, nullptr);
}

sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_stop_signals)
        sigaddset(&set, sig);
    return set;
}

runtime::Task<void> wait_for_signal(shell::Shell& app, state::SharedState state, std::shared_ptr<SignalTask::Signals> signals)
{
    auto [ec, number] = co_await signals->set.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return;
    // The sentence still being recognised: the relay is asked for it, briefly.
    co_await audio::flush_for_exit(state, audio::k_exit_flush);
    on_signal(app, *state);
}

}

bool stop_signal_arrived()
{
    if (g_stop_signal_arrived.load())
        return true;
    // Pending for the process: sent, and not yet taken by the thread that takes them.
    sigset_t pending;
    if (::sigpending(&pending) != 0)
        return false;
    return std::any_of(std::begin(k_stop_signals), std::end(k_stop_signals), [&](int sig) { return sigismember(&pending, sig) == 1; });
}

void block_stop_signals()
{
    sigset_t set = stop_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalTask::~SignalTask() { cancel(); }

void SignalTask::listen()
{
    std::lock_guard lock(m_mutex);
    if (m_signals)
        return;
    auto signals = std::make_shared<Signals>(runtime::context());
    boost::system::error_code ec;
    for (int sig : k_stop_signals) {
        if (!ec && !(sig == SIGHUP && ignored(sig)))
            signals->set.add(sig, ec);
    }
    sigset_t set = stop_signal_set();
    if (ec) {
        // The signals keep their default action rather than stay blocked for good.
        signals->set.clear(ec);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    m_signals = std::move(signals);
    g_stop_signal_arrived = false;
    for (int sig : k_stop_signals)
        note_before_registered(sig);
    // From here the signals reach the registration (the set keeps one that finds no waiter), through
    // the one thread that takes them. It starts with them blocked, as every thread here does.
    m_taker_ends = false;
    try {
        m_taker = std::thread([this, set] {
            ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            std::unique_lock lock(m_mutex);
            m_taker_cv.wait(lock, [this] { return m_taker_ends; });
            ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        });
        ::pthread_setname_np(m_taker.native_handle(), "stop-signals");
    } catch (std::system_error const&) {
        // No room for a thread: the calling thread takes them, as the start goes on all the same.
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void SignalTask::end_taker()
{
    std::thread taker;
    {
        std::lock_guard lock(m_mutex);
        m_taker_ends = true;
        taker.swap(m_taker);
    }
    m_taker_cv.notify_all();
    if (taker.joinable())
        taker.join();
}

void SignalTask::start(shell::Shell& app, state::SharedState state)
{
    listen();
    std::lock_guard lock(m_mutex);
    if (!m_signals || m_task.valid())
        return;
    m_task = runtime::spawn(wait_for_signal(app, std::move(state), m_signals));
}

void SignalTask::cancel()
{
    // First, so that no signal meets the default action the clearing below gives back.
    end_taker();
    std::shared_ptr<Signals> signals;
    runtime::TaskHandle task;
    {
        std::lock_guard lock(m_mutex);
        signals.swap(m_signals);
        task = std::exchange(m_task, {});
    }
    if (!signals)
        return;
    std::promise<void> done;
    asio::post(runtime::context(), [&] {
        boost::system::error_code ec;
        signals->set.cancel(ec);
        signals->set.clear(ec);
        done.set_value();
    });
    done.get_future().wait();
    // A task that had not yet begun its wait missed that cancel; the abort goes through the task's
    // own strand, behind its first step, so it reaches the wait either way.
    task.abort();
    // The task holds the application state until it has ended.
    task.wait_for(std::chrono::seconds(5));
}

void run_selfcheck(shell::Shell& app, state::SharedState state, bool hotkey_conflict, std::function<bool(std::chrono::milliseconds)> const& pause)
{
    if (pause(selfcheck_delay(util::env_text("LUMENFOLD_SELFCHECK_DELAY_MS"))))
        return;
    auto transcript = transcript_texts(*state);
    auto wisp = state->wisp.get();
    auto caret = ax::caret_snapshot(false);
    // The session ends before the report, so the report names its folder; how the finish went is in
    // its own events and records.
    try {
        runtime::block_on(sessions::finish(app, state));
    } catch (...) {
    }
    json report = selfcheck_report(app, *state, hotkey_conflict, std::move(transcript), wisp, caret);
    finish(app, *state, report, "selfcheck");
}

std::chrono::milliseconds selfcheck_delay(std::optional<std::string> const& text)
{
    if (!text)
        return k_default_selfcheck_delay;
    auto value = util::parse_plus_digits(*text);
    if (!value)
        return k_default_selfcheck_delay;
    // A delay beyond what the clock can hold is as good as forever.
    constexpr std::uint64_t most = std::uint64_t(std::chrono::milliseconds::max().count());
    return std::chrono::milliseconds(std::int64_t(std::min(*value, most)));
}

std::uint64_t count_question_lines(std::string_view text)
{
    std::uint64_t n = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.find(k_question_marker) != std::string_view::npos)
            ++n;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return n;
}

json signal_report(shell::Shell& app, state::AppState& state)
{
    auto transcript = transcript_texts(state);
    std::uint64_t questions = 0;
    if (auto text = util::read_file(state.journal->path()))
        questions = count_question_lines(*text);
    json report = common(app, state, std::move(transcript));
    report["shutdown"] = true;
    report["questionEvents"] = questions;
    report["metrics"] = json(state.metrics_snapshot().to_json());
    report["windowCount"] = app.windows().size();
    report["wisp"] = state.wisp.with([](wisp::WispState const& w) { return json { { "visible", w.visible }, { "suggestion", w.suggestion } }; });
    return report;
}

json selfcheck_report(shell::Shell& app, state::AppState& state, bool hotkey_conflict, std::vector<std::string> transcript,
    wisp::WispState const& wisp, ax::CaretSnapshot const& caret)
{
    json report = common(app, state, std::move(transcript));
    report["wisp"] = json {
        { "visible", wisp.visible },
        { "suggestion", wisp.suggestion },
        { "gen", wisp.gen },
        { "hint", wisp.hint ? json(*wisp.hint) : json(nullptr) },
        { "typed", wisp.typed },
    };
    report["metrics"] = json(state.metrics_snapshot().to_json());
    report["windowCount"] = app.windows().size();
    report["caret"] = caret_object(caret);
    report["hotkeyConflictDetected"] = hotkey_conflict;
    return report;
}

void write_report(fs::path const& data_dir, json const& report)
{
    std::string text;
    try {
        text = util::dump_pretty(report);
    } catch (...) {
        return;
    }
    (void)util::write_file_replacing(data_dir / "selfcheck.json", text);
}

}
