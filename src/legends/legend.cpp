#include "legends/legend.hpp"

#include "base/util.hpp"
#include "core/profile.hpp"
#include "core/journal.hpp"
#include "legends/picker.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace legend {

namespace fs = std::filesystem;

namespace {

using util::errno_text;

// A JSON value converts from almost anything, so the result names its side explicitly.
util::Result<json> ok(json v) { return util::Result<json>(boost::system::in_place_value, std::move(v)); }

// Serialises read-modify-write appends within the process: an import finishing while append_legend
// runs would otherwise write back a text that lacks the other's entry.
std::mutex& append_mutex()
{
    static std::mutex m;
    return m;
}

// The legends folder and one legend's folder, created when missing and kept private like everything
// else the program writes.
util::Result<> make_folder(fs::path const& legend_dir)
{
    for (fs::path const& dir : { legend_dir.parent_path(), legend_dir }) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return util::error(ec.message());
        if (::chmod(dir.c_str(), util::k_private_dir_mode) != 0)
            return util::error(errno_text(errno));
    }
    return {};
}

}

// ---- The store ----

std::string slug(std::string const& name)
{
    std::string folded = util::ascii_lower(util::trim(name));
    std::string out;
    bool last_was_replacement = false;
    for (char c : folded) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (keep) {
            out += c;
            last_was_replacement = false;
        } else if (!last_was_replacement) {
            // Bytes of one non-ASCII character are all "other" and fold into the same single dash.
            out += '-';
            last_was_replacement = true;
        }
    }
    auto first = out.find_first_not_of('-');
    if (first == std::string::npos)
        return slug(k_default_name);
    auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

fs::path path_for(fs::path const& data, std::string const& name) { return data / "legends" / slug(name) / "lumenfold.md"; }

std::string active(fs::path const& data)
{
    int err = 0;
    auto text = util::read_bytes(data / k_active_file, err);
    if (!text || !util::is_utf8(*text))
        return k_default_name;
    std::string name = util::trim(*text);
    return name.empty() ? std::string(k_default_name) : name;
}

namespace {

// A file as the system knows it: a save by rename, a write or a change of size gives another.
struct Identity {
    std::uint64_t device { 0 };
    std::uint64_t inode { 0 };
    std::int64_t size { 0 };
    std::int64_t modified_s { 0 };
    std::int64_t modified_ns { 0 };
    std::int64_t changed_s { 0 };
    std::int64_t changed_ns { 0 };
    bool operator==(Identity const&) const = default;
};

Identity identity_of(struct stat const& st)
{
    return Identity { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size), std::int64_t(st.st_mtim.tv_sec),
        std::int64_t(st.st_mtim.tv_nsec), std::int64_t(st.st_ctim.tv_sec), std::int64_t(st.st_ctim.tv_nsec) };
}

// What one pass over a legend file found: the opening load_active keeps (the first k_load_chars
// characters after the leading white space, as the file has them) and what the rest of the file decides
// of it: whether all of it is UTF-8, and whether anything but white space follows the opening (else the
// opening's own trailing white space goes too).
struct Scan {
    std::string opening;
    std::uint64_t opening_end { 0 };
    bool opening_complete { false };
    bool valid { true };
    bool text_after { false };
    // The pass saw everything that decides the text: the file's end, or an ill-formed byte.
    bool settled { false };

    std::string text() const { return !valid ? std::string() : text_after ? opening : util::trim(opening); }
};

enum class Rest { Read, Skip };

// Reads the file from where it stands a block at a time, keeping no more than the opening. With
// Rest::Skip the pass ends once the opening is complete. Nothing when a read fails.
std::optional<Scan> scan(int fd, Rest rest)
{
    Scan s;
    std::string pending;
    std::uint64_t pending_at = 0;
    std::size_t chars = 0;
    bool leading = true;
    char block[16384];
    while (true) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        bool const end = n == 0;
        pending.append(block, std::size_t(n));
        std::string_view piece(pending.data(), end ? pending.size() : util::whole_chars_length(pending));
        std::size_t at = 0;
        while (at < piece.size() && chars < k_load_chars) {
            auto c = util::next_char(piece, at);
            if (c.code < 0) {
                s.valid = false;
                s.settled = true;
                return s;
            }
            if (!leading || !util::is_white_space(c.code)) {
                leading = false;
                s.opening.append(piece.substr(at, c.end - at));
                s.opening_end = pending_at + c.end;
                ++chars;
            }
            at = c.end;
        }
        s.opening_complete = chars == k_load_chars;
        if (s.opening_complete && rest == Rest::Skip)
            return s;
        std::string_view after = piece.substr(at);
        if (!util::is_utf8(after)) {
            s.valid = false;
            s.settled = true;
            return s;
        }
        s.text_after = s.text_after || !util::is_blank(after);
        if (end) {
            s.settled = true;
            return s;
        }
        pending_at += piece.size();
        pending.erase(0, piece.size());
    }
}

