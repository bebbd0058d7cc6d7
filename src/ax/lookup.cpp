/*
 * Implements the caret lookup against a platform::Accessibility. choose_target picks the
 * application and its pid; caret_snapshot_inner prepares it, takes the focused element from
 * choose_focused, falls back to find_range_element when that element lacks a selected range, then
 * tries the rectangle routes in order, each only when the earlier ones found nothing. The only
 * state kept between lookups is the atomic behind hooks.last_pid, exchanged on each lookup so the
 * preparing pause is paid only when the target changes. char_starts and char_index_at_utf16 turn
 * an accessibility offset into byte offsets for cutting the text around the caret.
 */
#include "ax/lookup.hpp"

#include "ax/profiles.hpp"
#include "platform/platform.hpp"
#include "base/util.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ax {

using platform::AxElementPtr;
using platform::AxRect;
using Clock = std::chrono::steady_clock;

namespace {

// Byte offsets of every character of valid UTF-8 text, plus the end.
std::vector<std::size_t> char_starts(std::string_view text)
{
    std::vector<std::size_t> starts;
    starts.reserve(text.size() + 1);
    // Continuation bytes (10xxxxxx) start no character: for "aé", bytes 61 C3 A9, the result is
    // {0, 1, 3}.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    starts.push_back(text.size());
    return starts;
}

// Rounded to the nearest integer: 12.6 gives "13".
std::string whole(double v) { return std::to_string(std::llround(v)); }

// Either dimension counts, so a zero-width caret with a height has area.
bool has_area(AxRect const& r) { return r.width > 0 || r.height > 0; }

bool has_range(platform::Accessibility& ax, AxElementPtr const& element)
{
    return ax.selected_range(element).has_value() || ax.has_marker_range(element);
}

void take_rect(CaretSnapshot& s, AxRect const& r)
{
    s.x = r.x;
    s.y = r.y;
    s.width = r.width;
    s.height = r.height;
}

struct Target {
    AxElementPtr app;
    std::int32_t pid { 0 };
    std::int32_t error { 0 };
};

// The application the lookup reads: a forced process, else the front window's owner, else the system's
// focused application, else the frontmost one.
Target choose_target(platform::Accessibility& ax, AxElementPtr const& system, LookupHooks const& hooks)
{
    AxElementPtr focused_app = ax.focused_application(system);
    // Stays as the target's error when there is no focused application.
    std::int32_t candidate_error = -999;
    std::int32_t focused_pid = 0;
    if (focused_app) {
        auto p = ax.pid_of(focused_app);
        candidate_error = p.error;
        focused_pid = p.error == 0 ? p.pid : 0;
    }

    std::optional<std::int32_t> id;
    if (hooks.forced_pid)
        id = parse_forced_pid(*hooks.forced_pid);
    if (id) {
        // A forced process is raised to the front and the lookup pauses 150 ms before reading it.
        if (auto forced = ax.application(*id)) {
            ax.set_frontmost(forced);
            hooks.pause(k_front_pause);
        }
    } else {
        for (auto const& w : ax.on_screen_windows(k_window_entries)) {
            // The first normal-layer window in the list that belongs to another process decides.
            if (w.layer == 0 && w.pid >= 1 && w.pid != hooks.self_pid) {
                id = w.pid;
                break;
            }
        }
        // The frontmost process is asked only when neither the windows nor the focused application
        // gave a pid.
        if (!id && focused_pid < 1) {
            if (auto front = ax.frontmost_pid(); front && *front >= 1)
                id = *front;
        }
    }

    if (id) {
        // The focused application's element is reused when it is the same process.
        if (focused_app && candidate_error == 0 && focused_pid == *id)
            return { focused_app, *id, 0 };
        if (auto app = ax.application(*id))
            return { app, *id, 0 };
    }
    // The fallback: possibly a null application with the -999 error.
    return { focused_app, focused_pid, candidate_error };
}

// The focused element, preferring one with a range: the system's focus, else the application's.
AxElementPtr choose_focused(platform::Accessibility& ax, AxElementPtr const& system, AxElementPtr const& app)
{
    AxElementPtr a = ax.focused_element(system);
    AxElementPtr taken;
    if (app) {
        if (a && has_range(ax, a)) {
            taken = a;
        } else if (AxElementPtr b = ax.focused_element(app); b && has_range(ax, b)) {
            taken = b;
        } else if (a) {
            taken = a;
        } else {
            // Read once more: a focus that was moving may have settled. Taken as it is.
            return ax.focused_element(app);
        }
    } else {
        if (!a)
            return nullptr;
        taken = a;
    }
    // One level further: the chosen element's own focus wins when it has a range.
    if (AxElementPtr c = ax.focused_element(taken); c && has_range(ax, c))
        return c;
    return taken;
}

// The text around the caret, when the element is not a protected field.
void read_text(platform::Accessibility& ax, AxElementPtr const& element, std::int64_t location, CaretSnapshot& s)
{
    if (ax.protected_text(element))
        return;
    auto text = ax.text(element);
    // Text of 8,000,000 bytes or more is left unread.
    if (!text || text->size() >= k_max_text_bytes)
        return;
    auto starts = char_starts(*text);
    std::size_t count = starts.size() - 1;
    std::size_t index = ax.offset_units() == platform::OffsetUnits::Utf16
        ? char_index_at_utf16(*text, location)
        : std::size_t(std::clamp<std::int64_t>(location, 0, std::int64_t(count)));
    // Up to 1800 characters before and 400 after: index 100 in 1000 characters gives from 0 and to
    // 500.
    std::size_t from = index > k_before_chars ? index - k_before_chars : 0;
    std::size_t to = std::min(count, index + k_after_chars);
    // Cut at character starts, so a multi-byte character is never split.
    s.context_before = text->substr(starts[from], starts[index] - starts[from]);
    s.context_after = text->substr(starts[index], starts[to] - starts[index]);
    s.caret_loc = index;
    s.text_len = count;
    s.full_text = std::move(*text);
}

}

