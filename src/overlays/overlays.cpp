#include "overlays/overlays.hpp"

#include "overlays/hover.hpp"

#include "core/health.hpp"
#include "core/journal.hpp"
#include "platform/platform.hpp"
#include "core/state.hpp"
#include "base/util.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace overlays {

namespace {

double scale_factor_of(shell::WindowPtr const& window)
{
    auto f = window->scale_factor();
    return f && std::isfinite(*f) ? *f : 1.0;
}

std::optional<std::pair<double, double>> logical_position(shell::WindowPtr const& window)
{
    auto pos = window->outer_position();
    if (!pos)
        return std::nullopt;
    double f = scale_factor_of(window);
    if (f <= 0)
        f = 1.0;
    return std::pair { pos->x / f, pos->y / f };
}

shell::WindowConfig overlay_config(std::string label, std::string page, std::string title, double width, double height)
{
    shell::WindowConfig c;
    c.label = std::move(label);
    c.page = std::move(page);
    c.title = std::move(title);
    c.size = { width, height };
    c.visible = false;
    c.transparent = true;
    c.decorations = false;
    c.resizable = false;
    c.always_on_top = true;
    c.focused = false;
    c.content_protected = true;
    c.visible_on_all_workspaces = true;
    c.shadow = false;
    c.accept_first_mouse = true;
    return c;
}

}

std::optional<shell::WindowGeometry> geometry_of(shell::WindowPtr const& window)
{
    if (auto known = window->known_geometry())
        return known;
    auto visible = window->is_visible();
    if (!visible)
        return std::nullopt;
    auto pos = window->outer_position();
    // The overlays have no decorations, so their inner size is their outer size.
    auto size = window->inner_size();
    if (!pos || !size)
        return std::nullopt;
    return shell::WindowGeometry { *visible, *pos, *size, scale_factor_of(window) };
}

Rect rect_of(shell::WindowGeometry const& g)
{
    double f = std::isfinite(g.scale_factor) && g.scale_factor > 0 ? g.scale_factor : 1.0;
    return Rect { g.position.x / f, g.position.y / f, g.size.width / f, g.size.height / f };
}

// Windows

Result<shell::WindowPtr> build_answer(shell::Shell& app)
{
    auto c = overlay_config("answer", "index.html", "Orvenna", k_answer_width, k_answer_height);
    c.min_size = shell::LogicalSize { 440, 200 };
    return app.build_window(c);
}

Result<shell::WindowPtr> build_wisp(shell::Shell& app)
{
    auto c = overlay_config("wisp", "wisp.html", "Orvenna wisp", k_wisp_width, k_wisp_height);
    c.focusable = false;
    // One page process serves both overlays, and the card paints first: the hidden wisp's page loads
    // once the card's page is up and listening (at once when it already is).
    c.share_process_with = "answer";
    c.defer_load = true;
    auto built = app.build_window(c);
    if (built) {
        std::weak_ptr<shell::Window> weak = *built;
        app.when_subscribed("answer", "status", [weak] {
            // A page that does not load is a page fault, which the shell reports and the watchdog mends.
            if (auto w = weak.lock())
                (void)w->load_page();
        });
    }
    return built;
}

Rect diag_place(Rect const& work, std::optional<Rect> const& card)
{
    constexpr double gap = 8;
    constexpr double frame_width = 2 * k_frame_side;
    constexpr double frame_height = k_frame_top + k_frame_side;
    constexpr double want_width = k_diag_width + frame_width;
    constexpr double want_height = k_diag_height + frame_height;
    constexpr double least_width = k_diag_min_width + frame_width;
    constexpr double least_height = k_diag_min_height + frame_height;
    // The parts of the work area beside, below and above the card; all of it when the card is elsewhere.
    std::vector<Rect> rooms { work };
    if (card && card->intersects(work)) {
        rooms = {
            { work.x, work.y, card->x - gap - work.x, work.height },
            { card->right() + gap, work.y, work.right() - card->right() - gap, work.height },
            { work.x, card->bottom() + gap, work.width, work.bottom() - card->bottom() - gap },
            { work.x, work.y, work.width, card->y - gap - work.y },
        };
    }
    // The room that holds the largest window wins; in it the window sits as near the middle of the
    // work area as it can.
    auto fit = [&](Rect const& room) {
        double w = std::min(want_width, room.width);
        double h = std::min(want_height, room.height);
        double x = std::clamp(work.x + (work.width - w) / 2, room.x, std::max(room.right() - w, room.x));
        double y = std::clamp(work.y + (work.height - h) / 2, room.y, std::max(room.bottom() - h, room.y));
        return Rect { x, y, w, h };
    };
    std::optional<Rect> best;
    for (auto const& room : rooms) {
        Rect r = fit(room);
        if (r.width < least_width || r.height < least_height)
            continue;
        if (!best || r.width * r.height > best->width * best->height)
            best = r;
    }
    if (best)
        return *best;
    // A work area too small to hold both: the whole of it, with the minimum size kept even past its edge.
    Rect r = fit(work);
    r.width = std::max(r.width, least_width);
    r.height = std::max(r.height, least_height);
    return r;
}

