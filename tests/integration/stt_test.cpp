// The speech worker against the fake relay on 127.0.0.1: what goes up, what comes down, the flush on
// stop, the idle failure, reconnects with back-off, the breaker, the visible give-up and the slow
// attempts after it until the relay answers again, and whose words a connection hands on.
#include "listening/audio.hpp"
#include "listening/stt.hpp"
#include "listening/session.hpp"

#include "../unit/listening_fixture.hpp"
#include "relay/fake_relay.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using fake_relay::SttItem;
using fake_relay::SttOptions;
using listening_test::eventually;
using listening_test::ListeningEnv;
using test_support::ScopedEnv;
using util::json;

namespace {

class Speech : public ::testing::Test {
protected:
    Speech()
        : relay(start_relay())
    {
        env.state->config.proxy_base = relay->base_url();
        auto& t = env.state->timings.stt;
        t.backoff = 100ms;
        t.keepalive = 100ms;
        t.idle = 400ms;
        t.quiet = 200ms;
        t.finalize_limit = 700ms;
        auto& a = env.state->timings.audio;
        a.mock_at = { 100ms, 300ms, 500ms };
        a.mock_word_gap = 5ms;
    }

    static std::unique_ptr<fake_relay::FakeRelay> start_relay()
    {
        auto r = fake_relay::FakeRelay::create();
        if (!r)
            throw std::runtime_error("the fake relay did not start");
        return std::move(*r);
    }

    // A relay and an environment of one case's own, with this fixture's speech timings.
    struct Own {
        std::unique_ptr<fake_relay::FakeRelay> relay = start_relay();
        ListeningEnv env;
    };
    std::unique_ptr<Own> own_relay() const
    {
        auto own = std::make_unique<Own>();
        own->env.state->config.proxy_base = own->relay->base_url();
        own->env.state->timings.stt = env.state->timings.stt;
        return own;
    }

    // Starts a worker for a fresh generation, as a capture start does.
    static std::uint64_t start_worker_in(ListeningEnv& e)
    {
        std::uint64_t gen = e.state->capture_gen.fetch_add(1) + 1;
        e.state->audio_queue->reset();
        audio::start_stt(e.app, e.state, gen);
        return gen;
    }
    std::uint64_t start_worker() { return start_worker_in(env); }

    static bool worker_ended_in(ListeningEnv& e, std::chrono::milliseconds limit = 15s)
    {
        auto t = e.state->stt_task.get();
        return t && t->wait_for(limit);
    }
    bool worker_ended() { return worker_ended_in(env); }

    static std::vector<std::string> final_texts(ListeningEnv const& e)
    {
        std::vector<std::string> out;
        for (auto const& f : e.journal_records("transcript_final"))
            out.push_back(f["text"]);
        return out;
    }

    // The capture ends: the worker goes on trying until then.
    bool stop_worker()
    {
        env.state->audio_queue->close();
        return worker_ended();
    }

    static std::vector<std::string> stt_errors_in(ListeningEnv const& e)
    {
        std::vector<std::string> out;
        for (auto const& r : e.journal_records("error"))
            if (r["scope"] == "stt")
                out.push_back(r["message"]);
        return out;
    }
    std::vector<std::string> stt_errors() const { return stt_errors_in(env); }

    // How often the card was told that the quick attempts failed and recognition tries again at the
    // slow pace. None of them is the "answer" error of a worker that stopped for good.
    static std::size_t gave_up_events_in(ListeningEnv const& e)
    {
        std::size_t n = 0;
        std::string before;
        for (auto const& p : e.payloads("status")) {
            std::string speech = p.value("speech", "");
            n += speech == stt::k_retrying && before != stt::k_retrying;
            before = speech;
        }
        return n;
    }
    std::size_t gave_up_events() const { return gave_up_events_in(env); }
    static std::size_t stopped_events_in(ListeningEnv const& e)
    {
        std::size_t n = 0;
        for (auto const& p : e.payloads("answer"))
            n += p == json { { "error", stt::k_gave_up }, { "phase", "error" }, { "scope", "stt" } };
        return n;
    }

    void push_chunks(int n, std::uint8_t first = 1)
    {
        for (int i = 0; i < n; ++i)
            env.state->audio_queue->push(audio_queue::Chunk(640, std::uint8_t(first + i)));
    }

    ScopedEnv mock { "LUMENFOLD_MOCK", std::nullopt };
    std::unique_ptr<fake_relay::FakeRelay> relay;
    ListeningEnv env;
};

}

