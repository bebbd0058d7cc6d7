// The screen readers and the wisp's suggestion request against the fake relay: the completion on the
// "wisp" lane with its records, the screen task the wisp chooses, the problem pin with its cache,
// screen help, the deeper answer and a new chat; and the capture helper's screenshot as the caller
// takes it.
#include "../unit/core_test_support.hpp"

#include "answer/run.hpp"
#include "answer/screen.hpp"
#include "answer/wisp_model.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "core/timings.hpp"
#include "overlays/overlays.hpp"
#include "listening/audio.hpp"
#include "net/http.hpp"
#include "relay/fake_relay.hpp"
#include "shell/headless/headless_shell.hpp"
#include "test_support/block_on.hpp"
#include "test_support/eventually.hpp"
#include "test_support/pictures.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <mutex>
#include <sys/stat.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using test_support::block_on_for;

// A screenshot text that is no picture: long enough to be taken, and different in every test so that
// the process-wide reading cache never answers for another test.
std::string fake_shot(std::string const& tag)
{
    static std::atomic<int> counter { 0 };
    std::string text = "iVBORw0KGgo" + tag + std::to_string(counter.fetch_add(1)) + "-";
    while (text.size() < 1500)
        text += "QUJDRA";
    return text;
}

class Screen : public ::testing::Test {
protected:
    void SetUp() override
    {
        state->diag = std::make_shared<diag::Recorder>();
        ASSERT_TRUE(state->diag->start(dir.path(), "0.2.0"));
        relay = fake_relay::FakeRelay::create().value();
        state->config.data_dir = dir.path();
        state->config.context_path = dir / "context.md";
        state->config.proxy_base = relay->base_url();
        state->config.proxy_token = relay->token();
        state->config.deep_model = "deep-model";
        state->config.deep_ladder = { "deep-model" };
        state->journal = journal::Journal::open(dir / "session.jsonl");
        state->health = std::make_shared<health::Health>(dir / "lumenfold.log");
        state->http = http::Client::create(http::Client::Options {}).value();
        state->overlays = std::make_shared<overlays::Overlays>();
        state->links.screenshot = [this](state::SharedState, std::vector<std::string> covered, int fit) -> runtime::Task<std::optional<std::string>> {
            shots.fetch_add(1);
            std::lock_guard lock(mutex);
            covered_seen = std::move(covered);
            fit_seen = fit;
            co_return shot;
        };
        state->links.notice = [this](shell::Shell&, state::SharedState, std::string text, std::chrono::milliseconds ms) {
            std::lock_guard lock(mutex);
            notices.emplace_back(std::move(text), ms.count());
        };
    }

    void TearDown() override
    {
        state->diag->stop();
    }

    void set_shot(std::optional<std::string> text)
    {
        std::lock_guard lock(mutex);
        shot = std::move(text);
    }
    std::vector<std::pair<std::string, long>> notices_seen()
    {
        std::lock_guard lock(mutex);
        return notices;
    }
    std::vector<json> journal_of(std::string const& kind) { return test_support::journal_records(dir / "session.jsonl", kind); }
    std::vector<json> diag_of(std::string const& kind)
    {
        state->diag->flush();
        std::vector<json> out;
        for (auto const& line : test_support::read_lines(dir / "diag.jsonl")) {
            auto r = json::parse(line, nullptr, false);
            if (r.is_object() && r.value("kind", "") == kind)
                out.push_back(r);
        }
        return out;
    }
    std::vector<json> usage()
    {
        std::vector<json> out;
        for (auto const& line : test_support::read_lines(dir / "tokens.jsonl"))
            out.push_back(json::parse(line));
        return out;
    }
    std::vector<json> payloads(std::string const& event)
    {
        std::vector<json> out;
        for (auto const& e : app.events_named(event))
            out.push_back(e.payload);
        return out;
    }

