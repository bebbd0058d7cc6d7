// A relay outage while the real lumenfold listens to the computer's sound through the real
// lumenfold-audio: a private PulseAudio daemon plays a time-coded tone (each second of it its own pitch)
// on its only output, and the relay stand-in goes away for 25 s, for 70 s (more than the minute of audio
// the application keeps meanwhile) and once more until the stop. Judged from outside: the seconds of the
// tone the relay received (decoded from the audio it records), the journal's "audio_gap" records, the
// saved transcript.md, the health log and the status the card was last sent (selfcheck.json of the stop).
#include "harness.hpp"
#include "pulse_daemon.hpp"
#include "signal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::logged;
using e2e::read_text;
using e2e::records_of;
using namespace std::chrono_literals;

constexpr unsigned k_rate = 16000;
constexpr double k_bytes_per_second = 32000;
// The tone's pitch says which second of it plays: 400 Hz, 450 Hz, ... for seconds 0, 1, ..., the same
// again every k_codes seconds, longer than any stretch the test can lose. Whole multiples of the 50 Hz
// that one 20 ms frame resolves, and under the 8 kHz the audio can carry.
constexpr int k_codes = 121;
double pitch(int code) { return 400.0 + 50.0 * code; }

void write_time_coded_tone(std::string const& path, int seconds)
{
    std::vector<std::int16_t> all;
    all.reserve(std::size_t(seconds) * k_rate);
    for (int s = 0; s < seconds; ++s) {
        auto second = testsupport::sine_int16(pitch(s % k_codes), k_rate, 1, k_rate, 10000);
        all.insert(all.end(), second.begin(), second.end());
    }
    testsupport::write_wav(path, k_rate, 1, all);
}

// How many 20 ms frames of each second of the tone the audio holds. The code of each frame is unwrapped
// in order: audio only moves forward, and across a gap by less than a period of the code.
std::map<int, int> seconds_heard(std::vector<std::int16_t> const& audio)
{
    std::map<int, int> heard;
    int last = -1;
    constexpr std::size_t k_frame = 320;
    for (std::size_t at = 0; at + k_frame <= audio.size(); at += k_frame) {
        std::span<std::int16_t const> frame(audio.data() + at, k_frame);
        int best = -1;
        double loudest = 2000; // quieter is no tone
        for (int code = 0; code < k_codes; ++code) {
            double a = testsupport::tone_amplitude(frame, pitch(code), k_rate);
            if (a > loudest) {
                loudest = a;
                best = code;
            }
        }
        if (best < 0)
            continue;
        int second = last < 0 ? best : last + ((best - last % k_codes) % k_codes + k_codes) % k_codes;
        if (last >= 0 && second - last > 90)
            continue; // a frame that decodes wrong
        last = second;
        heard[second] += 1;
    }
    return heard;
}

// The stretches of seconds missing between the first and the last one heard (each heard in at least
// three frames), as {first missing, how many}.
std::vector<std::pair<int, int>> missing_runs(std::map<int, int> const& heard)
{
    std::vector<int> present;
    for (auto const& [second, frames] : heard) {
        if (frames >= 3)
            present.push_back(second);
    }
    std::vector<std::pair<int, int>> runs;
    for (std::size_t i = 1; i < present.size(); ++i) {
        if (present[i] - present[i - 1] > 1)
            runs.push_back({ present[i - 1] + 1, present[i] - present[i - 1] - 1 });
    }
    return runs;
}

std::uint64_t wall_ms()
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::uint64_t rss_kib(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6));
    }
    return 0;
}

