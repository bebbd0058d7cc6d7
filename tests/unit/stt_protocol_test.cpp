/*
 * Drives the speech-to-text side with no network: the query escaping and relay address builders,
 * the mock switch read from the environment, and a Receiver fed messages as a relay would send
 * them. Each Receiver sits on a ListeningEnv and writes the interim words into a PendingWords;
 * handle_text, handle_binary and handle_close return flags that tell the caller to flush the
 * gathered utterance or that the connection is done. The later tests join the Receiver to
 * session::keep_words_and_ask, keep_all and keep_pending, and check what reaches the session log,
 * the shown transcript and the journal read back at the next start.
 */
#include "listening/stt.hpp"

#include "listening_fixture.hpp"
#include "listening/session.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using listening_test::ListeningEnv;
using stt::Receiver;
using util::json;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a Results message with one alternative; speech_final defaults to false, so most callers
// only choose interim or final.
std::string results(std::string const& text, bool is_final, bool speech_final = false)
{
    return json { { "type", "Results" }, { "channel", { { "alternatives", json::array({ { { "transcript", text } } }) } } }, { "is_final", is_final },
        { "speech_final", speech_final } }
        .dump();
}

}

TEST(SttUrl, QueryValuesAreEscapedByteWise)
{
    // Letters, digits, -._~ and '/' pass through; every other byte, space, NUL and each byte of a
    // multi-byte letter alike, becomes its own %XX in upper-case hex.
    EXPECT_EQ(stt::escape_query_value("nova 3"), "nova%203");
    EXPECT_EQ(stt::escape_query_value("Az09-._~/"), "Az09-._~/");
    EXPECT_EQ(stt::escape_query_value("\xD0\xB6"), "%D0%B6"); // a Cyrillic letter: two bytes
    EXPECT_EQ(stt::escape_query_value("a&b=c?"), "a%26b%3Dc%3F");
    EXPECT_EQ(stt::escape_query_value(std::string_view("+%\0\x7f\xff", 5)), "%2B%25%00%7F%FF");
    // Only the model and language are filled in; the rest of the query is fixed: 16000 Hz mono
    // linear16 audio with interim results, endpointing and voice-activity events on.
    EXPECT_EQ(stt::listen_query("nova 3", "ru"),
        "model=nova%203&language=ru&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&smart_format=true"
        "&punctuate=true&endpointing=300&vad_events=true&utterance_end_ms=1000");
}

TEST(SttUrl, TheRelayBaseBecomesAWebSocketAddress)
{
    // Trailing slashes of the base are dropped before /api/stt is added, and https becomes wss
    // while http becomes ws.
    EXPECT_EQ(stt::relay_url("https://relay.example//", "q=1"), "wss://relay.example/api/stt?q=1");
    EXPECT_EQ(stt::relay_url("http://127.0.0.1:8787", "q=1"), "ws://127.0.0.1:8787/api/stt?q=1");
    EXPECT_EQ(stt::relay_url("http://127.0.0.1:8787/base/", "q"), "ws://127.0.0.1:8787/base/api/stt?q");
    // The scheme is case-insensitive and only the one at the start changes.
    EXPECT_EQ(stt::relay_url("HTTPS://relay.example", "q"), "wss://relay.example/api/stt?q");
    EXPECT_EQ(stt::relay_url("Http://127.0.0.1:8787", "q"), "ws://127.0.0.1:8787/api/stt?q");
    EXPECT_EQ(stt::relay_url("https://relay.example/http://x", "q"), "wss://relay.example/http://x/api/stt?q");
}

TEST(SttUrl, MockOnlyForExactlyOne)
{
    // Only the exact string 1 turns the mock on; padded values, other true-sounding words and an
    // unset variable all leave it off.
    for (auto [value, on] : std::vector<std::pair<std::optional<std::string>, bool>> { { "1", true }, { " 1", false }, { "1 ", false }, { "true", false }, { std::nullopt, false } }) {
        test_support::ScopedEnv env("LUMENFOLD_MOCK", value);
        EXPECT_EQ(stt::mock_enabled(), on) << value.value_or("(unset)");
    }
}

