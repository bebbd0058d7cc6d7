// The command dispatcher through the headless shell's bridge: the table, exact names, argument errors on
// both the synchronous and the asynchronous road, and the commands the dispatcher carries out itself.
#include "core_app_fixture.hpp"
#include "base/version.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <future>
#include <set>

using namespace core_test;
using ::testing::HasSubstr;

namespace {

// Checks the command table against two fixed lists, then sends commands through the headless
// shell's invoke path and checks their replies and side effects. The Dispatcher fixture runs the
// base setup, starts the app with start_plain, and offers call(), which sends a command as if from
// the answer page and waits for its result. The tests cover exact name matching, argument errors
// and their message format, the field order of record replies, diagnostics prefs on and off disk,
// and the activation policy around the diagnostics window. The record-order test calls
// commands::dispatch directly and takes the reply as ordered_json, without going through
// invoke_wait.
class Dispatcher : public CoreApp {
protected:
    void SetUp() override
    {
        CoreApp::SetUp();
        start_plain();
    }

    // Arguments default to an empty object, which is what a command without parameters gets. The
    // call waits at most ten seconds for a reply.
    util::Result<json> call(std::string const& name, json args = json::object()) { return app.invoke_wait("answer", name, std::move(args), 10s); }
};

// The list is kept in table order, because the table test compares whole vectors. A new command
// needs an entry at the same position it has in commands::table().
std::vector<std::string> const k_all_commands {
    "get_status", "get_health", "get_metrics", "get_config", "get_settings", "set_settings", "get_permissions", "request_permissions",
    "ax_trusted", "open_accessibility_settings", "onboarding_pending", "diag_open", "diag_close", "diag_status", "diag_prefs", "diag_tail",
    "diag_probe", "diag_reveal", "diag_export", "diag_upload", "ask_manual", "start_listening", "stop_listening", "start_fixture",
    "prompt_session", "confirm_session_start", "confirm_session_stop", "cancel_session_prompt", "reveal_session", "recovered_shown", "new_chat", "get_legends",
    "set_legend", "append_legend", "pick_legend_source", "import_legend_file", "import_legend_folder", "hide_all", "hide_wisp",
    "trigger_wisp", "wisp_resize", "toggle_answer", "set_answer_interactive", "overlay_info", "answer_bounds", "get_caret",
};

// Only membership matters here. Each listed name must have Kind::Async, and each name not listed
// must not.
std::set<std::string> const k_async {
    "get_permissions", "request_permissions", "diag_tail", "diag_probe", "diag_reveal", "diag_export", "diag_upload", "ask_manual",
    "start_listening", "stop_listening", "start_fixture", "confirm_session_start", "confirm_session_stop", "reveal_session", "pick_legend_source",
    "import_legend_file", "import_legend_folder", "get_caret",
};

}

TEST(CommandTable, HoldsEveryCommandOnceWithItsKind)
{
    std::vector<std::string> names;
    for (auto const& c : commands::table()) {
        names.emplace_back(c.name);
        // The check runs both ways: an async kind without an entry here fails, and so does an
        // entry here whose kind is not async.
        EXPECT_EQ(c.kind == commands::Kind::Async, k_async.contains(std::string(c.name))) << c.name;
        // Only built commands are checked for handlers, since an unbuilt entry may have none. For
        // a built command, an Async kind must go with an async or ordered_async handler.
        if (c.built()) {
            EXPECT_EQ(c.kind == commands::Kind::Async, c.async != nullptr || c.ordered_async != nullptr) << c.name;
        }
    }
    // Comparing whole vectors catches a missing, extra, duplicated or reordered name.
    EXPECT_EQ(names, k_all_commands);
}

TEST_F(Dispatcher, EveryBuiltCommandIsAnsweredAndEveryOtherNameIsUnknown)
{
    // Commands that change windows or need outside programs are left to their own tests.
    std::set<std::string> const skip { "start_listening", "stop_listening", "start_fixture", "diag_open", "toggle_answer", "set_answer_interactive",
        "ask_manual", "confirm_session_start", "confirm_session_stop", "reveal_session", "import_legend_file", "import_legend_folder",
        // These two rightly refuse a made-up path and an upload with diagnostics off; their own tests cover them.
        "diag_reveal", "diag_upload" };
    for (auto const& c : commands::table()) {
        std::string name(c.name);
        if (skip.contains(name))
            continue;
        // Arguments of the right type for each parameter.
        json args = json::object();
        // Each parameter gets a value of its declared type. A String gets "x", a Bool false, an
        // Unsigned 1, a Number 1.5 and an Any null.
        for (auto const& p : c.params) {
            std::string key(p.key);
            switch (p.type) {
            case commands::Type::String: args[key] = "x"; break;
            case commands::Type::Bool: args[key] = false; break;
            case commands::Type::Unsigned: args[key] = 1; break;
            case commands::Type::Number: args[key] = 1.5; break;
            case commands::Type::Any: args[key] = nullptr; break;
            }
        }
        auto reply = call(name, args);
        // Built commands must succeed with these values. Unbuilt ones must give the same not-found
        // message as a name that is not in the table.
        if (c.built())
            EXPECT_TRUE(reply) << name << ": " << (reply ? "" : reply.error().message);
        else
            EXPECT_EQ(reply.error().message, "command " + name + " not found");
    }
    // Matching is exact, with no case folding, trimming or separator mapping. The empty name
    // yields "command  not found", with two spaces.
    for (std::string name : { "Get_Status", "GET_STATUS", "get_status ", " get_status", "get-status", "getstatus", "" }) {
        auto reply = call(name);
        ASSERT_FALSE(reply) << "'" << name << "'";
        EXPECT_EQ(reply.error().message, "command " + name + " not found");
    }
}