class OutageE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every connection recognises a line for each half second of audio, as a relay that keeps up.
        json items = json::array();
        for (int i = 1; i <= 800; ++i)
            items.push_back({ { "at", 0.5 * i }, { "type", "Results" }, { "text", "Heard " + std::to_string(i) + "." }, { "is_final", true }, { "speech_final", true } });
        std::ofstream(tmp.path() / "relay.json") << json { { "stt", items } }.dump();
        relay = std::make_unique<e2e::Child>(
            std::vector<std::string> { FAKE_RELAY_EXE, "--port", "0", "--token", token, "--script", (tmp.path() / "relay.json").string(), "--quiet" },
            e2e::base_env(), tmp.path() / "relay.err");
        ASSERT_TRUE(relay->started());
        auto ready = relay->first_line(20s);
        ASSERT_TRUE(ready && ready->starts_with("listening on 127.0.0.1:")) << relay->err();
        base = "http://" + ready->substr(std::string("listening on ").size());

        fs::create_directories(data());
        fs::create_directories(tmp.path() / "home");
        std::vector<std::string> env = pulse.program_env(e2e::base_env());
        for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data().string(), "HOME=" + (tmp.path() / "home").string(),
                 "LUMENFOLD_ENV=" + (tmp.path() / "none.env").string(), "PROXY_BASE=" + base, "PROXY_TOKEN=" + token,
                 std::string("LUMENFOLD_AUTOLISTEN=1"), std::string("LUMENFOLD_DIAG=1"), std::string("LUMENFOLD_AUDIO_HELPER=") + AUDIO_HELPER_EXE })
            env.push_back(kv);
        app = std::make_unique<e2e::Child>(std::vector<std::string> { LUMENFOLD_EXE }, env, tmp.path() / "lumenfold.err");
        ASSERT_TRUE(app->started());
    }
    void TearDown() override
    {
        if (relay)
            relay->signal(SIGTERM);
    }

    fs::path data() const { return tmp.path() / "data"; }
    fs::path health_log() const { return data() / "lumenfold.log"; }

    bool until(std::function<bool()> const& done, std::chrono::seconds limit)
    {
        return e2e::eventually([&] { return done() || app->wait(0ms); }, limit) && done();
    }
    json records() const { return json::parse(e2e::relay_get(base, "/_fake/records", token), nullptr, false); }
    // The audio bytes the speech connections from index `from` on received.
    std::size_t audio_since(std::size_t from) const
    {
        json r = records();
        std::size_t bytes = 0;
        if (r.is_object()) {
            for (auto const& c : r["stt"]) {
                if (c["index"].get<std::size_t>() >= from)
                    bytes += c["audio_bytes"].get<std::size_t>();
            }
        }
        return bytes;
    }
    std::size_t connections() const
    {
        json r = records();
        return r.is_object() ? r["stt"].size() : 0;
    }
    bool outage(bool down)
    {
        relay->signal(down ? SIGUSR1 : SIGUSR2);
        return relay->first_line(20s) == (down ? "down" : "up");
    }
    // Waits until the connections opened after the relay came back have received `seconds` of audio:
    // the backlog of the outage is through. Returns how long that took.
    std::optional<std::chrono::milliseconds> backlog_through(std::size_t from, double seconds, std::chrono::steady_clock::time_point up)
    {
        if (!until([&] { return double(audio_since(from)) >= seconds * k_bytes_per_second; }, 60s))
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - up);
    }
    std::string said() { return "health log:\n" + read_text(health_log()) + "\n" + app->err(); }
    // What the card was last told of speech recognition, as the diagnostics log records it.
    std::string speech_shown() const
    {
        auto shown = records_of(data() / "diag.jsonl", "speech");
        return shown.empty() ? "" : shown.back().value("speech", "");
    }
    std::vector<std::string> speech_told() const
    {
        std::vector<std::string> out;
        for (auto const& r : records_of(data() / "diag.jsonl", "speech"))
            out.push_back(r.value("speech", ""));
        return out;
    }

    e2e::TempDir tmp;
    testsupport::PulseDaemon pulse { testsupport::PulseOptions { .null_sink = true, .microphone = testsupport::Microphone::Absent } };
    std::string token = e2e::random_hex(16);
    std::string base;
    std::unique_ptr<e2e::Child> relay;
    std::unique_ptr<e2e::Child> app;
};

}