    test_support::ScopedEnv diag_on { "LUMENFOLD_DIAG", "1" };
    test_support::TempDir dir;
    std::unique_ptr<fake_relay::FakeRelay> relay;
    shell::HeadlessShell app;
    state::SharedState state = std::make_shared<state::AppState>();
    std::mutex mutex;
    std::optional<std::string> shot;
    std::atomic<int> shots { 0 };
    std::vector<std::string> covered_seen;
    int fit_seen { -1 };
    std::vector<std::pair<std::string, long>> notices;
};

// ---- The wisp's suggestion ----

class WispRequest : public Screen {
protected:
    using Result = util::Result<std::string>;
    Result complete(std::uint64_t gen = 7, Clock::time_point trigger = Clock::now())
    {
        llm::WispPrompt prompt;
        prompt.editor = "Code";
        prompt.language = "python";
        prompt.before = "def add(a, b):\n    ";
        prompt.context = "Conversation:\nuser: Add two numbers.";
        return block_on_for(llm::complete_wisp(app, state, prompt, gen, trigger));
    }
};

TEST_F(WispRequest, AskTheWispLaneAndCountTheCleanedSuggestion)
{
    fake_relay::LlmReply reply;
    reply.text = "```python\nreturn a + b\n```";
    reply.usage = json { { "prompt_tokens", 40 }, { "completion_tokens", 5 } };
    relay->script_llm("wisp", reply);

    auto trigger = Clock::now() - 250ms;
    auto code = complete(7, trigger);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, "return a + b");

    auto requests = relay->requests("llm");
    ASSERT_EQ(requests.size(), 1u);
    auto const& r = requests[0];
    EXPECT_EQ(r.header("Authorization"), "Bearer " + relay->token());
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Title"), "Orvenna");
    EXPECT_TRUE(r.header("HTTP-Referer"));
    EXPECT_THAT(r.body, StartsWith(R"({"lane":"wisp","max_tokens":3000,"messages":[{"content":"You are a precise code completion engine inside Code.)"));
    auto body = r.json();
    EXPECT_FALSE(body.contains("model"));
    EXPECT_FALSE(body.contains("stream"));
    EXPECT_EQ(body["temperature"], 0.1);
    EXPECT_EQ(body["messages"][1]["role"], "user");
    EXPECT_THAT(body["messages"][1]["content"].get<std::string>(), HasSubstr("Code before the caret:\n```\ndef add(a, b):\n    \n```"));

    auto lines = usage();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "wisp");
    EXPECT_EQ(lines[0]["model"], "wisp");
    EXPECT_EQ(lines[0]["promptTokens"], 40);
    EXPECT_EQ(lines[0]["completionTokens"], 5);

    auto done = journal_of("wisp_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["chars"], 12);
    EXPECT_EQ(done[0]["lines"], 1);
    auto traced = diag_of("wisp_llm");
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0]["ok"], true);
    EXPECT_EQ(traced[0]["gen"], 7);
    EXPECT_EQ(traced[0]["chars"], 12);
    EXPECT_TRUE(traced[0]["err"].is_null());
    EXPECT_GE(traced[0]["sinceTriggerMs"].get<std::uint64_t>(), 250u);
    EXPECT_GE(traced[0]["sinceTriggerMs"].get<std::uint64_t>(), traced[0]["ms"].get<std::uint64_t>());
    EXPECT_TRUE(journal_of("wisp_failed").empty());
}

TEST_F(WispRequest, LeadingLineFeedsAreCountedAndTokensEstimatedWithoutUsage)
{
    fake_relay::LlmReply reply;
    reply.text = "```\n\n\nx = 1\n```";
    reply.usage = json(nullptr);
    relay->script_llm("wisp", reply);

    auto code = complete();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, "\n\nx = 1");
    auto done = journal_of("wisp_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["chars"], 7);
    EXPECT_EQ(done[0]["lines"], 3);
    EXPECT_EQ(usage().at(0)["promptTokens"], 0);
    EXPECT_EQ(usage().at(0)["completionTokens"], 1);
}