shell::WindowConfig diag_window_config(std::optional<Rect> const& place)
{
    shell::WindowConfig c;
    c.label = "diag";
    c.page = "diag.html";
    c.title = "Lumenfold diagnostics";
    c.size = { k_diag_width, k_diag_height };
    c.min_size = shell::LogicalSize { k_diag_min_width, k_diag_min_height };
    if (place) {
        c.size = { place->width - 2 * k_frame_side, place->height - k_frame_top - k_frame_side };
        c.position = shell::LogicalPosition { place->x, place->y };
    }
    c.resizable = true;
    // The diagnostics page's own background (body.diag-body in the stylesheet).
    c.background = "#0e1014";
    return c;
}

namespace {

// The card window's whole rectangle in points, shown or not (the page may grow into all of it);
// nullopt without a window or its geometry.
std::optional<Rect> answer_window_rect(shell::WindowPtr const& w)
{
    auto g = w ? geometry_of(w) : std::nullopt;
    return g ? std::optional(rect_of(*g)) : std::nullopt;
}

}

Result<> show_diag(shell::Shell& app)
{
    auto activation = platform::services().activation;
    // An ordinary window the user reaches from the task bar even when the window manager refuses to
    // raise or focus it; the activation calls only record the policy on this platform.
    if (auto w = app.window("diag")) {
        (void)w->show();
        (void)w->unminimize();
        activation->remember_active();
        (void)w->set_focus();
        return {};
    }
    (void)activation->set_activation_policy(platform::ActivationPolicy::Regular);
    (void)activation->remove_app_menu();
    activation->remember_active();
    // On the card's monitor and off the card, which stays above every window.
    auto card = app.window("answer");
    auto monitor = card ? card->current_monitor() : std::nullopt;
    if (!monitor)
        monitor = app.primary_monitor();
    std::optional<Rect> place;
    if (monitor)
        place = diag_place(work_area(*monitor), answer_window_rect(card));
    auto built = app.build_window(diag_window_config(place));
    if (!built)
        return built.error();
    (void)(*built)->set_focus();
    return {};
}

namespace {

void apply_settings(shell::Shell& app, state::AppState const& state, shell::WindowPtr const& window)
{
    if (!window)
        return;
    auto const& overlays = *state.overlays;
    auto faults = window_faults(state);
    faults.check(window, "content_protected", window->set_content_protected(true));
    bool clickable = overlays.accepts_clicks(window->label());
    // X11 has no focus refusal per click; the card may take the focus only in interactive mode.
    std::optional<bool> accepts_focus;
    if (window->label() == "answer")
        accepts_focus = overlays.interactive.load();
    else if (window->label() == "wisp")
        accepts_focus = false;
    // The post fails only when the event loop has ended, and the window with it.
    (void)app.run_on_main([window, clickable, accepts_focus, faults] {
        auto native = platform::services().native_window;
        if (!native->available(window))
            return;
        faults.check(window, "sharing_type", native->set_sharing_type(window, k_sharing_none));
        faults.check(window, "level", native->set_level(window, k_overlay_level));
        faults.check(window, "collection_behavior", native->set_collection_behavior(window, k_overlay_collection));
        faults.check(window, "has_shadow", native->set_has_shadow(window, false));
        faults.check(window, "hides_on_deactivate", native->set_hides_on_deactivate(window, false));
        faults.check(window, "ignores_mouse_events", native->set_ignores_mouse_events(window, !clickable));
        faults.check(window, "opaque", native->set_opaque(window, false));
        if (accepts_focus)
            faults.check(window, "accepts_focus", native->set_accepts_focus(window, *accepts_focus));
    });
}

}

