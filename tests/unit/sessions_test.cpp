// The session folder's files byte for byte, the time formats, the question-and-answer turns, the
// scoring request and reply rules, and the file writes with their failure texts.
#include "sessions/sessions.hpp"

#include "core_test_support.hpp"
#include "test_support/stderr_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using state::SessionEntry;
using Kind = state::EntryKind;

// 2026-03-01 09:05:07 UTC.
constexpr std::uint64_t k_started = 1772355907000;

// Builds a nine-entry session in time order that covers the edge cases of pairing. It has an
// answer before any question, which belongs to no turn, and a second answer to the first question,
// which is dropped. It has a question followed straight by another question, which is left
// unanswered, and text padded with spaces to show that the files trim it. Entries of kind Line
// become the transcript's "Speech" lines.
std::vector<SessionEntry> interview()
{
    return {
        { "  Hello, thanks for joining.  ", k_started + 1000, Kind::Line },
        { "An answer before any question", k_started + 1500, Kind::Answer },
        { "Tell me about a project you led?", k_started + 2000, Kind::Question },
        { "I led the payments rewrite.", k_started + 5000, Kind::Answer },
        { "A second answer to the same question", k_started + 6000, Kind::Answer },
        { "What is a mutex?", k_started + 61000, Kind::Question },
        { " How do you test it? ", k_started + 62500, Kind::Question },
        { "  With threads.  ", k_started + 70000, Kind::Answer },
        { "Right.", k_started + 71999, Kind::Line },
    };
}

}

// Times are truncated to whole seconds, never rounded. For example, 951868799999 ms stays on
// 2000-02-29 at 23:59:59 rather than rolling into March. The cases reach from the epoch to the
// last second of year 9999.
TEST(SessionFiles, TimeFormats)
{
    // One instant in milliseconds with its full UTC stamp and its time-of-day form.
    struct Case {
        std::uint64_t ms;
        char const* stamp;
        char const* clock;
    };
    for (auto const& c : std::vector<Case> {
             { 0, "1970-01-01 00:00:00 UTC", "00:00:00 UTC" },
             { 951868799999, "2000-02-29 23:59:59 UTC", "23:59:59 UTC" },
             { k_started, "2026-03-01 09:05:07 UTC", "09:05:07 UTC" },
             { 253402300799999, "9999-12-31 23:59:59 UTC", "23:59:59 UTC" },
         }) {
        // Streaming the input into the failure message names the case that failed inside the loop.
        EXPECT_EQ(sessions::utc_stamp(c.ms), c.stamp) << c.ms;
        EXPECT_EQ(sessions::clock(c.ms), c.clock) << c.ms;
    }
    // Durations are floored to whole seconds, so 999 ms shows as "0s". A unit appears only once
    // the duration reaches it: 60'000 gives "1m 0s". Hours are not folded into days, so 90'000'000
    // ms is "25h 0m 0s".
    struct Duration {
        std::uint64_t ms;
        char const* label;
    };
    for (auto const& d : std::vector<Duration> {
             { 0, "0s" }, { 999, "0s" }, { 59'999, "59s" }, { 60'000, "1m 0s" }, { 61'000, "1m 1s" }, { 3'599'999, "59m 59s" },
             { 3'600'000, "1h 0m 0s" }, { 3'723'000, "1h 2m 3s" }, { 90'000'000, "25h 0m 0s" } })
        EXPECT_EQ(sessions::duration_label(d.ms), d.label) << d.ms;
}

// A session with no entries still gets both files, with a placeholder sentence wherever a list
// would be.
TEST(SessionFiles, AnEmptySessionSaysNothingWasCaptured)
{
    // The three Span fields hold the start, the end and, in each test here, the number of
    // questions. Equal start and end give the "0s" duration.
    sessions::Span span { k_started, k_started, 0 };
    // The heading uses the full start stamp, while Started and Ended show only the clock. Both
    // sections fall back to their italic placeholder lines.
    EXPECT_EQ(sessions::transcript_md({}, span),
        "# Interview session — 2026-03-01 09:05:07 UTC\n"
        "\n"
        "- Started: 09:05:07 UTC\n"
        "- Ended: 09:05:07 UTC\n"
        "- Duration: 0s\n"
        "- Questions: 0\n"
        "\n"
        "## Transcript\n"
        "\n"
        "_No speech was captured._\n"
        "\n"
        "## Questions and answers\n"
        "\n"
        "_No questions were detected in this session._\n");
    // The questions file puts the whole span on one line, as start → end with the duration in
    // parentheses.
    EXPECT_EQ(sessions::questions_md({}, span),
        "# Interview questions — 2026-03-01 09:05:07 UTC\n"
        "\n"
        "- Session: 09:05:07 UTC → 09:05:07 UTC (0s)\n"
        "- Questions: 0\n"
        "\n"
        "_No questions were detected in this session._\n");
}

// The span ends 3'723'000 ms after 09:05:07, which is 10:07:10 and "1h 2m 3s".
TEST(SessionFiles, QuestionsGetTheirFirstAnswerOnly)
{
    sessions::Span span { k_started, k_started + 3'723'000, 3 };
    auto entries = interview();
    // Only the two Line entries appear as Speech, trimmed. The orphan answer at +1500 and the
    // second answer at +6000 appear nowhere. Question times are truncated: +62500 ms gives
    // 09:06:09. Q2 is followed directly by Q3, so it gets the no-answer line instead of a
    // Candidate line.
    EXPECT_EQ(sessions::transcript_md(entries, span),
        "# Interview session — 2026-03-01 09:05:07 UTC\n"
        "\n"
        "- Started: 09:05:07 UTC\n"
        "- Ended: 10:07:10 UTC\n"
        "- Duration: 1h 2m 3s\n"
        "- Questions: 3\n"
        "\n"
        "## Transcript\n"
        "\n"
        "- [09:05:08 UTC] Speech: Hello, thanks for joining.\n"
        "- [09:06:18 UTC] Speech: Right.\n"
        "\n"
        "## Questions and answers\n"
        "\n"
        "### Q1 — 09:05:09 UTC\n"
        "\n"
        "**Interviewer:** Tell me about a project you led?\n"
        "\n"
        "**Candidate:** I led the payments rewrite.\n"
        "\n"
        "### Q2 — 09:06:08 UTC\n"
        "\n"
        "**Interviewer:** What is a mutex?\n"
        "\n"
        "_No answer was recorded._\n"
        "\n"
        "### Q3 — 09:06:09 UTC\n"
        "\n"
        "**Interviewer:** How do you test it?\n"
        "\n"
        "**Candidate:** With threads.\n"
        "\n");
    // The numbered list holds each question trimmed, in the order asked.
    EXPECT_EQ(sessions::questions_md(entries, span),
        "# Interview questions — 2026-03-01 09:05:07 UTC\n"
        "\n"
        "- Session: 09:05:07 UTC → 10:07:10 UTC (1h 2m 3s)\n"
        "- Questions: 3\n"
        "\n"
        "1. Tell me about a project you led?\n"
        "2. What is a mutex?\n"
        "3. How do you test it?\n");

    // turns() returns the texts exactly as recorded. Trimming happens only when the markdown is
    // rendered.
    auto t = sessions::turns(entries);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].answer, "I led the payments rewrite.");
    // An unanswered question is a turn whose answer is the empty string.
    EXPECT_EQ(t[1].answer, "");
    EXPECT_EQ(t[2].question, " How do you test it? ") << "the question is kept unchanged";
    EXPECT_EQ(t[2].answer, "  With threads.  ");
}

