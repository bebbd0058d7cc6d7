// The diagnostics feature through the real dispatcher: permissions with the fake capture helper, the
// window commands, the report archive opened with libzip, and the upload against the fake relay.

#include "core_app_fixture.hpp"

#include "answer/screen.hpp"
#include "diagnostics/diag_report.hpp"
#include "diagnostics/diag_window.hpp"
#include "diagnostics/permissions.hpp"
#include "platform/ax.hpp"
#include "listening/audio.hpp"
#include "net/http.hpp"
#include "relay/fake_relay.hpp"

#include <zip.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <regex>
#include <thread>

namespace {

using namespace core_test;
using test_support::eventually;
using test_support::ScopedEnv;
using test_support::write_text;

// One entry of an archive as libzip reports it: its name, its uncompressed bytes, its compression
// method, and the CRC-32 stored for it.
struct ZipEntry {
    std::string name;
    std::string bytes;
    std::uint16_t method;
    std::uint32_t crc;
};

// Every entry of an archive as a standard reader sees it, in order.
std::vector<ZipEntry> read_zip(fs::path const& path)
{
    int err = 0;
    // ZIP_CHECKCONS makes libzip check the archive's consistency as it opens, so a malformed
    // archive fails here with the libzip error code in `err` instead of being read leniently.
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za)
        throw std::runtime_error("zip_open failed: " + std::to_string(err));
    std::vector<ZipEntry> out;
    // Entries are read by index, so `out` follows the archive's own order; the export tests
    // compare that order with the reply's "files" list.
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        // The buffer is sized from the stat's uncompressed size, and the read must fill it exactly
        // or the entry counts as short.
        std::string bytes(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        // An entry of size 0 skips the read, so an empty file comes back as an empty string rather
        // than as a short-read error.
        if (st.size > 0 && zip_fread(f, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size))
            throw std::runtime_error("short read of " + std::string(st.name));
        zip_fclose(f);
        out.push_back({ st.name, bytes, st.comp_method, st.crc });
    }
    zip_close(za);
    return out;
}

// Every test here runs the real dispatcher with the fake capture helper, a real HTTP client and an
// event loop whose setup builds only the answer and wisp overlays.
class Diagnostics : public CoreApp {
protected:
    void SetUp() override
    {
        CoreApp::SetUp();
        // The fake helper's controls are held with no value for the whole test, so nothing set in
        // the outer environment can change a case; each `ScopedEnv` lives in `vars` until the
        // fixture goes.
        for (auto name : { "FAKE_AUDIO_PERM", "FAKE_AUDIO_FAIL_MODES", "FAKE_AUDIO_LOG", "FAKE_AUDIO_STDERR" })
            vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        set("LUMENFOLD_AUDIO_HELPER", FAKE_AUDIO_PATH);
        // A default client serves the upload and relay tests; the slow-server case replaces it
        // with one that has a short total timeout.
        state->http = http::Client::create(http::Client::Options {}).value();
        // `start_plain` runs no real setup, so the state's links stay empty; tests that need the
        // capture restart copy `restart_capture` in themselves.
        start_plain();
    }

    // Each call pushes a new `ScopedEnv` onto `vars`, so the value set lasts for the rest of the
    // test, including later calls through the dispatcher.
    void set(std::string const& name, std::optional<std::string> value) { vars.push_back(std::make_unique<ScopedEnv>(name, value)); }

    // The environment flag is set first, then the recorder is started in the test's data
    // directory. An `ASSERT_TRUE` inside a void helper returns only from the helper, not from the
    // test.
    void enable_diag()
    {
        set("LUMENFOLD_DIAG", "1");
        ASSERT_TRUE(state->diag->start(dir.path(), "0.2.0"));
    }

    // Every diagnostics command goes through the shell's invoke path under the name "diag" and
    // waits at most 30 s for its reply or error.
    util::Result<json> call(std::string const& name, json args = json::object())
    {
        return app.invoke_wait("diag", name, std::move(args), 30s);
    }

    // The fake helper appends one JSON line per run to the file named by FAKE_AUDIO_LOG; this
    // returns each run's "mode", in run order.
    std::vector<std::string> helper_modes()
    {
        std::vector<std::string> out;
        for (auto const& line : test_support::read_lines(dir / "helper.log"))
            out.push_back(json::parse(line)["mode"].get<std::string>());
        return out;
    }

    std::vector<std::unique_ptr<ScopedEnv>> vars;
};

// ---------------------------------------------------------------------------------------------------
// Permissions

TEST_F(Diagnostics, PermissionRecordFollowsTheHelper)
{
    // One permission scenario: the helper path, the helper's printed answer, the helper modes told
    // to fail, and the record `get_permissions` must return.
    struct Case {
        char const* name;
        std::optional<std::string> helper; // LUMENFOLD_AUDIO_HELPER; nullopt: the fake
        std::optional<std::string> perm;   // FAKE_AUDIO_PERM
        std::optional<std::string> fail;   // FAKE_AUDIO_FAIL_MODES
        json expected;
    };
    // The record's keys: accessibility, helper, mic, output, screen, soundServer.
    auto rec = [](bool helper, bool mic, bool output, bool screen, bool server) {
        // "accessibility" is false in every case, because nothing in this test provides the
        // accessibility side.
        return json { { "accessibility", false }, { "helper", helper }, { "mic", mic }, { "output", output }, { "screen", screen }, { "soundServer", server } };
    };
    // When keys are missing from the helper's answer, they read as false. Output that is not JSON,
    // or values that are not booleans, leave the helper counted as present but every other key
    // false. A failing or absent helper makes all six false.
    std::vector<Case> cases {
        { "both granted", std::nullopt, std::nullopt, std::nullopt, rec(true, true, true, true, true) },
        { "screen missing", std::nullopt, R"({"mic":true,"screen":false})", std::nullopt, rec(true, true, false, false, false) },
        // A server with an output and no input: capture would hear the computer's sound, and says so.
        { "an output and no microphone", std::nullopt, R"({"mic":false,"output":true,"screen":true,"soundServer":true})", std::nullopt,
            rec(true, false, true, true, true) },
        { "no sound server", std::nullopt, R"({"mic":false,"output":false,"screen":true,"soundServer":false})", std::nullopt, rec(true, false, false, true, false) },
        { "not JSON", std::nullopt, "granted!", std::nullopt, rec(true, false, false, false, false) },
        { "not booleans", std::nullopt, R"({"mic":"yes","screen":1,"output":"yes","soundServer":1})", std::nullopt, rec(true, false, false, false, false) },
        { "helper fails", std::nullopt, std::nullopt, "permcheck", rec(false, false, false, false, false) },
        { "helper absent", (dir / "no-helper").string(), std::nullopt, std::nullopt, rec(false, false, false, false, false) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // With no helper path given, the fake helper is used; "helper absent" points at a file
        // that is not there.
        ScopedEnv helper("LUMENFOLD_AUDIO_HELPER", c.helper.value_or(FAKE_AUDIO_PATH));
        ScopedEnv perm("FAKE_AUDIO_PERM", c.perm);
        ScopedEnv fail("FAKE_AUDIO_FAIL_MODES", c.fail);
        // The state is first set to the opposite of the expected screen value, so the later check
        // proves `get_permissions` writes the helper's answer back into `screen_granted` rather
        // than leaving it unchanged.
        state->screen_granted.store(!c.expected["screen"].get<bool>());
        auto r = call("get_permissions");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.expected);
        EXPECT_EQ(state->screen_granted.load(), c.expected["screen"].get<bool>());
    }
}

