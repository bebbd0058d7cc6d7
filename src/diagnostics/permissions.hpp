// The permission record: whether the capture helper can hear the microphone and read the screen, and
// whether the caret lookup is trusted. On Linux there is no dialog to show: the microphone is there when
// a sound server with a default source answers the helper, the screen when the helper can read the X
// display, so a request simply looks again. Each check runs one helper process as a task on the shared
// runtime and emits nothing; the only state it keeps is AppState's screen_granted flag.
#pragma once

#include "base/runtime.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

namespace shell {
class Shell;
}

#include <optional>
#include <string>

namespace permissions {

using json = nlohmann::json;

enum class Prompt { No, Yes };

// The helper's permission line: a value that is missing or not a boolean is false, output that is not
// a JSON object leaves all false. Besides the two permissions it says what capture would hear: whether
// a sound server answers and whether it has an output whose sound can be recorded.
struct HelperReport {
    bool mic { false };
    bool screen { false };
    bool output { false };
    bool sound_server { false };
};
HelperReport parse_helper_line(std::string const& text);

// {"accessibility","helper","mic","output","screen","soundServer"} from the helper's output (nullopt
// when it did not run to a clean end) and the trust check.
json record(std::optional<std::string> const& helper_output, bool accessibility);

// Runs the helper in mode "permcheck" (or "perm" when prompting), stores the screen answer in
// screen_granted and returns the record. Never fails.
runtime::Task<json> permissions_value(state::SharedState state, Prompt prompt);

// `get_permissions` and `request_permissions` (also the action of the permissions shortcut). A request
// that finds a source the running capture lacks (a microphone or an output come since it started, or
// a sound server back while capture is stopped) has capture restarted in the mode asked for, and says
// so with "captureRestart": true, so that the card's word after ⌃⌥Y matches what is captured next.
runtime::Task<json> get(state::SharedState state);
runtime::Task<json> request(shell::Shell& app, state::SharedState state);
// Whether the running capture lacks a source the record reports; false while none runs.
bool capture_lacks(state::AppState const& state, json const& record);

// The start-up check: one look without prompting, journaled as "permissions" with the record's keys.
runtime::Task<void> journal_startup(state::SharedState state);

}
