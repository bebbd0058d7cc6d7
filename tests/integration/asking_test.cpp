// Transcript lines and questions end to end against the fake relay: a line is kept, journaled and
// noted; a question settles for 900 ms, a newer one or a session stop drops it, a repeat within 10 s is
// dropped; a dispatched question reaches the answer run; the automatic wisp fires at most every 3 s;
// ask_manual asks through the command dispatcher. Time is moved by hand through the session clock.
#include "../unit/core_test_support.hpp"
#include "base/version.hpp"

#include "app/commands.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "net/http.hpp"
#include "core/journal.hpp"
#include "overlays/overlays.hpp"
#include "relay/fake_relay.hpp"
#include "test_support/block_on.hpp"
#include "test_support/eventually.hpp"
#include "test_support/manual_clock.hpp"
#include "listening/session.hpp"
#include "shell/headless/headless_shell.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test_support::eventually;

// Answer tasks may still emit after a test has ended, so the shells live until the process ends.
shell::HeadlessShell& lasting_shell()
{
    // The mutex and vector are function statics, so every shell made here stays owned until the
    // process ends. Each fixture gets a new shell; none is reused.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<shell::HeadlessShell>> shells;
    std::lock_guard lock(mutex);
    shells.push_back(std::make_unique<shell::HeadlessShell>());
    return *shells.back();
}

// An already finished task, so the stub wisp trigger can meet the trigger's Task<void> signature
// without doing any work.
runtime::Task<void> nothing() { co_return; }