// The helper log shows that `get_permissions` runs the helper once in "permcheck" mode and
// `request_permissions` runs it once in "perm" mode, in that order.
TEST_F(Diagnostics, GetLooksAndRequestAsksTheHelper)
{
    set("FAKE_AUDIO_LOG", (dir / "helper.log").string());
    ASSERT_TRUE(call("get_permissions"));
    auto requested = call("request_permissions");
    ASSERT_TRUE(requested);
    EXPECT_EQ((*requested)["mic"], true);
    EXPECT_EQ(helper_modes(), (std::vector<std::string> { "permcheck", "perm" }));
}

// ⌃⌥Y while a mix capture hears the computer's sound alone: when the check finds no microphone either,
// capture is left alone; when it finds one, capture starts again in mix to take it, and the reply says
// so, so that the card's word after the key matches what is captured next.
TEST_F(Diagnostics, ARequestThatFindsASourceCaptureLacksRestartsCaptureInTheModeAskedFor)
{
    // Only `restart_capture` is taken from the application's links; the rest of the real setup is
    // not needed for a request to restart capture.
    state->links.restart_capture = app::links().restart_capture;
    set("FAKE_AUDIO_LOG", (dir / "helper.log").string());
    set("FAKE_AUDIO_STDERR", "no microphone input available");
    ASSERT_TRUE(call("start_listening", { { "mode", "mix" } }));
    ASSERT_TRUE(test_support::eventually([&] { return state->audio_mode.get() == "system"; }, 10s)) << state->audio_mode.get();
    // Counts the helper runs started in mix mode; after the first start there is exactly one.
    auto mixes = [&] { auto m = helper_modes(); return std::count(m.begin(), m.end(), "mix"); };
    ASSERT_EQ(mixes(), 1);

    set("FAKE_AUDIO_PERM", R"({"mic":false,"output":true,"screen":true,"soundServer":true})");
    // The microphone is still missing, so the request brings no new source: the reply has no
    // captureRestart key and no second mix run is expected.
    auto same = call("request_permissions");
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->contains("captureRestart")) << *same;

    set("FAKE_AUDIO_PERM", R"({"mic":true,"output":true,"screen":true,"soundServer":true})");
    set("FAKE_AUDIO_STDERR", std::nullopt);
    auto found = call("request_permissions");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value("captureRestart", false), true) << *found;
    // The restart shows as a second mix run in the helper log together with `audio_mode` returning
    // to "mix".
    EXPECT_TRUE(test_support::eventually([&] { return mixes() == 2 && state->audio_mode.get() == "mix"; }, 10s))
        << json(helper_modes()).dump() << " " << state->audio_mode.get();
    EXPECT_TRUE(call("stop_listening"));
}

// The same restart while the relay is recognising a sentence: the old connection is asked to finalize
// it, and its answer is kept, before the words of the capture that takes over.
TEST_F(Diagnostics, ARestartForASourceFoundKeepsTheRelaysAnswerToWhatItHeardBefore)
{
    using fake_relay::SttItem;
    std::string const alpha = "Alpha we moved the ledger to the new cluster.";
    std::string const partial = "And then the second part of";
    std::string const whole = "And then the second part of the plan went live.";
    std::string const yankee = "Yankee new words after the restart.";
    // Builds one scripted recognition result at `at` seconds into the audio; a final result is
    // also marked speech_final.
    auto result = [](double at, std::string text, bool is_final) {
        return SttItem { .at = at, .type = SttItem::Type::Results, .text = std::move(text), .is_final = is_final, .speech_final = is_final };
    };
    auto relay = fake_relay::FakeRelay::create().value();
    // The whole sentence lies far beyond the audio the first connection gets: only Finalize brings it.
    relay->script_stt_options_sequence({ { .items = std::vector { result(0.1, alpha, true), result(0.2, partial, false), result(3600, whole, true) } },
        { .items = std::vector { result(0.1, yankee, true) } } });
    state->config.proxy_base = relay->base_url();
    state->config.proxy_token = relay->token();
    state->links.restart_capture = app::links().restart_capture;
    set("FAKE_AUDIO_STDERR", "no microphone input available");
    ASSERT_TRUE(call("start_listening", { { "mode", "mix" } }));
    // True once the partial is the interim text shown, so the restart is requested while the relay
    // is still in the middle of that sentence; the words are read under their own mutex.
    auto shown = [&] {
        auto words = state->pending_words.get();
        std::lock_guard lock(words->mutex);
        return words->interim == partial;
    };
    // The wait needs both conditions: capture has fallen back to system sound, and the sentence is
    // half heard.
    ASSERT_TRUE(test_support::eventually([&] { return state->audio_mode.get() == "system" && shown(); }, 10s)) << state->audio_mode.get();

    set("FAKE_AUDIO_PERM", R"({"mic":true,"output":true,"screen":true,"soundServer":true})");
    set("FAKE_AUDIO_STDERR", std::nullopt);
    auto found = call("request_permissions");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->value("captureRestart", false), true) << *found;
    // The text of every transcript_final record in the session journal, in the order it was
    // journalled.
    auto lines = [&] {
        std::vector<std::string> out;
        for (auto const& r : journal_of("transcript_final"))
            out.push_back(r.value("text", ""));
        return out;
    };
    EXPECT_TRUE(test_support::eventually([&] { return lines().size() >= 3; }, 10s)) << json(lines()).dump();
    // The order proves the old connection's finalized sentence is journalled after alpha and
    // before the first words of the new connection.
    EXPECT_EQ(lines(), (std::vector<std::string> { alpha, whole, yankee }));
    // The text messages the first connection received must include a Finalize; without it the
    // whole sentence, scripted far past the audio sent, would never arrive.
    auto const types = relay->stt_connections().at(0).text_types();
    EXPECT_NE(std::find(types.begin(), types.end(), "Finalize"), types.end()) << "the old connection was not asked to finalize";
    EXPECT_TRUE(call("stop_listening"));
}

