// The overlay windows: the answer card and the wisp (borderless, transparent, always on top, on every
// workspace, shown without taking the focus, letting clicks through unless the pointer rests on them)
// and the ordinary diagnostics window. This module builds, places, scales, shows and rebuilds them,
// keeps the hover flags current from the pointer, switches the card's interactive mode, runs the open
// panel, and holds the bodies of the overlay commands and of set_settings, whose scale it applies.
// Callable from any thread: window calls go through the shell (which hops to the main thread itself),
// native window settings are posted to the main thread. Process-wide state lives in the statics below;
// the scale and the journal come from the AppState the shell manages.
// The wisp's own placement while it shows a suggestion belongs to the wisp module, not here.
#pragma once

#include "platform/activation.hpp"
#include "platform/native_window.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace state {
struct AppState;
}
namespace diag {
class Recorder;
}

namespace overlays {

using json = nlohmann::json;
using util::Result;

inline constexpr double k_answer_width = 440;
inline constexpr double k_answer_height = 432;
inline constexpr double k_wisp_width = 640;
inline constexpr double k_wisp_height = 70;
// Distance of the card from the top and right edges of the primary display, in points.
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
inline AnswerPos ANSWER_POS;

inline std::atomic<bool> INTERACTIVE { false };
inline std::atomic<bool> HOVER_ANSWER { false };
inline std::atomic<bool> HOVER_WISP { false };
inline std::atomic<bool> SEEN_HOVER { false };
inline std::atomic<bool> SEEN_WISP { false };
inline std::atomic<std::uint64_t> MONITOR_EVENTS { 0 };
inline std::atomic<bool> MONITOR_STARTED { false };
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
inline VisibleParts PARTS;

// A rectangle in points, in the shell's global screen coordinates.
struct Rect {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };
    bool intersects(Rect const& o) const { return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height; }
};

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
void set_visible_part(shell::Shell& app, std::string const& label, platform::VisiblePart const& part);
// Where the card is on screen now, as far as its page draws it; nullopt when it is hidden or missing.
std::optional<Rect> card_rect(shell::Shell& app);
// The top-left corner nearest to `r`'s own at which a window of `r`'s size stays off the visible card
// (and on the card's monitor when one is known); `r`'s own corner when it does not touch the card.
std::pair<double, double> clear_of_card(shell::Shell& app, Rect const& r);
// Moves a shown wisp or notice off the card when the card has grown under it.
void keep_wisp_clear(shell::Shell& app);

// The global pointer monitor, when installed.
struct MonitorRecord {
    std::mutex mutex;
    bool installed { false };
    std::uint64_t id { 0 };
};
inline MonitorRecord MONITOR;

// Windows

Result<shell::WindowPtr> build_answer(shell::Shell& app);
Result<shell::WindowPtr> build_wisp(shell::Shell& app);
// The ordinary window the diagnostics page lives in.
shell::WindowConfig diag_window_config();
// Shows and focuses the diagnostics window, building it when missing; the build error otherwise.
Result<> show_diag(shell::Shell& app);

// Content protection, then the native overlay settings (posted to the main thread).
void apply(shell::Shell& app, shell::WindowPtr const& window);
void apply_all(shell::Shell& app);
// Main thread: raises and maps the window without activating the application.
void order_front(shell::Shell& app, shell::WindowPtr const& window);
void show_no_focus(shell::Shell& app, shell::WindowPtr const& window);

double default_answer_pos(shell::Shell& app);
// The card's scale from the user settings (the shared state the shell manages).
double stored_scale(state::AppState const& state);
void position_answer(shell::Shell& app, shell::WindowPtr const& window);
double answer_size(shell::Shell& app);
void apply_scale(shell::Shell& app, double scale);
void move_answer(shell::Shell& app, double dx, double dy);

void show_answer(shell::Shell& app);
void hide_answer(shell::Shell& app);
void toggle_answer(shell::Shell& app);
Result<> recreate(shell::Shell& app, std::string const& label);

// Hands the keyboard focus back to the application that had it before ours.
void deactivate_app(shell::Shell& app);
void raw_deactivate();

// The application's activation policy and menu, for the setup hook and the diagnostics window.
void set_activation_policy(platform::ActivationPolicy policy);
void remove_app_menu();

json info(shell::Shell& app);

// Click-through and hover

std::atomic<bool>* hover_flag(std::string_view label);
bool accepts_clicks(std::string_view label);
void set_clickable(shell::Shell& app, shell::WindowPtr const& window, bool clickable);
void clear_hover(shell::Shell& app, std::string const& label);
void refresh_window(shell::Shell& app, std::string const& label);
void install_pointer_monitor(shell::Shell& app);
void remove_pointer_monitor(shell::Shell& app);
void start_pointer_tick(shell::Shell& app);
// Ends the pointer tick and waits until its thread no longer touches the shell. The application calls
// it before the shell goes away (a fault after set-up); nothing restarts the tick afterwards.
void stop_pointer_tick();
void set_interactive(shell::Shell& app, bool active);

// Open panel

// Main thread only: runs the modal panel for one file or folder.
std::optional<std::string> run_open_panel();
// Any thread: runs the panel on the main thread and waits for the answer; why it gave nothing goes to
// `diag` when given.
std::optional<std::string> pick_legend_source(shell::Shell& app, std::shared_ptr<diag::Recorder> diag);

// Command bodies (the dispatcher routes; arguments are already decoded)

json cmd_toggle_answer(shell::Shell& app);
json cmd_set_answer_interactive(shell::Shell& app, bool active);
json cmd_overlay_info(shell::Shell& app);
// `answer_bounds`: where the page's card is in its viewport; the card's clickable part, its hover test
// and (without a compositor) the window's visible shape follow.
Result<json> cmd_answer_bounds(shell::Shell& app, PageBox const& box);
// `set_settings`: applies the patch, saves settings.json, rescales the card, journals a scale change and
// sends "settings" to the card; the reply is the new record.
json cmd_set_settings(shell::Shell& app, state::AppState& state, json const& patch);

namespace testing {

// Stops the pointer tick and the monitor and returns every static to its start value, so that each
// test starts from a fresh process state. Not for the application.
void reset(shell::Shell& app);
bool pointer_tick_running();

}

}
