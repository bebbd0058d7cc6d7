// Usage accounting of model requests: one request that is not streamed, the cost estimate, the token
// counts and text of a chat-completion reply, and the record of one request (metrics, tokens.jsonl, the
// "metrics" event). Called from the task that made the request; the shared state is updated one lock at
// a time.
#pragma once

#include "base/runtime.hpp"
#include "net/http.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace shell {
class Shell;
}
namespace state {
struct AppState;
}

namespace llm {

using json = nlohmann::json;

// Why a request that is not streamed has no reply, as the user reads it: a connection failure behind
// "network: ", a failure status in the relay's words, a body that could not be read or is not JSON in the
// client's or the JSON reader's words.
struct RequestFailure {
    enum class Stage { send, status, read, parse };

    std::string message;
    // A time limit ran out, while connecting or while reading the reply.
    bool timed_out { false };
    Stage stage { Stage::send };
    // The client's or the JSON reader's own words, without the prefix of `message`; empty for a status.
    std::string cause {};
};
// Sends the request and reads its reply as JSON: at most 64 MiB, nested at most 256 levels.
runtime::Task<std::variant<json, RequestFailure>> request_json(http::Client& client, http::Request request);

// US dollars for these counts by the first-match price table.
double estimate_cost(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t completion_tokens);
// A token count of a reply's "usage" object: the member when it is a non-negative integer.
std::optional<std::uint64_t> usage_count(json const& usage, char const* key);
// The value when it is a finite number.
std::optional<double> number_at(json const& v);
// The "cost" of a reply's "usage" object when it is a finite number.
std::optional<double> usage_cost(json const& usage);
// A chat-completion reply's text: the string member `key` of its first choice's message, as sent (code
// keeps its indentation); empty when the reply has no such string.
std::string reply_text(json const& reply, char const* key = "content");
// Adds the request to the metrics, appends its line to tokens.jsonl and emits "metrics". Never fails.
void record_usage_ex(shell::Shell& app, state::AppState& state, std::string const& kind, std::string const& model,
    std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::optional<double> cost, std::uint64_t latency_ms);

}
