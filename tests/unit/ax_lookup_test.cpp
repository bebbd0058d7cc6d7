// The caret lookup played on the scriptable accessibility scene: every route, fall-through and
// failure reason, the choice of the target application, the pauses, the text around the caret and the
// application profiles. The pauses are recorded instead of slept.
#include "ax/caret.hpp"
#include "ax/lookup.hpp"
#include "ax/profiles.hpp"
#include "platform/fake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The lookup is given this as its own process id; the route that skips our own windows puts a
// window of pid 4242 in front.
constexpr std::int32_t k_self = 4242;

// A VS Code window in front whose focused editor has its caret at UTF-16 location 5.
json base_scene()
{
    // range [5, 0] gives the caret location 5 and bounds [100, 200, 2, 16] give x, y, width and
    // height; the first route case expects exactly these values. The element's text is ten ASCII
    // digits, so UTF-16 units and characters agree.
    return json::parse(R"j({
        "trusted": true,
        "frontmostBundle": "com.microsoft.VSCode",
        "focusedApp": 42,
        "windows": [ { "pid": 42, "layer": 0 } ],
        "apps": { "42": { "id": "com.microsoft.VSCode", "name": "Code", "focused": "edit" } },
        "focused": "edit",
        "elements": {
            "edit": { "role": "AXTextArea", "range": [5, 0], "bounds": [100, 200, 2, 16], "font": 14,
                      "text": "0123456789", "window": "main.ts", "attrs": ["AXRole", "AXValue"], "parent": "group" },
            "group": { "role": "AXGroup", "children": ["edit"] }
        }
    })j");
}

// What one lookup gave: the snapshot, its JSON form, the pauses it asked for in milliseconds, and
// the accessibility calls the fake recorded.
struct Outcome {
    ax::CaretSnapshot snapshot;
    json serialized;
    std::vector<long> pauses;
    std::vector<std::string> calls;
};

// The fake and last_pid live as long as one test. A test that calls run several times therefore
// carries the last application over from one lookup to the next, and the pause tests rely on that.
class Lookup : public ::testing::Test {
protected:
    // Each run installs the scene and clears the call log, so calls holds only this lookup's
    // requests. Pauses are recorded through the hook instead of slept.
    Outcome run(json const& scene, bool with_text = false, std::optional<std::string> forced = std::nullopt)
    {
        fake.set_scene(scene);
        fake.clear_calls();
        Outcome r;
        ax::LookupHooks hooks;
        hooks.pause = [&](std::chrono::milliseconds d) { r.pauses.push_back(long(d.count())); };
        hooks.forced_pid = std::move(forced);
        hooks.self_pid = k_self;
        hooks.last_pid = &last_pid;
        hooks.search_time = search_time;
        r.snapshot = ax::caret_snapshot_inner(fake, with_text, hooks);
        // Converted to JSON so the cases can compare fields by their serialized names.
        r.serialized = json(ax::to_json(r.snapshot));
        r.calls = fake.calls();
        return r;
    }

    platform::FakeAccessibility fake;
    // The lookup reads and updates this through hooks.last_pid; it is what decides whether the
    // preparing pause is paid.
    std::atomic<std::int32_t> last_pid { 0 };
    // Tests of the search's counts lift its time limit, so that a loaded machine cannot decide them.
    std::chrono::milliseconds search_time { ax::k_search_time };
};

// merge_patch merges objects key by key, deletes a key whose patch value is null, and replaces
// arrays whole. For example, {"elements":{"edit":{"range":null}}} removes only edit's range.
json patched(json patch)
{
    json scene = base_scene();
    scene.merge_patch(patch);
    return scene;
}

// Each case: a change to the base scene and the serialized fields it must give.
struct RouteCase {
    char const* name;
    char const* patch;
    char const* expect;
};