void apply(shell::Shell& app, state::AppState const& state, shell::WindowPtr const& window)
{
    if (!window)
        return;
    // Every show goes through here: a window may have come up under a still pointer.
    state.overlays->wake_tick();
    apply_settings(app, state, window);
}

void apply_all(shell::Shell& app, state::AppState const& state)
{
    // The watchdog's periodic re-apply changes no window's place: the tick is not woken for it.
    for (auto const* label : { "answer", "wisp" }) {
        if (auto w = app.window(label))
            apply_settings(app, state, w);
    }
}

void order_front(shell::Shell&, shell::WindowPtr const& window)
{
    if (!window)
        return;
    // Ordering fails only without a native window, just ruled out; without one, showing is all there is.
    auto native = platform::services().native_window;
    if (native->available(window))
        (void)native->order_front(window);
    else
        (void)window->show();
}

void show_no_focus(shell::Shell& app, shell::WindowPtr const& window)
{
    if (!app.run_on_main([&app, window] { order_front(app, window); }))
        order_front(app, window);
}

Rect monitor_area(shell::Monitor const& monitor)
{
    double g = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    return Rect { monitor.position.x / g, monitor.position.y / g, monitor.size.width / g, monitor.size.height / g };
}

Rect work_area(shell::Monitor const& monitor)
{
    if (monitor.work_size.width <= 0 || monitor.work_size.height <= 0)
        return monitor_area(monitor);
    double g = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    return Rect { monitor.work_position.x / g, monitor.work_position.y / g, monitor.work_size.width / g, monitor.work_size.height / g };
}

std::pair<double, double> answer_home(std::optional<shell::Monitor> const& monitor, double scale)
{
    if (!monitor)
        return { k_margin, k_margin };
    Rect work = work_area(*monitor);
    return { work.x + std::max(work.width - k_answer_width * scale - k_margin, 0.0), work.y + k_margin };
}

std::pair<double, double> default_answer_pos(shell::Shell& app, state::AppState const& state)
{
    return answer_home(app.primary_monitor(), stored_scale(state));
}

double stored_scale(state::AppState const& state)
{
    double s = state.settings.with([](settings::Settings const& settings) { return settings.scale; });
    return std::isfinite(s) && s > 0 ? s : 1.0;
}

void position_answer(shell::Shell& app, state::AppState const& state, shell::WindowPtr const& window)
{
    if (!window)
        return;
    auto pos = state.overlays->answer_pos.get();
    if (!pos)
        pos = default_answer_pos(app, state);
    double s = stored_scale(state);
    auto faults = window_faults(state);
    faults.check(window, "size", window->set_size({ k_answer_width * s, k_answer_height * s }));
    faults.check(window, "position", window->set_position({ pos->first, pos->second }));
    state.overlays->wake_tick();
}

double answer_size(shell::Shell& app, state::AppState const& state)
{
    if (auto w = app.window("answer")) {
        auto size = w->inner_size();
        if (size && size->width != 0 && size->height != 0)
            return size->width / scale_factor_of(w);
    }
    return k_answer_width * stored_scale(state);
}

void apply_scale(shell::Shell& app, state::AppState& state, double scale)
{
    auto w = app.window("answer");
    if (!w)
        return;
    auto& answer_pos = state.overlays->answer_pos;
    auto home = [&] { return default_answer_pos(app, state); };
    auto last = answer_pos.get();
    auto [x, y] = last ? *last : home();
    double width = answer_size(app, state);
    auto faults = window_faults(state);
    faults.check(w, "size", w->set_size({ k_answer_width * scale, k_answer_height * scale }));
    double nx = x + width - k_answer_width * scale;
    double ny = std::isfinite(y) ? y : home().second;
    faults.check(w, "position", w->set_position({ nx, ny }));
    answer_pos.set(nx, ny);
    state.overlays->wake_tick();
}