// `block_on` waits for each coroutine's result. `Prompt::No` reads the permissions without asking
// for them, and the startup record must be that same value.
TEST_F(Diagnostics, StartUpJournalsThePermissionRecord)
{
    set("FAKE_AUDIO_PERM", R"({"mic":false,"screen":true})");
    auto rec = runtime::block_on(permissions::permissions_value(state, permissions::Prompt::No));
    runtime::block_on(permissions::journal_startup(state));
    auto records = journal_of("permissions");
    ASSERT_EQ(records.size(), 1u);
    json r = records[0];
    EXPECT_TRUE(r.contains("ts"));
    // The journalled record is the permission record plus "ts" and "kind"; with those two removed
    // it must equal the value read just before.
    r.erase("ts");
    r.erase("kind");
    EXPECT_EQ(r, rec);
    EXPECT_EQ(r, (json { { "accessibility", false }, { "helper", true }, { "mic", false }, { "output", false }, { "screen", true }, { "soundServer", false } }));
}

// ---------------------------------------------------------------------------------------------------
// Window commands

TEST_F(Diagnostics, OpenAndCloseTheWindow)
{
    // Opening creates a window labelled "diag" in the headless shell; closing answers null and
    // removes it.
    ASSERT_TRUE(call("diag_open"));
    EXPECT_TRUE(app.window("diag"));
    EXPECT_EQ(call("diag_close").value(), nullptr);
    EXPECT_FALSE(app.window("diag"));
    // Closing again still answers and keeps the background policy.
    EXPECT_EQ(call("diag_close").value(), nullptr);
    EXPECT_EQ(fakes.activation->activation_policy(), platform::ActivationPolicy::Accessory);
}

TEST_F(Diagnostics, TailWithoutDiagnosticsIsEmpty)
{
    // With the recorder never started there is no file: the reply reports zero bytes, no lines and
    // a null path.
    EXPECT_EQ(call("diag_tail").value(), (json { { "bytes", 0 }, { "lines", json::array() }, { "path", nullptr } }));
}

// A state built without a recorder is a run with diagnostics off: every command answers as it does with
// a recorder that was never started.
TEST_F(Diagnostics, AStateWithoutARecorderAnswersAsDiagnosticsOff)
{
    struct Case {
        char const* command;
        json args;
    };
    // Every diagnostics command, each with arguments it accepts, so both rounds exercise the same
    // calls.
    std::vector<Case> const cases {
        { "diag_status", json::object() },
        { "diag_prefs", { { "patch", { { "keys", true }, { "paused", true } } } } },
        { "diag_tail", { { "limit", 5 } } },
        { "diag_probe", { { "delayMs", 0 } } },
        { "diag_upload", { { "report", json::object() } } },
        { "diag_export", { { "report", { { "note", "n" } } } } },
    };
    // Each reply becomes text so the two rounds can be compared. Errors keep only their message,
    // and the export is reduced to the status inside its report.json, because the archive name
    // holds the time.
    auto replies = [&] {
        std::vector<std::string> out;
        for (auto const& c : cases) {
            auto r = call(c.command, c.args);
            if (!r) {
                out.push_back("error: " + r.error().message);
            } else if (std::string(c.command) == "diag_export") {
                // Its archive's name holds the time; the status record inside comes from the recorder.
                std::string status = "no report.json";
                for (auto const& e : read_zip((*r)["path"].get<std::string>())) {
                    if (e.name == "report.json")
                        status = util::dump(json::parse(e.bytes)["status"]);
                }
                out.push_back("exported with " + status);
            } else {
                out.push_back(util::dump(*r));
            }
        }
        return out;
    };
    // The first round runs with a recorder that was never started; its status says diagnostics are
    // not enabled.
    auto const never_started = replies();
    ASSERT_EQ(json::parse(never_started[0])["enabled"], false);

    // `Restore` puts the original recorder back when the test ends, even after a failed assertion,
    // because TearDown calls `state->diag->stop()` and needs a recorder there.
    struct Restore {
        state::SharedState state;
        std::shared_ptr<diag::Recorder> kept;
        ~Restore() { state->diag = kept; }
    } restore { state, std::exchange(state->diag, nullptr) };
    // With no recorder at all, each command must answer exactly as in the first round.
    EXPECT_EQ(replies(), never_started);
    // Neither round, not even the prefs patch, may leave a diag.json in the data directory.
    EXPECT_FALSE(fs::exists(dir / "diag.json"));
}

TEST_F(Diagnostics, TailTakesTheLastLinesInFileOrder)
{
    enable_diag();
    state->diag->flush();
    std::string text;
    // There are 600 lines; odd-numbered ones end in "\r\n" and even ones in "\n", so the tail must
    // cope with both endings.
    for (int i = 0; i < 600; ++i)
        text += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    // A fresh recorder replaces the first one, so its start appends its own record after the 600
    // written lines, giving 601 lines in the file.
    state->diag = std::make_shared<diag::Recorder>();
    write_text(dir / "diag.jsonl", text);
    ASSERT_TRUE(state->diag->start(dir.path(), "0.2.0"));
    state->diag->flush();

    auto lines_of = [&](json args) {
        auto r = call("diag_tail", std::move(args));
        EXPECT_TRUE(r);
        return (*r)["lines"];
    };
    auto all = lines_of(json::object());
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.back().get<std::string>().substr(0, 6), "{\"diag"); // the start's own record ends the file
    EXPECT_EQ(all[0], "line 401");
    // A limit of 0 still returns one line, and a huge limit returns only 500, so the limit is
    // clamped between those bounds.
    EXPECT_EQ(lines_of({ { "limit", 0 } }).size(), 1u);
    EXPECT_EQ(lines_of({ { "limit", 100000 } }).size(), 500u);
    auto two = lines_of({ { "limit", 3 } });
    EXPECT_EQ(two[0], "line 598");
    EXPECT_EQ(two[1], "line 599"); // its "\r" dropped
    // A null limit is accepted like an absent one, and the reply names the recorder's file. A
    // string limit is an error.
    auto r = call("diag_tail", { { "limit", nullptr } });
    EXPECT_EQ((*r)["path"], util::path_text(dir / "diag.jsonl"));
    EXPECT_FALSE(call("diag_tail", { { "limit", "ten" } }));
}

