// The diagnostics window and the commands behind it, apart from the report: opening and closing the
// ordinary "diag" window, the tail of diag.jsonl, the caret probe and revealing a saved report. Opening
// and closing run on the main thread; the tail, the probe and the reveal are tasks on the shared runtime
// whose file and caret work goes to the blocking pool. Files are read and revealed only inside the data
// directory. The log itself, its switches and its status belong to core/diag.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class Shell;
}

namespace diag_window {

using json = nlohmann::json;
using util::Result;

inline constexpr std::uint64_t k_tail_default = 200;
inline constexpr std::uint64_t k_tail_max = 500;
inline constexpr std::uint64_t k_probe_default_ms = 3000;
inline constexpr std::uint64_t k_probe_max_ms = 10000;
inline constexpr char k_outside_data_dir[] = "refusing to reveal a path outside the data dir";

// Shows and focuses the window, building it when missing (`diag_open`, and the diagnostics shortcut).
// Main thread.
Result<> open(shell::Shell& app);
// Closes the window when it exists and returns the application to its background policy (`diag_close`).
// Main thread.
void close(shell::Shell& app);

// The text's lines: split at "\n", one "\r" ending a line dropped, no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text);
// The last n lines, in file order.
std::vector<std::string_view> last_lines(std::string_view text, std::size_t n);

// `diag_tail`: {"bytes","lines","path"} with the last `limit` lines (200 when absent; 1..500).
runtime::Task<json> tail(state::SharedState state, std::optional<std::uint64_t> limit);

// `diag_probe`: hides the card, waits, takes one caret snapshot, records "caret_probe" and shows the card
// again. Never fails.
runtime::Task<json> probe(shell::Shell& app, state::SharedState state, std::optional<std::uint64_t> delay_ms);

// Whether `target` lies inside `base`, component by component (both already canonical).
bool inside(std::filesystem::path const& base, std::filesystem::path const& target);
// The canonical form of a path inside the data directory; the system's text when the path cannot be
// canonicalised, the refusal when it leads outside.
Result<std::filesystem::path> resolve_inside(std::filesystem::path const& data_dir, std::filesystem::path const& path);

// `diag_reveal`: opens the file manager on the path (on a file's folder, since the opener opens what it
// is given) when it lies inside the data directory.
runtime::Task<Result<>> reveal(state::SharedState state, std::string path);

}