TEST_F(OutageE2E, AnOutageWithinTheBacklogLosesNoAudioAndOneBeyondItIsToldWhereItWas)
{
    std::string const wav = (tmp.path() / "timecode.wav").string();
    write_time_coded_tone(wav, 300);
    ASSERT_TRUE(until([&] { return audio_since(0) >= 2 * k_bytes_per_second; }, 90s)) << said();
    auto player = pulse.start_client({ "paplay", "--device=outsink", wav });
    std::size_t const playing_from = audio_since(0);
    ASSERT_TRUE(until([&] { return audio_since(0) >= playing_from + 4 * k_bytes_per_second; }, 30s)) << said();

    // 25 s away: within the minute kept, so every second of the tone reaches the relay once it is back.
    ASSERT_TRUE(outage(true)) << relay->err();
    std::this_thread::sleep_for(25s); // the outage itself
    // Meanwhile the card says that recognition tries again, not that it stopped.
    EXPECT_EQ(speech_shown(), "retrying") << json(speech_told()).dump();
    std::size_t const after_first = connections();
    ASSERT_TRUE(outage(false)) << relay->err();
    auto first_through = backlog_through(after_first, 25, std::chrono::steady_clock::now());
    ASSERT_TRUE(first_through) << "the relay did not receive the 25 s of the outage once back\n" << said();
    EXPECT_EQ(logged(health_log(), "stt_gave_up"), 0u) << said();
    EXPECT_GE(logged(health_log(), "stt_retrying"), 1u) << said();
    ASSERT_TRUE(until([&] { return logged(health_log(), "stt_resumed") >= 1; }, 30s)) << said();

    // 70 s away: what does not fit in the minute kept is dropped, and told.
    std::uint64_t const rss_before = rss_kib(app->pid());
    auto const second_at = wall_ms();
    ASSERT_TRUE(outage(true)) << relay->err();
    std::this_thread::sleep_for(70s); // the outage itself
    std::uint64_t const rss_full = rss_kib(app->pid());
    std::size_t const after_second = connections();
    ASSERT_TRUE(outage(false)) << relay->err();
    auto second_through = backlog_through(after_second, 55, std::chrono::steady_clock::now());
    ASSERT_TRUE(second_through) << "the relay did not receive the minute kept once back\n" << said();
    ASSERT_TRUE(until([&] { return logged(health_log(), "stt_resumed") >= 2; }, 30s)) << said();
    std::cout << "[ figures  ] backlog through after the relay's return: " << first_through->count() << " ms (25 s outage), "
              << second_through->count() << " ms (70 s outage); resident memory " << rss_before << " KiB before the 70 s outage, "
              << rss_full << " KiB at its end\n";

    // Once more, and the session stops while the relay is away: the audio still kept is told too.
    std::size_t const errors = logged(health_log(), "stt_error");
    ASSERT_TRUE(outage(true)) << relay->err();
    // The quick attempts have failed: the card hears that recognition tries again.
    EXPECT_TRUE(until([&] { return logged(health_log(), "stt_error") >= errors + 3 && speech_shown() == "retrying"; }, 30s))
        << json(speech_told()).dump() << "\n" << said();
    app->signal(SIGTERM);
    auto status = app->wait(60s);
    ASSERT_TRUE(status) << said();
    EXPECT_EQ(*status, 0) << said();
    json report = json::parse(read_text(data() / "selfcheck.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << read_text(data() / "selfcheck.json");
    EXPECT_EQ(report["status"].value("audioKeptS", 0), 60) << report["status"];
    // Never "stopped": recognition came back by itself each time.
    auto const told = speech_told();
    EXPECT_EQ(std::count(told.begin(), told.end(), "stopped"), 0) << json(told).dump();
    EXPECT_EQ(logged(health_log(), "stt_gave_up"), 0u) << said();

    // The relay heard every second of the tone but one stretch of the long outage (asked once it is
    // back: away, it answers nobody).
    ASSERT_TRUE(outage(false)) << relay->err();
    std::string audio;
    for (std::size_t i = 0, n = connections(); i < n; ++i)
        audio += e2e::relay_get(base, "/_fake/stt/" + std::to_string(i) + "/audio", token);
    auto const heard = seconds_heard(testsupport::samples_from_bytes(audio));
    auto runs = missing_runs(heard);
    std::string runs_text;
    for (auto const& [from, n] : runs)
        runs_text += " seconds " + std::to_string(from) + "-" + std::to_string(from + n - 1) + ";";
    std::string heard_text;
    for (auto const& [second, frames] : heard)
        heard_text += " " + std::to_string(second) + ":" + std::to_string(frames);
    auto journal = e2e::read_journal(data() / "session.jsonl");
    auto gaps = records_of(journal, "audio_gap");
    ASSERT_EQ(runs.size(), 1u) << "stretches of the tone the relay never received:" << runs_text << "\nframes of each second heard:" << heard_text
                               << "\ngaps told: " << json(gaps).dump();

    // The journal says so, once, in order among the lines: after the lines heard before the long
    // outage, before those heard after it.
    ASSERT_GE(gaps.size(), 1u) << read_text(data() / "session.jsonl").substr(0, 4000);
    for (auto const& g : gaps)
        EXPECT_GT(g["ts"].get<std::uint64_t>(), second_at) << "a gap told before the long outage: " << g;
    json const& gap = gaps[0];
    double const gap_s = gap["ms"].get<double>() / 1000.0;
    EXPECT_NEAR(gap_s, double(runs[0].second), 2.0) << gap << runs_text;
    EXPECT_GE(gap["from"].get<std::uint64_t>(), second_at - 1000) << gap;
    std::size_t gap_index = 0;
    for (std::size_t i = 0; i < journal.size(); ++i) {
        if (journal[i].value("kind", "") == "audio_gap") {
            gap_index = i;
            break;
        }
    }
    auto lines_between = [&](std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t i = from; i < to; ++i)
            n += journal[i].value("kind", "") == "transcript_final" ? 1 : 0;
        return n;
    };
    EXPECT_GT(lines_between(0, gap_index), 0u);
    EXPECT_GT(lines_between(gap_index, journal.size()), 0u);

    // transcript.md has a line for each gap, where it was, saying how much was not transcribed.
    auto finished = records_of(journal, "session.finish");
    ASSERT_EQ(finished.size(), 1u) << said();
    std::string transcript = read_text(fs::path(finished[0]["dir"].get<std::string>()) / "transcript.md");
    char tenths[32];
    std::snprintf(tenths, sizeof tenths, "%.1f", gap_s);
    std::string const seconds = std::string(tenths) + " s of audio were not transcribed";
    std::size_t const mark = transcript.find(seconds);
    ASSERT_NE(mark, std::string::npos) << transcript.substr(0, 6000);
    std::size_t marks = 0;
    for (std::size_t at = transcript.find("not transcribed"); at != std::string::npos; at = transcript.find("not transcribed", at + 1))
        ++marks;
    EXPECT_EQ(marks, gaps.size()) << transcript;
    EXPECT_NE(transcript.rfind(": Heard ", mark), std::string::npos) << "no line before the gap";
    EXPECT_NE(transcript.find(": Heard ", mark), std::string::npos) << "no line after the gap";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(400), "outage end-to-end run");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