// Each case checks only the keys it names, and any other field may hold anything. In the font
// cases, 5 and 80 fall back to 13 while 5.5 and 79 are kept. In the text-marker case, x and y keep
// the raw values while the marker text shows 10,21 3x18. In the case of a caret without height,
// the expected height is 1.45 times the fallback font size of 13.
RouteCase const k_routes[] = {
    { "selected range with bounds", "{}",
        R"j({"ok": true, "reason": null, "marker": null, "x": 100.0, "y": 200.0, "width": 2.0, "height": 16.0, "fontSize": 14.0,
            "app": "Code", "bundleId": "com.microsoft.VSCode", "role": "AXTextArea", "language": "typescript", "caretLoc": 5,
            "windowTitle": "main.ts", "focusedAppPid": 42, "focusedAppError": 0, "trusted": true,
            "frontmostBundle": "com.microsoft.VSCode", "debugAttrs": ["AXRole", "AXValue"], "contextBefore": "", "textLen": 0})j" },
    { "no permission", R"j({"trusted": false})j",
        R"j({"ok": false, "reason": "no accessibility bus (at-spi2-core)", "trusted": false, "frontmostBundle": "com.microsoft.VSCode",
            "app": "", "profile": null, "focusedAppPid": 0})j" },
    { "no system-wide element", R"j({"systemWide": false})j", R"j({"ok": false, "reason": "AX system element unavailable", "trusted": true})j" },
    { "no focused element anywhere", R"j({"focused": null, "apps": {"42": {"focused": null}}})j",
        R"j({"ok": false, "reason": "no focused accessibility element", "app": "Code", "bundleId": "com.microsoft.VSCode",
            "language": "typescript", "fontSize": 13.0, "focusedAppPid": 42, "focusedAppError": 0})j" },
    { "first-route rectangle of no size: no second route", R"j({"elements": {"edit": {"bounds": [100, 200, 0, 0]}}})j",
        R"j({"ok": false, "reason": "caret bounds unavailable (parameterized bounds unsupported)", "marker": null, "x": 0.0})j" },
    { "bounds request fails without a marker range", R"j({"elements": {"edit": {"bounds": null}}})j",
        R"j({"ok": false, "reason": "caret bounds unavailable (parameterized bounds unsupported)", "marker": "no-range", "caretLoc": 5})j" },
    { "text-marker route", R"j({"elements": {"edit": {"range": null, "bounds": null, "markerRange": true,
            "markerBounds": {"error": 0, "rect": [10.4, 20.6, 2.5, 18]}}}})j",
        R"j({"ok": true, "reason": null, "marker": "ok 10,21 3x18", "x": 10.4, "y": 20.6, "height": 18.0, "caretLoc": 0})j" },
    { "text-marker route without a rectangle, then an ancestor's", R"j({"elements": {"edit": {"bounds": null, "markerRange": true,
            "markerBounds": {"error": 0}}, "group": {"markerRange": true, "markerBounds": {"rect": [300, 400, 3, 17]}}}})j",
        R"j({"ok": true, "marker": "ok ancestor 3x17", "x": 300.0, "y": 400.0, "height": 17.0})j" },
    { "text-marker error code, no ancestor with one", R"j({"elements": {"edit": {"bounds": null, "markerRange": true,
            "markerBounds": {"error": -25212}}}})j",
        R"j({"ok": false, "marker": "err -25212", "reason": "caret bounds unavailable (parameterized bounds unsupported)"})j" },
    { "no range at all", R"j({"elements": {"edit": {"range": null}}})j",
        R"j({"ok": false, "reason": "focused element has no caret range", "marker": "no-range", "role": "AXTextArea"})j" },
    { "a rectangle at the origin without height is no caret", R"j({"elements": {"edit": {"bounds": [0, 0, 3, 0]}}})j",
        R"j({"ok": false, "reason": "caret bounds unavailable (parameterized bounds unsupported)"})j" },
    { "a caret without height gets the font's line height", R"j({"elements": {"edit": {"bounds": [100, 200, 2, 0], "font": null}}})j",
        R"j({"ok": true, "height": 18.849999999999998, "fontSize": 13.0})j" },
    { "font size 5 is not taken", R"j({"elements": {"edit": {"font": 5}}})j", R"j({"fontSize": 13.0})j" },
    { "font size 80 is not taken", R"j({"elements": {"edit": {"font": 80}}})j", R"j({"fontSize": 13.0})j" },
    { "font size 5.5 is taken", R"j({"elements": {"edit": {"font": 5.5}}})j", R"j({"fontSize": 5.5})j" },
    { "font size 79 is taken", R"j({"elements": {"edit": {"font": 79}}})j", R"j({"fontSize": 79.0})j" },
    { "Chrome's default font size", R"j({"apps": {"42": {"id": "com.google.Chrome", "name": "Google Chrome"}},
            "elements": {"edit": {"font": null}}})j",
        R"j({"fontSize": 14.0, "language": "javascript", "profile": {"key": "chrome", "name": "Chrome",
            "fontFamily": "Menlo, monospace", "language": "javascript"}})j" },
    { "an empty identifier takes both names from the second source", R"j({"apps": {"42": {"id": "", "name": "Localized",
            "fallback": {"id": "org.example.Editor", "name": "Editor"}}}})j",
        R"j({"bundleId": "org.example.Editor", "app": "Editor", "profile": {"key": "generic", "name": "Editor",
            "fontFamily": "Menlo, monospace", "language": "typescript"}})j" },
    { "no running application with the id", R"j({"apps": {"42": null}, "elements": {"edit": {"font": null}}})j",
        R"j({"bundleId": "", "app": "", "profile": {"key": "generic", "name": "Generic", "fontFamily": "Menlo, monospace",
            "language": "typescript"}, "fontSize": 13.0, "ok": true})j" },
    { "our own windows in front are skipped", R"j({"windows": [{"pid": 4242, "layer": 0}, {"pid": 77, "layer": 25},
            {"pid": 77, "layer": 0}], "apps": {"77": {"id": "org.other", "name": "Other", "focused": "edit"}}})j",
        R"j({"focusedAppPid": 77, "focusedAppError": 0, "bundleId": "org.other"})j" },
    { "no window: the system's focused application", R"j({"windows": [], "focusedApp": 42})j",
        R"j({"focusedAppPid": 42, "focusedAppError": 0, "ok": true})j" },
    { "unreadable focused application, no window: the frontmost one", R"j({"windows": [], "focusedApp": 42,
            "focusedAppError": -25204, "frontmostPid": 42})j",
        R"j({"focusedAppPid": 42, "focusedAppError": 0, "ok": true})j" },
    { "unreadable focused application and nothing else", R"j({"windows": [], "focusedAppError": -25204})j",
        R"j({"focusedAppPid": 0, "focusedAppError": -25204, "app": "", "profile": null, "ok": true})j" },
    { "no focused application and nothing else", R"j({"windows": [], "focusedApp": null})j",
        R"j({"focusedAppPid": 0, "focusedAppError": -999, "ok": true})j" },
    { "an application element that cannot be made falls back to the focused one", R"j({"windows": [{"pid": 77, "layer": 0}],
            "apps": {"77": {"element": false}}})j",
        R"j({"focusedAppPid": 42, "focusedAppError": 0, "bundleId": "com.microsoft.VSCode"})j" },
    { "descendant search finds the text element below a group", R"j({"focused": "group", "apps": {"42": {"focused": "group"}}})j",
        R"j({"ok": true, "role": "AXTextArea", "x": 100.0})j" },
    { "the application's focus when the system's has no range", R"j({"focused": "label", "apps": {"42": {"focused": "edit"}},
            "elements": {"label": {"role": "AXStaticText"}}})j",
        R"j({"ok": true, "role": "AXTextArea"})j" },
    { "a focused child with a range replaces the focused element", R"j({"focused": "web", "apps": {"42": {"focused": "web"}},
            "elements": {"web": {"role": "AXWebArea", "focused": "edit"}}})j",
        R"j({"ok": true, "role": "AXTextArea"})j" },
};