TEST_F(Diagnostics, ProbeAnswersWithTheCaretAndRestoresTheCard)
{
    enable_diag();
    // A delay of 0 runs the probe at once. With no accessibility bus here, it cannot find a caret
    // and reports why.
    auto r = call("diag_probe", { { "delayMs", 0 } });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["ok"], false);
    // Without the desktop's accessibility bus the probe names what is missing, as the start's line does.
    EXPECT_EQ((*r)["reason"], ax::k_no_bus_reason);
    // Flushing first makes sure the probe's caret_probe record is on disk before the file is
    // scanned for it.
    state->diag->flush();
    bool recorded = false;
    for (auto const& line : test_support::read_lines(dir / "diag.jsonl"))
        recorded = recorded || json::parse(line).value("kind", "") == "caret_probe";
    EXPECT_TRUE(recorded);
    // After the probe, the answer card must come back visible, waiting up to `eventually`'s
    // default time.
    EXPECT_TRUE(eventually([&] {
        auto w = app.window("answer");
        if (!w)
            return false;
        auto v = w->is_visible();
        return v && *v;
    }));
}

TEST_F(Diagnostics, RevealStaysInsideTheDataDir)
{
    // A folder outside the data directory: its file is reached once directly, once through a
    // symlink that lives inside the data directory, and once by climbing out with "..".
    test_support::TempDir outside;
    write_text(outside / "secret.txt", "x");
    write_text(dir / "reports" / "r.zip", "zip");
    fs::create_symlink(outside / "secret.txt", dir / "link.txt");

    // The data directory itself may be revealed, and so may a file inside it. Both are compared as
    // canonical paths, with a file shown as its folder.
    EXPECT_EQ(call("diag_reveal", { { "path", dir.path().string() } }).value(), nullptr);
    EXPECT_EQ(call("diag_reveal", { { "path", (dir / "reports" / "r.zip").string() } }).value(), nullptr);
    auto shown = fakes.reveal->revealed();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], fs::canonical(dir.path()));
    EXPECT_EQ(shown[1], fs::canonical(dir / "reports")); // a file is shown by its folder

    struct Case {
        fs::path path;
        std::string error;
    };
    // Each path resolves outside the data directory, or does not exist at all. The missing file
    // fails with the system's "No such file or directory" message rather than the outside-data-dir
    // error.
    for (auto const& c : std::vector<Case> {
             { outside / "secret.txt", diag_window::k_outside_data_dir },
             { dir / "link.txt", diag_window::k_outside_data_dir },
             { dir / "reports" / ".." / ".." / fs::path(outside.path()).filename(), diag_window::k_outside_data_dir },
             { dir / "missing.zip", "No such file or directory" },
         }) {
        SCOPED_TRACE(c.path.string());
        auto r = call("diag_reveal", { { "path", c.path.string() } });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
    }
    // None of the refused paths reached the reveal fake; it still holds only the two earlier
    // reveals.
    EXPECT_EQ(fakes.reveal->revealed().size(), 2u);

    // When revealing itself fails, its message becomes the command's error unchanged.
    fakes.reveal->fail_with("no file manager");
    EXPECT_EQ(call("diag_reveal", { { "path", dir.path().string() } }).error().message, "no file manager");
}

// Containment is decided by whole path components: "/data/application" starts with the text
// "/data/app" but is not inside it. An equal path counts as inside; a parent does not count as
// inside its child.
TEST(DiagWindowUnit, InsideComparesWholeComponents)
{
    EXPECT_TRUE(diag_window::inside("/data/app", "/data/app"));
    EXPECT_TRUE(diag_window::inside("/data/app", "/data/app/reports/a.zip"));
    EXPECT_FALSE(diag_window::inside("/data/app", "/data/application"));
    EXPECT_FALSE(diag_window::inside("/data/app", "/data"));
}

// ---------------------------------------------------------------------------------------------------
// Export

TEST_F(Diagnostics, ExportPacksEveryFileIntoAStoredZip)
{
    write_text(dir / "settings.json", R"({"scale":1.0})");
    // An empty file still becomes an entry; its bytes are empty and its CRC-32 is 0, as the CRC of
    // empty input always is.
    write_text(dir / "panics.jsonl", ""); // empty: an entry of length 0
    write_text(dir / "tokens.jsonl", "{\"promptTokens\":3}\n");
    json report { { "note", "it broke" }, { "rating", 2 }, { "tags", { "audio" } }, { "screenshot", true }, { "lang", "en" } };

    auto r = call("diag_export", { { "report", report } });
    ASSERT_TRUE(r) << r.error().message;
    // The export writes a folder and a zip of it side by side in reports/, named "lumenfold-" plus
    // a stamp, with the archive being the folder's path plus ".zip".
    fs::path archive = (*r)["path"].get<std::string>();
    fs::path folder = (*r)["dir"].get<std::string>();
    EXPECT_EQ(archive.parent_path(), dir / "reports");
    EXPECT_EQ(archive.filename().string().substr(0, 10), "lumenfold-");
    EXPECT_EQ(archive.string(), folder.string() + ".zip");
    // No ".tmp" file may be left beside a finished archive.
    EXPECT_FALSE(fs::exists(archive.string() + ".tmp"));

    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // Only the owner may read or write the archive (mode 0600), and the reply's "bytes" equals its
    // size on disk.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ((*r)["bytes"], static_cast<std::uint64_t>(st.st_size));

    // The session journal is there (the export journals "feedback" first), then the files present.
    std::vector<std::string> names { "lumenfold.log", "session.jsonl", "panics.jsonl", "tokens.jsonl", "settings.json", "report.json", "screen.bmp", "README.txt" };
    if (!fs::exists(dir / "lumenfold.log"))
        names.erase(names.begin());
    EXPECT_EQ((*r)["files"], json(names));

    // Each entry is stored uncompressed, appears in the listed order, and matches byte for byte
    // the copy kept in the folder.
    auto entries = read_zip(archive);
    ASSERT_EQ(entries.size(), names.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].method, ZIP_CM_STORE);
        EXPECT_EQ(util::read_file(folder / entries[i].name).value(), entries[i].bytes);
    }
    std::map<std::string, ZipEntry> by_name;
    for (auto const& e : entries)
        by_name[e.name] = e;
    EXPECT_EQ(by_name["panics.jsonl"].bytes, "");
    EXPECT_EQ(by_name["panics.jsonl"].crc, 0u);
    EXPECT_EQ(by_name["README.txt"].bytes, diag_report::k_readme);
    EXPECT_EQ(by_name["README.txt"].bytes.size(), 698u);
    // "BM" is the BMP signature, so the picture is stored as a bitmap whatever the helper
    // produced.
    EXPECT_EQ(by_name["screen.bmp"].bytes.substr(0, 2), "BM");

    auto rep = json::parse(by_name["report.json"].bytes);
    EXPECT_EQ(rep["report"], report);
    EXPECT_TRUE(rep["exportedAt"].is_number_unsigned());
    EXPECT_EQ(rep["platform"], diag::platform_info());
    EXPECT_EQ(rep["status"]["enabled"], false);
    // report.json is the pretty dump of its own key order, so parsing it into an ordered_json and
    // dumping again gives the same bytes; it has no trailing newline.
    EXPECT_EQ(by_name["report.json"].bytes, util::dump_pretty(util::ordered_json::parse(by_name["report.json"].bytes)));
    EXPECT_NE(by_name["report.json"].bytes.back(), '\n');

    auto feedback = journal_of("feedback");
    ASSERT_EQ(feedback.size(), 1u);
    // "noteLen" is the note's length, not its text: "it broke" has 8 characters.
    EXPECT_EQ(feedback[0]["noteLen"], 8);
    EXPECT_EQ(feedback[0]["rating"], 2);
    auto exported = journal_of("feedback_export");
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0]["path"], (*r)["path"]);
}

