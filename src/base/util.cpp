/*
 * Holds the program's shared helpers: UTF-8 text handling built on ICU's U8_NEXT walk, bounded
 * JSON checks, and POSIX file and process calls. The text functions count characters as
 * for_each_char steps through them, so an ill-formed step counts as one character and is kept or
 * replaced as a unit. File writes fill a temporary file, flush it, then rename or link it onto the
 * target and flush the folder. Failures come back as Result errors whose messages are built from
 * path_text and errno_text.
 */
#include "base/util.hpp"


#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace util {

namespace fs = std::filesystem;

std::uint64_t now_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before the epoch gives 0, not a wrapped huge value.
    return ms < 0 ? 0 : std::uint64_t(ms);
}

std::optional<std::uint64_t> parse_plus_digits(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only one '+' is removed, so "++5", "+" and "" give nullopt; from_chars rejects '-', trailing
    // text ("4x") and values past 64 bits.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point now)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count();
    // A from later than now gives 0 rather than wrapping.
    return ms < 0 ? 0 : std::uint64_t(ms);
}

namespace {

// Walks the text one character at a time; ill-formed bytes come back as c < 0, one byte each.
template<class F>
void for_each_char(std::string_view text, F f)
{
    auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
    std::int32_t length = std::int32_t(text.size());
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past the character, so [start, i) is its bytes.
        U8_NEXT(s, i, length, c);
        if (!f(start, i, c))
            return;
    }
}

}

bool is_utf8(std::string_view text)
{
    bool ok = true;
    // Returning false at the first bad character ends the walk early.
    for_each_char(text, [&](std::int32_t, std::int32_t, UChar32 c) {
        if (c < 0)
            ok = false;
        return ok;
    });
    return ok;
}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for_each_char(bytes, [&](std::int32_t start, std::int32_t end, UChar32 c) {
        // Valid characters are copied byte for byte, so well-formed text comes back unchanged.
        if (c < 0)
            out += "\uFFFD";
        else
            out.append(bytes.substr(std::size_t(start), std::size_t(end - start)));
        return true;
    });
    return out;
}

std::size_t char_count(std::string_view text)
{
    std::size_t n = 0;
    for_each_char(text, [&](std::int32_t, std::int32_t, UChar32) {
        ++n;
        return true;
    });
    return n;
}

std::string first_chars(std::string_view text, std::size_t n)
{
    std::size_t seen = 0;
    std::size_t cut = text.size();
    for_each_char(text, [&](std::int32_t start, std::int32_t, UChar32) {
        // For "héllo" and n = 2, the third character starts at byte 3 ('é' is two bytes), giving
        // "hé"; text shorter than n keeps cut at its full size.
        if (seen == n) {
            cut = std::size_t(start);
            return false;
        }
        ++seen;
        return true;
    });
    return std::string(text.substr(0, cut));
}

std::string truncate_chars(std::string_view text, std::size_t n)
{
    // The ellipsis is added on top of the n characters: "abcdef" with n = 3 gives "abc…", four
    // characters.
    if (char_count(text) <= n)
        return std::string(text);
    return first_chars(text, n) + "\u2026";
}

std::string last_chars(std::string_view text, std::size_t n)
{
    std::size_t total = char_count(text);
    if (total <= n)
        return std::string(text);
    // With 6 characters and n = 2, skip is 4 and the cut falls at the start of the fifth
    // character.
    std::size_t skip = total - n;
    std::size_t seen = 0;
    std::size_t cut = 0;
    for_each_char(text, [&](std::int32_t start, std::int32_t, UChar32) {
        if (seen == skip) {
            cut = std::size_t(start);
            return false;
        }
        ++seen;
        return true;
    });
    return std::string(text.substr(cut));
}

std::string trim(std::string_view text)
{
    // begin == size marks "no non-blank character yet"; all-blank or empty text leaves begin >=
    // end and returns empty.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for_each_char(text, [&](std::int32_t start, std::int32_t next, UChar32 c) {
        // Ill-formed bytes are never blank, so they are kept.
        if (c >= 0 && u_isUWhiteSpace(c))
            return true;
        if (begin == text.size())
            begin = std::size_t(start);
        // end follows the last non-blank character, so trailing white space is dropped.
        end = std::size_t(next);
        return true;
    });
    if (begin >= end)
        return {};
    return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// Negative codes, from ill-formed bytes, count as not white space.
