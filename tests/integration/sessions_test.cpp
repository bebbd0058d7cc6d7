// Interview sessions end to end in one process: the dialog commands through the dispatcher, the stop
// and the folder it leaves, the debrief request at the fake relay with every failure text, Tarvik
// scoring against the fake scorer, two finishes at once, a speech worker that delivers after the stop's
// wait, the signal path's save, and the reveal.
#include "core_app_fixture.hpp"

#include "app/stop.hpp"
#include "listening/audio.hpp"
#include "net/http.hpp"
#include "platform/reveal.hpp"
#include "relay/fake_relay.hpp"
#include "sessions/sessions.hpp"
#include "listening/stt.hpp"
#include "test_support/block_on.hpp"
#include "test_support/stderr_file.hpp"

#include <gmock/gmock.h>

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using namespace core_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Fixture over CoreApp that points both the debrief proxy and the Tarvik scorer at one scripted
// relay. Every outbound request of a test can then be read back with relay->requests(). The
// helpers read event payloads, append log entries, and drive the speech worker.
class Sessions : public CoreApp {
protected:
    void SetUp() override
    {
        // The base setup runs first; the lines below only overwrite its config and its HTTP
        // client.
        CoreApp::SetUp();
        relay = fake_relay::FakeRelay::create().value();
        // Proxy and scorer share one base URL. The relay tells them apart by request, which the
        // tests read back as requests("llm") and requests("scoring").
        state->config.proxy_base = relay->base_url();
        state->config.proxy_token = relay->token();
        state->config.tarvik_base = relay->base_url();
        state->config.tarvik_api_key = relay->scoring_key();
        // This model name is the one expected in tarvik_body and under "tarvik"."model" in
        // summary.json.
        state->config.tarvik_model = "tarvik-snap-1.2";
        // A client with default options. TheDebriefOutlastsTheSharedClientsTotal swaps in one with
        // a short total timeout.
        state->http = http::Client::create(http::Client::Options {}).value();
    }

    void TearDown() override
    {
        // No speech worker of this test may outlive it.
        state->capture_gen.fetch_add(1);
        // stt_task is empty when the test started no worker. The wait is bounded at 10s, so a
        // worker that does not end delays teardown but cannot hang it.
        if (auto t = state->stt_task.get())
            t->wait_for(10s);
        CoreApp::TearDown();
    }

    // Sends the named command with an empty object as its arguments and waits up to 20s. The
    // Result holds the command's JSON reply or its error.
    util::Result<json> call(std::string const& name) { return app.invoke_wait("answer", name, json::object(), 20s); }

    // Collects the payloads of the recorded events of one name, in the order events_named gives
    // them; app.clear_events() empties what this sees.
    std::vector<json> payloads(std::string const& event)
    {
        std::vector<json> out;
        for (auto const& e : app.events_named(event))
            out.push_back(e.payload);
        return out;
    }

    void note(state::EntryKind kind, std::string text)
    {
        // Pushes straight onto the in-memory log under its lock, stamped now. It does not go
        // through state->note, whose trimming and spill the long-session tests use.
        state->session_log.with([&](std::vector<state::SessionEntry>& log) { log.push_back({ std::move(text), util::now_ms(), kind }); });
    }

    // Runs one finish and gives its "session_summary" payload.
    json finish()
    {
        // Counting first means a finish that emits no summary yields null instead of an older test
        // step's summary.
        auto before = app.events_named("session_summary").size();
        test_support::block_on_for(sessions::finish(app, state));
        auto all = payloads("session_summary");
        return all.size() > before ? all.back() : json();
    }

    // A speech worker whose relay has sent a final result without speech_final: the card shows it, and
    // the worker waits for the rest of the sentence.
    void gathering(std::string const& said)
    {
        // One final result, sent 50ms into the stream, with no speech_final after it.
        relay->script_stt({ { .type = fake_relay::SttItem::Type::Results, .text = said, .is_final = true, .after_ms = 50 } });
        // fetch_add returns the old value, so gen is the new generation; for example, 3 becomes 4
        // and the worker runs as generation 4 until the counter moves again.
        std::uint64_t gen = state->capture_gen.fetch_add(1) + 1;
        // Clears any chunks left in the audio queue so the new worker starts from nothing.
        state->audio_queue->reset();
        audio::start_stt(app, state, gen);
        ASSERT_TRUE(app.wait_event("transcript", 10s));
    }

    // Ends the speech worker, which finds nothing left to hand on, and counts the sentence's lines.
    std::size_t kept_after_the_worker(std::string const& said)
    {
        // Moving the generation past the worker's makes it end; the wait below then lets its last
        // records reach the journal before they are counted.
        state->capture_gen.fetch_add(1);
        auto worker = state->stt_task.get();
        EXPECT_TRUE(worker && worker->wait_for(10s));
        std::size_t n = 0;
        // Adding a bool counts the matching transcript_final records. The tests expect 1, so a
        // sentence the save already took is not journaled again when the worker ends.
        for (auto const& r : journal_of("transcript_final"))
            n += r["text"] == said;
        return n;
    }

    // Created in SetUp for every test and destroyed with the fixture.
    std::unique_ptr<fake_relay::FakeRelay> relay;
};

}

TEST_F(Sessions, ThePromptOffersStartOrStopAndCancelRestoresTheWindowFromBeforeTheFirstPrompt)
{
    start_plain();
    // Two passes, with the window first not interactive and then interactive, so cancel has to
    // restore each value and not just set one.
    for (bool before : { false, true }) {
        SCOPED_TRACE(before);
        state->overlays->interactive = before;
        app.clear_events();
        ASSERT_TRUE(call("prompt_session"));
        // A second prompt while the first is still open. Cancel must still restore the value from
        // before the first prompt, not the true the first prompt set.
        ASSERT_TRUE(call("prompt_session"));
        EXPECT_TRUE(state->overlays->interactive.load());
        EXPECT_TRUE(state->overlays->prompt_open.load());
        auto reply = call("cancel_session_prompt");
        ASSERT_TRUE(reply);
        // Cancel answers with JSON null.
        EXPECT_EQ(*reply, nullptr);
        EXPECT_EQ(state->overlays->interactive.load(), before);
        EXPECT_FALSE(state->overlays->prompt_open.load());
        // clear_events at the top of each pass limits this to the pass's three events: two starts
        // and a cancel.
        EXPECT_EQ(payloads("session_prompt"),
            (std::vector<json> { { { "action", "start" } }, { { "action", "start" } }, { { "action", "cancel" } } }));
    }

    // Capture running without a session, or a session without capture: "stop".
    state->listening = true;
    ASSERT_TRUE(call("prompt_session"));
    state->listening = false;
    // A value in session marks a session as running.
    state->session.set(7);
    ASSERT_TRUE(call("prompt_session"));
    auto prompts = payloads("session_prompt");
    EXPECT_EQ(prompts[prompts.size() - 2]["action"], "stop");
    EXPECT_EQ(prompts.back()["action"], "stop");
    auto records = journal_of("session_prompt");
    // The journal is read across the whole test, not per pass. It holds six session_prompt
    // records: the first is a start and the last is a stop.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records.front()["action"], "start");
    EXPECT_EQ(records.back()["action"], "stop");
}