TEST_F(Speech, QueuedAudioGoesUpUnchangedAndTheStopFlushesTheLastWords)
{
    relay->script_stt({ { .at = 0.1, .type = SttItem::Type::Results, .text = "Tell me", .is_final = false },
        { .at = 0.19, .type = SttItem::Type::Results, .text = "Tell me about a project you led", .is_final = true } });
    relay->script_stt_options({ .finalize = fake_relay::FinalizePolicy::Ignore, .close_stream = fake_relay::CloseStreamPolicy::Ignore });
    // Room for a loaded machine between the relay's last result and the end after Finalize.
    env.state->timings.stt.idle = 3000ms;
    env.state->timings.stt.finalize_limit = 2000ms;
    start_worker();
    ASSERT_TRUE(relay->wait_stt_connections(1, 5s));
    // The stop: ten chunks still waiting when the queue closes.
    push_chunks(10);
    env.state->audio_queue->close();
    ASSERT_TRUE(worker_ended());

    auto conns = relay->stt_connections();
    ASSERT_EQ(conns.size(), 1u);
    auto const& c = conns[0];
    EXPECT_EQ(c.upgrade.header("Authorization"), "Bearer test-token");
    EXPECT_EQ(c.upgrade.target.substr(0, 22), "/api/stt?model=nova-3&");
    std::string expected;
    for (int i = 0; i < 10; ++i)
        expected += std::string(640, char(1 + i));
    EXPECT_EQ(c.audio(), expected);
    auto types = c.text_types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "KeepAlive");
    EXPECT_EQ(c.received.front().kind, fake_relay::WsFrame::Kind::Text) << "KeepAlive before any audio";
    EXPECT_EQ(std::count(types.begin(), types.end(), "Finalize"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "CloseStream"), 1);

    // The relay ignored Finalize: the pending final result was handed on by the quiet rule.
    auto finals = env.journal_records("transcript_final");
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["text"], "Tell me about a project you led");
    auto transcripts = env.payloads("transcript");
    ASSERT_EQ(transcripts.size(), 2u);
    EXPECT_EQ(transcripts[0]["final"], false);
    EXPECT_EQ(transcripts[1]["final"], true);
    EXPECT_TRUE(stt_errors().empty());
    EXPECT_EQ(gave_up_events(), 0u);
    EXPECT_FALSE(env.last_error("stt").has_value());
}

TEST_F(Speech, MetadataAfterFinalizeEndsTheConnectionInOrder)
{
    relay->script_stt({ { .at = 0.02, .type = SttItem::Type::Results, .text = "What is a mutex", .is_final = true } });
    start_worker();
    push_chunks(3);
    env.state->audio_queue->close();
    ASSERT_TRUE(worker_ended());
    auto finals = env.journal_records("transcript_final");
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["text"], "What is a mutex");
    EXPECT_EQ(relay->stt_connections().size(), 1u);
}

TEST_F(Speech, ASilentRelayFailsAsIdleAndThreeFailuresOpenTheBreaker)
{
    relay->script_stt_options({ .silent = true });
    // A back-off long enough to stand out from the jitter of each connection's idle detection, and a
    // slow pace far enough beyond it to look at the state the give-up left.
    env.state->timings.stt.backoff = 300ms;
    env.state->timings.stt.retry_cap = 5000ms;
    start_worker();
    ASSERT_TRUE(eventually([&] { return gave_up_events() == 1; }, 15s));
    auto conns = relay->stt_connections();
    ASSERT_EQ(conns.size(), 3u);
    EXPECT_EQ(stt_errors(), (std::vector<std::string> { "Deepgram idle for 20 s", "Deepgram idle for 20 s", "Deepgram idle for 20 s",
                                "Deepgram idle for 20 s" }))
        << "three failures and the give-up with the third's message";
    EXPECT_EQ(env.last_error("stt"), "Deepgram idle for 20 s");
    EXPECT_EQ(env.health_lines("stt_error").size(), 3u);
    EXPECT_GE(env.state->reconnects.load(), 2u);
    // Back-off between attempts: 300 ms, then 600 ms, each after its connection's idle limit (400 ms
    // from the upgrade at the earliest). A busy machine only adds to these, so the floors hold however
    // late each idle check or wake-up comes, and a second wait no longer than the first misses its floor.
    auto gap1 = conns[1].upgrade.at_ms - conns[0].upgrade.at_ms;
    auto gap2 = conns[2].upgrade.at_ms - conns[1].upgrade.at_ms;
    EXPECT_GE(gap1, 400 + 300) << gap1 << " then " << gap2;
    EXPECT_GE(gap2, 400 + 600) << gap1 << " then " << gap2;
    EXPECT_TRUE(env.state->stt_circuit.with([](circuit::CircuitBreaker& b) { return b.is_open(); }));
    EXPECT_EQ(env.state->status.get().speech, stt::k_retrying);
    EXPECT_EQ(stopped_events_in(env), 0u) << "recognition tries again: the card is not told that it stopped";
    ASSERT_TRUE(stop_worker());
    EXPECT_EQ(env.state->status.get().speech, stt::k_idle);

    // The breaker carries over: the next worker tells the card at once, without the quick attempts.
    start_worker();
    ASSERT_TRUE(eventually([&] { return gave_up_events() == 2; }));
    EXPECT_EQ(relay->stt_connections().size(), 3u);
    EXPECT_EQ(stt_errors().back(), "STT circuit open");
    ASSERT_TRUE(stop_worker());
}