// Width, height and bits per pixel of a BMP file; nothing when it is not one.
std::optional<std::array<int, 3>> bmp_shape(std::string const& bytes)
{
    // Reads `n` bytes at `at` as a little-endian unsigned number, for example the file size stored
    // at offset 2.
    auto le = [&](std::size_t at, std::size_t n) {
        std::int64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= std::int64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return v;
    };
    // 54 bytes is the 14-byte file header plus the 40-byte info header, and the size stored at
    // offset 2 must equal the real length, or the bytes are not taken as a BMP.
    if (bytes.size() < 54 || bytes.substr(0, 2) != "BM" || le(2, 4) != std::int64_t(bytes.size()))
        return std::nullopt;
    // In the info header, width is at offset 18, height at 22, and the 2-byte bit count at 28.
    return std::array<int, 3> { int(le(18, 4)), int(le(22, 4)), int(le(28, 2)) };
}

TEST_F(Diagnostics, TheScreenshotAskedForIsInTheReportOrItSaysWhyNot)
{
    write_text(dir / "not-a-picture.txt", "plain text, not a PNG");
    struct Case {
        char const* name;
        json screenshot;
        std::vector<std::pair<std::string, std::string>> env;
        bool picture;
        std::optional<std::string> error; // the whole reason, or its start when it ends in "…"
    };
    fs::path const missing = dir / "nothing.png";
    // The window the report is sent from is on the screen.
    ASSERT_TRUE(call("diag_open"));
    for (auto const& c : std::vector<Case> {
             { "ticked", true, {}, true, std::nullopt },
             { "the helper fails", true, { { "FAKE_AUDIO_FAIL_MODES", "shot" } }, false, "shot failed (FAKE_AUDIO_FAIL_MODES)" },
             { "the helper says why", true, { { "FAKE_AUDIO_SHOT", missing.string() } }, false,
                 "screenshot failed: cannot read " + missing.string() + ": No such file or directory" },
             { "what it printed is no picture", true, { { "FAKE_AUDIO_SHOT", (dir / "not-a-picture.txt").string() } }, false,
                 "the picture could not be saved as screen.bmp: …" },
             { "no helper", true, { { "LUMENFOLD_AUDIO_HELPER", (dir / "no-helper").string() } }, false,
                 "the capture helper lumenfold-audio was not found beside the program (or at LUMENFOLD_AUDIO_HELPER)" },
             { "unticked", false, {}, false, std::nullopt },
         }) {
        SCOPED_TRACE(c.name);
        // Each case starts with no reports folder and no helper log, so the file lists and the
        // single helper run belong to this case alone.
        fs::remove_all(dir / "reports");
        fs::remove(dir / "helper.log");
        // The case's environment lives only for this iteration, starting with the helper log every
        // case writes.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        env.push_back(std::make_unique<ScopedEnv>("FAKE_AUDIO_LOG", (dir / "helper.log").string()));
        for (auto const& [name, value] : c.env)
            env.push_back(std::make_unique<ScopedEnv>(name, value));

        auto r = call("diag_export", { { "report", { { "note", "n" }, { "screenshot", c.screenshot } } } });
        ASSERT_TRUE(r) << r.error().message;
        auto files = (*r)["files"].get<std::vector<std::string>>();
        // True when the file is listed exactly once in the export's reply.
        auto has = [&](char const* file) { return std::count(files.begin(), files.end(), file) == 1; };
        std::map<std::string, std::string> entries;
        for (auto const& e : read_zip((*r)["path"].get<std::string>()))
            entries[e.name] = e.bytes;

        EXPECT_EQ(has("screen.bmp"), c.picture);
        if (c.picture) {
            // The fake helper's picture is 4 by 4 pixels.
            EXPECT_EQ(bmp_shape(entries["screen.bmp"]), (std::array<int, 3> { 4, 4, 24 }));
            // Taken through the helper with our own windows covered, as the screen readings take theirs.
            auto runs = test_support::read_lines(dir / "helper.log");
            ASSERT_EQ(runs.size(), 1u);
            // The helper runs in "shot" mode; from the third argument on, it gets exactly the
            // regions `llm::own_regions` returns for the app's windows.
            auto args = json::parse(runs[0])["args"].get<std::vector<std::string>>();
            ASSERT_GE(args.size(), 2u);
            EXPECT_EQ(args[0], "shot");
            auto covered = llm::own_regions(app);
            EXPECT_FALSE(covered.empty());
            EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()), covered);
        }
        // screen-error.txt and the reply's screenshotError appear together, and only when the
        // screenshot was asked for and failed.
        EXPECT_EQ(has("screen-error.txt"), c.error.has_value());
        EXPECT_EQ(r->contains("screenshotError"), c.error.has_value());
        if (c.error) {
            std::string why = (*r)["screenshotError"].get<std::string>();
            std::string_view const ellipsis = "…";
            // An expected reason ending in "…" is matched as a prefix, and the actual reason must
            // go on past it.
            if (c.error->ends_with(ellipsis)) {
                std::string start = c.error->substr(0, c.error->size() - ellipsis.size());
                EXPECT_TRUE(why.starts_with(start) && why.size() > start.size()) << why;
            } else {
                EXPECT_EQ(why, *c.error);
            }
            EXPECT_EQ(entries["screen-error.txt"], "The screenshot could not be taken: " + why + "\n");
        }
        // An unticked screenshot never runs the helper, so no helper log is written at all.
        if (!c.screenshot.get<bool>()) {
            EXPECT_FALSE(fs::exists(dir / "helper.log"));
        }
    }
}