class Routes : public Lookup, public ::testing::WithParamInterface<RouteCase> { };

// A key the snapshot lacks is read as null, so an expected null matches either a null value or a
// missing field.
TEST_P(Routes, GiveTheExpectedSnapshot)
{
    auto const& c = GetParam();
    Outcome r = run(patched(json::parse(c.patch)));
    json expect = json::parse(c.expect);
    for (auto const& [key, value] : expect.items())
        EXPECT_EQ(r.serialized[key], value) << c.name << ": " << key << " in " << r.serialized.dump();
}

// One test per entry of k_routes, each run on a fresh fixture.
INSTANTIATE_TEST_SUITE_P(Ax, Routes, ::testing::ValuesIn(k_routes));

// With trusted false the fake must record no accessibility call at all, and no pause may be asked
// for.
TEST_F(Lookup, WithoutPermissionNothingButTheFrontBundleIsAsked)
{
    Outcome r = run(patched(json::parse(R"j({"trusted": false})j")));
    EXPECT_THAT(r.calls, IsEmpty());
    EXPECT_THAT(r.pauses, IsEmpty());
}

// The chain g0 to g10 puts eleven groups above edit, and the lookup fails. With g0 removed and g1
// as the focus, ten groups remain and it succeeds.
TEST_F(Lookup, TheDescendantSearchStopsAtItsDepth)
{
    search_time = std::chrono::minutes(5);
    // Eleven levels of groups above the text element: one too many.
    json scene = base_scene();
    scene["focused"] = "g0";
    scene["apps"]["42"]["focused"] = "g0";
    for (int i = 0; i < 11; ++i)
        scene["elements"]["g" + std::to_string(i)] = { { "role", "AXGroup" }, { "children", { i == 10 ? "edit" : "g" + std::to_string(i + 1) } } };
    Outcome r = run(scene);
    EXPECT_EQ(r.serialized["reason"], "focused element has no caret range");
    scene["elements"].erase("g0");
    scene["focused"] = "g1";
    scene["apps"]["42"]["focused"] = "g1";
    EXPECT_TRUE(run(scene).snapshot.ok);
}

