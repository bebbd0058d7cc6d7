// The pure parts of the screen readers and of the wisp's suggestion request: reading a problem from a
// model's reply, the screenshot hash, shrinking a real PNG, cleaning a completion into code, choosing
// the code language, and the session context and messages of the suggestion.
#include "core_test_support.hpp"

#include "answer/screen.hpp"
#include "answer/wisp_model.hpp"
#include "base/siphash.hpp"
#include "legends/legend.hpp"
#include "test_support/pictures.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace {

using nlohmann::json;
using state::ScreenTask;

// Reduces a parsed ScreenTask to a (lang, task) pair so EXPECT_EQ can compare and print it; no
// task stays no task.
std::optional<std::pair<std::string, std::string>> pair_of(std::optional<ScreenTask> const& t)
{
    if (!t)
        return std::nullopt;
    return std::pair { t->lang, t->task };
}

// The rows expect upper-case LANG: and TASK: fields, optionally behind "- ". Lines that start no
// field are joined onto the previous field with a space. Trailing dots and commas leave the
// language, a later TASK replaces an earlier one, text before the first field is dropped, and CRLF
// reads like LF. A task of none in any letter case, or a blank task, yields no task.
TEST(ParseScreenTask, ReadsTheTwoFieldsAsTheReplyMeansThem)
{
    using P = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        char const* reply;
        P expected;
    };
    Case const cases[] = {
        { "LANG: Java\nTASK: Reverse a linked list.", P { { "Java", "Reverse a linked list." } } },
        { "LANG: Go.\nTASK: none", std::nullopt },
        { "- LANG: Kotlin\n- TASK: Merge two sorted arrays\nin place", P { { "Kotlin", "Merge two sorted arrays in place" } } },
        // Lower-case field names are continuations, and before any field they are dropped.
        { "lang: Python\nlang: task: sum two numbers", std::nullopt },
        { "Lang: C++,.\r\nTask: Sum two numbers.\r\n", P { { "C++", "Sum two numbers." } } },
        { "**LANG:** Rust\n`TASK: Parse a date`", P { { "** Rust", "Parse a date`" } } },
        { "TASK: first\nTASK: second\nmore", P { { "", "second more" } } },
        // A field of exactly five bytes is a field with nothing in it; a short line is a continuation.
        { "TASK:\nab\ncd", P { { "", "ab cd" } } },
        { "LANG: NONE\nTASK: NoNe", std::nullopt },
        { "LANG: SQL\nTASK:   ", std::nullopt },
        { "", std::nullopt },
        { "Here is the task.\nLANG: Go\nTASK: Print hello", P { { "Go", "Print hello" } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(pair_of(llm::parse_screen_task(c.reply)), c.expected) << c.reply;
}

TEST(ScreenshotHash, IsSipHashOneThreeWithZeroKeysOverTheTextAndOneFfByte)
{
    // SipHash itself is checked against its reference vectors in siphash_test.cpp.
    EXPECT_EQ(llm::screenshot_hash("iVBORw0KGgo"), siphash::hash(1, 3, 0, 0, std::string("iVBORw0KGgo") + '\xff'));
    // Texts differing only in their last character give different hashes.
    EXPECT_NE(llm::screenshot_hash("iVBORw0KGgo"), llm::screenshot_hash("iVBORw0KGgp"));
}

// Decodes the base64 text and loads it as an image, returning its width and height, or 0 by 0 when
// the bytes load as no image. The loader and the decoded buffer are released on both paths.
std::pair<int, int> size_of(std::string const& base64_png)
{
    gsize length = 0;
    guchar* bytes = g_base64_decode(base64_png.c_str(), &length);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    std::pair<int, int> size { 0, 0 };
    if (gdk_pixbuf_loader_write(loader, bytes, length, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
        size = { gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image) };
    }
    g_object_unref(loader);
    g_free(bytes);
    return size;
}

// Scaling keeps the aspect ratio: 2100 by 900 times 1400/2100 gives 1400 by 600, and 700 by 2800
// halves to 350 by 1400. A longer side of exactly 1400 already fits. Input that decodes to no
// picture, empty text included, comes back unchanged.
TEST(Downscale, ShrinksTheLongerSideTo1400OnlyWhenThatIsShorter)
{
    auto wide = test_support::photo_png_base64(2100, 900);
    auto small = llm::downscale(wide);
    EXPECT_LT(small.size(), wide.size());
    EXPECT_EQ(size_of(small), (std::pair { 1400, 600 }));

    auto tall = test_support::photo_png_base64(700, 2800);
    EXPECT_EQ(size_of(llm::downscale(tall)), (std::pair { 350, 1400 }));

    // Already small enough, or not a picture at all: sent as it came.
    auto fits = test_support::photo_png_base64(1400, 300);
    EXPECT_EQ(llm::downscale(fits), fits);
    for (std::string other : { std::string(2000, 'A'), std::string("not base64 at all!"), std::string() })
        EXPECT_EQ(llm::downscale(other), other);
}

// An opening fence line with its language tag is dropped, an unclosed fence is allowed, and only
// the first newline after the fence goes, so later blank lines stay. Without a fence, surrounding
// whitespace is trimmed. CRLF becomes LF, and a result with nothing left is an error whose message
// is "empty completion".
TEST(CleanWispReply, KeepsOnlyTheCode)
{
    using R = std::optional<std::string>;
    struct Case {
        char const* content;
        R expected; // none: "empty completion"
    };
    Case const cases[] = {
        { "```python\nprint(1)\n```", R { "print(1)" } },
        { "```python\nprint(1)", R { "print(1)" } },
        { "``", R { "``" } },
        { "\n\n  x = 1", R { "x = 1" } },
        { "```\n\n\nx = 1\n```", R { "\n\nx = 1" } },
        { "```js", std::nullopt },
        { "```js\n```", std::nullopt },
        { "   \n\t", std::nullopt },
        { "", std::nullopt },
        { "```cpp\r\nint a;\r\nint b;\r\n```\r\n", R { "int a;\nint b;" } },
        // Only a closing fence alone on its line is dropped.
        { "```\na = 1\n``` done", R { "a = 1\n``` done" } },
        { "for x in y:\n    pass", R { "for x in y:\n    pass" } },
    };
    for (auto const& c : cases) {
        auto cleaned = llm::clean_wisp_reply(c.content);
        // ASSERT ends the test on the wrong kind of result, before the value or the error it lacks
        // is read.
        if (c.expected) {
            ASSERT_TRUE(cleaned) << c.content;
            EXPECT_EQ(*cleaned, *c.expected) << c.content;
        } else {
            ASSERT_FALSE(cleaned) << c.content;
            EXPECT_EQ(cleaned.error().message, "empty completion");
        }
    }
}

// The screen task's language wins, trimmed and lower-cased, unless it is blank or none. After it
// come signs in the code around the caret, then the context, then the editor name, and otherwise
// "text". Signs are tried in table order and with their letter case, so "DEF F" matches none and
// falls to the editor. An editor with no known language, such as HTML, gives "text".
TEST(WispLanguage, ScreenTaskThenCodeThenContextThenEditor)
{
    using T = std::optional<ScreenTask>;
    struct Case {
        T screen;
        char const* before;
        char const* after;
        char const* context;
        char const* editor;
        char const* expected;
    };
    Case const cases[] = {
        { T { { " Kotlin ", "t" } }, "def f():", "", "", "rust", "kotlin" },
        { T { { "None", "t" } }, "", "", "", "Go", "go" },
        { T { { "  ", "t" } }, "let mut x", "", "", "", "rust" },
        // Table order wins over the position in the text.
        { std::nullopt, "fn main() {} def f():", "", "", "", "python" },
        { std::nullopt, "", "console.log(x => x)", "def ", "", "javascript" },
        { std::nullopt, "x = 1", "", "we used std::vector", "python", "cpp" },
        { std::nullopt, "DEF F", "", "", " TypeScript ", "typescript" },
        { std::nullopt, "", "", "", "HTML", "text" },
        { std::nullopt, "", "", "", "", "text" },
        { std::nullopt, "", "", "", "Text", "text" },
        { std::nullopt, "package main", "", "", "", "go" },
        { std::nullopt, "", "public class A", "", "", "java" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(llm::wisp_language(c.screen, c.before, c.after, c.context, c.editor), c.expected) << c.before << "|" << c.editor;
}

// Points the data folder at a fresh temporary directory, so legend() writes its text at the path
// of the legend named "Legend 1", creating the folders first.
class WispContext : public ::testing::Test {
protected:
    void SetUp() override { state.config.data_dir = dir.path(); }

    void legend(std::string const& text)
    {
        auto path = legend::path_for(dir.path(), "Legend 1");
        std::filesystem::create_directories(path.parent_path());
        test_support::write_text(path, text);
    }

    test_support::TempDir dir;
    state::AppState state;
};

// A legend of whitespace only, with every list empty, gives an empty context with no headings.
TEST_F(WispContext, IsEmptyWithNothingToTell)
{
    legend("   \n");
    EXPECT_EQ(llm::wisp_context(state), "");
}

// Sections come in the order legend, transcript, conversation, screen captures, each under its
// heading and separated by a blank line. Every entry is trimmed, chat lines carry their role, and
// exchanges show only their text.
TEST_F(WispContext, JoinsLegendTranscriptChatAndScreenAnswers)
{
    legend("Go and Postgres.");
    state.transcript.set({ { " Tell me about caching. ", true, 1 }, { "How do you invalidate?", true, 2 } });
    state.chat.set({ { "user", " Why Redis? ", 1 }, { "assistant", "Speed.\n", 2 } });
    state.recent_exchanges.set({ { "", "  Two sum with a map. ", 3 } });
    EXPECT_EQ(llm::wisp_context(state),
        "Candidate legend (Legend 1):\nGo and Postgres.\n\n"
        "Interview transcript (recent):\nTell me about caching.\nHow do you invalidate?\n\n"
        "Conversation:\nuser: Why Redis?\nassistant: Speed.\n\n"
        "Screen captures read:\nTwo sum with a map.");
}

TEST_F(WispContext, KeepsTheNewestOfEachListAndCutsTheWhole)
{
    legend(std::string(5000, 'L'));
    std::vector<state::TranscriptLine> lines;
    for (int i = 0; i < 25; ++i)
        lines.push_back({ "line " + std::to_string(i), true, std::uint64_t(i) });
    state.transcript.set(lines);
    std::vector<state::ChatMsg> chat;
    for (int i = 0; i < 14; ++i)
        chat.push_back({ "user", "m" + std::to_string(i), 0 });
    state.chat.set(chat);
    std::vector<state::ChatMsg> exchanges;
    for (int i = 0; i < 6; ++i)
        exchanges.push_back({ "", "e" + std::to_string(i), 0 });
    state.recent_exchanges.set(exchanges);

    auto context = llm::wisp_context(state);
    EXPECT_EQ(context.find("Candidate legend (Legend 1):\n" + std::string(3000, 'L') + "\n\n"), 0u);
    EXPECT_EQ(context.find("line 4\n"), std::string::npos);
    EXPECT_NE(context.find("\nline 5\n"), std::string::npos);
    EXPECT_EQ(context.find("user: m1\n"), std::string::npos);
    EXPECT_NE(context.find("user: m2\n"), std::string::npos);
    EXPECT_EQ(context.find("\ne1\n"), std::string::npos);
    EXPECT_TRUE(context.ends_with("e2\ne3\ne4\ne5"));

    // One 7000-character transcript line pushes the whole past its limit, and the result is cut to
    // exactly 6000 characters as char_count counts them.
    state.transcript.set({ { std::string(7000, 'x'), true, 1 } });
    EXPECT_EQ(util::char_count(llm::wisp_context(state)), 6000u);
}

// The code before the caret keeps its last 4000 characters and the code after keeps its first 400,
// as the a and d padding shows. An empty context still prints its heading, and an editor name
// replaces the generic editor wording. A screen task adds a closing rule to the system text and a
// first section to the user text. The language stays the prompt's own, not the screen's.
TEST(WispMessages, SayWhereTheCaretIsAndWhatTheTaskIs)
{
    llm::WispPrompt prompt;
    prompt.language = "python";
    prompt.before = std::string(10, 'a') + std::string(4000, 'b');
    prompt.after = std::string(400, 'c') + "d";
    auto messages = llm::wisp_messages(prompt);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    std::string system = messages[0]["content"];
    EXPECT_THAT(system, ::testing::StartsWith("You are a precise code completion engine inside a code editor. Continue"));
    EXPECT_THAT(system, ::testing::EndsWith("Match the surrounding language and style. Language: python."));
    EXPECT_EQ(messages[1]["role"], "user");
    EXPECT_EQ(messages[1]["content"],
        "Session context (what the interview is about):\n\n\nCode before the caret:\n```\n" + std::string(4000, 'b')
            + "\n```\n\nCode after the caret:\n```\n" + std::string(400, 'c') + "\n```\n\nWrite the next code only.");

    prompt.editor = "Code";
    prompt.context = "Conversation:\nuser: hi";
    prompt.screen = ScreenTask { "Go", "Reverse a list." };
    messages = llm::wisp_messages(prompt);
    system = messages[0]["content"];
    EXPECT_THAT(system, ::testing::HasSubstr("inside Code. Continue"));
    EXPECT_THAT(system, ::testing::EndsWith("Language: python. The screen task outranks the session context; never answer a task that is not on screen."));
    EXPECT_THAT(messages[1]["content"].get<std::string>(),
        ::testing::StartsWith("Current task on screen (authoritative; ignore any other task mentioned later):\nReverse a list.\n\n"
                              "Session context (what the interview is about):\nConversation:\nuser: hi\n\nCode before the caret:"));
}

}
