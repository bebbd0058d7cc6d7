// Shows that the fake relay speaks what the clients expect, with a small Beast client as the other side:
// streamed and plain completions, scripted statuses and token refusals, faults mid-stream, speech results
// fired at their audio time, Finalize and CloseStream, and the executable's start-up line.
#include "relay/fake_relay.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

// Declared so that spawn_relay can hand the test's own environment to posix_spawn.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using fake_relay::FakeRelay;
using fake_relay::Json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A completion token that makes each awaited operation return its error code inside a tuple
// instead of throwing, so the helpers below can turn failures into values that the tests compare.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The catch-all deadline of every client task: a test fails rather than hangs.
constexpr auto task_deadline = 20s;
// How long a test waits for the relay's own records to catch up with what the client has finished,
// such as a connection being marked as ended or a text frame being recorded.
constexpr auto wait_limit = 5000ms;

// Runs one coroutine on a fresh io_context for at most task_deadline. The future becomes ready
// when the coroutine returns or throws, and get() rethrows anything thrown inside it, so a
// runtime_error raised by a client task fails the test at the call site.
template<class T>
T run_task(asio::awaitable<T> task)
{
    // Each call gets its own context, so no handlers from an earlier task remain queued when the
    // next one starts.
    asio::io_context ctx;
    auto result = asio::co_spawn(ctx, std::move(task), asio::use_future);
    ctx.run_for(task_deadline);
    if (result.wait_for(0s) != std::future_status::ready)
        throw std::runtime_error("client task exceeded its deadline");
    return result.get();
}

// FakeRelay::create reports failure as an error value rather than an exception. This turns it into
// a throw carrying the message and otherwise moves ownership of the relay to the caller.
std::unique_ptr<FakeRelay> start_relay()
{
    auto relay = FakeRelay::create();
    if (!relay)
        throw std::runtime_error("fake relay did not start: " + relay.error().message());
    return std::move(*relay);
}

// ---------------------------------------------------------------------------------------------------
// HTTP client.
// ---------------------------------------------------------------------------------------------------

struct HttpReply {
    // Holds the first error from connect, write or read. A failed read still leaves status and
    // body filled with whatever the parser had taken in, which is how the drop and hang cases see
    // a partial stream.
    beast::error_code ec;
    // Stays 0 when connecting or writing failed, because those paths return before any response is
    // parsed.
    int status { 0 };
    std::string content_type;
    std::string body;
    // Counted from before the connect to after the read, so any delay before the headers is
    // included. It stays 0 on the early-return paths.
    std::chrono::milliseconds elapsed { 0 };
};

// Sends any verb, not only POST: the method parameter is used for the GET inspection requests. The
// limit is set once on the tcp_stream, so it bounds connect, write and read together, and when it
// expires the pending operation ends with beast::error::timeout.
asio::awaitable<HttpReply> post(std::uint16_t port, std::string target, std::string body, std::string authorization,
    std::chrono::milliseconds limit = 5000ms, http::verb method = http::verb::post)
{
    HttpReply out;
    auto started = std::chrono::steady_clock::now();
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(limit);
    if (auto [ec] = co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple); ec) {
        out.ec = ec;
        co_return out;
    }
    http::request<http::string_body> req { method, target, 11 };
    req.set(http::field::host, "127.0.0.1");
    // An empty string leaves the header out entirely, which is how the "no authorization" case
    // sends no credentials at all.
    if (!authorization.empty())
        req.set(http::field::authorization, authorization);
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    // Sets Content-Length from the body, including 0 for the empty GET bodies.
    req.prepare_payload();
    if (auto [ec, n] = co_await http::async_write(stream, req, use_tuple); ec) {
        out.ec = ec;
        co_return out;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Removes Beast's default body limit, so a long streamed reply is read in full rather than cut
    // off by the parser.
    parser.body_limit(boost::none);
    // The error is kept rather than thrown. Even when it is set, parser.get() still holds the
    // headers and the part of the body read so far.
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    out.ec = ec;
    out.status = static_cast<int>(parser.get().result_int());
    out.content_type = std::string(parser.get()[http::field::content_type]);
    out.body = parser.get().body();
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    co_return out;
}

// Builds the value of an Authorization header in the Bearer form that the relay checks.
std::string bearer(std::string const& token) { return "Bearer " + token; }

// A chat request carrying a lane field. Every request asks the same user question, and the first
// test later finds that exact text in the relay's recorded request.
std::string chat_body(std::string const& lane, bool stream)
{
    return Json { { "lane", lane }, { "stream", stream }, { "max_tokens", 100 },
        { "messages", Json::array({ Json { { "role", "user" }, { "content", "Tell me about a project you led?" } } }) } }
        .dump();
}

// The "data:" payloads of a server-sent event stream, in order.
std::vector<std::string> sse_payloads(std::string const& body)
{
    // Splits the body at each blank line. A trailing event without its closing "\n\n" is dropped,
    // so a cut stream yields only its complete events. Blocks not starting with "data: " are
    // skipped. For example, "data: a\n\ndata: [DONE]\n\n" gives {"a", "[DONE]"}.
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < body.size()) {
        auto end = body.find("\n\n", begin);
        if (end == std::string::npos)
            break;
        auto event = body.substr(begin, end - begin);
        if (event.rfind("data: ", 0) == 0)
            out.push_back(event.substr(6));
        begin = end + 2;
    }
    return out;
}

std::string streamed_text(std::vector<std::string> const& payloads)
{
    // Joins the delta contents of the chunks in order. Payloads that are not JSON objects, such as
    // "[DONE]", and chunks with no content in their first delta add nothing.
    std::string text;
    for (auto const& p : payloads) {
        // Parses without exceptions, so "[DONE]" becomes a discarded value that fails is_object
        // instead of throwing.
        auto j = Json::parse(p, nullptr, false);
        if (j.is_object() && !j["choices"].empty() && j["choices"][0]["delta"].contains("content"))
            text += j["choices"][0]["delta"]["content"].get<std::string>();
    }
    return text;
}

// ---------------------------------------------------------------------------------------------------
// WebSocket client.
// ---------------------------------------------------------------------------------------------------