TEST_F(Sessions, AStartWhoseCaptureFailsLeavesNoSessionAndTheLogAsItWas)
{
    // Points the audio helper at a path that does not exist, so starting capture fails.
    test_support::ScopedEnv helper("LUMENFOLD_AUDIO_HELPER", (dir / "no-helper").string());
    start_plain();
    // A session value and a log line from before the start. The failed start must clear the first
    // and leave the second untouched.
    state->session.set(5);
    note(state::EntryKind::Line, "kept line");
    state->overlays->prompt_open = true;
    // The window state saved when the prompt opened; the failed start must put interactive back to
    // it.
    state->overlays->prior_interactive = false;
    state->overlays->interactive = true;

    auto reply = call("confirm_session_start");
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message, HasSubstr("helper"));
    EXPECT_FALSE(state->session.get().has_value());
    EXPECT_EQ(state->session_log.get().size(), 1u);
    EXPECT_FALSE(state->overlays->prompt_open.load());
    EXPECT_FALSE(state->overlays->interactive.load());
    auto errors = journal_of("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back()["scope"], "session");
    // The journaled message is the reply's error text with "start failed: " in front, under scope
    // "session".
    EXPECT_EQ(errors.back()["message"], "start failed: " + reply.error().message);
    EXPECT_TRUE(journal_of("session.start").empty()) << "a session was already active";
}

TEST_F(Sessions, AStopWithNothingRecordedWritesTheFourFilesWithoutAnyRequest)
{
    start_plain();
    // Read before the stop so the check below can see the stop moved it exactly once.
    auto gen = state->capture_gen.load();
    auto reply = call("confirm_session_stop");
    ASSERT_TRUE(reply);
    // The page's bound on its wait for "session_saved", and where sessions are kept.
    EXPECT_EQ(*reply, (json { { "saveWaitMs", 61500 }, { "sessionsDir", (dir / "sessions").string() } }));
    ASSERT_TRUE(app.wait_event("session_summary", 15s));
    // The stop moves capture_gen once, ending whatever capture generation was running.
    EXPECT_EQ(state->capture_gen.load(), gen + 1);

    auto saved = payloads("session_saved");
    ASSERT_EQ(saved.size(), 1u);
    fs::path folder = saved[0]["dir"].get<std::string>();
    EXPECT_EQ(saved[0]["turns"], 0);
    EXPECT_EQ(folder.parent_path(), dir / "sessions");
    std::string name = folder.filename().string();
    // The folder name is all digits and is read as the session's end in milliseconds.
    ASSERT_EQ(name.find_first_not_of("0123456789"), std::string::npos) << name;
    std::uint64_t end = std::stoull(name);
    EXPECT_EQ(payloads("session_summary")[0], (json { { "dir", folder.string() }, { "ok", true } }));
    EXPECT_EQ(state->last_session_dir.get(), folder);

    // No session was set, so start and end are both the folder's time and turns is 0; summary.json
    // below shows the same value for startedMs and endedMs.
    EXPECT_EQ(test_support::read_text(folder / "transcript.md"), sessions::transcript_md({}, { end, end, 0 }));
    EXPECT_EQ(test_support::read_text(folder / "questions.md"), sessions::questions_md({}, { end, end, 0 }));
    EXPECT_EQ(test_support::read_text(folder / "summary.md"), "# Session summary\n\nNo questions were detected in this session (0s).\n");
    EXPECT_EQ(test_support::read_text(folder / "summary.json"),
        "{\n"
        "  \"costUsd\": 0.0,\n"
        "  \"model\": null,\n"
        "  \"session\": {\n"
        "    \"endedMs\": " + name + ",\n"
        "    \"startedMs\": " + name + ",\n"
        "    \"turns\": 0\n"
        "  },\n"
        "  \"tarvik\": {\n"
        "    \"available\": false,\n"
        "    \"model\": null,\n"
        "    \"turns\": []\n"
        "  }\n"
        "}");
    EXPECT_FALSE(fs::exists(folder / "summary.tmp"));

    // The whole record is compared; ts is a clock value, so it is copied from the record itself.
    EXPECT_EQ(journal_of("session.finish").at(0), (json { { "dir", folder.string() }, { "entries", 0 }, { "kind", "session.finish" }, { "ms", 0 },
                                                      { "ts", journal_of("session.finish")[0]["ts"] }, { "turns", 0 } }));
    auto done = journal_of("summary.done");
    // Two summary.done records: one says the debrief was skipped for no_turns, the other carries
    // the cost, model and Tarvik flag written to summary.json.
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0]["skipped"], "no_turns");
    EXPECT_EQ(done[1]["costUsd"], 0.0);
    EXPECT_EQ(done[1]["model"], nullptr);
    EXPECT_EQ(done[1]["tarvik"], false);
    // With nothing recorded, neither the proxy nor the scorer receives any request.
    EXPECT_TRUE(relay->requests().empty());
}

