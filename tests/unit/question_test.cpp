// The question test, the de-duplication key and the automatic wisp rule, as tables of cases, and the
// word tables that lookups match against.
#include "listening/session.hpp"
#include "core/state.hpp"
#include "legends/legend.hpp"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>

namespace {

// One row of the question table: the line heard, the verdict is_question must give, and a reason
// printed with any mismatch.
struct Case {
    char const* text;
    bool question;
    char const* why;
};

// The length rows put the bar between 11 and 12 characters, counted as characters rather than
// bytes and after trimming, and a question mark does not lift it. Past that bar, a question mark
// anywhere, a starter at the very front or a phrase anywhere makes a question. Up to four leading
// fillers are skipped before a starter is looked for; a fifth stops the skipping, though a phrase
// still matches.
TEST(Question, WordTest)
{
    Case const cases[] = {
        // Length, counted in characters after trimming.
        { "Is it done?", false, "11 characters with a question mark" },
        { "Are you ok??", true, "12 characters with a question mark" },
        { "Как дела а?", false, "11 Cyrillic characters are 20 bytes, still too short" },
        { "Как дела, а?", true, "12 Cyrillic characters with a question mark" },
        { "   What's up?    ", false, "10 characters padded to 17" },
        { "", false, "empty" },
        { "So the answer? is no, right", true, "a question mark anywhere" },
        { "We use Postgres for everything", false, "a plain statement" },
        { "The weather is nice in Berlin today.", false, "a plain statement with a full stop" },
        // Starters, in any letter case; the trailing space belongs to the starter.
        { "How does DNS resolution work", true, "starter" },
        { "HOW DOES DNS RESOLUTION WORK", true, "starter, upper case" },
        { "How, exactly, did that break", false, "how followed by a comma is not the starter" },
        { "Walk me through your last project", true, "two-word starter" },
        { "Напишите функцию сортировки", true, "starter without a trailing space" },
        { "Мы обсудим архитектуру позже", false, "a starter word that is not first" },
        // Leading Russian fillers.
        { "Ну, так — давай объясни устройство TCP", true, "three fillers, then a starter" },
        { "ну, так — давай, итак, объясни устройство TCP", true, "four fillers, then a starter" },
        { "ну, так — давай, итак, вот объясни устройство TCP", false, "five fillers hide the starter" },
        { "ну, так, давай, итак, вот что такое TCP", true, "five fillers, but a phrase matches" },
        { "ЕЩЁ, ОБЪЯСНИ ПОДРОБНЕЕ ПРО КЭШ", true, "upper-case filler with a comma, then a starter" },
        { "ок, what happens on fork", true, "Russian filler before an English starter" },
        { "ну !! объясни устройство TCP", false, "a word of punctuation only stops the skipping" },
        { "ну-ка объясни устройство TCP", false, "a hyphen stays inside the word" },
        { "Дальше мы перейдём к задаче", false, "a filler followed by no starter" },
        { "Итак... объясни устройство TCP", true, "dots after a filler are skipped" },
        // Phrases anywhere in the line.
        { "So tell me, what is the CAP theorem", true, "phrase in the middle" },
        { "Интересно, в чём разница между ними", true, "Russian phrase in the middle" },
        { "And the time complexity of that approach", true, "phrase" },
        { "It was not what I expected at all", false, "\"what \" only counts at the start" },
    };
    // Each failure prints the row's reason and the quoted text, so the failing row can be found
    // without an index.
    for (auto const& c : cases)
        EXPECT_EQ(session::is_question(c.text), c.question) << c.why << ": \"" << c.text << "\"";
}

// An empty entry matches every text it is tried on, and a repeated one usually stands where another
// word was meant.
TEST(WordTables, NoEntryIsEmptyOrRepeated)
{
    // A name to print and a read-only view of the entries, so tables of different lengths fit one
    // loop.
    struct Table {
        char const* name;
        std::span<std::string_view const> entries;
    };
    Table const tables[] = {
        { "session::FILLERS", session::FILLERS },
        { "session::STARTERS", session::STARTERS },
        { "session::PHRASES", session::PHRASES },
        { "legend::k_skipped_folders", legend::k_skipped_folders },
        { "legend::k_text_extensions", legend::k_text_extensions },
    };
    // Each table gets its own set, so a word may appear in two different tables; only a repeat
    // inside one table fails.
    for (auto const& table : tables) {
        std::set<std::string_view> seen;
        for (std::size_t i = 0; i < table.entries.size(); ++i) {
            std::string_view const entry = table.entries[i];
            EXPECT_FALSE(entry.empty()) << table.name << "[" << i << "] is empty";
            EXPECT_TRUE(seen.insert(entry).second) << table.name << "[" << i << "] repeats \"" << entry << "\"";
        }
    }
}

// The key is lower-cased, Cyrillic included. Punctuation is removed without leaving a gap, so
// "well-known" becomes "wellknown". Whitespace runs, tabs included, fold into one space, and the
// ends are trimmed. Digits stay, a text of punctuation only yields an empty key, and different
// texts such as "C++ vs C#" can share one key.
TEST(Question, NormalizedKey)
{
    std::pair<char const*, char const*> const cases[] = {
        { "What is a mutex?", "what is a mutex" },
        { "  what IS a   MUTEX ", "what is a mutex" },
        { "What's a well-known\tissue?", "whats a wellknown issue" },
        { "Что ТАКОЕ Ёлка — объясни!", "что такое ёлка объясни" },
        { "?!", "" },
        { "C++ vs C#, 2024", "c vs c 2024" },
    };
    for (auto const& [text, key] : cases)
        EXPECT_EQ(session::normalize_question(text), key) << text;
}

// claim_auto_wisp refuses while the setting is off or the wisp is showing, and a refusal never
// moves last_wisp_auto_ms. Otherwise it succeeds once at least 3000 ms have passed since the stamp
// and stores the given time as the new stamp: from t0, a claim at t0 + 2999 fails and one at t0 +
// 3000 succeeds.
TEST(Question, AutomaticWispRule)
{
    // A large millisecond count, so the zero stamp of a fresh AppState lies far more than 3 s
    // before it and the first claim can pass.
    constexpr std::uint64_t t0 = 1'700'000'000'000;
    state::AppState s;
    // Both helpers change state through with(), which hands the callback a mutable reference to
    // the settings or to the wisp state.
    auto set_auto = [&](bool on) { s.settings.with([&](settings::Settings& v) { v.wisp_auto = on; }); };
    auto set_visible = [&](bool on) { s.wisp.with([&](wisp::WispState& w) { w.visible = on; }); };

    set_auto(false);
    EXPECT_FALSE(session::claim_auto_wisp(s, t0)) << "setting off";
    EXPECT_EQ(s.last_wisp_auto_ms.load(), 0u);

    set_auto(true);
    set_visible(true);
    EXPECT_FALSE(session::claim_auto_wisp(s, t0)) << "wisp already showing";
    EXPECT_EQ(s.last_wisp_auto_ms.load(), 0u) << "a refusal leaves the stamp";

    set_visible(false);
    EXPECT_TRUE(session::claim_auto_wisp(s, t0)) << "first trigger of the run";
    EXPECT_EQ(s.last_wisp_auto_ms.load(), t0);
    EXPECT_FALSE(session::claim_auto_wisp(s, t0 + 1000)) << "1 s later";
    EXPECT_FALSE(session::claim_auto_wisp(s, t0 + 2999)) << "just under 3 s";
    EXPECT_EQ(s.last_wisp_auto_ms.load(), t0);
    EXPECT_TRUE(session::claim_auto_wisp(s, t0 + 3000)) << "3 s later";
    EXPECT_EQ(s.last_wisp_auto_ms.load(), t0 + 3000);

    // The wall clock set back behind the stamp counts as no time passed.
    std::uint64_t const stamp = t0 + 3000;
    // A time 60 s before the stamp is refused and leaves the stamp as it was, so the next claim is
    // still measured from the old stamp: 2999 ms after it fails and 3000 ms after it passes.
    EXPECT_FALSE(session::claim_auto_wisp(s, stamp - 60'000));
    EXPECT_FALSE(session::claim_auto_wisp(s, stamp + 2999));
    EXPECT_EQ(s.last_wisp_auto_ms.load(), stamp);
    EXPECT_TRUE(session::claim_auto_wisp(s, stamp + 3000));
}

}
