// The answer stream's two ends: what one payload of the relay's stream says (the delta reader's cases,
// one row each), and the "answer" updates the card reads, byte for byte.
#include "answer/event.hpp"
#include "answer/stream.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace llm {

// An event as the failure message shows it: the fields it carries.
void PrintTo(StreamEvent const& e, std::ostream* os)
{
    // gtest looks up PrintTo in the type's own namespace, so a failed comparison shows each event
    // as JSON; ordered_json keeps the keys in the order written here, and an optional field that
    // is unset is left out instead of printed as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (e.error)
        out["error"] = *e.error;
    if (e.prompt_tokens)
        out["prompt_tokens"] = *e.prompt_tokens;
    if (e.completion_tokens)
        out["completion_tokens"] = *e.completion_tokens;
    if (e.cost)
        out["cost"] = *e.cost;
    if (e.finish_reason)
        out["finish_reason"] = *e.finish_reason;
    if (e.reasoning)
        out["reasoning"] = *e.reasoning;
    // Content is written whether or not it is empty, so an event that carries nothing still prints
    // as an object with one content key rather than as "{}".
    out["content"] = e.content;
    *os << out.dump();
}

}

namespace {

using llm::StreamEvent;

// Every payload is one row of the table, and parse_stream_event must return exactly the expected
// event. An empty reasoning string is kept, but an empty content string is dropped, and a field of
// the wrong type is ignored. An error field wins over choices and usage, and it is kept as its own
// JSON dump with the keys sorted, which puts "code" before "message".
TEST(StreamEvent, EachPayloadSaysWhatItCarries)
{
    struct Case {
        char const* why;
        std::string payload;
        StreamEvent expected;
    };
    // nested(3) gives "[[[]]]": that is depth opening brackets, then as many closing ones. Put
    // under "x" inside the outer object, nested(most - 1) is still read, so the usage count
    // survives. nested(most) is one level more and turns the whole event into the nested-too-deep
    // error.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    std::size_t const most = llm::k_max_payload_depth;
    // Malformed JSON, a top-level array, the "[DONE]" marker and an empty string all give the
    // default event, so a caller cannot tell them apart from a payload that carries nothing.
    Case const cases[] = {
        { "a text delta", R"({"choices":[{"delta":{"content":"Hel"}}]})", { .content = "Hel" } },
        { "reasoning only", R"({"choices":[{"delta":{"reasoning":"thinking…"}}]})", { .reasoning = "thinking…" } },
        { "reasoning and text together", R"({"choices":[{"delta":{"reasoning":"so","content":"lo"}}]})",
            { .reasoning = "so", .content = "lo" } },
        { "an empty reasoning is still reasoning", R"({"choices":[{"delta":{"reasoning":""}}]})", { .reasoning = "" } },
        { "an empty text is no text", R"({"choices":[{"delta":{"content":""}}]})", {} },
        { "text that is not a string", R"({"choices":[{"delta":{"content":7,"reasoning":null}}]})", {} },
        { "the usage chunk, with no choices left",
            R"({"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":45,"cost":0.0012}})",
            { .prompt_tokens = 120, .completion_tokens = 45, .cost = 0.0012 } },
        { "a whole-number cost is a cost", R"({"usage":{"cost":0}})", { .cost = 0.0 } },
        { "counts that are negative, fractional or text are not counts",
            R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5,"cost":"1"}})", {} },
        { "a usage that is not an object", R"({"usage":null,"choices":[{"delta":{"content":"a"}}]})", { .content = "a" } },
        { "usage beside a delta", R"({"usage":{"completion_tokens":3},"choices":[{"delta":{"content":"b"}}]})",
            { .completion_tokens = 3, .content = "b" } },
        { "the finish reason, with an empty delta", R"({"choices":[{"delta":{},"finish_reason":"length"}]})",
            { .finish_reason = "length" } },
        { "a null finish reason is none", R"({"choices":[{"delta":{"content":"c"},"finish_reason":null}]})", { .content = "c" } },
        { "a finish reason without a delta", R"({"choices":[{"finish_reason":"stop"}]})", { .finish_reason = "stop" } },
        { "a delta that is not an object", R"({"choices":[{"delta":"text","finish_reason":"stop"}]})", { .finish_reason = "stop" } },
        { "only the first choice counts", R"({"choices":[{"delta":{"content":"1"}},{"delta":{"content":"2"}}]})", { .content = "1" } },
        { "empty choices", R"({"choices":[]})", {} },
        { "choices that are not a list", R"({"choices":{"delta":{"content":"x"}}})", {} },
        { "a first choice that is not an object", R"({"choices":["x",{"delta":{"content":"y"}}]})", {} },
        { "an error object fails the answer, whatever else came", R"({"error":{"message":"overloaded","code":529},"choices":[{"delta":{"content":"z"}}],"usage":{"prompt_tokens":1}})",
            { .error = R"({"code":529,"message":"overloaded"})" } },
        { "an error of any kind", R"({"error":"busy"})", { .error = R"("busy")" } },
        { "malformed JSON says nothing", R"({"choices":[{"delta":{"content":"cut)", {} },
        { "JSON that is not an object", R"(["choices"])", {} },
        { "the end marker is the stream reader's, and says nothing here", "[DONE]", {} },
        { "an empty payload", "", {} },
        { "nested as deep as allowed", R"({"usage":{"prompt_tokens":9},"x":)" + nested(most - 1) + "}", { .prompt_tokens = 9 } },
        { "nested deeper than any real event", R"({"usage":{"prompt_tokens":9},"x":)" + nested(most) + "}",
            { .error = llm::k_msg_nested_too_deep } },
    };
    // The comparison uses StreamEvent's equality; the why text names the failing row, and PrintTo
    // above shows both sides.
    for (auto const& c : cases)
        EXPECT_EQ(llm::parse_stream_event(c.payload), c.expected) << c.why;
}

