// Speech recognition through relay outages, with the real lumenfold and the relay stand-in as
// processes: the stand-in is away when the fixture session starts listening and goes away again in
// the middle of it (SIGUSR1 starts an outage, SIGUSR2 ends it). Judged from outside: the health log's
// give-ups and resumptions, the journal's lines, the saved session and the exit status.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::logged;
using e2e::read_journal;
using e2e::read_text;
using e2e::records_of;
using e2e::relay_get;
using namespace std::chrono_literals;

// The relay stand-in playing the fixture recording's own recognition results on every connection.
json relay_script()
{
    json script = json::parse(read_text(fs::path(FIXTURES_DIR) / "mock_interview.transcript.json"));
    script["llm"] = { { "*", { { "text", "An answer." }, { "tokens_per_chunk", 3 }, { "chunk_delay_ms", 10 } } } };
    return script;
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

    // The quick attempts fail and the card is told that recognition tries again at a slow pace; once the
    // relay is back the fixture is heard again.
    ASSERT_TRUE(until([&] { return logged(log, "stt_retrying") == 1; }, 120s)) << app.err();
    EXPECT_TRUE(lines().empty());
    ASSERT_TRUE(outage(false)) << relay.err();
    ASSERT_TRUE(until([&] { return !lines().empty(); }, 60s)) << "nothing heard after the relay came back\n" << app.err();
    EXPECT_EQ(logged(log, "stt_resumed"), 1u);

    // Gone in the middle of the session: the same again.
    std::size_t heard = lines().size();
    ASSERT_TRUE(outage(true)) << relay.err();
    ASSERT_TRUE(until([&] { return logged(log, "stt_retrying") == 2; }, 60s)) << app.err();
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

TEST_F(SpeechE2E, AStopBySignalKeepsTheSentenceTheCardShowsInProgress)
{
    // A final line, then an interim one that the card shows in italics, then SIGTERM in the middle of
    // the sentence. The stop asks the relay to finalize: the answer of a relay that gives it in time is
    // saved; from one that never answers, the words the card showed are saved marked unconfirmed.
    std::string const first = "We moved the billing service to a new database.";
    std::string const partial = "And then the second part of";
    std::string const whole = "And then the second part of the plan went live.";
    struct Case {
        char const* name;
        json options;
        std::string saved;
    };
    std::vector<Case> const cases = {
        { "a relay that answers Finalize", { { "finalize", "pending" }, { "close_stream", "metadata" } }, whole },
        { "a relay that never answers Finalize", { { "finalize", "ignore" }, { "close_stream", "ignore" } }, partial + " (unconfirmed)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir;
        // The whole sentence lies far beyond the audio the run sends: only Finalize brings it.
        json script = { { "stt",
                            json::array({ { { "at", 0.4 }, { "text", first }, { "is_final", true }, { "speech_final", true } },
                                { { "at", 0.8 }, { "text", partial }, { "is_final", false } },
                                { { "at", 3600 }, { "text", whole }, { "is_final", true }, { "speech_final", true } } }) },
            { "stt_options", c.options } };
        std::ofstream(dir.path() / "relay.json") << script.dump();
        std::string token = e2e::random_hex(16);
        e2e::Child relay({ FAKE_RELAY_EXE, "--port", "0", "--token", token, "--script", (dir.path() / "relay.json").string(), "--quiet" },
            e2e::base_env(), dir.path() / "relay.err");
        ASSERT_TRUE(relay.started());
        auto ready = relay.first_line(20s);
        ASSERT_TRUE(ready && ready->starts_with("listening on 127.0.0.1:")) << relay.err();
        std::string base = "http://" + ready->substr(std::string("listening on ").size());

        fs::path data = dir.path() / "data";
        fs::create_directories(data);
        fs::create_directories(dir.path() / "home");
        auto env = e2e::base_env();
        for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data.string(), "HOME=" + (dir.path() / "home").string(),
                 "LUMENFOLD_ENV=" + (dir.path() / "none.env").string(), "PROXY_BASE=" + base, "PROXY_TOKEN=" + token,
                 "LUMENFOLD_FIXTURE=" + (fs::path(FIXTURES_DIR) / "mock_interview.wav").string(), std::string("LUMENFOLD_AUTOFIXTURE=1"),
                 std::string("LUMENFOLD_FIXTURE_LOOP=1") })
            env.push_back(kv);
        e2e::Child app({ LUMENFOLD_EXE }, env, dir.path() / "lumenfold.err");
        ASSERT_TRUE(app.started());
        fs::path journal = data / "session.jsonl";
        auto until = [&](auto done, std::chrono::seconds limit) { return e2e::eventually([&] { return done() || app.wait(0ms); }, limit) && done(); };

        ASSERT_TRUE(until([&] { return records_of(journal, "transcript_final").size() == 1; }, 120s)) << app.err();
        EXPECT_EQ(records_of(journal, "transcript_final")[0]["text"], first);
        // The connection that sent the interim line, once half a second more audio has gone up after
        // it: by then the application has long taken it in, as the card has.
        json connection;
        auto interim_taken = [&] {
            json records = json::parse(relay_get(base, "/_fake/records", token), nullptr, false);
            if (!records.is_object())
                return false;
            for (auto const& conn : records["stt"]) {
                for (auto const& sent : conn["sent"]) {
                    if (sent.value("data", "").find(partial) != std::string::npos && conn["audio_bytes"].get<std::size_t>() >= sent["audio_bytes"].get<std::size_t>() + 16000) {
                        connection = conn;
                        return true;
                    }
                }
            }
            return false;
        };
        ASSERT_TRUE(until(interim_taken, 60s)) << app.err();

        app.signal(SIGTERM);
        auto status = app.wait(60s);
        ASSERT_TRUE(status) << app.err();
        EXPECT_EQ(*status, 0) << app.err();

        // The relay was asked to finalize the sentence.
        json records = json::parse(relay_get(base, "/_fake/records", token), nullptr, false);
        ASSERT_TRUE(records.is_object());
        std::vector<std::string> types;
        for (auto const& conn : records["stt"]) {
            if (conn["index"] != connection["index"])
                continue;
            for (auto const& received : conn["received"]) {
                if (received["kind"] == "text")
                    types.push_back(json::parse(received["data"].get<std::string>(), nullptr, false).value("type", ""));
            }
        }
        EXPECT_NE(std::find(types.begin(), types.end(), "Finalize"), types.end()) << "the relay received no Finalize";

        auto finished = records_of(journal, "session.finish");
        ASSERT_EQ(finished.size(), 1u) << app.err();
        std::string transcript = read_text(fs::path(finished[0]["dir"].get<std::string>()) / "transcript.md");
        EXPECT_NE(transcript.find(": " + first + "\n"), std::string::npos) << transcript;
        EXPECT_NE(transcript.find(": " + c.saved + "\n"), std::string::npos) << transcript;
        // The sentence is there once: confirmed, or as shown.
        EXPECT_EQ(transcript.find(partial), transcript.rfind(partial)) << transcript;

        relay.signal(SIGTERM);
        EXPECT_EQ(relay.wait(10s), 0);
    }
}

