// The shared HTTP client and the event-stream parser against the fake relay: a streamed chat completion read
// piece by piece, the relay's token check, and a stream the relay drops half-way.
#include "net/http.hpp"
#include "relay/fake_relay.hpp"
#include "base/runtime.hpp"
#include "net/sse.hpp"
#include "test_support/block_on.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using runtime::Task;

namespace {

// Drives the task on the calling thread under a 15-second limit; an empty result from block_on_for
// becomes an exception, so a relay that never answers fails the test instead of stalling it.
template<class T>
T run(Task<T> task)
{
    auto r = test_support::block_on_for(runtime::with_timeout(std::move(task), 15s));
    if (!r)
        throw std::runtime_error("the test task did not finish within its deadline");
    return std::move(*r);
}

// Holds one request's outcome: status stays 0 when the send itself failed, pieces counts body
// chunks as they arrived, error holds a send or read failure, and body holds the text of a refused
// request.
struct Streamed {
    unsigned status { 0 };
    std::string content;
    int pieces { 0 };
    bool done { false };
    std::optional<http::Error> error;
    std::string body; // for a failure status
};

// One streamed answer request as the answer path makes it; the content deltas joined.
Task<Streamed> stream_answer(std::shared_ptr<http::Client> client, std::string url, std::string token)
{
    Streamed out;
    // The relay records the "lane" field, and the tests script their replies under "fast".
    auto request = http::Request::post_json(url, { { "lane", "fast" }, { "stream", true }, { "messages", nlohmann::json::array() } });
    request.header("Authorization", "Bearer " + token);
    auto response = co_await client->send(std::move(request));
    if (!response) {
        out.error = response.error();
        co_return out;
    }
    out.status = response->status();
    // A refused request's body is read whole; if that read fails, its error message takes the
    // body's place so the assertion output still says something.
    if (!response->ok()) {
        auto text = co_await response->text();
        out.body = text ? *text : text.error().message;
        co_return out;
    }
    sse::Parser parser;
    for (;;) {
        // next_chunk gives an error on a failed read, an empty value at the end of the body, and
        // otherwise the next bytes; a read error keeps the content gathered so far, which the
        // dropped-stream test relies on.
        auto piece = co_await response->next_chunk();
        if (!piece) {
            out.error = piece.error();
            break;
        }
        if (!*piece)
            break;
        ++out.pieces;
        // The callback gets each payload the parser completes from the fed bytes; parse runs
        // without exceptions, so a non-JSON payload comes back discarded, is not an object, and is
        // skipped like an event without choices.
        parser.feed(**piece, [&](std::string_view payload) {
            auto event = nlohmann::json::parse(payload, nullptr, false);
            if (!event.is_object() || !event.contains("choices") || event["choices"].empty())
                return;
            auto const& delta = event["choices"][0]["delta"];
            if (delta.is_object() && delta.contains("content") && delta["content"].is_string())
                out.content += delta["content"].get<std::string>();
        });
    }
    // Read after the loop, so done covers everything fed, including the last chunk.
    out.done = parser.done();
    co_return out;
}

std::shared_ptr<http::Client> client()
{
    return http::Client::create({}).value();
}

}

TEST(HttpClientWithRelay, ReadsAStreamedChatCompletionPieceByPiece)
{
    auto relay = fake_relay::FakeRelay::create().value();
    fake_relay::LlmReply reply;
    reply.text = "Use a hash map — Привет мир 🎯 in O(n).";
    reply.tokens_per_chunk = 1;
    reply.chunk_delay_ms = 5;
    // A line starting with a colon is an event-stream comment; the joined content must come out
    // without it.
    reply.preamble = { ": OPENROUTER PROCESSING\n\n" };
    relay->script_llm("fast", reply);

    auto http = client();
    auto got = run(stream_answer(http, relay->base_url() + "/api/llm", relay->token()));
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.content, reply.text);
    EXPECT_TRUE(got.done);
    // With one token per chunk and 5 ms between chunks, more than three reads shows the body is
    // handed over as it arrives.
    EXPECT_GT(got.pieces, 3) << "the body arrived whole instead of as a stream";

    auto seen = relay->requests("llm");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].lane, "fast");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

    // A second answer goes over the same connection.
    auto again = run(stream_answer(http, relay->base_url() + "/api/llm", relay->token()));
    EXPECT_EQ(again.content, reply.text);
    // Both requests went through one client yet it counts a single connection, so the first
    // stream's connection was reused.
    EXPECT_EQ(http->connections_opened(), 1u);
}

TEST(HttpClientWithRelay, AWrongTokenGetsTheRelaysRefusalAndADroppedStreamIsAReadError)
{
    auto relay = fake_relay::FakeRelay::create().value();
    auto http = client();
    // A wrong token is no transport failure: the send succeeds, and the 401 and the relay's JSON
    // refusal land in status and body.
    auto refused = run(stream_answer(http, relay->base_url() + "/api/llm", "not-the-token"));
    ASSERT_FALSE(refused.error) << refused.error->message;
    EXPECT_EQ(refused.status, 401u);
    EXPECT_NE(refused.body.find("message"), std::string::npos) << refused.body;

    fake_relay::LlmReply dropped;
    dropped.text = "one two three four five six";
    dropped.tokens_per_chunk = 1;
    // One token per chunk, dropped after two chunks: the content gathered before the read error is
    // "one two ".
    dropped.fault = fake_relay::StreamFault::Drop;
    dropped.fault_after = 2;
    relay->script_llm("fast", dropped);
    auto cut = run(stream_answer(http, relay->base_url() + "/api/llm", relay->token()));
    ASSERT_TRUE(cut.error);
    // The chunked body ends without its last chunk: the parser reports a partial message.
    EXPECT_EQ(cut.error->kind, http::ErrorKind::Protocol) << cut.error->message;
    EXPECT_NE(cut.error->message.find("partial message"), std::string::npos) << cut.error->message;
    EXPECT_NE(cut.error->message.find("reading the reply from 127.0.0.1:" + std::to_string(relay->port())), std::string::npos)
        << cut.error->message;
    EXPECT_EQ(cut.content, "one two ");
}
