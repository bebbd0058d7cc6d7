// The wisp's record, its payload, the window's placement and hiding, the timed notice, the Escape
// binding and the command bodies.
#include "wisp/wisp.hpp"

#include "ax/worker.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "overlays/hover.hpp"
#include "overlays/overlays.hpp"

#include <algorithm>
#include <cmath>

namespace wisp {

namespace {

shell::Shortcut escape() { return shell::Shortcut { shell::Modifier::None, "Escape" }; }

// Where a notice goes when the pointer is unknown.
constexpr double k_notice_x = 40;
constexpr double k_notice_y = 120;
constexpr double k_notice_line_height = 18;

platform::VisiblePart const k_nothing_yet { 0, 0, 0, 0, 0, {} };

// Main thread: the window at (x, y), high enough for a few lines until the page reports its height,
// in front of the others without the focus, letting clicks through. (x, y) becomes the anchor that
// fitting the window to its content starts from.
void place(shell::Shell& app, state::AppState& state, double x, double y, double line_height)
{
    auto window = app.window("wisp");
    if (!window)
        return;
    state.wisp_work.set_anchor({ x, y });
    // A wisp coming up draws nothing until its page has said what it shows, so that no box of the
    // wrong size (opaque, without a compositor) is ever seen.
    if (auto visible = window->is_visible(); !visible || !*visible)
        overlays::set_visible_part(app, state, "wisp", k_nothing_yet);
    (void)window->set_position({ x, y });
    (void)window->set_size({ k_width, std::max(line_height * 8 + 10, k_min_height) });
    // The window is built hidden and, on X11, only realized when first shown: the overlay settings are
    // applied on every show so that the first one gets them too.
    overlays::apply(app, state, window);
    overlays::order_front(app, window);
    overlays::clear_hover(app, state, "wisp");
}

// The height of the wisp window's monitor in points, when the shell can tell.
std::optional<double> monitor_height(shell::WindowPtr const& window)
{
    auto monitor = window ? window->current_monitor() : std::nullopt;
    if (!monitor)
        return std::nullopt;
    double f = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    double h = monitor->size.height / f;
    if (!std::isfinite(h) || h <= 0)
        return std::nullopt;
    return h;
}

}

std::optional<std::string> remaining_suffix(std::string_view suggestion, std::string_view typed)
{
    if (suggestion.empty())
        return std::string();
    if (suggestion.substr(0, typed.size()) == typed && typed.size() <= suggestion.size())
        return std::string(suggestion.substr(typed.size()));
    return std::nullopt;
}

nlohmann::ordered_json payload(WispState const& s)
{
    nlohmann::ordered_json out;
    out["visible"] = s.visible;
    out["remaining"] = remaining_suffix(s.suggestion, s.typed).value_or("");
    out["typed"] = s.typed;
    out["hint"] = s.hint ? nlohmann::ordered_json(*s.hint) : nlohmann::ordered_json(nullptr);
    out["app"] = s.app.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.app);
    out["fontSize"] = s.font_size > 0 ? s.font_size : k_default_font_size;
    out["lineHeight"] = s.line_height > 0 ? s.line_height : k_default_line_height;
    out["fontFamily"] = s.font_family.empty() ? std::string(k_default_font_family) : s.font_family;
    return out;
}

void emit_state(shell::Shell& app, state::AppState& state)
{
    auto copy = state.wisp.get();
    try {
        app.emit("wisp", payload(copy));
    } catch (...) {
        // A payload that cannot be delivered is dropped; the next change sends a whole new one.
    }
}

void show(shell::Shell& app, state::SharedState const& state, double x, double y, double line_height)
{
    if (!app.run_on_main([&app, state, x, y, line_height] { place(app, *state, x, y, line_height); }))
        return;
    enable_escape(app, state);
}

