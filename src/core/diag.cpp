#include "core/diag.hpp"

#include "core/health.hpp"
#include "core/journal.hpp"
#include "core/state.hpp"
#include "base/util.hpp"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace diag {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto k_writer_wait = std::chrono::milliseconds(400);
// How long the writer naps, unannounced, before it sleeps until woken; see Channel::receive_for.
constexpr auto k_writer_nap = std::chrono::milliseconds(10);
constexpr std::size_t k_title_chars = 80;
constexpr std::size_t k_before_chars = 60;
constexpr std::size_t k_after_chars = 30;
// Diagnostics may hold text typed into other applications: the files are the user's alone.
constexpr mode_t k_private_mode = 0600;

using Ack = std::shared_ptr<std::promise<void>>;
// One recorded event as the recording thread hands it over: the caller's payload and the three fields
// stamped at the call. The writer makes the line, so serializing (the bulk of an event's cost) and
// freeing the payload never happen on the recording thread.
struct Pending {
    json payload;
    std::string kind;
    std::uint64_t ts;
    std::uint64_t t;
};
using Msg = std::variant<Pending, Ack>;

// The line of one event: compact, keys sorted, the stamped fields replacing any of the same names.
// Empty when serializing fails.
std::string event_line(Pending& event)
{
    json& payload = event.payload;
    if (!payload.is_object())
        payload = json::object();
    payload["kind"] = event.kind;
    payload["ts"] = event.ts;
    payload["t"] = event.t;
    try {
        return payload.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return {};
    }
}

std::int64_t mono_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int open_log(fs::path const& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, k_private_mode); }

// Writes a small file next to the target and renames it over, created private to the user.
void write_private(fs::path const& target, std::string const& text)
{
    fs::path tmp = target;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, k_private_mode);
    if (fd < 0)
        return;
    bool ok = util::write_all(fd, text);
    if (::close(fd) != 0)
        ok = false;
    if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0)
        ::unlink(tmp.c_str());
}

bool wanted(fs::path const& data_dir)
{
    if (util::env_switch("LUMENFOLD_DIAG"))
        return true;
    std::error_code ec;
    return fs::is_regular_file(data_dir / "diag.on", ec);
}

json rounded(double v)
{
    if (!std::isfinite(v))
        return nullptr;
    // std::round takes halves away from zero; the value stays a float so it prints as 512.0.
    return std::round(v);
}

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}

namespace detail {

// The bounded channel between every recording thread and the writer. A mutex guards a deque; the
// recorder holds it only to push one event, and wakes the writer only when the writer has announced a
// long sleep.
class Channel {
public:
    enum class Offer { Accepted, Full, Closed };

    Offer try_send(Msg msg)
    {
        std::unique_lock lock(m_mutex);
        if (m_closed)
            return Offer::Closed;
        if (m_queue.size() >= k_capacity)
            return Offer::Full;
        m_queue.push_back(std::move(msg));
        bool wake = m_receiver_waiting;
        lock.unlock();
        if (wake)
            m_ready.notify_one();
        return Offer::Accepted;
    }

    // Waits for room until the deadline; false when closed or out of time.
    bool send_until(Msg msg, Clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        if (!m_room.wait_until(lock, deadline, [&] { return m_closed || m_queue.size() < k_capacity; }))
            return false;
        if (m_closed)
            return false;
        m_queue.push_back(std::move(msg));
        lock.unlock();
        // A flush is rare and waited for: it wakes the writer even from a nap.
        m_ready.notify_one();
        return true;
    }

    // The next message, waiting at most `limit`; nullopt on a time-out, or when closed and empty.
    // While events keep coming the writer only naps between them, unannounced, so recorders push
    // without the system call of a wake-up; after a quiet nap it announces a sleep that the next
    // recorder ends. Lines thus reach the file at most one nap late, and recording stays cheap.
    std::optional<Msg> receive_for(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        auto ready = [&] { return (!m_queue.empty() && !m_held) || m_closed; };
        auto nap = std::min<std::chrono::milliseconds>(limit, k_writer_nap);
        bool got = m_ready.wait_for(lock, nap, ready);
        if (!got && limit > nap) {
            m_receiver_waiting = true;
            got = m_ready.wait_for(lock, limit - nap, ready);
            m_receiver_waiting = false;
        }
        if (!got || m_queue.empty() || m_held)
            return std::nullopt;
        Msg msg = std::move(m_queue.front());
        m_queue.pop_front();
        bool was_full = m_queue.size() + 1 >= k_capacity;
        lock.unlock();
        if (was_full)
            m_room.notify_all();
        return msg;
    }

    bool closed_and_empty() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed && (m_queue.empty() || m_held);
    }

