/*
 * Checks how the shell reads command arguments, keyboard shortcuts and bridge messages. arg and
 * opt_arg decode typed values from an Invoke and throw ArgError naming the key and the command in
 * backticks. Shortcut::parse accepts modifier aliases, and to_string prints one normalized form.
 * read_bridge_message enforces a depth and a size limit and still reports the id of a refused
 * message when it can.
 */
#include "shell/shell.hpp"

#include <gtest/gtest.h>

using shell::ArgError;
using shell::Invoke;
using shell::json;

namespace {

// Builds an Invoke for the command "demo", which error messages must quote, with a callback that
// discards replies.
Invoke call(json args) { return Invoke("answer", "demo", std::move(args), [](auto) { }); }

}

TEST(ShellArgs, DecodesEachTypeAndRefusesMistypedOrMissingKeys)
{
    // The unread "extra" key shows that unknown keys do not cause a refusal.
    auto c = call({ { "s", "text" }, { "b", true }, { "u", 5 }, { "d", 2.5 }, { "n", nullptr }, { "neg", -1 }, { "extra", 1 } });
    EXPECT_EQ(shell::arg<std::string>(c, "s"), "text");
    EXPECT_TRUE(shell::arg<bool>(c, "b"));
    EXPECT_EQ(shell::arg<std::uint64_t>(c, "u"), 5u);
    EXPECT_EQ(shell::arg<double>(c, "d"), 2.5);
    // Reading a double accepts an integer value: 5 reads as 5.0.
    EXPECT_EQ(shell::arg<double>(c, "u"), 5.0); // an integer is a number
    EXPECT_TRUE(shell::arg<json>(c, "n").is_null()); // "any JSON" takes null

    struct Bad {
        char const* key;
        std::function<void()> read;
    };
    // Each row expects a refusal: a bool read as text, text read as a bool, a negative or
    // fractional value read as unsigned, a missing key, null read as a bool, and a wrongly typed
    // value given to opt_arg.
    Bad bad[] = {
        { "b", [&] { shell::arg<std::string>(c, "b"); } },
        { "s", [&] { shell::arg<bool>(c, "s"); } },
        { "neg", [&] { shell::arg<std::uint64_t>(c, "neg"); } },
        { "d", [&] { shell::arg<std::uint64_t>(c, "d"); } },
        { "missing", [&] { shell::arg<json>(c, "missing"); } },
        { "n", [&] { shell::arg<bool>(c, "n"); } },
        { "b", [&] { shell::opt_arg<std::string>(c, "b"); } },
    };
    for (auto const& b : bad) {
        try {
            b.read();
            ADD_FAILURE() << "no refusal for " << b.key;
        } catch (ArgError const& e) {
            // The message must quote both the key and the command in backticks.
            EXPECT_NE(std::string(e.what()).find(std::string("`") + b.key + "`"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("`demo`"), std::string::npos) << e.what();
        }
    }
}

TEST(ShellArgs, MissingKeyNamesCommandAndKey)
{
    try {
        shell::arg<json>(call(json::object()), "patch");
        FAIL();
    } catch (ArgError const& e) {
        // The missing-key message also has a plain form naming the command and the key.
        EXPECT_NE(std::string(e.what()).find("command demo missing required key patch"), std::string::npos);
    }
    // opt_arg gives nullopt both for a null value and for an absent key.
    EXPECT_EQ(shell::opt_arg<std::uint64_t>(call({ { "limit", nullptr } }), "limit"), std::nullopt);
    EXPECT_EQ(shell::opt_arg<std::uint64_t>(call(json::object()), "limit"), std::nullopt);
}

// "Ctrl" and "Option" are read as Control and Alt, and modifiers print with Control before Alt. A
// trailing '+' with no key or an unknown modifier is refused.
TEST(ShellShortcut, ParsesAndPrintsCombinations)
{
    struct Case {
        char const* text;
        bool ok;
        char const* printed;
    };
    Case cases[] = {
        { "Control+Alt+KeyG", true, "Control+Alt+KeyG" },
        { "Ctrl+Option+Equal", true, "Control+Alt+Equal" },
        { "Escape", true, "Escape" },
        { "Alt+Control+ArrowLeft", true, "Control+Alt+ArrowLeft" },
        { "Control+", false, "" },
        { "Hyper+KeyA", false, "" },
    };
    for (auto const& c : cases) {
        auto s = shell::Shortcut::parse(c.text);
        // ASSERT stops the test here, so a result that should have parsed but did not is never
        // dereferenced below.
        ASSERT_EQ(bool(s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s->to_string(), c.printed);
        }
    }
}

// An id of 0 means none was found. A refused message keeps its id when the id comes before the
// part that breaks a limit. In the last case the id follows "cmd", and it is not recovered.
TEST(ShellBridge, MessagesAreReadWithinBoundsAndARefusedOneKeepsItsIdForTheReply)
{
    // 300 nested brackets exceed the 256-level depth limit named in the error.
    std::string const deep = R"({"id":7,"cmd":"x","args":)" + std::string(300, '[') + std::string(300, ']') + "}";
    // A string of exactly k_max_bridge_message bytes plus its envelope is larger than the limit.
    std::string const huge = R"({"id":9,"cmd":"x","args":{"t":")" + std::string(shell::k_max_bridge_message, 'a') + "\"}}";
    struct Case {
        char const* name;
        std::string text;
        std::uint64_t id;
        char const* error; // empty: runnable
    };
    Case const cases[] = {
        { "a plain call", R"({"id":3,"cmd":"get_status","args":{"a":1}})", 3, "" },
        { "no args", R"({"id":4,"cmd":"get_status"})", 4, "" },
        { "nested too deeply", deep, 7, "nests more than 256 levels deep" },
        { "too large", huge, 9, "too large" },
        { "no command", R"({"id":5})", 5, "names no command" },
        { "no id", R"({"cmd":"get_status"})", 0, "no positive integer id" },
        { "not an object", "[1]", 0, "not a JSON object" },
        { "a deep message without a leading id", R"({"cmd":"x","id":8,"args":)" + std::string(300, '[') + "}", 0, "nests more" },
    };
    for (auto const& c : cases) {
        auto m = shell::read_bridge_message(c.text);
        EXPECT_EQ(m.id, c.id) << c.name;
        if (std::string(c.error).empty()) {
            EXPECT_FALSE(m.error) << c.name << ": " << m.error.value_or("");
        } else {
            ASSERT_TRUE(m.error) << c.name;
            EXPECT_NE(m.error->find(c.error), std::string::npos) << c.name << ": " << *m.error;
        }
    }
    // A runnable message exposes its command name and its arguments object.
    auto plain = shell::read_bridge_message(R"({"id":3,"cmd":"get_status","args":{"a":1}})");
    EXPECT_EQ(plain.cmd, "get_status");
    EXPECT_EQ(plain.args, (shell::json { { "a", 1 } }));
}