TEST_F(Diagnostics, ExportsAtOnceEachKeepAnArchiveOfTheirOwn)
{
    // Large enough that the two exports' reads and writes overlap; started together, each pair shares
    // its second.
    write_text(dir / "settings.json", std::string(4 << 20, 's'));
    write_text(dir / "tokens.jsonl", std::string(2 << 20, 't'));
    // A folder name is the stamp to the second, with an optional numeric suffix; that suffix is
    // what lets two exports in the same second differ.
    std::regex const name(R"(lumenfold-\d{8}-\d{6}(-\d+)?)");
    std::map<std::string, std::string> note_of_archive;
    // Six pairs of exports make 12 archives, and every one must keep its own name.
    for (int pair = 0; pair < 6; ++pair) {
        SCOPED_TRACE(pair);
        std::optional<util::Result<util::ordered_json>> results[2];
        std::string const notes[2] = { "first of " + std::to_string(pair), "second of " + std::to_string(pair) };
        // Both threads call `export_report` directly on the same state, without the dispatcher, so
        // the two exports truly run at the same time.
        std::thread first([&] { results[0] = diag_report::export_report(*state, json { { "note", notes[0] } }); });
        std::thread second([&] { results[1] = diag_report::export_report(*state, json { { "note", notes[1] } }); });
        first.join();
        second.join();
        for (int i = 0; i < 2; ++i) {
            auto const& r = *results[i];
            ASSERT_TRUE(r) << r.error().message;
            fs::path archive = r->at("path").get<std::string>();
            fs::path folder = r->at("dir").get<std::string>();
            EXPECT_TRUE(std::regex_match(folder.filename().string(), name)) << folder;
            EXPECT_EQ(archive.string(), folder.string() + ".zip");
            // `emplace` fails when a path was already returned, which would mean two exports were
            // told the same archive.
            EXPECT_TRUE(note_of_archive.emplace(archive.string(), notes[i]).second) << "two exports were told " << archive;
        }
    }
    // Every archive is still there, whole, with the report it was written for, and so is its folder.
    for (auto const& [archive, note] : note_of_archive) {
        SCOPED_TRACE(archive);
        auto entries = read_zip(archive);
        std::map<std::string, std::string> bytes;
        for (auto const& e : entries)
            bytes[e.name] = e.bytes;
        ASSERT_EQ(bytes.count("report.json"), 1u);
        EXPECT_EQ(json::parse(bytes["report.json"])["report"]["note"], note);
        // The 4 MiB settings file must be whole in every archive; a clash between the two exports'
        // writes would show here or in the report's note.
        EXPECT_EQ(bytes["settings.json"].size(), std::size_t(4) << 20);
        // Removing the 4-character ".zip" gives the folder, whose report.json must equal the
        // archive's copy.
        fs::path folder = archive.substr(0, archive.size() - 4);
        EXPECT_EQ(util::read_file(folder / "report.json").value(), bytes["report.json"]);
    }
    // The reports folder must hold exactly 12 zips and 12 folders, with no dot-files or ".tmp"
    // files left behind.
    std::size_t zips = 0, folders = 0, hidden = 0;
    for (auto const& e : fs::directory_iterator(dir / "reports")) {
        auto file = e.path().filename().string();
        hidden += file.front() == '.' || e.path().extension() == ".tmp";
        zips += e.path().extension() == ".zip";
        folders += e.is_directory() && file.front() != '.';
    }
    EXPECT_EQ(zips, 12u);
    EXPECT_EQ(folders, 12u);
    EXPECT_EQ(hidden, 0u);
}

TEST_F(Diagnostics, ExportOfOddReports)
{
    struct Case {
        char const* name;
        json report;
        bool screen_error;
    };
    // A report that is not an object, or a screenshot value that is not `true`, is not taken as
    // asking for a screenshot, so no screen-error.txt appears.
    for (auto const& c : std::vector<Case> {
             { "not an object", json("just text"), false },
             { "screenshot as a string", { { "screenshot", "true" } }, false },
             { "screenshot as a number", { { "screenshot", 1 } }, false },
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "reports");
        auto r = call("diag_export", { { "report", c.report } });
        ASSERT_TRUE(r) << r.error().message;
        auto files = (*r)["files"].get<std::vector<std::string>>();
        EXPECT_EQ(std::count(files.begin(), files.end(), "screen-error.txt"), c.screen_error ? 1 : 0);
        for (auto const& e : read_zip((*r)["path"].get<std::string>())) {
            if (e.name == "report.json") {
                // The report is written into report.json exactly as given, whatever its shape.
                EXPECT_EQ(json::parse(e.bytes)["report"], c.report);
            }
        }
    }
    auto feedback = journal_of("feedback");
    ASSERT_FALSE(feedback.empty());
    // The first journalled feedback comes from the "not an object" report, so each of its fields
    // is null.
    EXPECT_EQ(feedback[0], (json { { "kind", "feedback" }, { "ts", feedback[0]["ts"] }, { "noteLen", nullptr }, { "rating", nullptr }, { "screenshot", nullptr }, { "tags", nullptr } }));
}

TEST_F(Diagnostics, ExportWithoutAnyDataFileHoldsTheReportAndTheReadme)
{
    // No journal either: the data directory holds nothing of the nine.
    state->journal.reset();
    // All of the data files are removed, leaving the data directory with none of them.
    for (auto name : diag_report::k_data_files)
        fs::remove(dir / std::string(name));
    auto r = call("diag_export", { { "report", json::object() } });
    ASSERT_TRUE(r) << r.error().message;
    // With nothing to copy and no screenshot asked for, the archive holds only report.json and
    // README.txt.
    EXPECT_EQ((*r)["files"], (json { "report.json", "README.txt" }));
    EXPECT_EQ(read_zip((*r)["path"].get<std::string>()).size(), 2u);
}

TEST_F(Diagnostics, ExportFailsCleanlyWhenTheReportsFolderCannotBeMade)
{
    // A plain file where reports/ should be makes the folder impossible to create.
    write_text(dir / "reports", "a file where the folder should be");
    auto r = call("diag_export", { { "report", json::object() } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, 13), "reports dir: ");
    // Feedback is journalled before the folder fails, and no feedback_export record follows.
    EXPECT_EQ(journal_of("feedback").size(), 1u);
    EXPECT_TRUE(journal_of("feedback_export").empty());
}