// The last whole pass over an active legend, for the file it was made of. A wisp request sends only the
// legend's first characters, yet whether they go out trimmed, or at all, depends on the whole file: an
// unchanged file is then read only as far as what is sent, its opening checked against the pass, and
// the pass speaks for the rest. Process-wide, as the file is: an entry answers only for the very path
// and file it was read from, whichever state asks.
struct Remembered {
    fs::path path;
    Identity identity;
    Scan scan;
};

std::mutex& remembered_mutex()
{
    static std::mutex m;
    return m;
}

std::optional<Remembered>& remembered()
{
    static std::optional<Remembered> last;
    return last;
}

}

std::string load_active(fs::path const& data)
{
    fs::path const file = path_for(data, active(data));
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    struct stat st {};
    std::optional<Identity> identity;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        identity = identity_of(st);
    std::optional<Scan> known;
    if (identity) {
        std::lock_guard lock(remembered_mutex());
        if (auto const& last = remembered(); last && last->path == file && last->identity == *identity)
            known = last->scan;
    }

    std::optional<Scan> read;
    if (known && known->opening_complete) {
        read = scan(fd, Rest::Skip);
        // The same opening in the same file: the pass's word on the rest holds.
        if (read && read->opening_complete && read->opening == known->opening && read->opening_end == known->opening_end) {
            ::close(fd);
            return known->text();
        }
        // Written over in place within the clock's tick: read it whole after all.
        read.reset();
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            ::close(fd);
            return "";
        }
    }
    read = scan(fd, Rest::Read);
    // Remembered only when the file did not change while it was read.
    struct stat after {};
    bool unchanged = identity && ::fstat(fd, &after) == 0 && identity_of(after) == *identity;
    ::close(fd);
    if (!read)
        return "";
    if (unchanged && read->settled) {
        std::lock_guard lock(remembered_mutex());
        remembered() = Remembered { file, *identity, *read };
    }
    return read->text();
}

std::string cap_chars(std::string const& text, std::size_t n) { return util::first_chars(text, n); }

std::vector<std::string> list(fs::path const& data)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(data / "legends", ec);
    if (ec)
        return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code kind_ec;
        if (!fs::is_directory(it->path(), kind_ec))
            continue;
        std::string name = it->path().filename().native();
        if (name.empty() || name.front() == '.' || !util::is_utf8(name))
            continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

util::Result<> write_whole(fs::path const& target, std::string const& text)
{
    // A rewrite keeps the file's mode; a new file is private.
    struct stat st;
    unsigned mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : util::k_private_file_mode;
    // A unique temporary name: commands and the import may write the same file at once.
    if (auto fault = util::replace_whole(target, {}, mode, [&](int fd) { return util::write_all(fd, text); }))
        return util::error(errno_text(fault->error));
    return {};
}

util::Result<> create(fs::path const& data, std::string const& name)
{
    fs::path file = path_for(data, name);
    if (auto made = make_folder(file.parent_path()); !made)
        return made.error();
    struct stat st;
    if (::stat(file.c_str(), &st) == 0)
        return {};
    return write_whole(file, k_template);
}

util::Result<std::size_t> append(fs::path const& data, std::string const& name, std::string const& text)
{
    std::string entry = util::trim(text);
    if (entry.empty())
        return std::size_t(0);
    fs::path file = path_for(data, name);
    if (auto made = make_folder(file.parent_path()); !made)
        return made.error();

    std::lock_guard lock(append_mutex());
    int err = 0;
    auto current = util::read_bytes(file, err);
    if (!current) {
        // Only a missing file starts from the template; one that cannot be read is left as it is.
        if (err != ENOENT)
            return util::error(errno_text(err));
        current = std::string(k_template);
    }
    std::string whole = std::move(*current);
    if (whole.empty() || whole.back() != '\n')
        whole += '\n';
    whole += entry;
    whole += '\n';
    if (auto written = write_whole(file, whole); !written)
        return written.error();
    return util::char_count(entry);
}

std::string legend_active(state::AppState const& state)
{
    auto const& data = state.config.data_dir;
    std::string raw = active(data);
    std::string s = slug(raw);
    auto names = list(data);
    return std::find(names.begin(), names.end(), s) != names.end() ? s : raw;
}

ordered_json legend_payload(state::AppState const& state)
{
    auto const& data = state.config.data_dir;
    ordered_json out;
    out["active"] = legend_active(state);
    out["body"] = cap_chars(load_active(data), k_body_chars);
    out["names"] = list(data);
    // What the answers read, beside the notes that only the wisp reads: the card names the file and says
    // what it gives them (the user's own profile, the sample a first start wrote, or nothing).
    out["profile"] = ordered_json { { "path", util::path_text(state.config.context_path) },
        { "holds", profile::holds_name(profile::read(state.config.context_path).holds) } };
    return out;
}

// ---- Commands ----

json cmd_get_legends(state::AppState const& state) { return json(legend_payload(state)); }