bool is_white_space(std::int32_t code) { return code >= 0 && u_isUWhiteSpace(code); }

NextChar next_char(std::string_view text, std::size_t at)
{
    auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
    std::int32_t i = std::int32_t(at);
    UChar32 c;
    U8_NEXT(s, i, std::int32_t(text.size()), c);
    return NextChar { std::size_t(i), c };
}

std::size_t whole_chars_length(std::string_view bytes)
{
    // A character is at most four bytes: its first byte is among the last four, or it is whole.
    std::size_t const n = bytes.size();
    // For text ending in E2 82 (the first two bytes of a three-byte character), back 1 is a
    // continuation byte, back 2 reads lead E2, length 3 > 2, so the last 2 bytes are cut.
    for (std::size_t back = 1; back <= std::min<std::size_t>(n, 4); ++back) {
        auto lead = static_cast<std::uint8_t>(bytes[n - back]);
        if ((lead & 0xC0) == 0x80)
            continue;
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // A complete last character has length == back and keeps all n bytes; if the last four
        // bytes are all continuations, n is returned too.
        return length > back ? n - back : n;
    }
    return n;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    // Bytes of multi-byte characters lie outside 'A'..'Z', so non-ASCII text passes through
    // unchanged.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string> env_text(char const* name)
{
    char const* v = std::getenv(name);
    // A value that is not valid UTF-8 is treated as unset.
    if (!v || !is_utf8(v))
        return std::nullopt;
    return std::string(v);
}

bool env_switch(char const* name)
{
    char const* v = std::getenv(name);
    // Only the exact value "1" turns a switch on; "true" or "yes" do not.
    return v && std::strcmp(v, "1") == 0;
}

// The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing.
std::string dump(json const& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump(ordered_json const& value) { return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }
std::string dump_pretty(json const& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }
std::string dump_pretty(ordered_json const& value) { return value.dump(2, ' ', false, ordered_json::error_handler_t::replace); }

// Counts bracket nesting without parsing: brackets inside strings (escapes included) are skipped,
// and extra closers never take depth below zero. "[{\"a\":[1]}]" gives 3.
std::size_t json_depth(std::string_view text, std::size_t stop_after)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char ch : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (ch == '\\')
                escaped = true;
            else if (ch == '"')
                in_string = false;
            continue;
        }
        switch (ch) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            deepest = std::max(deepest, ++depth);
            // Returning as soon as the limit is passed bounds the scan on deeply nested input.
            if (deepest > stop_after)
                return deepest;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::optional<std::string> json_bounds_error(std::string_view text, JsonLimits limits)
{
    // The size check runs first, so the depth scan never runs over oversized text.
    if (text.size() > limits.max_bytes)
        return "the message is too large (" + std::to_string(text.size()) + " bytes; the limit is " + std::to_string(limits.max_bytes) + ")";
    if (json_depth(text, limits.max_depth) > limits.max_depth)
        return "the message nests more than " + std::to_string(limits.max_depth) + " levels deep";
    return std::nullopt;
}

Result<json> parse_json_bounded(std::string_view text, JsonLimits limits)
{
    if (auto why = json_bounds_error(text, limits))
        return error(std::move(*why));
    // With exceptions off, malformed input yields a discarded value rather than a throw.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return error("the message is not JSON");
    return Result<json>(boost::system::in_place_value, std::move(parsed));
}

std::string errno_text(int e) { return std::strerror(e); }

std::size_t write_most(int fd, std::string_view text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // Partial writes loop on the remainder; EINTR retries without counting.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that took nothing and reported no error would otherwise leave errno stale.
            if (n == 0)
                errno = EIO;
            break;
        }
        done += std::size_t(n);
    }
    return done;
}

// Empty text writes nothing and counts as success.
bool write_all(int fd, std::string_view text) { return write_most(fd, text) == text.size(); }

// A failed write to stderr is ignored: there is nowhere left to report it.
void say(std::string_view text) { (void)write_all(2, text); }