class Asking : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The diagnostics recorder starts first, in the temp dir, because diag_questions later
        // reads diag.jsonl from that same dir.
        state->diag = std::make_shared<diag::Recorder>();
        ASSERT_TRUE(state->diag->start(dir.path(), version::k_text));
        relay = fake_relay::FakeRelay::create().value();
        fake_relay::LlmReply quick;
        quick.text = "A short spoken answer.";
        quick.chunk_delay_ms = 1;
        relay->script_llm("fast", quick);
        state->config.data_dir = dir.path();
        state->config.context_path = dir / "context.md";
        state->config.proxy_base = relay->base_url();
        state->config.proxy_token = relay->token();
        state->config.llm_ladder = { "fast-model" };
        state->config.deep_ladder = { "deep-model" };
        state->journal = journal::Journal::open(dir / "session.jsonl");
        state->health = std::make_shared<health::Health>(dir / "lumenfold.log");
        state->http = http::Client::create(http::Client::Options {}).value();
        // The automatic wisp is off by default, so only the test that turns it on ever sees a
        // trigger.
        state->settings.with([](settings::Settings& s) { s.wisp_auto = false; });
        // The dispatcher's settle wait sleeps on the manual clock. Nothing settles by real time; a
        // question moves on only when the test calls clock->advance.
        state->timings.question_clock = clock;
        state->overlays = std::make_shared<overlays::Overlays>();
    }

    void TearDown() override
    {
        // Waiting dispatchers wake to a moved generation and end; answers are let finish.
        state->question_gen.fetch_add(1);
        // Raising question_gen first, then waking every sleeper, makes each waiting dispatcher see
        // a moved generation and return without dispatching. The 20 s wait then lets answers
        // already begun reach done or cancelled before the app and recorder stop.
        clock->wake_all();
        EXPECT_TRUE(eventually([&] { return answers_ended(); }, 20s));
        // Only the test that called app.start sets started, so a shell that never ran is not
        // stopped.
        if (started)
            app.stop();
        state->diag->stop();
    }

    // on_final_line runs to completion here, so the line's transcript, journal and log effects are
    // visible on return. A question's settle wait is not awaited; callers watch clock->sleeping()
    // for it.
    void line(std::string text) { test_support::block_on_for(session::on_final_line(app, state, std::move(text))); }

    // Says a question and lets it settle; the dispatcher has then made its decision or is about to.
    void ask_aloud(std::string text)
    {
        // Waits for exactly one sleeper more than before, which is this question's settle wait,
        // then advances by k_settle. With no other sleepers, before is 0, the wait ends at 1, and
        // the clock moves 900 ms.
        auto before = clock->sleeping();
        line(std::move(text));
        ASSERT_TRUE(eventually([&] { return clock->sleeping() == before + 1; }));
        clock->advance(session::k_settle);
    }

    bool answers_ended()
    {
        // Every id from 1 to answer_gen needs a done or cancelled event. With answer_gen 0 the
        // loop is empty and the result is true; with answer_gen 2 and only id 1 done, it is false.
        auto last = state->answer_gen.load();
        std::set<std::uint64_t> ended;
        for (auto const& e : app.events_named("answer")) {
            auto phase = e.payload.value("phase", "");
            if (phase == "done" || phase == "cancelled")
                ended.insert(e.payload.value("id", 0ull));
        }
        for (std::uint64_t id = 1; id <= last; ++id) {
            if (!ended.count(id))
                return false;
        }
        return true;
    }

    std::vector<json> journal_of(std::string const& kind) { return test_support::journal_records(dir / "session.jsonl", kind); }

    // The diagnostics "question" records without their times.
    std::vector<json> diag_questions()
    {
        // Flushing first puts buffered records in the file before it is read. Dropping ts, t and
        // kind leaves only the decision and length, so tests can compare exact records.
        state->diag->flush();
        std::vector<json> out;
        for (auto const& l : test_support::read_lines(dir / "diag.jsonl")) {
            auto r = json::parse(l, nullptr, false);
            if (r.is_object() && r.value("kind", "") == "question") {
                r.erase("ts");
                r.erase("t");
                r.erase("kind");
                out.push_back(r);
            }
        }
        return out;
    }

    std::vector<std::string> question_texts()
    {
        std::vector<std::string> out;
        for (auto const& e : app.events_named("question"))
            out.push_back(e.payload["text"]);
        return out;
    }

    // len counts the utterance untrimmed: " What is a mutex? " gives 18, leading and trailing
    // spaces included.
    static json dispatched(std::size_t len) { return { { "dispatched", true }, { "len", len } }; }
    static json deduped(std::size_t len) { return { { "deduped", true }, { "len", len } }; }

    test_support::ScopedEnv diag_on { "LUMENFOLD_DIAG", "1" };
    test_support::TempDir dir;
    std::unique_ptr<fake_relay::FakeRelay> relay;
    // Taken from lasting_shell, so the shell outlives this fixture.
    shell::HeadlessShell& app = lasting_shell();
    state::SharedState state = std::make_shared<state::AppState>();
    std::shared_ptr<test_support::ManualClock> clock = std::make_shared<test_support::ManualClock>();
    bool started { false };
};

TEST_F(Asking, LinesAreKeptJournaledAndNoted)
{
    // One blank line, then 450 numbered lines, so 451 finals in all.
    line("   ");
    for (int i = 1; i <= 450; ++i)
        line("line " + std::to_string(i));

    auto transcript = state->transcript.get();
    ASSERT_EQ(transcript.size(), 200u);
    EXPECT_EQ(transcript.front().text, "line 251");
    EXPECT_EQ(transcript.back().text, "line 450");
    EXPECT_TRUE(transcript.back().final);
    EXPECT_GT(transcript.back().ts, 0u);

    auto finals = journal_of("transcript_final");
    ASSERT_EQ(finals.size(), 451u);
    EXPECT_EQ(finals.front()["text"], "   ");
    // A blank line is kept and journaled but not noted.
    auto log = state->session_log.get();
    // 450, not 451, because the blank line is not noted.
    ASSERT_EQ(log.size(), 450u);
    EXPECT_EQ(log.front().text, "line 1");
    EXPECT_EQ(log.front().kind, state::EntryKind::Line);
    // None of these is a question.
    EXPECT_EQ(state->question_gen.load(), 0u);
    // No question was seen: no generation was taken and no settle wait sleeps.
    EXPECT_EQ(clock->sleeping(), 0u);
}

