/*
 * Tests the base utilities: UTF-8 text helpers that count characters, trimming, validation,
 * ASCII-only lowering and lossy repair; private temp folders and the start-up sweep of folders
 * left by ended processes; the millisecond clock; private file writes that leave nothing half
 * done; and JSON refused on size or depth before it is parsed. Each test that touches files makes
 * its own temp folder.
 */
#include "base/util.hpp"

#include "core_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(UtilText, TruncateCountsCharacters)
{
    struct Case {
        char const* text;
        std::size_t n;
        char const* expected;
    };
    // n counts characters, not bytes: a cut text ends in an ellipsis, one of at most n characters
    // comes back whole, and an empty text stays empty even at zero.
    Case const cases[] = {
        { "h\u00e9llo", 2, "h\u00e9\u2026" },
        { "h\u00e9llo", 5, "h\u00e9llo" },
        { "h\u00e9llo", 0, "\u2026" },
        { "", 0, "" },
        { "\U0001F600\U0001F600", 1, "\U0001F600\u2026" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(util::truncate_chars(c.text, c.n), c.expected) << c.text << " " << c.n;
    // The é is two bytes but one character, so the word counts five.
    EXPECT_EQ(util::char_count("h\u00e9llo"), 5u);
    EXPECT_EQ(util::last_chars("h\u00e9llo", 4), "\u00e9llo");
    EXPECT_EQ(util::first_chars("h\u00e9llo", 2), "h\u00e9");
}

TEST(UtilText, TrimAndUtf8)
{
    // Unicode spaces are trimmed too (a no-break and an em space here), while the space inside
    // stays.
    EXPECT_EQ(util::trim(" \t\u00a0x y\u2003\n"), "x y");
    EXPECT_EQ(util::trim("   "), "");
    EXPECT_TRUE(util::is_blank("\u3000 "));
    EXPECT_TRUE(util::is_utf8("\u00e9\U0001F600"));
    EXPECT_FALSE(util::is_utf8("\xff"));
    EXPECT_FALSE(util::is_utf8("\xc0\xaf"));         // overlong
    EXPECT_FALSE(util::is_utf8("\xed\xa0\x80"));     // surrogate
    EXPECT_FALSE(util::is_utf8("\xe2\x82"));         // cut short
}

TEST(UtilText, AsciiLowerFoldsOnlyAsciiLetters)
{
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Only A to Z change, byte by byte, so bytes that are not UTF-8 are no error.
    Case const cases[] = {
        { "", "" },
        { "HTTPS://Example.COM/Path", "https://example.com/path" },
        { "AZaz09-_~@[`{", "azaz09-_~@[`{" }, // the bytes next to A-Z ('@', '[', '`', '{') stay
        { "\u00c4\u00d6 \u0130 \u212a", "\u00c4\u00d6 \u0130 \u212a" }, // non-ASCII letters (and the Kelvin sign) stay
        { "\xff\xc0" "A", "\xff\xc0" "a" }, // bytes that are not UTF-8 pass through
    };
    for (auto const& c : cases)
        EXPECT_EQ(util::ascii_lower(c.text), c.expected) << c.text;
}

TEST(UtilTempDir, PrivateAndNeverReused)
{
    // Two calls with one prefix must give different folders, each mode 0700 and named prefix-pid-,
    // the pattern the stale sweep below reads.
    auto a = util::private_temp_dir("lf-test");
    auto b = util::private_temp_dir("lf-test");
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_NE(*a, *b);
    struct stat st {};
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(a->filename().string().find("lf-test-" + std::to_string(::getpid()) + "-"), std::string::npos);
    std::filesystem::remove_all(*a);
    std::filesystem::remove_all(*b);
}

TEST(UtilTempDir, AStartRemovesOnlyTheFoldersOfProcessesThatEnded)
{
    test_support::TempDir dir;
    // A process id that no longer runs: a child that has ended and been reaped.
    pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

    auto make = [&](std::string const& name) {
        std::filesystem::create_directory(dir.path() / name);
        std::ofstream(dir.path() / name / "shot.png") << "picture";
        return dir.path() / name;
    };
    // Folders of the ended pid, with or without a retry suffix, must go; this process's folder,
    // one with a longer prefix, and one whose pid part is not a number must stay.
    auto const dead = make("lf-shot-" + std::to_string(ended) + "-1700000000000");
    auto const dead_retry = make("lf-shot-" + std::to_string(ended) + "-1700000000000-1");
    auto const mine = make("lf-shot-" + std::to_string(::getpid()) + "-1700000000000");
    auto const other_prefix = make("lf-shotx-" + std::to_string(ended) + "-1700000000000");
    auto const not_a_pid = make("lf-shot-abc-1700000000000");

    util::remove_stale_temp_dirs("lf-shot", dir.path());

    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_FALSE(std::filesystem::exists(dead_retry));
    EXPECT_TRUE(std::filesystem::exists(mine / "shot.png"));
    EXPECT_TRUE(std::filesystem::exists(other_prefix));
    EXPECT_TRUE(std::filesystem::exists(not_a_pid));
}

TEST(UtilClock, NowIsMillisecondsSinceTheEpoch)
{
    auto now = util::now_ms();
    // Loose bounds, yet far from what a count in seconds or microseconds would give.
    EXPECT_GT(now, 1'600'000'000'000u);
    EXPECT_LT(now, 4'000'000'000'000u);
}

TEST(UtilText, LossyUtf8ReplacesEachIllFormedSequence)
{
    struct Case {
        char const* bytes;
        char const* expected;
    };
    Case const cases[] = {
        { "plain \u00e9\U0001F600", "plain \u00e9\U0001F600" },
        { "a\xff" "b", "a\uFFFD" "b" },
        { "\xc0\xaf", "\uFFFD\uFFFD" },          // overlong: two bad bytes
        { "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD" }, // surrogate
        { "end \xe2\x82", "end \uFFFD" },         // cut short at the end: one replacement
        { "", "" },
    };
    for (auto const& c : cases) {
        std::string out = util::lossy_utf8(c.bytes);
        EXPECT_EQ(out, c.expected) << c.bytes;
        EXPECT_TRUE(util::is_utf8(out));
    }
}

TEST(UtilFiles, WritesArePrivateWholeAndNeverReplaceWhenAskedNotTo)
{
    test_support::TempDir dir;
    auto mode = [](std::filesystem::path const& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
    };

    // Creates both nested folders; the last must have mode 0700.
    ASSERT_TRUE(util::make_private_dirs(dir / "a" / "b"));
    EXPECT_EQ(mode(dir / "a" / "b"), 0700u);

    auto replaced = dir / "a" / "b" / "settings.json";
    // The second write replaces the first; the file gets mode 0600 and no settings.json.tmp is
    // left beside it.
    ASSERT_TRUE(util::write_file_replacing(replaced, "one"));
    ASSERT_TRUE(util::write_file_replacing(replaced, "two"));
    EXPECT_EQ(test_support::read_text(replaced), "two");
    EXPECT_EQ(mode(replaced), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "settings.json.tmp"));

    auto seed = dir / "context.md";
    // The inner bool tells whether the file was written: true the first time, false once it
    // exists, and then its content is untouched.
    auto first = util::write_file_if_absent(seed, "seed");
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    auto second = util::write_file_if_absent(seed, "other");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(test_support::read_text(seed), "seed");
    EXPECT_EQ(mode(seed), 0600u);

    // A folder that cannot be written gives an error and leaves nothing behind.
    auto locked = dir / "locked";
    ASSERT_TRUE(util::make_private_dirs(locked));
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Checked with access, since a process that bypasses permissions could still write; then the
    // failure case is not checked.
    if (::access(locked.c_str(), W_OK) != 0) { // root writes anyway
        EXPECT_FALSE(util::write_file_if_absent(locked / "x", "text"));
        EXPECT_FALSE(std::filesystem::exists(locked / "x"));
    }
}

TEST(UtilJson, OutsideJsonIsRefusedBeforeParsingWhenTooLargeOrTooDeep)
{
    // Depth counts open brackets outside strings; size counts the bytes of the whole text, so 1001
    // spaces and a digit are 1002.
    util::JsonLimits const limits { .max_bytes = 1000, .max_depth = 8 };
    struct Case {
        char const* name;
        std::string text;
        char const* error; // empty: parsed
    };
    Case const cases[] = {
        { "shallow object", R"({"a":[1,{"b":[2]}]})", "" },
        { "exactly the depth", std::string(8, '[') + std::string(8, ']'), "" },
        { "one level too deep", std::string(9, '[') + std::string(9, ']'), "nests more than 8 levels deep" },
        { "an unclosed flood of brackets", std::string(900, '['), "nests more than 8 levels deep" },
        { "brackets inside strings do not count", R"({"a":"[[[[[[[[[[[[{{{{{{{{{{\"]]]"})", "" },
        { "an escaped backslash ends before the quote", R"(["\\",[[[[[[[[1]]]]]]]])", "nests more than 8 levels deep" },
        { "over the size", std::string(1001, ' ') + "1", "too large (1002 bytes; the limit is 1000)" },
        { "not JSON", "{\"a\":", "not JSON" },
    };
    // 900 unclosed brackets fail on depth rather than as not JSON, so depth is checked before
    // parsing; an escaped backslash closes its string, so the brackets after it count.
    for (auto const& c : cases) {
        auto r = util::parse_json_bounded(c.text, limits);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
        } else {
            ASSERT_FALSE(r) << c.name;
            // Matched as a part of the message, so only the quoted words are fixed.
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
        }
    }
}
