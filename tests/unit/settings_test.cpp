/*
 * Checks how settings are bounded, patched, loaded, saved and recovered. Clamping fixes the
 * allowed ranges and the accent form, and apply_patch reads camelCase keys from a JSON patch. load
 * reads settings.json from a folder and turns any flaw into the full defaults, while save writes a
 * fixed snake_case layout through a .tmp file. Saver reports runs of refused writes, and
 * load_at_start keeps an unusable file beside the original under a .bad name.
 */
#include "core/settings.hpp"

#include "core_test_support.hpp"

#include <gtest/gtest.h>

#include <limits>

using settings::Settings;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
using util::json;

// The table shows that clamp_scale bounds values to 0.7..1.6 and clamp_opacity to 0.3..1.0, both
// rounding to two decimals (1.234 gives a scale of 1.23). Infinities and NaN give 1.0 for both.
// 1e300 is finite, so it clamps to each upper bound.
TEST(SettingsClamp, ScaleOpacityAccent)
{
    double const inf = std::numeric_limits<double>::infinity();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Num {
        double in, scale, opacity;
    };
    // Each row holds an input, its expected scale and its expected opacity; for example 0.1 sits
    // below both lower bounds, so it gives 0.7 and 0.3.
    Num const nums[] = {
        { 2, 1.6, 1.0 }, { 0.5, 0.7, 0.5 }, { 1.234, 1.23, 1.0 }, { 1, 1.0, 1.0 }, { 0.1, 0.7, 0.3 }, { 1.5, 1.5, 1.0 },
        { 0.855, 0.86, 0.86 }, // a half rounds away from zero (0.855 * 100 is 85.5 in binary)
        { inf, 1.0, 1.0 }, { -inf, 1.0, 1.0 }, { nan, 1.0, 1.0 }, { 1e300, 1.6, 1.0 },
    };
    for (auto const& n : nums) {
        // EXPECT_DOUBLE_EQ allows a few units in the last place, so a rounded 1.23 matches the
        // literal; streaming n.in names the failing row.
        EXPECT_DOUBLE_EQ(settings::clamp_scale(n.in), n.scale) << n.in;
        EXPECT_DOUBLE_EQ(settings::clamp_opacity(n.in), n.opacity) << n.in;
    }
    struct Accent {
        char const* in;
        char const* out;
    };
    // Only '#' followed by exactly six hex digits, in either case, is kept. A three-digit form, a
    // name, a non-hex letter, seven digits, a missing '#' or bytes that are not hex digits all
    // give the default "#7fd1b9".
    Accent const accents[] = {
        { "#ABCDEF", "#ABCDEF" }, { "#a1b2c3", "#a1b2c3" }, { "#abc", "#7fd1b9" }, { "red", "#7fd1b9" },
        { "#abcdeg", "#7fd1b9" }, { "#abcdef0", "#7fd1b9" }, { "abcdef1", "#7fd1b9" }, { "#\xc3\xa9""bcde", "#7fd1b9" },
    };
    for (auto const& a : accents)
        EXPECT_EQ(settings::clamp_accent(a.in), a.out) << a.in;
}