// Runs fn on a new thread with the given stack size and joins it, so the call blocks like a direct
// one. A fault thrown by fn is carried back and rethrown here. If the thread cannot be made, fn
// runs on the calling thread's own stack.
void run_with_stack(std::size_t stack_bytes, std::function<void()> const& fn)
{
    // Job lives on this stack frame; the join before returning keeps it valid for the thread.
    struct Job {
        std::function<void()> const* fn;
        std::exception_ptr fault;
    } job { &fn, nullptr };
    auto body = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
            (*j->fn)();
        } catch (...) {
            j->fault = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_t thread;
    bool started = ::pthread_attr_init(&attr) == 0;
    if (started) {
        // setstacksize fails for sizes the system refuses (below its minimum, say), which takes
        // the fallback path.
        started = ::pthread_attr_setstacksize(&attr, stack_bytes) == 0 && ::pthread_create(&thread, &attr, body, &job) == 0;
        ::pthread_attr_destroy(&attr);
    }
    if (started)
        ::pthread_join(thread, nullptr);
    else
        body(&job);
    if (job.fault)
        std::rethrow_exception(job.fault);
}

int spawn_program(int* pid, char const* program, void const* file_actions, char* const argv[])
{
    posix_spawnattr_t attr;
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0)
        return rc;
    sigset_t defaults;
    sigemptyset(&defaults);
    // Signal dispositions that are ignored, and the signal mask, survive exec; resetting the
    // k_write_signals set and clearing the mask gives the child the defaults.
    for (int sig : k_write_signals)
        sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    // A group of its own: what the child starts in turn can be ended with it, and a Ctrl+C meant for
    // the program reaches it only through the program's own stop.
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    // Returns 0 or posix_spawn's error number; errno is not used.
    pid_t child = -1;
    int rc = ::posix_spawn(&child, program, static_cast<posix_spawn_file_actions_t const*>(file_actions), &attr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
    *pid = child;
    return rc;
}

bool fsync_retrying(int fd)
{
    // Only EINTR is retried; any other error leaves errno set for the caller.
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

namespace {

// Fills an open temporary file, gives it its mode and flushes it; on failure the file is gone.
std::optional<FileFault> fill_and_close(int fd, fs::path const& tmp, unsigned mode, std::function<bool(int fd)> const& fill)
{
    // errno is passed as an argument, so it is read before close and unlink can change it.
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return FileFault { tmp, e };
    };
    // fchmod: the mode must not depend on the umask or on a leftover temporary file.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || !fill(fd))
        return fail(errno);
    // Without the flush, a crash soon after the rename can leave the target empty.
    if (!fsync_retrying(fd))
        return fail(errno);
    // A failed close can report a delayed write error, so it counts as a failed write.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return FileFault { tmp, e };
    }
    return std::nullopt;
}

}

// n of 0 or 1 gives base itself; n = 3 gives "base-3".
fs::path nth_name(fs::path const& base, unsigned n) { return n <= 1 ? base : fs::path(base.string() + "-" + std::to_string(n)); }

bool sync_folder_of(fs::path const& target)
{
    // A bare file name lives in the current folder.
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    bool synced = fsync_retrying(dfd);
    ::close(dfd);
    return synced;
}

namespace {

// A new file beside the target under a name of its own (<target>.XXXXXX.tmp), filled, given its mode,
// flushed and closed. Every temporary name ends in ".tmp", so that a start can tell what a kill left.
std::optional<FileFault> write_unique_tmp(fs::path const& target, fs::path& tmp, unsigned mode, std::function<bool(int fd)> const& fill)
{
    // mkostemps replaces the six X's and keeps the suffix after them, so the name ends in
    // k_tmp_suffix.
    std::string name = target.native() + ".XXXXXX" + std::string(k_tmp_suffix);
    int fd = ::mkostemps(name.data(), static_cast<int>(k_tmp_suffix.size()), O_CLOEXEC);
    // tmp is set before the check so a fault names the path that was tried.
    tmp = name;
    if (fd < 0)
        return FileFault { tmp, errno };
    return fill_and_close(fd, tmp, mode, fill);
}

}

std::optional<FileFault> replace_whole(fs::path const& target, fs::path tmp, unsigned mode, std::function<bool(int fd)> const& fill)
{
    if (tmp.empty()) {
        if (auto fault = write_unique_tmp(target, tmp, mode, fill))
            return fault;
    } else {
        // O_NOFOLLOW refuses a link at the given temporary name; O_TRUNC drops what an earlier run
        // left there.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
        if (fd < 0)
            return FileFault { tmp, errno };
        if (auto fault = fill_and_close(fd, tmp, mode, fill))
            return fault;
    }
    // rename replaces the target in one step, so readers see the old file or the new one. A
    // failure here reports target as its path, which is how callers tell a failed rename from a
    // failed write.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return FileFault { target, e };
    }
    // Flushing the folder makes the rename itself survive a crash; its result is not checked.
    sync_folder_of(target);
    return std::nullopt;
}

