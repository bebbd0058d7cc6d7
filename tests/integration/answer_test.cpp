// The answer engine against the fake relay: one streamed attempt under its four time limits, the answer
// run with its events, records and history, failures with the canned answer, the breaker, and
// ask_manual and new_chat through the command dispatcher of a running headless shell.
#include "../unit/core_test_support.hpp"

#include "answer/event.hpp"
#include "answer/lanes.hpp"
#include "answer/run.hpp"
#include "answer/stream.hpp"
#include "app/commands.hpp"
#include "base/runtime_testing.hpp"
#include "core/health.hpp"
#include "net/http.hpp"
#include "core/journal.hpp"
#include "overlays/overlays.hpp"
#include "relay/fake_relay.hpp"
#include "test_support/block_on.hpp"
#include "test_support/eventually.hpp"
#include "shell/headless/headless_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using test_support::eventually;

// Each test gets a fresh temp dir, fake relay, headless shell and shared state, and SetUp points
// the state's config, journal, health log and HTTP client at them, so scripted replies, request
// logs and records never carry over between tests.
class Answer : public ::testing::Test {
protected:
    void SetUp() override
    {
        relay = fake_relay::FakeRelay::create().value();
        state->config.data_dir = dir.path();
        state->config.context_path = dir / "context.md";
        // The base ends in "/", yet the request target checked in the first test is exactly
        // "/api/llm", so joining the base and the path must not double the slash.
        state->config.proxy_base = relay->base_url() + "/";
        state->config.proxy_token = relay->token();
        // Each ladder holds one model, but the request body carries no "model" and usage records
        // name the lane ("fast", "deep"), so these names never reach what the tests check.
        state->config.llm_ladder = { "fast-model" };
        state->config.deep_ladder = { "deep-model" };
        state->journal = journal::Journal::open(dir / "session.jsonl");
        state->health = std::make_shared<health::Health>(dir / "lumenfold.log");
        state->http = http::Client::create(http::Client::Options {}).value();
        state->overlays = std::make_shared<overlays::Overlays>();
    }

    void TearDown() override
    {
        // An answer started through the dispatcher runs on after its "done" event; it must end before
        // the shell it emits into does.
        EXPECT_TRUE(eventually([] { return runtime::testing::live_tasks() == 0; }, 20s));
        // Only the dispatcher test starts the shell, and it sets this flag; the other tests never
        // call start, so there is nothing to stop.
        if (started)
            app.stop();
    }

    // The fast lane at a tenth of its limits, so each limit can be crossed quickly.
    llm::Lane short_lane()
    {
        auto lane = llm::fast_lane(*state);
        lane.headers_timeout = 400ms;
        lane.first_content_timeout = 300ms;
        // The order of the limits matters to the tests: headers 400 ms, first content 300 ms, gap
        // 200 ms, all inside the 800 ms total.
        lane.gap_timeout = 200ms;
        lane.total_timeout = 800ms;
        return lane;
    }

    // fetch_add returns the old value, so the first id of a test is 1. Calling this with the
    // result unused is how the tests announce a newer question, which ends any running answer
    // whose id is older.
    std::uint64_t next_id() { return state->answer_gen.fetch_add(1) + 1; }

    // A fast-lane reply whose first two pieces come within one flush interval, then nothing more.
    void script_two_pieces_then_stall()
    {
        fake_relay::LlmReply r;
        r.text = "one two three four";
        r.tokens_per_chunk = 1;
        r.chunk_delay_ms = 1;
        // With one token per chunk and fault_after 2, "one " and "two " are sent 1 ms apart and
        // then the stream hangs without ending, so the tests that use this can check held-back
        // text and cancelling.
        r.fault = fake_relay::StreamFault::Hang;
        r.fault_after = 2;
        relay->script_llm("fast", r);
    }

    // A single attempt_once, started now, without stream_lane's events, records and history; the
    // result is an Outcome holding either an Answer or a Failed.
    llm::Outcome attempt(llm::Lane lane, std::string question = "What is a mutex?")
    {
        auto id = next_id();
        return test_support::block_on_for(llm::attempt_once(app, state, question, id, std::move(lane), "",
            route::Route::resolve(state->config), Clock::now()));
    }

    void run(llm::Lane lane, std::string question = "What is a mutex?", llm::Refine refine = llm::Refine::No)
    {
        auto id = next_id();
        // Every test that runs stream_lane stamps question_at just before it, as this helper does.
        state->question_at.set(Clock::now());
        test_support::block_on_for(llm::stream_lane(app, state, std::move(question), std::move(lane), id, refine));
    }

    // With no id, the events of every answer are returned in the order the shell received them.
    std::vector<json> answers(std::optional<std::uint64_t> id = std::nullopt)
    {
        std::vector<json> out;
        for (auto const& e : app.events_named("answer")) {
            if (!id || e.payload.value("id", 0ull) == *id)
                out.push_back(e.payload);
        }
        return out;
    }
    std::vector<std::string> phases(std::vector<json> const& events)
    {
        std::vector<std::string> out;
        for (auto const& e : events)
            out.push_back(e["phase"]);
        return out;
    }
    // Joins the text of "delta" events only, which is the text the card shows; start, error, done
    // and cancelled add nothing.
    std::string delta_text(std::vector<json> const& events)
    {
        std::string text;
        for (auto const& e : events) {
            if (e["phase"] == "delta")
                text += e["text"].get<std::string>();
        }
        return text;
    }
    std::vector<json> journal_of(std::string const& kind) { return test_support::journal_records(dir / "session.jsonl", kind); }
    // One JSON object per line of tokens.jsonl, the usage log the answer runs append to.
    std::vector<json> usage()
    {
        std::vector<json> out;
        for (auto const& line : test_support::read_lines(dir / "tokens.jsonl"))
            out.push_back(json::parse(line));
        return out;
    }

