// The legend import's relay side: the files cut into batches, each batch's relevance gate, the summary
// request on the "import" lane, and the two import commands. The legend files themselves belong to the
// legends module. Runs as tasks on the shared runtime (the gates side by side); the relay requests are
// limited as the state's timings.llm_import says (llm::ImportTiming, in core/timings.hpp).
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"
#include "legends/legend.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {
class Shell;
}

namespace llm {

using json = nlohmann::json;
using util::Result;

inline constexpr std::size_t k_batch_chars = 20'000;
inline constexpr std::size_t k_import_batches = 12;

struct ImportOutcome {
    std::string text; // trimmed, never empty
    std::size_t chunks { 0 };
    std::size_t kept { 0 };
};

// "### " + title + line feed + text (+ a line feed when it lacks one) for each file, joined.
std::string chunk_text(std::vector<legend::ImportedFile> const& files);
// Files in order into batches of about 20,000 characters (a file is never split); at most 12.
std::vector<std::vector<legend::ImportedFile>> import_batches(std::vector<legend::ImportedFile> const& files);
// The batches sent on: every one when a gate gave no score or none reaches 0.5, else those that do.
std::vector<std::size_t> kept_batches(std::vector<std::optional<double>> const& scores);
// The score of a gate reply ("score", else "answers"/"keep"/"noul"), clamped to 0..1.
std::optional<double> gate_score(json const& reply);
// One relevance gate request; no score on any failure, silently.
runtime::Task<std::optional<double>> tarvik_noul(state::SharedState state, std::string text);
// One batch's gate (tarvik_noul in the product).
using BatchGate = std::function<runtime::Task<std::optional<double>>(std::string text)>;
// Every batch's gate score, side by side, in batch order. A gate task that ends in a fault gives no score
// (so every batch is sent on), a journal error in the "import" scope and the fault in the panic log.
runtime::Task<std::vector<std::optional<double>>> gate_batches(state::SharedState state, std::vector<std::string> texts, BatchGate gate);
// Gate, summary request on the "import" lane and usage; the summary or the user's failure message.
runtime::Task<Result<ImportOutcome>> import_folder(shell::Shell& app, state::SharedState state, std::vector<legend::ImportedFile> files,
    std::string label);

// The event each import command sends to the answer window as it ends: {"folder", "legend", "ok",
// "source"} (the file's or folder's own name) with "chars" and "files" when text was added, "error"
// (the command's failure message) when nothing was.
inline constexpr char k_import_event[] = "legend_import";

// The two import commands: only paths the picker returned in this run are read.
// Each replies the legends payload and sends k_import_event.
runtime::Task<Result<json>> cmd_import_legend_file(shell::Shell& app, state::SharedState state, std::string path);
runtime::Task<Result<json>> cmd_import_legend_folder(shell::Shell& app, state::SharedState state, std::string path);

}