TEST_F(Sessions, TheDebriefScoresEveryTurnThenAsksTheImportLane)
{
    // The first turn gets scores outside 0..1 and a null; the second gets a 503, so exactly one of
    // two turns is scored.
    relay->script_scoring({ { .match = "Question: Tell me about a project",
                                .scores = { { "answered_well", -0.2 }, { "complete", 1.7 }, { "is_technical", 0.4 }, { "needs_followup", nullptr } } },
        { .match = "Question: What is a mutex?", .status = 503 } });
    // Text with surrounding blanks and newlines. summary.md below holds it trimmed.
    relay->script_llm("import",
        { .text = "  ## Topics covered\n- projects\n  ", .usage = json { { "prompt_tokens", 100 }, { "completion_tokens", 20 }, { "cost", 0.0015 } } });
    // Started 65,000ms ago: 65s is written as "1m 5s".
    state->session.set(util::now_ms() - 65'000);
    note(state::EntryKind::Line, "Hello.");
    note(state::EntryKind::Question, "Tell me about a project you led?");
    note(state::EntryKind::Answer, "I led the payments rewrite.");
    // A question without an answer is still a turn: two scoring requests and "turns": 2.
    note(state::EntryKind::Question, "What is a mutex?");

    json outcome = finish();
    ASSERT_EQ(outcome["ok"], true) << outcome.dump();
    fs::path folder = outcome["dir"].get<std::string>();
    std::string transcript = test_support::read_text(folder / "transcript.md");
    EXPECT_THAT(transcript, HasSubstr("- Duration: 1m 5s\n"));

    auto scoring = relay->requests("scoring");
    ASSERT_EQ(scoring.size(), 2u);
    for (auto const& r : scoring) {
        EXPECT_EQ(r.target, "/v1/systemone");
        EXPECT_EQ(r.header("Authorization"), "Bearer scoring-key");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // The gate list built from the first turn: -0.2 clamps to 0.0, 1.7 to 1.0, the null
    // needs_followup is dropped, and the question is added. The failed turn is left out.
    json gates = json::array({ json {
        { "answered_well", 0.0 }, { "complete", 1.0 }, { "is_technical", 0.4 }, { "question", "Tell me about a project you led?" } } });

    auto llm = relay->requests("llm");
    ASSERT_EQ(llm.size(), 1u);
    EXPECT_EQ(llm[0].header("Authorization"), "Bearer test-token");
    EXPECT_EQ(llm[0].header("X-Title"), "Orvenna");
    EXPECT_TRUE(llm[0].header("HTTP-Referer").has_value());
    json body = llm[0].json();
    // The request body is compared whole. Its user message is built from the transcript file as
    // written and the gate list.
    EXPECT_EQ(body,
        (json { { "lane", "import" }, { "max_tokens", 1200 }, { "stream", false }, { "temperature", 0.3 },
            { "messages",
                json::array({ json { { "role", "system" }, { "content", sessions::k_debrief_prompt } },
                    json { { "role", "user" }, { "content", sessions::debrief_user_text(transcript, gates) } } }) } }));
    // If the first quote in the body is the one before "lane", keys are sorted: lane, max_tokens,
    // messages, stream, temperature.
    EXPECT_EQ(llm[0].body.find("\"lane\""), llm[0].body.find("\"")) << "keys go out sorted";

    EXPECT_EQ(test_support::read_text(folder / "summary.md"), "## Topics covered\n- projects");
    json record = json::parse(test_support::read_text(folder / "summary.json"));
    // The cost comes from the usage's "cost" field.
    EXPECT_EQ(record["costUsd"], 0.0015);
    EXPECT_TRUE(record["latencyMs"].is_number_unsigned());
    EXPECT_EQ(record["model"], "fast-model");
    EXPECT_EQ(record["session"]["turns"], 2);
    EXPECT_EQ(record["tarvik"], (json { { "available", true }, { "model", "tarvik-snap-1.2" }, { "turns", gates } }));
    EXPECT_EQ(record["usage"], (json { { "inputTokens", 100 }, { "outputTokens", 20 } }));
    // A whole-number double is written as 0.0, not 0.
    EXPECT_THAT(test_support::read_text(folder / "summary.json"), HasSubstr("\"answered_well\": 0.0,"));

    // One record for the run even though only one turn failed: scored 1 of 2 turns, with each
    // failure's reason listed.
    auto unavailable = journal_of("summary.tarvik_unavailable");
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_EQ(unavailable[0]["reason"], "status 503");
    EXPECT_EQ(unavailable[0]["reasons"], json::array({ "status 503" }));
    EXPECT_EQ(unavailable[0]["scored"], 1);
    EXPECT_EQ(unavailable[0]["turns"], 2);
    auto done = journal_of("summary.done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["costUsd"], 0.0015);
    EXPECT_EQ(done[0]["dir"], folder.string());
    EXPECT_EQ(done[0]["model"], "fast-model");
    EXPECT_EQ(done[0]["tarvik"], true);
    // One line in tokens.jsonl for this debrief, of kind "summary".
    auto usage = test_support::read_lines(dir / "tokens.jsonl");
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(json::parse(usage[0])["kind"], "summary");
}

TEST_F(Sessions, WithoutAScoringKeyNothingIsScoredAndTheGateListIsEmpty)
{
    // With no key, no turn is scored and no scoring request is made.
    state->config.tarvik_api_key.reset();
    relay->script_llm("import", { .text = "Debrief.", .usage = json(nullptr) });
    note(state::EntryKind::Question, "What is a mutex?");
    json outcome = finish();
    ASSERT_EQ(outcome["ok"], true) << outcome.dump();
    EXPECT_TRUE(relay->requests("scoring").empty());
    auto unavailable = journal_of("summary.tarvik_unavailable");
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_EQ(unavailable[0]["reason"], "no_key");
    EXPECT_EQ(unavailable[0]["reasons"], json::array({ "no_key" }));
    EXPECT_EQ(unavailable[0]["scored"], 0);
    std::string user = relay->requests("llm").at(0).json()["messages"][1]["content"];
    // The user message ends with the empty gate list after the text saying the signal was
    // unavailable.
    EXPECT_THAT(user, ::testing::EndsWith("signal was unavailable):\n[]"));
    json record = json::parse(test_support::read_text(fs::path(outcome["dir"].get<std::string>()) / "summary.json"));
    EXPECT_EQ(record["tarvik"], (json { { "available", false }, { "model", nullptr }, { "turns", json::array() } }));
    // No usage in the reply: no tokens, the estimate for nothing.
    EXPECT_EQ(record["usage"], (json { { "inputTokens", 0 }, { "outputTokens", 0 } }));
    EXPECT_EQ(record["costUsd"], 0.0);
}

TEST_F(Sessions, EveryDebriefFailureHasItsText)
{
    // A 300ms bound on the reply's headers, so the "slow" case, whose headers come after 1500ms,
    // times out.
    state->timings.sessions.debrief_headers = 300ms;
    // Gives a base URL on which connections are refused, for the "refused" case.
    auto refused = fake_relay::RefusingPort::create().value();
    struct Case {
        std::string name;
        fake_relay::LlmReply reply;
        std::string error;
        // Set where only the start of the text is fixed and the rest comes from the parser or the
        // network.
        bool prefix { false };
        // When set, replaces the proxy base for that case alone.
        std::optional<std::string> base {};
    };
    // The case "nested too deep" opens 300 arrays, more than the 256 levels the message names.
    std::vector<Case> cases {
        { "message", { .status = 500, .body = R"({"message":"The relay is resting."})" }, "The relay is resting." },
        { "busy", { .status = 429, .body = "" }, "The service is busy. Wait a few seconds, then press ⌃⌥E." },
        { "status", { .status = 502, .body = "oops" }, "The service could not answer (502). Press ⌃⌥E to retry." },
        { "empty", { .text = "  \n " }, "summary model returned no text" },
        { "not json", { .body = "<html>" }, "summary reply: ", true },
        { "nested too deep", { .body = std::string(300, '[') + std::string(300, ']') }, "summary reply: the message nests more than 256 levels deep" },
        { "slow", { .headers_delay_ms = 1500 }, "summary request timed out" },
        { "dropped", { .drop = true }, "summary request failed: ", true },
        { "refused", {}, "summary request failed: ", true, refused.base_url() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset on every pass, so the refused case's base does not carry into a later case.
        state->config.proxy_base = c.base.value_or(relay->base_url());
        relay->script_llm("import", c.reply);
        // Each pass adds a question, so every finish has a turn to debrief.
        note(state::EntryKind::Question, "What is a mutex?");
        json outcome = finish();
        ASSERT_EQ(outcome["ok"], false);
        if (c.prefix)
            EXPECT_THAT(outcome["error"].get<std::string>(), StartsWith(c.error));
        else
            EXPECT_EQ(outcome["error"], c.error);
        fs::path folder = outcome["dir"].get<std::string>();
        // A failed debrief still leaves the transcript but writes no summary.md.
        EXPECT_TRUE(fs::exists(folder / "transcript.md"));
        EXPECT_FALSE(fs::exists(folder / "summary.md"));
        EXPECT_EQ(journal_of("summary.error").back()["error"], outcome["error"]);
        // The error record is compared whole, with ts copied from itself; the message equals the
        // finish's error, under scope "summary".
        EXPECT_EQ(journal_of("error").back(), (json { { "kind", "error" }, { "message", outcome["error"] }, { "scope", "summary" },
                                                  { "ts", journal_of("error").back()["ts"] } }));
    }
    EXPECT_FALSE(fs::exists(dir / "tokens.jsonl")) << "usage is recorded only for a debrief with text";
}

TEST_F(Sessions, TheDebriefOutlastsTheSharedClientsTotal)
{
    http::Client::Options short_total;
    // The shared client would give up after 300ms, before the 800ms header delay, so only the
    // debrief's own 3s and 5s bounds can let it finish.
    short_total.total_timeout = 300ms;
    state->http = http::Client::create(short_total).value();
    state->timings.sessions.debrief_headers = 3s;
    state->timings.sessions.debrief_total = 5s;
    relay->script_llm("import", { .text = "Late but whole.", .headers_delay_ms = 800 });
    // No key, so the only request is the debrief's.
    state->config.tarvik_api_key.reset();
    note(state::EntryKind::Question, "What is a mutex?");
    json outcome = finish();
    EXPECT_EQ(outcome["ok"], true) << outcome.dump();
}

TEST_F(Sessions, ScoringAgainstTheFakeScorer)
{
    // Runs one scoring of a fixed question to completion and gives its result.
    auto score = [&](std::string answer = "A lock.") {
        return test_support::block_on_for(sessions::tarvik_turn("What is a mutex?", std::move(answer), state));
    };
    // Failures come back as a reason string; any set of scores is shown as "<scores>".
    auto word = [](sessions::TurnScore const& s) { return std::holds_alternative<std::string>(s) ? std::get<std::string>(s) : std::string("<scores>"); };

    relay->script_scoring({ { .scores = { { "answered_well", -0.2 }, { "complete", 1.7 }, { "is_technical", 0.4 }, { "needs_followup", nullptr } } } });
    // An empty answer is still sent and scored; the values are clamped to 0..1 and the null is
    // dropped.
    auto clamped = score("");
    ASSERT_TRUE(std::holds_alternative<sessions::Scores>(clamped)) << word(clamped);
    EXPECT_EQ(std::get<sessions::Scores>(clamped), (sessions::Scores { { "answered_well", 0.0 }, { "complete", 1.0 }, { "is_technical", 0.4 } }));
    auto sent = relay->requests("scoring").back();
    EXPECT_EQ(sent.json(), sessions::tarvik_body("tarvik-snap-1.2", "What is a mutex?", ""));
    // The scorer's "state" is the question and the answer on two lines, the answer empty here.
    EXPECT_EQ(sent.json()["state"], "Question: What is a mutex?\nAnswer: ");

    // Values that are not numbers leave no scores, reported as "no_scores".
    relay->script_scoring({ { .scores = { { "answered_well", "high" }, { "complete", "high" }, { "is_technical", "x" }, { "needs_followup", "y" } } } });
    EXPECT_EQ(word(score()), "no_scores");
    relay->script_scoring({ { .status = 503 } });
    EXPECT_EQ(word(score()), "status 503");
    relay->script_scoring({ { .body = "not json" } });
    EXPECT_THAT(word(score()), StartsWith("body: "));
    // A reply held for 2500ms comes back as "timeout".
    relay->script_scoring({ { .delay_ms = 2500 } });
    EXPECT_EQ(word(score()), "timeout");
    // An empty item restores a reply that the next two calls score successfully.
    relay->script_scoring({ {} });

    // The address rules: trailing slashes go, a blank endpoint is ignored, a set one wins.
    state->config.tarvik_base = relay->base_url() + "///";
    state->config.tarvik_endpoint = "   ";
    ASSERT_TRUE(std::holds_alternative<sessions::Scores>(score()));
    EXPECT_EQ(relay->requests("scoring").back().target, "/v1/systemone");
    // The endpoint is trimmed of its spaces and used as the whole address, path included.
    state->config.tarvik_endpoint = " " + relay->base_url() + "/custom/v1/systemone ";
    ASSERT_TRUE(std::holds_alternative<sessions::Scores>(score()));
    EXPECT_EQ(relay->requests("scoring").back().target, "/custom/v1/systemone");

    auto refused = fake_relay::RefusingPort::create().value();
    state->config.tarvik_endpoint = refused.base_url() + "/v1/systemone";
    // A refused connection gives a reason that starts with "network: ".
    EXPECT_THAT(word(score()), StartsWith("network: "));

    auto count = relay->requests("scoring").size();
    // Without a key the call answers "no_key" before sending, so the request count is unchanged.
    state->config.tarvik_api_key.reset();
    EXPECT_EQ(word(score()), "no_key");
    EXPECT_EQ(relay->requests("scoring").size(), count);
}

TEST_F(Sessions, TwoFinishesAtOnceEachWriteAFolderOfTheirOwn)
{
    state->config.tarvik_api_key.reset();
    note(state::EntryKind::Line, "The only line.");
    // Both finishes are spawned before either is awaited, so they run at the same time over the
    // same state.
    auto a = runtime::spawn(sessions::finish(app, state));
    auto b = runtime::spawn(sessions::finish(app, state));
    ASSERT_TRUE(a.wait_for(20s));
    ASSERT_TRUE(b.wait_for(20s));
    auto saved = payloads("session_saved");
    ASSERT_EQ(saved.size(), 2u);
    // The two folders must differ even when both finishes end in the same millisecond.
    ASSERT_NE(saved[0]["dir"], saved[1]["dir"]);
    int with_line = 0;
    for (auto const& s : saved)
        with_line += test_support::read_text(fs::path(s["dir"].get<std::string>()) / "transcript.md").find("The only line.") != std::string::npos;
    // The one log line appears in exactly one transcript, so the log is taken by only one of the
    // finishes.
    EXPECT_EQ(with_line, 1);
}

TEST_F(Sessions, WordsTheSpeechWorkerDeliversAfterTheStopsWaitReachTheTranscript)
{
    stt::Timing st;
    st.keepalive = 100ms;
    st.quiet = 700ms;
    st.finalize_limit = 1500ms;
    state->timings.stt = st;
    // The stop's wait for speech is 100ms, far shorter than the 700ms quiet period, so the
    // sentence arrives after the stop has stopped waiting.
    state->timings.sessions.speech_flush = 100ms;
    state->config.tarvik_api_key.reset();
    relay->script_stt({ { .at = 0.02, .type = fake_relay::SttItem::Type::Results, .text = "Thanks for having me here today", .is_final = true } });
    // The relay ignores finalize and close-stream requests, so only the worker's own timing can
    // end the sentence.
    relay->script_stt_options({ .finalize = fake_relay::FinalizePolicy::Ignore, .close_stream = fake_relay::CloseStreamPolicy::Ignore });
    start_plain();

    std::uint64_t gen = state->capture_gen.fetch_add(1) + 1;
    state->audio_queue->reset();
    audio::start_stt(app, state, gen);
    ASSERT_TRUE(relay->wait_stt_connections(1, 10s));
    // Five chunks of silence, so the worker has audio to send and the scripted result is
    // delivered.
    std::vector<std::int16_t> silence(audio::k_chunk_samples * 5, 0);
    audio::feed_chunk(*state, silence);
    ASSERT_TRUE(app.wait_event("transcript", 10s));

    ASSERT_TRUE(call("confirm_session_stop"));
    ASSERT_TRUE(app.wait_event("session_summary", 30s));
    fs::path folder = payloads("session_saved").at(0)["dir"].get<std::string>();
    // The late sentence still reaches the saved transcript as a Speech line.
    EXPECT_THAT(test_support::read_text(folder / "transcript.md"), HasSubstr("] Speech: Thanks for having me here today\n"));
    // The stop moves the generation once, and only after the worker has ended.
    EXPECT_EQ(state->capture_gen.load(), gen + 1) << "moved once the worker had ended";
}

TEST_F(Sessions, ASignalSavesTheRunningSessionsTranscriptWithoutAnyRequest)
{
    start_plain();
    // A session started 2s ago with one question and its answer.
    state->session.set(util::now_ms() - 2000);
    note(state::EntryKind::Line, "Hello.");
    note(state::EntryKind::Question, "What is a mutex?");
    note(state::EntryKind::Answer, "A lock.");
    test_support::StderrFile err(dir / "stderr");
    stop::on_signal(app, *state);
    // The signal path exits the app with status 0.
    ASSERT_EQ(app.wait_exit(10s), 0);

    auto folder = state->last_session_dir.get();
    ASSERT_TRUE(folder.has_value());
    // The terminal the signal came from is told where the session went, in one line.
    std::string const told = "[lumenfold] the interview session is saved in " + folder->string() + "\n";
    EXPECT_THAT(err.text(), HasSubstr(told));
    // The first and last positions of the text match, so it was written once.
    EXPECT_EQ(err.text().find(told), err.text().rfind(told)) << err.text();
    EXPECT_THAT(test_support::read_text(*folder / "transcript.md"), HasSubstr("**Candidate:** A lock.\n"));
    EXPECT_THAT(test_support::read_text(*folder / "questions.md"), HasSubstr("1. What is a mutex?\n"));
    EXPECT_FALSE(fs::exists(*folder / "summary.md"));
    // The signal's save makes no debrief or scoring request, so summary.md is missing.
    EXPECT_TRUE(relay->requests().empty());
    EXPECT_FALSE(state->session.get().has_value());
    // The self-check report names the saved folder as lastSession.
    json report = json::parse(test_support::read_text(dir / "selfcheck.json"));
    EXPECT_EQ(report["lastSession"], folder->string());
    auto records = journal();
    ASSERT_GE(records.size(), 2u);
    // The session's finish is journaled just before the shutdown record.
    EXPECT_EQ(records[records.size() - 2]["kind"], "session.finish");
    EXPECT_EQ(records.back()["kind"], "shutdown");
}

TEST_F(Sessions, ALongSessionReachesItsFilesWholeWhileTheMemoryKeepsOnlyItsNewestEntries)
{
    start_plain();
    // A session is started explicitly here; the note helper alone does not start one.
    sessions::start(*state);
    // A question and its canned answer first, then more lines than the memory keeps.
    std::size_t const lines = state::k_session_log_keep + 600;
    state->note(state::EntryKind::Question, "What is a mutex?");
    state->note(state::EntryKind::Answer, "A lock.", state::Canned::Yes);
    // Audio that was never transcribed, where it was: its length goes through the spill too.
    std::uint64_t const gap_at = util::now_ms();
    // A 12,400ms gap is written as "_12.4" followed by the gap mark.
    state->note_audio_gap(gap_at, 12400);
    for (std::size_t i = 1; i <= lines; ++i)
        state->note(state::EntryKind::Line, "Line " + std::to_string(i) + ".");
    EXPECT_EQ(state->session_log.get().size(), state::k_session_log_keep);
    // The in-memory log keeps k_session_log_keep entries, and the rest go to the spill. The 3
    // counts the question, the answer and the gap; with 600 lines over the limit, 603 entries are
    // spilled.
    EXPECT_EQ(state->session_spill.size(), lines + 3 - state::k_session_log_keep);

    // save_on_exit merges the spill with the in-memory log, so the transcript holds every line.
    ASSERT_TRUE(sessions::save_on_exit(app, *state));
    auto folder = state->last_session_dir.get();
    ASSERT_TRUE(folder.has_value());
    std::string const transcript = test_support::read_text(*folder / "transcript.md");
    std::vector<std::string> written;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        // "] Speech: " is 10 characters, so the text starts at at + 10.
        if (auto at = line.find("] Speech: "); at != std::string::npos)
            written.push_back(line.substr(at + 10));
    }
    ASSERT_EQ(written.size(), lines);
    for (std::size_t i = 0; i < lines; ++i)
        ASSERT_EQ(written[i], "Line " + std::to_string(i + 1) + ".");
    EXPECT_THAT(transcript, HasSubstr("] _12.4" + std::string(sessions::k_audio_gap_mark) + "_\n- [")) << transcript.substr(0, 2000);
    EXPECT_LT(transcript.find(sessions::k_audio_gap_mark), transcript.find("] Speech: Line 1.")) << "the gap comes before the lines after it";
    EXPECT_THAT(transcript, HasSubstr("**Interviewer:** What is a mutex?\n\n**Candidate " + std::string(sessions::k_canned_mark) + ":** A lock.\n"));
    EXPECT_THAT(test_support::read_text(*folder / "questions.md"), HasSubstr("- Questions: 1\n\n1. What is a mutex?\n"));
    // After the save, both the spill and the in-memory log are empty.
    EXPECT_EQ(state->session_spill.size(), 0u);
    EXPECT_TRUE(state->session_log.get().empty());
}

namespace {

// Cuts the session log's spill file (open, nameless, in the data folder) to half its length, as a disk
// that lost its tail would leave it; false when no such file is open.
bool cut_spill_in_half(fs::path const& data_dir)
{
    // On Linux, each entry in /proc/self/fd links to its open file, and an unlinked file reads as
    // its old path followed by "(deleted)".
    for (auto const& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fs::path target = fs::read_symlink(fd.path(), ec);
        // Only deleted files under the data folder qualify, so the test's other open files are
        // left alone.
        if (ec || !target.string().starts_with(data_dir.string()) || target.string().find("(deleted)") == std::string::npos)
            continue;
        int n = std::stoi(fd.path().filename().string());
        struct stat st {};
        // An empty file has no tail to lose, so the search goes on.
        if (::fstat(n, &st) != 0 || st.st_size == 0)
            continue;
        // Halves the file in place through its descriptor; the session keeps writing and reading
        // through the same descriptor.
        return ::ftruncate(n, st.st_size / 2) == 0;
    }
    return false;
}

}

TEST_F(Sessions, ASpillThatCannotBeReadBackWholeIsMarkedAsAGapAndTheFolderStaysIncomplete)
{
    start_plain();
    sessions::start(*state);
    std::size_t const lines = state::k_session_log_keep + 600;
    state->note(state::EntryKind::Question, "What is a mutex?");
    for (std::size_t i = 1; i <= lines; ++i)
        state->note(state::EntryKind::Line, "Line " + std::to_string(i) + ".");
    // Only the question and the lines above the in-memory limit are spilled.
    ASSERT_EQ(state->session_spill.size(), lines + 1 - state::k_session_log_keep);
    ASSERT_TRUE(cut_spill_in_half(state->config.data_dir));

    std::string said;
    {
        // stderr is captured only while the save runs and read before the capture ends.
        test_support::StderrFile err(dir / "stderr.txt");
        ASSERT_TRUE(sessions::save_on_exit(app, *state));
        said = err.text();
    }
    auto folder = state->last_session_dir.get();
    ASSERT_TRUE(folder.has_value());
    std::string const transcript = test_support::read_text(*folder / "transcript.md");
    // The lines read back, then the mark where the rest was, then the lines kept in memory.
    std::vector<std::string> written;
    // The number of Speech lines seen before the gap mark.
    std::size_t mark_after = 0;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        if (auto at = line.find("] Speech: "); at != std::string::npos)
            written.push_back(line.substr(at + 10));
        else if (line.starts_with(std::string("- _") + sessions::k_gap_mark_lead)) {
            EXPECT_EQ(mark_after, 0u) << "one mark";
            mark_after = written.size();
            EXPECT_THAT(line, HasSubstr(" transcript lines were lost here, between "));
            EXPECT_THAT(line, HasSubstr("(" + std::string(state::k_spill_gap_reason) + ")._"));
        }
    }
    // The mark must be present and at least one line must come before it, or the check below would
    // read index -1.
    ASSERT_GT(mark_after, 0u) << transcript.substr(0, 2000);
    ASSERT_LT(written.size(), lines);
    EXPECT_EQ(written.front(), "Line 1.");
    EXPECT_EQ(written[mark_after - 1], "Line " + std::to_string(mark_after) + ".");
    // The newest line, which is held in memory, is still the transcript's last.
    EXPECT_EQ(written.back(), "Line " + std::to_string(lines) + ".");
    // The lines lost in the cut; the mark and the stderr message both give this count.
    std::size_t const missing = lines - written.size();
    EXPECT_THAT(transcript, HasSubstr(std::string(sessions::k_gap_mark_lead) + std::to_string(missing) + " transcript lines were lost here"));
    // Said, and the folder is not taken for whole.
    EXPECT_THAT(said, HasSubstr("could not be read back whole: " + std::to_string(missing) + " entries"));
    auto errors = journal_of("error");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](json const& e) { return e.value("message", "").find("could not be read back whole") != std::string::npos; }));
    // The marker file tells later readers that the folder is not whole.
    EXPECT_TRUE(fs::exists(*folder / sessions::k_incomplete_marker));
}

