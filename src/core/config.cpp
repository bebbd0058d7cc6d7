/*
 * Reads the configuration from the process environment and a list of environment files.
 * env_candidates orders the file paths, and read_env_files parses each one with parse_env_text and
 * merges them so that the first file to give a key keeps it. load prefers a non-blank process
 * value over the merged map, and build turns the loaded values into a Config with defaults and
 * model ladders. origin and relay_report say where a value came from. scrub_environment unsets the
 * keys, so it must run after build, since load reads the process environment each time.
 */
#include "core/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace config {

namespace fs = std::filesystem;

fs::path home()
{
    char const* h = std::getenv("HOME");
    // An empty HOME passes this test and gives an empty path, so home() / "x" becomes the relative
    // path "x".
    if (!h || !util::is_utf8(h))
        return ".";
    return h;
}

fs::path project_dir()
{
#ifdef LUMENFOLD_PROJECT_DIR
    return LUMENFOLD_PROJECT_DIR;
#else
    return ".";
#endif
}

EnvMap parse_env_text(std::string_view text)
{
    EnvMap map;
    // Editors on some systems save a byte-order mark first; it is not part of the first key.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        // With no newline left, nl is npos: substr takes the whole rest and removing text.size()
        // ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Files saved with CRLF endings would otherwise keep a trailing carriage return in every
        // value.
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        std::string line = util::trim(raw);
        if (line.empty() || line.front() == '#')
            continue;
        // rfind at position 0 is a prefix test, so "export KEY=v" parses as KEY; the key is
        // trimmed later, so extra spaces after "export" do no harm.
        if (line.rfind("export ", 0) == 0)
            line.erase(0, 7);
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = util::trim(std::string_view(line).substr(0, eq));
        std::string value = util::trim(std::string_view(line).substr(eq + 1));
        // One layer of quotes is stripped only when both ends hold the same quote character: "'a'"
        // gives a, while "\"a'" stays as written. There is no escape handling.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Within one file a later line overwrites an earlier one for the same key; across files
        // the earlier file wins, in read_env_files.
        map[key] = value;
    }
    return map;
}

std::vector<fs::path> env_candidates(fs::path const& project, std::optional<fs::path> const& exe_dir)
{
    std::vector<fs::path> out;
    if (auto v = util::env_text("LUMENFOLD_ENV"))
        out.emplace_back(*v);
    out.push_back(project / ".env.local");
    fs::path h = home();
    out.push_back(default_data_dir() / ".env.local");
    out.push_back(h / ".lumenfold.env");
    if (exe_dir) {
        fs::path const& d = *exe_dir;
        out.push_back(d / "release.env");
        out.push_back(d / "../Resources/release.env");
        out.push_back(d / "beta.env");
        out.push_back(d / "../Resources/beta.env");
        out.push_back(d / "resources/release.env");
        out.push_back(d / "resources/beta.env");
    }
    return out;
}

EnvFiles read_env_files(std::vector<fs::path> const& candidates)
{
    EnvFiles out;
    for (auto const& path : candidates) {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec))
            continue;
        auto text = util::read_file(path);
        if (!text || !util::is_utf8(*text))
            continue;
        EnvMap own = parse_env_text(*text);
        // A file that parses to no keys never becomes `source`, so `source` is the first file that
        // gave at least one key.
        if (own.empty())
            continue;
        if (!out.source)
            out.source = path;
        for (auto& [k, v] : own) {
            // emplace leaves an existing key alone, so the earlier file's value stays and origins
            // records only that file. For example, LLM_MODEL=a in the project file and LLM_MODEL=b
            // in ~/.lumenfold.env give a, with the project file as its origin.
            if (out.merged.emplace(k, v).second)
                out.origins.emplace(k, path);
        }
    }
    return out;
}

EnvFiles read_env_files()
{
    std::optional<fs::path> exe_dir;
    std::error_code ec;
    // When the link cannot be read, exe_dir stays empty and the candidates in the executable's
    // folder are left out of the search.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path())
        exe_dir = exe.parent_path();
    return read_env_files(env_candidates(project_dir(), exe_dir));
}

std::optional<std::string> load(std::string const& key, EnvMap const& merged)
{
    // A blank process value falls through to the files, whereas a blank file value below ends the
    // search as absent, so the caller's default applies.
    if (auto v = util::env_text(key.c_str()); v && !util::is_blank(*v))
        return v;
    if (auto it = merged.find(key); it != merged.end()) {
        if (util::is_blank(it->second))
            return std::nullopt;
        return it->second;
    }
    return std::nullopt;
}

std::optional<Origin> origin(std::string const& key, EnvFiles const& env)
{
    auto value = load(key, env.merged);
    if (!value)
        return std::nullopt;
    // The process environment alone, by load's own rules.
    if (load(key, {}))
        return Origin { std::move(*value), std::nullopt };
    // The value came from merged here, and read_env_files records an origin for every key it adds
    // to merged, so at() finds it.
    return Origin { std::move(*value), env.origins.at(key) };
}

std::string relay_report(EnvFiles const& env)
{
    std::string out;
    for (char const* key : { "PROXY_BASE", "LLM_BASE_URL", "TARVIK_BASE" }) {
        if (auto found = origin(key, env))
            out += std::string(key) + "\t" + found->value + "\t" + (found->file ? util::path_text(*found->file) : "the environment") + "\n";
    }
    return out;
}