// apply_patch reads only camelCase keys and ignores values of the wrong type, keys it does not
// know and patches that are not objects. In the seventh row, snake_case "wisp_auto" changes
// nothing, and the mistyped wispAuto and thinkMode keep their defaults.
TEST(SettingsPatch, Table)
{
    struct Case {
        char const* patch;
        double scale, opacity;
        char const* accent;
        bool wisp_auto, think_mode;
    };
    Case const cases[] = {
        { R"({"scale": 2})", 1.6, 1.0, "#7fd1b9", true, false },
        { R"({"scale": 0.5})", 0.7, 1.0, "#7fd1b9", true, false },
        { R"({"scale": 1.234})", 1.23, 1.0, "#7fd1b9", true, false },
        { R"({"scale": "1.2"})", 1.0, 1.0, "#7fd1b9", true, false },
        { R"({"opacity": 0.1, "accent": "#FFAA00"})", 1.0, 0.3, "#FFAA00", true, false },
        { R"({"accent": "blue", "wispAuto": false, "thinkMode": true})", 1.0, 1.0, "#7fd1b9", false, true },
        { R"({"wispAuto": 0, "thinkMode": "yes", "wisp_auto": false})", 1.0, 1.0, "#7fd1b9", true, false },
        { "null", 1.0, 1.0, "#7fd1b9", true, false },
        { "[1, 2]", 1.0, 1.0, "#7fd1b9", true, false },
    };
    for (auto const& c : cases) {
        // Each patch starts from fresh defaults, so no row sees another row's changes.
        Settings s = settings::apply_patch(Settings {}, json::parse(c.patch));
        EXPECT_DOUBLE_EQ(s.scale, c.scale) << c.patch;
        EXPECT_DOUBLE_EQ(s.opacity, c.opacity) << c.patch;
        EXPECT_EQ(s.accent, c.accent) << c.patch;
        EXPECT_EQ(s.wisp_auto, c.wisp_auto) << c.patch;
        EXPECT_EQ(s.think_mode, c.think_mode) << c.patch;
    }
}

// load accepts only a text that is a single JSON object with no duplicate keys at any depth,
// finite numbers, the right value types and valid UTF-8. It then clamps the values. Anything else
// gives all of the defaults, never a partly applied file. Unknown keys and trailing white space
// are allowed.
TEST(SettingsLoad, GoodFilesAreClampedAndBadFilesGiveTheDefaults)
{
    Settings defaults;
    Settings clamped_scale;
    clamped_scale.scale = 1.6;
    // Only the keys named in the file change; every other field keeps its default.
    Settings partial;
    partial.opacity = 0.5;
    partial.think_mode = true;
    struct Case {
        char const* name;
        std::string text;
        Settings expected;
    };
    Case const cases[] = {
        { "scale too large plus an unknown key", R"({"scale": 3, "extra": [1, {"a": 1}]})", clamped_scale },
        { "missing keys take defaults", R"({"opacity": 0.5, "think_mode": true})", partial },
        { "integer scale", R"({"scale": 1})", defaults },
        { "scale as text", R"({"scale": "1.2"})", defaults },
        { "null value", R"({"scale": null})", defaults },
        { "two objects", R"({"scale": 1.2}{"scale": 1.3})", defaults },
        { "trailing garbage", R"({"scale": 1.2} x)", defaults },
        { "trailing white space is fine", "{\"scale\": 3}\n\n  ", clamped_scale },
        { "duplicate key", R"({"scale": 1.2, "scale": 1.3})", defaults },
        { "duplicate key inside an unknown object is refused too", R"({"extra": {"a": 1, "a": 2}})", defaults },
        { "truncated", R"({"scale": 1.2, "opac)", defaults },
        { "NaN", R"({"scale": NaN})", defaults },
        { "huge number", R"({"scale": 1e400})", defaults },
        { "array", R"([1.0, 1.0, "#7fd1b9", true, false])", defaults },
        { "invalid UTF-8", "{\"accent\": \"#7fd1b\xff\"}", defaults },
        { "wrong bool type", R"({"wisp_auto": 1})", defaults },
        { "empty", "", defaults },
    };
    for (auto const& c : cases) {
        TempDir dir;
        // Each case gets its own folder, so no case reads a file left by another.
        write_text(dir / "settings.json", c.text);
        EXPECT_EQ(settings::load(dir.path()), c.expected) << c.name;
        // load only reads: a clamped or refused file keeps its exact text.
        EXPECT_EQ(read_text(dir / "settings.json"), c.text) << c.name << ": the file must stay untouched";
    }
    TempDir empty;
    // A folder with no settings.json gives the defaults.
    EXPECT_EQ(settings::load(empty.path()), defaults);
}

// save writes snake_case keys in a fixed order with two-space indent. 0.85 prints as "0.85" and a
// whole number keeps ".0". The settings.json.tmp file used on the way must be gone afterwards.
TEST(SettingsFile, ExactFormatAndRoundTrip)
{
    TempDir dir;
    Settings s;
    s.scale = 0.85;
    s.opacity = 1.0;
    s.accent = "#ABCDEF";
    s.wisp_auto = false;
    s.save(dir.path());
    EXPECT_EQ(read_text(dir / "settings.json"),
        "{\n  \"scale\": 0.85,\n  \"opacity\": 1.0,\n  \"accent\": \"#ABCDEF\",\n  \"wisp_auto\": false,\n  \"think_mode\": false\n}");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
    // Reading back what save wrote gives the same settings.
    EXPECT_EQ(settings::load(dir.path()), s);

    // to_json uses the camelCase keys that apply_patch reads, and its dump lists them
    // alphabetically with no spaces.
    EXPECT_EQ(Settings {}.to_json().dump(), R"({"accent":"#7fd1b9","opacity":1.0,"scale":1.0,"thinkMode":false,"wispAuto":true})");
}

// The saver tells its caller the first refusal of a run of them, and, once a save gets through again,
// that the record waiting since is written: the user heard of the one and is to hear of the other.
TEST(SettingsSaver, SaysTheFirstRefusalAndTheWriteThatEndsThem)
{
    TempDir dir;
    std::filesystem::path const data = dir / "data";
    struct Step {
        char const* name;
        bool blocked;
        bool refused;
        bool first;
        bool caught_up;
    };
    Step const steps[] = {
        { "written", false, false, false, false },
        { "the first refusal", true, true, true, false },
        { "a further refusal", true, true, false, false },
        { "written after refusals", false, false, false, true },
        { "written again", false, false, false, false },
    };
    // One Saver lives across all steps, because the first flag and caught_up depend on what the
    // earlier saves did.
    settings::Saver saver;
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        // Clearing the path first lets each step choose freely between a folder and a blocking
        // file.
        std::filesystem::remove_all(data);
        // A file where the data folder should be refuses every write into it.
        if (step.blocked)
            write_text(data, "not a folder");
        else
            std::filesystem::create_directories(data);
        // refused is set on every failed save, and its first flag only on the first failure of a
        // run. caught_up is true only on the first success after a run of failures.
        auto outcome = saver.save(Settings {}, data);
        EXPECT_EQ(outcome.refused.has_value(), step.refused);
        EXPECT_EQ(outcome.refused && outcome.refused->first, step.first);
        EXPECT_EQ(outcome.caught_up, step.caught_up);
        // pending is true exactly while a refused record is still waiting to be written.
        EXPECT_EQ(saver.pending(), step.refused);
    }
}

// When settings.json exists but is unusable, load_at_start copies it byte for byte to
// settings.json.bad and returns the defaults. Its reset message names the .bad path and the
// reason. A good file or no file gives no reset and no .bad copy.
TEST(SettingsLoad, AtStartAnUnusableFileIsKeptBesideAndTheResetIsSaid)
{
    struct Case {
        char const* name;
        std::optional<std::string> text; // nullopt: no file
        bool reset;
        char const* why;
    };
    Case const cases[] = {
        { "trailing comma", R"({"scale": 1.3, "think_mode": true,})", true, "syntax error" },
        { "a value of the wrong type", R"({"wisp_auto": 1})", true, "\"wisp_auto\" is not true or false" },
        { "not UTF-8", "{\"accent\": \"#7fd1b\xff\"}", true, "not UTF-8" },
        { "a good file", R"({"scale": 1.3})", false, "" },
        { "no file", std::nullopt, false, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.text)
            write_text(dir / "settings.json", *c.text);
        auto loaded = settings::load_at_start(dir.path());
        // In every case the settings match what a plain load returns.
        EXPECT_EQ(loaded.settings, settings::load(dir.path()));
        EXPECT_EQ(loaded.reset.has_value(), c.reset);
        EXPECT_EQ(std::filesystem::exists(dir / "settings.json.bad"), c.reset);
        if (!c.reset)
            continue;
        EXPECT_EQ(loaded.settings, Settings {});
        EXPECT_EQ(read_text(dir / "settings.json.bad"), *c.text);
        EXPECT_NE(loaded.reset->find((dir / "settings.json.bad").string()), std::string::npos) << *loaded.reset;
        EXPECT_NE(loaded.reset->find(c.why), std::string::npos) << *loaded.reset;
    }
}

// Loading the same bad text twice makes no second copy. Different bad text goes to the next free
// name, .bad.2, and the first copy stays untouched.
TEST(SettingsLoad, AKeptFileIsNeverOverwrittenByAnotherOne)
{
    TempDir dir;
    write_text(dir / "settings.json", "{,}");
    (void)settings::load_at_start(dir.path());
    // The same file again: the copy there is enough.
    (void)settings::load_at_start(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.bad.2"));
    // Another bad file: kept under the next name, the first one untouched.
    write_text(dir / "settings.json", "{,,}");
    auto loaded = settings::load_at_start(dir.path());
    EXPECT_EQ(read_text(dir / "settings.json.bad"), "{,}");
    EXPECT_EQ(read_text(dir / "settings.json.bad.2"), "{,,}");
    ASSERT_TRUE(loaded.reset);
    EXPECT_NE(loaded.reset->find("settings.json.bad.2"), std::string::npos);
}