TEST_F(Lookup, TheDescendantSearchSharesOneBudget)
{
    search_time = std::chrono::minutes(5);
    // Groups of 200 empty children each before the text element: every visited child counts, at all
    // levels, so three groups (603 children) leave room for it and four (804) do not.
    auto scene_with = [](int groups) {
        json scene = base_scene();
        scene["focused"] = "wide";
        scene["apps"]["42"]["focused"] = "wide";
        scene["elements"]["leaf"] = { { "role", "AXStaticText" } };
        scene["elements"]["mid"] = { { "role", "AXGroup" }, { "children", std::vector<std::string>(200, "leaf") } };
        // The same mid element is listed once per group, with edit last, so edit is reached only
        // after every child of every group has been visited.
        std::vector<std::string> kids(std::size_t(groups), "mid");
        kids.push_back("edit");
        scene["elements"]["wide"] = { { "role", "AXGroup" }, { "children", kids } };
        return scene;
    };
    EXPECT_TRUE(run(scene_with(3)).snapshot.ok);
    EXPECT_EQ(run(scene_with(4)).serialized["reason"], "focused element has no caret range");
}

// The list is given as contents instead of children. With 199 leaves in front, edit is the 200th
// entry and is found. One more leaf moves it to 201st, where it is past the limit.
TEST_F(Lookup, OnlyTheFirst200ChildrenOfEachListAreSearched)
{
    search_time = std::chrono::minutes(5);
    json scene = base_scene();
    scene["focused"] = "wide";
    scene["apps"]["42"]["focused"] = "wide";
    scene["elements"]["leaf"] = { { "role", "AXStaticText" } };
    std::vector<std::string> kids(199, "leaf");
    kids.push_back("edit");
    scene["elements"]["wide"] = { { "role", "AXGroup" }, { "contents", kids } };
    EXPECT_TRUE(run(scene).snapshot.ok);
    kids.insert(kids.begin(), "leaf");
    scene["elements"]["wide"]["contents"] = kids;
    EXPECT_EQ(run(scene).serialized["reason"], "focused element has no caret range");
}

TEST_F(Lookup, TheTextAroundTheCaretCountsCharacters)
{
    // With the caret at 5 in 0123456789, the text before it is 01234 and the text after it is
    // 56789. full_text stays in the snapshot but is left out of the JSON.
    Outcome r = run(base_scene(), true);
    EXPECT_EQ(r.serialized["contextBefore"], "01234");
    EXPECT_EQ(r.serialized["contextAfter"], "56789");
    EXPECT_EQ(r.serialized["caretLoc"], 5);
    EXPECT_EQ(r.serialized["textLen"], 10);
    EXPECT_EQ(r.snapshot.full_text, "0123456789");
    EXPECT_FALSE(r.serialized.contains("fullText"));

    // A character above U+FFFF is two UTF-16 units: location 5 is character 4.
    json scene = base_scene();
    // The text is a, a four-byte emoji, then eight letters: ten characters. In UTF-16, a is unit
    // 0, the emoji is units 1 and 2, b is 3 and c is 4. Location 5 therefore falls after four
    // characters: a, emoji, b and c.
    scene["elements"]["edit"]["text"] = "a\xF0\x9F\x98\x80" "bcdefghi";
    r = run(scene, true);
    EXPECT_EQ(r.serialized["caretLoc"], 4);
    EXPECT_EQ(r.serialized["contextBefore"], "a\xF0\x9F\x98\x80" "bc");
    EXPECT_EQ(r.serialized["textLen"], 10);
}