TEST_F(Speech, ConnectionsTheRelayEndsCountTowardsTheReconnectLimit)
{
    relay->script_stt({ { .type = SttItem::Type::Close, .code = 1000, .reason = "bye", .after_ms = 50 } });
    env.state->timings.stt.retry_cap = 5000ms;
    start_worker();
    ASSERT_TRUE(eventually([&] { return gave_up_events() == 1; }));
    EXPECT_EQ(relay->stt_connections().size(), 3u);
    EXPECT_EQ(stt_errors(), (std::vector<std::string> { "STT reconnect limit" }));
    ASSERT_TRUE(stop_worker());
    EXPECT_EQ(env.state->reconnects.load(), 3u);
    EXPECT_FALSE(env.state->stt_circuit.with([](circuit::CircuitBreaker& b) { return b.is_open(); }));
    auto closes = env.health_lines("stt_close");
    ASSERT_EQ(closes.size(), 3u);
    EXPECT_EQ(closes[0].second, (json { { "code", 1000 }, { "reason", "bye" } }));
}

TEST_F(Speech, ARelayThatAnswersEveryConnectionWithAnErrorNeverCountsAsBack)
{
    // A wrong model or language, or a quota error the relay passes on: every connection gets an Error
    // and a close. Each is a failed attempt with the relay's error: one notice after the quick attempts,
    // then the slow pace, and the card never hears that recognition is back nor sees it live. A
    // keep-alive that finds the connection closing as the relay ends it changes none of that.
    struct Case {
        char const* name;
        int hold_ms; // the relay's close waits this long for the client's answer
    };
    std::vector<Case> const cases = { { "a close at once", 0 }, { "a close the relay is slow to finish", 400 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = own_relay();
        auto& relay = own->relay;
        auto& e = own->env;
        relay->script_stt({ { .type = SttItem::Type::Error, .description = "unknown model", .after_ms = 20 },
            { .type = SttItem::Type::Close, .code = 1011, .reason = "bad request", .after_ms = 40, .hold_ms = c.hold_ms } });
        e.state->timings.stt.retry_cap = 300ms;
        start_worker_in(e);
        ASSERT_TRUE(eventually([&] { return gave_up_events_in(e) >= 1; }, 10s));
        // Three more connections ended after the notice: as many as quick attempts that would follow a
        // "back" and end in a second notice.
        std::size_t const at_give_up = relay->stt_connections().size();
        ASSERT_TRUE(relay->wait_stt_ended(at_give_up + 2, 15s));
        e.state->audio_queue->close();
        ASSERT_TRUE(worker_ended_in(e));

        EXPECT_EQ(gave_up_events_in(e), 1u);
        EXPECT_TRUE(e.health_lines("stt_resumed").empty());
        std::string const m = "STT relay error: unknown model";
        EXPECT_EQ(stt_errors_in(e), (std::vector<std::string> { m, m, m, m })) << "three failures and the give-up with the third's message";
        for (auto const& p : e.payloads("status"))
            EXPECT_NE(p.value("speech", ""), stt::k_live);
    }
}

TEST_F(Speech, OnlyAConnectionThatHeldCountsAsBack)
{
    // Each connection gives a result and then dies. Recognition is back after the card was told it
    // stopped only when a connection held: a final result with words, or enough life after its first
    // result. One interim result and then an error or a drop shows nothing of the kind.
    struct Case {
        char const* name;
        std::vector<SttItem> per_connection;
        bool back;
    };
    auto at = [](int ms, SttItem item) {
        item.after_ms = ms;
        return item;
    };
    SttItem const interim { .type = SttItem::Type::Results, .text = "we moved the billing", .is_final = false };
    SttItem const final_words { .type = SttItem::Type::Results, .text = "We moved the billing ledger.", .is_final = true, .speech_final = true };
    std::vector<Case> const cases = {
        { "an interim result, then an error frame",
            { at(20, interim), at(40, { .type = SttItem::Type::Error, .description = "upstream died" }), at(60, { .type = SttItem::Type::Close, .code = 1011 }) }, false },
        { "an interim result, then a drop", { at(20, interim), at(60, { .type = SttItem::Type::Drop }) }, false },
        { "a final result with words, then a drop", { at(20, final_words), at(60, { .type = SttItem::Type::Drop }) }, true },
        { "an interim result and life past the hold, then a drop", { at(20, interim), at(700, { .type = SttItem::Type::Drop }) }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = own_relay();
        auto& relay = own->relay;
        auto& e = own->env;
        e.state->timings.stt.retry_cap = 300ms;
        e.state->timings.stt.idle = 5s;
        e.state->timings.stt.held = 400ms;
        relay->script_stt(c.per_connection);
        start_worker_in(e);
        ASSERT_TRUE(eventually([&] { return gave_up_events_in(e) >= 1; }, 15s));
        // As many connections after the notice as quick attempts after a "back" that end in a second notice.
        std::size_t const at_give_up = relay->stt_connections().size();
        ASSERT_TRUE(relay->wait_stt_ended(at_give_up + 4, 20s));
        e.state->audio_queue->close();
        ASSERT_TRUE(worker_ended_in(e, 10s));

        // The card's word that recognition is back is the status going from retrying to live.
        std::size_t back = 0;
        std::string before;
        for (auto const& p : e.payloads("status")) {
            std::string speech = p.value("speech", "");
            back += before == stt::k_retrying && speech == stt::k_live;
            before = speech;
        }
        if (c.back) {
            EXPECT_GE(back, 1u);
            EXPECT_GE(e.health_lines("stt_resumed").size(), 1u);
        } else {
            EXPECT_EQ(back, 0u);
            EXPECT_TRUE(e.health_lines("stt_resumed").empty());
            EXPECT_EQ(gave_up_events_in(e), 1u);
        }
    }
}

TEST_F(Speech, RefusedConnectionsAndUnsafeAddressesFailWithTheirMessages)
{
    auto refusing = fake_relay::RefusingPort::create();
    ASSERT_TRUE(refusing);
    env.state->config.proxy_base = refusing->base_url();
    start_worker();
    ASSERT_TRUE(eventually([&] { return gave_up_events() == 1; }));
    // The slow attempts after the give-up fail alike; the journal hears of that failure once.
    auto const at_give_up = env.state->reconnects.load();
    ASSERT_TRUE(eventually([&] { return env.state->reconnects.load() >= at_give_up + 2; }));
    ASSERT_TRUE(stop_worker());
    auto errors = stt_errors();
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_TRUE(errors[0].starts_with("Deepgram connect failed: ")) << errors[0];

    // A plain ws:// address that is not loopback never receives the token.
    auto words = std::make_shared<state::PendingWords>();
    auto r = test_support::block_on_for(stt::connect_once(env.app, env.state, "ws://192.0.2.1:80/api/stt?x", "Bearer test-token", 0, words));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("stt request: ")) << r.error().message;
    r = test_support::block_on_for(stt::connect_once(env.app, env.state, stt::relay_url(relay->base_url(), "q"), "Bearer bad\r\nX: y", 0, words));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to parse header value");
    r = test_support::block_on_for(stt::connect_once(env.app, env.state, "not a url", "Bearer t", 0, words));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("stt request: ")) << r.error().message;
}

