// Speech recognition through relay outages, with the real lumenfold and the relay stand-in as
// processes: the stand-in is away when the fixture session starts listening and goes away again in
// the middle of it (SIGUSR1 starts an outage, SIGUSR2 ends it). Judged from outside: the health log's
// give-ups and resumptions, the journal's lines, the saved session and the exit status.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::read_journal;
using e2e::read_text;
using e2e::records_of;
using namespace std::chrono_literals;

// The relay stand-in playing the fixture recording's own recognition results on every connection.
json relay_script()
{
    json script = json::parse(read_text(fs::path(FIXTURES_DIR) / "mock_interview.transcript.json"));
    script["llm"] = { { "*", { { "text", "An answer." }, { "tokens_per_chunk", 3 }, { "chunk_delay_ms", 10 } } } };
    return script;
}

// How many lines of the health log ("<ms> <level> <event> <fields>") name this event.
std::size_t logged(fs::path const& log, std::string const& event)
{
    std::istringstream lines(read_text(log));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string ms, level, name;
        words >> ms >> level >> name;
        n += name == event;
    }
    return n;
}

class SpeechE2E : public ::testing::Test {
protected:
    e2e::TempDir tmp;
};

}

TEST_F(SpeechE2E, RecognitionComesBackByItselfAfterEachOutage)
{
    std::string token = e2e::random_hex(16);
    std::ofstream(tmp.path() / "relay.json") << relay_script().dump();
    e2e::Child relay({ FAKE_RELAY_EXE, "--port", "0", "--token", token, "--script", (tmp.path() / "relay.json").string(), "--quiet" },
        e2e::base_env(), tmp.path() / "relay.err");
    ASSERT_TRUE(relay.started());
    auto ready = relay.first_line(20s);
    ASSERT_TRUE(ready && ready->starts_with("listening on 127.0.0.1:")) << relay.err();
    std::string base = "http://" + ready->substr(std::string("listening on ").size());
    auto outage = [&](bool down) {
        relay.signal(down ? SIGUSR1 : SIGUSR2);
        return relay.first_line(20s) == (down ? "down" : "up");
    };
    // Away before the session starts listening.
    ASSERT_TRUE(outage(true)) << relay.err();

    fs::path data = tmp.path() / "data";
    fs::create_directories(data);
    fs::create_directories(tmp.path() / "home");
    auto env = e2e::base_env();
    for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data.string(), "HOME=" + (tmp.path() / "home").string(),
             "LUMENFOLD_ENV=" + (tmp.path() / "none.env").string(), "PROXY_BASE=" + base, "PROXY_TOKEN=" + token,
             "LUMENFOLD_FIXTURE=" + (fs::path(FIXTURES_DIR) / "mock_interview.wav").string(), std::string("LUMENFOLD_AUTOFIXTURE=1"),
             std::string("LUMENFOLD_FIXTURE_LOOP=1") })
        env.push_back(kv);
    e2e::Child app({ LUMENFOLD_EXE }, env, tmp.path() / "lumenfold.err");
    ASSERT_TRUE(app.started());
    fs::path journal = data / "session.jsonl";
    fs::path log = data / "lumenfold.log";
    auto lines = [&] { return records_of(journal, "transcript_final"); };
    auto until = [&](auto done, std::chrono::seconds limit) { return e2e::eventually([&] { return done() || app.wait(0ms); }, limit) && done(); };

    // The quick attempts fail and the card is told; the worker keeps trying, and once the relay is back
    // the fixture is heard again.
    ASSERT_TRUE(until([&] { return logged(log, "stt_gave_up") == 1; }, 120s)) << app.err();
    EXPECT_TRUE(lines().empty());
    ASSERT_TRUE(outage(false)) << relay.err();
    ASSERT_TRUE(until([&] { return !lines().empty(); }, 60s)) << "nothing heard after the relay came back\n" << app.err();
    EXPECT_EQ(logged(log, "stt_resumed"), 1u);

    // Gone in the middle of the session: the same again.
    std::size_t heard = lines().size();
    ASSERT_TRUE(outage(true)) << relay.err();
    ASSERT_TRUE(until([&] { return logged(log, "stt_gave_up") == 2; }, 60s)) << app.err();
    ASSERT_TRUE(outage(false)) << relay.err();
    ASSERT_TRUE(until([&] { return lines().size() > heard; }, 60s)) << "nothing heard after the second outage\n" << app.err();
    EXPECT_EQ(logged(log, "stt_resumed"), 2u);

    // The stop saves what was heard.
    app.signal(SIGTERM);
    auto status = app.wait(60s);
    ASSERT_TRUE(status) << app.err();
    EXPECT_EQ(*status, 0) << app.err();
    auto finished = records_of(journal, "session.finish");
    ASSERT_EQ(finished.size(), 1u) << app.err();
    std::string transcript = read_text(fs::path(finished[0]["dir"].get<std::string>()) / "transcript.md");
    EXPECT_EQ(transcript.find("No speech was captured"), std::string::npos) << transcript;
    for (auto const& line : lines())
        EXPECT_NE(transcript.find(line["text"].get<std::string>()), std::string::npos) << transcript;

    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(10s), 0);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(280), "speech end-to-end run");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