TEST_F(WispRequest, EveryFailureIsReportedOnceAndCountsNoUsage)
{
    struct Case {
        char const* name;
        fake_relay::LlmReply reply;
        bool refused; // the relay port refuses connections
        std::string message; // empty: starts with "network: "
    };
    auto reply = [](int status, std::optional<std::string> body, std::string text = "x") {
        fake_relay::LlmReply r;
        r.status = status;
        r.body = std::move(body);
        r.text = std::move(text);
        return r;
    };
    std::vector<Case> cases {
        { "busy with a message", reply(429, R"({"message":"Slow down."})"), false, "Slow down." },
        { "busy", reply(429, "<html>busy</html>"), false, "The service is busy. Wait a few seconds, then press ⌃⌥E." },
        { "server error", reply(500, "<html>oops</html>"), false, "The service could not answer (500). Press ⌃⌥E to retry." },
        { "fence only", reply(200, std::nullopt, "```js"), false, "empty completion" },
        { "blank", reply(200, std::nullopt, " \n "), false, "empty completion" },
        { "no relay", {}, true, "" },
    };
    auto refusing = fake_relay::RefusingPort::create().value();
    std::size_t n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        relay->script_llm("wisp", c.reply);
        state->config.proxy_base = c.refused ? refusing.base_url() : relay->base_url();
        auto code = complete(100 + n);
        ++n;
        ASSERT_FALSE(code);
        if (c.message.empty())
            EXPECT_THAT(code.error().message, StartsWith("network: "));
        else
            EXPECT_EQ(code.error().message, c.message);

        auto failed = journal_of("wisp_failed");
        ASSERT_EQ(failed.size(), n);
        EXPECT_EQ(failed.back()["error"], code.error().message);
        auto traced = diag_of("wisp_llm");
        ASSERT_EQ(traced.size(), n);
        EXPECT_EQ(traced.back()["ok"], false);
        EXPECT_EQ(traced.back()["chars"], 0);
        EXPECT_EQ(traced.back()["err"], code.error().message);
        EXPECT_EQ(traced.back()["gen"], 100 + n - 1);
        auto worker = state->health->worker("wisp");
        ASSERT_TRUE(worker);
        EXPECT_EQ(worker->last_error, code.error().message);
    }
    EXPECT_TRUE(usage().empty());
    EXPECT_TRUE(journal_of("wisp_done").empty());
}

TEST_F(WispRequest, TheScreenTaskIsThePinnedOneOrTheScreenWhenAllowed)
{
    fake_relay::LlmReply vision;
    vision.text = "LANG: Go\nTASK: Print the primes below 100.";
    relay->script_llm("vision", vision);
    set_shot(fake_shot("wisp"));

    // Automatic and not allowed to read the screen: nothing is captured.
    auto task = block_on_for(llm::wisp_screen(app, state, true));
    EXPECT_FALSE(task);
    EXPECT_EQ(shots.load(), 0);
    auto records = journal_of("wisp_screen");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["source"], "screen");
    EXPECT_TRUE(records[0]["task"].is_null());
    EXPECT_TRUE(records[0]["ms"].is_number_unsigned());

    // Asked for, or allowed: the screen is read.
    state->screen_granted.store(true);
    task = block_on_for(llm::wisp_screen(app, state, true));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->lang, "Go");
    records = journal_of("wisp_screen");
    EXPECT_EQ(records.back()["source"], "screen");
    EXPECT_EQ(records.back()["lang"], "Go");
    EXPECT_EQ(records.back()["task_len"], 27);
    EXPECT_FALSE(records.back().contains("task"));

    // A pinned problem wins and needs no capture.
    state->pinned_problem.set(state::ScreenTask { "None", "Sort a list." });
    int before = shots.load();
    task = block_on_for(llm::wisp_screen(app, state, false));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->task, "Sort a list.");
    EXPECT_EQ(shots.load(), before);
    records = journal_of("wisp_screen");
    EXPECT_EQ(records.back()["source"], "pinned");
    EXPECT_EQ(records.back()["lang"], "None");
    EXPECT_EQ(records.back()["task_len"], 12);
}