TEST_F(Dispatcher, ArgumentErrorsNameTheKeyAndTheCommandAndChangeNothing)
{
    struct Case {
        std::string name;
        json args;
        std::string error; // empty: the call succeeds
    };
    // The first case of each kind pins the full format "invalid args `key` for command `name`:
    // cause"; the others check only the cause. The cases show that array args count as a missing
    // key and key lookup is case-sensitive. A null for a required bool or string counts as
    // missing, and an integer is not taken as a bool. A null patch and extra keys are accepted,
    // and get_status ignores any args, even null.
    std::vector<Case> cases {
        { "set_settings", json::object(), "invalid args `patch` for command `set_settings`: command set_settings missing required key patch" },
        { "set_settings", json::array(), "command set_settings missing required key patch" },
        { "set_settings", { { "patch", nullptr } }, "" },
        { "set_settings", { { "patch", { { "scale", 1.25 } } }, { "extra", 1 } }, "" },
        { "diag_prefs", { { "Patch", json::object() } }, "command diag_prefs missing required key patch" },
        { "set_answer_interactive", { { "active", "yes" } }, "invalid args `active` for command `set_answer_interactive`: invalid type: string \"yes\", expected a boolean" },
        { "set_answer_interactive", { { "active", nullptr } }, "command set_answer_interactive missing required key active" },
        { "set_answer_interactive", { { "active", 1 } }, "invalid type: integer `1`, expected a boolean" },
        { "start_listening", json::object(), "invalid args `mode` for command `start_listening`: command start_listening missing required key mode" },
        { "start_listening", { { "mode", 5 } }, "invalid type: integer `5`, expected a string" },
        { "start_listening", { { "mode", nullptr } }, "missing required key mode" },
        { "get_status", { { "anything", { 1, 2 } } }, "" },
        { "get_status", nullptr, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args.dump());
        // The settings are taken before each case, so a failing case can be shown to leave them
        // untouched.
        auto before = state->settings.get();
        auto reply = call(c.name, c.args);
        // Successful cases are not checked for "no change", because the set_settings case with
        // scale 1.25 is meant to apply.
        if (c.error.empty()) {
            EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_THAT(reply.error().message, HasSubstr(c.error));
        EXPECT_EQ(state->settings.get(), before);
        // No case here succeeds in setting the answer window interactive, so it must still be
        // false after every failure.
        EXPECT_EQ(state->overlays->interactive.load(), false);
    }
    // The single patch with a real field stuck, even though it came with the unknown key "extra".
    EXPECT_EQ(state->settings.get().scale, 1.25);
    // Every start_listening case failed, so listening never began.
    EXPECT_FALSE(state->listening.load());
}

TEST_F(Dispatcher, TheCoreAnswersStatusHealthAndMetrics)
{
    state->reconnects = 4;
    // After one beat, "stt" is expected as the first worker in the health reply.
    state->health->beat("stt");
    auto status = call("get_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["audio"], "idle");
    auto health = call("get_health");
    ASSERT_TRUE(health);
    EXPECT_EQ((*health)["reconnects"], 4);
    EXPECT_EQ((*health)["workers"][0]["name"], "stt");
    EXPECT_EQ((*health)["sttMode"], "mock");
    EXPECT_TRUE((*health)["rssMb"].is_number_unsigned());
    auto metrics = call("get_metrics");
    ASSERT_TRUE(metrics);
    // No request has been made in this test, so the counter is still zero.
    EXPECT_EQ((*metrics)["requests"], 0);
}

TEST_F(Dispatcher, RecordRepliesKeepTheirDeclaredFieldOrder)
{
    // Keys are walked in the record's own iteration order, which is the order the reply was built
    // in.
    auto keys_of = [](util::ordered_json const& record) {
        std::vector<std::string> keys;
        for (auto it = record.begin(); it != record.end(); ++it)
            keys.push_back(it.key());
        return keys;
    };
    // Every command of the table whose reply is a record with a fixed field order.
    std::vector<std::pair<std::string, std::vector<std::string>>> const cases {
        { "get_status", keys_of(state->status_snapshot().to_json()) },
        { "get_health", keys_of(state->health->snapshot(*state).to_ordered_json()) },
        { "get_metrics", keys_of(state->metrics_snapshot().to_json()) },
        { "get_caret",
            { "ok", "reason", "marker", "x", "y", "width", "height", "fontSize", "app", "bundleId", "role", "profile", "language",
                "contextBefore", "contextAfter", "caretLoc", "textLen", "windowTitle", "trusted", "focusedAppPid", "focusedAppError",
                "frontmostBundle", "debugAttrs" } },
    };
    for (auto const& [name, wanted] : cases) {
        SCOPED_TRACE(name);
        // The reply as the bridge hands it on, before any re-sorting could happen.
        std::promise<util::Result<util::ordered_json>> replied;
        // The reply comes through this callback, possibly later and on another thread. The promise
        // hands it to the test thread, which then waits on the future.
        shell::Invoke invoke("answer", name, json::object(), [&](util::Result<util::ordered_json> r) { replied.set_value(std::move(r)); });
        // dispatch returns true when it has taken the command; the result itself only arrives
        // through the callback.
        ASSERT_TRUE(commands::dispatch(app, state, invoke));
        auto future = replied.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        auto reply = future.get();
        ASSERT_TRUE(reply);
        EXPECT_EQ(keys_of(*reply), wanted);
        // This guards the test itself: a list that happened to be sorted could not tell declared
        // order from alphabetical order.
        EXPECT_FALSE(std::is_sorted(wanted.begin(), wanted.end()));
    }
}

TEST_F(Dispatcher, DiagnosticsStatusAndPrefsWhileOff)
{
    auto status = call("diag_status");
    ASSERT_TRUE(status);
    // With diagnostics off, the reply has enabled false, a null path and all counters at zero. The
    // platform is taken from the same diag::platform_info the dispatcher reports.
    EXPECT_EQ(*status,
        (json { { "build", "normal" }, { "bytes", 0 }, { "dropped", 0 }, { "enabled", false }, { "events", 0 }, { "keys", false }, { "path", nullptr },
            { "paused", false }, { "platform", diag::platform_info()["os"] } }));
    auto prefs = call("diag_prefs", { { "patch", { { "keys", true }, { "paused", true } } } });
    ASSERT_TRUE(prefs);
    // A patch while diagnostics are off changes nothing and returns the plain status.
    EXPECT_EQ(*prefs, *status);
    EXPECT_FALSE(fs::exists(dir / "diag.json"));
}

TEST_F(Dispatcher, DiagnosticsPrefsWhileOn)
{
    // The environment variable is set only for the scope of this test, then diagnostics are
    // started in the test directory.
    test_support::ScopedEnv on("LUMENFOLD_DIAG", "1");
    ASSERT_TRUE(state->diag->start(dir.path(), version::k_text));
    // The diagnostics window tells a recording run from one without diagnostics by this flag alone.
    auto status = call("diag_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["enabled"], true);
    // The log is flushed first so that a prefs record just written is on disk before the lines are
    // counted.
    auto prefs_lines = [&] {
        state->diag->flush();
        std::size_t n = 0;
        for (auto const& l : test_support::read_lines(dir / "diag.jsonl"))
            n += json::parse(l)["kind"] == "prefs";
        return n;
    };

    auto paused = call("diag_prefs", { { "patch", { { "paused", true } } } });
    ASSERT_TRUE(paused);
    EXPECT_EQ((*paused)["paused"], true);
    EXPECT_EQ(test_support::read_text(dir / "diag.json"), "{\n  \"keys\": false,\n  \"paused\": true\n}");
    // The prefs file is written at once, but no prefs record is logged while paused.
    EXPECT_EQ(prefs_lines(), 0u);

    // The non-bool "yes" for keys is ignored while the pause is lifted in the same patch. Resuming
    // logs the first prefs record.
    auto resumed = call("diag_prefs", { { "patch", { { "paused", false }, { "keys", "yes" } } } });
    ASSERT_TRUE(resumed);
    EXPECT_EQ((*resumed)["keys"], false);
    EXPECT_EQ(prefs_lines(), 1u);

    auto keys = call("diag_prefs", { { "patch", { { "keys", true } } } });
    EXPECT_EQ((*keys)["keys"], true);
    EXPECT_EQ(test_support::read_text(dir / "diag.json"), "{\n  \"keys\": true,\n  \"paused\": false\n}");
    // The prefs file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(dir / "diag.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Not an object: nothing changes, nothing is written.
    ASSERT_TRUE(call("diag_prefs", { { "patch", "paused" } }));
    // The count of two comes from the keys change above. The string patch added no record.
    EXPECT_EQ(prefs_lines(), 2u);
}

TEST_F(Dispatcher, DiagCloseRestoresTheBackgroundApplication)
{
    ASSERT_TRUE(call("diag_open"));
    ASSERT_TRUE(app.window("diag"));
    // Opening the diagnostics window makes the app a regular one; closing it must return it to
    // accessory.
    EXPECT_EQ(fakes.activation->activation_policy(), platform::ActivationPolicy::Regular);
    ASSERT_TRUE(call("diag_close"));
    EXPECT_FALSE(app.window("diag"));
    EXPECT_EQ(fakes.activation->activation_policy(), platform::ActivationPolicy::Accessory);
    // Already closed: still null, still accessory.
    auto again = call("diag_close");
    ASSERT_TRUE(again);
    // A second close still succeeds and returns null instead of an error.
    EXPECT_EQ(*again, nullptr);
}