TEST_F(Speech, OnlyAnAddressOrTokenItCanNeverUseStopsRecognitionAndTheCardIsToldSo)
{
    // Trying again mends an outage, never these: the worker ends by itself, capture going on, and the
    // card reads "stopped" with the word of what to do instead. Without them it tries for ever.
    struct Case {
        char const* name;
        std::string base;
        std::string error; // how the journal's error begins
    };
    std::vector<Case> const cases = {
        { "an address that is no speech relay's", "ftp://127.0.0.1:9/", "stt request: " },
        { "a token that would go out in plain text", "http://192.0.2.1:80", "stt request: the access token is only sent over wss://" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ListeningEnv e;
        e.state->config.proxy_base = c.base;
        start_worker_in(e);
        ASSERT_TRUE(worker_ended_in(e, 5s)) << "the worker still tries";
        EXPECT_FALSE(e.state->audio_queue->closed());
        EXPECT_EQ(e.state->status.get().speech, stt::k_stopped);
        EXPECT_EQ(stopped_events_in(e), 1u);
        EXPECT_EQ(gave_up_events_in(e), 0u);
        EXPECT_EQ(e.state->reconnects.load(), 0u);
        auto errors = e.journal_records("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with(c.error)) << errors[0];
        EXPECT_EQ(e.health_lines("stt_gave_up").size(), 1u);
    }
}

TEST_F(Speech, TheQuestionsOfABacklogAreKeptAndOnlyTheNewestIsAnsweredOnceTheRelayHasAnsweredIt)
{
    // Three seconds of audio wait when the connection opens, as after an outage. The relay answers
    // them slower than the settle of a question: three questions in the backlog, then a line from after
    // it. All four are kept; only the newest question goes on to be answered, once the line says the
    // backlog is through.
    std::string const q1 = "What is a mutex?";
    std::string const q2 = "How would you design a cache?";
    std::string const q3 = "Why did you choose Postgres there?";
    std::string const after = "Okay, thanks for that.";
    auto result = [](int after_ms, std::string text, double start) {
        return SttItem { .type = SttItem::Type::Results, .text = std::move(text), .is_final = true, .speech_final = true, .start = start, .duration = 0.6, .after_ms = after_ms };
    };
    auto own = own_relay();
    auto& e = own->env;
    e.state->timings.stt.keepalive = 300ms;
    e.state->timings.stt.idle = 5s;
    own->relay->script_stt_options({ .handshake_delay_ms = 300,
        .items = std::vector<SttItem> { result(100, q1, 0.2), result(1300, q2, 1.0), result(2500, q3, 2.0), result(3000, after, 3.2) } });
    start_worker_in(e);
    for (int i = 0; i < 150; ++i)
        e.state->audio_queue->push(audio_queue::Chunk(640, 0));
    ASSERT_TRUE(eventually([&] { return final_texts(e).size() == 4; }, 15s));
    EXPECT_EQ(final_texts(e), (std::vector<std::string> { q1, q2, q3, after }));
    ASSERT_TRUE(eventually([&] { return e.state->question_gen.load() >= 1; }));
    ASSERT_TRUE(eventually([&] {
        auto asked = e.payloads("question");
        return !asked.empty();
    }, 10s));
    auto asked = e.payloads("question");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].value("text", ""), q3);
    EXPECT_EQ(e.state->question_gen.load(), 1u) << "one question went on to be answered";
    e.state->audio_queue->close();
    ASSERT_TRUE(worker_ended_in(e, 10s));
}