LookupHooks default_hooks(std::atomic<std::int32_t>* last_pid)
{
    LookupHooks hooks;
    hooks.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (char const* v = std::getenv("LUMENFOLD_AX_PID"))
        hooks.forced_pid = std::string(v);
    hooks.self_pid = std::int32_t(::getpid());
    hooks.last_pid = last_pid;
    return hooks;
}

std::optional<std::int32_t> parse_forced_pid(std::string_view text)
{
    // A sign "-" is refused with everything else that is not "+" and digits.
    auto value = util::parse_plus_digits(text);
    if (!value || *value < 1 || *value > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return std::int32_t(*value);
}

std::size_t char_index_at_utf16(std::string_view text, std::int64_t location)
{
    // Example "a😀b": location 1 gives 1, location 2 or 3 gives 2, since the emoji counts two
    // units; a location inside a surrogate pair lands after the character.
    if (location <= 0)
        return 0;
    std::size_t index = 0;
    std::int64_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (units >= location)
            break;
        auto lead = static_cast<unsigned char>(text[i]);
        // Length from the lead byte; a stray continuation byte counts as one character of one
        // unit.
        std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        units += len == 4 ? 2 : 1;
        i += len;
        ++index;
    }
    return index;
}

AxElementPtr find_range_element(platform::Accessibility& ax, AxElementPtr const& element, int depth, std::size_t& budget, Clock::time_point deadline)
{
    // The budget is shared by reference across the recursion, so 800 caps the whole search, not
    // each level.
    if (depth <= 0 || budget == 0 || Clock::now() >= deadline)
        return nullptr;
    std::vector<AxElementPtr> children;
    // The three lists are collected together; a child listed in more than one is visited again and
    // costs budget again.
    for (auto list : { platform::AxChildList::Children, platform::AxChildList::Contents, platform::AxChildList::NavigationOrder }) {
        for (auto& child : ax.children(element, list, k_child_entries))
            if (child)
                children.push_back(std::move(child));
    }
    for (auto const& child : children) {
        if (budget == 0 || Clock::now() >= deadline)
            return nullptr;
        --budget;
        ax.set_timeout(child, k_descendant_timeout_s);
        if (has_range(ax, child))
            return child;
        if (auto found = find_range_element(ax, child, depth - 1, budget, deadline))
            return found;
    }
    return nullptr;
}

