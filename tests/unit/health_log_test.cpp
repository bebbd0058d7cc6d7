// The health registry and the health log: entries, cuts, sorting, rotation at the byte boundary, and a
// log that cannot be written.
#include "core_test_support.hpp"

#include "core/audio_queue.hpp"
#include "core/health.hpp"
#include "core/journal.hpp"
#include "core/state.hpp"

#include <gmock/gmock.h>

using test_support::read_lines;
using test_support::TempDir;
using test_support::write_text;
using util::json;
namespace fs = std::filesystem;

namespace {

struct Registry {
    TempDir dir;
    std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();
    health::Health& health;

    Registry()
        : health(*(state->health = std::make_shared<health::Health>(dir / "lumenfold.log")))
    {
        state->journal = journal::Journal::disabled(dir / "session.jsonl");
        state->audio_queue = std::make_shared<audio_queue::AudioQueue>(500);
    }
};

}

// Before any call the snapshot has no workers. Only beat and fail add an entry: ok on a name not
// yet seen leaves worker("llm") empty.
TEST(HealthRegistry, EntriesAppearByBeatOrFailAndComeOutSortedByName)
{
    Registry r;
    EXPECT_TRUE(r.health.snapshot(*r.state).to_ordered_json()["workers"].empty());

    r.health.ok("llm");
    EXPECT_FALSE(r.health.worker("llm"));

    // Beats arrive in no order, and llm repeats here without a second entry. The snapshot lists
    // workers sorted by name, so fail's new name comes last.
    for (auto const* name : { "wisp", "stt", "summary", "audio", "overlay", "llm" })
        r.health.beat(name);
    r.health.fail("zeta-new", "boom");
    auto snap = r.health.snapshot(*r.state);
    std::vector<std::string> names;
    for (auto const& w : snap.workers)
        names.push_back(w.name);
    EXPECT_THAT(names, ::testing::ElementsAre("audio", "llm", "overlay", "stt", "summary", "wisp", "zeta-new"));
    EXPECT_EQ(snap.workers.back().restarts, 0u);
    EXPECT_EQ(snap.workers.back().last_error, "boom");

    // ok on a known worker clears the message that fail left.
    r.health.ok("zeta-new");
    EXPECT_EQ(r.health.worker("zeta-new")->last_error, std::nullopt);
}

TEST(HealthRegistry, FailureMessagesAreCutTo240Characters)
{
    Registry r;
    // Exactly 240 characters is the limit and is kept whole.
    std::string exact(240, 'e');
    // This is 239 'x', then three two-byte 'é', then 'y's. A cut at 240 characters keeps the 239
    // 'x' and one 'é', which is 241 bytes. So the cut counts characters and never splits a letter.
    std::string long_text = std::string(239, 'x') + "ééé" + std::string(58, 'y');
    r.health.fail("a", exact);
    r.health.fail("b", long_text);
    EXPECT_EQ(r.health.worker("a")->last_error, exact);
    EXPECT_EQ(r.health.worker("b")->last_error, std::string(239, 'x') + "é");
    // Each fail also writes one log line, "<digits> warn <name> <json>", so two fails give two
    // lines. The second line carries the cut message.
    auto lines = read_lines(r.dir / "lumenfold.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(R"([0-9]+ warn b \{"error":"x+é"\})"));
}

TEST(HealthRegistry, TheSnapshotCarriesTheCountersAndDroppedAudioInMilliseconds)
{
    Registry r;
    r.state->reconnects = 2;
    r.state->llm_failures = 3;
    r.state->recovered_sessions = 1;
    r.state->audio_mode.set("fixture");
    r.state->config.proxy_base = "http://127.0.0.1:9";
    // This replaces the fixture's queue with one built with 2. Five pushes leave three chunks
    // over, and the expected 60 ms is 20 ms for each of those three default chunks.
    r.state->audio_queue = std::make_shared<audio_queue::AudioQueue>(2);
    for (int i = 0; i < 5; ++i)
        r.state->audio_queue->push(audio_queue::Chunk {});
    auto snap = r.health.snapshot(*r.state);
    EXPECT_EQ(snap.dropped_audio_ms, 60u);
    EXPECT_EQ(snap.reconnects, 2u);
    EXPECT_EQ(snap.llm_failures, 3u);
    EXPECT_EQ(snap.recovered_sessions, 1u);
    EXPECT_EQ(snap.audio_mode, "fixture");
    // With proxy_base set, the snapshot reports the speech mode as "proxy".
    EXPECT_EQ(snap.stt_mode, "proxy");
    EXPECT_FALSE(snap.journal_enabled);
    // rss_mb is optional; in this running test process it is present and above zero.
    ASSERT_TRUE(snap.rss_mb);
    EXPECT_GT(*snap.rss_mb, 0u);

    // to_ordered_json keeps the declared field order, while to_json's dump begins with audioMode
    // then droppedAudioMs, which is alphabetical. rfind(x, 0) == 0 is a prefix test.
    auto ordered = snap.to_ordered_json();
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it)
        keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("workers", "reconnects", "droppedAudioMs", "llmFailures", "recoveredSessions", "journalEnabled",
                          "rssMb", "audioMode", "sttMode"));
    EXPECT_EQ(util::dump(snap.to_json()).rfind(R"({"audioMode":"fixture","droppedAudioMs":60,)", 0), 0u);
}

