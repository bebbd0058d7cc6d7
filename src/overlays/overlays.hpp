// The overlay windows: the answer card and the wisp (borderless, transparent, always on top, on every
// workspace, shown without taking the focus, letting clicks through unless the pointer rests on them)
// and the ordinary diagnostics window. This module builds, places, scales, shows and rebuilds them,
// switches the card's interactive mode, and holds the bodies of the overlay commands and of
// set_settings, whose scale it applies; hover, click-through and the pointer tick are in hover.hpp.
// Callable from any thread: window calls go through the shell (which hops to the main thread itself),
// native window settings are posted to the main thread. The overlays' own state (the card's position
// and mode, the hover flags, the pointer monitor and the pointer tick's thread) is one Overlays object
// that the AppState holds; the functions reach it, the scale and the journal through the state their
// callers pass.
// The card's default place and the diagnostics window's place come from the work area of a monitor
// (what panels and docks leave), wherever that monitor lies. A window setting that fails is said once
// per kind and run, on stderr and in the health log; the rest of the settings are still made.
// The wisp's own placement while it shows a suggestion belongs to the wisp module, not here.
#pragma once

#include "platform/activation.hpp"
#include "platform/native_window.hpp"
#include "platform/pointer.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace state {
struct AppState;
}
namespace health {
class Health;
}
namespace settings {
struct Settings;
}

namespace overlays {

using json = nlohmann::json;
using util::Result;

inline constexpr double k_answer_width = 440;
inline constexpr double k_answer_height = 432;
inline constexpr double k_wisp_width = 640;
inline constexpr double k_wisp_height = 70;
// Distance of the card from the top and right edges of its monitor's work area, in points.
inline constexpr double k_margin = 18;
// The card's top stays at least this far above the bottom of its monitor when moved.
inline constexpr double k_bottom_reserve = 120;
// Overlay settings, in the numbers the overlay record reports.
inline constexpr int k_sharing_none = 0;
inline constexpr int k_overlay_level = 1000;
inline constexpr unsigned k_overlay_collection = 273; // every workspace + stationary + beside full screen

// The remembered top-left corner of the card in points; written by apply_scale and move_answer only.
struct AnswerPos {
    std::optional<std::pair<double, double>> get() const
    {
        std::lock_guard lock(mutex);
        return pos;
    }
    void set(double x, double y)
    {
        std::lock_guard lock(mutex);
        pos = { x, y };
    }

    mutable std::mutex mutex;
    std::optional<std::pair<double, double>> pos;
};

// The part of each overlay window its page draws, as the page last reported it (the whole window until
// then); outside it the window is empty, never hovered and lets clicks through.
struct VisibleParts {
    platform::VisiblePart get(std::string_view label) const
    {
        std::lock_guard lock(mutex);
        auto it = parts.find(label);
        return it == parts.end() ? platform::VisiblePart {} : it->second;
    }
    void set(std::string_view label, platform::VisiblePart part)
    {
        std::lock_guard lock(mutex);
        parts.insert_or_assign(std::string(label), std::move(part));
    }

    mutable std::mutex mutex;
    std::map<std::string, platform::VisiblePart, std::less<>> parts;
};

// The global pointer monitor, when installed, and the pointer service that holds it.
struct MonitorRecord {
    std::mutex mutex;
    bool installed { false };
    std::uint64_t id { 0 };
    std::shared_ptr<platform::Pointer> pointer;
};

// How often the pointer tick looks. While it has something to decide it looks every period, and for
// look_after after a wake even with nothing in sight: the pointer's reading may be reused for up to two
// seconds after the last movement. With an overlay shown and nothing to decide it still looks every
// watch, reading the pointer anew: a pointer moved by another program (a warp, as xdotool moves it)
// makes no motion event, so the monitor alone cannot be trusted to wake it, and a pointer found moved
// without one is looked after as a wake would. Only with no overlay shown does it sleep until woken.
struct TickTiming {
    std::chrono::milliseconds period { 250 };
    std::chrono::milliseconds look_after { 5000 };
    std::chrono::milliseconds watch { 1000 };
};

// What one look of the tick leaves it to do: look again every period (the pointer is on or near a
// shown overlay, it moved unheard, or nothing reports its movement), watch (an overlay is shown, the
// pointer is away), or sleep (no overlay is shown).
enum class TickNeed { look, watch, sleep };

// The overlays' state for one application: the card's position and interactive mode, the hover flags,
// the parts the pages draw, the pointer monitor and the pointer tick. The AppState holds it; each field
// locks on its own. The tick's thread belongs to this object: stop() or the destructor ends and joins
// it, and the destructor removes a monitor still installed.
class Overlays {
public:
    Overlays() = default;
    ~Overlays();
    Overlays(Overlays const&) = delete;
    Overlays& operator=(Overlays const&) = delete;

    // The hover flag of "answer" or "wisp"; null for any other window.
    std::atomic<bool>* hover_flag(std::string_view label);
    // Whether the window takes clicks now: the wisp while hovered, the card while hovered or interactive.
    bool accepts_clicks(std::string_view label) const;