TEST_F(Speech, GivingUpWithMockingOnPlaysTheScriptedLine)
{
    ScopedEnv on("LUMENFOLD_MOCK", "1");
    auto refusing = fake_relay::RefusingPort::create();
    ASSERT_TRUE(refusing);
    env.state->config.proxy_base = refusing->base_url();
    start_worker();
    ASSERT_TRUE(eventually([&] { return env.journal_records("transcript_final").size() == 3; }, 10s));
    // While the line stands in, the card reads recognition as trying again, not stopped.
    EXPECT_EQ(env.state->status.get().speech, stt::k_retrying);

    std::vector<std::string> first;
    for (auto const& p : env.payloads("transcript")) {
        if (p["final"] == true)
            break;
        first.push_back(p["text"]);
    }
    EXPECT_EQ(first, (std::vector<std::string> { "Hi,", "Hi, thanks", "Hi, thanks for", "Hi, thanks for joining", "Hi, thanks for joining today." }));
    auto finals = env.journal_records("transcript_final");
    EXPECT_EQ(finals[1]["text"], "Great. Now, how would you design a rate limiter for a public API?");
    EXPECT_EQ(finals[2]["text"], "And one more question. What is the difference between a process and a thread?");
}

TEST_F(Speech, MovingTheGenerationEndsTheMockLineWithoutAnEvent)
{
    audio::Timing a;
    a.mock_at = { 300ms, 400ms, 500ms };
    env.state->timings.audio = a;
    std::uint64_t gen = env.state->capture_gen.load();
    auto task = runtime::spawn(audio::run_mock_timeline(env.app, env.state, gen));
    env.state->capture_gen.fetch_add(1);
    ASSERT_TRUE(task.wait_for(5s));
    EXPECT_TRUE(env.payloads("transcript").empty());
}

TEST_F(Speech, HoweverTheConnectionEndsTheWordsItHoldsBecomeALineOnce)
{
    // A final result without speech_final waits for more words; then the connection ends. The card has
    // shown it, so the journal, the session log and question detection must get it too, exactly once;
    // once the capture has moved on, the question is kept but no longer answered.
    struct Case {
        char const* name;
        std::vector<SttItem> ending; // after the result, on the first connection
        std::chrono::milliseconds idle;
        bool move_generation;
        std::optional<std::string> error; // the first connection's failure; "" none; unset: not checked
    };
    auto at = [](int ms, SttItem item) {
        item.after_ms = ms;
        return item;
    };
    // A text frame that is not UTF-8 is a protocol violation the socket itself reports.
    std::string const not_utf8 = "{\"type\":\"Results\",\"x\":\"\xd0\"}";
    std::vector<Case> cases = {
        // A close or a reset, whichever the client sees first.
        { "the relay drops the connection", { at(150, { .type = SttItem::Type::Drop }) }, 5s, false, std::nullopt },
        { "a socket error", { at(150, { .type = SttItem::Type::Raw, .raw = not_utf8 }) }, 5s, false, "STT socket error: " },
        { "the relay goes quiet", {}, 400ms, false, "Deepgram idle for 20 s" },
        { "the capture moves on", {}, 5s, true, "" },
        { "a close from the relay", { at(150, { .type = SttItem::Type::Close, .code = 1000 }) }, 5s, false, "" },
        { "Metadata", { at(150, { .type = SttItem::Type::Metadata }) }, 5s, false, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const text = std::string("Tell me how you moved billing to a new database when ") + c.name;
        auto own = own_relay();
        auto& relay = own->relay;
        auto& e = own->env;
        e.state->timings.stt.keepalive = 300ms;
        e.state->timings.stt.idle = c.idle;
        e.state->timings.stt.backoff = 100ms;
        std::vector<SttItem> first = { at(50, { .type = SttItem::Type::Results, .text = text, .is_final = true }) };
        first.insert(first.end(), c.ending.begin(), c.ending.end());
        // Later connections hear nothing and stay open until the worker ends.
        relay->script_stt_options_sequence({ { .items = first }, { .items = std::vector<SttItem> {} } });

        start_worker_in(e);
        ASSERT_TRUE(eventually([&] { return !e.payloads("transcript").empty(); }, 10s)) << "the card shows the result";
        if (c.move_generation)
            e.state->capture_gen.fetch_add(1);
        auto kept = [&] {
            std::size_t n = 0;
            for (auto const& f : e.journal_records("transcript_final"))
                n += f["text"] == text;
            return n;
        };
        EXPECT_TRUE(eventually([&] { return kept() > 0; }, 10s)) << "the line reaches the journal";
        if (!c.move_generation) {
            EXPECT_TRUE(eventually([&] { return e.state->question_gen.load() == 1; })) << "question detection gets it";
            // Detected is enough: the question is dropped before its answer would start.
            e.state->question_gen.fetch_add(1);
        }
        if (c.error && !c.error->empty()) {
            ASSERT_TRUE(eventually([&] {
                auto errors = e.journal_records("error");
                return std::any_of(errors.begin(), errors.end(), [](json const& x) { return x["scope"] == "stt"; });
            }));
        }

        // End the worker before counting, so that a second hand-on would have had its chance.
        e.state->capture_gen.fetch_add(1);
        ASSERT_TRUE(worker_ended_in(e, 10s));
        EXPECT_EQ(kept(), 1u);
        auto log = e.state->session_log.get();
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](state::SessionEntry const& x) { return x.kind == state::EntryKind::Line && x.text == text; }), 1)
            << "the session's transcript holds it once";
        auto lines = e.state->transcript.get();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](state::TranscriptLine const& l) { return l.text == text; }), 1);
        EXPECT_TRUE(e.state->pending_words.get()->text.empty());
        if (c.move_generation) {
            EXPECT_EQ(e.state->question_gen.load(), 0u);
        }
        if (c.error) {
            std::vector<std::string> errors;
            for (auto const& x : e.journal_records("error")) {
                if (x["scope"] == "stt")
                    errors.push_back(x["message"]);
            }
            std::string first = errors.empty() ? "none" : errors.front();
            if (c.error->empty()) {
                EXPECT_TRUE(errors.empty()) << first;
            } else {
                EXPECT_TRUE(first.starts_with(*c.error)) << first;
            }
        }
    }
}

