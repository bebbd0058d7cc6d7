#include "diagnostics/diag_report.hpp"

#include "answer/route.hpp"
#include "core/config.hpp"
#include "core/diag.hpp"
#include "core/journal.hpp"
#include "diagnostics/diag_window.hpp"
#include "net/http.hpp"

#include <zip.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

extern char** environ;

namespace diag_report {

namespace fs = std::filesystem;

namespace {

bool ends_with_secret_name(std::string_view name)
{
    return name.ends_with("TOKEN") || name.ends_with("KEY");
}

void add_secret(std::vector<std::string>& out, std::string_view value)
{
    if (util::char_count(value) < k_min_secret_chars)
        return;
    out.emplace_back(value);
    // Inside JSON files the same value may stand escaped.
    std::string escaped = util::dump(json(std::string(value)));
    escaped = escaped.substr(1, escaped.size() - 2);
    if (escaped != value)
        out.push_back(std::move(escaped));
}

std::string errno_text(int e) { return std::strerror(e); }

// Writes one report file, readable by the user alone; a file that could not be written whole is removed.
bool write_private(fs::path const& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, 0600) == 0 && util::write_all(fd, bytes);
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(path.c_str());
    return ok;
}

// Puts the folder built under a temporary name in place, replacing one an export in the same second left.
bool put_in_place(fs::path const& built, fs::path const& dir)
{
    if (::rename(built.c_str(), dir.c_str()) == 0)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0)
        return false;
    std::error_code ec;
    fs::remove_all(built, ec);
    return true;
}

std::int64_t unix_now()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

Civil civil(std::int64_t unix_seconds)
{
    std::uint64_t s = unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds);
    auto date = diag::civil_from_days(s / 86400);
    std::uint64_t rest = s % 86400;
    return Civil { date.year, date.month, date.day, unsigned(rest / 3600), unsigned(rest / 60 % 60), unsigned(rest % 60) };
}

// One entry of the archive, with its bytes: the archive is built from what was read, never from the
// folder's files, which a second export in the same second may be rewriting.
struct Entry {
    std::string name;
    std::string bytes;
};

struct ZipDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceDeleter {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// Builds the archive in memory, then writes it beside the target under a name of its own, syncs it and
// renames it over the target: a crash, or a second export at the same moment, leaves either the old
// archive or a whole new one, and only a whole one is reported.
Result<std::uint64_t> write_archive(std::vector<Entry> const& entries, fs::path const& target, DosTime when)
{
    zip_error_t zerr;
    zip_error_init(&zerr);
    std::unique_ptr<zip_source_t, SourceDeleter> mem(zip_source_buffer_create(nullptr, 0, 0, &zerr));
    if (!mem) {
        std::string msg = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        return util::error(msg);
    }
    std::unique_ptr<zip_t, ZipDeleter> za(zip_open_from_source(mem.get(), ZIP_TRUNCATE, &zerr));
    if (!za) {
        std::string msg = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        return util::error(msg);
    }
    // The archive now owns one reference; ours keeps the written bytes readable after the close.
    zip_source_keep(mem.get());

    for (auto const& e : entries) {
        zip_source_t* src = zip_source_buffer(za.get(), e.bytes.data(), e.bytes.size(), 0);
        if (!src)
            return util::error(zip_strerror(za.get()));
        zip_int64_t idx = zip_file_add(za.get(), e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(src);
            return util::error(zip_strerror(za.get()));
        }
        auto i = static_cast<zip_uint64_t>(idx);
        if (zip_set_file_compression(za.get(), i, ZIP_CM_STORE, 0) != 0 || zip_file_set_dostime(za.get(), i, when.time, when.date, 0) != 0)
            return util::error(zip_strerror(za.get()));
    }
    if (zip_close(za.get()) != 0)
        return util::error(zip_strerror(za.get()));
    (void)za.release();

    if (zip_source_open(mem.get()) != 0)
        return util::error(errno_text(EIO));
    std::uint64_t total = 0;
    auto copy = [&](int fd) {
        std::string buf(1 << 16, '\0');
        while (true) {
            zip_int64_t n = zip_source_read(mem.get(), buf.data(), buf.size());
            if (n < 0) {
                errno = EIO;
                return false;
            }
            if (n == 0)
                return true;
            if (!util::write_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(n))))
                return false;
            total += static_cast<std::uint64_t>(n);
        }
    };
    auto fault = util::replace_whole(target, {}, util::k_private_file_mode, copy);
    zip_source_close(mem.get());
    if (fault)
        return util::error(errno_text(fault->error));
    return Result<std::uint64_t>(boost::system::in_place_value, total);
}

}