    // Starts the thread that runs `refresh` until stop(): every period while it asks to look and for
    // look_after after the tick starts or is woken, every watch while it asks to watch (`refresh` is
    // then told to read the pointer anew), and not at all while it asks to sleep, until woken. A later
    // start does nothing, so a stopped tick stays stopped.
    void start_tick(std::function<TickNeed(bool watching)> refresh);
    // Something the tick must look at happened: the pointer moved, or an overlay was shown, moved or
    // reshaped. Any thread; cheap enough for every pointer movement.
    void wake_tick();
    // The tick's timing; set before it starts.
    void set_tick_timing(TickTiming timing);
    // Ends the tick and waits until its thread is gone, and removes the pointer monitor, whose handler
    // holds the shell. The application calls it before the shell goes away.
    void stop();
    bool tick_running() const;
    // The tick no longer looks every period: it watches, or it sleeps until woken.
    bool tick_asleep() const;
    // The tick's refreshes since it started.
    std::uint64_t tick_refreshes() const;

    // The remembered top-left corner of the card; written by apply_scale and move_answer only.
    AnswerPos answer_pos;
    // The card takes the focus and every click (typed question, dialogs).
    std::atomic<bool> interactive { false };
    std::atomic<bool> hover_answer { false };
    std::atomic<bool> hover_wisp { false };
    // The first hover of each overlay is journaled once.
    std::atomic<bool> seen_hover { false };
    std::atomic<bool> seen_wisp { false };
    std::atomic<std::uint64_t> monitor_events { 0 };
    VisibleParts parts;
    MonitorRecord monitor;
    // The session dialog's latch: a dialog is open, and whether the card was interactive when the first
    // of a run of dialogs opened (the mode it returns to when the dialog closes).
    std::atomic<bool> prompt_open { false };
    std::atomic<bool> prior_interactive { false };

    // True the first time a window setting of this kind ("answer.position") fails in this run.
    bool first_fault(std::string const& kind);

private:
    std::mutex m_faults_mutex;
    std::set<std::string, std::less<>> m_faults;
    mutable std::mutex m_tick_mutex;
    std::condition_variable m_tick_cv;
    bool m_tick_started { false };
    bool m_tick_stop { false };
    bool m_tick_running { false };
    // Looking every period, watching every watch, or asleep until wake_tick().
    enum class Pace { looking, watching, asleep };
    Pace m_tick_pace { Pace::asleep };
    std::chrono::steady_clock::time_point m_tick_until;
    std::uint64_t m_tick_refreshes { 0 };
    TickTiming m_tick_timing;
    // Held while joining, so that a second stop() waits for the first.
    std::mutex m_join_mutex;
    std::thread m_tick;
};

// Says a window setting that failed on stderr and in the health log, once per kind and run: a card
// that keeps failing the same way leaves one line, not a flood. It holds the overlays and the health
// registry weakly, as the closures it goes into may run after both are gone.
struct WindowFaults {
    std::weak_ptr<Overlays> overlays;
    std::weak_ptr<health::Health> health;
    // Whether the setting took; a failure is said when it is the first of its kind.
    bool check(shell::WindowPtr const& window, std::string_view setting, Result<> const& result) const;
};
WindowFaults window_faults(state::AppState const& state);

// A rectangle in points, in the shell's global screen coordinates.
struct Rect {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };
    double right() const { return x + width; }
    double bottom() const { return y + height; }
    bool intersects(Rect const& o) const { return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom(); }
    bool contains(Rect const& o) const { return x <= o.x && o.right() <= right() && y <= o.y && o.bottom() <= bottom(); }
    bool operator==(Rect const&) const = default;
};

// A monitor in points: the whole of it, and the part panels and docks leave to windows.
Rect monitor_area(shell::Monitor const& monitor);
Rect work_area(shell::Monitor const& monitor);
// The whole of the monitor a window is mostly on, else of the primary monitor; nullopt when the shell
// knows neither.
std::optional<Rect> monitor_of(shell::Shell& app, shell::WindowPtr const& window);
// `r` moved as little as it takes to lie inside `area`; one larger than the area keeps its left or top
// edge on the area's.
Rect moved_into(Rect r, Rect const& area);
// The card's home on a monitor, its top-left corner for the scale: its right edge k_margin in from the
// work area's right edge (its left edge on a work area too narrow for that), its top k_margin below
// the work area's top. Without a monitor, (k_margin, k_margin).
std::pair<double, double> answer_home(std::optional<shell::Monitor> const& monitor, double scale);

// What a page says it draws, in its CSS pixels: the box's edges, the viewport's size, the box's corner
// radius and colour.
struct PageBox {
    double left { 0 };
    double top { 0 };
    double right { 0 };
    double bottom { 0 };
    double width { 0 };
    double height { 0 };
    double radius { 0 };
    std::string background;
};
// The box as fractions of the viewport, clamped to it; an error for a box that is not a number or a
// viewport without size.
Result<platform::VisiblePart> part_of(PageBox const& box);
// Records the part for the overlay and hands it to its native window (posted to the main thread).
void set_visible_part(shell::Shell& app, state::AppState& state, std::string const& label, platform::VisiblePart const& part);
// Where the card is on screen now, as far as its page draws it; nullopt when it is hidden or missing.
std::optional<Rect> card_rect(shell::Shell& app, state::AppState const& state);
// The window's geometry as the shell last heard it, without waiting for the main thread; asked for
// only when the shell keeps none. Every failed query means "no geometry".
std::optional<shell::WindowGeometry> geometry_of(shell::WindowPtr const& window);
// A window's whole rectangle in logical points.
Rect rect_of(shell::WindowGeometry const& g);

