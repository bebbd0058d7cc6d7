// Usage accounting: the price table, the running totals and tokens.jsonl.
#include "answer/usage.hpp"

#include "answer/route.hpp"

#include "base/util.hpp"
#include "core/state.hpp"
#include "shell/shell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace llm {

namespace {

struct Price {
    std::string_view needle;
    std::string_view also; // a second text the name must hold as well, when not empty
    double input;
    double output;
};

// US dollars per million tokens; the first row whose text the model name holds wins.
constexpr Price k_prices[] = {
    { "mimo", "", 0.14, 0.28 },
    { "glm-5.3", "", 0.07, 1.4 },
    { "codestral", "", 0.3, 0.9 },
    { "mistral-small", "", 0.15, 0.6 },
    { "deepseek", "", 0.27, 1.1 },
    { "qwen3-coder", "", 0.3, 1.2 },
    { "qwen/qwen3", "", 0.3, 1.2 },
    { "gpt-4o-mini", "", 0.15, 0.6 },
    { "gemini", "lite", 0.3, 2.5 },
    { "gemini", "", 0.5, 1.5 },
};
constexpr double k_default_input = 0.5;
constexpr double k_default_output = 1.5;

// One whole line per write: O_APPEND keeps concurrent records from interleaving.
void append_line(std::filesystem::path const& path, std::string const& line)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, util::k_private_file_mode);
    if (fd < 0)
        return;
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += std::size_t(n);
    }
    ::close(fd);
}

}

double estimate_cost(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t completion_tokens)
{
    double input = k_default_input;
    double output = k_default_output;
    for (auto const& row : k_prices) {
        if (model.find(row.needle) != std::string_view::npos && (row.also.empty() || model.find(row.also) != std::string_view::npos)) {
            input = row.input;
            output = row.output;
            break;
        }
    }
    return (double(prompt_tokens) * input + double(completion_tokens) * output) / 1'000'000.0;
}

std::optional<std::uint64_t> usage_count(json const& usage, char const* key)
{
    if (!usage.is_object() || !usage.contains(key))
        return std::nullopt;
    auto const& v = usage.at(key);
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return std::uint64_t(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<double> number_at(json const& v)
{
    if (!v.is_number())
        return std::nullopt;
    double d = v.get<double>();
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

std::optional<double> usage_cost(json const& usage)
{
    if (!usage.is_object() || !usage.contains("cost"))
        return std::nullopt;
    return number_at(usage.at("cost"));
}

std::string reply_text(json const& reply, char const* key)
{
    if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() || reply["choices"].empty())
        return "";
    auto const& first = reply["choices"][0];
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object())
        return "";
    auto const& message = first["message"];
    if (!message.contains(key) || !message[key].is_string())
        return "";
    return message[key].get<std::string>();
}

void record_usage_ex(shell::Shell& app, state::AppState& state, std::string const& kind, std::string const& model,
    std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::optional<double> given_cost, std::uint64_t latency_ms)
{
    double cost = given_cost ? *given_cost : estimate_cost(model, prompt_tokens, completion_tokens);
    state.metrics.with([&](state::Metrics& m) {
        m.total_in += prompt_tokens;
        m.total_out += completion_tokens;
        m.total_cost += cost;
        m.requests += 1;
        m.last_latency_ms = latency_ms;
        m.last_cost = cost;
    });

    util::ordered_json record;
    record["kind"] = kind;
    record["model"] = model;
    record["promptTokens"] = prompt_tokens;
    record["completionTokens"] = completion_tokens;
    record["costUsd"] = cost;
    record["latencyMs"] = latency_ms;
    record["at"] = util::now_ms();
    append_line(state.config.data_dir / "tokens.jsonl", util::dump(record) + "\n");

    app.emit("metrics", state.metrics_snapshot().to_json());
}

runtime::Task<std::variant<json, RequestFailure>> request_json(http::Client& client, http::Request request)
{
    using Stage = RequestFailure::Stage;
    auto sent = co_await client.send(std::move(request));
    if (!sent)
        co_return RequestFailure { "network: " + sent.error().message, sent.error().timed_out(), Stage::send, sent.error().message };
    http::Response response = std::move(*sent);
    if (!response.ok()) {
        auto text = co_await response.text();
        co_return RequestFailure { route::failure(std::uint16_t(response.status()), text ? *text : std::string()), false, Stage::status };
    }
    auto text = co_await response.text();
    if (!text)
        co_return RequestFailure { text.error().message, text.error().timed_out(), Stage::read, text.error().message };
    if (auto why = util::json_bounds_error(*text, { .max_bytes = std::size_t(64) << 20, .max_depth = 256 }))
        co_return RequestFailure { *why, false, Stage::parse, *why };
    try {
        co_return json::parse(*text);
    } catch (json::exception const& e) {
        co_return RequestFailure { e.what(), false, Stage::parse, e.what() };
    }
}

}