    test_support::TempDir dir;
    std::unique_ptr<fake_relay::FakeRelay> relay;
    shell::HeadlessShell app;
    state::SharedState state = std::make_shared<state::AppState>();
    bool started { false };
};

TEST_F(Answer, StreamsDeltasInOrderAndRecordsTheFinishedAnswer)
{
    // This file's content is expected as the second message of the request body, after a fixed
    // prefix.
    test_support::write_text(dir / "context.md", "Senior engineer.");
    fake_relay::LlmReply reply;
    reply.text = "A mutex lets one thread at a time into a critical section.";
    reply.tokens_per_chunk = 1;
    reply.chunk_delay_ms = 2;
    // These usage figures come back unchanged in the tokens.jsonl line, so counts here are
    // reported, not estimated.
    reply.usage = json { { "prompt_tokens", 50 }, { "completion_tokens", 12 }, { "cost", 0.001 } };
    relay->script_llm("fast", reply);

    run(llm::fast_lane(*state));

    auto events = answers();
    ASSERT_GE(events.size(), 3u);
    // The id is 1 because this is the fixture's first next_id call; "deep" is false because the
    // fast lane ran.
    EXPECT_EQ(events.front(), (json { { "phase", "start" }, { "id", 1 }, { "deep", false } }));
    EXPECT_EQ(events.back(), (json { { "phase", "done" }, { "id", 1 }, { "deep", false } }));
    EXPECT_EQ(delta_text(events), reply.text);

    auto requests = relay->requests("llm");
    ASSERT_EQ(requests.size(), 1u);
    auto const& r = requests[0];
    EXPECT_EQ(r.header("Authorization"), "Bearer " + relay->token());
    EXPECT_EQ(r.header("X-Title"), "Orvenna");
    EXPECT_TRUE(r.header("HTTP-Referer"));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.target, "/api/llm");
    auto body = r.json();
    EXPECT_EQ(body["lane"], "fast");
    // The relay chooses the model from "lane", so the body has no model name even though the
    // config has a ladder.
    EXPECT_FALSE(body.contains("model"));
    EXPECT_EQ(body["messages"][1]["content"], "Candidate context (resume/notes):\nSenior engineer.");
    EXPECT_EQ(body["messages"].back()["content"], "What is a mutex?");
    // nlohmann::json keeps object keys sorted by default, so the body is serialized as lane, then
    // max_tokens, then messages; the prefix also pins the fast lane's max_tokens at 400.
    EXPECT_THAT(r.body, StartsWith(R"({"lane":"fast","max_tokens":400,"messages":)"));

    auto lines = usage();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "answer");
    // The usage line names the lane, not the ladder's "fast-model".
    EXPECT_EQ(lines[0]["model"], "fast");
    EXPECT_EQ(lines[0]["promptTokens"], 50);
    EXPECT_EQ(lines[0]["completionTokens"], 12);
    EXPECT_EQ(lines[0]["costUsd"], 0.001);
    EXPECT_EQ(app.events_named("metrics").back().payload["requests"], 1);

    auto done = journal_of("answer_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["text"], reply.text);
    EXPECT_EQ(done[0]["finish"], "stop");
    EXPECT_EQ(done[0]["deep"], false);
    EXPECT_EQ(done[0]["model"], "fast");
    // The reply has no fenced code block, so no code_at_caret record is written.
    EXPECT_TRUE(journal_of("code_at_caret").empty());

    auto chat = state->chat.get();
    // The chat gains one user and one assistant message for the question.
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[0].role, "user");
    EXPECT_EQ(chat[1].content, reply.text);
    EXPECT_EQ(state->qa_history.get().size(), 1u);
    auto log = state->session_log.get();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, state::EntryKind::Answer);
    EXPECT_FALSE(state->streaming_answer.get().has_value()) << "the whole answer is noted; none streams any more";
}

