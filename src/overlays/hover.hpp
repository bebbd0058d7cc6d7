// Hover and click-through of the card and the wisp: each takes clicks only while the pointer rests on
// the part its page draws (the card also while interactive), and lets them through to the window below
// otherwise. Two things follow the pointer: the global pointer monitor, whose handler runs on the main
// thread for every movement it hears, and the pointer tick, a thread of the state's Overlays that looks
// at the pointer itself. The tick looks often while the pointer is on or near a shown overlay and for a
// while after a wake, watches at a slow pace while an overlay is shown and the pointer is away (a
// pointer warped by another program makes no motion for the monitor to hear), and sleeps only while no
// overlay is shown. Any thread.
#pragma once

#include "shell/shell.hpp"

#include <string>

namespace state {
struct AppState;
}

namespace overlays {

// Wakes the tick and lets the window take clicks or let them through, on the main thread.
void set_clickable(shell::Shell& app, state::AppState const& state, shell::WindowPtr const& window, bool clickable);
// The window is no longer hovered: its flag goes down and its clicks follow its mode.
void clear_hover(shell::Shell& app, state::AppState& state, std::string const& label);
// Asked for after a window changed its shape or place: one look now, and the tick looks for a while.
void refresh_window(shell::Shell& app, state::AppState& state, std::string const& label);
// The monitor's handler holds the overlays and the journal weakly: one that runs after they are gone
// does nothing.
void install_pointer_monitor(shell::Shell& app, state::AppState& state);
void remove_pointer_monitor(shell::Shell& app, state::AppState& state);
// Starts the state's pointer tick (once); Overlays::stop ends it.
void start_pointer_tick(shell::Shell& app, state::AppState& state);

}