TEST_F(Sessions, AStopBySignalSavesTheSentenceTheSpeechWorkerIsStillGathering)
{
    std::string const said = "We moved billing to a new database without downtime";
    start_plain();
    sessions::start(*state);
    // The worker is holding a final result it has not handed on yet when the signal arrives.
    gathering(said);
    stop::on_signal(app, *state);
    ASSERT_EQ(app.wait_exit(10s), 0);

    auto folder = state->last_session_dir.get();
    ASSERT_TRUE(folder.has_value());
    EXPECT_THAT(test_support::read_text(*folder / "transcript.md"), HasSubstr("] Speech: " + said + "\n"));
    json report = json::parse(test_support::read_text(dir / "selfcheck.json"));
    // The self-check report lists exactly the gathered sentence.
    EXPECT_EQ(report["transcript"], json::array({ said }));
    EXPECT_EQ(kept_after_the_worker(said), 1u);
}

TEST_F(Sessions, FinishingSavesTheSentenceTheSpeechWorkerIsStillGathering)
{
    // As the self-check finishes a session, or a stop whose speech worker outlived both of its waits.
    std::string const said = "We moved billing to a new database without downtime";
    state->config.tarvik_api_key.reset();
    start_plain();
    sessions::start(*state);
    gathering(said);
    // A plain finish, without the stop's wait, must also take the sentence the worker is holding.
    finish();

    auto saved = payloads("session_saved");
    ASSERT_EQ(saved.size(), 1u);
    fs::path folder = saved[0]["dir"].get<std::string>();
    EXPECT_THAT(test_support::read_text(folder / "transcript.md"), HasSubstr("] Speech: " + said + "\n"));
    EXPECT_EQ(kept_after_the_worker(said), 1u);
}

