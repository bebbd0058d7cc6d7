/*
 * Tests for configuration: parsing env-file text, merging candidate files where earlier files win
 * each key, lookup that prefers the process environment over file values, model fallback ladders,
 * building the configuration with defaults, the data-folder and candidate-path rules, and clearing
 * secret keys from the environment. ScopedEnv sets or clears a variable for one scope and TempDir
 * gives each test its own files, so each case controls exactly what load and build can see.
 */
#include "core/config.hpp"

#include "core_test_support.hpp"

#include <gtest/gtest.h>

using config::EnvMap;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_text;

TEST(EnvFile, LineFormat)
{
    struct Case {
        char const* text;
        EnvMap expected;
    };
    // The rules the cases pin down: keys and values are trimmed, Unicode spaces included. A line
    // is a comment only when # is its first non-blank character. One leading "export " is removed.
    // Quotes are stripped only when a value of at least two characters starts and ends with the
    // same kind. The first = splits. Lines with no = are skipped. The last duplicate wins. A
    // leading byte-order mark is dropped.
    Case const cases[] = {
        { "A=1\nB = two \n", { { "A", "1" }, { "B", "two" } } },
        { "A=1\r\nB=2\r\n", { { "A", "1" }, { "B", "2" } } },
        { "# comment\n\n   \nA=1", { { "A", "1" } } },
        { "  # indented comment\nA=1", { { "A", "1" } } },
        { "export A=\"quoted value\"", { { "A", "quoted value" } } },
        { "export  A=1", { { "A", "1" } } }, // two spaces: only "export " goes, the key keeps the rest trimmed
        { "exportA=1", { { "exportA", "1" } } },
        { "A='single'", { { "A", "single" } } },
        { "A=\"mixed'", { { "A", "\"mixed'" } } },
        { "A=\"", { { "A", "\"" } } },
        { "A=\"\"", { { "A", "" } } },
        { "A=x=y=z", { { "A", "x=y=z" } } },
        { "A=value # not a comment", { { "A", "value # not a comment" } } },
        { "no equals sign\nA=1", { { "A", "1" } } },
        { "=orphan", { { "", "orphan" } } },
        { "A=1\nA=2", { { "A", "2" } } },
        { "A=\"  spaced  \"", { { "A", "  spaced  " } } },
        { "\u00a0A=1\u3000", { { "A", "1" } } }, // Unicode white space is trimmed too
        { "", {} },
        { "\xEF\xBB\xBF" "A=1\nB=2", { { "A", "1" }, { "B", "2" } } }, // a byte-order mark is not part of the first key
    };
    // Streaming the text names the failing case.
    for (auto const& c : cases)
        EXPECT_EQ(config::parse_env_text(c.text), c.expected) << c.text;
}

TEST(EnvFile, EarlierFilesWinKeyByKeyAndTheFirstNonEmptyFileIsTheSource)
{
    TempDir dir;
    write_text(dir / "comments.env", "# only a comment\n\n");
    write_text(dir / "first.env", "LLM_MODEL=first\nDEEP_MODEL=\n");
    write_text(dir / "second.env", "LLM_MODEL=second\nDEEP_MODEL=from-second\nWISP_MODEL=w2\n");
    write_text(dir / "latin1.env", "WISP_MODEL=caf\xe9\n");
    // The missing file, the comment-only file, the file with a non-UTF-8 byte and the folder all
    // yield nothing. So first.env is the source, and WISP_MODEL comes from second.env, not the
    // Latin-1 file.
    std::vector<std::filesystem::path> candidates {
        dir / "missing.env", dir / "comments.env", dir / "latin1.env", dir / "first.env", dir / "second.env",
        dir.path(), // a folder is not a file
    };
    auto env = config::read_env_files(candidates);
    ASSERT_TRUE(env.source);
    EXPECT_EQ(*env.source, dir / "first.env");
    EXPECT_EQ(env.merged.at("LLM_MODEL"), "first");
    EXPECT_EQ(env.merged.at("DEEP_MODEL"), "");
    EXPECT_EQ(env.merged.at("WISP_MODEL"), "w2");

    // The earlier blank value holds the key, so the default applies, not the later file's value.
    ScopedEnv no_deep("DEEP_MODEL", std::nullopt);
    // The blank DEEP_MODEL from first.env holds the key, and with the variable unset, load treats
    // blank as absent.
    EXPECT_EQ(config::load("DEEP_MODEL", env.merged), std::nullopt);
}