void move_answer(shell::Shell& app, state::AppState& state, double dx, double dy)
{
    auto w = app.window("answer");
    if (!w)
        return;
    auto& answer_pos = state.overlays->answer_pos;
    // From where we last put the card: the window system may not have carried out that move yet, and
    // a step from its older position would undo the one before.
    auto last = answer_pos.get();
    if (!last)
        last = logical_position(w);
    auto [x, y] = last ? *last : default_answer_pos(app, state);
    x += dx;
    y += dy;
    auto monitor = w->current_monitor();
    if (!monitor)
        monitor = app.primary_monitor();
    if (monitor) {
        Rect m = monitor_area(*monitor);
        double width = answer_size(app, state);
        x = std::clamp(x, m.x, std::max(m.right() - width, m.x));
        y = std::clamp(y, m.y, std::max(m.bottom() - k_bottom_reserve, m.y));
    }
    answer_pos.set(x, y);
    window_faults(state).check(w, "position", w->set_position({ x, y }));
    show_no_focus(app, w);
    state.overlays->wake_tick();
}

namespace {

// The four steps that bring a hidden card back.
void reveal_answer(shell::Shell& app, state::AppState& state, shell::WindowPtr const& w)
{
    show_no_focus(app, w);
    overlays::apply(app, state, w);
    position_answer(app, state, w);
    install_pointer_monitor(app, state);
}

}

void show_answer(shell::Shell& app, state::AppState& state)
{
    auto w = app.window("answer");
    if (!w) {
        // A card that cannot be built is built again, and reported, by the watchdog.
        (void)recreate(app, state, "answer");
        return;
    }
    if (auto visible = w->is_visible(); visible && *visible)
        return;
    reveal_answer(app, state, w);
}

void hide_answer(shell::Shell& app, state::AppState& state)
{
    remove_pointer_monitor(app, state);
    if (auto w = app.window("answer"))
        window_faults(state).check(w, "hide", w->hide());
}

void toggle_answer(shell::Shell& app, state::AppState& state)
{
    auto w = app.window("answer");
    if (!w) {
        (void)recreate(app, state, "answer"); // the watchdog's to mend, as in show_answer
        return;
    }
    if (auto visible = w->is_visible(); visible && *visible) {
        remove_pointer_monitor(app, state);
        window_faults(state).check(w, "hide", w->hide());
        return;
    }
    reveal_answer(app, state, w);
}

Result<> recreate(shell::Shell& app, state::AppState& state, std::string const& label)
{
    if (label == "wisp") {
        auto w = build_wisp(app);
        if (!w)
            return w.error();
        overlays::apply(app, state, *w);
        window_faults(state).check(*w, "hide", (*w)->hide());
    } else if (label == "answer") {
        auto w = build_answer(app);
        if (!w)
            return w.error();
        overlays::apply(app, state, *w);
        position_answer(app, state, *w);
        show_no_focus(app, *w);
        overlays::apply(app, state, *w);
        install_pointer_monitor(app, state);
    }
    return {};
}

// Handing the focus back is a request the window manager may turn down; nothing waits on it.
void deactivate_app(shell::Shell& app)
{
    if (app.is_main_thread())
        raw_deactivate();
    else
        (void)app.run_on_main([] { raw_deactivate(); });
}

void raw_deactivate() { (void)platform::services().activation->deactivate(); }

void set_activation_policy(platform::ActivationPolicy policy)
{
    (void)platform::services().activation->set_activation_policy(policy);
}

void remove_app_menu() { (void)platform::services().activation->remove_app_menu(); }

json info(shell::Shell& app, state::AppState const& state)
{
    auto& overlays = *state.overlays;
    json out = json::object();
    auto native = platform::services().native_window;
    for (auto const* label : { "answer", "wisp" }) {
        auto w = app.window(label);
        if (!w)
            continue;
        auto visible = w->is_visible();
        json x = nullptr;
        json y = nullptr;
        if (auto pos = logical_position(w); pos && std::isfinite(pos->first) && std::isfinite(pos->second)) {
            // std::llround rounds halves away from zero.
            x = std::llround(pos->first);
            y = std::llround(pos->second);
        }
        auto state = native->state(w);
        out[label] = json {
            { "clickThrough", state ? state->ignores_mouse_events : false },
            { "hovered", overlays.hover_flag(label)->load() },
            { "level", state ? state->level : -1 },
            { "sharingType", state ? state->sharing_type : -1 },
            { "visible", visible ? *visible : false },
            { "x", x },
            { "y", y },
        };
    }
    {
        std::lock_guard lock(overlays.monitor.mutex);
        out["monitor"] = overlays.monitor.installed;
    }
    out["monitorEvents"] = overlays.monitor_events.load();
    return out;
}