TEST_F(Sessions, AStopThatCannotSaveTheSessionSaysOnlyWhatIsTrueOfItsLines)
{
    // A data folder where no folder can be made (a file stands where it would go), the user's state
    // folder and the temporary folder each usable or not, and a journal that took every record or none.
    test_support::write_text(dir / "blocked", "a file, not a folder");
    // Used in case 2 as a state folder where the session's file can be written.
    fs::path const state_home = dir / "state";
    // A path under a file, where no folder can be created.
    fs::path const unusable = dir / "blocked" / "under";
    struct Case {
        char const* name;
        bool journal_whole;
        fs::path state_home;
        fs::path tmpdir;
        // What the message says after the error, and where the transcript is (empty: nowhere).
        std::string fate;
        fs::path kept_in;
    };
    // Four cases: a whole journal means the message names no file; otherwise the state folder,
    // then the temporary folder, then nothing takes the transcript.
    Case const cases[] = {
        { "the journal holds every line", true, state_home, dir.path(), "; the next start will save it from the session journal", {} },
        { "the state folder takes it", false, state_home, dir.path(), "; the session journal could not take it either; its transcript is saved in ",
            state_home / "lumenfold" },
        { "only the temporary folder takes it", false, unusable, dir / "tmp", "; the session journal could not take it either; its transcript is saved in ",
            dir / "tmp" },
        { "no place takes it", false, unusable, unusable, "; the session journal could not take it either, nor could any other place (", {} },
    };
    fs::create_directories(dir / "tmp");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedEnv home("XDG_STATE_HOME", c.state_home.string());
        test_support::ScopedEnv tmpdir("TMPDIR", c.tmpdir.string());
        // data_dir is under a file, so creating the sessions folder fails in every case.
        state->config.data_dir = dir / "blocked" / "data";
        // A disabled journal stands for one that did not take the records.
        state->journal = c.journal_whole ? journal::Journal::open(dir / "session.jsonl") : journal::Journal::disabled(dir / "session.jsonl");
        sessions::start(*state);
        note(state::EntryKind::Line, "Hello.");
        note(state::EntryKind::Question, "What is a mutex?");
        note(state::EntryKind::Answer, "A lock.");

        auto saved = sessions::save_on_exit(app, *state);
        ASSERT_FALSE(saved);
        std::string const& told = saved.error().message;
        // The message starts with the failed mkdir and its path, then gives each case's fate.
        EXPECT_THAT(told, StartsWith("the interview session could not be saved (mkdir " + (dir / "blocked" / "data" / "sessions").string()));
        EXPECT_THAT(told, HasSubstr(c.fate));
        if (c.kept_in.empty()) {
            EXPECT_EQ(told.find("saved in"), std::string::npos) << told;
            if (!c.journal_whole) {
                EXPECT_THAT(told, ::testing::EndsWith("): its lines are lost"));
            }
            continue;
        }
        // The saved file's path is the message's last word.
        fs::path kept = told.substr(told.rfind(' ') + 1);
        EXPECT_EQ(kept.parent_path(), c.kept_in) << told;
        EXPECT_THAT(kept.filename().string(), StartsWith("lumenfold-session-"));
        // The transcript file can be read and written only by its owner.
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        std::string transcript = test_support::read_text(kept);
        EXPECT_THAT(transcript, HasSubstr("] Speech: Hello.\n"));
        EXPECT_THAT(transcript, HasSubstr("**Interviewer:** What is a mutex?\n"));
        EXPECT_THAT(transcript, HasSubstr("**Candidate:** A lock.\n"));
        // The session_saved event carries the same message, naming the file.
        EXPECT_THAT(payloads("session_saved").back()["error"].get<std::string>(), HasSubstr("its transcript is saved in " + kept.string()));
    }

    // The signal's stop says it on standard error as it is.
    test_support::StderrFile err(dir / "stderr");
    // A journal that takes every record, so the signal's message points to the next start.
    state->journal = journal::Journal::open(dir / "session.jsonl");
    sessions::start(*state);
    note(state::EntryKind::Line, "Hello.");
    stop::on_signal(app, *state);
    ASSERT_EQ(app.wait_exit(10s), 0);
    EXPECT_THAT(err.text(), HasSubstr("[lumenfold] the interview session could not be saved (mkdir "));
    EXPECT_THAT(err.text(), HasSubstr("); the next start will save it from the session journal\n"));
}

