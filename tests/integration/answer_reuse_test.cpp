// Keep-alive between answers: the relay ends each stream with "[DONE]" and only then the body's last
// chunk, which the answer reads in the background so the connection goes back to the pool, while the
// "done" event goes out at once.
#include "../unit/core_test_support.hpp"

#include "answer/lanes.hpp"
#include "answer/run.hpp"
#include "core/health.hpp"
#include "net/http.hpp"
#include "core/journal.hpp"
#include "relay/fake_relay.hpp"
#include "test_support/block_on.hpp"
#include "test_support/eventually.hpp"
#include "shell/headless/headless_shell.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::eventually;

class AnswerReuse : public ::testing::Test {
protected:
    void SetUp() override
    {
        relay = fake_relay::FakeRelay::create().value();
        state->config.data_dir = dir.path();
        state->config.context_path = dir / "context.md";
        state->config.proxy_base = relay->base_url();
        state->config.proxy_token = relay->token();
        state->journal = journal::Journal::open(dir / "session.jsonl");
        state->health = std::make_shared<health::Health>(dir / "lumenfold.log");
        state->http = http::Client::create(http::Client::Options {}).value();
        state->settings.with([](settings::Settings& s) { s.wisp_auto = false; });
    }

    // Runs one answer to its end on the fast lane and returns its id.
    std::uint64_t run(std::string question)
    {
        auto id = state->answer_gen.fetch_add(1) + 1;
        state->question_at.set(Clock::now());
        test_support::block_on_for(llm::stream_lane(app, state, std::move(question), llm::fast_lane(*state), id, llm::Refine::No));
        return id;
    }

    std::vector<std::string> phases(std::uint64_t id)
    {
        std::vector<std::string> out;
        for (auto const& e : app.events_named("answer")) {
            if (e.payload.value("id", 0ull) == id)
                out.push_back(e.payload.value("phase", ""));
        }
        return out;
    }

    test_support::TempDir dir;
    std::unique_ptr<fake_relay::FakeRelay> relay;
    shell::HeadlessShell app;
    state::SharedState state = std::make_shared<state::AppState>();
};

TEST_F(AnswerReuse, TwoAnswersInARowShareOneConnection)
{
    relay->script_llm("fast", { .text = "A mutex guards shared state. ", .chunk_delay_ms = 1 });

    auto first = run("What is a mutex?");
    ASSERT_EQ(phases(first).front(), "start");
    ASSERT_EQ(phases(first).back(), "done");
    // The body's last chunk is read after the answer is done; the connection is idle once it has been.
    ASSERT_TRUE(eventually([&] { return state->http->connections_idle() == 1; }));

    auto second = run("What is a semaphore?");
    EXPECT_EQ(phases(second).back(), "done");
    EXPECT_EQ(relay->connections_accepted(), 1u);
    EXPECT_EQ(state->http->connections_opened(), 1u);
    EXPECT_EQ(state->http->connections_reused(), 1u);
    EXPECT_EQ(relay->requests("llm").size(), 2u);
}

TEST_F(AnswerReuse, DoneGoesOutWithoutWaitingForTheBodysEnd)
{
    // "[DONE]" right away, the body's end only seconds later.
    fake_relay::LlmReply slow_end;
    slow_end.preamble = { "data: {\"choices\":[{\"delta\":{\"content\":\"Quick.\"}}]}\n\n", "data: [DONE]\n\n" };
    slow_end.first_chunk_delay_ms = 6000;
    slow_end.raw = { ": end\n\n" };
    relay->script_llm_sequence("fast", { slow_end, { .text = "Second. ", .chunk_delay_ms = 1 } });

    auto started = Clock::now();
    auto first = run("Quick one?");
    EXPECT_LT(Clock::now() - started, 4s);
    EXPECT_EQ(phases(first).back(), "done");
    EXPECT_EQ(state->http->connections_idle(), 0u);

    // The first connection is still busy, so the next answer opens its own.
    auto second = run("Next one?");
    EXPECT_EQ(phases(second).back(), "done");
    EXPECT_EQ(relay->connections_accepted(), 2u);

    // Once its late end has been read, the first connection is kept as well.
    EXPECT_TRUE(eventually([&] { return state->http->connections_idle() == 2; }));
}

}
