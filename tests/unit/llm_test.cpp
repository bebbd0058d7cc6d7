// The answer engine's pure parts: the lanes, the chat history and request messages, the price table and
// usage records, the canned texts, the code block of an answer and the new chat.
#include "core_test_support.hpp"

#include "answer/lanes.hpp"
#include "answer/run.hpp"
#include "answer/stream.hpp"
#include "answer/usage.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "overlays/overlays.hpp"
#include "shell/headless/headless_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each test gets a state whose data directory, context file, journal and health log all live in a
// fresh temporary folder. The headless shell records what is emitted, and events_named reads those
// events back.
class Llm : public ::testing::Test {
protected:
    void SetUp() override
    {
        state->config.data_dir = dir.path();
        state->config.context_path = dir / "context.md";
        // Two fast models and one deep model are used, so the lane tests can tell the ladders
        // apart.
        state->config.llm_ladder = { "fast-a", "fast-b" };
        state->config.deep_ladder = { "deep-a" };
        state->journal = journal::Journal::open(dir / "session.jsonl");
        state->health = std::make_shared<health::Health>(dir / "lumenfold.log");
        state->overlays = std::make_shared<overlays::Overlays>();
    }

    // journal_of reads the session journal back and keeps only the records of the given kind.
    std::vector<json> journal_of(std::string const& kind) { return test_support::journal_records(dir / "session.jsonl", kind); }

    test_support::TempDir dir;
    shell::HeadlessShell app;
    state::SharedState state = std::make_shared<state::AppState>();
};

// The lane limits are fixed numbers. The fast lane has shorter total and first-content waits than
// the deep lane but a longer header wait (4 s against 3 s). Reasoning is off for fast and capped
// at 600 tokens for deep.
TEST_F(Llm, LanesCarryTheirLimitsPromptsAndLadders)
{
    auto fast = llm::fast_lane(*state);
    auto deep = llm::deep_lane(*state);
    EXPECT_EQ(fast.models, (std::vector<std::string> { "fast-a", "fast-b" }));
    EXPECT_EQ(deep.models, (std::vector<std::string> { "deep-a" }));
    EXPECT_EQ(fast.headers_timeout, 4s);
    EXPECT_EQ(fast.first_content_timeout, 3s);
    EXPECT_EQ(fast.gap_timeout, 2s);
    EXPECT_EQ(fast.total_timeout, 8s);
    EXPECT_EQ(deep.headers_timeout, 3s);
    EXPECT_EQ(deep.first_content_timeout, 8s);
    EXPECT_EQ(deep.gap_timeout, 4s);
    EXPECT_EQ(deep.total_timeout, 20s);
    // reasoning is optional JSON; both lanes set it, so the dereference holds here.
    EXPECT_EQ(fast.reasoning->dump(), R"({"enabled":false})");
    EXPECT_EQ(deep.reasoning->dump(), R"({"max_tokens":600})");
    EXPECT_EQ(fast.max_tokens, 400u);
    EXPECT_EQ(deep.max_tokens, 1200u);
    EXPECT_EQ(fast.name(), "fast");
    EXPECT_EQ(deep.name(), "deep");
    EXPECT_THAT(fast.system, ::testing::StartsWith("You are Orvenna, a discreet live interview copilot. Answer the interviewer's question as the candidate, in first person, ready to speak aloud."));
    EXPECT_THAT(deep.system, ::testing::HasSubstr("Be specific — name systems, numbers and failure modes. 120-180 words."));

    // The body names the lane and no model, whatever the ladder; keys sorted.
    json body = route::Route::decorate(fast.name(), llm::request_body(fast, "", {}));
    // Route::decorate adds the lane name as "lane", and no "model" key appears, whichever ladder
    // the lane has. The messages list is empty because request_body is given an empty string and
    // an empty list. The keys come out sorted because the body is a plain json.
    EXPECT_EQ(body.dump(), R"({"lane":"fast","max_tokens":400,"messages":[],"reasoning":{"enabled":false},"stream":true,"temperature":0.2})");
    json deep_body = route::Route::decorate(deep.name(), llm::request_body(deep, "", {}));
    EXPECT_EQ(deep_body.dump(), R"({"lane":"deep","max_tokens":1200,"messages":[],"reasoning":{"max_tokens":600},"stream":true,"temperature":0.2})");
}

