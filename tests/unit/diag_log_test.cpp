// The diagnostics log: switching on, the event lines, rotation, the switches file, drop counting under a
// stuck writer, the bounded flush, and the caret record.
#include "core_test_support.hpp"
#include "test_support/threads.hpp"

#include "answer/screen.hpp"
#include "core/diag.hpp"
#include "base/util.hpp"
#include "test_support/eventually.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>

using namespace std::chrono_literals;
using test_support::read_lines;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_text;
using util::json;
namespace fs = std::filesystem;

namespace {

// Each test gets its own data folder, diagnostics switched on through LUMENFOLD_DIAG=1 for the
// test's scope, and a recorder not yet started. TearDown runs before the members are destroyed, so
// the writer stops while the folder still exists.
class DiagLog : public ::testing::Test {
protected:
    void TearDown() override { rec->stop(); }

    // Flushes first so queued events are on disk; each line must parse as JSON.
    std::vector<json> lines()
    {
        rec->flush();
        std::vector<json> out;
        for (auto const& l : read_lines(data / "diag.jsonl"))
            out.push_back(json::parse(l));
        return out;
    }

    TempDir dir;
    fs::path data = dir / "data";
    ScopedEnv env { "LUMENFOLD_DIAG", "1" };
    // Tests replace this with a new recorder when they need a second start, since a recorder
    // starts only once.
    std::unique_ptr<diag::Recorder> rec = std::make_unique<diag::Recorder>();
};

}

// A second start reports success but adds no second "init" line. The file is created readable by
// its owner only, and status mirrors the count, path and size.
TEST_F(DiagLog, StartsWithInitInAFreshPrivateFile)
{
    ASSERT_TRUE(rec->start(data, "0.2.0"));
    EXPECT_TRUE(rec->start(data, "other")); // once per recorder
    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["kind"], "init");
    // t is small on the first line, unlike the wall-clock ts.
    EXPECT_LT(all[0]["t"].get<std::uint64_t>(), 1000u);
    EXPECT_EQ(all[0]["profile"], "release");
    EXPECT_EQ(all[0]["diagFeature"], false);
    EXPECT_EQ(all[0]["version"], "0.2.0");
    EXPECT_EQ(all[0]["platform"], diag::platform_info());
    EXPECT_NE(all[0]["platform"]["os"], "macos");
    struct stat st {};
    ASSERT_EQ(::stat((data / "diag.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto status = rec->status();
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["events"], 1);
    EXPECT_EQ(status["path"], (data / "diag.jsonl").string());
    EXPECT_EQ(status["bytes"], fs::file_size(data / "diag.jsonl"));
}

// Only the exact value "1" enables diagnostics by variable. A regular file named diag.on enables
// them even when the variable is "0".
TEST_F(DiagLog, TheSwitchIsExactlyOneOrAFile)
{
    struct Case {
        std::optional<std::string> env;
        bool file;
        bool on;
    };
    std::vector<Case> cases {
        { "true", false, false }, { "0", false, false }, { "1 ", false, false }, { "", false, false }, { std::nullopt, false, false },
        { "0", true, true }, { std::nullopt, true, true },
    };
    for (auto const& c : cases) {
        rec = std::make_unique<diag::Recorder>();
        TempDir d;
        ScopedEnv e("LUMENFOLD_DIAG", c.env);
        if (c.file)
            write_text(d / "diag.on", "");
        EXPECT_EQ(rec->start(d.path(), "v"), c.on) << c.env.value_or("<unset>") << " file=" << c.file;
        EXPECT_EQ(fs::exists(d / "diag.jsonl"), c.on);
    }
    // A folder named diag.on does not count.
    rec = std::make_unique<diag::Recorder>();
    TempDir d;
    ScopedEnv e("LUMENFOLD_DIAG", std::nullopt);
    fs::create_directories(d / "diag.on");
    EXPECT_FALSE(rec->start(d.path(), "v"));
    // Without a start, events are neither written nor counted.
    rec->event("x", json::object());
    EXPECT_EQ(rec->status()["events"], 0);
}

// A key counts only when it holds the JSON value true. Text that is not a JSON object gives false
// for both. The fixture's variable makes each start succeed.
TEST_F(DiagLog, TheSwitchesFileIsReadLeniently)
{
    struct Case {
        std::string text;
        bool keys;
        bool paused;
    };
    std::vector<Case> cases {
        { R"({"keys": true, "paused": "yes"})", true, false },
        { R"({"keys": 1, "paused": true})", false, true },
        { "not json", false, false },
        { "[true, true]", false, false },
        { "", false, false },
    };
    for (auto const& c : cases) {
        rec = std::make_unique<diag::Recorder>();
        TempDir d;
        write_text(d / "diag.json", c.text);
        ASSERT_TRUE(rec->start(d.path(), "v"));
        EXPECT_EQ(rec->keys(), c.keys) << c.text;
        EXPECT_EQ(rec->paused(), c.paused) << c.text;
    }
}

// A 9,000,000-byte log is over the limit, so start moves it to diag.1.jsonl and replaces the older
// one there.
TEST_F(DiagLog, AnOversizedLogIsRotatedAtStart)
{
    write_text(data / "diag.1.jsonl", "older\n");
    write_text(data / "diag.jsonl", std::string(9'000'000, 'x'));
    ASSERT_TRUE(rec->start(data, "v"));
    auto all = lines();
    EXPECT_EQ(fs::file_size(data / "diag.1.jsonl"), 9'000'000u);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["kind"], "init");

    // Exactly 8 MiB is kept and appended to; the line that passes the limit then moves it aside.
    rec = std::make_unique<diag::Recorder>();
    TempDir d;
    write_text(d / "diag.1.jsonl", "older\n");
    // At exactly the limit the file is kept; the "init" line then takes it over, so the writer
    // rotates and diag.jsonl is left empty.
    write_text(d / "diag.jsonl", std::string(diag::k_rotate_bytes, 'x'));
    ASSERT_TRUE(rec->start(d.path(), "v"));
    rec->flush();
    EXPECT_GT(fs::file_size(d / "diag.1.jsonl"), diag::k_rotate_bytes);
    EXPECT_EQ(fs::file_size(d / "diag.jsonl"), 0u);
}