// ---- The problem pin ----

using ProblemPin = Screen;

TEST_F(ProblemPin, EveryScreenshotCoversOurOwnVisibleWindows)
{
    shell::WindowConfig card;
    card.label = "answer";
    card.position = shell::LogicalPosition { 100, 50 };
    card.size = { 440, 432 };
    ASSERT_TRUE(app.build_window(card));
    shell::WindowConfig hidden;
    hidden.label = "wisp";
    hidden.position = shell::LogicalPosition { 10, 10 };
    hidden.size = { 640, 40 };
    hidden.visible = false;
    ASSERT_TRUE(app.build_window(hidden));
    set_shot(fake_shot("covered"));

    ASSERT_TRUE(block_on_for(llm::take_screenshot(app, state)));
    std::lock_guard lock(mutex);
    EXPECT_THAT(covered_seen, ElementsAre("100,50,440,432"));
}

TEST_F(ProblemPin, WithoutItsLinksThePinFailsWithoutAScreenshotAndItsNoticesAreDropped)
{
    // A state whose features above gave nothing: no taker of screenshots, no wisp for the notices.
    state->links = {};
    block_on_for(llm::pin_problem(app, state));
    EXPECT_EQ(journal_of("problem_pin_failed").size(), 1u);
    EXPECT_FALSE(state->pinned_problem.get());
    EXPECT_EQ(shots.load(), 0);
    EXPECT_TRUE(notices_seen().empty());
}

TEST_F(ProblemPin, PinsWhatTheScreenShowsAndReadsTheSamePictureOnlyOnce)
{
    fake_relay::LlmReply vision;
    vision.text = "LANG: Java\nTASK: Reverse a linked list.";
    relay->script_llm("vision", vision);
    auto picture = fake_shot("pin");
    set_shot(picture);

    block_on_for(llm::pin_problem(app, state));
    auto pinned = state->pinned_problem.get();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->lang, "Java");
    EXPECT_EQ(pinned->task, "Reverse a linked list.");
    auto pins = journal_of("problem_pin");
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0]["chars"], 22);
    EXPECT_EQ(pins[0]["lang"], "Java");
    EXPECT_EQ(pins[0]["preview"], "Reverse a linked list.");
    EXPECT_THAT(notices_seen(),
        ElementsAre(std::pair<std::string, long> { "reading the screen…", 6000 },
            std::pair<std::string, long> { "problem: Reverse a linked list.", 4000 }));

    auto requests = relay->requests("llm");
    ASSERT_EQ(requests.size(), 1u);
    auto const& r = requests[0];
    EXPECT_EQ(r.header("Authorization"), "Bearer " + relay->token());
    EXPECT_FALSE(r.header("X-Title"));
    EXPECT_FALSE(r.header("HTTP-Referer"));
    auto body = r.json();
    EXPECT_EQ(body,
        (json {
            { "lane", "vision" },
            { "max_tokens", 600 },
            { "messages",
                json::array({
                    json { { "content", llm::k_pin_prompt }, { "role", "system" } },
                    json { { "content",
                               json::array({ json { { "text", "What is on screen?" }, { "type", "text" } },
                                   json { { "image_url", json { { "url", "data:image/png;base64," + picture } } }, { "type", "image_url" } } }) },
                        { "role", "user" } },
                }) },
        }));

    // The same picture again, even after a new chat: pinned from the cache without a request.
    llm::chat_clear(app, *state);
    EXPECT_FALSE(state->pinned_problem.get());
    block_on_for(llm::pin_problem(app, state));
    EXPECT_EQ(relay->requests("llm").size(), 1u);
    EXPECT_EQ(state->pinned_problem.get()->task, "Reverse a linked list.");
    EXPECT_EQ(shots.load(), 2);

    // Another picture is read again.
    set_shot(fake_shot("pin"));
    block_on_for(llm::pin_problem(app, state));
    EXPECT_EQ(relay->requests("llm").size(), 2u);
}