// Thirty messages are pushed with alternating roles, the even ones as user. The newest twelve are
// m18 to m29, oldest first, so the first is a user message and the last an assistant one.
TEST_F(Llm, ChatMessagesAreTheNewestTwelveOfUserAndAssistantOldestFirst)
{
    EXPECT_TRUE(llm::chat_messages(*state).empty());
    for (int i = 0; i < 30; ++i)
        state::chat_push(state->chat, i % 2 ? "assistant" : "user", "m" + std::to_string(i));
    auto msgs = llm::chat_messages(*state);
    ASSERT_EQ(msgs.size(), 12u);
    // A json object compares by content, so the key order in the literal does not matter.
    EXPECT_EQ(msgs.front(), (json { { "content", "m18" }, { "role", "user" } }));
    EXPECT_EQ(msgs.back(), (json { { "content", "m29" }, { "role", "assistant" } }));

    // Other roles are skipped and do not count.
    state->chat.with([](std::vector<state::ChatMsg>& chat) {
        // Both new entries are inserted just before the last message, so they fall inside the
        // newest twelve. "User" with a capital letter is skipped too, so the role match is
        // case-sensitive. m18 still comes first, which shows that skipped entries take no slot.
        chat.insert(chat.end() - 1, state::ChatMsg { "system", "x", 0 });
        chat.insert(chat.end() - 1, state::ChatMsg { "User", "y", 0 });
    });
    msgs = llm::chat_messages(*state);
    ASSERT_EQ(msgs.size(), 12u);
    EXPECT_EQ(msgs.front()["content"], "m18");
    for (auto const& m : msgs)
        EXPECT_TRUE(m["role"] == "user" || m["role"] == "assistant");
}

// The fixed order is: system prompt, context, pinned problem, chat, the last two
// question-and-answer pairs, then the question. Here that is 1 + 1 + 1 + 2 + 4 + 1 = 10 messages;
// q1/a1 is the third-newest pair and is dropped.
TEST_F(Llm, RequestMessagesComeInTheirFixedOrder)
{
    // The 7000-character context is cut to its first 6000 characters, and the excerpt
    // out-parameter receives exactly the part that was sent.
    test_support::write_text(dir / "context.md", std::string(7000, 'c'));
    state->pinned_problem.set(state::ScreenTask { "python", "Reverse a list." });
    state::chat_push(state->chat, "user", "earlier q");
    state::chat_push(state->chat, "assistant", "earlier a");
    state->qa_history.set({ { "q1", "a1" }, { "q2", "a2" }, { "q3", "a3" } });

    std::string excerpt;
    auto msgs = llm::request_messages(*state, llm::fast_lane(*state), "Why?", &excerpt);
    ASSERT_EQ(msgs.size(), 10u);
    EXPECT_EQ(msgs[0]["role"], "system");
    EXPECT_EQ(msgs[0]["content"], llm::k_fast_prompt);
    EXPECT_EQ(msgs[1]["content"], "Candidate context (resume/notes):\n" + std::string(6000, 'c'));
    EXPECT_EQ(msgs[2]["content"], "Problem the candidate captured from the screen:\nReverse a list.");
    EXPECT_EQ(msgs[3]["content"], "earlier q");
    EXPECT_EQ(msgs[4]["content"], "earlier a");
    EXPECT_EQ(msgs[5], (json { { "content", "q2" }, { "role", "user" } }));
    EXPECT_EQ(msgs[6], (json { { "content", "a2" }, { "role", "assistant" } }));
    EXPECT_EQ(msgs[7]["content"], "q3");
    EXPECT_EQ(msgs[8]["content"], "a3");
    EXPECT_EQ(msgs[9], (json { { "content", "Why?" }, { "role", "user" } }));
    EXPECT_EQ(excerpt.size(), 6000u);

    // A context of white space only is no profile: no message, and nothing counted as sent.
    test_support::write_text(dir / "context.md", "  \n\t ");
    // Everything optional is cleared, so only the system prompt and the question are left.
    state->pinned_problem.set(std::nullopt);
    state->chat.set({});
    state->qa_history.set({});
    // With the deep lane, the system message is the deep prompt, which shows that the prompt
    // follows the lane passed in.
    msgs = llm::request_messages(*state, llm::deep_lane(*state), "Q", &excerpt);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["content"], llm::k_deep_prompt);
    EXPECT_EQ(excerpt, "");

    // A missing context file is treated like an empty one: no context message, and an empty
    // excerpt.
    std::filesystem::remove(dir / "context.md");
    msgs = llm::request_messages(*state, llm::fast_lane(*state), "Q", &excerpt);
    EXPECT_EQ(msgs.size(), 2u);
    EXPECT_EQ(excerpt, "");
}