TEST(SttReceiver, InterimAndFinalResultsAreEmittedInKeyOrderAndGathered)
{
    ListeningEnv env;
    auto t0 = Clock::now();
    state::PendingWords words;
    Receiver rx(env.app, *env.state, words, t0);

    // An interim result neither flushes nor ends the connection and is not gathered into the
    // utterance; it only replaces the interim words.
    auto out = rx.handle_text(results("tell me", false), t0);
    EXPECT_FALSE(out.flush);
    EXPECT_FALSE(out.done);
    EXPECT_TRUE(rx.utterance().empty()) << "interim results are not gathered";
    rx.handle_text(results("tell me about", false), t0);
    EXPECT_EQ(words.interim, "tell me about") << "the newest interim result is the one the card shows";
    // The final text is trimmed before it joins the utterance, and the time passed with it becomes
    // last_final.
    out = rx.handle_text(results("  tell me about yourself  ", true), t0 + 100ms);
    EXPECT_FALSE(out.flush);
    EXPECT_EQ(rx.utterance(), "tell me about yourself");
    EXPECT_TRUE(words.interim.empty()) << "a final result replaces it";
    EXPECT_EQ(rx.last_final, t0 + 100ms);

    // Three transcript events in arrival order: the two interim results, then the final one.
    auto events = env.app.events_named("transcript");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload["text"], "tell me");
    EXPECT_EQ(events[0].payload["final"], false);
    EXPECT_EQ(events[2].payload["text"], "tell me about yourself");
    EXPECT_EQ(events[2].payload["final"], true);
    EXPECT_TRUE(events[2].payload["ts"].is_number_unsigned());
    // The payload goes out with its keys as text, final, ts.
    EXPECT_EQ(util::dump(state::TranscriptLine { "a", true, 5 }.to_json()), R"({"text":"a","final":true,"ts":5})");
}

TEST(SttReceiver, FlushRules)
{
    struct Step {
        std::string message;
        bool flush;
        bool done;
        std::string utterance_after; // before the caller flushes
    };
    struct Case {
        char const* name;
        std::vector<Step> steps;
    };
    // 401 characters, one past the 400 that forces a flush on length alone.
    std::string long_text(401, 'a');
    // A final ending in '?' or marked speech_final flushes; an interim ending in '?' flushes the
    // finals before it but stays out of the utterance; UtteranceEnd flushes; Metadata marks done;
    // blank, mistyped or unknown messages change nothing.
    std::vector<Case> cases = {
        { "two finals, the second ends in ?",
            { { results("We talked.", true), false, false, "We talked." }, { results("Why?", true), true, false, "We talked. Why?" } } },
        { "speech_final flushes", { { results("done", true, true), true, false, "done" } } },
        { "interim ending in ? flushes earlier finals without itself",
            { { results("First part.", true), false, false, "First part." }, { results("and then?", false), true, false, "First part." } } },
        { "over 400 characters", { { results(long_text, true), true, false, long_text } } },
        { "UtteranceEnd", { { results("hello", true), false, false, "hello" }, { R"({"type":"UtteranceEnd"})", true, false, "hello" } } },
        { "Metadata ends the connection", { { R"({"type":"Metadata","request_id":"x"})", false, true, "" } } },
        { "empty and blank transcripts change nothing", { { results("", true, true), false, false, "" }, { results(" \t ", true, true), false, false, "" } } },
        { "mistyped members count as empty or false",
            { { R"({"type":"Results","channel":{"alternatives":[{"transcript":5}]},"is_final":true})", false, false, "" },
                { R"({"type":"Results","channel":{"alternatives":[{"transcript":"ok"}]},"is_final":"yes","speech_final":1})", false, false, "" },
                { R"({"type":"Results","channel":[]})", false, false, "" } } },
        { "ignored messages",
            { { "not json", false, false, "" }, { "[1,2]", false, false, "" }, { R"({"type":7})", false, false, "" }, { R"({"type":"SpeechStarted"})", false, false, "" } } },
    };
    for (auto const& c : cases) {
        ListeningEnv env;
        state::PendingWords words;
        // A new Receiver for each case, so nothing gathered carries between cases; each step's
        // utterance is read before any flush, so a flushing step still shows the words it would
        // hand over.
        Receiver rx(env.app, *env.state, words, Clock::now());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            auto const& s = c.steps[i];
            auto out = rx.handle_text(s.message, Clock::now());
            EXPECT_EQ(out.flush, s.flush) << c.name << " step " << i;
            EXPECT_EQ(out.done, s.done) << c.name << " step " << i;
            EXPECT_EQ(rx.utterance(), s.utterance_after) << c.name << " step " << i;
        }
    }
}