TEST_F(ProblemPin, ALongTaskIsCutAndAReasoningReplyIsRead)
{
    fake_relay::LlmReply vision;
    vision.text = "  ";
    vision.reasoning = "LANG: Python\nTASK: " + std::string(900, 'q');
    relay->script_llm("vision", vision);
    set_shot(fake_shot("long"));

    block_on_for(llm::pin_problem(app, state));
    auto pinned = state->pinned_problem.get();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->task, std::string(600, 'q'));
    auto pins = journal_of("problem_pin");
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0]["chars"], 600);
    EXPECT_EQ(pins[0]["preview"], std::string(120, 'q'));
}

TEST_F(ProblemPin, AFailedReadingKeepsTheEarlierPinAndSaysWhatToDo)
{
    state->pinned_problem.set(state::ScreenTask { "Go", "Earlier problem." });
    struct Case {
        char const* name;
        std::optional<std::string> picture;
        fake_relay::LlmReply reply;
        std::size_t requests; // relay requests made by this case
    };
    auto text = [](std::string t) {
        fake_relay::LlmReply r;
        r.text = std::move(t);
        return r;
    };
    fake_relay::LlmReply refused = text("x");
    refused.status = 503;
    fake_relay::LlmReply slow = text("LANG: Go\nTASK: Too late.");
    slow.headers_delay_ms = 2000;
    std::vector<Case> cases {
        { "no task on screen", fake_shot("fail"), text("LANG: Go.\nTASK: none"), 1 },
        { "no screenshot", std::nullopt, text("LANG: Go\nTASK: x"), 0 },
        { "a picture too small", std::string(999, 'A'), text("LANG: Go\nTASK: x"), 0 },
        { "an error status", fake_shot("fail"), refused, 1 },
        { "no headers in time", fake_shot("fail"), slow, 1 },
    };
    state->timings.llm_screen = llm::ScreenTiming { 300ms, 300ms };
    std::size_t requests = 0;
    std::size_t n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        relay->script_llm("vision", c.reply);
        set_shot(c.picture);
        block_on_for(llm::pin_problem(app, state));
        ++n;
        requests += c.requests;
        EXPECT_TRUE(relay->wait_requests(requests, "llm", 5s));
        EXPECT_EQ(relay->requests("llm").size(), requests);
        EXPECT_EQ(state->pinned_problem.get()->task, "Earlier problem.");
        auto failed = journal_of("problem_pin_failed");
        ASSERT_EQ(failed.size(), n);
        EXPECT_EQ(failed.back()["error"], llm::k_pin_failed);
        EXPECT_EQ(notices_seen().back(), (std::pair<std::string, long> { llm::k_pin_failed, 4000 }));
    }
    EXPECT_TRUE(journal_of("problem_pin").empty());
}

TEST_F(ProblemPin, ALargePictureIsSentShrunkAndCachedByTheOriginal)
{
    fake_relay::LlmReply vision;
    vision.text = "LANG: C\nTASK: Count bits.";
    relay->script_llm("vision", vision);
    auto picture = test_support::photo_png_base64(2100, 900);
    auto small = llm::downscale(picture);
    ASSERT_LT(small.size(), picture.size());
    ASSERT_GE(small.size(), 1000u);
    set_shot(picture);

    block_on_for(llm::pin_problem(app, state));
    ASSERT_TRUE(state->pinned_problem.get());
    auto requests = relay->requests("llm");
    ASSERT_EQ(requests.size(), 1u);
    {
        // The reading asks for the picture at the size it sends; a taker that ignores that is shrunk here.
        std::lock_guard lock(mutex);
        EXPECT_EQ(fit_seen, llm::k_pin_max_side);
    }
    auto url = requests[0].json()["messages"][1]["content"][1]["image_url"]["url"].get<std::string>();
    EXPECT_EQ(url, "data:image/png;base64," + small);

    block_on_for(llm::pin_problem(app, state));
    EXPECT_EQ(relay->requests("llm").size(), 1u);
}

