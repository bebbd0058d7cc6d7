// The "answer" event, the one event the card follows an answer through: "start", pieces of its text
// ("delta"), then "done", "cancelled" or "error". The updates of an answer run carry its id (the answer
// generation), and its start, refusal and end say whether it runs on the deep lane; screen help, a
// recovered answer and the failures of other features carry neither. Each function builds the payload
// of one kind of update; plain values, any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace llm {

using json = nlohmann::json;

inline constexpr char k_answer_event[] = "answer";
json answer_start(std::optional<std::uint64_t> id = {}, std::optional<bool> deep = {});
json answer_delta(std::string_view text, std::optional<std::uint64_t> id = {});
// `cut`: only the first k_answer_keep_chars characters of the answer were kept (answer/stream.hpp).
json answer_done(std::optional<std::uint64_t> id = {}, std::optional<bool> deep = {}, bool cut = false);
json answer_cancelled(std::uint64_t id);
json answer_error(std::string_view error, std::optional<std::uint64_t> id = {}, std::optional<bool> deep = {});

}