// Matching is by rows in order, so the row for "gemini-2.5-flash-lite" must come before the row
// for "gemini-2.5-flash", which would also match it. In the same way, "deepseek-qwen3-coder" takes
// the deepseek price rather than the qwen one. The uppercase "DeepSeek/DeepSeek-V3" still finds a
// row. The empty name gets a price as well: 1000 in and 200 out cost 0.0008.
TEST_F(Llm, PricesComeFromTheFirstMatchingRow)
{
    struct Case {
        std::string model;
        std::uint64_t in, out;
        double cost;
    } const cases[] = {
        { "", 1000, 200, 0.0008 },
        { "xiaomi/mimo-v2", 1000, 500, 0.00028 },
        { "google/gemini-2.5-flash-lite", 1'000'000, 1'000'000, 2.8 },
        { "google/gemini-2.5-flash", 1'000'000, 1'000'000, 2.0 },
        { "DeepSeek/DeepSeek-V3", 1'000'000, 0, 0.5 },
        { "deepseek-qwen3-coder", 1'000'000, 1'000'000, 1.37 },
        { "qwen/qwen3-coder-flash", 1'000'000, 1'000'000, 1.5 },
        { "z-ai/glm-5.3", 1'000'000, 1'000'000, 1.47 },
        { "mistralai/codestral-2508", 1'000'000, 1'000'000, 1.2 },
        { "mistralai/mistral-small-2603", 1'000'000, 1'000'000, 0.75 },
        { "openai/gpt-4o-mini", 1'000'000, 1'000'000, 0.75 },
        { "mock/live", 92, 92, 0.000184 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.model);
        // Costs are sums of products of doubles, so they are compared within 1e-12 rather than
        // exactly.
        EXPECT_NEAR(llm::estimate_cost(c.model, c.in, c.out), c.cost, 1e-12);
    }
}