namespace {

// What the application listens to: the fixture recording, or live capture through the capture helper
// stand-in, which writes 20 ms of silence every 20 ms.
enum class Audio { Fixture, Live };

// The application against a relay stand-in that plays this script, as the user runs it.
struct SpeechRun {
    SpeechRun(fs::path const& dir, json const& script, Audio audio = Audio::Fixture)
    {
        std::ofstream(dir / "relay.json") << script.dump();
        relay = std::make_unique<e2e::Child>(
            std::vector<std::string> { FAKE_RELAY_EXE, "--port", "0", "--token", token, "--script", (dir / "relay.json").string(), "--quiet" }, e2e::base_env(),
            dir / "relay.err");
        auto ready = relay->first_line(20s);
        if (!ready || !ready->starts_with("listening on 127.0.0.1:"))
            return;
        base = "http://" + ready->substr(std::string("listening on ").size());
        data = dir / "data";
        fs::create_directories(data);
        fs::create_directories(dir / "home");
        auto env = e2e::base_env();
        for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data.string(), "HOME=" + (dir / "home").string(), "LUMENFOLD_ENV=" + (dir / "none.env").string(),
                 "PROXY_BASE=" + base, "PROXY_TOKEN=" + token })
            env.push_back(kv);
        if (audio == Audio::Fixture) {
            for (std::string kv : { "LUMENFOLD_FIXTURE=" + (fs::path(FIXTURES_DIR) / "mock_interview.wav").string(), std::string("LUMENFOLD_AUTOFIXTURE=1"),
                     std::string("LUMENFOLD_FIXTURE_LOOP=1") })
                env.push_back(kv);
        } else {
            for (std::string kv : { std::string("LUMENFOLD_AUTOLISTEN=1"), std::string("LUMENFOLD_AUDIO_HELPER=") + FAKE_AUDIO_EXE })
                env.push_back(kv);
        }
        app = std::make_unique<e2e::Child>(std::vector<std::string> { LUMENFOLD_EXE }, env, dir / "lumenfold.err");
    }
    ~SpeechRun()
    {
        if (relay)
            relay->signal(SIGTERM);
    }
    bool started() const { return app && app->started(); }
    bool until(std::function<bool()> const& done, std::chrono::seconds limit)
    {
        return e2e::eventually([&] { return done() || app->wait(0ms); }, limit) && done();
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (auto const& r : records_of(data / "session.jsonl", "transcript_final"))
            out.push_back(r.value("text", ""));
        return out;
    }
    std::size_t connections() const
    {
        json records = json::parse(relay_get(base, "/_fake/records", token), nullptr, false);
        return records.is_object() ? records["stt"].size() : 0;
    }
    // Every final result with words the relay has sent, connection by connection, in order.
    std::vector<std::string> finals_sent() const
    {
        std::vector<std::string> out;
        json records = json::parse(relay_get(base, "/_fake/records", token), nullptr, false);
        if (!records.is_object())
            return out;
        for (auto const& conn : records["stt"]) {
            for (auto const& sent : conn["sent"]) {
                json msg = json::parse(sent.value("data", ""), nullptr, false);
                if (!msg.is_object() || msg.value("type", "") != "Results" || !msg.value("is_final", false))
                    continue;
                std::string text = msg["channel"]["alternatives"][0].value("transcript", "");
                if (!text.empty())
                    out.push_back(text);
            }
        }
        return out;
    }

    std::string token = e2e::random_hex(16);
    std::unique_ptr<e2e::Child> relay;
    std::unique_ptr<e2e::Child> app;
    std::string base;
    fs::path data;
};