TEST_F(Answer, AHugeAnswerIsCutWhereTheCardSaysSoAndLaterRequestsCarryOnlyTheCut)
{
    fake_relay::LlmReply huge;
    // The word is 7 characters: six Cyrillic letters, each 2 bytes in UTF-8, and a space. Looping
    // floor(3K/7) times, with K the keep limit, gives about 3K characters, so the cut lands deep
    // inside multibyte text and a byte-based cut would split a letter.
    std::string word = "данные ";
    for (std::size_t i = 0; i < 3 * llm::k_answer_keep_chars / 7; ++i)
        huge.text += word;
    // A thousand tokens per chunk keeps the number of chunks and deltas small despite the size of
    // the text.
    huge.tokens_per_chunk = 1000;
    huge.chunk_delay_ms = 1;
    relay->script_llm("fast", huge);
    run(llm::fast_lane(*state));

    auto events = answers(1);
    ASSERT_FALSE(events.empty());
    // "cut": true appears only on a cut answer; the plain done event of the second run has no such
    // key.
    EXPECT_EQ(events.back(), (json { { "phase", "done" }, { "id", 1 }, { "deep", false }, { "cut", true } }));
    std::string shown = delta_text(events);
    EXPECT_EQ(util::char_count(shown), llm::k_answer_keep_chars);
    EXPECT_TRUE(util::is_utf8(shown)) << "the cut falls between characters";
    EXPECT_EQ(shown, util::first_chars(huge.text, llm::k_answer_keep_chars));
    auto done = journal_of("answer_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["text"], shown);
    EXPECT_EQ(done[0]["cut"], true);

    // The next question's request carries the cut answer once (chat and last pair), not the whole.
    fake_relay::LlmReply plain;
    plain.text = "Short.";
    relay->script_llm("fast", plain);
    run(llm::fast_lane(*state), "And then?");
    auto requests = relay->requests("llm");
    ASSERT_EQ(requests.size(), 2u);
    // The second body may hold the cut text twice (chat and last pair) plus 16 KiB for everything
    // else; the uncut text is roughly three times the cut, so sending it once would already exceed
    // this bound.
    EXPECT_LT(requests[1].body.size(), 2 * shown.size() + 16 * 1024);
    EXPECT_EQ(answers(2).back(), (json { { "phase", "done" }, { "id", 2 }, { "deep", false } }));
}

// A clock on which the relay's reply arrives on a schedule. The relay answers at once; this clock hands
// the attempt the headers and then each event of the stream at the instants the schedule gives, and its
// time moves straight to the next arrival or to the end of the attempt's wait, whichever is first. A
// limit of seconds is so crossed exactly and without waiting.
class ScheduledReply final : public llm::LimitClock {
public:
    // Inside the class the base's own name would be found first.
    using Clock = std::chrono::steady_clock;

    // All durations count in the clock's virtual time, not the relay's real timing.
    struct Schedule {
        Clock::duration headers {};        // request to status and headers
        Clock::duration first_piece {};    // headers to the first event of the stream
        Clock::duration between_pieces {}; // one event to the next
        std::optional<std::size_t> pieces; // how many events ever arrive; none: all of them, then the end
    };

    explicit ScheduledReply(Schedule schedule)
        : m_schedule(schedule)
    {
    }

    // After construction the real clock is never read again: now is the start plus the virtual
    // elapsed time that send and next_chunk_within move forward.
    Clock::time_point now() const override
    {
        std::lock_guard lock(m_mutex);
        return m_start + m_elapsed;
    }

    // The real headers limit is removed from the request so the HTTP client never times out on its
    // own; the scheduled delay is compared with it instead. Example: headers 5000 ms against a
    // 1600 ms limit moves time to exactly 1600 ms and returns HeadersTimeout.
    runtime::Task<http::Result<http::Response>> send(http::Client& client, http::Request request) const override
    {
        auto const limit = request.headers_timeout;
        request.headers_timeout.reset();
        auto sent = co_await client.send(std::move(request));
        // A transport failure is returned as it is, and virtual time stays where it was.
        if (!sent)
            co_return std::move(sent);
        if (limit && m_schedule.headers > *limit) {
            move_to(elapsed() + *limit);
            co_return http::Error { http::ErrorKind::HeadersTimeout, "no status and headers in time" };
        }
        move_to(elapsed() + m_schedule.headers);
        // The headers' arrival is the instant from which first_piece is counted.
        m_last_arrival = elapsed();
        co_return std::move(sent);
    }

    // Virtual time only jumps: to the next scheduled arrival if it falls within the wait, else to
    // the wait's end with an Idle chunk. Example: headers at 0, first_piece 5000 ms, a 1200 ms
    // wait: the deadline is 1200, the piece is due at 5000, so time goes to 1200 and Idle comes
    // back.
    runtime::Task<http::Result<http::Response::Chunk>> next_chunk_within(http::Response& response, Clock::duration wait) const override
    {
        using Chunk = http::Response::Chunk;
        auto const deadline = elapsed() + wait;
        auto const due = m_last_arrival + (m_delivered == 0 ? m_schedule.first_piece : m_schedule.between_pieces);
        // Once the scheduled number of pieces has been handed out, every later wait ends Idle at
        // its deadline, which is a stalled stream.
        if ((m_schedule.pieces && m_delivered >= *m_schedule.pieces) || due > deadline) {
            move_to(deadline);
            co_return Chunk { Chunk::Kind::Idle, {} };
        }
        // The relay has sent everything already; the events are handed on one at a time.
        while (m_buffer.find("\n\n") == std::string::npos && !m_ended) {
            auto chunk = co_await response.next_chunk_within(10s);
            if (!chunk)
                co_return chunk.error();
            // The relay sends everything at once, so 10 real seconds without bytes is reported as
            // an error rather than as a scheduled silence.
            if (chunk->kind == Chunk::Kind::Idle)
                co_return http::Error { http::ErrorKind::Timeout, "the relay sent nothing for 10 s" };
            if (chunk->kind == Chunk::Kind::End)
                m_ended = true;
            m_buffer += chunk->data;
        }
        // Reached only when the body has ended and every buffered event has been handed on.
        if (m_buffer.empty())
            co_return Chunk { Chunk::Kind::End, {} };
        auto const cut = m_buffer.find("\n\n");
        // Trailing bytes with no blank line after them, left at the body's end, are handed on
        // whole as a last piece.
        auto const size = cut == std::string::npos ? m_buffer.size() : cut + 2;
        Chunk piece { Chunk::Kind::Data, m_buffer.substr(0, size) };
        m_buffer.erase(0, size);
        // The data arrived in real time earlier, but the attempt sees it at the due instant, and
        // the next piece is timed from there.
        move_to(due);
        m_last_arrival = due;
        ++m_delivered;
        co_return piece;
    }

    Clock::duration elapsed() const
    {
        std::lock_guard lock(m_mutex);
        return m_elapsed;
    }

private:
    // Sets the absolute elapsed time; callers pass the target instant, not an increment.
    void move_to(Clock::duration at) const
    {
        std::lock_guard lock(m_mutex);
        m_elapsed = at;
    }

    Schedule const m_schedule;
    Clock::time_point const m_start = Clock::now();
    // Guards the elapsed time, which the test reads through now() while the attempt moves it.
    mutable std::mutex m_mutex;
    mutable Clock::duration m_elapsed {};
    // What the attempt has been handed so far; one attempt at a time reads these.
    mutable Clock::duration m_last_arrival {};
    mutable std::size_t m_delivered { 0 };
    mutable std::string m_buffer;
    mutable bool m_ended { false };
};

TEST_F(Answer, EachTimeLimitEndsTheAttemptAsItShould)
{
    using Schedule = ScheduledReply::Schedule;
    struct Case {
        std::string name;
        Schedule schedule;
        std::string reasoning;
        std::optional<std::string> failure; // nullopt: an answer
        std::string text_starts;
        Clock::duration ends_at; // from the question to the end of the attempt
    };
    // Durations are compared in whole milliseconds, so the virtual jumps have to land on the exact
    // limits.
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    auto lane = llm::fast_lane(*state);
    lane.headers_timeout = 1600ms;
    lane.first_content_timeout = 1200ms;
    lane.gap_timeout = 800ms;
    lane.total_timeout = 3200ms;
    std::string const alphabet = "a b c d e f g h i j k l m n o p q r s t u v w x y z";
    // Traces against limits of 1600/1200/800/3200: headers at 1400 pass their limit but already
    // miss the 1200 first-content limit, so it ends at 1400; reasoning every 160 ms is not
    // content, so it fails at 1200; pieces every 480 ms stay under the 800 ms gap until the 3200
    // ms budget, which ends the attempt as an answer.
    std::vector<Case> cases {
        { "headers late", Schedule { .headers = 5000ms }, "", llm::k_msg_no_headers, "", 1600ms },
        { "headers after the first-content limit", Schedule { .headers = 1400ms }, "", llm::k_msg_timed_out, "", 1400ms },
        { "first content late", Schedule { .first_piece = 5000ms }, "", llm::k_msg_timed_out, "", 1200ms },
        { "reasoning only past the limit", Schedule { .first_piece = 160ms, .between_pieces = 160ms }, alphabet,
            llm::k_msg_timed_out, "", 1200ms },
        { "stall after text ends at the budget", Schedule { .first_piece = 5ms, .between_pieces = 5ms, .pieces = 2 }, "",
            std::nullopt, "one two ", 3200ms },
        { "budget ends a long stream as a success", Schedule { .between_pieces = 480ms }, "", std::nullopt, "one ", 3200ms },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_relay::LlmReply reply;
        reply.text = "one two three four five six seven eight nine ten";
        reply.reasoning = c.reasoning;
        reply.tokens_per_chunk = 1;
        reply.chunk_delay_ms = 0;
        // Each case scripts a fresh reply and gets a fresh clock, so every case starts at virtual
        // zero.
        relay->script_llm("fast", reply);
        auto clock = std::make_shared<ScheduledReply>(c.schedule);
        lane.clock = clock;
        // began equals the clock's start, so ends_at is measured from the virtual question time.
        auto const began = clock->now();
        auto outcome = test_support::block_on_for(llm::attempt_once(app, state, "What is a mutex?", next_id(), lane, "",
            route::Route::resolve(state->config), began));
        EXPECT_EQ(ms(clock->now() - began), ms(c.ends_at));
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<llm::Failed>(outcome));
            EXPECT_EQ(std::get<llm::Failed>(outcome).message, *c.failure);
        } else {
            ASSERT_TRUE(std::holds_alternative<llm::Answer>(outcome));
            auto const& a = std::get<llm::Answer>(outcome);
            EXPECT_THAT(a.text, StartsWith(c.text_starts));
            EXPECT_LT(a.text.size(), reply.text.size());
            // Cut off by the budget: no usage arrived, so both counts are estimated.
            EXPECT_EQ(a.completion_tokens, util::char_count(a.text) / 4);
        }
    }
    int warnings = 0;
    for (auto const& line : test_support::read_lines(dir / "lumenfold.log"))
        warnings += line.find("warn llm_total_timeout {}") != std::string::npos;
    // Exactly the two cases that end at the 3200 ms budget are expected to log the total-timeout
    // warning.
    EXPECT_EQ(warnings, 2);
}

