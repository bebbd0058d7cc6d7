// The wisp's suggestion, the model side: the session context, the screen task, the language and the
// completion request on the "wisp" lane.
#include "answer/llm.hpp"

namespace llm {

std::string wisp_context(state::AppState&) { return {}; }

runtime::Task<std::optional<state::ScreenTask>> wisp_screen(shell::Shell&, state::SharedState state, bool)
{
    co_return state->pinned_problem.get();
}

std::string wisp_language(std::optional<state::ScreenTask> const&, std::string_view, std::string_view, std::string_view,
    std::string_view)
{
    return "text";
}

runtime::Task<Result<std::string>> complete_wisp(shell::Shell&, state::SharedState, WispPrompt, std::uint64_t,
    Clock::time_point)
{
    co_return util::error("the suggestion request is not built yet");
}

}