using Ws = websocket::stream<beast::tcp_stream>;

// The target of the speech upgrade request. The speech test later checks that the relay recorded
// its encoding and sample-rate parameters.
constexpr char const* listen_target = "/api/stt?model=nova-3&language=en&encoding=linear16&sample_rate=16000&channels=1"
                                      "&interim_results=true&smart_format=true&punctuate=true&endpointing=300"
                                      "&vad_events=true&utterance_end_ms=1000";

// Returns the handshake error rather than throwing. A non-101 answer to the upgrade comes back as
// websocket::error::upgrade_declined, which the refusal tests compare against.
asio::awaitable<beast::error_code> ws_connect(Ws& ws, std::uint16_t port, std::string authorization)
{
    beast::get_lowest_layer(ws).expires_after(5s);
    if (auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple); ec)
        co_return ec;
    // Clears the TCP expiry once connected, so that only the websocket's own suggested client
    // timeouts apply from here on.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // Adds the Authorization header to the upgrade request. This is the header the relay checks
    // and records as part of the connection's upgrade.
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
        req.set(http::field::authorization, authorization);
    }));
    auto [ec] = co_await ws.async_handshake("127.0.0.1", listen_target, use_tuple);
    co_return ec;
}

// Audio whose every byte depends on its position, so a reordered or altered frame shows.
std::string audio_frame(std::size_t index)
{
    // 640 bytes is 20 ms of 16 kHz mono 16-bit audio, so 50 frames make one second and 32000
    // bytes. Byte i of frame index is (index*31 + i*7) mod 256; for example, frame 1, byte 2 is 31
    // + 14 = 45.
    std::string frame(640, '\0');
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<char>((index * 31 + i * 7) & 0xff);
    return frame;
}

// Sends frames first_frame to first_frame+frames-1 as separate binary messages. A failed write
// throws, and run_task rethrows that error in the test.
asio::awaitable<void> send_audio(Ws& ws, std::size_t first_frame, std::size_t frames)
{
    ws.binary(true);
    for (std::size_t i = first_frame; i < first_frame + frames; ++i) {
        auto frame = audio_frame(i);
        auto [ec, n] = co_await ws.async_write(asio::buffer(frame), use_tuple);
        if (ec)
            throw std::runtime_error("audio send failed: " + ec.message());
    }
}

// Sends one text message, used for the Finalize, CloseStream and KeepAlive control messages.
asio::awaitable<void> send_text(Ws& ws, std::string text)
{
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    if (ec)
        throw std::runtime_error("text send failed: " + ec.message());
}

struct WsRead {
    // Holds asio::error::timed_out when the timer won, websocket::error::closed after a close
    // frame, or any other socket error.
    beast::error_code ec; // set on close, error or time-out
    // Set only when the timer won, which tells a silent relay apart from a connection that failed.
    bool timed_out { false };
    // A discarded value when the message was not JSON, since it is parsed without exceptions.
    Json message;
    // Filled only when the read ended with a close frame. Otherwise it stays 0, which is what the
    // Finalize test prints as "close:0".
    int close_code { 0 };
};

// Races one read against a timer with the awaitable || operator. Whichever finishes first decides
// the outcome and the other is cancelled, so a silent relay costs the caller at most the limit.
asio::awaitable<WsRead> read_message(Ws& ws, std::chrono::milliseconds limit = 5000ms)
{
    beast::flat_buffer buffer;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (ws.async_read(buffer, use_tuple) || timer.async_wait(use_tuple));
    WsRead out;
    // Index 1 is the timer's side of the race.
    if (outcome.index() == 1) {
        out.timed_out = true;
        out.ec = asio::error::timed_out;
        co_return out;
    }
    auto [ec, n] = std::get<0>(outcome);
    out.ec = ec;
    if (ec == websocket::error::closed)
        out.close_code = ws.reason().code;
    if (!ec)
        out.message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    co_return out;
}

// The transcript of the first alternative in a Results message. get<std::string>() throws when
// that field is not a string, which run_task turns into a test failure.
std::string transcript_of(Json const& results) { return results["channel"]["alternatives"][0]["transcript"].get<std::string>(); }

// A Results item that falls due once the received audio reaches `at` seconds, with the given
// finality flags.
fake_relay::SttItem results(double at, std::string text, bool is_final, bool speech_final = false)
{
    fake_relay::SttItem item;
    item.at = at;
    item.text = std::move(text);
    item.is_final = is_final;
    item.speech_final = speech_final;
    return item;
}

// An UtteranceEnd item that falls due at `at` seconds of audio.
fake_relay::SttItem utterance_end(double at)
{
    fake_relay::SttItem item;
    item.at = at;
    item.type = fake_relay::SttItem::Type::UtteranceEnd;
    return item;
}

// ---------------------------------------------------------------------------------------------------
// Model relay.
// ---------------------------------------------------------------------------------------------------

