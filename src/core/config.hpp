// The configuration, read once at start-up from the process environment and from up to ten
// environment files, and never changed afterwards. Built on the main thread before any other thread
// exists, then shared read-only through AppState. The environment files never enter the process
// environment; the LUMENFOLD_* switches and HOME are read from the process environment only.
#pragma once

#include "base/util.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace config {

using EnvMap = std::map<std::string, std::string>;

// Fallback models of the three lanes.
inline constexpr char k_llm_fallback[] = "mistralai/mistral-small-2603";
inline constexpr char k_deep_fallback[] = "deepseek/deepseek-v4-flash";
inline constexpr char k_wisp_fallback[] = "qwen/qwen3-coder-flash";

// Where the local relay stand-in listens; no default points at a host we do not run.
inline constexpr char k_default_proxy_base[] = "http://127.0.0.1:8787";
inline constexpr char k_default_llm_base_url[] = "http://127.0.0.1:8787/api/v1";
inline constexpr char k_default_tarvik_base[] = "http://127.0.0.1:8787";

struct Config {
    std::optional<std::string> tarvik_api_key;
    std::string tarvik_model;
    std::string tarvik_base;
    std::optional<std::string> tarvik_endpoint;
    std::string llm_base_url;
    std::optional<std::string> proxy_base;
    std::string llm_model;
    std::vector<std::string> llm_ladder;
    std::string deep_model;
    std::vector<std::string> deep_ladder;
    std::string wisp_model;
    std::vector<std::string> wisp_ladder;
    std::string deepgram_model;
    std::string deepgram_language;
    std::filesystem::path data_dir;
    std::filesystem::path project_dir;
    std::filesystem::path context_path;
    std::optional<std::filesystem::path> env_source;
    // The relay's access token. It goes into the "Authorization" header of relay requests and
    // nowhere else: never into a log, the journal, get_config or a page.
    std::optional<std::string> proxy_token;
};

// The home directory: $HOME (even when empty), "." when it is unset or not UTF-8.
std::filesystem::path home();

// The project directory, fixed at build time.
std::filesystem::path project_dir();

// Parses the text of one environment file.
EnvMap parse_env_text(std::string_view text);

// The candidates in search order; `exe_dir` is the folder of the running executable, when known.
std::vector<std::filesystem::path> env_candidates(std::filesystem::path const& project, std::optional<std::filesystem::path> const& exe_dir);

struct EnvFiles {
    EnvMap merged;
    std::optional<std::filesystem::path> source;
    // The file each key of `merged` came from.
    std::map<std::string, std::filesystem::path> origins;
};
// Reads the candidates in order; an earlier file wins key by key. Missing, unreadable and non-UTF-8
// files are skipped whole.
EnvFiles read_env_files(std::vector<std::filesystem::path> const& candidates);
// The candidates of this process (project dir, HOME, LUMENFOLD_ENV, executable folder).
EnvFiles read_env_files();

// A key from the process environment when set, UTF-8 and not blank (untrimmed); else from the merged
// map when not blank; else absent.
std::optional<std::string> load(std::string const& key, EnvMap const& merged);

// Where a key's value comes from: `file` is the environment file that gives it, none when the process
// environment does.
struct Origin {
    std::string value;
    std::optional<std::filesystem::path> file;
};
// The value load() gives the key and where it comes from; absent when the key's default holds.
std::optional<Origin> origin(std::string const& key, EnvFiles const& env);

// What `lumenfold --print-relay` prints for scripts/launch.sh, which starts the relay stand-in only where
// this program would not use another relay: a line for each of PROXY_BASE, LLM_BASE_URL and TARVIK_BASE
// that is configured, "KEY<tab>value<tab>where", where being the file or "the environment". (The
// command puts its own first line before it, which tells the script that the build knows the question.)
std::string relay_report(EnvFiles const& env);

// The model first (trimmed), then each fallback once, in first-seen order.
std::vector<std::string> ladder(std::string const& model, std::optional<std::string> const& fallbacks, std::string const& default_fallback);

// The per-user data folder of the desktop: "Lumenfold" in $XDG_DATA_HOME when that is an absolute path,
// else in ~/.local/share.
std::filesystem::path default_data_dir();
// The data directory: LUMENFOLD_DATA_DIR when set, UTF-8 and not blank (used untrimmed), else
// default_data_dir().
std::filesystem::path data_dir();

// Builds the configuration from the process environment, the merged map and the defaults.
Config build(EnvFiles const& env, std::filesystem::path const& data_dir, std::filesystem::path const& project_dir);

// Removes every configuration key from this process's environment, so that no child process inherits
// the token or a service key. Call once the configuration has been built.
void scrub_environment();

// The get_config reply (no token in it).
util::json to_json(Config const& config);

}