// ---- Screen help ----

using ScreenHelp = Screen;

TEST_F(ScreenHelp, AnswersInTheCardAndKeepsTheExchange)
{
    fake_relay::LlmReply vision;
    vision.text = "  Это ответ.  ";
    relay->script_llm("vision", vision);
    auto picture = fake_shot("help");
    set_shot(picture);
    state::chat_push(state->chat, "user", "Earlier question");
    state::chat_push(state->chat, "assistant", "Earlier answer");
    std::vector<state::ChatMsg> exchanges;
    for (int i = 0; i < 8; ++i)
        exchanges.push_back({ "", "old " + std::to_string(i), 1 });
    state->recent_exchanges.set(exchanges);

    block_on_for(llm::screen_help(app, state));
    {
        // Screen help reads small print: its picture is taken at full size.
        std::lock_guard lock(mutex);
        EXPECT_EQ(fit_seen, 0);
    }

    EXPECT_THAT(payloads("question"), ElementsAre(json { { "text", "Screen help" } }));
    EXPECT_THAT(payloads("answer"),
        ElementsAre(json { { "phase", "start" } }, json { { "phase", "delta" }, { "text", "Это ответ." } }, json { { "phase", "done" } }));

    auto chat = state->chat.get();
    ASSERT_EQ(chat.size(), 4u);
    EXPECT_EQ(chat[2].role, "user");
    EXPECT_EQ(chat[2].content, "(screen) Screen help");
    EXPECT_EQ(chat[3].role, "assistant");
    EXPECT_EQ(chat[3].content, "Это ответ.");
    auto kept = state->recent_exchanges.get();
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept.front().content, "old 1");
    EXPECT_EQ(kept.back().content, "Это ответ.");
    EXPECT_EQ(kept.back().role, "");
    EXPECT_GT(kept.back().ts, 1u);

    auto done = journal_of("help_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["chars"], std::string("Это ответ.").size());
    EXPECT_EQ(done[0]["model"], "");
    EXPECT_TRUE(done[0]["latencyMs"].is_number_unsigned());
    EXPECT_TRUE(usage().empty());
    EXPECT_TRUE(state->qa_history.get().empty());

    auto requests = relay->requests("llm");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("X-Title"));
    auto body = requests[0].json();
    EXPECT_THAT(requests[0].body, StartsWith(R"({"lane":"vision","max_tokens":1500,"messages":)"));
    EXPECT_EQ(body["reasoning"], (json { { "enabled", false } }));
    EXPECT_FALSE(body.contains("model"));
    auto const& messages = body["messages"];
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], (json { { "content", llm::k_help_prompt }, { "role", "system" } }));
    EXPECT_EQ(messages[1], (json { { "content", "Earlier question" }, { "role", "user" } }));
    EXPECT_EQ(messages[2], (json { { "content", "Earlier answer" }, { "role", "assistant" } }));
    EXPECT_EQ(messages[3]["content"][0], (json { { "text", "Help me." }, { "type", "text" } }));
    // Sent at full size, exactly as taken.
    EXPECT_EQ(messages[3]["content"][1]["image_url"]["url"], "data:image/png;base64," + picture);

    // A long answer is kept whole in the chat and cut for the wisp.
    vision.text = std::string(700, 'z');
    relay->script_llm("vision", vision);
    block_on_for(llm::screen_help(app, state));
    EXPECT_EQ(state->recent_exchanges.get().back().content, std::string(600, 'z'));
    EXPECT_EQ(state->chat.get().back().content, std::string(700, 'z'));
}