TEST_F(Lookup, TheContextsAreCutTo1800And400Characters)
{
    json scene = base_scene();
    // The fake reports ranges in characters here, so location 2000 is the 2000th character and no
    // UTF-16 conversion changes it.
    scene["units"] = "characters";
    scene["elements"]["edit"]["text"] = std::string(2000, 'b') + std::string(1000, 'a');
    scene["elements"]["edit"]["range"] = { 2000, 0 };
    Outcome r = run(scene, true);
    // The before context keeps the last 1800 of the 2000 b's and the after context keeps the first
    // 400 of the 1000 a's. caret_loc and text_len still count the whole text.
    EXPECT_EQ(r.snapshot.context_before, std::string(1800, 'b'));
    EXPECT_EQ(r.snapshot.context_after, std::string(400, 'a'));
    EXPECT_EQ(r.snapshot.caret_loc, 2000u);
    EXPECT_EQ(r.snapshot.text_len, 3000u);
}

TEST_F(Lookup, WithoutTextTheLocationStaysInUtf16Units)
{
    json scene = base_scene();
    scene["elements"]["edit"]["text"] = "a\xF0\x9F\x98\x80" "bcdefghi";
    // Without text the lookup cannot map units to characters, so the emoji still counts as two
    // units and the location stays 5.
    Outcome r = run(scene, false);
    EXPECT_EQ(r.serialized["caretLoc"], 5);
    EXPECT_EQ(r.serialized["textLen"], 0);
    EXPECT_EQ(r.serialized["contextBefore"], "");
    EXPECT_FALSE(r.snapshot.full_text);
}

TEST_F(Lookup, APasswordFieldGivesNoText)
{
    json scene = base_scene();
    scene["elements"]["edit"]["protected"] = true;
    Outcome r = run(scene, true);
    EXPECT_TRUE(r.snapshot.ok);
    EXPECT_EQ(r.snapshot.context_before, "");
    EXPECT_EQ(r.snapshot.context_after, "");
    EXPECT_EQ(r.snapshot.text_len, 0u);
    EXPECT_FALSE(r.snapshot.full_text);
    // The element's text is never requested, not merely left out of the result.
    EXPECT_THAT(r.calls, Not(Contains("text edit")));
}

TEST_F(Lookup, AForcedProcessIsBroughtToTheFront)
{
    json scene = base_scene();
    scene["apps"]["77"] = { { "id", "org.forced" }, { "name", "Forced" }, { "focused", "edit" } };
    // With "+77" the window list is not read: application 77 is brought to the front, and the
    // pauses are 150 ms and then the 180 ms preparing pause.
    Outcome r = run(scene, false, "+77");
    EXPECT_EQ(r.serialized["focusedAppPid"], 77);
    EXPECT_EQ(r.serialized["bundleId"], "org.forced");
    EXPECT_THAT(r.calls, Contains("frontmost app:77"));
    EXPECT_THAT(r.calls, Not(Contains("windows")));
    EXPECT_THAT(r.pauses, ElementsAre(150, 180));
}

TEST_F(Lookup, UnusableForcedProcessesAreIgnored)
{
    for (char const* text : { "0", "-3", "42a", " 42", "", "99999999999" }) {
        // last_pid is reset to 42 before each run, so falling back to the window list finds the
        // same application and pays no pause.
        last_pid = 42;
        Outcome r = run(base_scene(), false, std::string(text));
        EXPECT_EQ(r.serialized["focusedAppPid"], 42) << text;
        EXPECT_THAT(r.calls, Contains("windows")) << text;
        EXPECT_THAT(r.pauses, IsEmpty()) << text;
    }
}