TEST(HealthLog, RotatesOnlyPastTwoMebibytes)
{
    // This checks both sides of the boundary. Each file is size-1 'x' plus a newline, so it is
    // exactly size bytes. At the threshold the log is kept and .1 stays "older\n" (6 bytes). One
    // byte more and the old log becomes .1, so the new log holds only the fresh line.
    for (std::uint64_t size : { health::k_log_rotate_bytes, health::k_log_rotate_bytes + 1 }) {
        TempDir dir;
        write_text(dir / "lumenfold.log.1", "older\n");
        write_text(dir / "lumenfold.log", std::string(size - 1, 'x') + "\n");
        health::Logger log(dir / "lumenfold.log");
        log.write("info", "wake_detected", json::object());
        bool rotated = size > health::k_log_rotate_bytes;
        EXPECT_EQ(fs::file_size(dir / "lumenfold.log.1"), rotated ? size : 6u) << size;
        auto lines = read_lines(dir / "lumenfold.log");
        EXPECT_EQ(lines.size(), rotated ? 1u : 2u) << size;
        EXPECT_THAT(lines.back(), ::testing::EndsWith(" info wake_detected {}"));
    }
}

TEST(HealthLog, AnUnwritableLogDisablesItselfWithOneMessage)
{
    TempDir dir;
    // The parent folder does not exist, so the first write fails. That failure prints one stderr
    // line and disables the logger, and the second write is silent.
    health::Logger log(dir / "missing" / "lumenfold.log");
    ::testing::internal::CaptureStderr();
    log.write("warn", "stt", json { { "error", "x" } });
    log.write("warn", "stt", json { { "error", "y" } });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[log] disabled: cannot write " + (dir / "missing" / "lumenfold.log").string() + "\n");
    EXPECT_FALSE(log.enabled());
    // Creating the folder later changes nothing for this process.
    fs::create_directories(dir / "missing");
    log.write("warn", "stt", json::object());
    EXPECT_FALSE(fs::exists(dir / "missing" / "lumenfold.log"));
}

TEST(HealthLog, ARotationThatCannotRenameKeepsAppending)
{
    TempDir dir;
    // The old log has no final newline and is one byte past the rotation size.
    write_text(dir / "lumenfold.log", std::string(health::k_log_rotate_bytes + 1, 'x'));
    // A folder in the way of lumenfold.log.1 (with something in it) defeats both delete and rename.
    write_text(dir / "lumenfold.log.1" / "keep", "x");
    health::Logger log(dir / "lumenfold.log");
    log.write("info", "a", json::object());
    log.write("info", "b", json::object());
    // The rename onto the folder fails and the logger keeps appending. The size is the original
    // bytes plus two records, each counted as long as the last line plus its newline.
    EXPECT_EQ(fs::file_size(dir / "lumenfold.log"), health::k_log_rotate_bytes + 1 + 2 * (read_lines(dir / "lumenfold.log").back().size() + 1));
}
