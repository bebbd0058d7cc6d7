#include "diagnostics/diag_window.hpp"

#include "core/diag.hpp"
#include "overlays/overlays.hpp"
#include "platform/ax.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "ax/worker.hpp"

#include <algorithm>

namespace diag_window {

namespace fs = std::filesystem;

Result<> open(shell::Shell& app) { return overlays::show_diag(app); }

void close(shell::Shell& app)
{
    if (auto w = app.window("diag"))
        (void)w->close();
    // Back to a background application even when the window was already gone.
    overlays::set_activation_policy(platform::ActivationPolicy::Accessory);
    overlays::remove_app_menu();
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t stop = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(start, stop - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::vector<std::string_view> last_lines(std::string_view text, std::size_t n)
{
    auto lines = split_lines(text);
    if (lines.size() > n)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

namespace {

fs::path canonical_or(fs::path const& p)
{
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
}

// The log as UTF-8 text when it is a file inside the data directory; empty otherwise.
std::string read_log(fs::path const& data_dir, fs::path const& log)
{
    auto inside_path = resolve_inside(data_dir, log);
    if (!inside_path)
        return {};
    auto text = util::read_file(*inside_path);
    if (!text || !util::is_utf8(*text))
        return {};
    return std::move(*text);
}

}

runtime::Task<json> tail(state::SharedState state, std::optional<std::uint64_t> limit)
{
    auto const recorder = diag::recorder(*state);
    auto log = recorder->path();
    if (!log)
        co_return json { { "bytes", 0 }, { "lines", json::array() }, { "path", nullptr } };
    std::uint64_t n = std::clamp<std::uint64_t>(limit.value_or(k_tail_default), 1, k_tail_max);
    fs::path data_dir = state->config.data_dir;
    fs::path path = *log;
    // The job is a named local: g++ 12 destroys a capturing lambda temporary inside co_await twice.
    auto job = [data_dir, path, n] {
        std::string text = read_log(data_dir, path);
        json out = json::array();
        for (auto line : last_lines(text, n))
            out.push_back(std::string(line));
        return out;
    };
    try {
        json lines = co_await runtime::spawn_blocking(std::move(job));
        co_return json { { "bytes", recorder->bytes() }, { "lines", std::move(lines) }, { "path", util::path_text(path) } };
    } catch (std::exception const&) {
        co_return json { { "bytes", 0 }, { "lines", json::array() } };
    }
}

runtime::Task<json> probe(shell::Shell& app, state::SharedState state, std::optional<std::uint64_t> delay_ms)
{
    // The card would cover what the user wants to probe: it goes away for the wait.
    app.run_on_main([&app, state] { overlays::hide_answer(app, *state); });
    std::uint64_t wait = std::min(delay_ms.value_or(k_probe_default_ms), k_probe_max_ms);
    if (wait > 0)
        co_await runtime::sleep(std::chrono::milliseconds(wait));

    ax::CaretSnapshot snapshot;
    try {
        auto lookup = [] { return ax::caret_snapshot(true); };
        snapshot = co_await runtime::spawn_blocking(lookup);
    } catch (std::exception const&) {
        snapshot = ax::CaretSnapshot {};
    }
    // The user asked for this probe, so the text around the caret is part of its answer.
    auto const recorder = diag::recorder(*state);
    json caret = recorder->caret_json(snapshot, diag::CaretText::Always);
    recorder->event("caret_probe", caret);

    app.run_on_main([&app, state] { overlays::show_answer(app, *state); });
    co_return caret;
}

bool inside(fs::path const& base, fs::path const& target)
{
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        // A trailing separator of the base yields an empty last component.
        if (b->empty() && std::next(b) == base.end())
            return true;
        if (t == target.end() || *b != *t)
            return false;
    }
    return true;
}

Result<fs::path> resolve_inside(fs::path const& data_dir, fs::path const& path)
{
    fs::path base = canonical_or(data_dir);
    std::error_code ec;
    fs::path target = fs::canonical(path, ec);
    if (ec)
        return util::error(ec.message());
    if (!inside(base, target))
        return util::error(k_outside_data_dir);
    return Result<fs::path>(boost::system::in_place_value, std::move(target));
}

runtime::Task<Result<>> reveal(state::SharedState state, std::string path)
{
    fs::path data_dir = state->config.data_dir;
    auto job = [data_dir, path]() -> Result<fs::path> {
        auto target = resolve_inside(data_dir, fs::path(path));
        if (!target)
            return target.error();
        // xdg-open opens a file with its application rather than showing it: show its folder, which
        // is still inside the data directory since the file is.
        std::error_code ec;
        fs::path shown = fs::is_directory(*target, ec) ? *target : target->parent_path();
        return Result<fs::path>(boost::system::in_place_value, std::move(shown));
    };
    try {
        Result<fs::path> shown = co_await runtime::spawn_blocking(std::move(job));
        if (!shown)
            co_return shown.error();
        // The opener is waited for on the runtime: it may take seconds to tell that it failed.
        Result<> r = co_await platform::services().reveal->reveal(*shown);
        co_return r;
    } catch (std::exception const& e) {
        co_return util::error(std::string("reveal task: ") + e.what());
    }
}

}
