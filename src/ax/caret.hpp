// The caret snapshot as the pages and tools see it, and the bodies of the accessibility commands:
// get_caret (one snapshot, without the text around the caret), ax_trusted and
// open_accessibility_settings.
#pragma once

#include "base/runtime.hpp"
#include "platform/ax.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace ax {

// The serialized snapshot: every field but the whole text, in declaration order; absent values null.
nlohmann::ordered_json to_json(CaretSnapshot const& snapshot);
nlohmann::ordered_json to_json(Profile const& profile);

// get_caret: a snapshot taken on the blocking pool, waited for at most `wait`. A snapshot with ok false
// is an ordinary result; only a failure of the blocking job itself throws.
runtime::Task<nlohmann::ordered_json> get_caret(std::chrono::milliseconds wait);

// ax_trusted: the trust check, never prompting. Main thread; does not wait on other applications.
bool cmd_ax_trusted();
// open_accessibility_settings: opens the desktop's settings when it knows them; replies null.
void cmd_open_accessibility_settings();

}