std::vector<std::string> ladder(std::string const& model, std::optional<std::string> const& fallbacks, std::string const& default_fallback)
{
    // For example, model " m " with fallbacks "a, ,m,a" gives {"m","a"}: the empty piece is
    // skipped and repeats are dropped. A present but empty list adds nothing, and only an absent
    // one adds default_fallback.
    std::vector<std::string> out { util::trim(model) };
    std::vector<std::string> candidates;
    if (!fallbacks) {
        candidates.push_back(default_fallback);
    } else {
        std::string_view rest = *fallbacks;
        while (true) {
            auto comma = rest.find(',');
            std::string piece = util::trim(rest.substr(0, comma));
            if (!piece.empty())
                candidates.push_back(std::move(piece));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    for (auto& c : candidates) {
        if (std::find(out.begin(), out.end(), c) == out.end())
            out.push_back(std::move(c));
    }
    return out;
}

fs::path default_data_dir()
{
    // The base directory rules: a relative XDG_DATA_HOME is invalid and is ignored.
    if (auto v = util::env_text("XDG_DATA_HOME"); v && !v->empty() && fs::path(*v).is_absolute())
        return fs::path(*v) / "Lumenfold";
    return home() / ".local/share/Lumenfold";
}

fs::path data_dir()
{
    // The value is used untrimmed, so surrounding spaces become part of the path.
    if (auto v = util::env_text("LUMENFOLD_DATA_DIR"); v && !util::is_blank(*v))
        return *v;
    return default_data_dir();
}

Config build(EnvFiles const& env, fs::path const& data_dir, fs::path const& project_dir)
{
    auto const& m = env.merged;
    Config c;
    // Every default applies whenever load gives nothing, which includes a key that is blank in the
    // environment and in every file.
    c.llm_base_url = load("LLM_BASE_URL", m).value_or(k_default_llm_base_url);
    c.proxy_base = load("PROXY_BASE", m).value_or(k_default_proxy_base);
    c.llm_model = load("LLM_MODEL", m).value_or("xiaomi/mimo-v2.6-flash");
    c.deep_model = load("DEEP_MODEL", m).value_or("z-ai/glm-5.3");
    c.wisp_model = load("WISP_MODEL", m).value_or("mistralai/codestral-2508");
    c.llm_ladder = ladder(c.llm_model, load("LLM_FALLBACK", m), k_llm_fallback);
    c.deep_ladder = ladder(c.deep_model, load("DEEP_FALLBACK", m), k_deep_fallback);
    c.wisp_ladder = ladder(c.wisp_model, load("WISP_FALLBACK", m), k_wisp_fallback);
    c.tarvik_api_key = load("TARVIK_API_KEY", m);
    c.tarvik_model = load("TARVIK_MODEL", m).value_or("tarvik-snap-1.2");
    c.tarvik_base = load("TARVIK_BASE", m).value_or(k_default_tarvik_base);
    c.tarvik_endpoint = load("TARVIK_ENDPOINT", m);
    c.deepgram_model = load("DEEPGRAM_MODEL", m).value_or("nova-3");
    c.deepgram_language = load("DEEPGRAM_LANGUAGE", m).value_or("ru");
    c.proxy_token = load("PROXY_TOKEN", m);
    c.data_dir = data_dir;
    c.project_dir = project_dir;
    // Derived from the data_dir argument, not from data_dir(), so a caller passing another folder
    // moves the context file with it.
    c.context_path = data_dir / "context.md";
    c.env_source = env.source;
    return c;
}

void scrub_environment()
{
    // Children (the web view's processes, the capture helper, the folder opener) inherit the environment;
    // none of them needs a relay token or a service key, so no key stays there once it has been read.
    static constexpr char const* k_keys[] = { "PROXY_BASE", "PROXY_TOKEN", "LLM_BASE_URL", "LLM_MODEL", "LLM_FALLBACK", "DEEP_MODEL",
        "DEEP_FALLBACK", "WISP_MODEL", "WISP_FALLBACK", "DEEPGRAM_MODEL", "DEEPGRAM_LANGUAGE", "TARVIK_BASE", "TARVIK_API_KEY",
        "TARVIK_ENDPOINT", "TARVIK_MODEL" };
    // Only the process environment changes; values already copied into Config or the merged map
    // stay as they are.
    for (char const* key : k_keys)
        ::unsetenv(key);
}

util::json to_json(Config const& c)
{
    using util::json;
    // The token is not among these keys, and hasDeepgram and hasOpenRouter are reported false
    // whatever the configuration holds.
    return json {
        { "contextPath", util::path_text(c.context_path) },
        { "dataDir", util::path_text(c.data_dir) },
        { "deepModel", c.deep_model },
        { "deepgramModel", c.deepgram_model },
        { "envSource", c.env_source ? json(util::path_text(*c.env_source)) : json(nullptr) },
        { "hasDeepgram", false },
        { "hasOpenRouter", false },
        { "hotkeys",
            {
                { "answer", "⌃⌥A" },
                { "deep", "⌃⌥E" },
                { "escape", "Esc (while wisp visible)" },
                { "fixture", "⌃⌥F" },
                { "hideAll", "⌃⌥X" },
                { "listen", "⌃⌥L" },
                { "manual", "⌃⌥I" },
                { "newChat", "⌃⌥N" },
                { "scaleDown", "⌃⌥-" },
                { "scaleUp", "⌃⌥=" },
                { "settings", "⌃⌥S" },
                { "think", "⌃⌥T" },
                { "wisp", "⌃⌥G" },
            } },
        { "liveModel", c.llm_model },
        { "llmBase", c.llm_base_url },
        { "proxyBase", c.proxy_base ? json(*c.proxy_base) : json(nullptr) },
        { "wispModel", c.wisp_model },
    };
}

}
