#include "diagnostics/diag_report.hpp"

#include "answer/route.hpp"
#include "answer/screen.hpp"
#include "core/config.hpp"
#include "core/diag.hpp"
#include "core/journal.hpp"
#include "diagnostics/diag_window.hpp"
#include "listening/audio.hpp"
#include "net/http.hpp"
#include "platform/picture.hpp"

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

using util::errno_text;

struct Fd {
    int fd { -1 };
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A new file of the report folder, readable by the user alone; -1 with errno set when it cannot be made.
int create_private(fs::path const& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); }

// Closes a file of the report folder; one that could not be written whole is removed.
bool close_or_remove(int fd, fs::path const& path, bool written)
{
    int e = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        e = errno;
    }
    if (!written)
        ::unlink(path.c_str());
    errno = e;
    return written;
}

// Writes one report file from memory, secrets cut out; false with errno set when it cannot be written.
bool write_entry(fs::path const& path, std::string_view bytes, std::vector<std::string> const& secrets)
{
    int fd = create_private(path);
    if (fd < 0)
        return false;
    return close_or_remove(fd, path, util::write_all(fd, redact(bytes, secrets)));
}

enum class Copy { Done, Unreadable, Unwritable };

// Copies a data-directory file into the report folder as it is read, secrets cut out on the way, so that
// a large log is never held whole. A file that cannot be opened or read is left out; one that cannot be
// written is an error (errno set).
Copy copy_redacted(fs::path const& from, fs::path const& to, std::vector<std::string> const& secrets)
{
    Fd in { ::open(from.c_str(), O_RDONLY | O_CLOEXEC) };
    if (in.fd < 0)
        return Copy::Unreadable;
    int out = create_private(to);
    if (out < 0)
        return Copy::Unwritable;
    Redactor redactor(secrets);
    std::string piece(k_copy_chunk, '\0');
    std::string clean;
    Copy result = Copy::Done;
    while (result == Copy::Done) {
        ssize_t n = ::read(in.fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = Copy::Unreadable;
            break;
        }
        clean.clear();
        if (n == 0)
            redactor.finish(clean);
        else
            redactor.feed(std::string_view(piece.data(), std::size_t(n)), clean);
        if (!util::write_all(out, clean))
            result = Copy::Unwritable;
        if (n == 0)
            break;
    }
    if (!close_or_remove(out, to, result == Copy::Done) && result == Copy::Done)
        result = Copy::Unwritable;
    return result;
}

