// Small services every module uses: the wall clock in milliseconds, character-counted text cuts and
// trims, UTF-8 checks, and private temporary folders. Everything here may be called from any thread; nothing
// here owns state beyond the call.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <boost/assert/source_location.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <functional>
#include <string>
#include <string_view>

namespace util {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Milliseconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_ms();
// Whole milliseconds from `from` to `now` on the steady clock; 0 when `now` is before `from`.
std::uint64_t ms_since(std::chrono::steady_clock::time_point from,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Where an item stamped `at` goes in a list kept in time order (`stamp` reads an item's time): after
// every item stamped at or before it, so that items of the same time stay in the order they came.
template<class List, class Stamp>
auto place_by_time(List& items, std::uint64_t at, Stamp stamp)
{
    return std::find_if(items.rbegin(), items.rend(), [&](auto const& item) { return std::invoke(stamp, item) <= at; }).base();
}

// The value of a whole text of ASCII digits, with at most one "+" before them; nothing for any other
// text (a sign "-", white space, nothing after the sign) or a value past 64 bits.
std::optional<std::uint64_t> parse_plus_digits(std::string_view text);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_utf8(std::string_view text);
// Number of Unicode scalar values; an invalid byte counts as one.
std::size_t char_count(std::string_view text);
// The first n characters followed by "…" when the text is longer; the text unchanged otherwise.
std::string truncate_chars(std::string_view text, std::size_t n);
// The first n characters, with no ellipsis.
std::string first_chars(std::string_view text, std::size_t n);
// The last n characters.
std::string last_chars(std::string_view text, std::size_t n);
// Removes Unicode white space at both ends.
std::string trim(std::string_view text);
// True for the Unicode white space that trim removes; false for -1, an ill-formed byte.
bool is_white_space(std::int32_t code);
// The character that starts at byte `at` of the text: where its bytes end, and its code point, or -1
// for an ill-formed sequence (counted as one character, as char_count does).
struct NextChar {
    std::size_t end { 0 };
    std::int32_t code { -1 };
};
NextChar next_char(std::string_view text, std::size_t at);
// How many of the bytes end on a character boundary: a character whose bytes run past the end is left
// out, for the bytes that follow to complete. For text read a block at a time, each block's whole
// characters then read exactly as they would in the whole text.
std::size_t whole_chars_length(std::string_view bytes);
bool is_blank(std::string_view text);
// The text with ASCII A-Z lowered to a-z and every other byte unchanged, whatever the locale: for names
// that are ASCII by definition (schemes, header and host names, file extensions, language tags). UTF-8 stays
// valid. Case-blind comparison of such names is boost::beast::iequals.
std::string ascii_lower(std::string_view text);
// The C library's text for an errno value, for the messages that say what failed.
std::string errno_text(int e);
// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Writes all of the text to a descriptor, retrying short writes and EINTR; false with errno set on failure.
bool write_all(int fd, std::string_view text);
// As write_all, but says how many bytes went out: all of them, or fewer with errno set (a full disk
// takes what fits and refuses the rest), so that a writer can later write on from there.
std::size_t write_most(int fd, std::string_view text);
// Writes the text to standard error in one write where it can, so that lines of different threads
// never interleave mid-line; a failure is ignored.
void say(std::string_view text);
// Runs fn on a new thread with the given stack size and waits for it; an exception it throws comes back
// out of this call. Falls back to the calling thread when no such thread can be made.
void run_with_stack(std::size_t stack_bytes, std::function<void()> const& fn);
// The signals the application ignores so that a write to a closed pipe or socket, or past the file size
// limit (a user's ulimit), fails with an error the writer handles rather than ending the process with
// nothing saved. The children this program starts itself (spawn_program, the helpers) get both back at
// their default action. Those GLib starts (the web view's processes, the opener behind open_url) start
// without a hook of ours and keep SIGXFSZ ignored: a write of theirs past the file size limit fails
// with EFBIG instead of ending them.
inline constexpr int k_write_signals[] = { SIGPIPE, SIGXFSZ };
// posix_spawn with this process's environment and the default signal state: the application ignores
// the write signals and may block signals on its threads, and a child must inherit none of it. The
// child leads a process group of its own; helpers start through runtime::spawn_helper. Error or 0.
int spawn_program(int* pid, char const* program, void const* file_actions, char* const argv[]);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(char const* name);
// An environment switch: set and exactly "1".
bool env_switch(char const* name);

// Compact JSON for records and events: keys as the value holds them, invalid UTF-8 replaced.
std::string dump(json const& value);
std::string dump(ordered_json const& value);
// Pretty form of the files: two-space indent, no final line feed.
std::string dump_pretty(json const& value);
std::string dump_pretty(ordered_json const& value);

// The bounds put on JSON text from outside (pages, the relay, the speech service) before it is parsed:
// the parser's memory grows with size and nesting, so a hostile message could take gigabytes. Both are far
// above any real message (the deepest real one nests under ten levels).
struct JsonLimits {
    std::size_t max_bytes { 8 * 1024 * 1024 };
    std::size_t max_depth { 256 };
};
// How deeply the text's arrays and objects nest, counting only brackets outside strings; the scan stops
// once the depth passes stop_after.
std::size_t json_depth(std::string_view text, std::size_t stop_after);
// What is wrong with the text's size or nesting for these limits, in words fit for a log line; nothing
// when it is within them.
std::optional<std::string> json_bounds_error(std::string_view text, JsonLimits limits);
// Parses text within the limits. The error says what was wrong (too large, nested too deeply, not
// JSON) in words fit for a log line.
Result<json> parse_json_bounded(std::string_view text, JsonLimits limits = {});

// Everything the program keeps is private to the user: files 0600, folders 0700.
inline constexpr unsigned k_private_file_mode = 0600;
inline constexpr unsigned k_private_dir_mode = 0700;

// fsync, retried on EINTR; false with errno set on failure.
bool fsync_retrying(int fd);
// The n-th name (from 1) tried for a file or folder claimed by creating it: the base itself, then
// "<base>-2", "<base>-3", ….
std::filesystem::path nth_name(std::filesystem::path const& base, unsigned n);
// Flushes the folder that holds the target, so that a file made, renamed or linked there lasts; false
// when the folder cannot be opened or flushed.
bool sync_folder_of(std::filesystem::path const& target);
// Where a whole-file write failed: the file being written and errno.
struct FileFault {
    std::filesystem::path path;
    int error { 0 };
};
// Every temporary file the program writes ends in this, and nothing else it keeps does: what a kill
// between write and rename leaves is recognised by it.
inline constexpr std::string_view k_tmp_suffix = ".tmp";
// Writes a file whole: `fill` writes the new text into the temporary file `tmp` (false with errno set),
// which is flushed, closed with the given mode and renamed over `target`, and the folder is flushed so
// that the rename lasts. A reader sees the old file or the new one, never a part, and `tmp` is gone
// afterwards whatever happened. An empty `tmp` takes a fresh unique name beside the target, for files
// that several threads may write at once.
std::optional<FileFault> replace_whole(std::filesystem::path const& target, std::filesystem::path tmp, unsigned mode,
    std::function<bool(int fd)> const& fill);
// Writes a whole private file next to the target as <name>.tmp, flushes it to disk and renames it over
// the target: a reader sees the old file or the new one, never a part.
Result<> write_file_replacing(std::filesystem::path const& target, std::string const& text);
// Writes a whole private file when none exists at the target (true), or leaves an existing one alone
// (false). The file appears whole or not at all.
Result<bool> write_file_if_absent(std::filesystem::path const& target, std::string const& text);
// Creates the folder and any missing parents, and makes the folder itself 0700.
Result<> make_private_dirs(std::filesystem::path const& dir);
// Reads a whole file; nothing and the errno of the failure (ENOENT for a missing file) otherwise, for
// callers that tell a missing file from an unreadable one.
std::optional<std::string> read_bytes(std::filesystem::path const& path, int& err);
// Reads a whole file; an error names the path.
Result<std::string> read_file(std::filesystem::path const& path);
// The limit of read_small_file for the program's own small files (marks, settings, preferences): far
// above what any of them holds.
inline constexpr std::size_t k_small_file_limit = 64 * 1024;
// Reads one of the program's own small files: only a regular file that is not a link and holds at most
// max_bytes. Nothing when there is no such path. The error says why anything else was passed over (a
// link, a FIFO or another kind of file, a larger file, a failed read), naming the path; a FIFO is never
// waited on and a link never followed, so what sits there cannot stall a start or speak for a file
// elsewhere.
Result<std::optional<std::string>> read_small_file(std::filesystem::path const& path, std::size_t max_bytes = k_small_file_limit);
// The path as text, with bytes that are not UTF-8 replaced.
std::string path_text(std::filesystem::path const& path);

// Creates <temp dir>/<prefix>-<pid>-<ms>[-n] as a new folder with mode 0700. An existing path is never
// reused (it could belong to someone else): the next free name is taken instead. The caller removes
// the folder when done.
Result<std::filesystem::path> private_temp_dir(std::string const& prefix);
// Removes the folders private_temp_dir(prefix) made for processes that no longer run (a process that
// ended in the middle of its work leaves its folder behind). Folders of running processes, of other
// users, and paths that are not plain folders are left alone. base defaults to the temporary folder.
void remove_stale_temp_dirs(std::string const& prefix, std::optional<std::filesystem::path> base = std::nullopt);

// A fault the program raises itself, carrying where it was raised; panics.jsonl records the location.
class Panic : public std::runtime_error {
public:
    Panic(std::string const& message, boost::source_location where)
        : std::runtime_error(message)
        , m_where(where)
    {
    }
    boost::source_location const& where() const { return m_where; }

private:
    boost::source_location m_where;
};
[[noreturn]] void panic(std::string const& message, boost::source_location where = BOOST_CURRENT_LOCATION);

}