TEST_F(Sessions, ACannedAnswerIsNeitherScoredNorJudgedAsTheCandidates)
{
    // Only answered_well is scored, which is enough for a successful gate.
    relay->script_scoring({ { .scores = { { "answered_well", 0.9 } } } });
    relay->script_llm("import", { .text = "## Topics covered\n- projects", .usage = json(nullptr) });
    note(state::EntryKind::Question, "Tell me about a project you led?");
    // An answer marked canned is pushed directly, since the note helper takes no Canned flag.
    state->session_log.with([](std::vector<state::SessionEntry>& log) {
        log.push_back({ "I once owned a payments ledger.", util::now_ms(), state::EntryKind::Answer, state::Canned::Yes });
    });
    note(state::EntryKind::Question, "What is a mutex?");
    note(state::EntryKind::Answer, "A lock.");

    json outcome = finish();
    ASSERT_EQ(outcome["ok"], true) << outcome.dump();
    fs::path folder = outcome["dir"].get<std::string>();
    auto scoring = relay->requests("scoring");
    // The canned answer to the first question is not sent to the scorer.
    ASSERT_EQ(scoring.size(), 1u) << "only the model's answer is scored";
    EXPECT_THAT(scoring[0].body, HasSubstr("Question: What is a mutex?"));
    std::string user = relay->requests("llm").at(0).json()["messages"][1]["content"];
    // The debrief sees the canned answer marked as a fallback and told apart from the candidate's.
    EXPECT_THAT(user, HasSubstr("**Candidate (canned fallback, the model failed):** I once owned a payments ledger."));
    EXPECT_THAT(user, HasSubstr("not the candidate's answer to that question"));
    EXPECT_EQ(test_support::read_text(folder / "summary.md"),
        "## Topics covered\n- projects\n\n" + sessions::canned_note(json::array({ 1 })));
    json record = json::parse(test_support::read_text(folder / "summary.json"));
    EXPECT_EQ(record["session"]["cannedAnswers"], json::array({ 1 }));
    ASSERT_EQ(record["tarvik"]["turns"].size(), 1u);
    EXPECT_EQ(record["tarvik"]["turns"][0]["question"], "What is a mutex?");
    // Leaving a canned turn out of scoring is not journaled as the scorer being unavailable.
    EXPECT_TRUE(journal_of("summary.tarvik_unavailable").empty()) << "a canned answer is no failure of the scorer";
}

