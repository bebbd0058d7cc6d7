/*
 * Checks the shared-state records: the chat list cut to its last 24 messages, the key order of the
 * JSON forms, a status snapshot that takes listening and mode from their own holders, the audio
 * queue's drop, close and reset rules, and call_link's choice between a set link and the call
 * site's own step. Each test builds its state locally.
 */
#include "core/audio_queue.hpp"
#include "core/state.hpp"
#include "test_support/block_on.hpp"

#include <gtest/gtest.h>

TEST(StateRecords, ChatKeepsTheLast24InOrder)
{
    state::Locked<std::vector<state::ChatMsg>> chat;
    // Roles alternate by parity, so odd i is assistant; with 24 of 30 kept the first survivor is
    // m6 (30 - 24 = 6) and the last, m29, is odd and so assistant.
    for (int i = 0; i < 30; ++i)
        state::chat_push(chat, i % 2 ? "assistant" : "user", "m" + std::to_string(i));
    auto list = chat.get();
    ASSERT_EQ(list.size(), 24u);
    EXPECT_EQ(list.front().content, "m6");
    EXPECT_EQ(list.back().content, "m29");
    EXPECT_EQ(list.back().role, "assistant");
}

TEST(StateRecords, JsonFormsKeepTheirFieldOrder)
{
    // Compared as dumped text, so key order matters as well as values; the nulls show a fresh
    // Metrics has no last request yet.
    EXPECT_EQ(util::dump(state::Metrics {}.to_json()),
        R"({"totalIn":0,"totalOut":0,"totalCost":0.0,"requests":0,"lastLatencyMs":null,"lastCost":null})");
    EXPECT_EQ(util::dump(state::TranscriptLine { "hi", true, 5 }.to_json()), R"({"text":"hi","final":true,"ts":5})");

    config::Config c;
    c.llm_model = "fast";
    c.deep_model = "deep";
    c.wisp_model = "wisp";
    c.context_path = "/d/context.md";
    // Fields not set on c come out as defaults (not listening, each audio label idle, stt mock, no
    // keys), while models, path and version pass through.
    EXPECT_EQ(util::dump(state::initial_status(c, "0.2.0").to_json()),
        R"({"listening":false,"stt":"mock","audio":"idle","sttMode":"mock","speech":"idle","audioKeptS":0,"capture":"idle","audioMode":"idle","liveModel":"fast","deepModel":"deep",)"
        R"("wispModel":"wisp","version":"0.2.0","contextPath":"/d/context.md","keys":{"openrouter":false,"deepgram":false}})");
}

TEST(StateRecords, StatusSnapshotTakesListeningAndModeFromTheirOwners)
{
    state::AppState s;
    // The stored status holds neither listening nor a mode, so the snapshot must take both from
    // s.listening and s.audio_mode.
    s.status.set(state::StatusInfo {});
    s.listening = true;
    s.audio_mode.set("mix");
    auto snap = s.status_snapshot();
    EXPECT_TRUE(snap.listening);
    EXPECT_EQ(snap.audio_mode, "mix");
    EXPECT_EQ(snap.audio, "idle"); // the stored label lags until capture rewrites it
}

TEST(AudioQueueBasics, DropsTheOldestWhenFullAndIgnoresPushesWhenClosed)
{
    // Capacity 500 and 501 pushes: the first chunk, bytes {0, 0}, is dropped, so the front chunk
    // starts with 1 and one drop is counted.
    audio_queue::AudioQueue q(500);
    for (int i = 0; i < 501; ++i)
        q.push(audio_queue::Chunk { std::uint8_t(i % 256), std::uint8_t(i / 256) });
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_EQ(q.size(), 500u);
    auto first = test_support::block_on_for(q.pop_async(std::chrono::milliseconds(0)));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 1);
    q.close();
    // Ignored after close: the size stays at 499 from the pop, and dropped does not grow.
    q.push({ 9 });
    EXPECT_EQ(q.size(), 499u);
    EXPECT_EQ(q.dropped(), 1u);
    // Reset clears the chunks, the closed flag and the drop count; a zero-wait pop then yields
    // nothing.
    q.reset();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_FALSE(q.closed());
    EXPECT_EQ(q.dropped(), 0u);
    EXPECT_FALSE(test_support::block_on_for(q.pop_async(std::chrono::milliseconds(0))));
}

TEST(StateLinks, ACallReachesTheLinkWhenItIsSetAndTheCallSitesOwnStepOtherwise)
{
    std::vector<std::string> seen;
    std::function<int(std::string)> counted = [&](std::string text) {
        seen.push_back(text);
        return int(text.size());
    };
    std::function<int(std::string)> empty;
    auto otherwise = [&] {
        seen.push_back("otherwise");
        return -1;
    };
    struct Case {
        std::function<int(std::string)> const* link;
        int result;
        std::vector<std::string> seen;
    };
    // A set link is called and its result returned (5, the length of hello); an empty one runs
    // otherwise instead, whose -1 comes back.
    for (auto const& c : std::vector<Case> { { &counted, 5, { "hello" } }, { &empty, -1, { "otherwise" } } }) {
        seen.clear();
        EXPECT_EQ(state::call_link(*c.link, otherwise, std::string("hello")), c.result);
        EXPECT_EQ(seen, c.seen);
    }

    // A link the call site awaits: an empty one is already finished; a set one runs to its end.
    std::vector<int> awaited;
    std::function<runtime::Task<void>(int)> trigger = [&](int n) -> runtime::Task<void> {
        awaited.push_back(n);
        co_return;
    };
    std::function<runtime::Task<void>(int)> no_trigger;
    auto task = [&]() -> runtime::Task<void> {
        // The empty link falls to state::finished, already done when awaited, so 1 is never
        // pushed; the set link pushes 2 before the task pushes 3.
        co_await state::call_link(no_trigger, state::finished, 1);
        co_await state::call_link(trigger, state::finished, 2);
        awaited.push_back(3);
    };
    test_support::block_on_for(task());
    EXPECT_EQ(awaited, (std::vector<int> { 2, 3 }));
}
