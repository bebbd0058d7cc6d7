// The whole application as a process: lumenfold under X against the fake relay executable on
// 127.0.0.1 (a random port and token), started with the auto-fixture hook and ended by the self-check
// or a signal. The fixture recording plays in real time, the relay answers with the recording's own
// transcript, and the run is judged from outside: exit status, selfcheck.json, the journal, the data
// directory and the requests the relay received. A picture of the display with the answer in it is kept
// in the build folder.
#include "harness.hpp"
#include "screenshot.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using e2e::base_env;
using e2e::random_hex;
using e2e::records_of;

namespace {

namespace fs = std::filesystem;
using e2e::json;
using namespace std::chrono_literals;

// What the relay streams for every answer; the picture of the card should show it.
constexpr char k_answer[] = "Lead with the goal: moving billing to a new database without downtime. Then the plan, the risks and what you measured.";
constexpr char k_first_question[] = "Hi, thanks for joining today. Can you tell me about a project you led recently?";
// Long enough for the first question (complete 6 s into the recording) to be asked and answered on a
// loaded machine, short enough to end the run well inside the test's limit.
constexpr int k_selfcheck_delay_ms = 30000;

using e2e::read_journal;
using e2e::read_text;

using e2e::Child;

// The relay's script: the recording's own recognition results, and one answer for every lane.
json relay_script()
{
    json script = json::parse(read_text(fs::path(FIXTURES_DIR) / "mock_interview.transcript.json"));
    script["llm"] = { { "*", { { "text", k_answer }, { "tokens_per_chunk", 3 }, { "chunk_delay_ms", 10 } } } };
    return script;
}

// The answer requests the relay has received, in order: the model requests of the answer lanes.
std::vector<json> answer_requests(json const& records)
{
    std::vector<json> out;
    if (!records.is_object())
        return out;
    for (auto const& r : records.value("requests", json::array())) {
        if (r.value("endpoint", "") == "llm" && (r.value("lane", "") == "fast" || r.value("lane", "") == "deep"))
            out.push_back(r);
    }
    return out;
}

// The candidate context a request carried; none when it carried none.
std::optional<std::string> candidate_context(json const& request)
{
    std::string const head = "Candidate context (resume/notes):\n";
    json body = json::parse(request.value("body", ""), nullptr, false);
    for (auto const& m : body.is_object() ? body.value("messages", json::array()) : json::array()) {
        if (m["content"].is_string() && m["content"].get<std::string>().starts_with(head))
            return m["content"].get<std::string>().substr(head.size());
    }
    return std::nullopt;
}

// Each test: the relay stand-in with the script, and lumenfold playing the fixture session against it in
// a fresh data directory and home.
class MainE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(data);
        fs::create_directories(home);
        std::ofstream(tmp.path() / "relay.json") << relay_script().dump();
        relay = std::make_unique<Child>(
            std::vector<std::string> { FAKE_RELAY_EXE, "--port", "0", "--token", token, "--script", (tmp.path() / "relay.json").string() }, base_env(),
            tmp.path() / "relay.err");
        ASSERT_TRUE(relay->started());
        auto ready = relay->first_line(20s);
        ASSERT_TRUE(ready && ready->starts_with("listening on 127.0.0.1:")) << relay->err();
        base = "http://" + ready->substr(std::string("listening on ").size());
    }

    void TearDown() override
    {
        if (!relay || !relay->started())
            return;
        relay->signal(SIGTERM);
        EXPECT_EQ(relay->wait(10s), 0);
    }

    // Starts lumenfold with the fixture session and these switches besides.
    std::unique_ptr<Child> start_app(std::vector<std::string> const& extra)
    {
        auto env = base_env();
        for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data.string(), "HOME=" + home.string(), "LUMENFOLD_ENV=" + (tmp.path() / "none.env").string(),
                 "PROXY_BASE=" + base, "PROXY_TOKEN=" + token, "LUMENFOLD_FIXTURE=" + (fs::path(FIXTURES_DIR) / "mock_interview.wav").string(),
                 std::string("LUMENFOLD_AUTOFIXTURE=1") })
            env.push_back(kv);
        env.insert(env.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(std::vector<std::string> { LUMENFOLD_EXE }, env, tmp.path() / "lumenfold.err");
    }

    json records() const { return json::parse(e2e::relay_get(base, "/_fake/records", token), nullptr, false); }

    e2e::TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path home = tmp.path() / "home";
    std::string token = random_hex(16);
    std::unique_ptr<Child> relay;
    std::string base;
};

}