TEST_F(Sessions, TheAnswerStreamingAtAnOrderlyEndIsSavedCutShortUnderItsQuestion)
{
    // The dialog's stop (with its debrief), then a signal (the hang-up and the lost display end the same way).
    relay->script_scoring({ { .scores = { { "answered_well", 0.4 } } } });
    relay->script_llm("import", { .text = "## Topics covered\n- projects", .usage = json(nullptr) });
    std::string const question = "Tell me about a project you led?";
    std::string const shown = "I led the move of our billing service";
    // Starts a session with one line and a question whose answer is still streaming, with only
    // part of it shown.
    auto streaming = [&](std::uint64_t id) {
        sessions::start(*state);
        state->note(state::EntryKind::Line, "Hello.");
        state->note(state::EntryKind::Question, question);
        state->streaming_answer.set(state::StreamingAnswer { .id = id, .question = question, .text = shown, .at = util::now_ms() });
    };
    // The shown part is saved under its question, labeled as cut short.
    std::string const marked = "**Interviewer:** " + question + "\n\n**Candidate (cut short when the session ended):** " + shown + "\n\n";
    start_plain();

    streaming(1);
    json outcome = finish();
    ASSERT_EQ(outcome["ok"], true) << outcome.dump();
    fs::path folder = outcome["dir"].get<std::string>();
    EXPECT_THAT(test_support::read_text(folder / "transcript.md"), HasSubstr(marked));
    json record = json::parse(test_support::read_text(folder / "summary.json"));
    // Turn 1's answer is listed as cut short.
    EXPECT_EQ(record["session"]["cutAnswers"], json::array({ 1 }));
    std::string user = relay->requests("llm").at(0).json()["messages"][1]["content"];
    EXPECT_THAT(user, HasSubstr(marked));
    EXPECT_THAT(user, HasSubstr("is only the part shown before the session ended"));
    auto scoring = relay->requests("scoring");
    ASSERT_EQ(scoring.size(), 1u);
    // The scorer receives the part that was shown as the answer.
    EXPECT_THAT(scoring[0].body, HasSubstr("Answer: " + shown));

    // A second session, ended by a signal instead of the dialog.
    streaming(2);
    stop::on_signal(app, *state);
    ASSERT_EQ(app.wait_exit(10s), 0);
    auto last = state->last_session_dir.get();
    ASSERT_TRUE(last.has_value());
    // The signal's save goes to a new folder, not the one the dialog's stop wrote.
    EXPECT_NE(*last, folder);
    EXPECT_THAT(test_support::read_text(*last / "transcript.md"), HasSubstr(marked));
}