TEST_F(Answer, ABudgetSpentBeforeTheRequestSendsNothing)
{
    auto lane = short_lane();
    auto id = next_id();
    // The question is dated 2 s back while the short lane's total is 800 ms, so the budget is gone
    // before anything is sent, and the relay sees no request.
    auto outcome = test_support::block_on_for(llm::attempt_once(app, state, "q", id, lane, "", route::Route::resolve(state->config),
        Clock::now() - 2s));
    ASSERT_TRUE(std::holds_alternative<llm::Failed>(outcome));
    EXPECT_EQ(std::get<llm::Failed>(outcome).message, llm::k_msg_timed_out);
    EXPECT_TRUE(relay->requests("llm").empty());
}

TEST_F(Answer, FailureRepliesAndBrokenStreamsBecomeTheirMessages)
{
    struct Case {
        std::string name;
        fake_relay::LlmReply reply;
        std::string message;
    };
    auto reply = [](auto set) {
        fake_relay::LlmReply r;
        r.text = "one two three four five six";
        r.tokens_per_chunk = 1;
        r.chunk_delay_ms = 2;
        set(r);
        return r;
    };
    std::vector<Case> cases {
        { "500 with a message", reply([](auto& r) {
             r.status = 500;
             // A JSON message in a failure body is passed on verbatim, markup included.
             r.body = R"({"message":"Upstream <b>exploded</b>."})";
         }),
            "Upstream <b>exploded</b>." },
        { "429", reply([](auto& r) {
             // For 429 the body is ignored and a fixed busy message is shown.
             r.status = 429;
             r.body = "slow down";
         }),
            "The service is busy. Wait a few seconds, then press ⌃⌥E." },
        { "502 html", reply([](auto& r) {
             // A non-JSON 502 body gives a generic message that carries the status number.
             r.status = 502;
             r.body = "<html>bad gateway</html>";
         }),
            "The service could not answer (502). Press ⌃⌥E to retry." },
        { "error event after text", reply([](auto& r) {
             // An error event that arrives after two text pieces still fails the attempt, and its
             // message is the error object serialized as JSON with sorted keys.
             r.error = json { { "code", 502 }, { "message", "x" } };
             r.error_after = 2;
         }),
            R"({"code":502,"message":"x"})" },
        { "string error event", reply([](auto& r) { r.error = "overloaded"; }), R"("overloaded")" },
        { "only reasoning is empty", reply([](auto& r) {
             // Empty text, no reasoning set and a null usage: the stream carries nothing to answer
             // with.
             r.text = "";
             r.usage = json(nullptr);
         }),
            llm::k_msg_empty },
        { "a data line nested past the cap", reply([](auto& r) { r.raw = { "data: " + std::string(300, '[') + "\n\n" }; }),
            llm::k_msg_nested_too_deep },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay->script_llm("fast", c.reply);
        auto outcome = attempt(llm::fast_lane(*state));
        ASSERT_TRUE(std::holds_alternative<llm::Failed>(outcome));
        EXPECT_EQ(std::get<llm::Failed>(outcome).message, c.message);
    }

    fake_relay::LlmReply dropped;
    dropped.text = "one two three four five six";
    dropped.tokens_per_chunk = 1;
    // The connection is dropped after three pieces; the message starts with "stream: " followed by
    // the transport's own wording.
    dropped.fault = fake_relay::StreamFault::Drop;
    dropped.fault_after = 3;
    relay->script_llm("fast", dropped);
    auto outcome = attempt(llm::fast_lane(*state));
    ASSERT_TRUE(std::holds_alternative<llm::Failed>(outcome));
    EXPECT_THAT(std::get<llm::Failed>(outcome).message, StartsWith("stream: "));

    // A plain-http relay on another host: the token is withheld and nothing is sent, which the message says.
    state->config.proxy_base = "http://relay.example.test";
    outcome = attempt(llm::fast_lane(*state));
    ASSERT_TRUE(std::holds_alternative<llm::Failed>(outcome));
    EXPECT_EQ(std::get<llm::Failed>(outcome).message, llm::k_msg_token_withheld);

    // A port that refuses connections gives the unreachable message; proxy_base stays changed for
    // the rest of the test, as nothing follows.
    auto refusing = fake_relay::RefusingPort::create().value();
    state->config.proxy_base = refusing.base_url();
    outcome = attempt(llm::fast_lane(*state));
    ASSERT_TRUE(std::holds_alternative<llm::Failed>(outcome));
    EXPECT_EQ(std::get<llm::Failed>(outcome).message, llm::k_msg_unreachable);
}