// Each builder returns nlohmann::json, whose object keys are stored sorted, so the expected text
// is alphabetical ("deep" before "id" before "phase"). An argument left out leaves its key out
// entirely: answer_done(7) carries no deep, and answer_start() carries only the phase.
// answer_done(7, true, true) adds cut, and the third argument of answer_error adds deep, even when
// it is false.
TEST(AnswerEvent, EachUpdateIsThePayloadTheCardReads)
{
    struct Case {
        char const* why;
        nlohmann::json payload;
        char const* text;
    };
    Case const cases[] = {
        { "a run starts", llm::answer_start(7, true), R"({"deep":true,"id":7,"phase":"start"})" },
        { "screen help starts", llm::answer_start(), R"({"phase":"start"})" },
        { "a run's piece", llm::answer_delta("Hi \"there\"", 7), R"({"id":7,"phase":"delta","text":"Hi \"there\""})" },
        { "a piece of no run", llm::answer_delta("ok"), R"({"phase":"delta","text":"ok"})" },
        { "a run ends", llm::answer_done(7, false), R"({"deep":false,"id":7,"phase":"done"})" },
        { "a cut run ends", llm::answer_done(7, true, true), R"({"cut":true,"deep":true,"id":7,"phase":"done"})" },
        { "the canned answer ends", llm::answer_done(7), R"({"id":7,"phase":"done"})" },
        { "screen help ends", llm::answer_done(), R"({"phase":"done"})" },
        { "a run is cancelled", llm::answer_cancelled(7), R"({"id":7,"phase":"cancelled"})" },
        { "a run fails", llm::answer_error("boom", 7), R"({"error":"boom","id":7,"phase":"error"})" },
        { "a run is refused", llm::answer_error("open", 7, false), R"({"deep":false,"error":"open","id":7,"phase":"error"})" },
        { "another feature fails", llm::answer_error("no mic"), R"({"error":"no mic","phase":"error"})" },
    };
    // The check is on the dumped text, so escaping is part of it: the quotes inside "Hi \"there\""
    // must come out backslash-escaped.
    for (auto const& c : cases)
        EXPECT_EQ(c.payload.dump(), c.text) << c.why;
}

}
