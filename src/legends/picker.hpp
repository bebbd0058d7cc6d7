// The legend source picker: the platform's open panel for one file or folder, run on the main thread
// whichever thread asks, with the focus handed back to the application that had it once it closes.
#pragma once

#include "shell/shell.hpp"

#include <memory>
#include <optional>
#include <string>

namespace diag {
class Recorder;
}

namespace legend {

// Main thread only: runs the modal panel for one file or folder.
std::optional<std::string> run_open_panel();
// Any thread: runs the panel on the main thread and waits for the answer; why it gave nothing goes to
// `diag` when given.
std::optional<std::string> pick_legend_source(shell::Shell& app, std::shared_ptr<diag::Recorder> diag);

}
