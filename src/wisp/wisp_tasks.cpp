// The wisp's tasks: the trigger that anchors a new wisp, the suggestion that fills it, the watcher that
// follows the typing, and the hand-off of a finished answer's code.
#include "wisp/wisp.hpp"

#include "answer/wisp_model.hpp"
#include "ax/profiles.hpp"
#include "ax/worker.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "base/util.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace wisp {

using util::json;
using Clock = std::chrono::steady_clock;

namespace {

// The pointer anchor sits a little right of and above the pointer; this when the pointer is unknown.
constexpr double k_pointer_dx = 2;
constexpr double k_pointer_dy = -14;
constexpr double k_unknown_x = 42;
constexpr double k_unknown_y = 106;
constexpr double k_pointer_font = 13;
constexpr double k_pointer_line_height = 19;
// A line is at least this much taller than its font.
constexpr double k_line_factor = 1.35;
// The watcher's floor for a font size read from the caret.
constexpr double k_min_watch_font = 8;
// A caret that moved less than this (points) leaves the window where it is.
constexpr double k_move_slack = 1;

// One caret lookup with the element's text (the state's caret_lookup link, else the accessibility
// worker's), on the blocking pool; nothing when the job itself failed.
runtime::Task<std::optional<ax::CaretSnapshot>> look_up(state::SharedState state)
{
    // A named job handed over by move: g++ 12 destroys a capturing lambda temporary passed straight
    // into a coroutine twice.
    auto job = [state] { return state::call_link(state->links.caret_lookup, [] { return ax::caret_snapshot(true); }, true); };
    std::optional<ax::CaretSnapshot> snapshot;
    try {
        snapshot = co_await runtime::spawn_blocking(std::move(job));
    } catch (std::exception const&) {
        snapshot.reset();
    }
    co_return snapshot;
}

// What a failed lookup job counts as: no caret and no permission.
ax::CaretSnapshot empty_snapshot()
{
    ax::CaretSnapshot s;
    s.font_size = 0;
    return s;
}

// The characters (Unicode scalar values) of a text as byte ranges; an invalid byte is a character.
std::vector<std::string_view> characters(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto const b = static_cast<unsigned char>(text[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        if (i + n > text.size())
            n = 1;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                n = 1;
                break;
            }
        }
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// Where and how a new wisp is drawn, from the caret or the pointer.
struct Anchor {
    double x { 0 };
    double y { 0 };
    double font_size { 0 };
    double line_height { 0 };
    std::string font_family;
    std::string language;
    std::string before;
    std::string after;
    std::string anchor_text;
    std::uint64_t anchor { 0 };
    std::optional<std::string> notice;
};

Anchor at_caret(ax::CaretSnapshot const& snap)
{
    Anchor a;
    a.x = snap.x;
    a.y = snap.y;
    a.font_size = snap.font_size;
    a.line_height = std::max(snap.height, snap.font_size * k_line_factor);
    a.font_family = snap.profile ? snap.profile->font_family : std::string(k_plain_font_family);
    a.language = snap.language;
    a.before = snap.context_before;
    a.after = snap.context_after;
    a.anchor_text = snap.full_text.value_or("");
    a.anchor = snap.caret_loc;
    return a;
}

Anchor at_pointer(ax::CaretSnapshot const& snap)
{
    Anchor a;
    if (auto p = ax::pointer_location()) {
        a.x = p->first + k_pointer_dx;
        a.y = p->second + k_pointer_dy;
    } else {
        a.x = k_unknown_x;
        a.y = k_unknown_y;
    }
    a.font_size = k_pointer_font;
    a.line_height = k_pointer_line_height;
    auto const generic = ax::profile_for("", "");
    a.font_family = generic.font_family;
    a.language = generic.language;
    a.notice = snap.trusted ? k_no_caret_notice : k_no_access_notice;
    return a;
}

json or_null(std::optional<std::string> const& v) { return v ? json(*v) : json(nullptr); }

}

runtime::Task<void> trigger(shell::Shell& app, state::SharedState state, bool automatic)
{
    WispWork::Running const running(state->wisp_work);
    auto const start = Clock::now();
    hide(app, state);
    std::uint64_t const g = state->wisp_gen.fetch_add(1) + 1;

    // The caret, with one retry: an editor that is still settling often answers the second time.
    auto first = co_await look_up(state);
    ax::CaretSnapshot snap = first.value_or(empty_snapshot());
    bool retried = false;
    if (!snap.ok) {
        retried = true;
        co_await runtime::sleep(state->timings.wisp.retry);
        snap = (co_await look_up(state)).value_or(empty_snapshot());
    }
    diag::event(*state, "caret",
        json { { "trigger", automatic ? "auto" : "manual" }, { "retried", retried }, { "ms", util::ms_since(start) }, { "snap", state->diag ? state->diag->caret_json(snap) : json(nullptr) } });

    // A newer trigger, notice or hand-off owns the wisp now.
    if (state->wisp_gen.load() != g)
        co_return;
    // The first trigger asks for access. Where the desktop has a switch for it rather than a prompt, the
    // caret may have been found without it, so it is asked whatever the lookup said; it is said once.
    bool const was_switched = ax::switched_on();
    if (!snap.trusted || !was_switched)
        (void)ax::prompt_trust();
    bool const switched_now = !was_switched && ax::switched_on();

    std::string const source = snap.ok ? "caret" : "pointer";
    state->journal->event("wisp_position", json { { "source", source } });
    Anchor const a = snap.ok ? at_caret(snap) : at_pointer(snap);
    state->journal->event("wisp_trigger",
        json {
            { "after_len", util::char_count(a.after) },
            { "app", snap.app },
            { "before_len", util::char_count(a.before) },
            { "caret_marker", or_null(snap.marker) },
            { "caret_ok", snap.ok },
            { "caret_reason", or_null(snap.reason) },
            { "caret_role", snap.role },
            { "language", a.language },
            { "source", source },
        });

    state->wisp.with([&](WispState& w) {
        // The pointer notice shows once per process, and not after any other notice or hand-off.
        std::optional<std::string> notice;
        if (switched_now) {
            notice = k_switched_on_notice;
            w.notice_shown = true;
        } else if (!w.notice_shown && a.notice) {
            notice = a.notice;
            w.notice_shown = true;
        }
        w.suggestion.clear();
        w.typed.clear();
        w.anchor_text = a.anchor_text;
        w.hint = std::move(notice);
        w.app = snap.app;
        w.font_family = a.font_family;
        w.gen = g;
        w.anchor = a.anchor;
        w.font_size = a.font_size;
        w.line_height = a.line_height;
        w.x = a.x;
        w.y = a.y;
        w.visible = true;
        // Only a caret whose text was read can be followed: the typing is read from that text.
        w.ax_anchored = snap.ok && snap.full_text.has_value();
    });
    emit_state(app, *state);
    show(app, state, a.x, a.y, a.line_height);

    // The suggestion's input, gathered once the wisp is on screen (reading the screen may take long).
    SuggestionInput input;
    input.gen = g;
    input.trigger_start = start;
    input.editor = snap.app;
    input.before = a.before;
    input.after = a.after;
    input.context = llm::wisp_context(*state);
    input.screen = co_await llm::wisp_screen(app, state, automatic);
    input.language = llm::wisp_language(input.screen, input.before, input.after, input.context, a.language);

    health::spawn_guarded(state, "wisp", suggest(app, state, std::move(input)));
    health::spawn_guarded(state, "wisp", watch(app, state, g));
}

runtime::Task<void> suggest(shell::Shell& app, state::SharedState state, SuggestionInput input)
{
    WispWork::Running const running(state->wisp_work);
    llm::WispPrompt prompt;
    prompt.editor = std::move(input.editor);
    prompt.language = std::move(input.language);
    prompt.before = std::move(input.before);
    prompt.after = std::move(input.after);
    prompt.context = std::move(input.context);
    prompt.screen = std::move(input.screen);
    auto outcome = co_await llm::complete_wisp(app, state, std::move(prompt), input.gen, input.trigger_start);
    apply_suggestion(app, state, input.gen, input.trigger_start, outcome);
}

runtime::Task<void> watch(shell::Shell& app, state::SharedState state, std::uint64_t g)
{
    WispWork::Running const running(state->wisp_work);
    std::string last_remaining;
    std::optional<std::pair<double, double>> last_position;
    std::size_t typed_len = 0;
    std::uint32_t samples = 0;

    auto const reason = co_await [&]() -> runtime::Task<std::string> {
        while (true) {
            co_await runtime::sleep(state->timings.wisp.watch_every);
            auto const copy = state->wisp.get();
            if (!copy.visible || copy.gen != g)
                co_return "superseded";
            // A pointer wisp is never followed; one without its suggestion yet is only waited on.
            if (!copy.ax_anchored || copy.suggestion.empty())
                continue;

            ++samples;
            auto snap = co_await look_up(state);
            if (!snap || !snap->ok)
                co_return "caret_lost";
            std::uint64_t const c = snap->caret_loc;
            if (copy.anchor > c)
                co_return "caret_before_anchor";
            if (!snap->full_text)
                co_return "no_text";

            auto const now_chars = characters(*snap->full_text);
            auto const anchor_chars = characters(copy.anchor_text);
            std::size_t const n = now_chars.size();
            std::size_t const k = std::min<std::uint64_t>(copy.anchor, n);
            if (anchor_chars.size() < k || !std::equal(now_chars.begin(), now_chars.begin() + std::ptrdiff_t(k), anchor_chars.begin()))
                co_return "edited_before_anchor";

            std::string typed;
            std::size_t const end = std::min<std::uint64_t>(n, c);
            for (std::size_t i = k; i < end; ++i)
                typed += now_chars[i];
            typed_len = end > k ? end - k : 0;

            auto remaining = remaining_suffix(copy.suggestion, typed);
            if (!remaining)
                co_return "diverged";
            if (remaining->empty() && !typed.empty())
                co_return "typed_all";

            bool const updated = state->wisp.with([&](WispState& w) {
                if (!w.visible || w.gen != g)
                    return false;
                w.typed = typed;
                w.font_size = std::max(snap->font_size, k_min_watch_font);
                if (snap->height > 0)
                    w.line_height = snap->height;
                return true;
            });
            if (!updated)
                co_return "superseded";

            bool moved = false;
            if (!last_position || std::abs(snap->x - last_position->first) > k_move_slack
                || std::abs(snap->y - last_position->second) > k_move_slack) {
                show(app, state, snap->x, snap->y, snap->height);
                last_position = std::pair { snap->x, snap->y };
                moved = true;
            }
            if (*remaining != last_remaining || moved) {
                last_remaining = *remaining;
                emit_state(app, *state);
            }
        }
    }();

    diag::event(*state, "wisp_hide",
        json { { "gen", g }, { "reason", reason }, { "remainingLen", util::char_count(last_remaining) }, { "samples", samples },
            { "typedLen", typed_len } });
    if (reason != "superseded")
        hide(app, state);
}

runtime::Task<void> show_code(shell::Shell& app, state::SharedState state, std::string code)
{
    WispWork::Running const running(state->wisp_work);
    if (util::is_blank(code))
        co_return;
    hide(app, state);
    std::uint64_t const g = state->wisp_gen.fetch_add(1) + 1;
    auto const snap = (co_await look_up(state)).value_or(empty_snapshot());
    if (state->wisp_gen.load() != g || !snap.ok)
        co_return;

    double const font_size = snap.font_size > 0 ? snap.font_size : k_default_font_size;
    double const line_height = std::max(snap.height, font_size * k_line_factor);
    state->wisp.with([&](WispState& w) {
        w.suggestion = std::move(code);
        w.typed.clear();
        w.anchor_text = snap.full_text.value_or("");
        w.hint.reset();
        w.app = snap.app;
        w.font_family = snap.profile ? snap.profile->font_family : std::string(k_plain_font_family);
        w.gen = g;
        w.anchor = snap.caret_loc;
        w.font_size = font_size;
        w.line_height = line_height;
        w.x = snap.x;
        w.y = snap.y;
        w.visible = true;
        w.ax_anchored = true;
        w.notice_shown = true;
    });
    emit_state(app, *state);
    show(app, state, snap.x, snap.y, line_height);
}

}