void hide(shell::Shell& app, state::SharedState const& state)
{
    state->wisp.with([](WispState& w) {
        w.visible = false;
        w.suggestion.clear();
        w.typed.clear();
        w.hint.reset();
    });
    overlays::clear_hover(app, *state, "wisp");
    if (auto window = app.window("wisp"))
        (void)window->hide();
    emit_state(app, *state);
    disable_escape(app);
}

void show_hint(shell::Shell& app, state::SharedState const& state, std::string const& text, std::chrono::milliseconds duration)
{
    hide(app, state);
    std::uint64_t const g = state->wisp_gen.fetch_add(1) + 1;
    auto pointer = ax::pointer_location().value_or(std::pair { k_notice_x, k_notice_y });
    std::string notice = util::first_chars(text, k_hint_chars);
    state->wisp.with([&](WispState& w) {
        w = WispState {};
        w.font_family = k_plain_font_family;
        w.hint = std::move(notice);
        w.gen = g;
        w.font_size = k_default_font_size;
        w.line_height = k_notice_line_height;
        w.x = pointer.first;
        w.y = pointer.second;
        w.visible = true;
        w.notice_shown = true;
    });
    emit_state(app, *state);
    show(app, state, pointer.first, pointer.second, k_notice_line_height);

    auto timer = [](shell::Shell& app, state::SharedState state, std::uint64_t g, std::chrono::milliseconds duration) -> runtime::Task<void> {
        WispWork::Running const running(state->wisp_work);
        co_await runtime::sleep(duration);
        bool const still_ours = state->wisp.with([g](WispState const& w) { return w.gen == g && w.visible; });
        if (still_ours)
            hide(app, state);
    };
    health::spawn_guarded(state, "wisp", timer(app, state, g, duration), health::Beat::No);
}

namespace {

// Runs a change of the Escape binding on the main thread, where every registration happens, so that
// looking at the binding and changing it are one step: a wisp that moves is shown again while it holds
// the key, and a new wisp hides the old one, which may hold none.
void change_escape(shell::Shell& app, char const* what, std::function<util::Result<>()> change)
{
    util::Result<> r;
    try {
        r = app.call_on_main(std::move(change)).get();
    } catch (std::exception const& e) {
        r = util::error(e.what());
    }
    if (!r)
        util::say(std::string("[hotkeys] ") + what + ": " + r.error().message + "\n");
}

}

void enable_escape(shell::Shell& app, state::SharedState const& state)
{
    // The Escape press is not traced as a shortcut: it belongs to the wisp, not to the table.
    auto on_escape = [&app, weak = std::weak_ptr<state::AppState>(state)](shell::Shortcut const&, shell::KeyEdge edge) {
        if (edge != shell::KeyEdge::Pressed)
            return;
        if (auto s = weak.lock())
            hide(app, s);
    };
    change_escape(app, "escape register", [&app, on_escape]() -> util::Result<> {
        if (app.is_registered(escape()))
            return {};
        return app.register_shortcut(escape(), on_escape);
    });
}

void disable_escape(shell::Shell& app)
{
    change_escape(app, "escape unregister", [&app]() -> util::Result<> {
        if (!app.is_registered(escape()))
            return {};
        return app.unregister_shortcut(escape());
    });
}

double suggestion_height(double line_height, std::size_t lines, std::optional<double> monitor_height)
{
    double const l = line_height > 0 ? line_height : 18;
    double const m = monitor_height ? *monitor_height * 0.8 - 40 : 680;
    return std::max(std::min(l * double(lines) + 8, std::max(m, 240.0)), k_min_height);
}

double resize_height(double content_height, std::optional<double> monitor_height)
{
    double const l = monitor_height ? *monitor_height * 0.8 - 40 : 700;
    return std::min(std::max(content_height, k_min_height), std::max(l, 240.0));
}