TEST_F(Asking, AQuestionSettlesThenReachesTheAnswerRun)
{
    std::string const question = " What is a mutex? ";
    line(question);
    // The generation is taken before on_final_line returns, while the settle wait starts
    // elsewhere.
    EXPECT_EQ(state->question_gen.load(), 1u);
    ASSERT_TRUE(eventually([&] { return clock->sleeping() == 1; }));

    // At 899 ms the wait still sleeps; the next 1 ms reaches 900 and releases it.
    clock->advance(899ms);
    EXPECT_EQ(clock->sleeping(), 1u) << "still settling at 899 ms";
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return answers_ended() && state->answer_gen.load() == 1; }));

    // The utterance goes out as it came in, untrimmed.
    auto questions = app.events_named("question");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].payload["text"], question);
    EXPECT_TRUE(questions[0].payload["at"].is_number_unsigned());
    EXPECT_EQ(diag_questions(), std::vector<json> { dispatched(18) });

    auto requests = relay->requests("llm");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].lane, "fast");
    // The last message sent to the relay is the untrimmed question.
    EXPECT_EQ(requests[0].json()["messages"].back()["content"], question);
    auto answer = app.events_named("answer");
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back().payload["phase"], "done");
    EXPECT_EQ(answer.back().payload["id"], 1);

    auto journaled = journal_of("question");
    ASSERT_EQ(journaled.size(), 1u);
    EXPECT_EQ(journaled[0]["text"], question);
    auto log = state->session_log.get();
    // Three entries: the line itself, the question and the answer.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].kind, state::EntryKind::Line);
    EXPECT_EQ(log[1].kind, state::EntryKind::Question);
    EXPECT_EQ(log[1].text, question);
    EXPECT_EQ(log[2].kind, state::EntryKind::Answer);
    EXPECT_EQ(log[2].text, "A short spoken answer.");
    auto last = state->last_question.get();
    ASSERT_TRUE(last);
    // The remembered key is normalized: " What is a mutex? " becomes "what is a mutex".
    EXPECT_EQ(last->first, "what is a mutex");
}

TEST_F(Asking, ANewerQuestionOrASessionStopDropsAWaitingOne)
{
    line("What is a semaphore?");
    ASSERT_TRUE(eventually([&] { return clock->sleeping() == 1; }));
    // Trace: the semaphore question sleeps from 0 ms and the spinlock question from 500 ms. At 900
    // ms the first wakes to a newer generation and drops, leaving one sleeper. At 1400 ms the
    // spinlock question, 900 ms after its line, dispatches.
    clock->advance(500ms);
    line("Actually, what is a spinlock?");
    ASSERT_TRUE(eventually([&] { return clock->sleeping() == 2; }));
    clock->advance(400ms); // the first wakes to a newer generation
    EXPECT_EQ(clock->sleeping(), 1u);
    clock->advance(500ms);
    ASSERT_TRUE(eventually([&] { return state->answer_gen.load() == 1 && answers_ended(); }));

    // A session stop advances the generation while a question settles.
    line("How does a condition variable work?");
    ASSERT_TRUE(eventually([&] { return clock->sleeping() == 1; }));
    // Stands in for a session stop by moving question_gen directly. The condition-variable
    // question wakes at k_settle and is dropped.
    state->question_gen.fetch_add(1);
    clock->advance(session::k_settle);

    ask_aloud("Why use a read-write lock?");
    ASSERT_TRUE(eventually([&] { return state->answer_gen.load() == 2 && answers_ended(); }));
    // The dropped questions leave no trace; they could not have gone out, their generations had moved.
    EXPECT_EQ(question_texts(), (std::vector<std::string> { "Actually, what is a spinlock?", "Why use a read-write lock?" }));
    // 29 and 26 are the byte lengths of the spinlock and read-write lock questions.
    EXPECT_EQ(diag_questions(), (std::vector<json> { dispatched(29), dispatched(26) }));
    EXPECT_EQ(relay->requests("llm").size(), 2u);
}