Result<> write_file_replacing(fs::path const& target, std::string const& text)
{
    fs::path tmp = target;
    tmp += k_tmp_suffix;
    auto fault = replace_whole(target, tmp, k_private_file_mode, [&](int fd) { return write_all(fd, text); });
    if (!fault)
        return {};
    // Only a rename failure carries target as its path (see replace_whole).
    if (fault->path == target)
        return error("cannot rename " + path_text(tmp) + " to " + path_text(target) + ": " + errno_text(fault->error));
    return error("cannot write " + path_text(tmp) + ": " + errno_text(fault->error));
}

Result<bool> write_file_if_absent(fs::path const& target, std::string const& text)
{
    // symlink_status counts a link, even a dangling one, as present.
    if (fs::exists(fs::symlink_status(target)))
        return false;
    // Written whole under a name of its own, then linked: link() never replaces, so a file that
    // appeared meanwhile wins and is left alone.
    fs::path tmp;
    if (auto fault = write_unique_tmp(target, tmp, k_private_file_mode, [&](int fd) { return write_all(fd, text); }))
        return error("cannot write " + path_text(fault->path) + ": " + errno_text(fault->error));
    // errno is read straight away, before unlink can change it.
    int rc = ::link(tmp.c_str(), target.c_str());
    int e = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) {
        sync_folder_of(target);
        return true;
    }
    // A file created meanwhile by another writer gives the same answer as one found at the start.
    if (e == EEXIST)
        return false;
    return error("cannot create " + path_text(target) + ": " + errno_text(e));
}

Result<> make_private_dirs(fs::path const& dir)
{
    struct stat st {};
    // stat follows links, so a link to a folder is taken as that folder.
    bool existed = ::stat(dir.c_str(), &st) == 0;
    if (!existed) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return error("cannot create the folder " + path_text(dir) + ": " + ec.message());
        if (::stat(dir.c_str(), &st) != 0)
            return error("cannot create the folder " + path_text(dir) + ": " + errno_text(errno));
    }
    if (!S_ISDIR(st.st_mode))
        return error("cannot create the folder " + path_text(dir) + ": " + errno_text(ENOTDIR));
    // A folder we made is ours to set; an existing one only loses the rights of others. Write permission
    // its owner took away stays away: that folder is meant to be left as it is.
    mode_t want = existed ? (st.st_mode & S_IRWXU) : mode_t(k_private_dir_mode);
    // For an existing folder of mode 0755, want is 0700; for 0555 it is 0500. Comparing all 07777
    // bits also clears setuid, setgid and sticky bits. chmod runs only when the mode differs.
    if ((st.st_mode & 07777) != want && ::chmod(dir.c_str(), want) != 0)
        return error("cannot make the folder " + path_text(dir) + " private: " + errno_text(errno));
    return {};
}

// Reads to end of file in 64 KiB chunks; on failure err holds the errno and the file is closed.
std::optional<std::string> read_bytes(fs::path const& path, int& err)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

Result<std::string> read_file(fs::path const& path)
{
    int err = 0;
    auto bytes = read_bytes(path, err);
    if (!bytes)
        return error("cannot read " + path_text(path) + ": " + errno_text(err));
    return Result<std::string>(boost::system::in_place_value, std::move(*bytes));
}