bool Overlays::first_fault(std::string const& kind)
{
    std::lock_guard lock(m_faults_mutex);
    return m_faults.insert(kind).second;
}

bool WindowFaults::check(shell::WindowPtr const& window, std::string_view setting, Result<> const& result) const
{
    if (result)
        return true;
    std::string label = window ? window->label() : std::string("?");
    // Without the overlays object the run is ending: nothing is left to tell.
    auto owner = overlays.lock();
    if (!owner || !owner->first_fault(label + "." + std::string(setting)))
        return false;
    std::string const& why = result.error().message;
    util::say("[overlays] the " + label + " window's " + std::string(setting) + " could not be set: " + why + "\n");
    if (auto h = health.lock())
        h->log().write("warn", "window_setting_failed", json { { "window", label }, { "setting", setting }, { "error", why } });
    return false;
}

WindowFaults window_faults(state::AppState const& state) { return WindowFaults { state.overlays, state.health }; }

void set_interactive(shell::Shell& app, state::AppState& state, bool active)
{
    state.overlays->interactive.store(active);
    auto w = app.window("answer");
    if (!w) {
        (void)recreate(app, state, "answer"); // the watchdog's to mend, as in show_answer
        return;
    }
    show_no_focus(app, w);
    overlays::apply(app, state, w);
    if (active) {
        platform::services().activation->remember_active();
        window_faults(state).check(w, "focus", w->set_focus());
    } else {
        deactivate_app(app);
    }
}

// Commands

json cmd_toggle_answer(shell::Shell& app, state::AppState& state)
{
    toggle_answer(app, state);
    return nullptr;
}

json cmd_set_answer_interactive(shell::Shell& app, state::AppState& state, bool active)
{
    set_interactive(app, state, active);
    // Turning the mode on is announced by the typed-question shortcut, not here.
    if (!active)
        app.emit("manual", json { { "active", false } });
    return nullptr;
}

json cmd_overlay_info(shell::Shell& app, state::AppState const& state) { return info(app, state); }

Result<platform::VisiblePart> part_of(PageBox const& b)
{
    for (double v : { b.left, b.top, b.right, b.bottom, b.width, b.height, b.radius }) {
        if (!std::isfinite(v))
            return util::error("the box and its viewport must be finite numbers");
    }
    if (b.width <= 0 || b.height <= 0)
        return util::error("the viewport must have a positive width and height");
    platform::VisiblePart part;
    part.left = std::clamp(b.left / b.width, 0.0, 1.0);
    part.right = std::clamp(b.right / b.width, part.left, 1.0);
    part.top = std::clamp(b.top / b.height, 0.0, 1.0);
    part.bottom = std::clamp(b.bottom / b.height, part.top, 1.0);
    part.radius = std::clamp(b.radius / b.width, 0.0, 0.5);
    part.background = b.background;
    return part;
}

void set_visible_part(shell::Shell& app, state::AppState& state, std::string const& label, platform::VisiblePart const& part)
{
    state.overlays->parts.set(label, part);
    state.overlays->wake_tick();
    if (auto w = app.window(label)) {
        // The post fails only when the event loop has ended, and the window with it.
        (void)app.run_on_main([w, part, faults = window_faults(state)] {
            auto native = platform::services().native_window;
            if (native->available(w))
                faults.check(w, "visible_part", native->set_visible_part(w, part));
        });
    }
}

Result<json> cmd_answer_bounds(shell::Shell& app, state::AppState& state, PageBox const& box)
{
    auto part = part_of(box);
    if (!part)
        return util::error("answer_bounds: " + part.error().message);
    // A card grown under a shown wisp or notice moves that off first, so that the two never overlap
    // on screen, not even for the frame between the card's new shape and the move.
    state.overlays->parts.set("answer", *part);
    keep_wisp_clear(app, state);
    set_visible_part(app, state, "answer", *part);
    // The pointer may now be over the card, or no longer.
    refresh_window(app, state, "answer");
    return Result<json>(boost::system::in_place_value, nullptr);
}

