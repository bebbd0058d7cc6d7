// The application as a process whose interview is cut short from outside: lumenfold under X against
// the fake relay on 127.0.0.1, its fixture session answered, then killed with SIGKILL or stopped while
// a file-size limit refuses every write (a full disk, as the program sees it), or stopped mid-sentence.
// What is left is judged from outside: the session's folder, the journal's records, the card's word that
// it showed where the session is saved, and the self-check's report.
#include "harness.hpp"
#include "test_support/full_disk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using e2e::base_env;
using e2e::random_hex;
using e2e::read_journal;
using e2e::read_text;
using e2e::records_of;

namespace {

namespace fs = std::filesystem;
using e2e::json;
using namespace std::chrono_literals;

constexpr char k_answer[] = "Lead with the goal: moving billing to a new database without downtime. Then the plan, the risks and what you measured.";

class RecoveryE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(data());
        fs::create_directories(tmp.path() / "home");
        json script = json::parse(read_text(fs::path(FIXTURES_DIR) / "mock_interview.transcript.json"));
        script["llm"] = { { "*", { { "text", k_answer }, { "tokens_per_chunk", 3 }, { "chunk_delay_ms", 10 } } } };
        start_relay(script);
    }

    // (Re)starts the relay with this script.
    void start_relay(json const& script)
    {
        relay.reset();
        std::ofstream(tmp.path() / "relay.json") << script.dump();
        relay = std::make_unique<e2e::Child>(
            std::vector<std::string> { FAKE_RELAY_EXE, "--port", "0", "--token", token, "--script", (tmp.path() / "relay.json").string() }, base_env(),
            tmp.path() / "relay.err");
        auto ready = relay->first_line(20s);
        ASSERT_TRUE(ready && ready->starts_with("listening on 127.0.0.1:")) << relay->err();
        base = "http://" + ready->substr(std::string("listening on ").size());
    }

    fs::path data() const { return tmp.path() / "data"; }

    // An empty data folder for the next run. WebKit's network process of the run before ends a moment
    // after the program (later on busy cores) and may still be writing the web view's storage there.
    bool fresh_data()
    {
        bool removed = e2e::eventually([&] {
            std::error_code ec;
            fs::remove_all(data(), ec);
            return !ec;
        }, 30s);
        return removed && fs::create_directories(data());
    }
    fs::path journal() const { return data() / "session.jsonl"; }

    std::unique_ptr<e2e::Child> start(std::string const& name, std::vector<std::string> extra, e2e::StderrBy by = e2e::StderrBy::File)
    {
        auto env = base_env();
        for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data().string(), "HOME=" + (tmp.path() / "home").string(),
                 "LUMENFOLD_ENV=" + (tmp.path() / "none.env").string(), "PROXY_BASE=" + base, "PROXY_TOKEN=" + token,
                 "LUMENFOLD_FIXTURE=" + (fs::path(FIXTURES_DIR) / "mock_interview.wav").string() })
            env.push_back(kv);
        for (auto& kv : extra)
            env.push_back(kv);
        return std::make_unique<e2e::Child>(std::vector<std::string> { LUMENFOLD_EXE }, env, tmp.path() / (name + ".err"), by);
    }

    // A run whose fixture session has heard the first question and finished its answer.
    std::unique_ptr<e2e::Child> answered_session(e2e::StderrBy by = e2e::StderrBy::File)
    {
        auto app = start("first", { "LUMENFOLD_AUTOFIXTURE=1" }, by);
        bool answered = e2e::eventually([&] { return !records_of(journal(), "answer_done").empty() || app->wait(0ms); }, 120s);
        EXPECT_TRUE(answered && !records_of(journal(), "answer_done").empty()) << app->err();
        return app;
    }

    // A start without a session, ended by SIGTERM once set up (its report is written then) and, when it
    // has sessions to tell of, once its card has said which sessions the start saved (the journal hears
    // so from the card), and its exit status.
    enum class Tells { Saved, Nothing };
    std::optional<int> start_again(std::string const& name, Tells tells = Tells::Saved)
    {
        auto app = start(name, {});
        bool ready = app->set_up(90s);
        if (ready) {
            if (tells == Tells::Saved)
                // The page's first paint can take over a minute when every core is busy.
                card_told = e2e::eventually([&] { return !records_of(journal(), "session_recovered_shown").empty() || app->wait(0ms); }, 120s)
                    && !records_of(journal(), "session_recovered_shown").empty();
            app->signal(SIGTERM);
        }
        auto status = app->wait(60s);
        last_err = app->err();
        return status;
    }

    // Stops the run with SIGTERM: whether it ended in order, with status 0, and what it said if not.
    ::testing::AssertionResult stops_in_order(e2e::Child& app)
    {
        app.signal(SIGTERM);
        auto status = app.wait(30s);
        if (status && *status == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "status " << (status ? std::to_string(*status) : "none") << "\n" << app.err();
    }

    std::vector<fs::path> folders() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(data() / "sessions", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            out.push_back(it->path());
        return out;
    }

    // The folder holds the run's lines, its question and the answer after it.
    void expect_interview(fs::path const& folder, std::vector<std::string> const& lines, std::string const& question)
    {
        std::string transcript = read_text(folder / "transcript.md");
        for (auto const& line : lines)
            EXPECT_NE(transcript.find("Speech: " + line), std::string::npos) << line << "\n" << transcript;
        EXPECT_NE(transcript.find("**Interviewer:** " + question), std::string::npos) << transcript;
        EXPECT_NE(transcript.find("**Candidate:** " + std::string(k_answer)), std::string::npos) << transcript;
        EXPECT_NE(read_text(folder / "questions.md").find(question), std::string::npos);
        EXPECT_FALSE(fs::exists(folder / ".incomplete"));
    }

    e2e::TempDir tmp;
    std::string token = random_hex(16);
    std::unique_ptr<e2e::Child> relay;
    std::string base;
    std::string last_err;
    bool card_told { false };
};