TEST_F(Answer, StreamQuirksAreReadAsTheStreamMeansThem)
{
    // A character cut between two pieces, comments, event lines, empty data, a null content, [DONE]
    // without a blank, and two usage objects of which the later wins member by member.
    fake_relay::LlmReply r;
    r.chunk_delay_ms = 3;
    // The second usage object has a valid prompt_tokens but a negative completion_tokens and a
    // string cost, so only prompt_tokens replaces the first object's 7; completion 3 and cost 0.5
    // are kept.
    r.raw = {
        ": keep-alive\n\nevent: message\ndata:\n\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3",
        "\xA9\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":null}}]}\n",
        "data: {not json}\ndata: [1,2]\ndata: {\"choices\":[{\"delta\":{\"content\":\" au lait\"},\"finish_reason\":\"length\"}]}\n",
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3,\"cost\":0.5}}\n",
        "data: {\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":-1,\"cost\":\"x\"}}\n",
        "data:[DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}\n",
    };
    relay->script_llm("fast", r);
    auto outcome = attempt(llm::fast_lane(*state));
    ASSERT_TRUE(std::holds_alternative<llm::Answer>(outcome));
    auto const& a = std::get<llm::Answer>(outcome);
    // The expected text ends with the "!" that follows [DONE] in the same piece.
    EXPECT_EQ(a.text, "café au lait!");
    EXPECT_EQ(a.finish_reason, "length");
    EXPECT_EQ(a.prompt_tokens, 9u);
    EXPECT_EQ(a.completion_tokens, 3u);
    EXPECT_EQ(a.cost, 0.5);
    EXPECT_EQ(a.model, "fast");

    // Only reasoning: one delta with all of it, and it becomes the answer.
    app.clear_events();
    fake_relay::LlmReply thinking;
    thinking.text = "";
    thinking.reasoning = "Think first, then answer.";
    thinking.chunk_delay_ms = 1;
    relay->script_llm("fast", thinking);
    outcome = attempt(llm::fast_lane(*state));
    ASSERT_TRUE(std::holds_alternative<llm::Answer>(outcome));
    EXPECT_EQ(std::get<llm::Answer>(outcome).text, thinking.reasoning);
    auto events = answers();
    // The reasoning comes as exactly one delta holding all of it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["text"], thinking.reasoning);
}