TEST_F(Diagnostics, AnExportOnAFullDiskLeavesNothingHalfWritten)
{
    // No file of this process may grow by a byte, as on a full disk; the write fails instead of the
    // signal ending the process.
    struct FullDisk {
        // The limits in force before, restored by the destructor.
        rlimit old {};
        void (*old_handler)(int) { nullptr };
        FullDisk()
        {
            ::getrlimit(RLIMIT_FSIZE, &old);
            // The default action of SIGXFSZ ends the process. With it ignored, a write past the
            // limit fails with an error instead.
            old_handler = ::signal(SIGXFSZ, SIG_IGN);
            // A soft limit of 0 makes any write that grows a file fail; the hard limit is kept so
            // the destructor can raise the soft limit again.
            rlimit none { 0, old.rlim_max };
            ::setrlimit(RLIMIT_FSIZE, &none);
        }
        ~FullDisk()
        {
            ::setrlimit(RLIMIT_FSIZE, &old);
            ::signal(SIGXFSZ, old_handler);
        }
    };
    std::optional<util::Result<util::ordered_json>> r;
    {
        // The limit applies only inside this scope and is lifted before the assertions. Making a
        // directory does not grow a file, so the reports folder can still exist for the listing
        // below.
        FullDisk full;
        r = diag_report::export_report(*state, json { { "note", "a" } });
    }
    ASSERT_FALSE(*r);
    // The failing write surfaces as an error starting "write zip: ".
    EXPECT_EQ(r->error().message.substr(0, 11), "write zip: ");
    std::vector<std::string> left;
    for (auto const& e : fs::directory_iterator(dir / "reports"))
        left.push_back(e.path().filename().string());
    // The reports folder must be empty: no archive, folder or temporary file of the failed export
    // may remain.
    EXPECT_EQ(left, std::vector<std::string> {});
}

TEST_F(Diagnostics, SecretsNeverEnterTheArchive)
{
    state->config.proxy_token = "relay-token-0123";
    state->config.tarvik_api_key = "scoring-key-4567";
    set("SOME_SERVICE_KEY", "env-key-89ab");
    set("OTHER_TOKEN", "quote\"token");
    // Each secret is listed both raw and in its JSON-escaped form, since a value holding a quote
    // appears escaped in any dumped JSON, as in tokens.jsonl.
    std::vector<std::string> secrets { "relay-token-0123", "scoring-key-4567", "env-key-89ab", "quote\"token", "quote\\\"token" };
    std::string leak = "relay-token-0123 scoring-key-4567 env-key-89ab";
    write_text(dir / "settings.json", util::dump(json { { "note", leak } }));
    write_text(dir / "tokens.jsonl", util::dump(json { { "quoted", "quote\"token" } }) + "\n");
    // A file copied in pieces, with a secret across the end of the first piece and another after it.
    write_text(dir / "panics.jsonl", std::string(diag_report::k_copy_chunk - 5, 'p') + leak + std::string(diag_report::k_copy_chunk, 'q') + leak);
    state->journal->event("transcript_final", json { { "text", leak } });
    json report { { "note", "my token is relay-token-0123" }, { "screenshot", false } };

    auto r = call("diag_export", { { "report", report } });
    ASSERT_TRUE(r) << r.error().message;
    auto entries = read_zip((*r)["path"].get<std::string>());
    // At least four entries are expected, and every entry is checked for every secret.
    ASSERT_GE(entries.size(), 4u);
    bool redacted = false;
    for (auto const& e : entries) {
        for (auto const& s : secrets)
            EXPECT_EQ(e.bytes.find(s), std::string::npos) << s << " in " << e.name;
        // At least one entry must show the "[redacted]" marker, proving the secrets were replaced
        // rather than the files being left out.
        redacted = redacted || e.bytes.find("[redacted]") != std::string::npos;
    }
    EXPECT_TRUE(redacted);
    // The folder kept beside the archive must be redacted just as its entries are.
    for (auto const& e : fs::directory_iterator((*r)["dir"].get<std::string>())) {
        auto bytes = util::read_file(e.path()).value();
        for (auto const& s : secrets)
            EXPECT_EQ(bytes.find(s), std::string::npos) << s << " in " << e.path();
    }
}

TEST(DiagReportUnit, StampsAndDosTimes)
{
    struct Case {
        std::int64_t t;
        char const* folder;
        std::uint16_t time, date;
    };
    // A DOS time is hour*2048 + minute*32 + second/2, and a DOS date is (year-1980)*512 + month*32
    // + day. Times 0 and -5 both give the 1970 folder name but DOS date 33 (1980-01-01), the
    // earliest the format holds. 00:04:05 gives 4*32 + 5/2 = 130.
    for (auto const& c : std::vector<Case> {
             { 0, "lumenfold-19700101-000000", 0, 33 },
             { -5, "lumenfold-19700101-000000", 0, 33 },
             { 1765584245, "lumenfold-20251213-000405", 0 * 2048 + 4 * 32 + 2, (2025 - 1980) * 512 + 12 * 32 + 13 },
             { 951782399, "lumenfold-20000228-235959", 23 * 2048 + 59 * 32 + 29, 20 * 512 + 2 * 32 + 28 },
         }) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(diag_report::folder_name(c.t), c.folder);
        EXPECT_EQ(diag_report::dos_time(c.t).time, c.time);
        EXPECT_EQ(diag_report::dos_time(c.t).date, c.date);
    }
}

TEST(DiagReportUnit, RedactCutsEveryOccurrenceLongestFirst)
{
    // Longer secrets are cut first whatever the list order: cutting "secret" first would turn
    // "secret-long" into "[redacted]-long".
    EXPECT_EQ(diag_report::redact("a secret-long b secret c", { "secret-long", "secret" }), "a [redacted] b [redacted] c");
    EXPECT_EQ(diag_report::redact("a secret-long b secret c", { "secret", "secret-long" }), "a [redacted] b [redacted] c");
    EXPECT_EQ(diag_report::redact("nothing here", { "secret" }), "nothing here");
    EXPECT_EQ(diag_report::redact("nothing here", {}), "nothing here");
}

TEST(DiagReportUnit, ASecretSplitBetweenPiecesIsCutAsInTheWholeText)
{
    std::vector<std::string> const secrets { "secret-long", "secret", "abcd" };
    // The text mixes the hard cases: a false start before a match in "abcabcd", "secret-lon" where
    // only the shorter secret matches, and "secretsecret" with two matches back to back.
    std::string const text = "secret-long,xsecretx abcabcd secret-lon secret-long!secretsecret";
    std::string const whole = diag_report::redact(text, secrets);
    ASSERT_EQ(whole, "[redacted],x[redacted]x abc[redacted] [redacted]-lon [redacted]![redacted][redacted]");
    // Every way of cutting the text in two, and byte by byte.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        diag_report::Redactor redactor(secrets);
        std::string out;
        redactor.feed(std::string_view(text).substr(0, cut), out);
        redactor.feed(std::string_view(text).substr(cut), out);
        redactor.finish(out);
        EXPECT_EQ(out, whole);
    }
    // Feeding one byte at a time is the extreme case of the same rule.
    diag_report::Redactor bytewise(secrets);
    std::string out;
    for (char ch : text)
        bytewise.feed(std::string_view(&ch, 1), out);
    bytewise.finish(out);
    EXPECT_EQ(out, whole);
}

// ---------------------------------------------------------------------------------------------------
// Upload