TEST_F(Speech, HoweverAConnectionEndsTheSentenceItShowedIsKeptAtOnce)
{
    // A final line, then a sentence the card shows in progress, then the connection ends; the next
    // connection hears nothing. The sentence is kept as soon as the connection ends, marked unconfirmed,
    // after the line before it, not left for the stop.
    std::string const alpha = "Alpha we moved the ledger to the new cluster.";
    std::string const zulu = "Zulu the interviewer was saying this when the relay dropped";
    auto at = [](int ms, SttItem item) {
        item.after_ms = ms;
        return item;
    };
    struct Case {
        char const* name;
        std::vector<SttItem> ending;
    };
    std::vector<Case> const cases = {
        { "a drop", { at(150, { .type = SttItem::Type::Drop }) } },
        { "an error frame and a close", { at(150, { .type = SttItem::Type::Error, .description = "upstream died" }), at(170, { .type = SttItem::Type::Close, .code = 1011 }) } },
        { "a close", { at(150, { .type = SttItem::Type::Close, .code = 1000 }) } },
        { "the relay goes quiet", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = own_relay();
        auto& relay = own->relay;
        auto& e = own->env;
        std::vector<SttItem> first = { at(20, { .type = SttItem::Type::Results, .text = alpha, .is_final = true, .speech_final = true }),
            at(60, { .type = SttItem::Type::Results, .text = zulu, .is_final = false }) };
        first.insert(first.end(), c.ending.begin(), c.ending.end());
        relay->script_stt_options_sequence({ { .items = first }, { .silent = true } });
        e.state->timings.stt.idle = c.ending.empty() ? 400ms : 5s;
        start_worker_in(e);
        auto texts = [&] { return final_texts(e); };
        std::vector<std::string> const kept = { alpha, zulu + " (unconfirmed)" };
        EXPECT_TRUE(eventually([&] { return texts() == kept; }, 10s)) << "kept while the capture goes on: " << texts().size();
        e.state->audio_queue->close();
        ASSERT_TRUE(worker_ended_in(e, 10s));
        session::keep_pending(*e.state);
        EXPECT_EQ(texts(), kept) << "once";
        std::vector<std::string> noted;
        for (auto const& x : e.state->session_log.get())
            noted.push_back(x.text);
        EXPECT_EQ(noted, kept);
    }
}

TEST_F(Speech, AMessageOverTheSizeOrDepthCapIsDroppedAndTheConnectionCarriesOn)
{
    // Neither is held whole nor parsed: each is logged and skipped, and the result after them still counts.
    std::string const huge = R"({"type":"Results","pad":")" + std::string(stt::k_max_message + 1, 'x') + "\"}";
    std::string const deep(stt::k_max_message / 2, '[');
    relay->script_stt({ { .at = 0.05, .type = SttItem::Type::Raw, .raw = huge },
        { .at = 0.06, .type = SttItem::Type::Raw, .raw = deep, .binary = true },
        { .at = 0.07, .type = SttItem::Type::Results, .text = "What is a deadlock", .is_final = true } });
    // Not a test of idleness: a loaded machine may take a while over a megabyte, and the relay must not
    // be given up on meanwhile.
    env.state->timings.stt.idle = stt::Timing {}.idle;
    start_worker();
    // The relay's script runs on the audio it has heard.
    push_chunks(10);
    ASSERT_TRUE(eventually([&] { return !env.payloads("transcript").empty(); }));
    ASSERT_TRUE(eventually([&] { return env.health_lines("stt_message_rejected").size() == 2; }));
    auto rejected = env.health_lines("stt_message_rejected");
    EXPECT_NE(rejected[0].second["error"].get<std::string>().find("too large"), std::string::npos) << rejected[0].second;
    EXPECT_NE(rejected[1].second["error"].get<std::string>().find("nests more than 256 levels"), std::string::npos) << rejected[1].second;
    EXPECT_EQ(env.payloads("transcript").back()["text"], "What is a deadlock");
    env.state->audio_queue->close();
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(relay->stt_connections().size(), 1u) << "one connection throughout";
    EXPECT_TRUE(stt_errors().empty());
}