TEST_F(ScreenHelp, EveryFailureBecomesOneMessageInTheCardAndNothingInTheChat)
{
    struct Case {
        char const* name;
        std::optional<std::string> picture;
        fake_relay::LlmReply reply;
        bool refused;
        std::string message; // a prefix when it ends with ": "
        bool started;        // the card was told a screen answer began
    };
    auto reply = [](std::string text, int status = 200, std::optional<std::string> body = std::nullopt) {
        fake_relay::LlmReply r;
        r.text = std::move(text);
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    fake_relay::LlmReply slow = reply("late");
    slow.headers_delay_ms = 2000;
    fake_relay::LlmReply with_error = reply("");
    with_error.error = json { { "message", "Model overloaded." } };
    std::vector<Case> cases {
        { "blank content", fake_shot("h"), reply(" \n\t "), false, "Screen help: empty response", true },
        { "blank content with the relay's error", fake_shot("h"), with_error, false, "Screen help: Model overloaded.", true },
        { "429 with a message", fake_shot("h"), reply("x", 429, R"({"error":{"message":"Rate limited."}})"), false, "Screen help: Rate limited.", true },
        { "an error status without one", fake_shot("h"), reply("x", 500, R"({"message":"Oops."})"), false, "Screen help: empty response", true },
        { "not JSON", fake_shot("h"), reply("x", 502, "<html>bad gateway</html>"), false, "Screen help failed: ", true },
        { "no headers in time", fake_shot("h"), slow, false, "Screen help timed out.", true },
        { "no relay", fake_shot("h"), reply("x"), true, "Screen help failed: ", true },
        { "no screenshot", std::nullopt, reply("x"), false, "Screen capture failed — grant Screen Recording, then retry.", false },
        { "a picture too small", std::string(999, 'A'), reply("x"), false, "Screen capture returned no image.", false },
    };
    state->timings.llm_screen = llm::ScreenTiming { 300ms, 300ms };
    auto refusing = fake_relay::RefusingPort::create().value();
    state::chat_push(state->chat, "user", "Kept");
    std::size_t n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        app.clear_events();
        relay->script_llm("vision", c.reply);
        state->config.proxy_base = c.refused ? refusing.base_url() : relay->base_url();
        set_shot(c.picture);
        block_on_for(llm::screen_help(app, state));
        ++n;

        auto failed = journal_of("help_failed");
        ASSERT_EQ(failed.size(), n);
        std::string message = failed.back()["error"];
        if (c.message.ends_with(": "))
            EXPECT_THAT(message, StartsWith(c.message));
        else
            EXPECT_EQ(message, c.message);
        auto answers = payloads("answer");
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back(), (json { { "error", message }, { "phase", "error" } }));
        EXPECT_EQ(answers.size(), c.started ? 2u : 1u);
        EXPECT_EQ(payloads("question").size(), c.started ? 1u : 0u);
        EXPECT_EQ(state->chat.get().size(), 1u);
        EXPECT_TRUE(state->recent_exchanges.get().empty());
    }
    EXPECT_TRUE(journal_of("help_done").empty());
}

// ---- Deeper answer and new chat ----

using DeeperAnswer = Screen;

TEST_F(DeeperAnswer, NothingToDeepenShowsTheNoticeOnly)
{
    block_on_for(llm::ask_deeper(app, state));
    EXPECT_THAT(notices_seen(), ElementsAre(std::pair<std::string, long> { llm::k_nothing_to_deepen, 4000 }));
    EXPECT_EQ(state->answer_gen.load(), 0u);
    EXPECT_TRUE(journal_of("answer_deep").empty());
    EXPECT_TRUE(relay->requests().empty());
}