TEST_F(Answer, ANewerQuestionCancelsAStalledStream)
{
    script_two_pieces_then_stall();
    auto lane = short_lane();
    // A 10 s total means only the newer question can end this stream within the waits below.
    lane.total_timeout = 10s;
    auto id = next_id();
    state->question_at.set(Clock::now());
    auto task = runtime::spawn(llm::stream_lane(app, state, "q", lane, id, llm::Refine::No));
    // The two deltas arrive within one flush interval, and the stream stalls.
    ASSERT_TRUE(relay->wait_requests(1, "llm", 5s));
    // Lets the two pieces arrive and be flushed as deltas before the newer question.
    std::this_thread::sleep_for(300ms);
    auto moved = Clock::now();
    next_id();
    ASSERT_TRUE(task.wait_for(5s));
    // The stalled read must give way to the newer id within a second, not wait for the total
    // limit.
    EXPECT_LT(Clock::now() - moved, 1s);
    auto events = answers(id);
    EXPECT_EQ(events.back(), (json { { "phase", "cancelled" }, { "id", id } }));
    // A cancelled answer writes no usage line and adds nothing to the chat.
    EXPECT_TRUE(usage().empty());
    EXPECT_TRUE(state->chat.get().empty());
}

TEST_F(Answer, WhatTheCardShowsOfAStreamingAnswerIsKeptAndJournaledAtMostOnceASecond)
{
    fake_relay::LlmReply r;
    r.text = "I led the move of our billing service to a new database.";
    r.tokens_per_chunk = 1;
    r.first_chunk_delay_ms = 50;
    r.chunk_delay_ms = 150;
    r.fault = fake_relay::StreamFault::Hang;
    // The shown text is eight words, so the hang after eight one-token pieces leaves exactly that
    // text on the card, about 50 + 7 × 150 = 1100 ms after the stream starts.
    r.fault_after = 8;
    relay->script_llm("fast", r);
    std::string const shown = "I led the move of our billing service ";
    auto lane = short_lane();
    lane.total_timeout = 20s;
    auto id = next_id();
    state->question_at.set(Clock::now());
    auto task = runtime::spawn(llm::stream_lane(app, state, "Tell me about a project you led?", lane, id, llm::Refine::No));
    // With no streaming answer, an empty default is compared, so the wait keeps polling.
    auto kept = [&] { return state->streaming_answer.get().value_or(state::StreamingAnswer {}); };
    ASSERT_TRUE(eventually([&] { return kept().text == shown; }, 10s)) << kept().text;
    EXPECT_EQ(kept().id, id);
    EXPECT_EQ(kept().question, "Tell me about a project you led?");
    // Once the stream stalls the journal catches up with the card, having taken the text at most once a second.
    auto records = [&] { return journal_of("answer_shown"); };
    ASSERT_TRUE(eventually([&] { return !records().empty() && records().back()["text"] == shown; }, 10s));
    auto all = records();
    // About 1.1 s of streaming, journaled at most once a second, gives at most three records.
    EXPECT_LE(all.size(), 3u);
    for (std::size_t i = 1; i < all.size(); ++i) {
        // 990 ms rather than 1000 allows for rounding of the stored timestamps.
        EXPECT_GE(all[i]["ts"].get<std::uint64_t>() - all[i - 1]["ts"].get<std::uint64_t>(), 990u);
        EXPECT_THAT(all[i]["text"].get<std::string>(), StartsWith(all[i - 1]["text"].get<std::string>()));
    }
    EXPECT_EQ(all.front()["id"], id);

    // However it ends, nothing of it streams any more.
    next_id();
    ASSERT_TRUE(task.wait_for(5s));
    // The cancelled stream's card state is cleared as well.
    EXPECT_FALSE(state->streaming_answer.get().has_value());
}

TEST_F(Answer, TextHeldBackWhenTheStreamStallsReachesTheCardAndTheJournalBeforeTheGapLimit)
{
    // Two pieces within one flush interval, then silence for longer than the waits below.
    script_two_pieces_then_stall();
    auto lane = short_lane();
    // A 4 s gap limit lies beyond both 2.5 s waits, so the held-back text must come out through
    // flushing, not through the attempt ending.
    lane.gap_timeout = 4s;
    lane.total_timeout = 20s;
    auto id = next_id();
    state->question_at.set(Clock::now());
    auto task = runtime::spawn(llm::stream_lane(app, state, "q", lane, id, llm::Refine::No));
    EXPECT_TRUE(eventually([&] { return delta_text(answers(id)) == "one two "; }, 2500ms)) << delta_text(answers(id));
    EXPECT_TRUE(eventually([&] {
        auto shown = journal_of("answer_shown");
        return !shown.empty() && shown.back()["text"] == "one two ";
    }, 2500ms));
    next_id();
    ASSERT_TRUE(task.wait_for(10s));
}

TEST_F(Answer, ASupersededStreamSendsNoMoreText)
{
    // Each token arrives after the flush interval, so without a check every piece received after the
    // newer question would still go out as a delta of the old answer.
    fake_relay::LlmReply r;
    r.text = "one two three four five";
    r.tokens_per_chunk = 1;
    // At 120 ms a token each piece comes after the flush interval, so each one would go out as its
    // own delta.
    r.chunk_delay_ms = 120;
    relay->script_llm("fast", r);
    auto lane = short_lane();
    lane.gap_timeout = 2s;
    lane.total_timeout = 10s;
    auto id = next_id();
    state->question_at.set(Clock::now());
    auto task = runtime::spawn(llm::stream_lane(app, state, "q", lane, id, llm::Refine::No));
    ASSERT_TRUE(eventually([&] { return !delta_text(answers(id)).empty(); }, 5s));
    next_id();
    // The text sent before the newer question is the most this answer may ever show.
    auto const sent = delta_text(answers(id));
    ASSERT_TRUE(task.wait_for(5s));
    EXPECT_EQ(delta_text(answers(id)), sent);
    EXPECT_EQ(answers(id).back(), (json { { "phase", "cancelled" }, { "id", id } }));
}