// An answer flagged Canned::Yes is rendered with its own label. The flag carries into the turn, so
// the debrief can leave that turn unscored.
TEST(SessionFiles, ACannedAnswerIsMarkedAsSuchAndIsNoAnswerToScore)
{
    std::vector<SessionEntry> entries {
        { "Tell me about a project you led?", k_started + 2000, Kind::Question },
        { "I once owned a payments ledger.", k_started + 5000, Kind::Answer, state::Canned::Yes },
        { "What is a mutex?", k_started + 61000, Kind::Question },
        { "A lock.", k_started + 62000, Kind::Answer },
    };
    // The span is built inline. Its end, 70 s after the start, only affects the header.
    std::string transcript = sessions::transcript_md(entries, { k_started, k_started + 70000, 2 });
    EXPECT_THAT(transcript,
        ::testing::HasSubstr("**Interviewer:** Tell me about a project you led?\n\n"
                             "**Candidate (canned fallback, the model failed):** I once owned a payments ledger.\n\n"));
    EXPECT_THAT(transcript, ::testing::HasSubstr("**Interviewer:** What is a mutex?\n\n**Candidate:** A lock.\n\n"));
    auto t = sessions::turns(entries);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].canned, state::Canned::Yes);
    EXPECT_EQ(t[1].canned, state::Canned::No);
    // canned_note takes a JSON array of question numbers. One number gives singular wording ("the
    // answer is", "it was"). Two or more give plural wording and list the numbers as "Q1, Q3".
    EXPECT_EQ(sessions::canned_note(json::array({ 1 })),
        "_Q1: the answer is the canned fallback shown when the model failed, not an answer to the question; it was not scored._\n");
    EXPECT_EQ(sessions::canned_note(json::array({ 1, 3 })),
        "_Q1, Q3: the answers are the canned fallback shown when the model failed, not an answer to the question; they were not scored._\n");
}

// An answer still streaming when the session ends is added as a Cut::Yes answer under its
// question, holding only the text shown so far.
TEST(SessionFiles, AnAnswerStillStreamingAtTheEndIsSavedUnderItsQuestionAsFarAsItWasShown)
{
    // The inserted answer is expected to carry this time, which is when the streamed text was
    // shown.
    std::uint64_t const shown_at = k_started + 9000;
    // Each case gets its own StreamingAnswer built from a question and its shown text. Only the
    // question, text and time matter to the expectations.
    auto streaming = [&](std::string question, std::string text) {
        return std::optional<state::StreamingAnswer>(state::StreamingAnswer { .id = 7, .question = std::move(question), .text = std::move(text), .at = shown_at });
    };
    SessionEntry const q1 { "Tell me about a project you led?", k_started + 2000, Kind::Question };
    SessionEntry const line { "Sure.", k_started + 4000, Kind::Line };
    SessionEntry const q2 { "What is a mutex?", k_started + 8000, Kind::Question };
    SessionEntry const whole { "A lock.", k_started + 8500, Kind::Answer };
    // This entry is what add_shown_answer is expected to insert: an Answer entry, not canned, cut,
    // holding the streamed text at shown_at.
    SessionEntry const cut { "I led the move of our billing service", shown_at, Kind::Answer, state::Canned::No, state::Cut::Yes };
    // Each entry is reduced to its text plus a " [cut]" tag, so the comparison also checks the Cut
    // flag of each entry.
    auto texts = [](std::vector<SessionEntry> const& entries) {
        std::vector<std::string> out;
        for (auto const& e : entries)
            out.push_back(e.text + (e.cut == state::Cut::Yes ? " [cut]" : ""));
        return out;
    };
    struct Case {
        char const* name;
        std::vector<SessionEntry> entries;
        std::optional<state::StreamingAnswer> shown;
        std::vector<SessionEntry> expected;
    };
    // The cut answer goes right after its question's own entries and before the next question, as
    // in the second case. Nothing is added in four situations: the question already has an answer,
    // the shown text is only whitespace, no answer is streaming, or no question in the session has
    // that text.
    Case const cases[] = {
        { "the newest question", { q1, line }, streaming(q1.text, cut.text), { q1, line, cut } },
        { "an earlier question, before the next one", { q1, line, q2 }, streaming(q1.text, cut.text), { q1, line, cut, q2 } },
        { "its answer was noted before the end", { q2, whole }, streaming(q2.text, "A lo"), { q2, whole } },
        { "nothing shown yet", { q1 }, streaming(q1.text, " "), { q1 } },
        { "no answer streaming", { q1 }, std::nullopt, { q1 } },
        { "its question is not in this session", { q2 }, streaming(q1.text, cut.text), { q2 } },
    };
    // The cases are const, so each one works on a copy that add_shown_answer can change in place.
    for (auto const& c : cases) {
        auto entries = c.entries;
        sessions::add_shown_answer(entries, c.shown);
        EXPECT_EQ(texts(entries), texts(c.expected)) << c.name;
    }

    // The files and the debrief say what it is.
    std::vector<SessionEntry> entries { q1, line, cut, q2, whole };
    std::string transcript = sessions::transcript_md(entries, { k_started, k_started + 10000, 2 });
    EXPECT_THAT(transcript,
        ::testing::HasSubstr("**Interviewer:** Tell me about a project you led?\n\n"
                             "**Candidate (cut short when the session ended):** I led the move of our billing service\n\n"));
    EXPECT_THAT(transcript, ::testing::HasSubstr("**Interviewer:** What is a mutex?\n\n**Candidate:** A lock.\n\n"));
    auto t = sessions::turns(entries);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].cut, state::Cut::Yes);
    EXPECT_EQ(t[0].answer, cut.text);
    EXPECT_EQ(t[1].cut, state::Cut::No);
    // debrief_user_text gets the canned and cut flags as extra arguments. The note that explains
    // the cut label is included only when Cut::Yes is passed.
    EXPECT_THAT(sessions::debrief_user_text(transcript, json::array(), state::Canned::No, state::Cut::Yes),
        ::testing::HasSubstr("An answer marked \"(cut short when the session ended)\" is only the part shown before the session ended"));
    // With the flags left at their defaults, the cut note is absent.
    EXPECT_THAT(sessions::debrief_user_text(transcript, json::array()), ::testing::Not(::testing::HasSubstr("An answer marked")));
}

