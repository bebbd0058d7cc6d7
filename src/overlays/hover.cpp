#include "overlays/hover.hpp"

#include "overlays/overlays.hpp"

#include "core/journal.hpp"
#include "core/state.hpp"
#include "platform/platform.hpp"
#include "base/util.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pthread.h>

namespace overlays {

namespace {

// How far around an overlay window a still pointer keeps the tick looking, in points: a card that grows
// or a wisp that moves a little may come under it.
constexpr double k_near = 48;

// Where the pointer is against one overlay window now; every failed query means "not over, not near".
// Only the part the page draws counts as over: around it the window is empty and lets clicks through.
struct Sighting {
    bool shown { false };
    bool over { false };
    // Over the window or within k_near of it.
    bool near { false };
};

using Where = std::optional<platform::Point>;

Where read_pointer(bool fresh)
{
    auto pointer = platform::services().pointer;
    Where where = fresh ? pointer->fresh_location() : pointer->location();
    if (where && (!std::isfinite(where->x) || !std::isfinite(where->y)))
        return std::nullopt;
    return where;
}

Sighting sight(Overlays const& overlays, shell::WindowPtr const& window, Where const& pointer)
{
    Sighting seen;
    auto g = geometry_of(window);
    if (!g || !g->visible)
        return seen;
    seen.shown = true;
    double f = std::isfinite(g->scale_factor) ? g->scale_factor : 1.0;
    if (!(f > 0) || !pointer)
        return seen;
    double px = pointer->x * f - g->position.x;
    double py = pointer->y * f - g->position.y;
    auto part = overlays.parts.get(window->label());
    double left = std::floor(g->size.width * part.left);
    double right = std::ceil(g->size.width * part.right);
    double top = std::floor(g->size.height * part.top);
    double bottom = std::ceil(g->size.height * part.bottom);
    seen.over = left <= px && px < right && top <= py && py < bottom;
    double margin = k_near * f;
    seen.near = -margin <= px && px < g->size.width + margin && -margin <= py && py < g->size.height + margin;
    return seen;
}

// Main thread, through a post: the window lets clicks through unless `clickable`. The post fails only
// when the event loop has ended, and the window with it.
void set_clickable_with(shell::Shell& app, WindowFaults const& faults, shell::WindowPtr const& window, bool clickable)
{
    if (!window)
        return;
    (void)app.run_on_main([window, clickable, faults] {
        auto native = platform::services().native_window;
        if (native->available(window))
            faults.check(window, "ignores_mouse_events", native->set_ignores_mouse_events(window, !clickable));
    });
}

// The hover flag of one overlay from the pointer; the first hover of each is journaled. What the tick
// and the monitor run, with the parts of the state they hold. Returns where the pointer was found.
Sighting refresh(shell::Shell& app, Overlays& overlays, std::weak_ptr<journal::Journal> const& journal, WindowFaults const& faults,
    std::string const& label, Where const& pointer)
{
    auto* flag = overlays.hover_flag(label);
    if (!flag)
        return {};
    auto w = app.window(label);
    if (!w) {
        flag->store(false);
        return {};
    }
    Sighting seen = sight(overlays, w, pointer);
    bool over = seen.over;
    // One swap decides each change, so of two refreshes racing on the same state only one acts.
    if (flag->exchange(over) == over)
        return seen;
    set_clickable_with(app, faults, w, overlays.accepts_clicks(label));
    if (!over)
        return seen;
    auto& first = label == "answer" ? overlays.seen_hover : overlays.seen_wisp;
    if (!first.exchange(true)) {
        if (auto j = journal.lock())
            j->event(label == "answer" ? "pointer_hover" : "wisp_hover", json { { "clickThrough", true } });
    }
    return seen;
}

// Both overlays against one reading of the pointer, and what is left for the tick to do: look while the
// pointer is on or near a shown overlay (which may move or grow under it) or while an overlay is shown
// and no monitor reports movement; watch while an overlay is shown; sleep while none is.
TickNeed refresh_both(shell::Shell& app, Overlays& overlays, std::weak_ptr<journal::Journal> const& journal, WindowFaults const& faults,
    Where const& pointer)
{
    auto answer = refresh(app, overlays, journal, faults, "answer", pointer);
    auto wisp = refresh(app, overlays, journal, faults, "wisp", pointer);
    if (answer.near || wisp.near)
        return TickNeed::look;
    if (!answer.shown && !wisp.shown)
        return TickNeed::sleep;
    std::lock_guard lock(overlays.monitor.mutex);
    return overlays.monitor.installed ? TickNeed::watch : TickNeed::look;
}

}

Overlays::~Overlays() { stop(); }

std::atomic<bool>* Overlays::hover_flag(std::string_view label)
{
    if (label == "answer")
        return &hover_answer;
    if (label == "wisp")
        return &hover_wisp;
    return nullptr;
}

bool Overlays::accepts_clicks(std::string_view label) const
{
    if (label == "wisp")
        return hover_wisp.load();
    if (label == "answer")
        return hover_answer.load() || interactive.load();
    return false;
}

void Overlays::start_tick(std::function<TickNeed(bool watching)> refresh)
{
    std::lock_guard lock(m_tick_mutex);
    if (m_tick_started || m_tick_stop)
        return;
    m_tick_started = true;
    m_tick_running = true;
    m_tick_pace = Pace::looking;
    m_tick_until = std::chrono::steady_clock::now() + m_tick_timing.look_after;
    try {
        m_tick = std::thread([this, refresh = std::move(refresh), timing = m_tick_timing] {
            ::pthread_setname_np(::pthread_self(), "pointer-tick");
            std::unique_lock lock(m_tick_mutex);
            while (true) {
                // Asleep only while no overlay is shown: nothing on screen can come under the pointer.
                m_tick_cv.wait(lock, [this] { return m_tick_stop || m_tick_pace != Pace::asleep; });
                if (m_tick_stop)
                    break;
                Pace pace = m_tick_pace;
                // A wake during a watch cuts it short; the next look comes a period later.
                if (m_tick_cv.wait_for(lock, pace == Pace::watching ? timing.watch : timing.period, [&] { return m_tick_stop || m_tick_pace != pace; })) {
                    if (m_tick_stop)
                        break;
                    continue;
                }
                lock.unlock();
                TickNeed need = refresh(pace == Pace::watching);
                lock.lock();
                ++m_tick_refreshes;
                auto now = std::chrono::steady_clock::now();
                if (need == TickNeed::look) {
                    // Seen from a watch: a pointer that moved unheard, or came near. Look after it as a
                    // wake does.
                    if (m_tick_pace == Pace::watching)
                        m_tick_until = std::max(m_tick_until, now + timing.look_after);
                    m_tick_pace = Pace::looking;
                } else if (m_tick_pace == Pace::looking && now < m_tick_until) {
                    // Still looking after the last wake.
                } else {
                    m_tick_pace = need == TickNeed::watch ? Pace::watching : Pace::asleep;
                }
            }
            m_tick_running = false;
        });
    } catch (std::system_error const&) {
        m_tick_running = false;
        util::panic("failed to spawn thread");
    }
}

void Overlays::stop()
{
    {
        std::lock_guard lock(m_tick_mutex);
        m_tick_stop = true;
    }
    m_tick_cv.notify_all();
    {
        std::lock_guard join(m_join_mutex);
        if (m_tick.joinable())
            m_tick.join();
    }
    // The monitor's handler holds the shell, and would run on every pointer move.
    std::lock_guard lock(monitor.mutex);
    if (monitor.installed) {
        monitor.installed = false;
        monitor.pointer->remove_global_monitor(monitor.id);
        monitor.pointer.reset();
    }
}

bool Overlays::tick_running() const
{
    std::lock_guard lock(m_tick_mutex);
    return m_tick_running;
}

void Overlays::set_tick_timing(TickTiming timing)
{
    std::lock_guard lock(m_tick_mutex);
    m_tick_timing = timing;
}

void Overlays::wake_tick()
{
    std::lock_guard lock(m_tick_mutex);
    m_tick_until = std::max(m_tick_until, std::chrono::steady_clock::now() + m_tick_timing.look_after);
    if (m_tick_pace != Pace::looking) {
        m_tick_pace = Pace::looking;
        m_tick_cv.notify_all();
    }
}

bool Overlays::tick_asleep() const
{
    std::lock_guard lock(m_tick_mutex);
    return m_tick_running && m_tick_pace != Pace::looking;
}

std::uint64_t Overlays::tick_refreshes() const
{
    std::lock_guard lock(m_tick_mutex);
    return m_tick_refreshes;
}

void set_clickable(shell::Shell& app, state::AppState const& state, shell::WindowPtr const& window, bool clickable)
{
    // Called as a window comes up (the settings shortcut, the wisp's show through clear_hover).
    state.overlays->wake_tick();
    set_clickable_with(app, window_faults(state), window, clickable);
}

void clear_hover(shell::Shell& app, state::AppState& state, std::string const& label)
{
    auto& overlays = *state.overlays;
    overlays.wake_tick();
    if (auto* flag = overlays.hover_flag(label))
        flag->store(false);
    if (auto w = app.window(label))
        set_clickable(app, state, w, overlays.accepts_clicks(label));
}

void refresh_window(shell::Shell& app, state::AppState& state, std::string const& label)
{
    // Asked for after a window changed its shape or place: the tick follows it for a while.
    state.overlays->wake_tick();
    (void)refresh(app, *state.overlays, state.journal, window_faults(state), label, read_pointer(false));
}

void install_pointer_monitor(shell::Shell& app, state::AppState& state)
{
    auto& monitor = state.overlays->monitor;
    // The system call is made under the lock, so two racing installs cannot both add a monitor.
    std::lock_guard lock(monitor.mutex);
    if (monitor.installed)
        return;
    std::weak_ptr<Overlays> weak = state.overlays;
    std::weak_ptr<journal::Journal> journal = state.journal;
    auto faults = window_faults(state);
    auto pointer = platform::services().pointer;
    auto added = pointer->add_global_monitor([&app, weak, journal, faults] {
        auto overlays = weak.lock();
        if (!overlays)
            return;
        overlays->monitor_events.fetch_add(1);
        overlays->wake_tick();
        (void)refresh_both(app, *overlays, journal, faults, read_pointer(false));
    });
    if (!added)
        return;
    monitor.installed = true;
    monitor.id = *added;
    monitor.pointer = std::move(pointer);
}

void remove_pointer_monitor(shell::Shell& app, state::AppState& state)
{
    auto& monitor = state.overlays->monitor;
    {
        std::lock_guard lock(monitor.mutex);
        if (monitor.installed) {
            monitor.installed = false;
            monitor.pointer->remove_global_monitor(monitor.id);
            monitor.pointer.reset();
        }
    }
    clear_hover(app, state, "answer");
    clear_hover(app, state, "wisp");
}

void start_pointer_tick(shell::Shell& app, state::AppState& state)
{
    // The thread belongs to the overlays object, which joins it before it goes: the reference is safe.
    auto& overlays = *state.overlays;
    std::weak_ptr<journal::Journal> journal = state.journal;
    overlays.start_tick([&app, &overlays, journal, faults = window_faults(state), last = Where()](bool watching) mutable {
        // A watch reads the pointer anew: a reading kept while no motion was heard would hide a warp.
        Where pointer = read_pointer(watching);
        bool moved_unheard = watching && pointer && last && (pointer->x != last->x || pointer->y != last->y);
        last = pointer;
        TickNeed need = refresh_both(app, overlays, journal, faults, pointer);
        return moved_unheard ? TickNeed::look : need;
    });
}

}