TEST_F(DiagLog, EventLinesCarryKindTsAndTInSortedOrder)
{
    ASSERT_TRUE(rec->start(data, "v"));
    std::uint64_t before = util::now_ms();
    // A payload that is not an object adds no field: the line has only kind, t and ts.
    rec->event("number", 42);
    rec->event("own_kind", json { { "kind", "spoofed" }, { "a", 1 }, { "Z", 2 }, { "t", "x" } });
    rec->flush();
    auto raw = read_lines(data / "diag.jsonl");
    ASSERT_EQ(raw.size(), 3u);
    auto number = json::parse(raw[1]);
    EXPECT_EQ(number.size(), 3u);
    EXPECT_EQ(number["kind"], "number");
    EXPECT_GE(number["ts"].get<std::uint64_t>(), before);
    // Keys come out sorted, and the recorder's own kind and t replace the caller's values.
    EXPECT_THAT(raw[2], ::testing::MatchesRegex(R"(\{"Z":2,"a":1,"kind":"own_kind","t":[0-9]+,"ts":[0-9]+\})"));
}

TEST_F(DiagLog, PausedRecordsAndCountsNothing)
{
    ASSERT_TRUE(rec->start(data, "v"));
    rec->set_paused(true);
    for (int i = 0; i < 10; ++i)
        rec->event("x", json::object());
    rec->set_paused(false);
    rec->event("y", json::object());
    // Paused events are neither counted nor dropped: the two are "init" and "y".
    EXPECT_EQ(rec->events(), 2u);
    EXPECT_EQ(rec->dropped(), 0u);
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(DiagLog, ABurstBeyondTheChannelIsDroppedAndCounted)
{
    // Held before start, the writer takes nothing, so the channel fills after k_capacity events
    // with "init" among them.
    rec->hold_writer(true);
    ASSERT_TRUE(rec->start(data, "v"));
    constexpr std::uint64_t offered = 10'000;
    auto begun = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < offered; ++i)
        rec->event("burst", json { { "i", i } });
    // The caller never waited for the stuck writer.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_EQ(rec->events(), diag::k_capacity);
    // Every offer is counted once, either as an event or as dropped, so nothing blocks the caller.
    EXPECT_EQ(rec->events() + rec->dropped(), offered + 1); // and "init"

    // A flush into a full channel behind a stuck writer gives up after its limit.
    begun = std::chrono::steady_clock::now();
    rec->flush();
    auto waited = std::chrono::steady_clock::now() - begun;
    // The flush gave up after roughly two seconds instead of waiting on the held writer.
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 4s);

    rec->hold_writer(false);
    // The writer now works through a full channel, which on a loaded machine outlasts one flush's limit.
    ASSERT_TRUE(test_support::eventually([&] { return read_lines(data / "diag.jsonl").size() >= diag::k_capacity; }));
    auto all = lines();
    ASSERT_EQ(all.size(), diag::k_capacity);
    // "init" took one slot and i starts at 0, so the kept bursts run from 0 to k_capacity - 2;
    // with a capacity of 4, the lines would be init, 0, 1, 2.
    EXPECT_EQ(all.back()["i"], diag::k_capacity - 2);
    auto status = rec->status();
    EXPECT_EQ(status["events"].get<std::uint64_t>() + status["dropped"].get<std::uint64_t>(), offered + 1);
}

