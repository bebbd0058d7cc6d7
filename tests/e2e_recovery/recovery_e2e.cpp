// The application as a process whose interview is cut short from outside: lumenfold under X against
// the fake relay on 127.0.0.1, its fixture session answered, then killed with SIGKILL or stopped while
// a file-size limit refuses every write (a full disk, as the program sees it), or stopped mid-sentence.
// What is left is judged from outside: the session's folder, the journal's records, the card's word that
// it showed where the session is saved, and the self-check's report.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>
#include <sys/resource.h>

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

    // A start without a session, ended by SIGTERM once set up (its report is written then) and once its
    // card has said which sessions the start saved (the journal hears so from the card), and its exit
    // status.
    std::optional<int> start_again(std::string const& name)
    {
        auto app = start(name, {});
        bool ready = app->set_up(90s);
        if (ready) {
            card_told = e2e::eventually([&] { return !records_of(journal(), "session_recovered_shown").empty() || app->wait(0ms); }, 60s)
                && !records_of(journal(), "session_recovered_shown").empty();
            app->signal(SIGTERM);
        }
        auto status = app->wait(60s);
        last_err = app->err();
        return status;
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
        app->signal(SIGTERM);
        auto status = app->wait(30s);
        ASSERT_TRUE(status) << app->err();
        EXPECT_EQ(*status, 0) << app->err();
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
    app->signal(SIGTERM);
    auto status = app->wait(30s);
    ASSERT_TRUE(status) << app->err();
    EXPECT_EQ(*status, 0) << app->err();

    auto saved = folders();
    ASSERT_EQ(saved.size(), 1u) << app->err();
    std::string transcript = read_text(saved[0] / "transcript.md");
    EXPECT_NE(transcript.find("] Speech: " + said + "\n"), std::string::npos) << transcript;
    auto lines = heard(read_journal(journal()));
    EXPECT_EQ(lines, std::vector<std::string> { said });
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(280), "recovery end-to-end runs");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
