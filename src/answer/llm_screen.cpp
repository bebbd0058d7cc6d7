// The screen: the problem pin, screen help and the deeper answer, and the two slots through which the
// answer engine reaches the wisp's notices and the capture helper's screenshots.
#include "answer/llm.hpp"

#include <mutex>

namespace llm {

namespace {

std::mutex g_slots_mutex;
Notice g_notice;
Screenshot g_screenshot;

}

void set_notice(Notice notice)
{
    std::lock_guard lock(g_slots_mutex);
    g_notice = std::move(notice);
}

void show_notice(shell::Shell& app, state::SharedState const& state, std::string text, std::chrono::milliseconds duration)
{
    Notice notice;
    {
        std::lock_guard lock(g_slots_mutex);
        notice = g_notice;
    }
    if (notice)
        notice(app, state, std::move(text), duration);
}

void set_screenshot(Screenshot screenshot)
{
    std::lock_guard lock(g_slots_mutex);
    g_screenshot = std::move(screenshot);
}

runtime::Task<std::optional<std::string>> take_screenshot(state::SharedState state)
{
    Screenshot screenshot;
    {
        std::lock_guard lock(g_slots_mutex);
        screenshot = g_screenshot;
    }
    if (!screenshot)
        co_return std::nullopt;
    co_return co_await screenshot(std::move(state));
}

runtime::Task<std::optional<state::ScreenTask>> screen_task(shell::Shell&, state::SharedState)
{
    co_return std::nullopt;
}

runtime::Task<void> pin_problem(shell::Shell&, state::SharedState) { co_return; }

runtime::Task<void> screen_help(shell::Shell&, state::SharedState) { co_return; }

runtime::Task<void> ask_deeper(shell::Shell&, state::SharedState) { co_return; }

}