TEST_F(Sessions, ASignalWithoutASessionWritesNoFolder)
{
    start_plain();
    // A log line without a session value: there is nothing to save.
    note(state::EntryKind::Line, "Capture without a session.");
    test_support::StderrFile err(dir / "stderr");
    stop::on_signal(app, *state);
    ASSERT_EQ(app.wait_exit(10s), 0);
    EXPECT_FALSE(fs::exists(dir / "sessions"));
    // stderr does not mention an interview session.
    EXPECT_EQ(err.text().find("interview session"), std::string::npos) << err.text();
    // The shutdown record is still the journal's last.
    EXPECT_EQ(journal().back()["kind"], "shutdown");
}

TEST_F(Sessions, RevealShowsTheLastFolderOrSaysWhy)
{
    start_plain();
    auto none = call("reveal_session");
    ASSERT_FALSE(none);
    // Before any session has finished, reveal fails with this text.
    EXPECT_EQ(none.error().message, "no finished session yet");

    fs::path folder = dir / "sessions" / "42";
    state->last_session_dir.set(folder);
    ASSERT_TRUE(call("reveal_session"));
    // The folder is passed to the opener as it is set, even though it does not exist on disk.
    EXPECT_EQ(fakes.reveal->revealed(), std::vector<fs::path> { folder });
    // From here on, the opener fails with this text, which the command's error includes after the
    // folder.
    fakes.reveal->fail_with("Permission denied");
    auto refused = call("reveal_session");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "could not reveal " + folder.string() + ": Permission denied");

    // The real opener: a program that cannot start gives the system's text, one that ends failing (no
    // file manager on the desktop) says so and what to do; the wait is a generous bound, not a pause.
    auto reveal = [&](platform::SpawnReveal opener) { return test_support::block_on_for(opener.reveal(folder), 60s); };
    // A program that cannot start gives the system's text for the missing file.
    auto missing = reveal(platform::SpawnReveal(dir / "no-such-opener"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
    EXPECT_TRUE(reveal(platform::SpawnReveal("/bin/true", 30s)));
    auto failed = reveal(platform::SpawnReveal("/bin/false", 30s));
    ASSERT_FALSE(failed);
    // The error names the program by its file name and gives its exit status.
    EXPECT_EQ(failed.error().message, "no file manager opened it (false exited with status 1); install a file manager or open the folder yourself");

    // An opener that tries other programs for a few seconds before it gives up, as xdg-open does on a
    // desktop without a file manager: its failure is still told.
    fs::path slow = dir / "slow-opener";
    test_support::write_text(slow, "#!/bin/sh\nsleep 2\nexit 3\n");
    // Owner read, write and execute, so the script can run.
    fs::permissions(slow, fs::perms::owner_all);
    auto late = reveal(platform::SpawnReveal(slow));
    ASSERT_FALSE(late);
    // The script's exit 3 after two seconds is still reported, with its name and status.
    EXPECT_EQ(late.error().message, "no file manager opened it (slow-opener exited with status 3); install a file manager or open the folder yourself");
}