TEST(FakeRelayLlm, RepliesByLaneStreamedWithUsageAndDoneOrAsOneCompletion)
{
    // Every test starts its own relay, so records, scripts and connection indexes never carry over
    // from another test.
    auto relay = start_relay();
    // The fast lane replies in chunks of two tokens with a fixed usage block, which must reach the
    // client unchanged.
    relay->script_llm("fast",
        { .text = "alpha beta gamma delta epsilon",
            .tokens_per_chunk = 2,
            .chunk_delay_ms = 1,
            .usage = Json { { "prompt_tokens", 11 }, { "completion_tokens", 5 }, { "cost", 0.25 } } });
    // "*" answers every lane that has no script of its own, here deep and import.
    relay->script_llm("*", { .text = "any other lane", .chunk_delay_ms = 1 });

    struct Case {
        std::string lane;
        bool stream;
        std::string text;
    };
    // Two streamed requests and one plain one. The import case checks that the fallback also works
    // for a non-streamed completion.
    for (auto const& c : { Case { "fast", true, "alpha beta gamma delta epsilon" }, Case { "deep", true, "any other lane" },
             Case { "import", false, "any other lane" } }) {
        SCOPED_TRACE(c.lane);
        // Each request runs on its own io_context and its own connection.
        auto reply = run_task(post(relay->port(), "/api/llm", chat_body(c.lane, c.stream), bearer(relay->token())));
        ASSERT_FALSE(reply.ec) << reply.ec.message();
        EXPECT_EQ(reply.status, 200);
        if (c.stream) {
            EXPECT_EQ(reply.content_type, "text/event-stream");
            auto payloads = sse_payloads(reply.body);
            // A streamed reply needs at least one text chunk, the usage chunk and the closing
            // [DONE].
            ASSERT_GE(payloads.size(), 3u);
            EXPECT_EQ(streamed_text(payloads), c.text);
            EXPECT_EQ(payloads.back(), "[DONE]");
            // The usage chunk is the second-to-last payload, just before [DONE].
            auto usage = Json::parse(payloads[payloads.size() - 2]);
            ASSERT_TRUE(usage.contains("usage"));
            EXPECT_TRUE(usage["usage"]["prompt_tokens"].is_number_integer());
            if (c.lane == "fast") {
                EXPECT_EQ(usage["usage"], (Json { { "prompt_tokens", 11 }, { "completion_tokens", 5 }, { "cost", 0.25 } }));
                // Two tokens per chunk: "alpha beta ", "gamma delta ", "epsilon", then the finish chunk.
                EXPECT_EQ(payloads.size(), 3u + 1u + 1u + 1u);
            }
        } else {
            // Without streaming, the reply is a single completion object holding the whole text
            // and the usage.
            auto completion = Json::parse(reply.body);
            EXPECT_EQ(completion["choices"][0]["message"]["content"], c.text);
            EXPECT_TRUE(completion["usage"]["completion_tokens"].is_number_integer());
        }
    }

    // One record per request, in the order the requests arrived.
    auto recorded = relay->requests("llm");
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].lane, "fast");
    EXPECT_TRUE(recorded[0].stream);
    // The header is recorded exactly as the client sent it.
    EXPECT_EQ(recorded[0].header("authorization"), bearer(relay->token()));
    EXPECT_EQ(recorded[0].json()["messages"][0]["content"], "Tell me about a project you led?");
    EXPECT_EQ(recorded[2].lane, "import");
    EXPECT_FALSE(recorded[2].stream);
    // The record also keeps the status the relay answered with.
    EXPECT_EQ(recorded[2].status, 200);
}

TEST(FakeRelayFaults, ScriptedStatusesAndTokenRefusalsReachTheClient)
{
    auto relay = start_relay();
    // The fast lane answers 429 with this exact body, which the first case expects to receive
    // unchanged.
    relay->script_llm("fast", { .status = 429, .body = R"({"message":"Slow down."})" });
    // The diag endpoint fails with 500 and no scripted body. The expected JSON in its case is the
    // error body the relay produces on its own.
    relay->script_diag({ { .status = 500 } });
    // A gate item that applies when the request text matches "resume". Per the cases, it answers
    // in the answers form, while unmatched text gets {"score":0.9}.
    relay->script_gate({ { .match = "resume", .score = 0.2, .answers_form = true } });

    struct Case {
        std::string name;
        std::string target;
        std::string body;
        std::string authorization;
        int status;
        // A null value means only the status is checked for that case.
        Json expected; // compared when not null
    };
    // The relay token in Bearer form. It is accepted on the /api endpoints, but the scoring
    // service refuses it and only accepts scoring_key().
    auto const token = bearer(relay->token());
    std::vector<Case> cases {
        { "scripted 429 with body", "/api/llm", chat_body("fast", true), token, 429, Json { { "message", "Slow down." } } },
        { "wrong relay token", "/api/llm", chat_body("deep", true), "Bearer nope", 401, Json { { "message", "Missing or wrong access token." } } },
        { "no authorization", "/api/gate", R"({"text":"x"})", "", 401, nullptr },
        { "not a bearer header", "/api/gate", R"({"text":"x"})", relay->token(), 401, nullptr },
        { "relay token on the scoring service", "/v1/systemone", R"({"questions":{},"state":"s"})", token, 401, nullptr },
        { "scripted 500 without body", "/api/diag", "{}", token, 500,
            Json { { "error", { { "code", 500 }, { "message", "scripted failure 500" } } } } },
        { "gate matched by text", "/api/gate", R"({"text":"my resume"})", token, 200, Json { { "answers", { { "keep", { { "noul", 0.2 } } } } } } },
        { "gate default", "/api/gate", R"({"text":"other"})", token, 200, Json { { "score", 0.9 } } },
        { "scoring with its key", "/tarvik/v1/systemone",
            R"({"model":"m","questions":{"complete":{},"is_technical":{}},"state":"Question: q\nAnswer: a"})",
            bearer(relay->scoring_key()), 200,
            Json { { "answers", { { "complete", { { "noul", 0.71 } } }, { "is_technical", { { "noul", 0.35 } } } } }, { "model", "m" } } },
        { "unknown endpoint", "/api/nothing", "{}", token, 404, nullptr },
    };
    // Each case opens a new connection, so one refusal cannot affect the next case.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = run_task(post(relay->port(), c.target, c.body, c.authorization));
        ASSERT_FALSE(reply.ec) << reply.ec.message();
        EXPECT_EQ(reply.status, c.status);
        if (!c.expected.is_null()) {
            // A body that is not JSON parses to a discarded value, which never equals the expected
            // object, so the case fails rather than throws.
            EXPECT_EQ(Json::parse(reply.body, nullptr, false), c.expected);
        }
    }
}

