// The setup hook: the one piece of start-up that runs inside the event loop, once, on the main thread,
// before any window exists. It makes the process a background application, builds the two overlay
// windows, starts the background threads and tasks through the caller's app::Background (which owns
// them and ends them before the shell goes), tells the pages the first state, replays a previous run
// that ended without an orderly stop, and prints the summary line on stderr.
#pragma once

#include "core/journal.hpp"
#include "base/result.hpp"
#include "core/state.hpp"

#include <string>

namespace shell {
class Shell;
}
namespace app {
class Background;
}

namespace setup {

// The line the start prints when the accessibility bus does not answer.
std::string ax_missing_line();

// Runs every step in order; the error of building an overlay window stops it at once. The threads and
// the signal task it starts belong to `background`.
util::Result<> run(shell::Shell& app, state::SharedState const& state, journal::Recovery recovery, app::Background& background);

// The replay of an unclean previous run: its lines, its last question and answer, then "recovered".
// Does nothing unless the run was unclean and left at least one line.
void replay(shell::Shell& app, state::AppState& state, journal::Recovery const& recovery);

// The payload of the diagnostics event "start".
nlohmann::json start_event(shell::Shell& app, state::AppState const& state);

// The last line the hook prints.
std::string summary_line(state::AppState const& state);

}