// A missing path (or a file where a folder was expected on the way) is a success holding nullopt;
// a link, anything but a regular file, or a file over max_bytes is an error.
Result<std::optional<std::string>> read_small_file(fs::path const& path, std::size_t max_bytes)
{
    using Read = Result<std::optional<std::string>>;
    std::string const where = path_text(path);
    auto refuse = [&](struct stat const& st) -> std::optional<Read> {
        if (S_ISLNK(st.st_mode))
            return Read(error(where + " is a link"));
        if (!S_ISREG(st.st_mode))
            return Read(error(where + " is not a regular file"));
        if (std::uint64_t(st.st_size) > max_bytes)
            return Read(error(where + " is larger than " + std::to_string(max_bytes) + " bytes"));
        return std::nullopt;
    };
    // Looked at first, so that a device or a FIFO is never even opened.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Read(boost::system::in_place_value, std::nullopt);
        return error("cannot read " + where + ": " + errno_text(errno));
    }
    if (auto refused = refuse(st))
        return *refused;
    // What is opened is checked again: the path may have been replaced in between.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return Read(boost::system::in_place_value, std::nullopt);
        // ELOOP comes from O_NOFOLLOW when the path became a link after the lstat; O_NONBLOCK
        // keeps an open of a FIFO swapped in from waiting for a writer.
        return error(errno == ELOOP ? where + " is a link" : "cannot read " + where + ": " + errno_text(errno));
    }
    std::optional<Read> refused;
    if (::fstat(fd, &st) != 0)
        refused = Read(error("cannot read " + where + ": " + errno_text(errno)));
    else
        refused = refuse(st);
    std::string out;
    char buf[16384];
    // One byte past the limit tells a file that grew meanwhile.
    while (!refused && out.size() <= max_bytes) {
        // Reads stop at max_bytes + 1 in total: with a limit of 10, an eleventh byte read marks
        // the file too large.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes + 1 - out.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refused = Read(error("cannot read " + where + ": " + errno_text(errno)));
        else if (n == 0)
            break;
        else
            out.append(buf, std::size_t(n));
    }
    ::close(fd);
    if (refused)
        return *refused;
    if (out.size() > max_bytes)
        return error(where + " is larger than " + std::to_string(max_bytes) + " bytes");
    return Read(boost::system::in_place_value, std::move(out));
}

// Valid names come back as they are; otherwise each ill-formed step becomes U+FFFD, so the text is
// always UTF-8 for messages.
std::string path_text(fs::path const& path)
{
    std::string const& raw = path.native();
    if (is_utf8(raw))
        return raw;
    std::string out;
    for_each_char(raw, [&](std::int32_t start, std::int32_t next, UChar32 c) {
        if (c < 0)
            out += "\uFFFD";
        else
            out.append(raw, std::size_t(start), std::size_t(next - start));
        return true;
    });
    return out;
}

Result<fs::path> private_temp_dir(std::string const& prefix)
{
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    std::string stem = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(now_ms());
    // The first try is <prefix>-<pid>-<ms>, then the same with -1 up to -99 while a name is taken;
    // any other mkdir error ends the search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path dir = base / (attempt == 0 ? stem : stem + "-" + std::to_string(attempt));
        if (::mkdir(dir.c_str(), 0700) == 0) {
            // mkdir honours the umask, which can only take bits away; make the mode exact anyway.
            ::chmod(dir.c_str(), 0700);
            return Result<fs::path>(boost::system::in_place_value, dir);
        }
        if (errno != EEXIST)
            return error("cannot create the folder " + path_text(dir) + ": " + errno_text(errno));
    }
    return error("cannot create a private folder under " + path_text(base) + ": every name is taken");
}

// Removes folders named <prefix>-<pid>-... under the temp folder (or base) when they are real
// folders owned by this user and their pid no longer runs. Errors are ignored: an iteration error
// ends the walk, and a failed removal skips that folder.
void remove_stale_temp_dirs(std::string const& prefix, std::optional<fs::path> base)
{
    std::error_code ec;
    fs::path root = base ? *base : fs::temp_directory_path(ec);
    if (!base && ec)
        root = "/tmp";
    std::string const head = prefix + "-";
    for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(head))
            continue;
        // <prefix>-<pid>-<ms>[-n]
        std::string_view rest = std::string_view(name).substr(head.size());
        auto dash = rest.find('-');
        // At most nine digits keeps stol within range.
        if (dash == 0 || dash == std::string_view::npos || rest.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos
            || dash > 9)
            continue;
        auto pid = ::pid_t(std::stol(std::string(rest.substr(0, dash))));
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            continue;
        // kill(pid, 0) succeeding, or failing with anything but ESRCH (EPERM for another user's
        // process), means the process may still run, so the folder is kept.
        if (pid == ::getpid() || pid < 1 || ::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
    }
}

// Panic carries the message and the source location of the caller.
void panic(std::string const& message, boost::source_location where) { throw Panic(message, where); }

}
