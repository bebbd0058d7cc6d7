// The model side of the wisp's suggestion: its context, the screen problem it answers, its language,
// the request's messages, the reply cleaned into code, and the one completion on the "wisp" lane. The
// wisp reaches the model only through these; they run as tasks on the shared runtime and reach the
// shared state one lock at a time, only to copy or update.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class Shell;
}

namespace llm {

using json = nlohmann::json;
using util::Result;
using Clock = std::chrono::steady_clock;

// What the suggestion request is built from.
struct WispPrompt {
    std::string editor;   // the focused application's name; "" when unknown
    std::string language; // from wisp_language
    std::string before;   // text before the caret; "" at the pointer
    std::string after;    // text after the caret
    std::string context;  // from wisp_context, at most 6000 characters
    std::optional<state::ScreenTask> screen;
};

// The interview so far as the suggestion's context: legend, recent transcript, chat, screen answers.
std::string wisp_context(state::AppState& state);
// The problem the suggestion must answer: the pinned one, else (when allowed) the one on the screen.
// Journals "wisp_screen".
runtime::Task<std::optional<state::ScreenTask>> wisp_screen(shell::Shell& app, state::SharedState state, bool automatic);
// The code language: the screen task's, else markers in the code, else in the context, else the editor's.
std::string wisp_language(std::optional<state::ScreenTask> const& screen, std::string_view before, std::string_view after,
    std::string_view context, std::string_view editor_language);
// The system and user messages of the suggestion request.
std::vector<json> wisp_messages(WispPrompt const& prompt);
// The reply's content as code to insert: trimmed, its opening fence line and closing fence line
// dropped; "empty completion" when no code is left.
Result<std::string> clean_wisp_reply(std::string_view content);
// One completion on the "wisp" lane: usage, "wisp_llm", "wisp_done" or "wisp_failed" and the health
// report are written here. The cleaned suggestion, or the failure message.
runtime::Task<Result<std::string>> complete_wisp(shell::Shell& app, state::SharedState state, WispPrompt prompt,
    std::uint64_t gen, Clock::time_point trigger_start);

}