TEST_F(DeeperAnswer, DeepensTheLastQuestionAndReplacesItsAnswer)
{
    fake_relay::LlmReply deep;
    deep.text = "The longer answer.";
    deep.chunk_delay_ms = 1;
    relay->script_llm("deep", deep);

    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> history;
        std::vector<state::ChatMsg> chat;
        std::optional<std::string> last_question;
        std::string expected;
    };
    std::vector<Case> cases {
        { "the last answered question", { { "First?", "a" }, { "Second?", "Short." } }, { { "user", "Later chat?", 0 } }, "heard", "Second?" },
        // After a new chat, or when only screen help has run, the chat decides.
        { "the newest user message", {}, { { "user", "(screen) Screen help", 0 }, { "assistant", "x", 0 } }, "heard", "(screen) Screen help" },
        { "the last question heard", {}, { { "assistant", "x", 0 } }, "heard", "heard" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        app.clear_events();
        state->qa_history.set(c.history);
        state->chat.set(c.chat);
        if (c.last_question)
            state->last_question.set(std::pair { *c.last_question, Clock::now() });
        auto before = state->answer_gen.load();

        block_on_for(llm::ask_deeper(app, state));

        EXPECT_EQ(state->answer_gen.load(), before + 1);
        auto deep_records = journal_of("answer_deep");
        ASSERT_FALSE(deep_records.empty());
        EXPECT_EQ(deep_records.back()["text"], c.expected);
        EXPECT_EQ(deep_records.back()["model"], "deep-model");
        EXPECT_EQ(relay->requests("llm").back().lane, "deep");
        EXPECT_TRUE(payloads("question").empty());
        auto answers = payloads("answer");
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back(), (json { { "deep", true }, { "id", before + 1 }, { "phase", "done" } }));
        auto qa = state->qa_history.get();
        ASSERT_FALSE(qa.empty());
        EXPECT_EQ(qa.back(), (std::pair<std::string, std::string> { c.expected, deep.text }));
    }
    // The first history pair was never touched; only the deepened one changed.
    EXPECT_EQ(usage().back()["kind"], "answer_deep");
}

using NewChat = Screen;

TEST_F(NewChat, ForgetsThePinAndTheScreenAnswersButNotTheHistory)
{
    state::chat_push(state->chat, "user", "Q");
    state->pinned_problem.set(state::ScreenTask { "Go", "Task." });
    state->recent_exchanges.set({ { "", "answer", 1 } });
    state->qa_history.set({ { "Q", "A" } });

    llm::chat_clear(app, *state);
    llm::chat_clear(app, *state);

    EXPECT_TRUE(state->chat.get().empty());
    EXPECT_FALSE(state->pinned_problem.get());
    EXPECT_TRUE(state->recent_exchanges.get().empty());
    EXPECT_EQ(state->qa_history.get().size(), 1u);
    EXPECT_EQ(journal_of("problem_clear").size(), 1u);
    auto cleared = journal_of("chat_new");
    ASSERT_EQ(cleared.size(), 2u);
    EXPECT_EQ(cleared[0]["cleared"], 1);
    EXPECT_EQ(cleared[1]["cleared"], 0);
    EXPECT_EQ(payloads("chat"), (std::vector<json> { json { { "cleared", true } }, json { { "cleared", true } } }));
}

// ---- The capture helper's screenshot ----

class HelperShot : public ::testing::Test {
protected:
    // A stand-in helper: a script that prints a picture and, when told to, writes its file.
    std::string helper(bool writes_file)
    {
        auto path = dir / (writes_file ? "writes.sh" : "prints.sh");
        std::string script = "#!/bin/sh\n";
        if (writes_file)
            script += "printf 'png' > \"$2\"\n";
        script += "echo " + std::string(1200, 'A') + "\n";
        test_support::write_text(path, script);
        ::chmod(path.c_str(), 0700);
        return path.string();
    }

    test_support::TempDir dir;
    state::SharedState state = std::make_shared<state::AppState>();
};

TEST_F(HelperShot, APictureWithoutANewFileIsNoScreenshot)
{
    {
        test_support::ScopedEnv use("LUMENFOLD_AUDIO_HELPER", helper(true));
        auto shot = block_on_for(audio::helper_mode(state, "shot"));
        ASSERT_TRUE(shot);
        EXPECT_EQ(*shot, std::string(1200, 'A'));
    }
    {
        test_support::ScopedEnv use("LUMENFOLD_AUDIO_HELPER", helper(false));
        EXPECT_FALSE(block_on_for(audio::helper_mode(state, "shot")));
    }
}

}