TEST(EnvFile, TheRelayReportSaysWhatLoadGivesAndWhereFrom)
{
    TempDir dir;
    write_text(dir / "first.env", "PROXY_BASE=\nTARVIK_BASE=http://scoring.example\n");
    write_text(dir / "second.env", "PROXY_BASE=http://later.example\nLLM_BASE_URL=http://models.example/api/v1\n");
    auto env = config::read_env_files({ dir / "first.env", dir / "second.env" });
    ScopedEnv no_proxy("PROXY_BASE", std::nullopt);
    ScopedEnv no_llm("LLM_BASE_URL", std::nullopt);
    // A process value of spaces counts as unset, so TARVIK_BASE falls back to first.env, and that
    // file is named as its origin.
    ScopedEnv no_tarvik("TARVIK_BASE", "  ");
    // The earlier blank PROXY_BASE holds the key at its default, as load() has it: no relay is configured.
    EXPECT_EQ(config::relay_report(env),
        "LLM_BASE_URL\thttp://models.example/api/v1\t" + (dir / "second.env").string() + "\nTARVIK_BASE\thttp://scoring.example\t"
            + (dir / "first.env").string() + "\n");

    // Once set in the process, PROXY_BASE is reported from "the environment" and its line comes
    // first.
    ScopedEnv proxy("PROXY_BASE", "http://relay.example");
    EXPECT_TRUE(config::relay_report(env).starts_with("PROXY_BASE\thttp://relay.example\tthe environment\n"));
}

TEST(EnvFile, NoFileMeansNoSource)
{
    TempDir dir;
    auto env = config::read_env_files({ dir / "none.env" });
    EXPECT_FALSE(env.source);
    EXPECT_TRUE(env.merged.empty());
}

// A non-blank process value that is valid UTF-8 is returned untrimmed. A blank or invalid one
// falls through to the merged file value. A blank file value then gives nullopt.
TEST(ConfigLoad, ProcessEnvironmentFirstThenFilesThenAbsent)
{
    EnvMap merged { { "LLM_MODEL", "from-file" }, { "BLANK", "   " } };
    {
        ScopedEnv env("LLM_MODEL", "  spaced-model  ");
        EXPECT_EQ(config::load("LLM_MODEL", merged), "  spaced-model  ");
    }
    {
        ScopedEnv env("LLM_MODEL", "   ");
        EXPECT_EQ(config::load("LLM_MODEL", merged), "from-file");
    }
    {
        ScopedEnv env("LLM_MODEL", "bad\xff");
        EXPECT_EQ(config::load("LLM_MODEL", merged), "from-file");
    }
    ScopedEnv unset("BLANK", std::nullopt);
    EXPECT_EQ(config::load("BLANK", merged), std::nullopt);
    EXPECT_EQ(config::load("llm_model", merged), std::nullopt); // keys are case-sensitive
}