TEST(FakeRelayFaults, StreamsDropOrHangHalfwayAndRefusedPortsRefuse)
{
    auto relay = start_relay();
    // Drop sends two one-token chunks, "one " and "two ", and then closes the connection in the
    // middle of the stream.
    relay->script_llm("fast", { .text = "one two three four", .tokens_per_chunk = 1, .chunk_delay_ms = 1,
                                  .fault = fake_relay::StreamFault::Drop, .fault_after = 2 });
    // Hang sends the same two chunks and then keeps the connection open without sending anything
    // more.
    relay->script_llm("deep", { .text = "one two three four", .tokens_per_chunk = 1, .chunk_delay_ms = 1,
                                  .fault = fake_relay::StreamFault::Hang, .fault_after = 2 });
    // The wisp lane waits 300 ms before sending its headers, and otherwise replies with its
    // defaults.
    relay->script_llm("wisp", { .headers_delay_ms = 300 });
    // A scripted error turns the stream into a single error event, with no text chunk and no
    // [DONE].
    relay->script_llm("vision", { .text = "half", .error = Json { { "message", "upstream failed" }, { "code", 502 } } });

    auto dropped = run_task(post(relay->port(), "/api/llm", chat_body("fast", true), bearer(relay->token())));
    EXPECT_EQ(dropped.status, 200);
    // The status is 200 because the headers went out before the cut. Whether the read ends as a
    // partial message or a reset depends on how the close reaches the client.
    EXPECT_TRUE(dropped.ec == http::error::partial_message || dropped.ec == asio::error::connection_reset) << dropped.ec.message();
    EXPECT_EQ(streamed_text(sse_payloads(dropped.body)), "one two ");

    // With a 700 ms limit, the tcp_stream expiry ends the read with a timeout, and the two chunks
    // received before the hang are still in the body.
    auto hung = run_task(post(relay->port(), "/api/llm", chat_body("deep", true), bearer(relay->token()), 700ms));
    EXPECT_EQ(hung.ec, beast::error::timeout);
    EXPECT_EQ(streamed_text(sse_payloads(hung.body)), "one two ");

    auto slow = run_task(post(relay->port(), "/api/llm", chat_body("wisp", false), bearer(relay->token())));
    EXPECT_FALSE(slow.ec);
    // Elapsed time includes the 300 ms header delay, so it can be no shorter than that.
    EXPECT_GE(slow.elapsed, 300ms);

    auto failed = run_task(post(relay->port(), "/api/llm", chat_body("vision", true), bearer(relay->token())));
    ASSERT_FALSE(failed.ec);
    auto payloads = sse_payloads(failed.body);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(Json::parse(payloads[0])["error"]["message"], "upstream failed");

    // A port on which connections are refused, so the client sees connection_refused rather than a
    // timeout.
    auto refusing = fake_relay::RefusingPort::create();
    ASSERT_TRUE(refusing);
    auto refused = run_task(post(refusing->port(), "/api/llm", chat_body("fast", true), bearer(relay->token())));
    EXPECT_EQ(refused.ec, asio::error::connection_refused);
}

// ---------------------------------------------------------------------------------------------------
// Speech relay.
// ---------------------------------------------------------------------------------------------------