// The top-left corner nearest to `r`'s own at which a window of `r`'s size stays off the visible card
// (and on the card's monitor when one is known); `r`'s own corner when it does not touch the card.
std::pair<double, double> clear_of_card(shell::Shell& app, state::AppState const& state, Rect const& r);
// Moves a shown wisp or notice off the card when the card has grown under it.
void keep_wisp_clear(shell::Shell& app, state::AppState const& state);

// Windows

Result<shell::WindowPtr> build_answer(shell::Shell& app);
Result<shell::WindowPtr> build_wisp(shell::Shell& app);
inline constexpr double k_diag_width = 640;
inline constexpr double k_diag_height = 780;
inline constexpr double k_diag_min_width = 480;
inline constexpr double k_diag_min_height = 520;
// Room kept around the diagnostics window for the window manager's frame (its title bar above, its
// borders on the other sides), which is not known before the window is mapped: generous on purpose.
inline constexpr double k_frame_top = 40;
inline constexpr double k_frame_side = 8;

// The diagnostics window's outer rectangle, frame included: inside the work area and clear of the
// card's window, as large as it wants to be and no smaller than its minimum; where no room beside the
// card holds that minimum, inside the work area over the card.
Rect diag_place(Rect const& work, std::optional<Rect> const& card);
// The ordinary window the diagnostics page lives in; given an outer rectangle, it opens there, sized
// to fit its frame inside it.
shell::WindowConfig diag_window_config(std::optional<Rect> const& place = std::nullopt);
// Shows and focuses the diagnostics window, building it when missing (on the card's monitor, off the
// card); the build error otherwise.
Result<> show_diag(shell::Shell& app);

// Content protection, then the native overlay settings (posted to the main thread).
void apply(shell::Shell& app, state::AppState const& state, shell::WindowPtr const& window);
void apply_all(shell::Shell& app, state::AppState const& state);
// Main thread: raises and maps the window without activating the application.
void order_front(shell::Shell& app, shell::WindowPtr const& window);
void show_no_focus(shell::Shell& app, shell::WindowPtr const& window);

// The card's home on the primary monitor for the stored scale.
std::pair<double, double> default_answer_pos(shell::Shell& app, state::AppState const& state);
// The card's scale from the user settings.
double stored_scale(state::AppState const& state);
void position_answer(shell::Shell& app, state::AppState const& state, shell::WindowPtr const& window);
double answer_size(shell::Shell& app, state::AppState const& state);
void apply_scale(shell::Shell& app, state::AppState& state, double scale);
// Saves the user settings after a change. A record the disk refuses is kept and written once the disk
// takes it (the watchdog retries, as does the next change); the first refusal is said on standard
// error, in the journal and on the card ("settings_unsaved" with the reason and the system's text), and
// the card hears "settings_saved" once they are written.
void save_settings(shell::Shell& app, state::AppState& state, settings::Settings const& record);
void move_answer(shell::Shell& app, state::AppState& state, double dx, double dy);

void show_answer(shell::Shell& app, state::AppState& state);
void hide_answer(shell::Shell& app, state::AppState& state);
void toggle_answer(shell::Shell& app, state::AppState& state);
Result<> recreate(shell::Shell& app, state::AppState& state, std::string const& label);

// Hands the keyboard focus back to the application that had it before ours.
void deactivate_app(shell::Shell& app);
void raw_deactivate();

// The application's activation policy and menu, for the setup hook and the diagnostics window.
void set_activation_policy(platform::ActivationPolicy policy);
void remove_app_menu();

json info(shell::Shell& app, state::AppState const& state);

// The card's interactive mode: on, it is shown, takes every click and the keyboard focus; off, the focus
// goes back to the application that had it.
void set_interactive(shell::Shell& app, state::AppState& state, bool active);

// Command bodies (the dispatcher routes; arguments are already decoded)

json cmd_toggle_answer(shell::Shell& app, state::AppState& state);
json cmd_set_answer_interactive(shell::Shell& app, state::AppState& state, bool active);
json cmd_overlay_info(shell::Shell& app, state::AppState const& state);
// `answer_bounds`: where the page's card is in its viewport; the card's clickable part, its hover test
// and (without a compositor) the window's visible shape follow.
Result<json> cmd_answer_bounds(shell::Shell& app, state::AppState& state, PageBox const& box);
// `set_settings`: applies the patch, saves settings.json, rescales the card, journals a scale change and
// sends "settings" to the card; the reply is the new record.
json cmd_set_settings(shell::Shell& app, state::AppState& state, json const& patch);

}