// The transcript given to the model is capped at 24000 characters, and a "…" marks the cut. The
// gate list that follows is pretty-printed JSON with two-space indents and no trailing newline.
TEST(SessionFiles, TheModelSeesACutTranscriptAndThePrettyGateList)
{
    // This is ten characters over the cap, so the cut is visible.
    std::string long_text(24010, 'x');
    json gates = json::array({ json { { "complete", 1.0 }, { "question", "Q?" } } });
    std::string text = sessions::debrief_user_text(long_text, gates);
    std::string head = "Session transcript:\n\n" + std::string(24000, 'x') + "…\n\n";
    // The text begins with the label, the first 24000 characters of the transcript, the ellipsis
    // and a blank line.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(head.size()),
        "Tarvik gates (0..1, per question; an empty list means the signal was unavailable):\n"
        "[\n"
        "  {\n"
        "    \"complete\": 1.0,\n"
        "    \"question\": \"Q?\"\n"
        "  }\n"
        "]");
    // For a one-character transcript, 24 is the length of "Session transcript:\n\n" (21), "t" (1)
    // and "\n\n" (2). So no ellipsis is added, and an empty gate list prints as "[]".
    EXPECT_EQ(sessions::debrief_user_text("t", json::array()).substr(24), "Tarvik gates (0..1, per question; an empty list means the signal was unavailable):\n[]");
}

// Trailing slashes are stripped from the base before the fixed path is appended. A set endpoint is
// trimmed and used as it is, replacing the base. An endpoint that is only whitespace counts as
// unset.
TEST(Tarvik, AddressBodyAndScores)
{
    // The Config is default-constructed, and only the two address fields are changed between
    // cases.
    config::Config c;
    struct Address {
        std::string base;
        std::optional<std::string> endpoint;
        std::string expected;
    };
    for (auto const& a : std::vector<Address> {
             { "https://score.example", std::nullopt, "https://score.example/v1/systemone" },
             { "https://score.example///", std::nullopt, "https://score.example/v1/systemone" },
             { "https://score.example/", std::string(" \t "), "https://score.example/v1/systemone" },
             { "https://score.example/", std::string(" https://other.example/x \n"), "https://other.example/x" },
         }) {
        c.tarvik_base = a.base;
        c.tarvik_endpoint = a.endpoint;
        EXPECT_EQ(sessions::tarvik_address(c), a.expected);
    }

    // The body's "state" is "Question: " with the question trimmed, a newline, then "Answer: "
    // with the answer. An empty answer leaves "Answer: " with nothing after it.
    json body = sessions::tarvik_body("tarvik-snap-1.2", "  What is a mutex? ", "");
    EXPECT_EQ(body["state"], "Question: What is a mutex?\nAnswer: ");
    EXPECT_EQ(body["model"], "tarvik-snap-1.2");
    // Each scored question is described by instructions, criteria for "true" and "false", and a
    // type of "noul".
    EXPECT_EQ(body["questions"]["complete"],
        (json { { "criteria", { { "false", "part of the question is ignored or the answer trails off" }, { "true", "every part of the question is addressed" } } },
            { "instructions", "Does the answer cover everything the question asked, or does it stop short?" }, { "type", "noul" } }));
    // nlohmann::json objects keep their keys in sorted order by default, so this checks that the
    // body asks exactly these four questions and no others.
    std::vector<std::string> names;
    for (auto const& [name, _] : body["questions"].items())
        names.push_back(name);
    EXPECT_THAT(names, ::testing::ElementsAre("answered_well", "complete", "is_technical", "needs_followup"));
    // A 9000-character question pushes the state past its 8000-character cap. The cap counts
    // characters with util::char_count, and the last character is "…".
    std::string state = sessions::tarvik_body("m", std::string(9000, 'q'), "a")["state"];
    EXPECT_EQ(util::char_count(state), 8000u);
    // "…" takes three bytes in UTF-8, so the last three bytes are compared.
    EXPECT_EQ(state.substr(state.size() - 3), "…");

    // Each reply maps to the scores that tarvik_scores should extract.
    struct Reply {
        json reply;
        sessions::Scores expected;
    };
    // Numbers are clamped to 0..1, so -0.2 gives 0.0 and 1.7 gives 1.0, and an integer 1 becomes
    // 1.0. Entries without a numeric "noul" are skipped: a string, null, a bare number or an empty
    // object. Questions missing from the reply are left out rather than defaulted. An "answers"
    // that is not an object, or a reply that is not an object, gives no scores.
    for (auto const& r : std::vector<Reply> {
             { json::parse(R"({"answers":{"answered_well":{"noul":-0.2},"complete":{"noul":1.7},"is_technical":{"noul":0.4}}})"),
                 { { "answered_well", 0.0 }, { "complete", 1.0 }, { "is_technical", 0.4 } } },
             { json::parse(R"({"answers":{"answered_well":{"noul":"0.5"},"complete":{"noul":null},"needs_followup":{"noul":1}}})"),
                 { { "needs_followup", 1.0 } } },
             { json::parse(R"({"answers":{"answered_well":0.5,"complete":{}}})"), {} },
             { json::parse(R"({"answers":[1,2]})"), {} },
             { json::parse(R"([1])"), {} },
         })
        EXPECT_EQ(sessions::tarvik_scores(r.reply), r.expected) << r.reply.dump();
}

// The folder is named after the number it is given. If that name is taken, "-2", "-3" and so on
// are appended, so a later finish never writes into an earlier one's folder.
TEST(SessionFolder, AFinishNeverReusesAnExistingFolder)
{
    test_support::TempDir dir;
    auto first = sessions::create_folder(dir.path(), 1234);
    auto second = sessions::create_folder(dir.path(), 1234);
    auto third = sessions::create_folder(dir.path(), 1234);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(*first, dir / "sessions" / "1234");
    EXPECT_EQ(*second, dir / "sessions" / "1234-2");
    EXPECT_EQ(*third, dir / "sessions" / "1234-3");

    // A data directory where nothing can be made.
    test_support::write_text(dir / "file", "x");
    auto refused = sessions::create_folder(dir / "file", 99);
    ASSERT_FALSE(refused);
    // Using rfind at position 0 tests for a prefix. The error starts with "mkdir", the full path
    // it tried and ": ", followed by the system's reason.
    EXPECT_EQ(refused.error().message.rfind("mkdir " + (dir / "file" / "sessions" / "99").string() + ": ", 0), 0u) << refused.error().message;
}

// write_atomic first writes a sibling whose extension is replaced by ".tmp", then renames it over
// the target.
TEST(SessionFolder, WritesGoThroughTheTmpNameAndNameThePathThatFailed)
{
    test_support::TempDir dir;
    ASSERT_TRUE(sessions::write_atomic(dir / "summary.json", "{}"));
    EXPECT_EQ(test_support::read_text(dir / "summary.json"), "{}");
    // After a successful write, no ".tmp" file remains beside the target.
    EXPECT_FALSE(fs::exists(dir / "summary.tmp"));

    // The parent folder is missing, so the first step fails. The message names the tmp path
    // followed by the system's text for ENOENT.
    auto missing = sessions::write_atomic(dir / "gone" / "transcript.md", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, (dir / "gone" / "transcript.tmp").string() + ": No such file or directory");

    // The rename fails when the target is a non-empty folder; no tmp file is left behind.
    fs::create_directories(dir / "questions.md" / "inside");
    // Here the tmp write succeeds but the rename cannot replace a non-empty directory. The error
    // names the target, and the tmp file is removed.
    auto blocked = sessions::write_atomic(dir / "questions.md", "x");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message.rfind((dir / "questions.md").string() + ": ", 0), 0u) << blocked.error().message;
    EXPECT_FALSE(fs::exists(dir / "questions.tmp"));
}