// Moves a file to a name nobody holds; false with errno EEXIST when the name is taken.
bool move_no_replace(fs::path const& from, fs::path const& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

// Gives the built folder and its archive (inside it under `archive_name`) the report's name, or that
// name with "-2", "-3", … when another export (one in the same second) holds it. The folder's name is
// taken with mkdir and the archive's with a move that never replaces, so two exports at once can never
// take the same name and neither loses its files. The archive comes last, so whoever sees it finds
// the folder whole beside it. The report's folder path, or errno's text.
Result<fs::path> take_name(fs::path const& reports, std::string const& stamp, fs::path const& building, char const* archive_name)
{
    for (unsigned n = 1; n <= k_max_same_second; ++n) {
        fs::path dir = util::nth_name(reports / stamp, n);
        if (::mkdir(dir.c_str(), util::k_private_dir_mode) != 0) {
            if (errno == EEXIST)
                continue;
            return util::error(errno_text(errno));
        }
        fs::path zip = dir;
        zip += ".zip";
        struct stat st {};
        // The empty folder that holds the name is replaced by the built one.
        if (::lstat(zip.c_str(), &st) == 0 || ::rename(building.c_str(), dir.c_str()) != 0) {
            int e = errno;
            ::rmdir(dir.c_str());
            if (::lstat(zip.c_str(), &st) == 0)
                continue;
            return util::error(errno_text(e));
        }
        if (!move_no_replace(dir / archive_name, zip)) {
            int e = errno;
            // Back under the hidden name, which the caller removes on failure.
            (void)::rename(dir.c_str(), building.c_str());
            if (e == EEXIST)
                continue;
            return util::error(errno_text(e));
        }
        // The names last once the folder that holds them is flushed.
        (void)util::sync_folder_of(dir);
        return Result<fs::path>(boost::system::in_place_value, std::move(dir));
    }
    return util::error("more than " + std::to_string(k_max_same_second) + " reports in one second");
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

struct ZipDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Packs the folder's files, in the order given, into a new archive at `target` (inside the folder being
// built, so that nobody else sees it half-written): libzip copies each file into the archive piece by
// piece. The archive is made private and synced; its size, or libzip's or the system's text.
Result<std::uint64_t> write_archive(fs::path const& folder, std::vector<std::string> const& names, fs::path const& target, DosTime when)
{
    int code = 0;
    std::unique_ptr<zip_t, ZipDeleter> za(zip_open(target.c_str(), ZIP_CREATE | ZIP_EXCL, &code));
    if (!za) {
        zip_error_t zerr;
        zip_error_init_with_code(&zerr, code);
        std::string msg = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        return util::error(msg);
    }
    for (auto const& name : names) {
        zip_source_t* src = zip_source_file(za.get(), (folder / name).c_str(), 0, -1);
        if (!src)
            return util::error(zip_strerror(za.get()));
        zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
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

    Fd fd { ::open(target.c_str(), O_RDONLY | O_CLOEXEC) };
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || ::fchmod(fd.fd, util::k_private_file_mode) != 0 || !util::fsync_retrying(fd.fd))
        return util::error(errno_text(errno));
    return Result<std::uint64_t>(boost::system::in_place_value, static_cast<std::uint64_t>(st.st_size));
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

Redactor::Redactor(std::vector<std::string> const& secrets)
    : m_secrets(secrets)
{
    for (auto const& s : secrets)
        m_longest = std::max(m_longest, s.size());
}

void Redactor::feed(std::string_view piece, std::string& out)
{
    m_pending.append(piece);
    drain(false, out);
}

void Redactor::finish(std::string& out) { drain(true, out); }

void Redactor::drain(bool last, std::string& out)
{
    constexpr auto none = std::string_view::npos;
    std::string_view const text = m_pending;
    // A secret may start at `open` or later and still be cut short by the end of what has come: those
    // bytes wait for the next piece.
    std::size_t const open = last || m_longest == 0 ? text.size() : (text.size() >= m_longest ? text.size() - m_longest + 1 : 0);
    std::vector<std::size_t> next(m_secrets.size(), none);
    for (std::size_t i = 0; i < m_secrets.size(); ++i) {
        if (!m_secrets[i].empty())
            next[i] = text.find(m_secrets[i]);
    }
    std::size_t from = 0;
    while (true) {
        std::size_t best = none;
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (next[i] == none)
                continue;
            if (best == none || next[i] < next[best] || (next[i] == next[best] && m_secrets[i].size() > m_secrets[best].size()))
                best = i;
        }
        if (best == none || next[best] >= open)
            break;
        out.append(text.substr(from, next[best] - from));
        out += k_redacted;
        from = next[best] + m_secrets[best].size();
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (next[i] != none && next[i] < from)
                next[i] = text.find(m_secrets[i], from);
        }
    }
    std::size_t const done = std::max(from, open);
    out.append(text.substr(from, done - from));
    m_pending.erase(0, done);
}

std::string redact(std::string_view text, std::vector<std::string> const& secrets)
{
    std::string out;
    out.reserve(text.size());
    Redactor redactor(secrets);
    redactor.feed(text, out);
    redactor.finish(out);
    return out;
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

bool wants_screenshot(json const& report)
{
    return report.is_object() && report.contains("screenshot") && report["screenshot"].is_boolean() && report["screenshot"].get<bool>();
}

Result<ordered_json> export_report(state::AppState& state, json const& report, std::optional<Screenshot> const& shot)
{
    if (state.journal)
        state.journal->event("feedback", feedback_record(report), true);
    // Everything recorded so far belongs in the report.
    auto const recorder = diag::recorder(state);
    recorder->flush();

    fs::path const data_dir = state.config.data_dir;
    fs::path const reports = data_dir / "reports";
    std::string const stamp = folder_name(unix_now());
    std::error_code ec;
    fs::create_directories(reports, ec);
    if (ec)
        return util::error("reports dir: " + ec.message());
    // Reports hold transcripts and answers: nobody else on the machine may list or read them.
    fs::permissions(reports, fs::perms::owner_all, fs::perm_options::replace, ec);
    // The folder is built under a hidden name of its own (mode 0700) and takes its name only once the
    // archive is written: a failed export leaves nothing half-written behind.
    std::string building_name = (reports / ("." + stamp + "-XXXXXX")).string();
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
    std::vector<std::string> files;
    auto unwritable = [&](std::string const& name) { return util::error("write zip: cannot write " + name + ": " + errno_text(errno)); };
    auto add = [&](std::string name, std::string_view bytes) -> Result<> {
        if (!write_entry(building / name, bytes, hidden))
            return unwritable(name);
        files.push_back(std::move(name));
        return {};
    };

    for (auto name : k_data_files) {
        std::string entry(name);
        switch (copy_redacted(data_dir / name, building / entry, hidden)) {
        case Copy::Done:
            files.push_back(std::move(entry));
            break;
        case Copy::Unreadable:
            break;
        case Copy::Unwritable:
            return unwritable(entry);
        }
    }
    ordered_json record {
        { "exportedAt", util::now_ms() },
        { "platform", diag::platform_info() },
        { "report", report },
        { "status", recorder->status() },
    };
    if (auto r = add("report.json", util::dump_pretty(record)); !r)
        return r.error();
    std::optional<std::string> screen_error;
    if (wants_screenshot(report)) {
        if (!shot)
            screen_error = "no screenshot was taken for this report";
        else if (!*shot)
            screen_error = shot->error().message;
        else {
            fs::path const path = building / k_screen_file;
            int fd = create_private(path);
            if (fd < 0)
                return unwritable(k_screen_file);
            bool write_failed = false;
            auto converted = platform::png_to_bmp(**shot, [&](std::string_view bytes) {
                write_failed = !util::write_all(fd, bytes);
                return !write_failed;
            });
            if (write_failed) {
                (void)close_or_remove(fd, path, false);
                return unwritable(k_screen_file);
            }
            if (!close_or_remove(fd, path, bool(converted))) {
                if (converted)
                    return unwritable(k_screen_file);
                screen_error = "the picture could not be saved as " + std::string(k_screen_file) + ": " + converted.error().message;
            } else
                files.emplace_back(k_screen_file);
        }
        if (screen_error) {
            if (auto r = add(k_screen_error_file, k_screen_error_prefix + *screen_error + "\n"); !r)
                return r.error();
        }
    }
    if (auto r = add("README.txt", k_readme); !r)
        return r.error();

    // Named so that no entry of the report can collide with it.
    constexpr char k_built_archive[] = ".archive.zip";
    auto bytes = write_archive(building, files, building / k_built_archive, dos_time(unix_now()));
    if (!bytes)
        return util::error("write zip: " + bytes.error().message);
    auto dir = take_name(reports, stamp, building, k_built_archive);
    if (!dir)
        return util::error("reports dir: " + dir.error().message);
    cleanup.kept = true;
    fs::path archive = *dir;
    archive += ".zip";

    ordered_json names = ordered_json::array();
    for (auto const& name : files)
        names.push_back(name);
    ordered_json result {
        { "bytes", *bytes },
        { "dir", util::path_text(*dir) },
        { "files", std::move(names) },
        { "path", util::path_text(archive) },
    };
    if (screen_error)
        result["screenshotError"] = *screen_error;
    if (state.journal)
        state.journal->event("feedback_export", json { { "bytes", *bytes }, { "path", result["path"] } });
    return Result<ordered_json>(boost::system::in_place_value, std::move(result));
}

runtime::Task<Result<ordered_json>> export_task(shell::Shell& app, state::SharedState state, json report)
{
    std::optional<Screenshot> shot;
    // Taken through the capture helper with our own windows covered, as the screen readings take theirs.
    if (wants_screenshot(report))
        shot = co_await audio::screenshot(state, llm::own_regions(app));
    // The job is a named local: g++ 12 destroys a capturing lambda temporary inside co_await twice.
    auto job = [state, report = std::move(report), shot = std::move(shot)] { return export_report(*state, report, shot); };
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