TEST_F(Lookup, OnlyAChangeOfApplicationPaysThePreparingPause)
{
    json other = base_scene();
    other["windows"] = { { { "pid", 77 }, { "layer", 0 } } };
    other["apps"]["77"] = { { "id", "org.other" }, { "name", "Other" }, { "focused", "edit" } };
    // The first run starts with last_pid 0 and pays 180 ms. Repeating the same application pays
    // nothing. Switching to 77 pays 180 ms, and switching back to 42 pays it again.
    EXPECT_THAT(run(base_scene()).pauses, ElementsAre(180));
    EXPECT_THAT(run(base_scene()).pauses, IsEmpty());
    EXPECT_THAT(run(other).pauses, ElementsAre(180));
    EXPECT_THAT(run(base_scene()).pauses, ElementsAre(180));
    // This run follows one on the same application and so pays no pause, yet the application
    // element is still enabled.
    EXPECT_THAT(run(base_scene()).calls, Contains("enable app:42:focused"));
}

TEST_F(Lookup, TimeOutsAreSetOnEveryElementItReads)
{
    json scene = base_scene();
    scene["focused"] = "group";
    scene["apps"]["42"]["focused"] = "group";
    // The focus is the group, so the lookup has to search below it. The group gets a 0.8 s
    // time-out, while the system element, the application's focus and edit each get 0.3 s.
    Outcome r = run(scene);
    EXPECT_THAT(r.calls, Contains("timeout system 0.3"));
    EXPECT_THAT(r.calls, Contains("timeout app:42:focused 0.3"));
    EXPECT_THAT(r.calls, Contains("timeout group 0.8"));
    EXPECT_THAT(r.calls, Contains("timeout edit 0.3"));
}

TEST(AxPid, ParsesOnlySignedDecimalDigits)
{
    EXPECT_EQ(ax::parse_forced_pid("+42"), 42);
    EXPECT_EQ(ax::parse_forced_pid("42"), 42);
    // 2147483647 is the largest value of std::int32_t and is accepted; 2147483648 is one past it
    // and is refused.
    EXPECT_EQ(ax::parse_forced_pid("2147483647"), 2147483647);
    // An optional leading plus is the only character allowed besides digits, and the result must
    // be positive. Spaces, letters, a hex prefix, zero and negative values are all refused.
    for (char const* bad : { "", "+", "0", "-1", "4 2", "42a", " 42", "2147483648", "0x10" })
        EXPECT_EQ(ax::parse_forced_pid(bad), std::nullopt) << bad;
}

struct ProfileCase {
    char const* bundle;
    char const* name;
    char const* key;
    char const* profile_name;
};

// The identifier is matched in any case and anywhere in the text, as in COM.JETBRAINS.PYCHARM-CE
// and org.Pycharm.x. com.vscode.chromium gives vscode, so vscode is checked before chrome. The
// application name selects a profile only for VS Code. Google Chrome under org.example stays
// generic, and a generic profile takes the application's name, or Generic when that name is empty.
TEST(AxProfiles, MatchTheIdentifierFirstAndTheNameOnlyForVisualStudioCode)
{
    ProfileCase const cases[] = {
        { "com.microsoft.VSCode", "Code", "vscode", "VS Code" },
        { "org.example", "VISUAL Studio Code - Insiders", "vscode", "VS Code" },
        { "com.jetbrains.intellij", "IntelliJ IDEA", "pycharm", "JetBrains" },
        { "COM.JETBRAINS.PYCHARM-CE", "", "pycharm", "JetBrains" },
        { "org.Pycharm.x", "", "pycharm", "JetBrains" },
        { "com.google.Chrome", "Google Chrome", "chrome", "Chrome" },
        { "org.chromium.Chromium", "Chromium", "chrome", "Chrome" },
        { "com.vscode.chromium", "", "vscode", "VS Code" },
        { "com.apple.Safari", "Safari", "generic", "Safari" },
        { "", "", "generic", "Generic" },
        { "org.example", "Google Chrome", "generic", "Google Chrome" },
    };
    for (auto const& c : cases) {
        auto p = ax::profile_for(c.bundle, c.name);
        EXPECT_EQ(p.key, c.key) << c.bundle << " / " << c.name;
        EXPECT_EQ(p.name, c.profile_name) << c.bundle << " / " << c.name;
    }
    // An IntelliJ identifier falls under the pycharm profile, which brings python and the
    // JetBrains Mono font list; the generic profile's language is typescript.
    auto p = ax::profile_for("com.jetbrains.intellij", "");
    EXPECT_EQ(p.language, "python");
    EXPECT_EQ(p.font_family, "'JetBrains Mono', Menlo, monospace");
    EXPECT_EQ(ax::profile_for("", "").language, "typescript");
}

}