// A new session folder is readable only by its owner, and its files are created with mode 0600.
// The incomplete marker stays until mark_complete removes it.
TEST(SessionFolder, IsPrivateAndMarkedUntilItsFinishEnds)
{
    test_support::TempDir dir;
    auto made = sessions::create_folder(dir.path(), 42);
    ASSERT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits from st_mode, leaving only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(*made / sessions::k_incomplete_marker));
    ASSERT_TRUE(sessions::write_atomic(*made / "transcript.md", "t"));
    ASSERT_EQ(::stat((*made / "transcript.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    sessions::mark_complete(*made);
    EXPECT_FALSE(fs::exists(*made / sessions::k_incomplete_marker));
}

// sweep() handles each folder under "sessions" according to what it holds. It reports the
// incomplete folders that still hold the user's words, removes what holds none, and leaves whole
// sessions alone.
TEST(SessionFolder, StartUpSweepsWhatAKillLeft)
{
    test_support::TempDir dir;
    auto sessions_dir = dir / "sessions";
    // Whole: kept untouched.
    test_support::write_text(sessions_dir / "100" / "transcript.md", "t");
    test_support::write_text(sessions_dir / "100" / "summary.json", "{}");
    // Killed during the debrief: stray tmp removed, folder kept and reported.
    test_support::write_text(sessions_dir / "200" / "transcript.md", "t");
    test_support::write_text(sessions_dir / "200" / "summary.tmp", "half");
    test_support::write_text(sessions_dir / "200" / sessions::k_incomplete_marker, "");
    // Killed while writing the transcript: the half written file may be the only copy of the words.
    test_support::write_text(sessions_dir / "300" / "transcript.tmp", "half");
    test_support::write_text(sessions_dir / "300" / sessions::k_incomplete_marker, "");
    // Nothing but marks and an empty file: nothing in it is the user's.
    test_support::write_text(sessions_dir / "350" / "transcript.tmp", "");
    test_support::write_text(sessions_dir / "350" / sessions::k_incomplete_marker, "");
    test_support::write_text(sessions_dir / "350" / sessions::k_session_marker, "{\"started\":1}");
    // An empty folder holds nothing, so it is removed along with 350.
    fs::create_directories(sessions_dir / "400");

    auto incomplete = sessions::sweep(dir.path());
    // Only 200 and 300 are returned, as incomplete folders still worth keeping, in name order.
    EXPECT_EQ(incomplete, (std::vector<fs::path> { sessions_dir / "200", sessions_dir / "300" }));
    EXPECT_TRUE(fs::exists(sessions_dir / "100" / "summary.json"));
    EXPECT_TRUE(fs::exists(sessions_dir / "200" / "transcript.md"));
    EXPECT_FALSE(fs::exists(sessions_dir / "200" / "summary.tmp"));
    // In folder 300 the tmp file is kept as written, because no finished transcript exists beside
    // it.
    EXPECT_EQ(test_support::read_text(sessions_dir / "300" / "transcript.tmp"), "half");
    EXPECT_FALSE(fs::exists(sessions_dir / "350"));
    EXPECT_FALSE(fs::exists(sessions_dir / "400"));
    // A data directory without a "sessions" folder gives an empty list.
    EXPECT_TRUE(sessions::sweep(dir / "nowhere").empty());
}

namespace {

// Serialises one journal record as a single JSON line, as the journal file expects.
std::string record(json r) { return r.dump() + "\n"; }

// A start's journal steps, as start-up takes them: read back (keeping the copy), open, the first
// records, then the sessions.
journal::Recovery start_over(fs::path const& data)
{
    fs::path path = data / "session.jsonl";
    auto recovery = journal::read_back_for_start(path, sessions::held_sessions(data));
    auto j = journal::Journal::open(path, nullptr, recovery.journal_kept);
    // An unclean read-back is recorded along with how many lines it recovered.
    if (recovery.unclean)
        j->event("recovered_unclean", json { { "recovered_lines", recovery.lines.size() } }, true);
    j->event("session_start", json::object(), true);
    sessions::recover_at_start(data, *j, recovery);
    return recovery;
}

// Lists the entries of the sessions folder in sorted order, so results can be compared as vectors.
// Because the error_code form is used, a missing folder gives an empty list instead of throwing.
std::vector<fs::path> folders_in(fs::path const& data)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(data / "sessions", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// Each journal line is parsed with exceptions turned off, so a torn or invalid line gives a
// non-object value and is skipped. Objects are kept only if their "kind" matches.
std::vector<json> records(fs::path const& journal, std::string const& kind)
{
    std::vector<json> out;
    for (auto const& line : test_support::read_lines(journal)) {
        json r = json::parse(line, nullptr, false);
        if (r.is_object() && r.value("kind", "") == kind)
            out.push_back(r);
    }
    return out;
}

}

// A session found only in the journal is saved into a folder and reported once. The folder is
// named after the timestamp of the session's last record, so t + 3000 comes from answer_done.
TEST(SessionStart, WhatOnlyTheJournalHoldsIsSavedInAFolderAndNamedOnce)
{
    std::uint64_t const t = k_started;
    std::string const run = record({ { "kind", "session_start" }, { "ts", t } });
    // Each session is written as its start, a heard line that repeats the question, the question,
    // and a finished answer.
    auto session = [&](std::uint64_t at) {
        return record({ { "kind", "session.start" }, { "at", at }, { "ts", at } })
            + record({ { "kind", "transcript_final" }, { "text", "Tell me about a project you led?" }, { "ts", at + 1000 } })
            + record({ { "kind", "question" }, { "text", "Tell me about a project you led?" }, { "ts", at + 2000 } })
            + record({ { "kind", "answer_done" }, { "text", "I led the payments rewrite." }, { "ts", at + 3000 } });
    };
    // This is a folder that an earlier finish made but could not fill.
    std::string const leftover = "sessions/" + std::to_string(t + 9000);
    struct Case {
        char const* name;
        std::string journal;
        std::vector<std::string> folders_before; // each holding only the mark
        std::vector<std::string> saved_before;   // each holding a transcript
        std::vector<std::string> folders_after;
        // The folder that gets the transcript and is named as incomplete.
        std::string recovered;
        bool replays;
    };
    // The second case's session.unsaved record names the leftover folder, so that folder is
    // filled. In the third case nothing names the leftover, which holds only its marker; it is
    // gone afterwards, and a new folder is named from the last record. The fourth case's
    // session.finish shows the session was saved, so only the line after it remains to replay.
    // Replays are false only where a shutdown record ends the journal.
    Case const cases[] = {
        { "killed mid-session", run + session(t), {}, {}, { "sessions/" + std::to_string(t + 3000) }, "sessions/" + std::to_string(t + 3000), true },
        { "a finish on a full disk, then an orderly stop",
            run + session(t) + record({ { "kind", "session.unsaved" }, { "dir", "DATA/" + leftover }, { "error", "No space left on device" } })
                + record({ { "kind", "shutdown" }, { "reason", "signal" } }),
            { leftover }, {}, { leftover }, leftover, false },
        { "a finish on a full disk that could not journal it, then a kill", run + session(t), { leftover }, {},
            { "sessions/" + std::to_string(t + 3000) }, "sessions/" + std::to_string(t + 3000), true },
        { "killed after its session was saved",
            run + session(t) + record({ { "kind", "session.finish" }, { "dir", "DATA/sessions/1" } }) + record({ { "kind", "transcript_final" }, { "text", "x" } }),
            {}, { "sessions/1" }, { "sessions/1" }, "", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        fs::path data = dir.path();
        std::string text = c.journal;
        // "DATA" stands in for the temporary data path inside the expected records, because
        // records name folders by absolute path. The search restarts from the start after each
        // replacement.
        for (std::size_t at = text.find("DATA"); at != std::string::npos; at = text.find("DATA"))
            text.replace(at, 4, data.string());
        test_support::write_text(data / "session.jsonl", text);
        // These folders hold only the incomplete marker, which is how a finish that failed leaves
        // them.
        for (auto const& f : c.folders_before)
            test_support::write_text(data / f / sessions::k_incomplete_marker, "");
        for (auto const& f : c.saved_before)
            test_support::write_text(data / f / "transcript.md", "saved");

        auto recovery = start_over(data);
        EXPECT_EQ(recovery.replays(), c.replays);
        // An empty list of unsaved sessions means every session in the journal was written to a
        // folder.
        EXPECT_TRUE(recovery.sessions.empty());
        std::vector<fs::path> expected;
        for (auto const& f : c.folders_after)
            expected.push_back(data / f);
        EXPECT_EQ(folders_in(data), expected);
        auto recovered = records(data / "session.jsonl", "session_recovered");
        auto incomplete = records(data / "session.jsonl", "session_incomplete");
        // When the session was already saved, nothing is recorded as recovered or incomplete. The
        // only line still to replay is the one after session.finish.
        if (c.recovered.empty()) {
            EXPECT_TRUE(recovered.empty());
            EXPECT_TRUE(incomplete.empty());
            EXPECT_EQ(recovery.lines, std::vector<std::string> { "x" });
            continue;
        }
        fs::path folder = data / c.recovered;
        std::string transcript = test_support::read_text(folder / "transcript.md");
        // transcript_final records become Speech lines, and question and answer_done records
        // become a Q&A turn.
        EXPECT_NE(transcript.find("Speech: Tell me about a project you led?"), std::string::npos) << transcript;
        EXPECT_NE(transcript.find("**Candidate:** I led the payments rewrite."), std::string::npos) << transcript;
        EXPECT_TRUE(fs::exists(folder / "questions.md"));
        // A fully saved folder loses its incomplete marker.
        EXPECT_FALSE(fs::exists(folder / sessions::k_incomplete_marker));
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_EQ(recovered[0]["dir"], folder.string());
        // "at" is the session.start record's "at", which identifies the session. It is not the
        // folder's name.
        EXPECT_EQ(recovered[0]["at"], t);
        ASSERT_EQ(incomplete.size(), 1u);
        EXPECT_EQ(incomplete[0]["dir"], folder.string());
        // The copy stays only for lines still to be replayed; a start that dies before its replay saves
        // nothing twice.
        EXPECT_EQ(fs::exists(journal::recovery_copy_path(data / "session.jsonl")), c.replays);
        // A second start sees the session already held in its folder. It replays nothing and makes
        // no second folder.
        auto again = start_over(data);
        EXPECT_TRUE(again.lines.empty());
        EXPECT_EQ(folders_in(data), expected);
    }
}

// A journal record of lost records becomes a marked gap in the saved files. It also sets how many
// records the restore notice and the session_recovered record say were lost.
TEST(SessionStart, WhatTheJournalLostForWantOfRoomIsAMarkedGapInTheSavedSessionAndTheNotice)
{
    std::uint64_t const t = k_started;
    // Builds the lost-records record, covering t + 2000 to t + 95000. The per-kind counts are
    // optional because older records carry only a total.
    auto lost = [&](json counts, std::uint64_t records) {
        json r { { "kind", journal::k_lost_kind }, { "from", t + 2000 }, { "to", t + 95000 }, { "records", records }, { "ts", t + 96000 } };
        if (!counts.is_null())
            r["counts"] = counts;
        return record(r);
    };
    std::string const before = record({ { "kind", "session_start" }, { "ts", t } }) + record({ { "kind", "session.start" }, { "at", t }, { "ts", t } })
        + record({ { "kind", "transcript_final" }, { "text", "Line 01139" }, { "ts", t + 1000 } });
    std::string const after = record({ { "kind", "transcript_final" }, { "text", "Line 01204" }, { "ts", t + 97000 } });
    struct Case {
        char const* name;
        std::string lost;
        std::string mark;      // in transcript.md, between the two lines
        std::string questions; // in questions.md, or nothing
        std::uint64_t counted;
    };
    // The gap names its span in clock times: t + 2000 is 09:05:09 and t + 95000 is 09:06:42.
    std::string const span = " lost here, between 09:05:09 UTC and 09:06:42 UTC (" + std::string(journal::k_journal_gap_reason) + ")._";
    // The counted total covers only transcript lines, questions and answers. In the first case, 64
    // are counted out of 67 records because the 3 "diag" records are not. Without counts, all 5
    // records are taken as transcript lines. questions.md gets the gap only when questions or
    // answers were lost. Singular and plural wording follow each count.
    Case const cases[] = {
        { "lines", lost({ { "transcript_final", 64 }, { "diag", 3 } }, 67), "- _Gap in the record: 64 transcript lines were" + span, "", 64 },
        { "a line, a question and answers", lost({ { "transcript_final", 1 }, { "question", 1 }, { "answer_done", 2 } }, 4),
            "- _Gap in the record: 1 transcript line, 1 question and 2 answers were" + span, "- _Gap in the record: 1 transcript line, 1 question and 2 answers were" + span, 4 },
        { "a record from before the counts", lost(nullptr, 5), "- _Gap in the record: 5 transcript lines were" + span, "", 5 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        fs::path data = dir.path();
        test_support::write_text(data / "session.jsonl", before + c.lost + after);
        auto recovery = start_over(data);
        auto saved = folders_in(data);
        ASSERT_EQ(saved.size(), 1u);
        std::string const transcript = test_support::read_text(saved[0] / "transcript.md");
        EXPECT_THAT(transcript, ::testing::HasSubstr("] Speech: Line 01139\n" + c.mark + "\n- [09:06:44 UTC] Speech: Line 01204\n")) << transcript;
        std::string const questions = test_support::read_text(saved[0] / "questions.md");
        if (c.questions.empty()) {
            EXPECT_EQ(questions.find("Gap in the record"), std::string::npos) << questions;
        } else {
            EXPECT_THAT(questions, ::testing::HasSubstr("\n" + c.questions + "\n")) << questions;
        }
        // The card's notice and the journal's record of the save say how much was lost.
        ASSERT_EQ(recovery.restored.size(), 1u);
        EXPECT_EQ(recovery.restored[0].lost, c.counted);
        auto recovered = records(data / "session.jsonl", "session_recovered");
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_EQ(recovered[0]["lost"], c.counted);
    }
}

// An audio_gap record becomes a transcript line placed at its "from" time, not its write time
// "ts". So t + 4000 is shown as 09:05:11. The length comes from "ms": 12400 ms reads as "12.4".
TEST(SessionStart, AudioThatWasNeverTranscribedIsALineInItsPlaceInTheSavedSession)
{
    // A run killed after the speech worker told of the audio its backlog had to drop: the session saved
    // from the journal says, between the lines around it, how many seconds were not transcribed.
    std::uint64_t const t = k_started;
    test_support::TempDir dir;
    fs::path data = dir.path();
    test_support::write_text(data / "session.jsonl",
        record({ { "kind", "session_start" }, { "ts", t } }) + record({ { "kind", "session.start" }, { "at", t }, { "ts", t } })
            + record({ { "kind", "transcript_final" }, { "text", "Line before" }, { "ts", t + 1000 } })
            + record({ { "kind", "audio_gap" }, { "from", t + 4000 }, { "ms", 12400 }, { "to", t + 16400 }, { "ts", t + 78000 } })
            + record({ { "kind", "transcript_final" }, { "text", "Line after" }, { "ts", t + 79000 } }));
    auto recovery = start_over(data);
    auto saved = folders_in(data);
    ASSERT_EQ(saved.size(), 1u);
    std::string const transcript = test_support::read_text(saved[0] / "transcript.md");
    EXPECT_THAT(transcript,
        ::testing::HasSubstr("] Speech: Line before\n- [09:05:11 UTC] _12.4" + std::string(sessions::k_audio_gap_mark) + "_\n- [09:06:26 UTC] Speech: Line after\n"))
        << transcript;
    // The record is whole: nothing of it was lost.
    ASSERT_EQ(recovery.restored.size(), 1u);
    // A gap in the audio is not a loss of records. Only the two transcript lines count as restored
    // lines; the gap line does not.
    EXPECT_EQ(recovery.restored[0].lost, 0u);
    EXPECT_EQ(recovery.restored[0].lines, 2u);
}

// A session whose folder holds a session marker with a matching start time counts as saved. The
// journal's copy of it is neither written again nor replayed, and no recovery copy is kept.
TEST(SessionStart, ASessionItsStopSavedIsNeitherSavedAgainNorReplayedWhenTheJournalMissedTheEnd)
{
    test_support::TempDir dir;
    fs::path data = dir.path();
    std::uint64_t const t = k_started;
    // The journal took the session's records but neither "session.finish" nor "shutdown".
    test_support::write_text(data / "session.jsonl",
        record({ { "kind", "session_start" }, { "ts", t } }) + record({ { "kind", "session.start" }, { "at", t }, { "ts", t } })
            + record({ { "kind", "transcript_final" }, { "text", "We moved billing." }, { "ts", t + 1000 } }));
    fs::path folder = data / "sessions" / std::to_string(t + 5000);
    test_support::write_text(folder / "transcript.md", "saved at the stop");
    // The session marker records the session's start time, which is how held_sessions matches a
    // folder to a journaled session.
    test_support::write_text(folder / sessions::k_session_marker, json { { "started", t } }.dump());
    // A folder of another session proves nothing about this one.
    test_support::write_text(data / "sessions" / "7" / "transcript.md", "other");
    test_support::write_text(data / "sessions" / "7" / sessions::k_session_marker, json { { "started", t + 1 } }.dump());

    // held_sessions gathers the "started" value from the marker of every folder, here t and t + 1.
    EXPECT_EQ(sessions::held_sessions(data), (journal::HeldSessions { t, t + 1 }));
    auto recovery = start_over(data);
    EXPECT_TRUE(recovery.sessions.empty());
    EXPECT_TRUE(recovery.lines.empty());
    EXPECT_TRUE(recovery.restored.empty());
    // Both folders are left as they were, and no new folder is made.
    EXPECT_EQ(folders_in(data), (std::vector<fs::path> { data / "sessions" / std::to_string(t + 5000), data / "sessions" / "7" }));
    EXPECT_EQ(test_support::read_text(folder / "transcript.md"), "saved at the stop");
    EXPECT_TRUE(records(data / "session.jsonl", "session_recovered").empty());
    EXPECT_FALSE(fs::exists(journal::recovery_copy_path(data / "session.jsonl")));
}

// When no folder can be made, the session remains in recovery.sessions and the recovery copy is
// kept, so a later start can try again.
TEST(SessionStart, ASessionThatCannotBeSavedYetKeepsItsJournalUntilItCan)
{
    test_support::TempDir dir;
    fs::path data = dir.path();
    test_support::write_text(data / "session.jsonl",
        record({ { "kind", "session.start" }, { "at", k_started }, { "ts", k_started } })
            + record({ { "kind", "transcript_final" }, { "text", "Only here." }, { "ts", k_started + 1 } })
            + record({ { "kind", "shutdown" }, { "reason", "signal" } }));
    // No folder can be made: "sessions" is a file.
    test_support::write_text(data / "sessions", "in the way");
    // Captures standard error so its messages can be checked.
    test_support::StderrFile err(data / "stderr.txt");
    auto first = start_over(data);
    EXPECT_EQ(first.sessions.size(), 1u);
    EXPECT_TRUE(fs::exists(journal::recovery_copy_path(data / "session.jsonl")));
    EXPECT_NE(err.text().find("could not be saved"), std::string::npos) << err.text();

    // Once the obstacle is gone, the next start saves the session from the kept journal text.
    fs::remove(data / "sessions");
    auto second = start_over(data);
    EXPECT_TRUE(second.sessions.empty());
    auto saved = folders_in(data);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_NE(test_support::read_text(saved[0] / "transcript.md").find("Only here."), std::string::npos);
    // The copy now waits only for the replay of the session's lines, which drops it.
    EXPECT_FALSE(second.copy_needed());
    EXPECT_NE(err.text().find("is saved in " + saved[0].string()), std::string::npos) << err.text();
}

namespace {

// A session killed after its questions were typed: nothing was heard, so no line is replayed.
std::string typed_session(std::uint64_t at)
{
    return record({ { "kind", "session.start" }, { "at", at }, { "ts", at } })
        + record({ { "kind", "question" }, { "text", "What is a mutex?" }, { "ts", at + 2000 } })
        + record({ { "kind", "answer_done" }, { "text", "A lock." }, { "ts", at + 3000 } });
}

// The journal steps of a start up to its first records, as start-up takes them: the journal reopened
// and the recovery read back, with the sessions not yet saved.
struct Opened {
    journal::Recovery recovery;
    std::shared_ptr<journal::Journal> journal;
};
// Performs the same steps as start_over but stops before the sessions are saved and reads back
// without the held sessions. The flush callback is handed to Journal::open, which lets a test make
// the device refuse to flush.
Opened open_start(fs::path const& data, journal::Journal::Flush flush = nullptr)
{
    fs::path path = data / "session.jsonl";
    auto recovery = journal::read_back_for_start(path);
    auto j = journal::Journal::open(path, std::move(flush), recovery.journal_kept);
    if (recovery.unclean)
        j->event("recovered_unclean", json { { "recovered_lines", recovery.lines.size() } }, true);
    j->event("session_start", json::object(), true);
    return Opened { std::move(recovery), std::move(j) };
}

}

// A start killed after writing a session's folder but before journaling the save must, on the next
// start, find and finish that same folder instead of making a second one.
TEST(SessionStart, AStartKilledBetweenSavingASessionAndJournalingItSavesNothingTwice)
{
    std::uint64_t const t = k_started;
    std::string const spoken = record({ { "kind", "session.start" }, { "at", t }, { "ts", t } })
        + record({ { "kind", "transcript_final" }, { "text", "Tell me about a project you led?" }, { "ts", t + 1000 } })
        + record({ { "kind", "question" }, { "text", "Tell me about a project you led?" }, { "ts", t + 2000 } });
    std::string const leftover = "sessions/" + std::to_string(t + 9000);
    struct Case {
        char const* name;
        std::string journal;
        std::vector<std::string> folders_before; // each holding only the mark
        // What the kill left of the folder the first start saved the session in.
        std::vector<char const*> gone;
        std::string folder;
    };
    Case const cases[] = {
        { "spoken, killed once the folder was whole", spoken, {}, {}, "sessions/" + std::to_string(t + 2000) },
        { "spoken, killed between its two files", spoken, {}, { "questions.md", sessions::k_untold_marker }, "sessions/" + std::to_string(t + 2000) },
        { "typed, killed once the folder was whole", typed_session(t), {}, {}, "sessions/" + std::to_string(t + 3000) },
        { "a stop on a full disk, then a kill once the folder it made was filled",
            spoken + record({ { "kind", "session.unsaved" }, { "dir", "DATA/" + leftover }, { "error", "No space left on device" } })
                + record({ { "kind", "shutdown" }, { "reason", "signal" } }),
            { leftover }, {}, leftover },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        fs::path data = dir.path();
        fs::path path = data / "session.jsonl";
        std::string text = c.journal;
        for (std::size_t at = text.find("DATA"); at != std::string::npos; at = text.find("DATA"))
            text.replace(at, 4, data.string());
        test_support::write_text(path, text);
        for (auto const& f : c.folders_before)
            test_support::write_text(data / f / sessions::k_incomplete_marker, "");

        // The first start saves the session; it is killed before the journal says so, which leaves the
        // journal and its kept copy as they were before the save.
        auto first = open_start(data);
        // The journal and its copy are read after open_start, so restoring them puts everything
        // back to just before the save. The copy is non-empty because the read-back made it.
        std::string const journal_then = test_support::read_text(path);
        std::string const copy_then = test_support::read_text(journal::recovery_copy_path(path));
        ASSERT_FALSE(copy_then.empty());
        sessions::recover_at_start(data, *first.journal, first.recovery);
        // leave_unclean followed by reset closes the journal as a kill would, without an orderly
        // end.
        first.journal->leave_unclean();
        first.journal.reset();
        fs::path const folder = data / c.folder;
        // The first start made exactly one folder, named from the session's last record.
        ASSERT_EQ(folders_in(data), std::vector<fs::path> { folder });
        // The journal, its copy and the incomplete marker are put back as they were before the
        // save was journaled, then the files the kill would not have written are deleted.
        test_support::write_text(path, journal_then);
        test_support::write_text(journal::recovery_copy_path(path), copy_then);
        test_support::write_text(folder / sessions::k_incomplete_marker, "");
        for (auto const* name : c.gone)
            fs::remove(folder / name);

        auto second = start_over(data);
        EXPECT_EQ(folders_in(data), std::vector<fs::path> { folder });
        EXPECT_TRUE(second.sessions.empty());
        // The second start completes the same folder. It rewrites any missing file, removes the
        // marker and records the recovery exactly once.
        EXPECT_NE(test_support::read_text(folder / "transcript.md").find("**Interviewer:** "), std::string::npos);
        EXPECT_TRUE(fs::exists(folder / "questions.md"));
        EXPECT_FALSE(fs::exists(folder / sessions::k_incomplete_marker));
        auto recovered = records(path, "session_recovered");
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_EQ(recovered[0]["dir"], folder.string());
        ASSERT_EQ(second.restored.size(), 1u);
        EXPECT_EQ(second.restored[0].dir, folder.string());
    }
}

// The recovery copy is deleted only after the journal's record of the save has been flushed to the
// device.
TEST(SessionStart, TheKeptCopyGoesOnlyOnceTheRecordOfTheSaveIsOnTheDevice)
{
    test_support::TempDir dir;
    fs::path data = dir.path();
    fs::path path = data / "session.jsonl";
    test_support::write_text(path, typed_session(k_started));
    fs::path const folder = data / "sessions" / std::to_string(k_started + 3000);

    // The device takes no flush: the journal's record of the save may not outlive a power loss, so the
    // copy that holds the session stays.
    test_support::StderrFile err(data / "stderr.txt");
    // This flush callback always fails with EIO, so no record can be confirmed on the device.
    auto first = open_start(data, [](int) {
        errno = EIO;
        return false;
    });
    sessions::recover_at_start(data, *first.journal, first.recovery);
    EXPECT_EQ(folders_in(data), std::vector<fs::path> { folder });
    EXPECT_TRUE(fs::exists(journal::recovery_copy_path(path)));
    // A typed session has no heard lines, so nothing is left to replay. Only the unconfirmed save
    // keeps the copy.
    EXPECT_FALSE(first.recovery.replays()) << "no line holds the copy for a replay";
    first.journal->leave_unclean();
    first.journal.reset();

    // The next start finds the session saved and the copy no longer needed.
    auto second = start_over(data);
    EXPECT_EQ(folders_in(data), std::vector<fs::path> { folder });
    EXPECT_FALSE(fs::exists(journal::recovery_copy_path(path)));
    EXPECT_TRUE(records(path, "session_recovered").empty()) << "saved once, by the first start";
}

// A restored session is reported again at every start until remove_untold_marks clears its mark.
TEST(SessionStart, ASavedSessionIsToldAtEveryStartUntilTheCardHasShownIt)
{
    test_support::TempDir dir;
    fs::path data = dir.path();
    test_support::write_text(data / "session.jsonl", typed_session(k_started));
    fs::path const folder = data / "sessions" / std::to_string(k_started + 3000);

    auto first = start_over(data);
    ASSERT_EQ(first.restored.size(), 1u);
    auto const& told = first.restored[0];
    EXPECT_EQ(told.dir, folder.string());
    // A typed session has no transcript lines, one question and one answer, and was saved
    // normally.
    EXPECT_EQ(std::tuple(told.lines, told.questions, told.answers, told.unsaved), std::tuple(0u, 1u, 1u, false));

    // That start ended before its card showed the notice: the next start tells it again.
    auto second = start_over(data);
    ASSERT_EQ(second.restored.size(), 1u);
    EXPECT_EQ(second.restored[0].dir, folder.string());

    // The card has shown it (and a folder that is not one of ours changes nothing).
    state::AppState state;
    state.config.data_dir = data;
    // Only folders recorded in untold_at_start can have their mark removed.
    state.untold_at_start.set({ second.restored[0].dir });
    state.journal = journal::Journal::open(data / "session.jsonl", nullptr, true);
    // A list of strings is accepted even when one of them is not a listed folder. An array holding
    // a non-string is refused.
    ASSERT_TRUE(sessions::remove_untold_marks(state, json { folder.string(), (data / "elsewhere").string() }));
    EXPECT_FALSE(sessions::remove_untold_marks(state, json::array({ 5 })));
    EXPECT_EQ(records(data / "session.jsonl", "session_recovered_shown").size(), 1u);
    state.journal.reset();
    // Once its mark is gone, the session is no longer reported, while its files remain.
    EXPECT_TRUE(start_over(data).restored.empty());
    EXPECT_TRUE(fs::exists(folder / "transcript.md"));
}

// remove_untold_marks deletes a mark only in a folder that start-up listed. Paths that lead
// elsewhere are accepted but change nothing.
TEST(SessionStart, TheCardsWordTakesAwayOnlyTheMarksStartUpListed)
{
    test_support::TempDir dir;
    fs::path data = dir.path();
    test_support::write_text(data / "session.jsonl", typed_session(k_started));
    fs::path const folder = data / "sessions" / std::to_string(k_started + 3000);
    // Marks start-up does not list: beside the sessions folder, in a folder a link in it leads to, and
    // in a folder made after the start.
    test_support::write_text(data / sessions::k_untold_marker, "{}");
    test_support::write_text(data / "elsewhere" / sessions::k_untold_marker, "{}");
    fs::create_directories(data / "sessions");
    // A directory link inside the sessions folder points to a folder that is not a session.
    fs::create_directory_symlink(data / "elsewhere", data / "sessions" / "link");

    auto start = start_over(data);
    ASSERT_EQ(start.restored.size(), 1u);
    // This folder is made after the start, so start-up never listed it.
    test_support::write_text(data / "sessions" / "later" / sessions::k_untold_marker, "{}");
    state::AppState state;
    state.config.data_dir = data;
    for (auto const& r : start.restored)
        state.untold_at_start.with([&](std::set<std::string>& listed) { listed.insert(r.dir); });
    state.journal = journal::Journal::open(data / "session.jsonl", nullptr, true);

    // ".." leads to the data folder itself, and "link" leads to "elsewhere". Each request is
    // accepted, but every mark stays and no record of a showing is written.
    for (fs::path const& path : { data / "sessions" / "..", data / "sessions" / "link", data / "sessions" / "later" }) {
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(sessions::remove_untold_marks(state, json::array({ path.string() })));
    }
    for (fs::path const& kept : { data / "elsewhere", data, data / "sessions" / "later" })
        EXPECT_TRUE(fs::exists(kept / sessions::k_untold_marker)) << kept;
    EXPECT_TRUE(records(data / "session.jsonl", "session_recovered_shown").empty());

    // The folder start-up listed is told of once.
    ASSERT_TRUE(sessions::remove_untold_marks(state, json::array({ folder.string() })));
    EXPECT_FALSE(fs::exists(folder / sessions::k_untold_marker));
    EXPECT_EQ(records(data / "session.jsonl", "session_recovered_shown").size(), 1u);
}

// A session that its stop failed to save is restored into the folder named by session.unsaved and
// flagged as unsaved.
TEST(SessionStart, ASessionItsStopCouldNotSaveIsToldAsSuch)
{
    test_support::TempDir dir;
    fs::path data = dir.path();
    std::string const left = "sessions/" + std::to_string(k_started + 9000);
    test_support::write_text(data / left / sessions::k_incomplete_marker, "");
    test_support::write_text(data / "session.jsonl",
        typed_session(k_started) + record({ { "kind", "session.unsaved" }, { "dir", (data / left).string() }, { "error", "No space left on device" } })
            + record({ { "kind", "shutdown" }, { "reason", "signal" } }));
    auto recovery = start_over(data);
    // A shutdown record ends the journal, so the read-back is clean.
    EXPECT_FALSE(recovery.unclean);
    ASSERT_EQ(recovery.restored.size(), 1u);
    EXPECT_EQ(recovery.restored[0].dir, (data / left).string());
    EXPECT_TRUE(recovery.restored[0].unsaved);
}

// The stop could not write to the data folder, so it wrote the whole transcript under
// XDG_STATE_HOME. Start-up then reports that file instead of saving the shorter part held in the
// journal.
TEST(SessionStart, ASessionItsStopKeptElsewhereIsNotSavedFromThePartTheJournalHolds)
{
    test_support::TempDir dir;
    fs::path const data = dir / "data";
    fs::path const kept_in = dir / "state" / "lumenfold";
    // Points the state directory into the temporary folder for the length of the test.
    test_support::ScopedEnv state_home("XDG_STATE_HOME", (dir / "state").string());
    // The journal took the session's start and its first line; then the disk was full, and the stop
    // wrote the whole transcript to the user's state folder, beside one of another session.
    test_support::write_text(data / "session.jsonl",
        record({ { "kind", "session_start" }, { "ts", k_started - 5000 } }) + record({ { "kind", "session.start" }, { "at", k_started }, { "ts", k_started } })
            + record({ { "kind", "transcript_final" }, { "text", "Hello, thanks for joining." }, { "ts", k_started + 1000 } }));
    std::uint64_t const ended = k_started + 72000;
    // The file is named after the session's end time.
    fs::path const kept = kept_in / ("lumenfold-session-" + std::to_string(ended) + ".md");
    test_support::write_text(kept, sessions::transcript_md(interview(), { k_started, ended, 3 }));
    // This file belongs to a session that started an hour earlier, and it must not be taken for
    // this one.
    test_support::write_text(kept_in / "lumenfold-session-1.md", sessions::transcript_md(interview(), { k_started - 3600000, k_started - 1000, 3 }));

    test_support::StderrFile err(dir / "stderr");
    auto recovery = start_over(data);
    EXPECT_TRUE(folders_in(data).empty()) << "the journal's part passes for the session";
    EXPECT_TRUE(recovery.sessions.empty());
    EXPECT_TRUE(recovery.restored.empty());
    // The one notice names the session's start, the file that holds it and why it is there.
    ASSERT_EQ(recovery.notices.size(), 1u);
    EXPECT_EQ(recovery.notices[0], "The interview session of 2026-03-01 09:05:07 UTC is saved in " + kept.string() + ": its stop found no room in the data folder.");
    EXPECT_THAT(err.text(), ::testing::HasSubstr("[sessions] the interrupted session of 2026-03-01 09:05:07 UTC was saved whole by its stop in " + kept.string()));
    // The session_elsewhere record stores the session's start and the file. Because of it, the
    // next start neither reports the session again nor saves it.
    auto elsewhere = records(data / "session.jsonl", "session_elsewhere");
    ASSERT_EQ(elsewhere.size(), 1u);
    EXPECT_EQ(elsewhere[0]["at"], k_started);
    EXPECT_EQ(elsewhere[0]["file"], kept.string());

    // The next start neither saves it nor tells of it again.
    auto again = start_over(data);
    EXPECT_TRUE(folders_in(data).empty());
    EXPECT_TRUE(again.notices.empty());
    EXPECT_TRUE(again.sessions.empty());
}