TEST_F(MainE2E, TheFixtureSessionIsHeardAnsweredAndEndedByTheSelfCheck)
{
    auto started = start_app({ "LUMENFOLD_SELFCHECK=1", "LUMENFOLD_SELFCHECK_DELAY_MS=" + std::to_string(k_selfcheck_delay_ms) });
    Child& app = *started;
    ASSERT_TRUE(app.started());

    // Once the first answer is finished the card shows it: keep a picture of the display.
    auto has_answer = [&] { return !records_of(read_journal(data / "session.jsonl"), "answer_done").empty(); };
    e2e::eventually([&] { return has_answer() || app.wait(0ms); }, 90s);
    if (has_answer()) {
        std::this_thread::sleep_for(1500ms); // the page paints the last delta
        fs::path shot = fs::path(SHOT_DIR) / "answer_page.png";
        if (auto failed = e2e::save_screen_png(shot))
            std::cout << "no screenshot of the answer page: " << *failed << std::endl;
        else
            std::cout << "screenshot of the answer page: " << shot.string() << std::endl;
    }

    auto status = app.wait(120s);
    ASSERT_TRUE(status) << app.err();
    EXPECT_EQ(*status, 0) << app.err();

    // The report of the self-check.
    json report = json::parse(read_text(data / "selfcheck.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << app.err();
    EXPECT_EQ(report["ok"], true);
    EXPECT_FALSE(report.contains("shutdown"));
    ASSERT_TRUE(report["transcript"].is_array());
    ASSERT_FALSE(report["transcript"].empty()) << report.dump(2);
    EXPECT_EQ(report["transcript"][0], k_first_question);
    EXPECT_EQ(report["overlay"]["answer"]["visible"], true);

    // The journal: the session the hook started, the fixture, the lines heard, and the clean end.
    auto journal = read_journal(data / "session.jsonl");
    ASSERT_GE(journal.size(), 4u) << app.err();
    EXPECT_EQ(journal.front()["kind"], "session_start");
    EXPECT_EQ(records_of(journal, "session.start").size(), 1u);
    auto audio = records_of(journal, "session_audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]["source"], "fixture");
    auto lines = records_of(journal, "transcript_final");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["text"], k_first_question);
    // The first question was asked and answered with what the relay streamed.
    auto questions = records_of(journal, "question");
    ASSERT_FALSE(questions.empty()) << app.err();
    EXPECT_EQ(questions[0]["text"], k_first_question);
    auto answers = records_of(journal, "answer_done");
    ASSERT_FALSE(answers.empty()) << app.err();
    EXPECT_EQ(answers[0]["text"], k_answer);
    EXPECT_EQ(answers[0]["deep"], false);
    EXPECT_EQ(journal.back()["kind"], "shutdown");
    EXPECT_EQ(journal.back()["reason"], "selfcheck");

    // The self-check finished the session before its report: the folder holds the interview.
    auto finished = records_of(journal, "session.finish");
    ASSERT_EQ(finished.size(), 1u) << app.err();
    ASSERT_TRUE(report["lastSession"].is_string()) << report.dump(2);
    fs::path folder = report["lastSession"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), data / "sessions");
    EXPECT_EQ(finished[0]["dir"], folder.string());
    std::string transcript = read_text(folder / "transcript.md");
    EXPECT_NE(transcript.find("**Interviewer:** " + std::string(k_first_question)), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("**Candidate:** " + std::string(k_answer)), std::string::npos) << transcript;
    EXPECT_NE(read_text(folder / "questions.md").find(k_first_question), std::string::npos);
    for (char const* name : { "summary.md", "summary.json" })
        EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;

    // No token anywhere the user's files could leak it.
    for (auto const& entry : fs::recursive_directory_iterator(data)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_text(entry.path()).find(token), std::string::npos) << entry.path();
        }
    }
    EXPECT_EQ(app.err().find(token), std::string::npos);
}

TEST_F(MainE2E, TheSampleProfileIsNotSentAsTheCandidatesAndTheUsersOwnIsOnceWritten)
{
    // A first start writes the sample profile; the first question is answered without it.
    auto started = start_app({});
    Child& app = *started;
    ASSERT_TRUE(app.started());
    auto asked = [&](std::size_t n) { return e2e::eventually([&] { return answer_requests(records()).size() >= n || app.wait(0ms); }, 90s); };
    ASSERT_TRUE(asked(1) && answer_requests(records()).size() >= 1) << app.err();
    auto first = answer_requests(records());
    EXPECT_NE(read_text(data / "context.md").find("Name: Kestrin"), std::string::npos) << "the first start wrote no sample profile";
    for (auto const& r : first)
        EXPECT_EQ(candidate_context(r), std::nullopt) << r["body"];
    EXPECT_EQ(read_text(data / "legends" / "legend-1" / "lumenfold.md").find("Kestrin"), std::string::npos) << "the notes were seeded from the sample";

    // The user writes their own profile (whole, as an editor saves it); the next question carries it.
    std::string const own = "# Candidate context\n\nName: Mira Osei\nRole: backend engineer\n- Built the rate limiter of a public API in Go.\n";
    std::ofstream(data / "context.md.new") << own;
    fs::rename(data / "context.md.new", data / "context.md");
    ASSERT_TRUE(asked(first.size() + 1) && answer_requests(records()).size() > first.size()) << app.err();
    auto later = answer_requests(records());
    for (std::size_t i = first.size(); i < later.size(); ++i)
        EXPECT_EQ(candidate_context(later[i]), own) << later[i]["body"];

    app.signal(SIGTERM);
    auto status = app.wait(60s);
    ASSERT_TRUE(status) << app.err();
    EXPECT_EQ(*status, 0) << app.err();
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(400), "main end-to-end runs");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