util::Result<json> cmd_set_legend(shell::Shell& app, state::AppState& state, std::string const& name)
{
    if (util::trim(name).empty())
        return util::error("Legend name is empty.");
    auto const& data = state.config.data_dir;
    std::string s = slug(name);
    if (auto made = create(data, s); !made)
        return util::error("legend: " + made.error().message);
    // The slug, not the name as typed: it resolves to the same folder and survives any later rename of
    // the display text.
    if (auto written = write_whole(data / k_active_file, s); !written)
        return util::error("legend: " + written.error().message);
    auto payload = legend_payload(state);
    app.emit_to("answer", "legend", payload);
    return ok(json(payload));
}

util::Result<json> cmd_append_legend(state::AppState& state, std::string const& text)
{
    auto appended = append(state.config.data_dir, legend_active(state), text);
    if (!appended)
        return util::error("legend append: " + appended.error().message);
    if (state.journal)
        state.journal->event("legend_append", json { { "chars", *appended } });
    return ok(json(legend_payload(state)));
}

// ---- The source picker ----

json pick_source(shell::Shell& app, state::SharedState const& state)
{
    auto chosen = pick_legend_source(app, state->diag);
    if (!chosen)
        return json { { "path", nullptr } };
    std::error_code ec;
    bool dir = fs::is_directory(fs::path(*chosen), ec);
    std::string text = util::path_text(fs::path(*chosen));
    state->picked_sources.with([&](std::set<std::string>& picked) { picked.insert(text); });
    return json { { "kind", dir ? "dir" : "file" }, { "path", text } };
}

runtime::Task<util::Result<json>> cmd_pick_legend_source(shell::Shell& app, state::SharedState state)
{
    // The panel waits on the user for as long as they need, so it must not hold a runtime thread.
    std::optional<json> picked;
    std::string fault;
    try {
        auto job = [&app, state] { return pick_source(app, state); };
        picked = co_await runtime::spawn_blocking(std::move(job));
    } catch (std::exception const& e) {
        fault = e.what();
    }
    if (!picked)
        co_return util::error("panel: " + fault);
    co_return ok(std::move(*picked));
}

bool was_picked(state::AppState const& state, std::string const& path)
{
    return state.picked_sources.with([&](std::set<std::string> const& picked) { return picked.contains(path); });
}

// ---- Gathering ----

bool skipped_folder(std::string const& name)
{
    return std::find(k_skipped_folders.begin(), k_skipped_folders.end(), name) != k_skipped_folders.end();
}

bool readable_extension(std::string const& name)
{
    auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string ext = util::ascii_lower(std::string_view(name).substr(dot + 1));
    return std::find(k_text_extensions.begin(), k_text_extensions.end(), ext) != k_text_extensions.end();
}

namespace {

// Reads at most limit bytes of an open file; a read error keeps what came before it.
std::string read_up_to(int fd, std::uint64_t limit, std::uint64_t size_hint)
{
    std::string out;
    out.reserve(std::size_t(std::min(limit, size_hint)));
    char buf[65536];
    while (out.size() < limit) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, std::size_t(n));
    }
    return out;
}

}

void collect_into(fs::path const& folder, fs::path const& root, std::vector<ImportedFile>& files, std::uint64_t& total)
{
    auto full = [&] { return files.size() >= k_max_files || total >= k_max_bytes; };
    if (full())
        return;
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end(), [](fs::path const& a, fs::path const& b) { return a.filename().native() < b.filename().native(); });

    for (auto const& path : entries) {
        if (full())
            return;
        std::string name = path.filename().native();
        if (name.empty() || name.front() == '.' || !util::is_utf8(name))
            continue;
        // Never through a link: one could lead out of the chosen folder or round in a cycle.
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (!skipped_folder(name))
                collect_into(path, root, files, total);
            continue;
        }
        // Only regular files: reading a pipe or a device would wait forever or never end.
        if (!S_ISREG(st.st_mode) || !readable_extension(name))
            continue;

        std::uint64_t budget = k_max_bytes - total;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            continue;
        }
        std::string bytes = read_up_to(fd, budget + 1, std::uint64_t(opened.st_size) + 1);
        ::close(fd);

        std::size_t probe = std::min(bytes.size(), k_probe_bytes);
        if (bytes.empty() || std::memchr(bytes.data(), 0, probe) != nullptr || !util::is_utf8(bytes))
            continue;
        std::size_t keep = std::size_t(std::min<std::uint64_t>(bytes.size(), budget));
        while (keep > 0 && keep < bytes.size() && (static_cast<unsigned char>(bytes[keep]) & 0xC0) == 0x80)
            --keep;
        if (keep == 0)
            continue;
        bytes.resize(keep);

        std::string rel = path.native().substr(std::min(path.native().size(), root.native().size()));
        while (!rel.empty() && rel.front() == '/')
            rel.erase(0, 1);
        std::string title = util::path_text(fs::path(rel));
        std::replace(title.begin(), title.end(), '\\', '/');
        total += keep;
        files.push_back(ImportedFile { std::move(title), std::move(bytes) });
    }
}

}