// The model is trimmed and comes first. Fallbacks are comma-split and trimmed, and blanks and
// repeats (the model included) are dropped. The default is added only when no fallback list is
// given, so "," yields the model alone. A model equal to the default is not listed twice.
TEST(ConfigLadder, ModelFirstThenEachFallbackOnce)
{
    struct Case {
        char const* model;
        std::optional<std::string> fallbacks;
        std::vector<std::string> expected;
    };
    Case const cases[] = {
        { "m", std::nullopt, { "m", "dflt" } },
        { "  m  ", std::nullopt, { "m", "dflt" } },
        { "m", ",", { "m" } },
        { "m", "m", { "m" } },
        { "m", " a , ,b,a, m ,c", { "m", "a", "b", "c" } },
        { "dflt", std::nullopt, { "dflt" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(config::ladder(c.model, c.fallbacks, "dflt"), c.expected) << c.model << " / " << c.fallbacks.value_or("(none)");
}

TEST(ConfigBuild, DefaultsAndTheTokenStaysOutOfGetConfig)
{
    // Every key build reads is cleared, so the host's environment cannot change the expected
    // defaults.
    char const* keys[] = { "LLM_BASE_URL", "PROXY_BASE", "LLM_MODEL", "DEEP_MODEL", "WISP_MODEL", "LLM_FALLBACK", "DEEP_FALLBACK",
        "WISP_FALLBACK", "TARVIK_API_KEY", "TARVIK_MODEL", "TARVIK_BASE", "TARVIK_ENDPOINT", "DEEPGRAM_MODEL", "DEEPGRAM_LANGUAGE" };
    // ScopedEnv cannot be copied or moved, so each one lives behind a pointer in the vector.
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
    for (auto const* k : keys)
        cleared.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    ScopedEnv token("PROXY_TOKEN", "secret-token-123");
    ScopedEnv model("LLM_MODEL", " spaced ");

    config::EnvFiles env;
    env.merged = { { "LUMENFOLD_DATA_DIR", "/elsewhere" }, { "DEEPGRAM_LANGUAGE", "en" } };
    // The data folder comes from the argument. LUMENFOLD_DATA_DIR in the merged map does not
    // redirect it, as context_path shows.
    auto c = config::build(env, "/data", "/project");
    EXPECT_EQ(c.proxy_base, "http://127.0.0.1:8787");
    // llm_model keeps its raw spaces; only the ladder built from it is trimmed.
    EXPECT_EQ(c.llm_model, " spaced ");
    EXPECT_EQ(c.llm_ladder, (std::vector<std::string> { "spaced", "mistralai/mistral-small-2603" }));
    EXPECT_EQ(c.deep_ladder, (std::vector<std::string> { "z-ai/glm-5.3", "deepseek/deepseek-v4-flash" }));
    EXPECT_EQ(c.wisp_ladder, (std::vector<std::string> { "mistralai/codestral-2508", "qwen/qwen3-coder-flash" }));
    EXPECT_EQ(c.deepgram_model, "nova-3");
    EXPECT_EQ(c.deepgram_language, "en");
    EXPECT_EQ(c.tarvik_model, "tarvik-snap-1.2");
    EXPECT_FALSE(c.tarvik_api_key);
    EXPECT_FALSE(c.tarvik_endpoint);
    EXPECT_EQ(c.context_path, std::filesystem::path("/data/context.md"));
    EXPECT_EQ(c.proxy_token, "secret-token-123");

    auto j = config::to_json(c);
    EXPECT_EQ(j["envSource"], nullptr);
    EXPECT_EQ(j["dataDir"], "/data");
    EXPECT_EQ(j["liveModel"], " spaced ");
    EXPECT_EQ(j["hasDeepgram"], false);
    EXPECT_EQ(j["hotkeys"]["escape"], "Esc (while wisp visible)");
    // The exact key count means no extra field, the token included, can slip into the JSON.
    EXPECT_EQ(j.size(), 12u);
    EXPECT_EQ(j.dump().find("secret-token-123"), std::string::npos);
}

// A blank LUMENFOLD_DATA_DIR is unset, and a non-blank one is used untrimmed. Otherwise an
// absolute XDG_DATA_HOME gives its Lumenfold subfolder, else HOME/.local/share/Lumenfold, with "."
// standing in for an unset HOME.
TEST(ConfigDataDir, BlankIsUnsetAndSpacesAroundAPathAreKept)
{
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    {
        ScopedEnv dir("LUMENFOLD_DATA_DIR", "   ");
        EXPECT_EQ(config::data_dir(), std::filesystem::path("/home/someone/.local/share/Lumenfold"));
    }
    {
        // The desktop's data home, when absolute; a relative one is ignored.
        ScopedEnv dir("LUMENFOLD_DATA_DIR", std::nullopt);
        ScopedEnv data_home("XDG_DATA_HOME", "/data/home");
        EXPECT_EQ(config::data_dir(), std::filesystem::path("/data/home/Lumenfold"));
        // This second guard in the same scope overrides the first; destructors restore in reverse
        // order.
        ScopedEnv relative("XDG_DATA_HOME", "rel/dir");
        EXPECT_EQ(config::data_dir(), std::filesystem::path("/home/someone/.local/share/Lumenfold"));
    }
    {
        ScopedEnv dir("LUMENFOLD_DATA_DIR", " /tmp/x ");
        EXPECT_EQ(config::data_dir(), std::filesystem::path(" /tmp/x "));
    }
    ScopedEnv dir("LUMENFOLD_DATA_DIR", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(config::home(), std::filesystem::path("."));
    EXPECT_EQ(config::data_dir(), std::filesystem::path("./.local/share/Lumenfold"));
}

// The order checked: the LUMENFOLD_ENV value, the project's .env.local, the data folder's
// .env.local, the home .lumenfold.env, then release and beta files beside the binary and in its
// Resources and resources folders. Without a binary folder or LUMENFOLD_ENV, only the three middle
// entries remain.
TEST(ConfigCandidates, SearchOrder)
{
    ScopedEnv home("HOME", "/h");
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv env("LUMENFOLD_ENV", "custom.env");
    auto list = config::env_candidates("/p", std::filesystem::path("/bin/dir"));
    std::vector<std::filesystem::path> expected { "custom.env", "/p/.env.local", "/h/.local/share/Lumenfold/.env.local",
        "/h/.lumenfold.env", "/bin/dir/release.env", "/bin/dir/../Resources/release.env", "/bin/dir/beta.env",
        "/bin/dir/../Resources/beta.env", "/bin/dir/resources/release.env", "/bin/dir/resources/beta.env" };
    EXPECT_EQ(list, expected);

    ScopedEnv unset("LUMENFOLD_ENV", std::nullopt);
    EXPECT_EQ(config::env_candidates("/p", std::nullopt).size(), 3u);
}

// After build has read the values, scrub_environment removes the configuration keys from the
// process environment. The built config keeps what it read, and variables that are not keys stay.
TEST(ConfigEnvironment, ScrubbingLeavesNoKeyForChildProcesses)
{
    ScopedEnv token("PROXY_TOKEN", "secret-token-123");
    ScopedEnv key("TARVIK_API_KEY", "secret-key");
    ScopedEnv base("PROXY_BASE", "http://127.0.0.1:9");
    ScopedEnv other("LUMENFOLD_DIAG", "1");
    auto cfg = config::build(config::EnvFiles {}, "/data", "/project");
    config::scrub_environment();
    EXPECT_EQ(cfg.proxy_token, "secret-token-123"); // read before the scrub
    for (char const* name : { "PROXY_TOKEN", "TARVIK_API_KEY", "PROXY_BASE" })
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    EXPECT_NE(std::getenv("LUMENFOLD_DIAG"), nullptr); // switches are not configuration keys
}