json results(double at, std::string const& text, bool is_final)
{
    return { { "at", at }, { "type", "Results" }, { "text", text }, { "is_final", is_final }, { "speech_final", is_final } };
}

}

TEST_F(SpeechE2E, ASentenceShownWhenTheRelayDropsIsKeptAtOnceMarkedUnconfirmed)
{
    // The first connection gives a final line, then a sentence the card shows in progress, then drops;
    // the next one gives new words. The sentence is in the journal before the stop, between the two
    // lines, and the saved session holds all three in that order.
    std::string const alpha = "Alpha we moved the ledger to the new cluster.";
    std::string const zulu = "Zulu the interviewer was saying this when the relay dropped";
    std::string const yankee = "Yankee new words after the reconnect.";
    json script = { { "stt_options",
        json::array({ { { "stt", json::array({ results(0.4, alpha, true), results(0.8, zulu, false), { { "at", 1.2 }, { "type", "Drop" } } }) } },
            { { "stt", json::array({ results(0.4, yankee, true) }) } } }) } };
    SpeechRun run(tmp.path(), script);
    ASSERT_TRUE(run.started()) << (run.relay ? run.relay->err() : "");
    std::vector<std::string> const kept = { alpha, zulu + " (unconfirmed)", yankee };
    ASSERT_TRUE(run.until([&] { return run.lines().size() >= 3; }, 120s)) << run.app->err();
    EXPECT_EQ(run.lines(), kept);

    run.app->signal(SIGTERM);
    auto status = run.app->wait(60s);
    ASSERT_TRUE(status) << run.app->err();
    EXPECT_EQ(*status, 0) << run.app->err();
    auto finished = records_of(run.data / "session.jsonl", "session.finish");
    ASSERT_EQ(finished.size(), 1u) << run.app->err();
    std::string transcript = read_text(fs::path(finished[0]["dir"].get<std::string>()) / "transcript.md");
    std::size_t a = transcript.find(": " + kept[0] + "\n");
    std::size_t z = transcript.find(": " + kept[1] + "\n");
    std::size_t y = transcript.find(": " + kept[2] + "\n");
    ASSERT_NE(a, std::string::npos) << transcript;
    ASSERT_NE(z, std::string::npos) << transcript;
    ASSERT_NE(y, std::string::npos) << transcript;
    EXPECT_LT(a, z) << transcript;
    EXPECT_LT(z, y) << transcript;
    EXPECT_EQ(transcript.find(zulu), transcript.rfind(zulu)) << transcript;
}