// The distinct texts of the heard lines, in order.
std::vector<std::string> heard(std::vector<json> const& journal)
{
    std::vector<std::string> out;
    for (auto const& r : records_of(journal, "transcript_final")) {
        std::string text = r.value("text", "");
        if (std::find(out.begin(), out.end(), text) == out.end())
            out.push_back(text);
    }
    return out;
}

}

TEST_F(RecoveryE2E, ASessionKilledMidInterviewIsSavedAndReplayedByTheNextStart)
{
    {
        auto app = answered_session();
        app->signal(SIGKILL);
        ASSERT_TRUE(app->wait(20s));
    }
    auto killed = read_journal(journal());
    auto lines = heard(killed);
    auto questions = records_of(killed, "question");
    ASSERT_FALSE(lines.empty());
    ASSERT_FALSE(questions.empty());
    std::string question = questions.back()["text"];
    ASSERT_TRUE(folders().empty());

    // The next start also meets a settings file with a typo.
    std::string const typo = R"({"scale": 1.3, "think_mode": true,})";
    std::ofstream(data() / "settings.json") << typo;

    auto status = start_again("second");
    ASSERT_TRUE(status) << last_err;
    EXPECT_EQ(*status, 0) << last_err;

    auto saved = folders();
    ASSERT_EQ(saved.size(), 1u) << last_err;
    expect_interview(saved[0], lines, question);

    auto after = read_journal(journal());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front()["kind"], "recovered_unclean");
    EXPECT_EQ(after.front()["recovered_lines"], lines.size());
    auto recovered = records_of(after, "session_recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0]["dir"], saved[0].string());
    auto incomplete = records_of(after, "session_incomplete");
    ASSERT_EQ(incomplete.size(), 1u);
    EXPECT_EQ(incomplete[0]["dir"], saved[0].string());
    EXPECT_FALSE(fs::exists(data() / "session.prev.jsonl"));
    // The card said where the session is saved: no later start says it again.
    EXPECT_TRUE(card_told) << last_err;
    auto shown = records_of(after, "session_recovered_shown");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["dir"], saved[0].string());
    EXPECT_FALSE(fs::exists(saved[0] / ".untold"));

    // The card got the killed session's own lines back.
    json report = json::parse(read_text(data() / "selfcheck.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << last_err;
    EXPECT_EQ(report["recoveredSessions"], 1);
    EXPECT_EQ(report["transcript"], json(lines));

    // The settings were reset, and the old file is kept beside with the reason said.
    EXPECT_EQ(read_text(data() / "settings.json.bad"), typo);
    EXPECT_NE(last_err.find("[settings]"), std::string::npos) << last_err;
    EXPECT_NE(last_err.find((data() / "settings.json.bad").string()), std::string::npos) << last_err;
    EXPECT_EQ(records_of(after, "settings_reset").size(), 1u);
}

TEST_F(RecoveryE2E, ASessionAFullDiskKeptFromItsFolderIsSavedOnceThereIsRoomAgain)
{
    {
        // Its standard error is a pipe, as a terminal would be: the limit refuses its writes to files only.
        auto app = answered_session(e2e::StderrBy::Pipe);
        // From now on no file of the process may grow: its finish on SIGTERM finds no room.
        // It started with SIGXFSZ at its default action, as from a user's shell: a write past the limit
        // must fail as a write, not end the process.
        struct rlimit none { 0, RLIM_INFINITY };
        ASSERT_EQ(::prlimit(app->pid(), RLIMIT_FSIZE, &none, nullptr), 0);
        ASSERT_TRUE(stops_in_order(*app));
        // The user is told the session is not saved yet, and when it will be (the copy of the pipe may lag).
        auto told = [&] { return app->err().find("the interview session could not be saved") != std::string::npos; };
        EXPECT_TRUE(e2e::eventually(told, 20s)) << app->err();
        EXPECT_NE(app->err().find("the next start will save it"), std::string::npos) << app->err();
    }
    auto before = read_journal(journal());
    auto lines = heard(before);
    auto questions = records_of(before, "question");
    ASSERT_FALSE(lines.empty());
    ASSERT_FALSE(questions.empty());
    std::string question = questions.back()["text"];
    // The finish got as far as its folder and its mark.
    auto left = folders();
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(fs::exists(left[0] / ".incomplete"));
    ASSERT_FALSE(fs::exists(left[0] / "transcript.md"));
    for (auto const& entry : fs::directory_iterator(left[0]))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path() << " was left behind";

    auto status = start_again("second");
    ASSERT_TRUE(status) << last_err;
    EXPECT_EQ(*status, 0) << last_err;

    auto saved = folders();
    ASSERT_EQ(saved.size(), 1u) << last_err;
    expect_interview(saved[0], lines, question);
    auto incomplete = records_of(journal(), "session_incomplete");
    ASSERT_EQ(incomplete.size(), 1u);
    EXPECT_EQ(incomplete[0]["dir"], saved[0].string());
    EXPECT_NE(last_err.find("is saved in " + saved[0].string()), std::string::npos) << last_err;
    // The card said so too.
    EXPECT_TRUE(card_told) << last_err;
    auto shown = records_of(journal(), "session_recovered_shown");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["dir"], saved[0].string());
}

