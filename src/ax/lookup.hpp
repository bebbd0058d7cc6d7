// The caret lookup: what the accessibility worker does for one request. It picks the application the
// user works in, prepares it, finds its focused text element, looks for the caret's rectangle by up
// to three routes (the selected range, the text-marker range, the text-marker range of an ancestor),
// and reads the font size and, on request, the text around the caret. Runs on the worker thread only,
// through the installed platform::Accessibility; every problem ends it with ok false and a reason,
// keeping what was found so far.
#pragma once

#include "platform/accessibility.hpp"
#include "platform/ax.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ax {

inline constexpr double k_system_timeout_s = 0.3;
inline constexpr double k_app_timeout_s = 0.3;
inline constexpr double k_element_timeout_s = 0.8;
inline constexpr double k_descendant_timeout_s = 0.3;
inline constexpr auto k_front_pause = std::chrono::milliseconds(150);
inline constexpr auto k_prepare_pause = std::chrono::milliseconds(180);
inline constexpr std::size_t k_window_entries = 400;
inline constexpr int k_search_depth = 10;
inline constexpr std::size_t k_search_budget = 800;
inline constexpr auto k_search_time = std::chrono::milliseconds(1200);
inline constexpr std::size_t k_child_entries = 200;
inline constexpr int k_ancestor_levels = 10;
inline constexpr auto k_ancestor_time = std::chrono::milliseconds(400);
inline constexpr std::size_t k_debug_attrs = 80;
inline constexpr std::size_t k_before_chars = 1800;
inline constexpr std::size_t k_after_chars = 400;
inline constexpr double k_min_font = 5;
inline constexpr double k_max_font = 80;
inline constexpr double k_line_height_factor = 1.45;
inline constexpr std::size_t k_max_text_bytes = 8'000'000;

// What the lookup takes from its surroundings, so that tests can play it without waiting.
struct LookupHooks {
    // Pauses the lookup (the worker thread).
    std::function<void(std::chrono::milliseconds)> pause;
    // The value of LUMENFOLD_AX_PID, nullopt when unset.
    std::optional<std::string> forced_pid;
    // This process, whose own windows never count as the target.
    std::int32_t self_pid { 0 };
    // The application the previous lookup prepared; only a change of it costs the preparing pause.
    std::atomic<std::int32_t>* last_pid { nullptr };
    // How long the search below the focused element may take.
    std::chrono::milliseconds search_time { k_search_time };
};

// Real pauses, the environment, this process, and `last_pid` for the caller's last prepared application.
LookupHooks default_hooks(std::atomic<std::int32_t>* last_pid);

CaretSnapshot caret_snapshot_inner(platform::Accessibility& ax, bool with_text, LookupHooks const& hooks);
// The same through the installed accessibility service with the default hooks; `last_pid` is the
// application the caller's previous lookup prepared.
CaretSnapshot caret_snapshot_inner(bool with_text, std::atomic<std::int32_t>& last_pid);

// A process id from LUMENFOLD_AX_PID: an optional sign and decimal digits only, within 32 bits and at
// least 1; nullopt for anything else.
std::optional<std::int32_t> parse_forced_pid(std::string_view text);

// Depth-first search below an element for a descendant that has a selected range or text-marker range;
// the budget counts every visited child of the whole search.
platform::AxElementPtr find_range_element(platform::Accessibility& ax, platform::AxElementPtr const& element, int depth,
    std::size_t& budget, std::chrono::steady_clock::time_point deadline);

// The character index (Unicode scalar values) at a UTF-16 location in UTF-8 text: characters are
// passed while the units counted so far stay below the location; at most the text's length.
std::size_t char_index_at_utf16(std::string_view text, std::int64_t location);

}