TEST_F(DiagLog, TheWriterRotatesPastEightMebibytes)
{
    // Ten bytes short of the limit, the "init" line alone crosses it.
    write_text(data / "diag.jsonl", std::string(diag::k_rotate_bytes - 10, 'x'));
    ASSERT_TRUE(rec->start(data, "v"));
    rec->flush();
    // "init" pushed the file past the limit: it moved aside and a fresh one began.
    EXPECT_GT(fs::file_size(data / "diag.1.jsonl"), diag::k_rotate_bytes);
    // The byte count restarts at zero for the fresh file.
    EXPECT_EQ(rec->bytes(), 0u);
    rec->event("after", json::object());
    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["kind"], "after");
}

TEST_F(DiagLog, StopWritesWhatWasQueuedThenEndsTheWriter)
{
    rec->hold_writer(true);
    ASSERT_TRUE(rec->start(data, "v"));
    EXPECT_EQ(test_support::threads_named("diag-writer"), 1);
    rec->event("queued", json::object());
    // stop writes the queued event, then joins the writer. Afterwards the recorder is off, its
    // path is null and later events are not counted.
    rec->stop();
    // Joined; the system lets go of a joined thread's entry a moment after.
    EXPECT_TRUE(test_support::eventually([] { return test_support::threads_named("diag-writer") == 0; }));
    EXPECT_FALSE(rec->enabled());
    EXPECT_EQ(rec->status()["path"], nullptr);
    rec->event("late", json::object());
    EXPECT_EQ(rec->events(), 2u);
    std::vector<std::string> kinds;
    for (auto const& l : read_lines(data / "diag.jsonl"))
        kinds.push_back(json::parse(l)["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string> { "init", "queued" }));

    // A recorder that goes away takes its writer with it.
    auto other = std::make_unique<diag::Recorder>();
    TempDir d;
    ASSERT_TRUE(other->start(d.path(), "v"));
    EXPECT_EQ(test_support::threads_named("diag-writer"), 1);
    // Destroying a started recorder also ends its writer.
    other.reset();
    EXPECT_TRUE(test_support::eventually([] { return test_support::threads_named("diag-writer") == 0; }));
}

TEST_F(DiagLog, FlushWithoutDiagnosticsReturnsAtOnce)
{
    ScopedEnv off("LUMENFOLD_DIAG", std::nullopt);
    EXPECT_FALSE(rec->start(data, "v"));
    auto begun = std::chrono::steady_clock::now();
    // With no writer running, flush has nothing to wait for.
    rec->flush();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 100ms);
    EXPECT_FALSE(fs::exists(data / "diag.jsonl"));
}

TEST(DiagCaret, CutsRoundsAndKeepsOtherApplicationsTextOnlyWhenAllowed)
{
    // The recorder is never started; caret records are built without a writer.
    auto rec = std::make_unique<diag::Recorder>();
    ax::CaretSnapshot c;
    c.ok = true;
    c.x = 10.5;
    c.y = -10.5;
    c.width = 2.4;
    c.height = std::numeric_limits<double>::infinity();
    c.font_size = 13.25;
    c.window_title = std::string(80, 'a');
    c.context_before = std::string(10, 'b') + std::string(60, 'B');
    c.context_after = std::string(30, 'c') + "tail";
    c.caret_loc = 5;
    c.text_len = 9;

    // Positions round half away from zero but stay floats (10.5 to 11.0, -10.5 to -11.0, 2.4 to
    // 2.0). An infinite height becomes null. The font size is not rounded.
    json j = rec->caret_json(c);
    EXPECT_EQ(j["x"].dump(), "11.0");
    EXPECT_EQ(j["y"].dump(), "-11.0");
    EXPECT_EQ(j["w"].dump(), "2.0");
    EXPECT_EQ(j["h"], nullptr);
    EXPECT_EQ(j["font"], 13.25);
    EXPECT_EQ(j["title"], std::string(80, 'a'));
    EXPECT_EQ(j["reason"], nullptr);
    EXPECT_EQ(j["profile"], nullptr);
    EXPECT_EQ(j["caret"], 5);
    EXPECT_EQ(j["textLen"], 9);
    // Without "keys" the text around another application's caret stays out.
    EXPECT_EQ(j["before"], "");
    EXPECT_EQ(j["after"], "");

    c.window_title = std::string(80, 'a') + "é";
    // A title longer than 80 characters is cut to 80 plus an ellipsis. before keeps the last 60
    // characters and after the first 30, and both are filled only with CaretText::Always or with
    // keys on.
    json probe = rec->caret_json(c, diag::CaretText::Always);
    EXPECT_EQ(probe["title"], std::string(80, 'a') + "…");
    EXPECT_EQ(probe["before"], std::string(60, 'B'));
    EXPECT_EQ(probe["after"], std::string(30, 'c'));

    rec->set_keys(true);
    EXPECT_EQ(rec->caret_json(c)["before"], std::string(60, 'B'));
    rec->set_keys(false);
}

TEST(DiagCalendar, CivilFromDays)
{
    struct Case {
        std::uint64_t days;
        std::int64_t y;
        unsigned m, d;
    };
    for (auto c : std::vector<Case> { { 0, 1970, 1, 1 }, { 59, 1970, 3, 1 }, { 11016, 2000, 2, 29 }, { 19723, 2024, 1, 1 }, { 20800, 2026, 12, 13 } }) {
        // Days count from 1970-01-01: 59 days is 31 for January plus 28 for February, giving March
        // 1, and 11016 lands on the leap day of 2000.
        auto date = diag::civil_from_days(c.days);
        EXPECT_EQ(date.year, c.y) << c.days;
        EXPECT_EQ(date.month, c.m) << c.days;
        EXPECT_EQ(date.day, c.d) << c.days;
    }
}

TEST_F(DiagLog, AShrinkThatFailsSaysWhyAndSendsThePictureAsItCame)
{
    ASSERT_TRUE(rec->start(data, "0.2.0"));
    std::string const broken = "not base64 at all!";
    // A picture that cannot be decoded comes back unchanged, and a "screen_shrink_failed" line
    // with a non-empty reason is logged.
    EXPECT_EQ(llm::downscale(broken, rec.get()), broken);
    auto all = lines();
    auto failed = std::find_if(all.begin(), all.end(), [](json const& l) { return l["kind"] == "screen_shrink_failed"; });
    ASSERT_NE(failed, all.end());
    EXPECT_FALSE((*failed)["reason"].get<std::string>().empty());
}