// The first record has no reported cost, so it is priced from the table: "fast" with 1000/200
// comes out at 0.0008, the same as the unmatched name above. The second reports 0.0, and that is
// kept rather than estimated. The totals after both are 1010 in, 220 out, 2 requests and a total
// cost of 0.0008.
TEST_F(Llm, UsageUpdatesTheTotalsAppendsALineAndEmitsMetrics)
{
    // Before any usage there is no last latency at all, not a zero.
    EXPECT_FALSE(state->metrics_snapshot().last_latency_ms);
    llm::record_usage_ex(app, *state, "answer", "fast", 1000, 200, std::nullopt, 321);
    llm::record_usage_ex(app, *state, "answer_deep", "deep", 10, 20, 0.0, 5);

    auto lines = test_support::read_lines(dir / "tokens.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    auto first = json::parse(lines[0]);
    // The token log keeps the fields in the order written, not sorted, with camelCase names and
    // the timestamp "at" last.
    EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"kind":"answer","model":"fast","promptTokens":1000,"completionTokens":200,"costUsd":0.0008,"latencyMs":321,"at":)"));
    EXPECT_GT(first["at"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(json::parse(lines[1])["costUsd"], 0.0); // a reported cost of 0 is taken as it is

    // Each record emits one metrics event carrying the running totals, so the second event holds
    // the sums of both calls.
    auto metrics = app.events_named("metrics");
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[1].payload["totalIn"], 1010);
    EXPECT_EQ(metrics[1].payload["totalOut"], 220);
    EXPECT_EQ(metrics[1].payload["requests"], 2);
    EXPECT_EQ(metrics[1].payload["lastLatencyMs"], 5);
    EXPECT_EQ(metrics[1].payload["lastCost"], 0.0);
    EXPECT_NEAR(metrics[1].payload["totalCost"].get<double>(), 0.0008, 1e-12);
    EXPECT_EQ(metrics[0].payload["lastLatencyMs"], 321);
}

// For root the permission bits do not stop a write, so the data directory is pointed at a folder
// that does not exist. Otherwise the folder is made read-and-enter only (0500), so no new file can
// be created in it.
TEST_F(Llm, UsageStillCountsWhenTheFileCannotBeWritten)
{
    if (::geteuid() == 0)
        state->config.data_dir = dir / "missing" / "deeper";
    else
        ::chmod(dir.path().c_str(), 0500);
    llm::record_usage_ex(app, *state, "answer", "fast", 4, 4, std::nullopt, 1);
    ::chmod(dir.path().c_str(), 0700);
    // The failed write does not stop the counting: the request is still tallied and the metrics
    // event still goes out.
    EXPECT_EQ(state->metrics_snapshot().requests, 1u);
    EXPECT_EQ(app.events_named("metrics").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(state->config.data_dir / "tokens.jsonl"));
}

// The lengths pin each canned text down to the byte. The match ignores case ("RATE LIMIT"),
// including Cyrillic capitals next to "process". A question naming both rate limit and threads
// gets the rate-limit text. An empty question, or one with no known word, gets the story.
TEST_F(Llm, CannedTextFollowsTheQuestionsWords)
{
    EXPECT_EQ(std::string_view(llm::k_canned_rate_limit).size(), 368u);
    EXPECT_EQ(std::string_view(llm::k_canned_process).size(), 399u);
    EXPECT_EQ(std::string_view(llm::k_canned_story).size(), 397u);
    struct Case {
        std::string question;
        char const* text;
    } const cases[] = {
        { "How would you build a RATE LIMIT?", llm::k_canned_rate_limit },
        { "rate limit across threads", llm::k_canned_rate_limit },
        { "What is a thread?", llm::k_canned_process },
        { "Explain multiprocessing", llm::k_canned_process },
        { "ОБЪЯСНИТЕ process", llm::k_canned_process },
        { "", llm::k_canned_story },
        { "Tell me about yourself", llm::k_canned_story },
    };
    for (auto const& c : cases)
        EXPECT_EQ(llm::canned_text(c.question), c.text) << c.question;
}

// The first fenced block is taken. The language word is trimmed of spaces, and trailing spaces and
// blank lines are cut from the code, which counts its lines. An unclosed fence runs to the end,
// and a closing fence on the code line still ends the block. A fence with no newline after it, or
// with a blank body, gives no block.
TEST_F(Llm, CodeBlockOfAnAnswer)
{
    struct Case {
        std::string answer;
        std::optional<std::string> lang;
        std::string code;
        std::size_t lines;
    } const cases[] = {
        { "I would join them.\n```sql\nSELECT *\nFROM t;\n```", "sql", "SELECT *\nFROM t;", 2 },
        { "Here.\n```  py \nprint(1)\nprint(2)  \n\n", "py", "print(1)\nprint(2)", 2 },
        { "```\nx = 1```", "", "x = 1", 1 },
        { "No code here.", std::nullopt, "", 0 },
        { "Fence at the end ```", std::nullopt, "", 0 },
        { "Blank ```go\n   \n```", std::nullopt, "", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        auto block = llm::extract_code(c.answer);
        // ASSERT leaves the whole test on a mismatch, so the dereferences below only run when a
        // block was expected.
        ASSERT_EQ(block.has_value(), c.lang.has_value());
        if (!block)
            continue;
        EXPECT_EQ(block->lang, *c.lang);
        EXPECT_EQ(block->code, c.code);
        EXPECT_EQ(block->lines, c.lines);
    }
}

// A new chat empties the chat, the pinned problem and the recent exchanges but keeps the question
// history. The second call finds nothing, so it journals cleared 0 and no second problem_clear,
// yet it still emits a chat event.
TEST_F(Llm, NewChatForgetsTheChatAndTheProblemButNotTheHistory)
{
    state::chat_push(state->chat, "user", "q");
    state::chat_push(state->chat, "assistant", "a");
    state->pinned_problem.set(state::ScreenTask { "go", "task" });
    state->recent_exchanges.set({ state::ChatMsg { "assistant", "x", 1 } });
    state->qa_history.set({ { "q", "a" } });
    // A shown card stays as it is.
    shell::WindowConfig card;
    card.label = "answer";
    ASSERT_TRUE(app.build_window(card));

    llm::chat_clear(app, *state);
    llm::chat_clear(app, *state);

    EXPECT_TRUE(state->chat.get().empty());
    EXPECT_FALSE(state->pinned_problem.get());
    EXPECT_TRUE(state->recent_exchanges.get().empty());
    EXPECT_EQ(state->qa_history.get().size(), 1u);
    auto news = journal_of("chat_new");
    ASSERT_EQ(news.size(), 2u);
    EXPECT_EQ(news[0]["cleared"], 2);
    EXPECT_EQ(news[1]["cleared"], 0);
    EXPECT_EQ(journal_of("problem_clear").size(), 1u);
    auto chats = app.events_named("chat");
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].payload, (json { { "cleared", true } }));
}

}