TEST_F(RecoveryE2E, ASigtermMidSentenceSavesTheSentenceWithTheSession)
{
    // The relay hears the fixture and recognises the start of a sentence, final but not yet the end of
    // speech; then it hears on and says nothing more, as when the speaker pauses mid-thought.
    std::string const said = "So the first thing we did was move the billing ledger";
    start_relay(json { { "stt", json::array({ { { "at", 0.4 }, { "type", "Results" }, { "text", said }, { "is_final", true }, { "speech_final", false } } }) } });
    auto app = start("first", { "LUMENFOLD_AUTOFIXTURE=1", "LUMENFOLD_DIAG=1" });
    // The result has reached the speech worker once diagnostics record it.
    bool recognised = e2e::eventually(
        [&] {
            auto stt = records_of(data() / "diag.jsonl", "stt");
            return std::any_of(stt.begin(), stt.end(), [](json const& r) { return r.value("final", false) && !r.value("speechFinal", true); }) || app->wait(0ms);
        },
        120s);
    ASSERT_TRUE(recognised && !app->wait(0ms)) << app->err();
    ASSERT_TRUE(stops_in_order(*app));

    auto saved = folders();
    ASSERT_EQ(saved.size(), 1u) << app->err();
    std::string transcript = read_text(saved[0] / "transcript.md");
    EXPECT_NE(transcript.find("] Speech: " + said + "\n"), std::string::npos) << transcript;
    auto lines = heard(read_journal(journal()));
    EXPECT_EQ(lines, std::vector<std::string> { said });
}

namespace {

// Lines of the relay's log that name a request of the fast answer lane.
std::size_t answer_requests(fs::path const& relay_log)
{
    std::size_t n = 0;
    std::istringstream lines(read_text(relay_log));
    for (std::string line; std::getline(lines, line);)
        n += line.find("/api/llm lane=fast") != std::string::npos;
    return n;
}

}