TEST(FakeRelayStt, ResultsFireWhenTheAudioPassesTheirTime)
{
    auto relay = start_relay();
    // Results fall due at 0.5 s and 1.0 s of audio, and the UtteranceEnd at 1.5 s. That is 16000,
    // 32000 and 48000 bytes at 32000 bytes per second.
    relay->script_stt({ results(0.5, "Tell me", false), results(1.0, "Tell me about a project you led?", true, true),
        utterance_end(1.5) });

    struct Seen {
        std::vector<WsRead> messages;
        WsRead after_close;
    };
    // The coroutine runs to completion inside run_task, so the relay it captures by reference
    // outlives it.
    auto seen = run_task([&]() -> asio::awaitable<Seen> {
        Ws ws(co_await asio::this_coro::executor);
        if (auto ec = co_await ws_connect(ws, relay->port(), bearer(relay->token())); ec)
            throw std::runtime_error("handshake failed: " + ec.message());
        // Two seconds of audio at once: what fires is decided by the audio received, not by the clock.
        co_await send_audio(ws, 0, 100);
        Seen out;
        // One read per scripted item. A fourth read would wait for a message that never comes.
        for (int i = 0; i < 3; ++i)
            out.messages.push_back(co_await read_message(ws));
        // The normal close sends code 1000, which the relay records as the last frame it received.
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
        co_return out;
    }());

    ASSERT_EQ(seen.messages.size(), 3u);
    for (auto const& m : seen.messages)
        ASSERT_FALSE(m.ec) << m.ec.message();
    EXPECT_EQ(seen.messages[0].message["type"], "Results");
    EXPECT_EQ(transcript_of(seen.messages[0].message), "Tell me");
    EXPECT_EQ(seen.messages[0].message["is_final"], false);
    EXPECT_EQ(transcript_of(seen.messages[1].message), "Tell me about a project you led?");
    EXPECT_EQ(seen.messages[1].message["is_final"], true);
    EXPECT_EQ(seen.messages[1].message["speech_final"], true);
    EXPECT_DOUBLE_EQ(seen.messages[1].message["start"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(seen.messages[1].message["duration"].get<double>(), 1.0);
    EXPECT_EQ(seen.messages[2].message["type"], "UtteranceEnd");

    // The relay handles the close on its own side, so the test waits until connection 0 is marked
    // as ended before reading the records.
    ASSERT_TRUE(relay->wait_stt_ended(0, wait_limit));
    auto connections = relay->stt_connections();
    ASSERT_EQ(connections.size(), 1u);
    auto const& c = connections[0];
    // Each message went out on the frame that carried the audio past its time.
    ASSERT_EQ(c.sent.size(), 3u);
    // An item due at `at` seconds must go out on the frame that first reaches at*32000 bytes. For
    // 0.5 s that means a recorded audio_bytes value from 16000 up to, but not including, 16640.
    for (auto [i, at] : { std::pair { 0, 0.5 }, std::pair { 1, 1.0 }, std::pair { 2, 1.5 } }) {
        EXPECT_GE(c.sent[i].audio_bytes, static_cast<std::size_t>(at * 32000)) << i;
        EXPECT_LT(c.sent[i].audio_bytes, static_cast<std::size_t>(at * 32000) + 640) << i;
    }
    // The audio arrived byte for byte, one frame per message, and the close was recorded.
    std::string expected;
    for (std::size_t i = 0; i < 100; ++i)
        expected += audio_frame(i);
    EXPECT_EQ(c.audio(), expected);
    EXPECT_EQ(c.audio_bytes, 64000u);
    // 100 binary frames plus the close frame make 101.
    ASSERT_EQ(c.received.size(), 101u);
    EXPECT_EQ(c.received.back().kind, fake_relay::WsFrame::Kind::Close);
    EXPECT_EQ(c.received.back().close_code, 1000);
    EXPECT_EQ(c.upgrade.header("Authorization"), bearer(relay->token()));
    // The upgrade's query string is recorded as well, so the audio parameters the client asked for
    // can be checked.
    EXPECT_NE(c.upgrade.query().find("encoding=linear16&sample_rate=16000"), std::string::npos);
}

TEST(FakeRelayStt, FinalizeAndCloseStreamFollowTheScriptedPolicy)
{
    using fake_relay::CloseStreamPolicy;
    using fake_relay::FinalizePolicy;
    // One policy pair per case, run against the same script.
    struct Case {
        std::string name;
        FinalizePolicy finalize;
        CloseStreamPolicy close_stream;
        std::vector<std::string> expected; // "Results:<text>", "Metadata", "close:<code>", "timeout"
    };
    // Pending sends the held-back final and then answers CloseStream with Metadata and a close.
    // Ignore/Close gives no result and a plain close. All sends every remaining item at Finalize,
    // and ignoring CloseStream leaves the socket open until the 400 ms read times out.
    std::vector<Case> cases {
        { "pending final then metadata", FinalizePolicy::Pending, CloseStreamPolicy::Metadata,
            { "Results:How would you shard it?", "Metadata", "close:1000" } },
        { "finalize ignored, plain close", FinalizePolicy::Ignore, CloseStreamPolicy::Close, { "close:1000" } },
        { "everything at finalize, close stream ignored", FinalizePolicy::All, CloseStreamPolicy::Ignore,
            { "Results:How would you shard it?", "UtteranceEnd", "timeout" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh relay per case, so the connection read back below is always number 0.
        auto relay = start_relay();
        // The final result is due at 5.0 s of audio, far beyond the 0.4 s sent, so it can only
        // arrive because of Finalize.
        relay->script_stt({ results(0.2, "How would", false), results(5.0, "How would you shard it?", true, true),
            utterance_end(5.5) });
        relay->script_stt_options({ .finalize = c.finalize, .close_stream = c.close_stream });

        auto seen = run_task([&]() -> asio::awaitable<std::vector<std::string>> {
            Ws ws(co_await asio::this_coro::executor);
            if (auto ec = co_await ws_connect(ws, relay->port(), bearer(relay->token())); ec)
                throw std::runtime_error("handshake failed: " + ec.message());
            co_await send_audio(ws, 0, 20); // 0.4 s: only the interim result is due
            auto interim = co_await read_message(ws);
            if (interim.ec || transcript_of(interim.message) != "How would")
                throw std::runtime_error("no interim result");
            co_await send_text(ws, R"({"type":"Finalize"})");
            co_await send_text(ws, R"({"type":"CloseStream"})");
            std::vector<std::string> out;
            for (;;) {
                // After 400 ms of silence the loop records "timeout". This is how the case where
                // CloseStream is ignored ends.
                auto m = co_await read_message(ws, 400ms);
                if (m.timed_out) {
                    out.push_back("timeout");
                    break;
                }
                // Any other error ends the loop with the close code. That code is 0 unless a close
                // frame arrived.
                if (m.ec) {
                    out.push_back("close:" + std::to_string(m.close_code));
                    break;
                }
                auto type = m.message["type"].get<std::string>();
                out.push_back(type == "Results" ? type + ":" + transcript_of(m.message) : type);
                // Every result sent after Finalize must carry from_finalize set to true, or the
                // task throws.
                if (type == "Results" && m.message["from_finalize"] != true)
                    throw std::runtime_error("a result after Finalize without from_finalize");
            }
            co_return out;
        }());
        EXPECT_EQ(seen, c.expected);
        // Waits until the relay has recorded the CloseStream frame, since the client may finish
        // before the relay has read it.
        EXPECT_TRUE(relay->wait_text_frame("CloseStream", wait_limit));
        // The types of the text frames the relay received, in arrival order.
        auto types = relay->stt_connections().at(0).text_types();
        EXPECT_EQ(types, (std::vector<std::string> { "Finalize", "CloseStream" }));
    }
}

TEST(FakeRelayStt, AFloodSendsNumberedResultsUntilItsEndAndCountsThem)
{
    auto relay = start_relay();
    // 20 results a millisecond for 100 ms at most, every 10th final; the scripted item at 1.5 s comes
    // after the flood has ended whatever the machine's load, since no result falls due past 100 ms.
    fake_relay::SttItem after;
    // This client sends no audio, so the item is timed by after_ms rather than by audio position.
    after.type = fake_relay::SttItem::Type::UtteranceEnd;
    after.after_ms = 1500;
    relay->script_stt({ after });
    // 20000 results a second for 100 ms allows at most 2000 results, and every 10th one is final.
    relay->script_stt_options({ .flood = fake_relay::SttFlood { .per_second = 20000, .for_ms = 100, .text = "we sharded it", .final_every = 10 } });

    auto seen = run_task([&]() -> asio::awaitable<std::vector<Json>> {
        Ws ws(co_await asio::this_coro::executor);
        if (auto ec = co_await ws_connect(ws, relay->port(), bearer(relay->token())); ec)
            throw std::runtime_error("handshake failed: " + ec.message());
        std::vector<Json> out;
        // Reads until the UtteranceEnd that follows the flood. Any read error, including a
        // timeout, throws.
        for (;;) {
            auto m = co_await read_message(ws);
            if (m.ec)
                throw std::runtime_error("read failed: " + m.ec.message());
            if (m.message["type"] == "UtteranceEnd")
                break;
            out.push_back(m.message);
        }
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
        co_return out;
    }());

    ASSERT_FALSE(seen.empty());
    // The flood's rate and length cap it at 2000 results.
    EXPECT_LE(seen.size(), 2000u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Results are numbered from 1. Result i (counting from 0) reads "we sharded it i+1" and is
        // final when (i+1) is a multiple of 10, so indexes 9, 19 and so on are final. The last
        // word of each result is the number.
        auto const n = std::to_string(i + 1);
        ASSERT_EQ(transcript_of(seen[i]), "we sharded it " + n) << i;
        EXPECT_EQ(seen[i]["is_final"], (i + 1) % 10 == 0) << i;
        EXPECT_EQ(seen[i]["channel"]["alternatives"][0]["words"].back()["word"], n) << i;
    }
    ASSERT_TRUE(relay->wait_stt_ended(0, wait_limit));
    auto c = relay->stt_connections().at(0);
    // Counted, not recorded: only the scripted item is in the records.
    EXPECT_EQ(c.flood_sent, seen.size());
    ASSERT_EQ(c.sent.size(), 1u);
    // The JSON records show the same count.
    EXPECT_EQ(relay->records_json()["stt"][0]["flood_sent"], seen.size());
}

TEST(FakeRelayStt, RefusedSilentAndDroppedConnections)
{
    auto relay = start_relay();
    // A 503 answer to the upgrade.
    fake_relay::SttOptions refuse { .reject_status = 503 };
    // A handshake held back for 200 ms, after which the connection sends nothing.
    fake_relay::SttOptions silent { .handshake_delay_ms = 200, .silent = true };
    // 6400 bytes is exactly 10 frames, after which the connection is dropped.
    fake_relay::SttOptions drop { .drop_after_bytes = 6400 };
    // The expected statuses show the order: the wrong-token attempt gets 401 and the next attempt
    // gets the 503. So the refused token does not use up an entry, and each later accepted
    // connection takes the next entry in turn.
    relay->script_stt_options_sequence({ refuse, silent, drop });
    // Due at 0.1 s, which is 3200 bytes. Only the dropped connection hears it, because the silent
    // one never speaks.
    relay->script_stt({ results(0.1, "never heard", true, true) });

    auto outcome = run_task([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto ex = co_await asio::this_coro::executor;
        {
            Ws ws(ex);
            // A wrong token is refused at the upgrade, which Beast reports as upgrade_declined.
            auto ec = co_await ws_connect(ws, relay->port(), "Bearer wrong");
            out.push_back(ec == websocket::error::upgrade_declined ? "declined" : "wrong token: " + ec.message());
        }
        {
            Ws ws(ex);
            auto ec = co_await ws_connect(ws, relay->port(), bearer(relay->token()));
            out.push_back(ec == websocket::error::upgrade_declined ? "declined" : "503: " + ec.message());
        }
        {
            Ws ws(ex);
            auto started = std::chrono::steady_clock::now();
            if (auto ec = co_await ws_connect(ws, relay->port(), bearer(relay->token())); ec)
                throw std::runtime_error("silent handshake failed: " + ec.message());
            // The handshake should take at least the scripted 200 ms delay.
            out.push_back(std::chrono::steady_clock::now() - started >= 200ms ? "slow handshake" : "fast handshake");
            co_await send_audio(ws, 0, 20);
            // 20 frames is 0.4 s, well past the 0.1 s item, so a silent connection is shown by the
            // time-out alone.
            auto m = co_await read_message(ws, 400ms);
            out.push_back(m.timed_out ? "silent" : "spoke");
        }
        {
            Ws ws(ex);
            if (auto ec = co_await ws_connect(ws, relay->port(), bearer(relay->token())); ec)
                throw std::runtime_error("drop handshake failed: " + ec.message());
            // 10 frames reach the 0.1 s item and also the 6400-byte drop limit. The result goes
            // out first, and then the socket is cut.
            co_await send_audio(ws, 0, 10);
            auto first = co_await read_message(ws);
            out.push_back(first.ec ? "no result" : transcript_of(first.message));
            auto second = co_await read_message(ws);
            // "dropped" means an error that is neither a time-out nor a close frame, so the
            // connection ended without a closing handshake.
            out.push_back(second.ec && !second.timed_out && second.ec != websocket::error::closed ? "dropped" : "closed cleanly");
        }
        co_return out;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string> { "declined", "declined", "slow handshake", "silent", "never heard", "dropped" }));
    auto upgrades = relay->requests("stt");
    // Four upgrades: 401, 503 and two accepted ones. Only the first three statuses are checked.
    ASSERT_EQ(upgrades.size(), 4u);
    EXPECT_EQ(upgrades[0].status, 401);
    EXPECT_EQ(upgrades[1].status, 503);
    EXPECT_EQ(upgrades[2].status, 101);
}

TEST(FakeRelayStt, StopCutsLiveConnectionsAndThePortThenRefuses)
{
    auto relay = start_relay();
    // With no text and Hang, the deep lane sends its headers and then holds the stream open.
    relay->script_llm("deep", { .fault = fake_relay::StreamFault::Hang });
    // Kept in a local so the same port can be tried again after stop().
    auto port = relay->port();

    auto outcome = run_task([&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        Ws ws(ex);
        if (auto ec = co_await ws_connect(ws, port, bearer(relay->token())); ec)
            throw std::runtime_error("handshake failed: " + ec.message());
        co_await send_audio(ws, 0, 5);
        // A streamed answer that hangs after its headers, open at the same time.
        asio::co_spawn(ex, post(port, "/api/llm", chat_body("deep", true), bearer(relay->token())), asio::detached);
        // Polled, not waited on: a blocking wait would stall this context and the request in it.
        asio::steady_timer poll(ex);
        // Both connections are open once the relay has counted all 5 frames (3200 bytes) and the
        // chat request is recorded with status 200.
        auto both_open = [&] {
            auto llm = relay->requests("llm");
            return relay->audio_bytes() >= 5 * 640 && !llm.empty() && llm[0].status == 200;
        };
        // At most 500 polls of 10 ms, so about 5 s, before the task gives up.
        for (int i = 0; !both_open(); ++i) {
            if (i == 500)
                throw std::runtime_error("the relay did not see the client");
            poll.expires_after(10ms);
            co_await poll.async_wait(use_tuple);
        }
        // Called from inside the client's context. The cut must then reach the websocket as a read
        // error.
        relay->stop();
        std::vector<std::string> out;
        // A 3000 ms limit, so "still open" would mean stop() left the connection alive.
        auto m = co_await read_message(ws, 3000ms);
        out.push_back(m.timed_out ? "still open" : "cut");
        // Awaited inline on the same context. After stop() nothing listens on the port.
        auto after = co_await post(port, "/api/llm", chat_body("fast", true), bearer(relay->token()));
        out.push_back(after.ec == asio::error::connection_refused ? "refused" : "answered: " + after.ec.message());
        co_return out;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string> { "cut", "refused" }));
    // The speech connection's record is kept after stop() and marked as ended.
    EXPECT_TRUE(relay->stt_connections().at(0).ended);
}

TEST(FakeRelayStt, AnOutageRefusesAndCutsUntilItEndsOnTheSamePort)
{
    auto relay = start_relay();
    // The first connection is deaf and the second uses default options.
    relay->script_stt_options_sequence({ { .deaf = true }, {} });
    auto port = relay->port();

    auto outcome = run_task([&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> out;
        // Reduces each connect attempt to "open", "refused" or "failed: ...", which keeps the
        // expected outcome a plain list of strings.
        auto connect = [&](Ws& ws) -> asio::awaitable<std::string> {
            auto ec = co_await ws_connect(ws, port, bearer(relay->token()));
            co_return ec == asio::error::connection_refused ? "refused" : ec ? "failed: " + ec.message() : "open";
        };
        // A deaf connection leaves what it is sent unread and the close unanswered, until it is cut.
        Ws deaf(ex);
        out.push_back(co_await connect(deaf));
        co_await send_audio(deaf, 0, 3);
        asio::steady_timer limit(ex, 400ms);
        // The close handshake races a 400 ms timer. A deaf relay never answers, so the timer wins.
        auto closing = co_await (deaf.async_close(websocket::close_code::normal, use_tuple) || limit.async_wait(use_tuple));
        out.push_back(closing.index() == 1 ? "close unanswered" : "close answered");
        // Cuts the deaf connection from the relay's side, which ends its wait for the close reply.
        relay->cut_stt(0);

        Ws live(ex);
        out.push_back(co_await connect(live));
        // The outage cuts the live connection and refuses new connections until it ends.
        relay->set_down(true);
        auto m = co_await read_message(live, 3000ms);
        out.push_back(m.timed_out ? "still open" : "cut");
        Ws refused(ex);
        // Refused at the TCP level, so no third speech connection is recorded for this attempt.
        out.push_back(co_await connect(refused));
        relay->set_down(false);
        Ws again(ex);
        out.push_back(co_await connect(again));
        co_return out;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string> { "open", "close unanswered", "open", "cut", "refused", "open" }));
    // The outage keeps the port, so the same port works again once it is over.
    EXPECT_EQ(relay->port(), port);
    ASSERT_TRUE(relay->wait_stt_ended(0, wait_limit));
    ASSERT_TRUE(relay->wait_stt_ended(1, wait_limit));
    auto conns = relay->stt_connections();
    ASSERT_EQ(conns.size(), 3u);
    // Deaf means not even the audio was read, so nothing was counted for that connection.
    EXPECT_EQ(conns[0].audio_bytes, 0u) << "the deaf connection read nothing";
}

// ---------------------------------------------------------------------------------------------------
// Script file and executable.
// ---------------------------------------------------------------------------------------------------

TEST(FakeRelayScript, ReadsTheSharedFormatAndNamesTheBadMember)
{
    // Parses the same JSON script format the executable loads. Unknown keys such as "note" are
    // ignored. A lane takes either a list or a single reply object, and stt_options becomes the
    // first entry of the options sequence.
    auto script = fake_relay::Script::parse(Json::parse(R"({
        "stt": [ {"at": 0.8, "type": "Results", "text": "Tell me", "is_final": false, "speech_final": false},
                 {"at": 1.9, "type": "Results", "text": "Tell me about a project you led?", "is_final": true, "speech_final": true},
                 {"at": 2.4, "type": "UtteranceEnd"}, {"after_ms": 40, "type": "Close", "code": 1011, "hold_ms": 400} ],
        "note": "keys the relay does not know are ignored",
        "llm": { "fast": [{"status": 500}, {"text": "second try", "usage": null}], "*": {"text": "other"} },
        "gate": {"score": 0.4},
        "scoring": [{"match": "rate limiter", "scores": {"complete": null}}],
        "stt_options": {"finalize": "all", "finalize_delay_ms": 1100, "close_stream": "drop",
                        "flood": {"per_second": 12700, "after_ms": 500, "for_ms": 120000, "final_every": 40}} })"));
    ASSERT_TRUE(script) << script.error();
    ASSERT_EQ(script->stt.size(), 4u);
    EXPECT_DOUBLE_EQ(script->stt[1].at, 1.9);
    EXPECT_TRUE(script->stt[1].speech_final);
    EXPECT_EQ(script->stt[2].type, fake_relay::SttItem::Type::UtteranceEnd);
    EXPECT_EQ(script->stt[3].hold_ms, 400);
    ASSERT_EQ(script->llm["fast"].size(), 2u);
    EXPECT_EQ(script->llm["fast"][0].status, 500);
    // An explicit null usage is kept as null.
    EXPECT_EQ(script->llm["fast"][1].usage, Json(nullptr));
    EXPECT_EQ(script->scoring.at(0).match, "rate limiter");
    EXPECT_EQ(script->stt_options.at(0).close_stream, fake_relay::CloseStreamPolicy::Drop);
    EXPECT_EQ(script->stt_options.at(0).finalize_delay_ms, 1100);
    ASSERT_TRUE(script->stt_options.at(0).flood);
    EXPECT_DOUBLE_EQ(script->stt_options.at(0).flood->per_second, 12700);
    EXPECT_EQ(script->stt_options.at(0).flood->for_ms, 120000);
    EXPECT_EQ(script->stt_options.at(0).flood->final_every, 40);

    // The error names the exact path of the bad member, down to the list index.
    auto bad = fake_relay::Script::parse(Json::parse(R"({"llm": {"fast": [{}, {"chunk_delay_ms": "fast"}]}})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "llm.fast[1].chunk_delay_ms: expected an integer");
}

// The child's process id and the read end of the pipe connected to its stdout.
struct Child {
    pid_t pid { -1 };
    int out { -1 };
};

// The pipe is opened with O_CLOEXEC, and the dup2 action gives the child a copy of the write end
// as its stdout. That copy loses the flag, while the original descriptors close at exec.
Child spawn_relay(std::vector<std::string> args)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // argv[0] is the executable's own path, followed by the given arguments.
    args.insert(args.begin(), FAKE_RELAY_EXECUTABLE);
    std::vector<char*> argv;
    // The pointers point into args, which lives until this function returns, so they stay valid
    // for the posix_spawn call.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    int rc = posix_spawn(&child.pid, FAKE_RELAY_EXECUTABLE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end, so reads see end-of-file once the child exits. This is how a
    // child that never prints yields "".
    close(pipe_fds[1]);
    if (rc != 0)
        throw std::runtime_error("spawn failed");
    child.out = pipe_fds[0];
    return child;
}

// Reads until a newline arrives, the time limit passes, or end-of-file is reached. It may return
// less than a full line, or more than one line if they arrive in the same read.
std::string read_line(int fd, std::chrono::milliseconds limit)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        // Polls only for the time still left, so the limit covers all reads together.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p { fd, POLLIN, 0 };
        if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char c[256];
        auto n = read(fd, c, sizeof c);
        if (n <= 0)
            break;
        line.append(c, static_cast<std::size_t>(n));
    }
    return line;
}

// The exit status, or -1 when the child did not end in time (it is then killed).
int wait_exit(pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(10ms);
    }
    // Past the deadline, the child is killed and reaped so that no zombie is left behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST(FakeRelayExecutable, AnnouncesItsPortServesTheScriptAndStopsOnSigterm)
{
    // A temporary directory that holds the script file for the executable.
    test_support::TempDir dir { "fake-relay-test" };
    auto script_path = dir.path() / "script.json";
    // "*" makes every lane answer with the same text, so the import request below reads it back.
    std::ofstream(script_path) << R"({"llm": {"*": {"text": "from the script file"}}})";

    // Port 0 lets the relay choose a free port, which it announces on its first stdout line.
    auto child = spawn_relay({ "--port", "0", "--token", "exe-token", "--script", script_path.string(), "--quiet" });
    auto line = read_line(child.out, 10s);
    std::smatch match;
    // The first line must be exactly this, with the port as its only variable part.
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+)\n)"))) << line;
    auto port = static_cast<std::uint16_t>(std::stoi(match[1]));

    auto reply = run_task(post(port, "/api/llm", chat_body("import", false), bearer("exe-token")));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Json::parse(reply.body, nullptr, false)["choices"][0]["message"]["content"], "from the script file");

    // Another process sees the records through the inspection endpoints, behind the same token.
    run_task([&]() -> asio::awaitable<void> {
        Ws ws(co_await asio::this_coro::executor);
        if (auto ec = co_await ws_connect(ws, port, bearer("exe-token")); ec)
            throw std::runtime_error("handshake failed: " + ec.message());
        co_await send_audio(ws, 0, 3);
        co_await send_text(ws, R"({"type":"KeepAlive"})");
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
    }());
    // A GET request through the post helper. The records are served by the child process itself.
    auto records = run_task(post(port, "/_fake/records", "", bearer("exe-token"), 5000ms, http::verb::get));
    ASSERT_EQ(records.status, 200);
    auto json = Json::parse(records.body);
    // The chat request and the speech upgrade, in that order.
    ASSERT_EQ(json["requests"].size(), 2u);
    EXPECT_EQ(json["requests"][0]["lane"], "import");
    EXPECT_EQ(json["requests"][1]["endpoint"], "stt");
    ASSERT_EQ(json["stt"].size(), 1u);
    EXPECT_EQ(json["stt"][0]["audio_bytes"], 3 * 640);
    // Frames 0 to 2 are the three audio frames, so frame 3 is the KeepAlive text.
    EXPECT_EQ(json["stt"][0]["received"][3]["data"], R"({"type":"KeepAlive"})");
    // The raw audio of speech connection 0, returned as the concatenated bytes it received.
    auto audio = run_task(post(port, "/_fake/stt/0/audio", "", bearer("exe-token"), 5000ms, http::verb::get));
    EXPECT_EQ(audio.body, audio_frame(0) + audio_frame(1) + audio_frame(2));
    auto refused = run_task(post(port, "/_fake/records", "", bearer("wrong"), 5000ms, http::verb::get));
    EXPECT_EQ(refused.status, 401);

    // SIGUSR1 starts an outage and SIGUSR2 ends it, on the same port.
    kill(child.pid, SIGUSR1);
    // The relay announces the outage with a "down" line on stdout.
    EXPECT_EQ(read_line(child.out, 10s), "down\n");
    // While down, even the inspection endpoint refuses connections.
    EXPECT_EQ(run_task(post(port, "/_fake/records", "", bearer("exe-token"), 5000ms, http::verb::get)).ec, asio::error::connection_refused);
    kill(child.pid, SIGUSR2);
    EXPECT_EQ(read_line(child.out, 10s), "up\n");
    EXPECT_EQ(run_task(post(port, "/_fake/records", "", bearer("exe-token"), 5000ms, http::verb::get)).status, 200);

    kill(child.pid, SIGTERM);
    // SIGTERM should end the relay with exit status 0, within 10 s.
    EXPECT_EQ(wait_exit(child.pid, 10s), 0);
    close(child.out);

    // A script that does not load stops the start with status 2 before anything listens.
    auto broken = spawn_relay({ "--port", "0", "--script", (dir.path() / "missing.json").string() });
    // End-of-file with no output: no "listening on" line was printed.
    EXPECT_EQ(read_line(broken.out, 10s), "");
    EXPECT_EQ(wait_exit(broken.pid, 10s), 2);
    close(broken.out);
}

}