TEST_F(Answer, AFailedRunReportsOnceAndStreamsTheCannedAnswer)
{
    fake_relay::LlmReply r;
    r.status = 500;
    r.body = R"({"message":"Relay down."})";
    relay->script_llm("fast", r);
    run(llm::fast_lane(*state), "How do you handle a rate limit?");

    auto events = answers(1);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0]["phase"], "start");
    // This error event carries no "deep" key, unlike the breaker's refusal below, which does.
    EXPECT_EQ(events[1], (json { { "phase", "error" }, { "id", 1 }, { "error", "Relay down." } }));
    EXPECT_EQ(delta_text(events), llm::k_canned_rate_limit);
    // Start, the error, one delta per piece of the canned rate-limit answer (67 expected), and
    // done.
    EXPECT_EQ(phases(events).size(), 2u + 67u + 1u);
    EXPECT_EQ(events.back(), (json { { "phase", "done" }, { "id", 1 } }));

    EXPECT_EQ(state->llm_failures.load(), 1u);
    EXPECT_EQ(state->health->worker("llm")->last_error, "Relay down.");
    auto errors = journal_of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["scope"], "llm");
    auto lines = usage();
    ASSERT_EQ(lines.size(), 1u);
    // The canned answer is recorded under "mock/live" with fixed token counts and a 160 ms
    // latency, not with figures from the relay.
    EXPECT_EQ(lines[0]["model"], "mock/live");
    EXPECT_EQ(lines[0]["promptTokens"], 92);
    EXPECT_EQ(lines[0]["completionTokens"], 92);
    EXPECT_EQ(lines[0]["latencyMs"], 160);
    EXPECT_NEAR(lines[0]["costUsd"].get<double>(), 0.000184, 1e-12);
    // The history gets the canned text, but the chat and the journal's answer_done do not.
    EXPECT_EQ(state->qa_history.get().back().second, llm::k_canned_rate_limit);
    EXPECT_TRUE(state->chat.get().empty());
    EXPECT_TRUE(journal_of("answer_done").empty());
}

TEST_F(Answer, TheBreakerOpensOnTheThirdFailureAndThenRefuses)
{
    fake_relay::LlmReply r;
    r.status = 503;
    r.body = "";
    // "*" scripts the same 503 for every lane.
    relay->script_llm("*", r);
    // A newer id ends each canned answer at its first piece, so the runs stay short.
    for (int i = 0; i < 3; ++i) {
        auto id = next_id();
        state->question_at.set(Clock::now());
        auto task = runtime::spawn(llm::stream_lane(app, state, "q", llm::fast_lane(*state), id, llm::Refine::No));
        // Waits for start and error; the newer id then ends the canned answer before its first
        // piece.
        ASSERT_TRUE(eventually([&] { return answers(id).size() >= 2; }, 5s));
        next_id();
        ASSERT_TRUE(task.wait_for(5s));
        std::string expected = "The service could not answer (503). Press ⌃⌥E to retry.";
        // Only the third failure's message carries the breaker suffix, as that failure opens it.
        if (i == 2)
            expected += llm::k_circuit_suffix;
        EXPECT_EQ(answers(id)[1]["error"], expected);
        EXPECT_EQ(phases(answers(id)).size(), 2u) << "the canned answer ends silently within its start delay";
    }
    EXPECT_EQ(relay->requests("llm").size(), 3u);

    // Open: the fast lane shows the refusal and streams the canned answer; the deep lane stops there.
    run(llm::fast_lane(*state), "q");
    auto fast = answers(state->answer_gen.load());
    EXPECT_EQ(fast[1], (json { { "phase", "error" }, { "id", state->answer_gen.load() }, { "deep", false }, { "error", llm::k_circuit_refusal } }));
    EXPECT_EQ(fast.back()["phase"], "done");
    run(llm::deep_lane(*state), "q");
    auto deep = answers(state->answer_gen.load());
    ASSERT_EQ(deep.size(), 2u);
    EXPECT_EQ(deep[0]["deep"], true);
    EXPECT_EQ(deep[1]["error"], llm::k_circuit_refusal);
    // Refused runs send no request and do not add to llm_failures.
    EXPECT_EQ(relay->requests("llm").size(), 3u);
    EXPECT_EQ(state->llm_failures.load(), 3u);

    // A success closes it again.
    state->llm_circuit.with([](circuit::CircuitBreaker& b) { b.open_until = Clock::now() - 1s; });
    relay->script_llm("*", fake_relay::LlmReply {});
    run(llm::fast_lane(*state), "q");
    // One success resets the failure count to zero.
    EXPECT_EQ(state->llm_circuit.get().failures, 0u);
}

TEST_F(Answer, TheCannedAnswerGivesWayToANewerQuestion)
{
    // Within the start delay: nothing at all.
    auto id = next_id();
    auto task = runtime::spawn(llm::mock_answer(app, state, "q", id, Clock::now()));
    // The newer id arrives within the start delay, so the canned answer emits nothing, not even
    // start.
    next_id();
    ASSERT_TRUE(task.wait_for(5s));
    EXPECT_TRUE(answers(id).empty());

    // Later: one "cancelled", no done, no record.
    id = next_id();
    task = runtime::spawn(llm::mock_answer(app, state, "q", id, Clock::now()));
    // At least start and two pieces before the newer question.
    ASSERT_TRUE(eventually([&] { return answers(id).size() >= 3; }, 5s));
    next_id();
    ASSERT_TRUE(task.wait_for(5s));
    auto events = answers(id);
    EXPECT_EQ(events.back(), (json { { "phase", "cancelled" }, { "id", id } }));
    EXPECT_TRUE(usage().empty());
    EXPECT_TRUE(state->qa_history.get().empty());

    // Whole: 160 ms then 18 ms per piece, recorded in the history, which keeps its last six.
    state->qa_history.set({ { "1", "a" }, { "2", "a" }, { "3", "a" }, { "4", "a" }, { "5", "a" }, { "6", "a" } });
    id = next_id();
    auto began = Clock::now();
    // With an empty question the canned story is streamed, as the last check shows.
    test_support::block_on_for(llm::mock_answer(app, state, "", id, began));
    auto took = Clock::now() - began;
    EXPECT_EQ(phases(answers(id)).size(), 68u + 1u);
    EXPECT_GE(took, 160ms + 68 * 18ms);
    auto qa = state->qa_history.get();
    ASSERT_EQ(qa.size(), 6u);
    EXPECT_EQ(qa.front().first, "2");
    EXPECT_EQ(qa.back().second, llm::k_canned_story);
}