namespace {

// A shown window's whole rectangle in logical points; nullopt when it is hidden or its geometry unknown.
std::optional<Rect> shown_rect(shell::WindowPtr const& window)
{
    auto g = geometry_of(window);
    if (!g || !g->visible)
        return std::nullopt;
    return rect_of(*g);
}

}

std::optional<Rect> card_rect(shell::Shell& app, state::AppState const& state)
{
    auto w = app.window("answer");
    if (!w)
        return std::nullopt;
    auto r = shown_rect(w);
    if (!r)
        return std::nullopt;
    auto part = state.overlays->parts.get("answer");
    return Rect { r->x + r->width * part.left, r->y + r->height * part.top, r->width * (part.right - part.left), r->height * (part.bottom - part.top) };
}

std::optional<Rect> monitor_of(shell::Shell& app, shell::WindowPtr const& window)
{
    auto monitor = window ? window->current_monitor() : std::nullopt;
    if (!monitor)
        monitor = app.primary_monitor();
    if (!monitor)
        return std::nullopt;
    return monitor_area(*monitor);
}

Rect moved_into(Rect r, Rect const& area)
{
    r.x = std::clamp(r.x, area.x, std::max(area.right() - r.width, area.x));
    r.y = std::clamp(r.y, area.y, std::max(area.bottom() - r.height, area.y));
    return r;
}

std::pair<double, double> clear_of_card(shell::Shell& app, state::AppState const& state, Rect const& r)
{
    auto card = card_rect(app, state);
    if (!card || !card->intersects(r))
        return { r.x, r.y };
    constexpr double gap = 8;
    std::optional<Rect> const screen = monitor_of(app, app.window("answer"));
    auto keep_on_screen = [&](Rect c) { return screen ? moved_into(c, *screen) : c; };
    // Below the card first (it sits at the top of the screen), then beside it, then above it.
    Rect const tries[] = {
        { r.x, card->y + card->height + gap, r.width, r.height },
        { card->x - gap - r.width, r.y, r.width, r.height },
        { card->x + card->width + gap, r.y, r.width, r.height },
        { r.x, card->y - gap - r.height, r.width, r.height },
    };
    for (auto const& t : tries) {
        Rect placed = keep_on_screen(t);
        if (!placed.intersects(*card))
            return { placed.x, placed.y };
    }
    // A screen too small to hold both: below the card, off the screen if need be.
    return { tries[0].x, tries[0].y };
}

void keep_wisp_clear(shell::Shell& app, state::AppState const& state)
{
    auto w = app.window("wisp");
    if (!w)
        return;
    auto r = shown_rect(w);
    if (!r)
        return;
    auto [x, y] = clear_of_card(app, state, *r);
    if (x != r->x || y != r->y) {
        window_faults(state).check(w, "position", w->set_position({ x, y }));
        state.overlays->wake_tick();
    }
}

void save_settings(shell::Shell& app, state::AppState& state, settings::Settings const& record)
{
    auto outcome = state.settings_saver.save(record, state.config.data_dir);
    if (outcome.caught_up)
        app.emit_to("answer", "settings_saved", json::object());
    auto const& refused = outcome.refused;
    if (!refused || !refused->first)
        return;
    std::string const why = util::errno_text(refused->fault.error);
    util::say("[settings] cannot write " + util::path_text(refused->fault.path) + ": " + why
        + "; the settings are kept and written once the disk takes them\n");
    state.journal->log_error("settings", "cannot write " + util::path_text(refused->fault.path) + ": " + why);
    app.emit_to("answer", "settings_unsaved", json { { "reason", settings::refusal_reason(refused->fault.error) }, { "error", why } });
}

json cmd_set_settings(shell::Shell& app, state::AppState& state, json const& patch)
{
    double before = 0;
    settings::Settings now = state.settings.with([&](settings::Settings& s) {
        before = s.scale;
        s = settings::apply_patch(s, patch);
        return s;
    });
    save_settings(app, state, now);
    apply_scale(app, state, now.scale);
    if (std::abs(now.scale - before) > 0x1p-52)
        state.journal->event("settings", json { { "scale", now.scale } });
    json reply = now.to_json();
    app.emit_to("answer", "settings", reply);
    return reply;
}

}