std::vector<std::string> secrets(state::AppState const& state)
{
    std::vector<std::string> out;
    if (state.config.proxy_token)
        add_secret(out, *state.config.proxy_token);
    if (state.config.tarvik_api_key)
        add_secret(out, *state.config.tarvik_api_key);
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos && ends_with_secret_name(entry.substr(0, eq)))
            add_secret(out, entry.substr(eq + 1));
    }
    for (auto const& [key, value] : config::read_env_files().merged) {
        if (ends_with_secret_name(key))
            add_secret(out, value);
    }
    // Longest first, so that a secret containing another is cut whole.
    std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.size() > b.size(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string redact(std::string text, std::vector<std::string> const& secrets)
{
    for (auto const& s : secrets) {
        if (s.empty() || text.find(s) == std::string::npos)
            continue;
        std::string out;
        out.reserve(text.size());
        std::size_t from = 0;
        for (auto at = text.find(s); at != std::string::npos; at = text.find(s, from)) {
            out.append(text, from, at - from);
            out += k_redacted;
            from = at + s.size();
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

std::string folder_name(std::int64_t unix_seconds)
{
    Civil c = civil(unix_seconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "lumenfold-%04lld%02u%02u-%02u%02u%02u", static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
    return buf;
}

DosTime dos_time(std::int64_t unix_seconds)
{
    Civil c = civil(unix_seconds);
    std::int64_t year = std::clamp<std::int64_t>(c.year, 1980, 2107);
    return DosTime {
        static_cast<std::uint16_t>(c.hour * 2048 + c.minute * 32 + c.second / 2),
        static_cast<std::uint16_t>((year - 1980) * 512 + c.month * 32 + c.day),
    };
}

json feedback_record(json const& report)
{
    auto field = [&](char const* key) -> json {
        if (!report.is_object() || !report.contains(key))
            return nullptr;
        return report[key];
    };
    json note = field("note");
    return json {
        { "noteLen", note.is_string() ? json(util::char_count(note.get<std::string>())) : json(nullptr) },
        { "rating", field("rating") },
        { "screenshot", field("screenshot") },
        { "tags", field("tags") },
    };
}

Result<ordered_json> export_report(state::AppState& state, json const& report)
{
    if (state.journal)
        state.journal->event("feedback", feedback_record(report), true);
    // Everything recorded so far belongs in the report.
    auto const recorder = diag::recorder(state);
    recorder->flush();

    fs::path const data_dir = state.config.data_dir;
    fs::path const reports = data_dir / "reports";
    std::string const folder = folder_name(unix_now());
    fs::path const dir = reports / folder;
    std::error_code ec;
    fs::create_directories(reports, ec);
    if (ec)
        return util::error("reports dir: " + ec.message());
    // Reports hold transcripts and answers: nobody else on the machine may list or read them.
    fs::permissions(reports, fs::perms::owner_all, fs::perm_options::replace, ec);
    // The folder is built under a hidden name of its own (mode 0700) and takes its name only once the
    // archive is written: a failed export leaves nothing half-written behind.
    std::string building_name = (reports / ("." + folder + "-XXXXXX")).string();
    if (::mkdtemp(building_name.data()) == nullptr)
        return util::error("reports dir: " + errno_text(errno));
    fs::path const building = building_name;
    struct RemoveUnlessKept {
        fs::path const& path;
        bool kept { false };
        ~RemoveUnlessKept()
        {
            std::error_code ignored;
            if (!kept)
                fs::remove_all(path, ignored);
        }
    } cleanup { building };

    auto const hidden = secrets(state);
    std::vector<Entry> entries;
    auto add = [&](std::string name, std::string bytes) {
        Entry e { std::move(name), redact(std::move(bytes), hidden) };
        // A file the folder cannot hold is still in the archive.
        (void)write_private(building / e.name, e.bytes);
        entries.push_back(std::move(e));
    };

    for (auto name : k_data_files) {
        auto bytes = util::read_file(data_dir / name);
        if (bytes)
            add(std::string(name), std::move(*bytes));
    }
    ordered_json record {
        { "exportedAt", util::now_ms() },
        { "platform", diag::platform_info() },
        { "report", report },
        { "status", recorder->status() },
    };
    add("report.json", util::dump_pretty(record));
    if (report.is_object() && report.contains("screenshot") && report["screenshot"].is_boolean() && report["screenshot"].get<bool>())
        add("screen-error.txt", k_screen_error);
    add("README.txt", k_readme);

    fs::path archive = dir;
    archive += ".zip";
    auto bytes = write_archive(entries, archive, dos_time(unix_now()));
    if (!bytes)
        return util::error("write zip: " + bytes.error().message);
    if (!put_in_place(building, dir)) {
        int e = errno;
        fs::remove(archive, ec);
        return util::error("reports dir: " + errno_text(e));
    }
    cleanup.kept = true;

    ordered_json files = ordered_json::array();
    for (auto const& e : entries)
        files.push_back(e.name);
    ordered_json result {
        { "bytes", *bytes },
        { "dir", util::path_text(dir) },
        { "files", std::move(files) },
        { "path", util::path_text(archive) },
    };
    if (state.journal)
        state.journal->event("feedback_export", json { { "bytes", *bytes }, { "path", result["path"] } });
    return Result<ordered_json>(boost::system::in_place_value, std::move(result));
}

runtime::Task<Result<ordered_json>> export_task(state::SharedState state, json report)
{
    // The job is a named local: g++ 12 destroys a capturing lambda temporary inside co_await twice.
    auto job = [state, report = std::move(report)] { return export_report(*state, report); };
    try {
        Result<ordered_json> r = co_await runtime::spawn_blocking(std::move(job));
        co_return r;
    } catch (std::exception const& e) {
        co_return util::error(std::string("report task: ") + e.what());
    }
}

json recent_events(std::string_view text)
{
    json out = json::array();
    for (auto line : diag_window::last_lines(text, k_upload_events)) {
        auto v = json::parse(line, nullptr, false);
        if (!v.is_discarded())
            out.push_back(std::move(v));
    }
    return out;
}

json upload_body(state::AppState const& state, json const& report)
{
    auto const recorder = diag::recorder(state);
    json events = json::array();
    if (auto log = recorder->path()) {
        auto inside = diag_window::resolve_inside(state.config.data_dir, *log);
        auto text = inside ? util::read_file(*inside) : util::Result<std::string>(util::error(""));
        if (text && util::is_utf8(*text))
            events = recent_events(*text);
    }
    // The keys are in sorted order, which is the order the relay expects.
    json body {
        { "appVersion", LUMENFOLD_VERSION },
        { "events", std::move(events) },
        { "kind", "report" },
        { "platform", diag::platform_info()["os"] },
        { "platformInfo", diag::platform_info() },
        { "report", report },
        { "status", recorder->status() },
    };
    // The events and the note are outside text: whatever secret they caught stays here.
    auto const hidden = secrets(state);
    if (hidden.empty())
        return body;
    auto cleaned = json::parse(redact(util::dump(body), hidden), nullptr, false);
    if (cleaned.is_discarded()) {
        // A secret that cut across the JSON's own syntax: send nothing of the outside text.
        body["events"] = json::array();
        body["report"] = k_redacted;
        return body;
    }
    return cleaned;
}

runtime::Task<Result<json>> upload(state::SharedState state, json report)
{
    if (!diag::recorder(*state)->enabled())
        co_return util::error("diagnostics are off in this build");
    auto const& cfg = state->config;
    if (!cfg.proxy_base || util::is_blank(*cfg.proxy_base))
        co_return util::error("no server configured for this build");
    if (!state->http)
        co_return util::error("upload failed: no HTTP client");

    // A named job: g++ 12 destroys a capturing lambda temporary inside co_await twice.
    auto flush = [state] { diag::recorder(*state)->flush(); };
    co_await runtime::spawn_blocking(std::move(flush));
    auto build = [state, report] { return upload_body(*state, report); };
    json body = co_await runtime::spawn_blocking(std::move(build));
    std::size_t count = body["events"].size();

    // The base may end in "/": the route joins it with exactly one.
    auto r = route::Route::proxy_parts(cfg, "api/diag");
    auto request = http::Request::post_json(r.url, body);
    request.header("Authorization", r.auth());

    auto const started = std::chrono::steady_clock::now();
    auto sent = co_await state->http->send(std::move(request));
    if (!sent)
        co_return util::error("upload failed: " + sent.error().message);
    auto text = co_await sent->text();
    // A body cut short by the time limit is a failed upload, not a reply to parse.
    if (!text && text.error().timed_out())
        co_return util::error("upload failed: " + text.error().message);
    std::string reply = text ? std::move(*text) : std::string();
    auto ms = util::ms_since(started);
    unsigned code = sent->status();
    bool ok = sent->ok();
    diag::event(*state, "upload", json { { "code", code }, { "events", count }, { "ms", ms }, { "ok", ok } });

    if (ok) {
        auto parsed = util::parse_json_bounded(reply, { .max_bytes = std::size_t(64) << 20, .max_depth = 256 });
        if (!parsed)
            co_return util::error("bad server response: " + parsed.error().message);
        co_return Result<json>(boost::system::in_place_value, std::move(*parsed));
    }
    std::string detail;
    auto parsed = json::parse(reply, nullptr, false);
    if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string())
        detail = parsed["message"].get<std::string>();
    else
        detail = util::first_chars(reply, k_detail_chars);
    co_return util::error("server " + std::to_string(code) + ": " + detail);
}

}