TEST_F(Asking, ARepeatWithinTenSecondsOfTheLastAnsweredQuestionIsDropped)
{
    // Each diag question record is one decision, dispatched or deduped, so counting records waits
    // for the nth decision.
    auto wait_decisions = [&](std::size_t n) { return eventually([&] { return diag_questions().size() == n; }); };
    // Times below are those of the decisions, each 900 ms after its line.
    ask_aloud("What is a mutex?"); // 0 s: answered
    ASSERT_TRUE(wait_decisions(1));
    // Subtracting k_settle makes the next decision land at exactly 4 s, since ask_aloud adds
    // k_settle itself.
    clock->advance(4s - session::k_settle);
    ask_aloud("what IS a Mutex"); // 4 s: same question
    ASSERT_TRUE(wait_decisions(2));
    clock->advance(6s - session::k_settle);
    ask_aloud("What is a mutex!!"); // 10 s: the window has closed
    ASSERT_TRUE(wait_decisions(3));
    clock->advance(9999ms - session::k_settle);
    ask_aloud("What is a mutex?"); // 19.999 s, 9.999 s after the last answered one
    ASSERT_TRUE(wait_decisions(4));
    clock->advance(1001ms - session::k_settle);
    ask_aloud("What is a mutex?"); // 21 s: the dropped repeat did not renew the window
    ASSERT_TRUE(wait_decisions(5));

    // Decisions at 0, 4, 10, 19.999 and 21 s. 10 s after the first answered one is no longer a
    // repeat. 19.999 s is 9.999 s after the one answered at 10 s. 21 s is 11 s after it, because
    // the deduped ask did not move the window.
    EXPECT_EQ(diag_questions(), (std::vector<json> { dispatched(16), deduped(15), dispatched(17), deduped(16), dispatched(16) }));
    // Three dispatched questions give answer_gen 3.
    ASSERT_TRUE(eventually([&] { return state->answer_gen.load() == 3 && answers_ended(); }));
    EXPECT_EQ(question_texts(), (std::vector<std::string> { "What is a mutex?", "What is a mutex!!", "What is a mutex?" }));
}