TEST_F(Speech, AfterAnOutageRecognitionResumesByItselfAndTheQueuedAudioGoesUp)
{
    // The relay is away from the start, or goes away in the middle of an answer. Either way the worker
    // tries three times, tells the card, and keeps trying at the slow pace; once the relay answers
    // again the card hears so and the audio queued meanwhile goes up, so what was said is heard.
    struct Case {
        char const* name;
        bool away_from_start;
        std::vector<std::string> shown; // the card's speech status, change by change
    };
    std::vector<Case> const cases = {
        { "away from the start", true, { "connecting", "reconnecting", "retrying", "live", "idle" } },
        { "gone in the middle of an answer", false, { "connecting", "live", "reconnecting", "retrying", "live", "idle" } },
    };
    std::string const before = "We moved billing to Postgres.";
    std::string const after = "Tell me about the project you led?";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = own_relay();
        auto& relay = own->relay;
        auto& e = own->env;
        e.state->timings.stt.keepalive = 300ms;
        e.state->timings.stt.idle = 5s;
        e.state->timings.stt.retry_cap = 300ms;
        // The answer after the outage comes on the audio heard during it.
        std::vector<SttOptions> per_connection = { { .items = std::vector<SttItem> {
                                                         { .at = 0.1, .type = SttItem::Type::Results, .text = after, .is_final = true, .speech_final = true } } } };
        if (!c.away_from_start) {
            per_connection.insert(per_connection.begin(),
                { .items = std::vector<SttItem> { { .type = SttItem::Type::Results, .text = before, .is_final = true, .speech_final = true, .after_ms = 50 } } });
        }
        relay->script_stt_options_sequence(per_connection);
        auto lines = [&] { return final_texts(e); };

        if (c.away_from_start) {
            ASSERT_TRUE(relay->set_down(true));
        }
        start_worker_in(e);
        if (!c.away_from_start) {
            ASSERT_TRUE(eventually([&] { return lines() == std::vector<std::string> { before }; }));
            ASSERT_TRUE(relay->set_down(true));
        }
        ASSERT_TRUE(eventually([&] { return gave_up_events_in(e) == 1; })) << "the card is told after the quick attempts";
        EXPECT_EQ(e.state->status.get().speech, stt::k_retrying);
        auto const at_give_up = e.state->reconnects.load();
        ASSERT_TRUE(eventually([&] { return e.state->reconnects.load() >= at_give_up + 2; })) << "the worker keeps trying";

        // What is said meanwhile waits in the queue.
        std::string said;
        for (int i = 0; i < 10; ++i) {
            audio_queue::Chunk chunk(640, std::uint8_t(0x40 + i));
            said.append(chunk.begin(), chunk.end());
            e.state->audio_queue->push(std::move(chunk));
        }
        ASSERT_TRUE(relay->set_down(false));
        std::size_t const resumed = c.away_from_start ? 0 : 1;
        ASSERT_TRUE(eventually([&] { return lines().size() == resumed + 1; }, 10s)) << "recognition resumes by itself";
        EXPECT_EQ(lines().back(), after);
        // The answer comes half way through the queued audio: the rest may still be on its way.
        ASSERT_TRUE(relay->wait_until([&](fake_relay::FakeRelay const& f) { return f.audio_bytes() >= said.size(); }, 10s));
        auto conns = relay->stt_connections();
        ASSERT_EQ(conns.size(), resumed + 1);
        EXPECT_EQ(conns[resumed].audio(), said) << "the queued audio goes up, in order";
        EXPECT_EQ(e.state->status.get().speech, stt::k_live);
        EXPECT_FALSE(e.last_error("stt").has_value()) << "the error is cleared";
        EXPECT_EQ(e.health_lines("stt_resumed").size(), 1u);
        EXPECT_EQ(gave_up_events_in(e), 1u);

        e.state->audio_queue->close();
        ASSERT_TRUE(worker_ended_in(e, 10s));
        std::vector<std::string> shown;
        for (auto const& p : e.payloads("status")) {
            std::string speech = p.value("speech", "");
            if (shown.empty() || shown.back() != speech)
                shown.push_back(speech);
        }
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(Speech, AConnectionThatWillNotLetGoEndsWithinTheRestartLimitBeforeTheNextCapturesWords)
{
    // The capture restarts while the relay is slow to let the old connection go (it reads nothing, so
    // the close handshake waits out its own limit): the old connection still ends within the restart
    // limit, before the new capture's connection opens, and the new capture's first words wait for the
    // rest of their sentence.
    relay->script_stt_options_sequence({ { .deaf = true },
        { .items = std::vector<SttItem> { { .at = 0.02, .type = SttItem::Type::Results, .text = "Tell me about the last project", .is_final = true },
              { .at = 0.1, .type = SttItem::Type::Results, .text = "you led from start to end?", .is_final = true } } } });
    env.state->timings.stt.close_wait = 10s;
    env.state->timings.stt.idle = 10s;
    start_worker();
    ASSERT_TRUE(relay->wait_stt_connections(1, 5s));
    auto old_worker = env.state->stt_task.get();
    ASSERT_TRUE(old_worker);

    start_worker();
    ASSERT_TRUE(eventually([&] { return relay->stt_connections().size() == 2 && relay->stt_connections()[1].accepted; }));
    EXPECT_TRUE(old_worker->is_finished()) << "the old connection is still closing";
    push_chunks(1);
    ASSERT_TRUE(eventually([&] {
        auto t = env.payloads("transcript");
        return !t.empty() && t.back()["text"] == "Tell me about the last project";
    }));
    push_chunks(4, 2);
    ASSERT_TRUE(eventually([&] { return !env.journal_records("transcript_final").empty(); }));
    ASSERT_TRUE(stop_worker());
    EXPECT_EQ(final_texts(env), (std::vector<std::string> { "Tell me about the last project you led from start to end?" }));
    EXPECT_EQ(env.state->question_gen.load(), 1u) << "the whole sentence went to question detection";
    // Detected is enough: the question is dropped before its answer would start.
    env.state->question_gen.fetch_add(1);
}

TEST_F(Speech, AfterARestartEveryLineOfTheOldConnectionComesBeforeTheNewOnes)
{
    // A restart (a wake, ⌃⌥Y) while the relay recognises a sentence: the old connection asks it to
    // finalize and reads its answer for the restart limit at most, and the new capture's connection
    // gets a final result at once. Whatever the old connection keeps, the relay's answer or, once the
    // limit has passed, the sentence as the card showed it, is kept before the new capture's words.
    std::string const alpha = "Alpha we moved the ledger to the new cluster.";
    std::string const partial = "And then the second part of";
    std::string const whole = "And then the second part of the plan went live.";
    std::string const yankee = "Yankee new words after the restart.";
    auto result = [](double at, std::string text, bool is_final) {
        return SttItem { .at = at, .type = SttItem::Type::Results, .text = std::move(text), .is_final = is_final, .speech_final = is_final };
    };
    struct Case {
        char const* name;
        int finalize_delay_ms;
        std::vector<std::string> kept;
    };
    std::vector<Case> const cases = {
        { "the relay answers Finalize at once", 0, { alpha, whole, yankee } },
        { "the relay answers Finalize after the limit", 1100, { alpha, partial + " (unconfirmed)", yankee } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = own_relay();
        auto& relay = own->relay;
        auto& e = own->env;
        e.state->timings.stt.idle = 5s;
        // The whole sentence lies far beyond the audio the first connection gets: only Finalize brings it.
        relay->script_stt_options_sequence({ { .finalize_delay_ms = c.finalize_delay_ms,
                                                 .items = std::vector { result(0.02, alpha, true), result(0.1, partial, false), result(3600, whole, true) } },
            { .items = std::vector { result(0.02, yankee, true) } } });
        auto push = [&](int n) {
            for (int i = 0; i < n; ++i)
                e.state->audio_queue->push(audio_queue::Chunk(640, std::uint8_t(i + 1)));
        };
        start_worker_in(e);
        push(10);
        auto shown = [&] {
            auto words = e.state->pending_words.get();
            std::lock_guard lock(words->mutex);
            return words->interim == partial;
        };
        ASSERT_TRUE(eventually([&] { return final_texts(e) == std::vector<std::string> { alpha } && shown(); }, 10s));

        start_worker_in(e);
        push(10);
        ASSERT_TRUE(eventually([&] { return final_texts(e).size() >= 3; }, 10s)) << json(final_texts(e)).dump();
        e.state->audio_queue->close();
        ASSERT_TRUE(worker_ended_in(e, 10s));
        EXPECT_EQ(final_texts(e), c.kept);
        std::vector<std::string> noted;
        for (auto const& x : e.state->session_log.get())
            noted.push_back(x.text);
        EXPECT_EQ(noted, c.kept) << "the session's transcript in the same order";
        // The relay notes a Finalize once it has answered it.
        EXPECT_TRUE(relay->wait_until(
            [](fake_relay::FakeRelay const& f) {
                auto const types = f.stt_connections().at(0).text_types();
                return std::find(types.begin(), types.end(), "Finalize") != types.end();
            },
            5s))
            << "the old connection was not asked to finalize";
    }
}