TEST_F(RecoveryE2E, AStopWithTheDataFolderFullFromTheStartSavesTheLinesElsewhereAndSaysWhere)
{
    test_support::FullDisk disk(data());
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs of our own here: " << disk.error();
    fs::path state_home = tmp.path() / "state";
    std::vector<std::string> lines;
    {
        auto app = start("first", { "LUMENFOLD_AUTOFIXTURE=1", "XDG_STATE_HOME=" + state_home.string() });
        // The second question reached the model: the first one was answered, three lines were heard.
        bool asked = e2e::eventually([&] { return answer_requests(tmp.path() / "relay.err") >= 2 || app->wait(0ms); }, 120s);
        ASSERT_TRUE(asked && !app->wait(0ms)) << app->err();
        ASSERT_TRUE(stops_in_order(*app));
        std::string err = app->err();
        // Nothing was journaled: the next start has nothing to save the session from, and is not promised.
        EXPECT_EQ(fs::file_size(journal()), 0u);
        EXPECT_EQ(err.find("the next start will save it"), std::string::npos) << err;
        std::smatch found;
        ASSERT_TRUE(std::regex_search(err, found, std::regex("the interview session could not be saved \\(.*No space left on device\\); "
                                                             "the session journal could not take it either; its transcript is saved in (\\S+)\n")))
            << err;
        fs::path kept = found[1].str();
        EXPECT_EQ(kept.parent_path(), state_home / "lumenfold");
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string transcript = read_text(kept);
        for (std::string const said : { "Hi, thanks for joining today. Can you tell me about a project you led recently?",
                 "Sure. Last year I led the move of our billing service to a new database.", "How would you design a rate limiter for a public API?" })
            EXPECT_NE(transcript.find("Speech: " + said), std::string::npos) << said << "\n" << transcript;
        EXPECT_NE(transcript.find("**Interviewer:** Hi, thanks for joining today. Can you tell me about a project you led recently?"), std::string::npos)
            << transcript;
        EXPECT_NE(transcript.find("**Candidate:** " + std::string(k_answer)), std::string::npos) << transcript;
    }
}