TEST_F(Asking, TheAutomaticWispStartsAtMostEveryThreeSeconds)
{
    // The trigger may run on another thread, so the calls and their mutex are shared pointers,
    // copied into the stored trigger and guarded on each access.
    auto calls = std::make_shared<std::vector<bool>>();
    auto calls_mutex = std::make_shared<std::mutex>();
    state->links.wisp_trigger = [calls, calls_mutex](shell::Shell&, state::SharedState, bool automatic) {
        std::lock_guard lock(*calls_mutex);
        calls->push_back(automatic);
        return nothing();
    };
    auto trigger_count = [&] {
        std::lock_guard lock(*calls_mutex);
        return calls->size();
    };
    auto ask = [&](std::uint64_t wall, std::string q) {
        // The wall time set here is what the wisp_auto journal records and last_wisp_auto_ms
        // carry.
        clock->set_wall(wall);
        test_support::block_on_for(session::ask(app, state, std::move(q)));
    };
    auto stamps = [&] {
        std::vector<std::uint64_t> out;
        for (auto const& r : journal_of("wisp_auto"))
            out.push_back(r["at"]);
        return out;
    };
    constexpr std::uint64_t w = 1'800'000'000'000;
    state->settings.with([](settings::Settings& s) { s.wisp_auto = true; });

    // Trace: w triggers. w+1000 is under 3 s later and does not. At w+3000 the wisp is shown and
    // no trigger follows. w+3500, with the wisp hidden again, is 3.5 s after w and triggers. At
    // w+60000 the setting is off.
    ask(w, "First question");
    ASSERT_TRUE(eventually([&] { return trigger_count() == 1; }));
    ask(w + 1000, "One second later");
    state->wisp.with([](wisp::WispState& s) { s.visible = true; });
    ask(w + 3000, "While the wisp shows");
    state->wisp.with([](wisp::WispState& s) { s.visible = false; });
    ask(w + 3500, "Wisp hidden again");
    ASSERT_TRUE(eventually([&] { return trigger_count() == 2; }));
    state->settings.with([](settings::Settings& s) { s.wisp_auto = false; });
    ask(w + 60'000, "Setting off");

    EXPECT_EQ(stamps(), (std::vector<std::uint64_t> { w, w + 3500 }));
    EXPECT_EQ(state->last_wisp_auto_ms.load(), w + 3500);
    std::lock_guard lock(*calls_mutex);
    EXPECT_EQ(*calls, (std::vector<bool> { true, true }));
    // All five asks are journaled as questions, whether or not the wisp started.
    EXPECT_EQ(journal_of("question").size(), 5u);
}

TEST_F(Asking, AskManualRepliesAtOnceAndANewerQuestionCancelsTheOlderAnswer)
{
    // Matching "Slow question", one token every 300 ms keeps the first answer streaming long
    // enough for the second ask to meet it. The sequence then serves the quick reply.
    fake_relay::LlmReply slow;
    slow.match = "Slow question";
    slow.text = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
    slow.tokens_per_chunk = 1;
    slow.chunk_delay_ms = 300;
    fake_relay::LlmReply quick;
    quick.text = "Quick.";
    quick.chunk_delay_ms = 1;
    relay->script_llm_sequence("fast", { slow, quick });
    // Every invoke goes through commands::dispatch, which is the path ask_manual is tested on.
    app.set_invoke_handler([this](shell::Invoke const& call) { return commands::dispatch(app, state, call); });
    // An "answer" window is built because each invoke_wait below targets that label.
    shell::WindowConfig card;
    card.label = "answer";
    ASSERT_TRUE(app.build_window(card));
    app.start();
    started = true;

    auto reply = app.invoke_wait("answer", "ask_manual", json { { "question", "Slow question about locks" } });
    ASSERT_TRUE(reply) << reply.error().message;
    // ask_manual replies null at once, before the answer has finished.
    EXPECT_EQ(*reply, json(nullptr));
    auto phases_of = [&](std::uint64_t id) {
        std::vector<std::string> out;
        for (auto const& e : app.events_named("answer")) {
            if (e.payload.value("id", 0ull) == id)
                out.push_back(e.payload["phase"]);
        }
        return out;
    };
    // Two or more phases for id 1 show the slow answer has begun streaming.
    ASSERT_TRUE(eventually([&] { return phases_of(1).size() >= 2; })) << "the first answer streams";

    // An empty question is not refused: it is asked like any other.
    ASSERT_TRUE(app.invoke_wait("answer", "ask_manual", json { { "question", "" } }));
    ASSERT_TRUE(eventually([&] { return answers_ended() && state->answer_gen.load() == 2; }));
    // The second ask cancelled answer 1, and answer 2 ran to done.
    EXPECT_EQ(phases_of(1).back(), "cancelled");
    EXPECT_EQ(phases_of(2).back(), "done");
    EXPECT_EQ(question_texts(), (std::vector<std::string> { "Slow question about locks", "" }));
    auto journaled = journal_of("question");
    ASSERT_EQ(journaled.size(), 2u);
    EXPECT_EQ(journaled[1]["text"], "");
    EXPECT_EQ(relay->requests("llm").size(), 2u);

    // A missing or mistyped question is refused before anything is asked.
    EXPECT_FALSE(app.invoke_wait("answer", "ask_manual", json::object()));
    EXPECT_FALSE(app.invoke_wait("answer", "ask_manual", json { { "question", 42 } }));
    // The refused calls added no question events and took no answer generation.
    EXPECT_EQ(app.events_named("question").size(), 2u);
    EXPECT_EQ(state->answer_gen.load(), 2u);
}

}