TEST(SttReceiver, ErrorsAndClosesAreWrittenToTheHealthLog)
{
    ListeningEnv env;
    state::PendingWords words;
    Receiver rx(env.app, *env.state, words, Clock::now());
    // An Error message is logged at warn but does not end the connection.
    EXPECT_FALSE(rx.handle_text(R"({"type":"Error","description":"bad audio","message":"m"})", Clock::now()).done);
    // The logged text comes from description when it is a string, else from message, else the word
    // unknown; these three lines check each fallback in turn.
    rx.handle_text(R"({"type":"Error","description":5,"message":"only message"})", Clock::now());
    rx.handle_text(R"({"type":"Error"})", Clock::now());
    auto errors = env.health_lines("stt_api_error");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].first, "warn");
    EXPECT_EQ(errors[0].second, (json { { "error", "bad audio" } }));
    EXPECT_EQ(errors[1].second, (json { { "error", "only message" } }));
    EXPECT_EQ(errors[2].second, (json { { "error", "unknown" } }));

    // A binary message is read as text, invalid bytes replaced.
    EXPECT_TRUE(rx.handle_binary(R"({"type":"Metadata"})", Clock::now()).done);
    // The 0xff byte is not valid UTF-8 and becomes U+FFFD, so the final result is still gathered.
    rx.handle_binary(std::string(R"({"type":"Results","channel":{"alternatives":[{"transcript":"caf)") + "\xff" + R"("}]},"is_final":true})", Clock::now());
    EXPECT_EQ(rx.utterance(), "caf\uFFFD");

    // A close both ends the connection and flushes, so the words gathered so far are handed over.
    auto out = rx.handle_close(4000, "going away");
    EXPECT_TRUE(out.done);
    EXPECT_TRUE(out.flush);
    // A close with no code leaves no stt_close line, so only the first close is logged.
    rx.handle_close(std::nullopt, "");
    auto closes = env.health_lines("stt_close");
    ASSERT_EQ(closes.size(), 1u) << "a close without a code is not logged";
    EXPECT_EQ(closes[0].second, (json { { "code", 4000 }, { "reason", "going away" } }));
}

