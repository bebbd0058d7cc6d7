// The two answer lanes, the chat history as request messages, and the request body of an answer.
#include "answer/lanes.hpp"

#include "base/util.hpp"
#include "core/profile.hpp"
#include "core/state.hpp"

#include <algorithm>

namespace llm {

using namespace std::chrono_literals;

namespace {

// At most this many user and assistant messages from the chat go into a request. The newest are
// kept, and messages with other roles do not count toward the limit.
constexpr std::size_t k_chat_messages = 12;
// Only this many of the newest question and answer pairs from qa_history follow the chat in a
// request.
constexpr std::size_t k_request_pairs = 2;
// The same sampling temperature goes into every request body, whichever lane it is for.
constexpr double k_temperature = 0.2;

}

// The quick lane allows 4s for headers, 3s to the first content, 2s between pieces and 8s in all.
// Reasoning is sent as explicitly disabled, and the reply is capped at 400 tokens.
Lane fast_lane(state::AppState const& state)
{
    Lane lane;
    lane.models = state.config.llm_ladder;
    lane.headers_timeout = 4s;
    lane.first_content_timeout = 3s;
    lane.gap_timeout = 2s;
    lane.total_timeout = 8s;
    lane.reasoning = json { { "enabled", false } };
    lane.system = k_fast_prompt;
    lane.max_tokens = 400;
    lane.deep = false;
    return lane;
}

// The deep lane waits less for headers than the fast lane, but gives 8s for first content and 20s
// in all. It asks for a reasoning budget of 600 tokens and allows 1200 reply tokens.
Lane deep_lane(state::AppState const& state)
{
    Lane lane;
    lane.models = state.config.deep_ladder;
    lane.headers_timeout = 3s;
    lane.first_content_timeout = 8s;
    lane.gap_timeout = 4s;
    lane.total_timeout = 20s;
    lane.reasoning = json { { "max_tokens", 600 } };
    lane.system = k_deep_prompt;
    lane.max_tokens = 1200;
    lane.deep = true;
    return lane;
}

std::vector<json> chat_messages(state::AppState& state)
{
    std::vector<json> taken;
    state.chat.with([&](std::vector<state::ChatMsg> const& chat) {
        // The loop walks newest first so that the cap keeps the latest messages. Messages with
        // other roles are skipped without counting.
        for (auto it = chat.rbegin(); it != chat.rend() && taken.size() < k_chat_messages; ++it) {
            if (it->role == "user" || it->role == "assistant")
                taken.push_back(json { { "content", it->content }, { "role", it->role } });
        }
    });
    // The messages were collected newest first, so they are reversed back into chronological
    // order. For example, 20 chat messages yield the last 12 in their original order.
    std::reverse(taken.begin(), taken.end());
    return taken;
}

// Messages are built in this order: lane prompt, optional context excerpt, optional pinned
// problem, chat history, recent pairs, then the question. excerpt_out may be null; otherwise it
// receives the excerpt actually sent, which is empty when none was used.
std::vector<json> request_messages(state::AppState& state, Lane const& lane, std::string const& question, std::string* excerpt_out)
{
    auto message = [](std::string role, std::string content) { return json { { "content", std::move(content) }, { "role", std::move(role) } }; };
    std::vector<json> messages;
    messages.push_back(message("system", lane.system));

    // Read afresh for every attempt: the user may edit the file between questions. The untouched sample
    // is someone else's profile, so the answers go without one until the user writes their own.
    std::string excerpt;
    if (auto own = profile::read(state.config.context_path); own.holds == profile::Holds::own)
        excerpt = util::first_chars(own.text, k_context_chars);
    if (!util::is_blank(excerpt))
        messages.push_back(message("system", "Candidate context (resume/notes):\n" + excerpt));

    if (auto problem = state.pinned_problem.get())
        messages.push_back(message("system", "Problem the candidate captured from the screen:\n" + problem->task));

    for (auto& m : chat_messages(state))
        messages.push_back(std::move(m));

    auto pairs = state.qa_history.with([](std::vector<std::pair<std::string, std::string>> const& history) {
        // With 5 pairs, from is end minus 2, so two pairs are copied. With 2 or fewer pairs, all
        // of them are copied.
        auto from = history.size() > k_request_pairs ? history.end() - std::ptrdiff_t(k_request_pairs) : history.begin();
        return std::vector<std::pair<std::string, std::string>>(from, history.end());
    });
    for (auto& [q, a] : pairs) {
        messages.push_back(message("user", q));
        messages.push_back(message("assistant", a));
    }

    messages.push_back(message("user", question));
    if (excerpt_out)
        *excerpt_out = std::move(excerpt);
    return messages;
}

json request_body(Lane const& lane, std::string const& model, std::vector<json> messages)
{
    json body {
        { "model", model },
        { "messages", std::move(messages) },
        { "stream", true },
        { "temperature", k_temperature },
        { "max_tokens", lane.max_tokens },
    };
    // A lane without reasoning leaves the field out of the body. The fast lane still sends it,
    // with enabled set to false.
    if (lane.reasoning)
        body["reasoning"] = *lane.reasoning;
    return body;
}

}