    void close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_ready.notify_all();
        m_room.notify_all();
    }

    void hold(bool on)
    {
        {
            std::lock_guard lock(m_mutex);
            m_held = on;
        }
        m_ready.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_room;
    std::deque<Msg> m_queue;
    bool m_receiver_waiting { false };
    bool m_closed { false };
    bool m_held { false };
};

}

using detail::Channel;

Recorder::Recorder()
    : m_channel(std::make_unique<Channel>())
{
}

Recorder::~Recorder() { stop(); }

void Recorder::read_prefs(fs::path const& data_dir)
{
    auto text = util::read_small_file(data_dir / "diag.json");
    if (!text)
        util::say("[diag] " + text.error().message + "; the preferences are ignored\n");
    if (!text || !*text)
        return;
    json prefs = json::parse(**text, nullptr, false);
    if (!prefs.is_object())
        return;
    if (auto it = prefs.find("keys"); it != prefs.end() && it->is_boolean())
        m_keys = it->get<bool>();
    if (auto it = prefs.find("paused"); it != prefs.end() && it->is_boolean())
        m_paused = it->get<bool>();
}

// The writer: owns the file and the byte count.
void Recorder::write_lines(fs::path data_dir, int fd, std::uint64_t bytes)
{
    Channel* rx = m_channel.get();
    fs::path log = data_dir / "diag.jsonl";
    while (true) {
        auto msg = rx->receive_for(k_writer_wait);
        if (!msg) {
            if (rx->closed_and_empty())
                break;
            continue;
        }
        if (auto* ack = std::get_if<Ack>(&*msg)) {
            (*ack)->set_value();
            continue;
        }
        std::string line = event_line(std::get<Pending>(*msg));
        // Only running out of memory gets here: the replace handler makes any payload serializable.
        if (line.empty())
            continue;
        if (fd >= 0) {
            line += '\n';
            if (util::write_all(fd, line)) {
                bytes += line.size();
                m_bytes = bytes;
            } else {
                // After a write error every later line of the run is dropped; the count stops, so
                // no rotation reopens the file.
                ::close(fd);
                fd = -1;
            }
        }
        if (bytes > k_rotate_bytes) {
            if (fd >= 0)
                ::close(fd);
            rotate(data_dir);
            fd = open_log(log);
            bytes = 0;
            m_bytes = 0;
        }
    }
    if (fd >= 0)
        ::close(fd);
}

std::uint64_t Recorder::since_start_ms() const
{
    std::int64_t start = m_start_ns.load(std::memory_order_relaxed);
    if (start == 0)
        return 0;
    std::int64_t d = mono_ns() - start;
    return d > 0 ? std::uint64_t(d / 1'000'000) : 0;
}

bool Recorder::start(fs::path const& data_dir, std::string const& version)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_started)
            return m_outcome;
        m_started = true;
        if (!wanted(data_dir))
            return false;

        std::error_code ec;
        fs::create_directories(data_dir, ec);
        read_prefs(data_dir);

        fs::path log = data_dir / "diag.jsonl";
        if (auto size = fs::file_size(log, ec); !ec && size > k_rotate_bytes)
            rotate(data_dir);
        int fd = open_log(log);
        std::uint64_t bytes = 0;
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0)
                bytes = std::uint64_t(st.st_size);
        }
        m_bytes = bytes;

        m_channel->hold(m_hold_writer);
        try {
            m_writer = std::thread([this, data_dir, fd, bytes] { write_lines(data_dir, fd, bytes); });
            // Named from here, so that the name is there as soon as the thread is.
            ::pthread_setname_np(m_writer.native_handle(), "diag-writer");
        } catch (std::system_error const&) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        m_start_ns = mono_ns();
        m_path = log;
        m_enabled.store(true, std::memory_order_release);
        m_outcome = true;
    }
    event("init", json { { "diagFeature", false }, { "platform", platform_info() }, { "profile", "release" }, { "version", version } });
    return true;
}

void Recorder::event(std::string_view kind, json payload)
{
    if (!m_enabled.load(std::memory_order_acquire) || m_paused.load(std::memory_order_relaxed))
        return;
    // The payload moves into the channel untouched; the writer turns it into the line.
    switch (m_channel->try_send(Pending { std::move(payload), std::string(kind), util::now_ms(), since_start_ms() })) {
    case Channel::Offer::Accepted:
        m_events.fetch_add(1, std::memory_order_relaxed);
        break;
    case Channel::Offer::Full:
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        break;
    case Channel::Offer::Closed:
        break;
    }
}