TEST_F(RecoveryE2E, LinesTheJournalLostWhileTheFolderWasFullAreAMarkedGapAfterAKill)
{
    // The data folder is full from the start; long lines come fast, until the journal has kept more
    // than it may wait with and loses records. Then there is room again, the journal records the loss,
    // and the run is killed. The next start saves the session with a mark where the lines were lost,
    // and tells the card so.
    test_support::FullDisk disk(data(), "64m");
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs of our own here: " << disk.error();
    constexpr int k_lines = 1200;
    // Long lines, so that few results fill what the journal may keep waiting: each costs the same to handle.
    std::string const pad(16000, '.');
    auto said = [&](int i) {
        char number[8];
        std::snprintf(number, sizeof number, "%05d", i);
        return "Line " + std::string(number) + " " + pad;
    };
    json stt = json::array();
    for (int i = 1; i <= k_lines; ++i)
        stt.push_back({ { "after_ms", 1000 + 3 * i }, { "type", "Results" }, { "text", said(i) }, { "is_final", true }, { "speech_final", true } });
    start_relay(json { { "stt", stt } });
    {
        auto app = start("first", { "LUMENFOLD_AUTOFIXTURE=1" });
        bool losing = e2e::eventually([&] { return app->err().find("more than 8 MiB of records wait") != std::string::npos || app->wait(0ms); }, 300s);
        ASSERT_TRUE(losing && !app->wait(0ms)) << app->err();
        disk.make_room();
        // The loss is recorded, and a line heard after it.
        auto heard_after = [&] {
            auto records = read_journal(journal());
            auto lost = std::find_if(records.begin(), records.end(), [](json const& r) { return r.value("kind", "") == "journal_lost"; });
            return std::any_of(lost, records.end(), [](json const& r) { return r.value("kind", "") == "transcript_final"; });
        };
        ASSERT_TRUE(e2e::eventually([&] { return heard_after() || app->wait(0ms); }, 300s)) << app->err();
        ASSERT_FALSE(app->wait(0ms)) << app->err();
        app->signal(SIGKILL);
        ASSERT_TRUE(app->wait(20s));
    }
    auto killed = read_journal(journal());
    auto lost = records_of(killed, "journal_lost");
    ASSERT_EQ(lost.size(), 1u);
    // How many of the lost records were lines (all of them, were the record to give no counts).
    json const counts = lost[0].value("counts", json::object());
    std::uint64_t const lost_lines = counts.is_object() && !counts.empty() ? counts.value("transcript_final", 0) : lost[0].value("records", 0);
    ASSERT_GT(lost_lines, 0u);
    // The lines on either side of the loss.
    auto heard_lines = heard(killed);
    std::size_t gap_at = 0;
    for (std::size_t i = 0; i + 1 < heard_lines.size(); ++i) {
        if (heard_lines[i + 1] != said(int(i) + 2)) {
            gap_at = i + 1;
            break;
        }
    }
    ASSERT_GT(gap_at, 0u) << "no line is missing from the journal";

    auto status = start_again("second");
    ASSERT_TRUE(status) << last_err;
    EXPECT_EQ(*status, 0) << last_err;
    auto saved = folders();
    ASSERT_EQ(saved.size(), 1u) << last_err;
    std::string const transcript = read_text(saved[0] / "transcript.md");
    std::string const mark = "- _Gap in the record: " + std::to_string(lost_lines) + (lost_lines == 1 ? " transcript line was" : " transcript lines were")
        + " lost here, between ";
    std::size_t const before = transcript.find("Speech: " + heard_lines[gap_at - 1] + "\n");
    std::size_t const at = transcript.find(mark);
    std::size_t const after = transcript.find("Speech: " + heard_lines[gap_at] + "\n");
    ASSERT_NE(at, std::string::npos) << transcript.substr(0, 300);
    ASSERT_NE(before, std::string::npos);
    ASSERT_NE(after, std::string::npos);
    EXPECT_LT(before, at);
    EXPECT_LT(at, after);
    EXPECT_EQ(transcript.find("Gap in the record"), transcript.rfind("Gap in the record")) << "one mark";
    // The card was told of the session with what was lost.
    auto recovered = records_of(journal(), "session_recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0]["lost"], lost_lines);
    EXPECT_TRUE(card_told) << last_err;
}

TEST_F(RecoveryE2E, ASessionItsStopSavedIsNotSavedAgainWhenTheJournalMissedTheEnd)
{
    {
        auto app = answered_session(e2e::StderrBy::Pipe);
        // The journal takes 20 more bytes, too few for the finish's record; the folder's files still fit.
        rlim_t room = fs::file_size(journal()) + 20;
        struct rlimit limit { room, RLIM_INFINITY };
        ASSERT_EQ(::prlimit(app->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
        ASSERT_TRUE(stops_in_order(*app));
        EXPECT_EQ(app->err().find("could not be saved"), std::string::npos) << app->err();
    }
    auto before = read_journal(journal());
    ASSERT_TRUE(records_of(before, "session.finish").empty()) << "the journal took the finish: nothing to show here";
    auto lines = heard(before);
    std::string question = records_of(before, "question").back()["text"];
    auto saved = folders();
    ASSERT_EQ(saved.size(), 1u);
    expect_interview(saved[0], lines, question);

    auto status = start_again("second", Tells::Nothing);
    ASSERT_TRUE(status) << last_err;
    EXPECT_EQ(*status, 0) << last_err;
    EXPECT_EQ(folders(), saved) << last_err;
    auto after = read_journal(journal());
    EXPECT_TRUE(records_of(after, "session_recovered").empty());
    EXPECT_EQ(last_err.find("interrupted session"), std::string::npos) << last_err;
    // The card is told nothing: its session is where its stop said, and none of its lines is replayed.
    json report = json::parse(read_text(data() / "selfcheck.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << last_err;
    EXPECT_EQ(report["recoveredSessions"], 0);
    EXPECT_EQ(report["transcript"], json::array());
}

TEST_F(RecoveryE2E, ALineAMomentOfFullDiskRefusedIsInTheJournalBeforeALaterKill)
{
    // Six lines 4 s apart, none of them a question.
    std::vector<std::string> const said { "First we measured the baseline.", "Then we split the service in two.", "The split took a month.",
        "Latency went down by a third.", "We kept the old path for a week.", "Then we removed it." };
    json stt = json::array();
    for (std::size_t i = 0; i < said.size(); ++i)
        stt.push_back({ { "at", 1.0 + 4.0 * double(i) }, { "type", "Results" }, { "text", said[i] }, { "is_final", true }, { "speech_final", true } });
    start_relay(json { { "stt", stt } });
    auto app = start("first", { "LUMENFOLD_AUTOFIXTURE=1" }, e2e::StderrBy::Pipe);
    auto heard_now = [&] { return heard(read_journal(journal())); };
    ASSERT_TRUE(e2e::eventually([&] { return heard_now().size() >= 2 || app->wait(0ms); }, 120s) && heard_now().size() == 2) << app->err();
    // No file of the process may grow until the journal has refused a record (the third line)...
    struct rlimit full { rlim_t(fs::file_size(journal())), RLIM_INFINITY };
    ASSERT_EQ(::prlimit(app->pid(), RLIMIT_FSIZE, &full, nullptr), 0);
    bool refused = e2e::eventually([&] { return app->err().find("[journal] write failed") != std::string::npos || app->wait(0ms); }, 30s);
    // ... then there is room again.
    struct rlimit room { RLIM_INFINITY, RLIM_INFINITY };
    ASSERT_EQ(::prlimit(app->pid(), RLIMIT_FSIZE, &room, nullptr), 0);
    ASSERT_TRUE(refused && !app->wait(0ms)) << app->err();
    ASSERT_TRUE(e2e::eventually([&] { return heard_now().size() >= 5 || app->wait(0ms); }, 60s)) << app->err();
    app->signal(SIGKILL);
    ASSERT_TRUE(app->wait(20s));

    // Every line heard before the kill is in the journal, in order, once.
    auto journaled = read_journal(journal());
    std::vector<std::string> texts;
    for (auto const& r : records_of(journaled, "transcript_final"))
        texts.push_back(r.value("text", ""));
    EXPECT_EQ(texts, std::vector<std::string>(said.begin(), said.begin() + std::ptrdiff_t(texts.size())));
    ASSERT_GE(texts.size(), 5u);

    auto status = start_again("second");
    ASSERT_TRUE(status) << last_err;
    EXPECT_EQ(*status, 0) << last_err;
    auto saved = folders();
    ASSERT_EQ(saved.size(), 1u) << last_err;
    std::string transcript = read_text(saved[0] / "transcript.md");
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_NE(transcript.find("Speech: " + said[i]), std::string::npos) << said[i] << "\n" << transcript;
}

// The same runs, stopped in order while a part of the answer is under way.
class StopE2E : public RecoveryE2E { };

TEST_F(StopE2E, AStopWhileTheWispReadsTheScreenAfterAQuestionRaisesNoPanic)
{
    // A capture helper that grants the screen and then takes its time over the picture, as a slow
    // screen read does: the wisp of the first question waits on it when the stop comes.
    fs::path helper = tmp.path() / "slow-shot-helper";
    fs::path shots = tmp.path() / "shots";
    std::ofstream(helper) << "#!/bin/sh\n"
                             "case \"$1\" in\n"
                             "  perm|permcheck) echo '{\"mic\":true,\"screen\":true}' ;;\n"
                             "  shot) echo shot >> '" << shots.string() << "'; exec sleep 1000 ;;\n"
                             "  *) exec sleep 1000 ;;\n"
                             "esac\n";
    fs::permissions(helper, fs::perms::owner_all);
    auto app = start("first", { "LUMENFOLD_AUTOFIXTURE=1", "LUMENFOLD_AUDIO_HELPER=" + helper.string() });
    bool reading = e2e::eventually([&] { return fs::exists(shots) || app->wait(0ms); }, 120s);
    ASSERT_TRUE(reading && !app->wait(0ms)) << app->err();
    ASSERT_FALSE(records_of(journal(), "wisp_auto").empty());
    ASSERT_TRUE(stops_in_order(*app));
    EXPECT_EQ(read_text(data() / "panics.jsonl"), "");
    EXPECT_EQ(read_text(data() / "lumenfold.log").find("worker_panic"), std::string::npos) << read_text(data() / "lumenfold.log");
    EXPECT_EQ(app->err().find("panic"), std::string::npos) << app->err();
}

TEST_F(StopE2E, TheCannedAnswerOfAFailedModelIsSavedAsSuch)
{
    json script = json::parse(read_text(fs::path(FIXTURES_DIR) / "mock_interview.transcript.json"));
    script["llm"] = { { "*", { { "status", 500 }, { "body", { { "message", "The model is down." } } } } } };
    start_relay(script);
    auto app = start("first", { "LUMENFOLD_AUTOFIXTURE=1" });
    // The canned answer is counted once it has been streamed whole and noted.
    auto canned = [&] {
        std::istringstream usage(read_text(data() / "tokens.jsonl"));
        for (std::string line; std::getline(usage, line);) {
            if (line.find("\"mock/live\"") != std::string::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(e2e::eventually([&] { return canned() || app->wait(0ms); }, 120s) && canned()) << app->err();
    ASSERT_TRUE(stops_in_order(*app));
    auto saved = folders();
    ASSERT_EQ(saved.size(), 1u) << app->err();
    std::string transcript = read_text(saved[0] / "transcript.md");
    EXPECT_NE(transcript.find("**Candidate (canned fallback, the model failed):** I once owned a payments ledger"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("**Candidate:** I once owned"), std::string::npos) << transcript;
}

TEST_F(StopE2E, ALongSessionStoppedInOrderKeepsEveryLineQuestionAndAnswer)
{
    // More lines than the session log keeps in memory, each its own, with a question and its answer among
    // the first ones, as fast as the application takes them.
    constexpr int k_lines = 4500;
    std::string const question = "How would you shard the ledger across regions?";
    json stt = json::array();
    auto said = [&](int at_ms, std::string const& text) {
        stt.push_back({ { "after_ms", at_ms }, { "type", "Results" }, { "text", text }, { "is_final", true }, { "speech_final", true } });
    };
    for (int i = 1; i <= k_lines; ++i) {
        said(1000 + i / 2, "Line " + std::to_string(i) + " of the long interview.");
        if (i == 10)
            said(1000 + i / 2, question);
    }
    json script { { "stt", stt }, { "llm", { { "*", { { "text", k_answer }, { "chunk_delay_ms", 1 } } } } } };
    start_relay(script);
    auto app = start("first", { "LUMENFOLD_AUTOFIXTURE=1", "LUMENFOLD_FIXTURE_LOOP=1" });
    auto all_in = [&] {
        auto j = read_journal(journal());
        return records_of(j, "transcript_final").size() >= std::size_t(k_lines) + 1 && !records_of(j, "answer_done").empty();
    };
    ASSERT_TRUE(e2e::eventually([&] { return all_in() || app->wait(0ms); }, 180s) && all_in()) << app->err();
    ASSERT_TRUE(stops_in_order(*app));

    auto lines = heard(read_journal(journal()));
    ASSERT_EQ(lines.size(), std::size_t(k_lines) + 1);
    auto saved = folders();
    ASSERT_EQ(saved.size(), 1u) << app->err();
    std::string const transcript = read_text(saved[0] / "transcript.md");
    // Every line once, in the order heard.
    std::vector<std::string> written;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        if (auto at = line.find("] Speech: "); line.starts_with("- [") && at != std::string::npos)
            written.push_back(line.substr(at + std::string("] Speech: ").size()));
    }
    EXPECT_EQ(written.size(), lines.size());
    EXPECT_TRUE(written == lines) << "first written: " << (written.empty() ? "none" : written.front());
    EXPECT_NE(transcript.find("**Interviewer:** " + question + "\n\n**Candidate:** " + k_answer), std::string::npos);
    EXPECT_NE(read_text(saved[0] / "questions.md").find("1. " + question + "\n"), std::string::npos) << read_text(saved[0] / "questions.md");
}

namespace {

constexpr char k_asked[] = "Tell me about a project you led recently?";
// What the card shows of the answer before its stream hangs.
constexpr char k_shown[] = "I led the move of our billing service";

// One question, then an answer whose stream hangs after its first words, on the deep lane (think mode),
// whose budget leaves time to stop the run while the answer is still on its way.
json hanging_answer_script()
{
    return json {
        { "stt", json::array({ { { "at", 0.4 }, { "type", "Results" }, { "text", k_asked }, { "is_final", true }, { "speech_final", true } } }) },
        { "llm",
            { { "*",
                { { "text", std::string(k_shown) + " to a new database without downtime." }, { "tokens_per_chunk", 4 }, { "first_chunk_delay_ms", 200 },
                    { "chunk_delay_ms", 100 }, { "fault", "hang" }, { "fault_after", 2 } } } } },
    };
}

// The same words, then only keep-alive comments, one every 100 ms for six seconds, and the end.
json keep_alive_answer_script()
{
    json script = hanging_answer_script();
    auto piece = [](std::string const& text) {
        return "data: " + json { { "choices", json::array({ { { "index", 0 }, { "delta", { { "content", text } } } } }) } }.dump() + "\n\n";
    };
    std::vector<std::string> raw { piece("I led the move "), piece("of our billing service ") };
    raw.insert(raw.end(), 60, ": keep-alive\n\n");
    script["llm"]["*"]["raw"] = raw;
    return script;
}

std::uint64_t wall_ms()
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The journal holds the words the card shows of the hanging answer.
bool shown_journaled(fs::path const& journal)
{
    auto shown = records_of(journal, "answer_shown");
    return std::any_of(shown.begin(), shown.end(), [](json const& r) { return r.value("text", "").find(k_shown) != std::string::npos; });
}

std::string const k_cut_turn = std::string("**Interviewer:** ") + k_asked + "\n\n**Candidate (cut short when the session ended):** " + k_shown + "\n";

}

TEST_F(StopE2E, AnAnswerStillStreamingAtTheStopIsSavedUnderItsQuestionAsFarAsTheCardShowedIt)
{
    start_relay(hanging_answer_script());
    for (int sig : { SIGTERM, SIGHUP }) {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_TRUE(fresh_data()) << "the data folder of the run before could not be emptied";
        std::ofstream(data() / "settings.json") << R"({"think_mode": true})";
        auto app = start(std::string("stop-") + std::to_string(sig), { "LUMENFOLD_AUTOFIXTURE=1", "LUMENFOLD_DIAG=1" });
        bool streaming = e2e::eventually([&] { return !records_of(data() / "diag.jsonl", "answer_first").empty() || app->wait(0ms); }, 120s);
        ASSERT_TRUE(streaming && !app->wait(0ms)) << app->err();
        // The second piece is shown 100 ms after the first; the journal has it at the latest once the stall is noticed.
        EXPECT_TRUE(e2e::eventually([&] { return shown_journaled(journal()) || app->wait(0ms); }, 12s)) << "the shown words were never journaled";
        ASSERT_TRUE(records_of(journal(), "answer_done").empty()) << "the answer ended before the stop";
        app->signal(sig);
        auto status = app->wait(30s);
        ASSERT_TRUE(status && *status == 0) << app->err();

        auto saved = folders();
        ASSERT_EQ(saved.size(), 1u) << app->err();
        std::string transcript = read_text(saved[0] / "transcript.md");
        EXPECT_NE(transcript.find(k_cut_turn), std::string::npos) << transcript;
        EXPECT_EQ(transcript.find("_No answer was recorded._"), std::string::npos) << transcript;
    }
}

TEST_F(RecoveryE2E, AnAnswerStreamingWhenTheRunWasKilledIsSavedByTheNextStartAsFarAsTheCardShowedIt)
{
    // The run is killed once the journal holds the words the card shows, or three seconds after the
    // first of them came (before the deep lane's four-second gap limit notices the stall), whichever
    // is first: what the card shows is in the journal within about a second, whatever the stream does.
    struct Case {
        char const* name;
        json script;
    };
    std::vector<Case> const cases {
        { "the stream falls silent", hanging_answer_script() },
        { "the stream sends only keep-alives", keep_alive_answer_script() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fresh_data()) << "the data folder of the run before could not be emptied";
        start_relay(c.script);
        std::ofstream(data() / "settings.json") << R"({"think_mode": true})";
        {
            auto app = start("first", { "LUMENFOLD_AUTOFIXTURE=1" });
            auto ended = [&] { return !records_of(journal(), "answer_done").empty() || app->wait(0ms).has_value(); };
            // The first words shown are journaled at once.
            ASSERT_TRUE(e2e::eventually([&] { return !records_of(journal(), "answer_shown").empty() || ended(); }, 120s) && !ended())
                << "no shown words were journaled before the answer ended\n" << app->err();
            std::uint64_t const kill_at = records_of(journal(), "answer_shown").front().value("ts", std::uint64_t(0)) + 3000;
            e2e::eventually([&] { return shown_journaled(journal()) || wall_ms() >= kill_at; }, 10s);
            ASSERT_FALSE(ended()) << "the answer ended before the kill\n" << app->err();
            app->signal(SIGKILL);
            ASSERT_TRUE(app->wait(20s));
        }
        auto status = start_again("second");
        ASSERT_TRUE(status) << last_err;
        EXPECT_EQ(*status, 0) << last_err;
        auto saved = folders();
        ASSERT_EQ(saved.size(), 1u) << last_err;
        std::string transcript = read_text(saved[0] / "transcript.md");
        EXPECT_NE(transcript.find(k_cut_turn), std::string::npos) << transcript;
        EXPECT_TRUE(card_told) << last_err;
    }
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(840), "recovery end-to-end runs");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