void apply_suggestion(shell::Shell& app, state::SharedState const& state, std::uint64_t gen,
    std::chrono::steady_clock::time_point trigger_start, util::Result<std::string> const& outcome)
{
    if (state->wisp_gen.load() != gen)
        return;
    bool const applied = state->wisp.with([&](WispState& w) {
        if (!w.visible || w.gen != gen)
            return false;
        if (!outcome) {
            w.hint = "wisp failed: " + outcome.error().message;
            return true;
        }
        std::string_view s = *outcome;
        while (!s.empty() && (s.front() == '\n' || s.front() == '\r'))
            s.remove_prefix(1);
        w.suggestion = std::string(s);
        w.typed.clear();
        w.hint.reset();
        return true;
    });
    if (!applied)
        return;
    if (auto window = app.window("wisp")) {
        auto [lines, line_height] = state->wisp.with([](WispState const& w) {
            return std::pair { std::size_t(std::count(w.suggestion.begin(), w.suggestion.end(), '\n')) + 1, w.line_height };
        });
        double const h = suggestion_height(line_height, lines, monitor_height(window));
        // The width stays as the page last fitted it; the page fits it to the new text in a moment.
        auto size = window->inner_size();
        auto factor = window->scale_factor();
        double f = factor && *factor > 0 ? *factor : 1.0;
        double width = size && size->width > 0 ? size->width / f : k_width;
        (void)window->set_size({ width, h });
    }
    emit_state(app, *state);
    std::size_t const chars = state->wisp.with([](WispState const& w) { return util::char_count(w.suggestion); });
    auto const ms = util::ms_since(trigger_start);
    diag::event(*state, "wisp_paint", util::json { { "chars", chars }, { "gen", gen }, { "ms", ms } });
}

void cmd_trigger(shell::Shell& app, state::SharedState const& state)
{
    health::spawn_guarded(state, "wisp", trigger(app, state, false), health::Beat::No);
}

void cmd_hide(shell::Shell& app, state::SharedState const& state) { hide(app, state); }

void cmd_hide_all(shell::Shell& app, state::SharedState const& state)
{
    hide(app, state);
    overlays::hide_answer(app, *state);
}

void cmd_resize(shell::Shell& app, state::AppState& state, ContentBox const& box)
{
    auto window = app.window("wisp");
    if (!window)
        return;
    double width = box.width && std::isfinite(*box.width) ? std::clamp(std::ceil(*box.width), k_min_width, k_width) : k_width;
    double height = resize_height(box.height, monitor_height(window));
    (void)window->set_size({ width, height });
    auto [x, y] = state.wisp_work.anchor();
    overlays::Rect placed { x, y, width, height };
    // A notice, or a wisp at the pointer, starts where the pointer is: near an edge of the monitor most
    // of it would lie beyond the edge, so it is drawn wholly on the monitor instead. A wisp at a caret
    // stays on its caret, where the code it offers continues the line.
    if (!state.wisp.with([](WispState const& w) { return w.ax_anchored; })) {
        if (auto screen = overlays::monitor_of(app, window))
            placed = overlays::moved_into(placed, *screen);
    }
    auto [nx, ny] = overlays::clear_of_card(app, state, placed);
    (void)window->set_position({ nx, ny });
    // The window keeps its minimum size around a smaller content (one line of text, a short notice):
    // only the content is drawn and takes the pointer, so no opaque band shows below or beside it.
    double const content_width = box.width && std::isfinite(*box.width) ? std::ceil(*box.width) : width;
    double const content_height = std::isfinite(box.height) ? std::ceil(box.height) : height;
    platform::VisiblePart content;
    content.right = std::clamp(content_width / width, 0.0, 1.0);
    content.bottom = std::clamp(content_height / height, 0.0, 1.0);
    content.radius = std::clamp(box.radius, 0.0, std::min(content_width, content_height) / 2) / width;
    content.background = box.background;
    content.width = width;
    content.height = height;
    overlays::set_visible_part(app, state, "wisp", content);
    overlays::refresh_window(app, state, "wisp");
}

}