class DiagnosticsUpload : public Diagnostics {
protected:
    // The trailing "/" on the base makes sure the request target has no doubled slash.
    void SetUp() override
    {
        Diagnostics::SetUp();
        relay = fake_relay::FakeRelay::create().value();
        state->config.proxy_base = relay->base_url() + "/";
        state->config.proxy_token = relay->token();
    }
    std::shared_ptr<fake_relay::FakeRelay> relay;
};

TEST_F(DiagnosticsUpload, PostsTheReportWithTheRecentEvents)
{
    enable_diag();
    // 650 tick events are recorded, then flushed so the upload reads them from diag.jsonl.
    for (int i = 0; i < 650; ++i)
        state->diag->event("tick", json { { "i", i } });
    state->diag->flush();
    // A line cut off in the middle is skipped but still counts toward the 600.
    {
        std::ofstream out(dir / "diag.jsonl", std::ios::app);
        // The last 600 lines are this cut line plus ticks 51 through 649. The cut line is skipped,
        // leaving 599 events that end with i = 649.
        out << "{\"kind\":\"cut\n";
    }
    // The note contains the relay token itself, which must be replaced by "[redacted]" before
    // sending.
    json report { { "note", "token relay: " + relay->token() }, { "rating", 4 }, { "tags", json::array() }, { "screenshot", false } };
    relay->script_diag({ fake_relay::DiagReply { .id = "r-77" } });

    auto r = call("diag_upload", { { "report", report } });
    ASSERT_TRUE(r) << r.error().message;
    // The reply passes on only the id the server gave.
    EXPECT_EQ(*r, (json { { "id", "r-77" } }));

    auto requests = relay->requests("diag");
    ASSERT_EQ(requests.size(), 1u);
    auto const& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/diag"); // the base's trailing "/" is not doubled
    std::map<std::string, std::string> headers(req.headers.begin(), req.headers.end());
    EXPECT_EQ(headers["Authorization"], "Bearer " + relay->token());
    EXPECT_EQ(headers["Content-Type"], "application/json");
    auto body = json::parse(req.body);
    std::vector<std::string> keys;
    for (auto const& [k, v] : body.items())
        keys.push_back(k);
    // The body's keys are exactly these seven, in this order.
    EXPECT_EQ(keys, (std::vector<std::string> { "appVersion", "events", "kind", "platform", "platformInfo", "report", "status" }));
    EXPECT_EQ(body["kind"], "report");
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["events"].size(), 599u);
    EXPECT_EQ(body["events"].back()["i"], 649);
    EXPECT_EQ(body["report"]["note"], "token relay: [redacted]");
    EXPECT_EQ(req.body.find(relay->token()), std::string::npos);

    // The upload writes its own record to diag.jsonl, holding the HTTP code, the event count and
    // the outcome.
    state->diag->flush();
    auto lines = test_support::read_lines(dir / "diag.jsonl");
    bool recorded = false;
    for (auto const& line : lines) {
        auto v = json::parse(line, nullptr, false);
        if (v.is_object() && v.value("kind", "") == "upload") {
            recorded = true;
            EXPECT_EQ(v["code"], 200);
            EXPECT_EQ(v["events"], 599);
            EXPECT_EQ(v["ok"], true);
        }
    }
    EXPECT_TRUE(recorded);
}

TEST_F(DiagnosticsUpload, FailuresSayWhy)
{
    enable_diag();
    std::string long_text(300, 'x');
    struct Case {
        char const* name;
        fake_relay::DiagReply reply;
        std::string error;
    };
    // A JSON error's "message" is shown after "server <code>: ". A plain-text body is cut to 160
    // characters. A 200 whose body is not JSON is a bad server response.
    for (auto const& c : std::vector<Case> {
             { "500 with a message", { .status = 500, .body = R"({"message":"disk full"})" }, "server 500: disk full" },
             { "503 with plain text", { .status = 503, .body = long_text }, "server 503: " + long_text.substr(0, 160) },
             { "200 that is not JSON", { .status = 200, .body = "<html>" }, "bad server response: " },
             { "401 with the relay's refusal", { .status = 401, .body = R"({"message":"Missing or wrong access token."})" }, "server 401: Missing or wrong access token." },
         }) {
        SCOPED_TRACE(c.name);
        relay->script_diag({ c.reply });
        auto r = call("diag_upload", { { "report", json::object() } });
        ASSERT_FALSE(r);
        // Only the expected prefix is compared, since a bad response goes on with the parser's own
        // words.
        EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
    }
}

TEST_F(DiagnosticsUpload, RefusedAndSlowServersFailAsUploadFailures)
{
    enable_diag();
    // A port that refuses connections fails the upload with "upload failed: ".
    auto refusing = fake_relay::RefusingPort::create().value();
    state->config.proxy_base = refusing.base_url();
    auto r = call("diag_upload", { { "report", json::object() } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, 15), "upload failed: ");

    http::Client::Options quick;
    // A 300 ms total timeout against a 3000 ms server delay makes the request time out.
    quick.total_timeout = 300ms;
    state->http = http::Client::create(quick).value();
    state->config.proxy_base = relay->base_url();
    relay->script_diag({ fake_relay::DiagReply { .delay_ms = 3000 } });
    r = call("diag_upload", { { "report", json::object() } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, 15), "upload failed: ");

    // The headers came, the body stopped half way: a time-out, not a bad reply.
    relay->script_diag({ fake_relay::DiagReply { .stall_body = true } });
    r = call("diag_upload", { { "report", json::object() } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, 15), "upload failed: ");
    EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

TEST_F(DiagnosticsUpload, AReplyNestedTooDeeplyIsRefusedUnparsed)
{
    enable_diag();
    // The body is balanced but 100000 levels deep; it is refused as a bad server response that
    // names the depth, rather than being parsed.
    relay->script_diag({ fake_relay::DiagReply { .body = std::string(100000, '[') + std::string(100000, ']') } });
    auto r = call("diag_upload", { { "report", json::object() } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, 21), "bad server response: ");
    EXPECT_NE(r.error().message.find("levels deep"), std::string::npos) << r.error().message;
}

TEST_F(DiagnosticsUpload, NothingIsSentWithoutDiagnosticsOrServer)
{
    // Without the recorder started, the upload is refused before any server is considered.
    auto off = call("diag_upload", { { "report", json::object() } });
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message, "diagnostics are off in this build");
    enable_diag();
    // With diagnostics on but no proxy base, the upload is refused as having no server.
    state->config.proxy_base.reset();
    auto none = call("diag_upload", { { "report", json::object() } });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no server configured for this build");
    // Neither refusal sent a request to the relay.
    EXPECT_TRUE(relay->requests("diag").empty());
}

}