TEST_F(SpeechE2E, ARelayThatAnswersOnceAndThenFailsNeverCountsAsBack)
{
    // Every connection gives one interim result and then an error frame, or drops. The card is told
    // once that recognition tries again, and never that it is back, however many connections follow.
    struct Case {
        char const* name;
        json ending;
    };
    std::vector<Case> const cases = {
        { "an error frame", json::array({ { { "after_ms", 300 }, { "type", "Error" }, { "description", "upstream died" } },
                                { { "after_ms", 350 }, { "type", "Close" }, { "code", 1011 } } }) },
        { "a drop", json::array({ { { "after_ms", 350 }, { "type", "Drop" } } }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir;
        json items = json::array({ { { "after_ms", 100 }, { "type", "Results" }, { "text", "we moved the billing" }, { "is_final", false } } });
        for (auto const& e : c.ending)
            items.push_back(e);
        SpeechRun run(dir.path(), json { { "stt", items } });
        ASSERT_TRUE(run.started()) << (run.relay ? run.relay->err() : "");
        fs::path log = run.data / "lumenfold.log";
        ASSERT_TRUE(run.until([&] { return logged(log, "stt_retrying") >= 1; }, 120s)) << run.app->err();
        // Three slow attempts after the notice: as many as a "back" and the quick attempts before a
        // second notice take.
        std::size_t const at_give_up = run.connections();
        ASSERT_TRUE(run.until([&] { return run.connections() >= at_give_up + 3; }, 60s)) << run.app->err();
        EXPECT_EQ(logged(log, "stt_retrying"), 1u);
        EXPECT_EQ(logged(log, "stt_resumed"), 0u);
        run.app->signal(SIGTERM);
        auto status = run.app->wait(60s);
        ASSERT_TRUE(status) << run.app->err();
        EXPECT_EQ(*status, 0);
    }
}

TEST_F(SpeechE2E, AfterEachWakeEveryFinalResultTheRelaySentIsKeptInOrder)
{
    // A relay that gives a final result for every quarter second of audio, each connection its own
    // lines. The computer sleeps several times while the application listens: on waking it sends what
    // the helper wrote meanwhile on the old connection, and restarts capture while the relay answers.
    constexpr int k_connections = 12;
    constexpr int k_wakes = 4;
    auto line = [](int connection, int n) { return "Connection " + std::to_string(connection) + " result " + std::to_string(n) + "."; };
    json per_connection = json::array();
    for (int c = 0; c < k_connections; ++c) {
        json items = json::array();
        for (int i = 1; i <= 480; ++i)
            items.push_back(results(0.25 * i, line(c, i), true));
        per_connection.push_back({ { "stt", items } });
    }
    SpeechRun run(tmp.path(), { { "stt_options", per_connection } }, Audio::Live);
    ASSERT_TRUE(run.started()) << (run.relay ? run.relay->err() : "");
    fs::path log = run.data / "lumenfold.log";
    // A line of a connection opened after the first `after` ones.
    auto heard_from = [&](std::size_t after) {
        for (auto const& l : run.lines()) {
            for (std::size_t c = after; c < std::size_t(k_connections); ++c) {
                if (l.starts_with("Connection " + std::to_string(c) + " "))
                    return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(run.until([&] { return run.lines().size() >= 4; }, 120s)) << run.app->err();

    for (int wake = 1; wake <= k_wakes; ++wake) {
        SCOPED_TRACE(wake);
        std::size_t const connections = run.connections();
        ASSERT_LT(connections, std::size_t(k_connections));
        run.app->signal(SIGSTOP);
        std::this_thread::sleep_for(6500ms); // the sleep itself: longer than the watchdog's wake gap
        run.app->signal(SIGCONT);
        ASSERT_TRUE(run.until([&] { return logged(log, "wake_detected") == std::size_t(wake); }, 30s)) << run.app->err();
        ASSERT_TRUE(run.until([&] { return heard_from(connections); }, 30s)) << "nothing heard after the wake\n" << run.app->err();
    }

    run.app->signal(SIGTERM);
    auto status = run.app->wait(60s);
    ASSERT_TRUE(status) << run.app->err();
    EXPECT_EQ(*status, 0) << run.app->err();

    std::vector<std::string> const sent = run.finals_sent();
    std::vector<std::string> const kept = run.lines();
    std::vector<std::string> missing;
    for (auto const& s : sent) {
        if (std::find(kept.begin(), kept.end(), s) == kept.end())
            missing.push_back(s);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of the " << sent.size() << " final results the relay sent are not in the journal: "
                                 << json(missing).dump();
    EXPECT_EQ(kept, sent) << "the journal holds the relay's final results in order";

    auto finished = records_of(run.data / "session.jsonl", "session.finish");
    ASSERT_EQ(finished.size(), 1u) << run.app->err();
    std::string transcript = read_text(fs::path(finished[0]["dir"].get<std::string>()) / "transcript.md");
    std::size_t at = 0;
    for (auto const& s : sent) {
        std::size_t found = transcript.find(": " + s + "\n", at);
        ASSERT_NE(found, std::string::npos) << "transcript.md lacks, or has out of order: " << s << "\n" << transcript;
        at = found;
    }
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(420), "speech end-to-end run");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