TEST(SttReceiver, TheSentenceShownWhenAConnectionEndsIsKeptOnceInItsPlace)
{
    // One connection's results, its end (keep_all, as however a connection ends), then the next
    // connection's results and the stop (keep_pending). The sentence the card showed in progress when the
    // first connection ended is a line at once, marked unconfirmed, after the words before it; a final
    // result that confirms it takes its place; the stop does not keep it again.
    std::string const alpha = "Alpha we moved the ledger to the new cluster.";
    std::string const zulu = "Zulu the interviewer was saying this when the relay dropped";
    std::string const zulu_mark = zulu + " (unconfirmed)";
    std::string const yankee = "Yankee new words after the reconnect.";
    // Differs from zulu in case and punctuation, yet begins with all its words, so it counts as
    // confirming the kept sentence.
    std::string const confirmed = "zulu, the interviewer was saying this when the relay dropped.";
    // zulu with a question mark; as an interim result it flushes the final words before it.
    std::string const zulu_asked = zulu + "?";
    // Not a message: the wall clock moves on a millisecond before the next one comes.
    std::string const later = "(later)";
    // lines is what the session log, the shown transcript and the journal read back must each
    // hold; an empty kept means zulu_mark.
    struct Case {
        char const* name;
        std::vector<std::string> before; // on the first connection
        std::vector<std::string> after;  // on the next one
        std::vector<std::string> lines;  // journaled and noted, in order
        std::string kept {};             // the sentence kept at the end, when not zulu's
    };
    std::vector<Case> const cases = {
        { "nothing after the end", { results(alpha, true, true), results(zulu, false) }, {}, { alpha, zulu_mark } },
        { "the final words before it wait", { results(alpha, true), results(zulu, false) }, {}, { alpha, zulu_mark } },
        { "new words after it", { results(alpha, true, true), results(zulu, false) }, { results(yankee, true, true) }, { alpha, zulu_mark, yankee } },
        { "the relay confirms it", { results(alpha, true, true), results(zulu, false) },
            { results("Zulu the interviewer", false), results(confirmed, true, true) }, { alpha, confirmed } },
        { "only the first final result can confirm it", { results(alpha, true, true), results(zulu, false) },
            { results(yankee, true, true), results(confirmed, true, true) }, { alpha, zulu_mark, yankee, confirmed } },
        { "a final result that only shares its first words", { results(zulu, false) }, { results("Zulu the interviewer was wrong.", true, true) },
            { zulu_mark, "Zulu the interviewer was wrong." } },
        // The sentence showed before the words before it were kept: its "?" had them kept.
        { "its question mark had the final words before it kept", { results(alpha, true), results(zulu, false), later, results(zulu_asked, false) }, {},
            { alpha, zulu_asked + " (unconfirmed)" }, zulu_asked + " (unconfirmed)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ListeningEnv env;
        // The state holds the same PendingWords the receivers write into, so keep_all and
        // keep_pending see the sentence last shown in progress.
        auto words = std::make_shared<state::PendingWords>();
        env.state->pending_words.set(words);
        auto feed = [&](std::vector<std::string> const& messages) {
            // A new Receiver for each call stands for one connection over the shared words; a
            // flush has the caller keep the gathered words and ask, as the session would.
            Receiver rx(env.app, *env.state, *words, Clock::now());
            for (auto const& m : messages) {
                // The later marker is not sent: it waits until util::now_ms passes its reading, so
                // the next message is heard a millisecond or more after the words before it.
                if (m == later) {
                    std::uint64_t const now = util::now_ms();
                    ASSERT_TRUE(test_support::eventually([&] { return util::now_ms() > now; }, 1s));
                    continue;
                }
                if (rx.handle_text(m, Clock::now()).flush)
                    session::keep_words_and_ask(env.app, env.state, *words);
            }
        };
        std::string const kept = c.kept.empty() ? zulu_mark : c.kept;
        feed(c.before);
        // Read before keep_all, so a line kept at the time it was heard carries at most this time.
        std::uint64_t const ended = util::now_ms();
        session::keep_all(env.app, env.state, *words, session::Ask::Yes);
        auto journaled = env.journal_records("transcript_final");
        ASSERT_FALSE(journaled.empty());
        EXPECT_EQ(journaled.back()["text"], kept) << "kept at the end, not at the stop";
        // At the time it was heard, unless final words before it were kept only now: never before them.
        if (c.name != std::string("the final words before it wait")) {
            EXPECT_LE(journaled.back()["at"].get<std::uint64_t>(), ended) << "at the time it was heard";
        }
        // The next connection's results, then the stop; keep_pending must not keep the sentence a
        // second time.
        feed(c.after);
        session::keep_pending(*env.state);

        std::vector<std::string> noted;
        std::uint64_t last = 0;
        for (auto const& e : env.state->session_log.get()) {
            noted.push_back(e.text);
            // Session log times must not go backwards, so the kept sentence sits after the words
            // heard before it.
            EXPECT_GE(e.at, last) << "in order of time: " << e.text;
            last = e.at;
        }
        EXPECT_EQ(noted, c.lines);
        std::vector<std::string> shown;
        for (auto const& l : env.state->transcript.get())
            shown.push_back(l.text);
        EXPECT_EQ(shown, c.lines);
        // The journal holds each record once; a confirmation names the line it replaces.
        std::vector<std::string> texts;
        for (auto const& r : env.journal_records("transcript_final")) {
            texts.push_back(r["text"]);
            // Only in the confirming case, where two lines remain, the confirming record must
            // carry a confirms value equal to its own at.
            if (r["text"] == confirmed && c.lines.back() == confirmed && c.lines.size() == 2) {
                EXPECT_EQ(r["confirms"], r["at"]);
            }
        }
        // Once in the journal, though keep_all and keep_pending both ran.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kept), 1);
        // What the next start reads back holds it once too.
        journal::Recovery back = journal::read_back(env.dir / "data" / "session.jsonl");
        // Reading back must give the same lines, so a confirmation replaces the line it confirms
        // there as well.
        EXPECT_EQ(back.lines, c.lines);
    }
}

TEST(SttReceiver, WhatConfirmsAKeptSentence)
{
    struct Case {
        char const* shown;
        char const* final_text;
        bool confirms;
    };
    // A final confirms when, ignoring case and end punctuation, it begins with every word shown; a
    // prefix that cuts a word, a shorter final, another first word, or shown text with no words
    // does not.
    for (auto const& c : std::vector<Case> {
             { "we moved the ledger", "We moved the ledger.", true },
             { "we moved the ledger", "We moved the ledger to Postgres.", true },
             { "we moved the", "We moved theirs.", false },
             { "we moved the ledger", "We moved", false },
             { "we moved the ledger", "They moved the ledger.", false },
             { "...", "anything", false },
         })
        EXPECT_EQ(session::confirms(c.shown, c.final_text), c.confirms) << c.shown << " / " << c.final_text;
}