TEST_F(Answer, ADeeperAnswerReplacesTheEarlierOneAndHandsItsCodeOver)
{
    fake_relay::LlmReply fast;
    fast.text = "Short answer.";
    fast.chunk_delay_ms = 1;
    relay->script_llm("fast", fast);
    fake_relay::LlmReply deep;
    deep.text = "I would join them.\n```sql\nSELECT *\nFROM t;\n```";
    deep.chunk_delay_ms = 1;
    relay->script_llm("deep", deep);

    // The question is already in the session log, so the answers must replace their entry there
    // rather than add a new one each time.
    state->session_log.set({ state::SessionEntry { "Which join?", 1, state::EntryKind::Question } });
    run(llm::fast_lane(*state), "Which join?");
    // The deep refine replaces the fast answer in chat, qa_history and session log, so none of
    // them grows.
    run(llm::deep_lane(*state), "Which join?", llm::Refine::Yes);

    auto chat = state->chat.get();
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[1].content, deep.text);
    auto qa = state->qa_history.get();
    ASSERT_EQ(qa.size(), 1u);
    EXPECT_EQ(qa[0].second, deep.text);
    auto log = state->session_log.get();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].text, deep.text);

    auto events = answers(state->answer_gen.load());
    EXPECT_EQ(events.back(), (json { { "phase", "done" }, { "id", state->answer_gen.load() }, { "deep", true } }));
    EXPECT_EQ(usage().back()["kind"], "answer_deep");
    EXPECT_EQ(usage().back()["model"], "deep");
    // The deep text's sql block is handed on as one code_at_caret record: language "sql", two
    // lines between the fences.
    auto code = journal_of("code_at_caret");
    ASSERT_EQ(code.size(), 1u);
    EXPECT_EQ(code[0]["lang"], "sql");
    EXPECT_EQ(code[0]["lines"], 2);

    // A deepening of a question the chat never saw appends the pair; qa_history keeps six.
    state->qa_history.set({ { "1", "a" }, { "2", "a" }, { "3", "a" }, { "4", "a" }, { "5", "a" }, { "6", "a" } });
    // A refine of a question the chat has not seen appends a user and an assistant message (two
    // become four), and qa_history drops its oldest.
    run(llm::deep_lane(*state), "Never asked", llm::Refine::Yes);
    EXPECT_EQ(state->chat.get().size(), 4u);
    qa = state->qa_history.get();
    ASSERT_EQ(qa.size(), 6u);
    EXPECT_EQ(qa.front().first, "2");
    EXPECT_EQ(qa.back().first, "Never asked");
}

TEST_F(Answer, AskManualAnswersThroughTheDispatcher)
{
    fake_relay::LlmReply fast;
    fast.text = "Typed questions get answers too.";
    fast.chunk_delay_ms = 1;
    relay->script_llm("fast", fast);
    // Invokes from the shell are routed to the real command dispatcher.
    app.set_invoke_handler([this](shell::Invoke const& call) { return commands::dispatch(app, state, call); });
    shell::WindowConfig card;
    card.label = "answer";
    // ask_manual is invoked from the window labelled "answer", so that window has to exist before
    // the shell starts.
    ASSERT_TRUE(app.build_window(card));
    app.start();
    started = true;

    auto reply = app.invoke_wait("answer", "ask_manual", json { { "question", "Why C++?" } });
    ASSERT_TRUE(reply) << reply.error().message;
    // ask_manual replies null at once while the answer streams on, hence the polling below and the
    // task check in TearDown.
    EXPECT_EQ(*reply, json(nullptr));
    ASSERT_TRUE(eventually([&] { return !answers(1).empty() && answers(1).back()["phase"] == "done"; }, 10s));
    EXPECT_EQ(delta_text(answers(1)), fast.text);
    auto questions = app.events_named("question");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].payload["text"], "Why C++?");
    EXPECT_TRUE(questions[0].payload["at"].is_number_unsigned());
    EXPECT_EQ(journal_of("question").size(), 1u);
    auto log = state->session_log.get();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, state::EntryKind::Question);
    EXPECT_EQ(log[1].kind, state::EntryKind::Answer);

    // Think mode answers on the deep lane.
    state->settings.with([](settings::Settings& s) { s.think_mode = true; });
    ASSERT_TRUE(app.invoke_wait("answer", "ask_manual", json { { "question", "Deeper?" } }));
    ASSERT_TRUE(eventually([&] { return !answers(2).empty() && answers(2).back()["phase"] == "done"; }, 10s));
    EXPECT_EQ(answers(2).front()["deep"], true);
    EXPECT_EQ(relay->requests("llm").back().lane, "deep");

    // A missing question is refused before anything is asked.
    EXPECT_FALSE(app.invoke_wait("answer", "ask_manual", json::object()));

    // new_chat empties the chat and emits a single "chat" event.
    ASSERT_TRUE(app.invoke_wait("answer", "new_chat"));
    EXPECT_TRUE(state->chat.get().empty());
    EXPECT_EQ(app.events_named("chat").size(), 1u);
}

}