CaretSnapshot caret_snapshot_inner(platform::Accessibility& ax, bool with_text, LookupHooks const& hooks)
{
    CaretSnapshot s;
    s.trusted = ax.trusted();
    s.frontmost_bundle = ax.frontmost_app_id();
    if (!s.trusted) {
        s.reason = k_no_bus_reason;
        return s;
    }

    AxElementPtr system = ax.system_wide();
    if (!system) {
        s.reason = "AX system element unavailable";
        return s;
    }
    ax.set_timeout(system, k_system_timeout_s);

    Target target = choose_target(ax, system, hooks);
    s.focused_app_pid = target.pid;
    s.focused_app_error = target.error;

    if (target.app && target.pid >= 1) {
        // Records this pid for the next lookup; without last_pid, previous is 0 and every lookup
        // pauses.
        std::int32_t previous = hooks.last_pid ? hooks.last_pid->exchange(target.pid) : 0;
        ax.enable_full_tree(target.app);
        if (previous != target.pid)
            hooks.pause(k_prepare_pause);
        std::string bundle_id, name;
        if (auto running = ax.running_app(target.pid)) {
            // An empty id falls back to the names from app_names_fallback.
            if (running->id.empty()) {
                auto fallback = ax.app_names_fallback(target.pid);
                bundle_id = fallback.id;
                name = fallback.name;
            } else {
                bundle_id = running->id;
                name = running->name;
            }
        }
        s.bundle_id = bundle_id;
        s.app = name;
        // The profile is always set here, which the two dereferences below rely on.
        s.profile = profile_for(bundle_id, name);
        s.font_size = default_font_size(*s.profile);
        s.language = s.profile->language;
    }
    // The timeout is set even when the pid was not valid.
    if (target.app)
        ax.set_timeout(target.app, k_app_timeout_s);

    AxElementPtr element = choose_focused(ax, system, target.app);
    if (!element) {
        s.reason = "no focused accessibility element";
        return s;
    }

    ax.set_timeout(element, k_element_timeout_s);
    // Only the lack of a selected range starts the search; an element with just a marker range
    // still goes through it.
    if (!ax.selected_range(element)) {
        std::size_t budget = k_search_budget;
        if (auto found = find_range_element(ax, element, k_search_depth, budget, Clock::now() + hooks.search_time))
            element = std::move(found);
    }

    s.role = ax.role(element).value_or("");
    auto names = ax.attribute_names(element);
    if (names.size() > k_debug_attrs)
        names.resize(k_debug_attrs);
    s.debug_attrs = std::move(names);
    s.window_title = ax.window_title(element).value_or("");

    // First route: the bounds of an empty range at the selection's start.
    auto range = ax.selected_range(element);
    bool const had_range = range.has_value();
    bool have_rect = false;
    if (range) {
        s.caret_loc = std::uint64_t(std::max<std::int64_t>(range->location, 0));
        // Finding bounds ends the search even when the rectangle has no area, skipping the marker
        // routes.
        if (auto rect = ax.bounds_for_range(element, { range->location, 0 })) {
            have_rect = true;
            if (has_area(*rect))
                take_rect(s, *rect);
        }
    }

    // Second route: the text-marker range; then its ancestors'.
    if (!have_rect) {
        auto mb = ax.marker_bounds(element);
        if (!mb.has_range) {
            s.marker = "no-range";
        } else if (mb.error == 0 && mb.rect) {
            s.marker = "ok " + whole(mb.rect->x) + "," + whole(mb.rect->y) + " " + whole(mb.rect->width) + "x" + whole(mb.rect->height);
            if (has_area(*mb.rect))
                take_rect(s, *mb.rect);
            have_rect = true;
        } else {
            s.marker = "err " + std::to_string(mb.error);
        }
    }
    if (!have_rect) {
        auto const start = Clock::now();
        AxElementPtr ancestor = ax.parent(element);
        // At most 10 ancestors or 400 ms; only a rectangle with area is taken.
        for (int level = 0; level < k_ancestor_levels && ancestor && Clock::now() - start < k_ancestor_time; ++level) {
            auto mb = ax.marker_bounds(ancestor);
            if (mb.has_range && mb.error == 0 && mb.rect && has_area(*mb.rect)) {
                take_rect(s, *mb.rect);
                s.marker = "ok ancestor " + whole(mb.rect->width) + "x" + whole(mb.rect->height);
                break;
            }
            ancestor = ax.parent(ancestor);
        }
    }

    // A reported size is taken only strictly between 5 and 80; otherwise the profile's default
    // stays.
    if (auto size = ax.font_size(element); size && *size > k_min_font && *size < k_max_font)
        s.font_size = *size;

    // The text is read only with a selected range, whose location places the caret.
    if (with_text && had_range)
        read_text(ax, element, range->location, s);

    // A rectangle at 0,0 with no height counts as none found.
    if (s.x == 0 && s.y == 0 && s.height == 0) {
        s.reason = had_range ? "caret bounds unavailable (parameterized bounds unsupported)" : "focused element has no caret range";
        return s;
    }
    s.ok = true;
    s.reason.reset();
    // A missing height is derived from the font: 13 × 1.45 gives 18.85.
    if (s.height <= 0)
        s.height = s.font_size * k_line_height_factor;
    return s;
}

CaretSnapshot caret_snapshot_inner(bool with_text, std::atomic<std::int32_t>& last_pid)
{
    auto accessibility = platform::services().accessibility;
    // Without an accessibility service the snapshot comes from timeout_snapshot with this reason.
    if (!accessibility)
        return timeout_snapshot("AX system element unavailable");
    return caret_snapshot_inner(*accessibility, with_text, default_hooks(&last_pid));
}

}