void Recorder::flush()
{
    if (!m_enabled.load(std::memory_order_acquire))
        return;
    // One limit for the whole flush: an export or upload waiting here must not hang behind a full
    // channel and a stuck writer.
    auto deadline = Clock::now() + k_flush_limit;
    auto ack = std::make_shared<std::promise<void>>();
    auto done = ack->get_future();
    if (!m_channel->send_until(Msg(std::move(ack)), deadline))
        return;
    (void)done.wait_until(deadline);
}

void Recorder::stop()
{
    m_enabled = false;
    m_channel->hold(false);
    m_channel->close();
    std::thread writer;
    {
        std::lock_guard lock(m_mutex);
        writer = std::move(m_writer);
        m_path.reset();
    }
    if (writer.joinable())
        writer.join();
}

std::optional<fs::path> Recorder::path() const
{
    std::lock_guard lock(m_mutex);
    return m_path;
}

json Recorder::status() const
{
    auto p = path();
    return json {
        { "build", "normal" },
        { "bytes", bytes() },
        { "dropped", dropped() },
        { "enabled", enabled() },
        { "events", events() },
        { "keys", keys() },
        { "path", p ? json(util::path_text(*p)) : json(nullptr) },
        { "paused", paused() },
        { "platform", platform_info()["os"] },
    };
}

json Recorder::apply_prefs(fs::path const& data_dir, json const& patch)
{
    if (enabled() && patch.is_object()) {
        if (auto it = patch.find("keys"); it != patch.end() && it->is_boolean())
            set_keys(it->get<bool>());
        if (auto it = patch.find("paused"); it != patch.end() && it->is_boolean())
            set_paused(it->get<bool>());
        util::ordered_json prefs;
        prefs["keys"] = keys();
        prefs["paused"] = paused();
        write_private(data_dir / "diag.json", util::dump_pretty(prefs));
        event("prefs", json { { "keys", keys() }, { "paused", paused() } });
    }
    return status();
}

json Recorder::caret_json(ax::CaretSnapshot const& c, CaretText text) const
{
    bool with_text = text == CaretText::Always || keys();
    return json {
        { "ok", c.ok },
        { "reason", c.reason ? json(*c.reason) : json(nullptr) },
        { "role", c.role },
        { "app", c.app },
        { "title", util::truncate_chars(c.window_title, k_title_chars) },
        { "x", rounded(c.x) },
        { "y", rounded(c.y) },
        { "w", rounded(c.width) },
        { "h", rounded(c.height) },
        { "font", finite_or_null(c.font_size) },
        { "textLen", c.text_len },
        { "caret", c.caret_loc },
        { "before", with_text ? util::last_chars(c.context_before, k_before_chars) : std::string() },
        { "after", with_text ? util::first_chars(c.context_after, k_after_chars) : std::string() },
        { "profile", c.profile ? json(c.profile->key) : json(nullptr) },
        { "language", c.language },
    };
}

void Recorder::hold_writer(bool hold)
{
    std::lock_guard lock(m_mutex);
    m_hold_writer = hold;
    m_channel->hold(hold);
}

void event(state::AppState const& state, std::string_view kind, json payload)
{
    if (state.diag)
        state.diag->event(kind, std::move(payload));
}

std::shared_ptr<Recorder> recorder(state::AppState const& state) { return state.diag ? state.diag : std::make_shared<Recorder>(); }

void rotate(fs::path const& data_dir)
{
    std::error_code ec;
    fs::remove(data_dir / "diag.1.jsonl", ec);
    fs::rename(data_dir / "diag.jsonl", data_dir / "diag.1.jsonl", ec);
}

json platform_info()
{
    struct utsname u {};
    std::string os = "linux";
    std::string arch = "unknown";
    if (::uname(&u) == 0) {
        os = util::ascii_lower(util::trim(u.sysname));
        arch = u.machine;
    }
    return json { { "arch", arch }, { "os", os } };
}

json health_payload(state::AppState const& state)
{
    json wisp = state.wisp.with([](wisp::WispState const& w) {
        return json {
            { "visible", w.visible },
            { "app", w.app },
            { "suggestionLen", util::char_count(w.suggestion) },
            { "typedLen", util::char_count(w.typed) },
            { "axAnchored", w.ax_anchored },
            { "hint", w.hint ? json(*w.hint) : json(nullptr) },
        };
    });
    json health = state.health ? state.health->snapshot(state).to_json() : json(nullptr);
    return json {
        { "health", std::move(health) },
        { "wisp", std::move(wisp) },
        { "listening", state.listening.load() },
        { "audioMode", state.audio_mode.get() },
        { "journalEnabled", state.journal && state.journal->enabled() },
    };
}

CivilDate civil_from_days(std::uint64_t days)
{
    std::chrono::year_month_day date { std::chrono::sys_days(std::chrono::days(std::int64_t(days))) };
    return { std::int64_t(int(date.year())), unsigned(date.month()), unsigned(date.day()) };
}

}
