// The legend store: the candidate's profile notes, one folder per legend under <data>/legends, each
// holding lumenfold.md, with the active legend's name in legend-active.txt. Every call reads or writes
// the files, from whichever thread calls it; all that is kept in memory is what the last whole read of
// an active legend found, which spares a later read of the same unchanged file everything past the
// characters it keeps. Whole-file writes go
// through a temporary file, fsync and rename, so a crash leaves the old text or the new, never half.
// Also here: the folder walk that gathers text files for an import (the import itself, which talks to
// the relay, lives with the answer engine), the source picker's command (the picker itself is picker.hpp)
// and the paths it handed out.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class Shell;
}

namespace legend {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr char k_default_name[] = "Legend 1";
inline constexpr char k_template[] = "# Legend\n\nOne fact per line. Who this candidate is, what they built, what they claim.\n";
inline constexpr char k_active_file[] = "legend-active.txt";
// Characters of the active legend read at all, and of it shown in the payload's "body".
inline constexpr std::size_t k_load_chars = 8000;
inline constexpr std::size_t k_body_chars = 2000;

// ---- The store ----

// The folder name of a legend: lower-case ASCII letters, digits, "-" and "_"; every run of other
// characters becomes one "-"; dashes trimmed at both ends; "legend-1" when nothing is left.
std::string slug(std::string const& name);
// <data>/legends/<slug>/lumenfold.md
std::filesystem::path path_for(std::filesystem::path const& data, std::string const& name);
// The trimmed content of legend-active.txt; "Legend 1" when it is missing, unreadable, not UTF-8 or blank.
std::string active(std::filesystem::path const& data);
// The active legend's text, trimmed and cut to its first 8000 characters; "" when it cannot be read or
// is not UTF-8. An unchanged file is read only as far as those characters.
std::string load_active(std::filesystem::path const& data);
// The first n characters, no ellipsis.
std::string cap_chars(std::string const& text, std::size_t n);
// The legend folders (folders or links to folders, UTF-8 names, not hidden), sorted by bytes.
std::vector<std::string> list(std::filesystem::path const& data);
// Creates the legend's folder and, when its file is missing, writes the template.
util::Result<> create(std::filesystem::path const& data, std::string const& name);
// Appends the trimmed text as one line; the number of characters appended (0 for blank text, which
// writes nothing). Appends are serialised within the process, so two imports finishing together both
// land. A file that exists but cannot be read is left alone and the append fails; a file that is not
// UTF-8 keeps its bytes and gets the line added after them.
util::Result<std::size_t> append(std::filesystem::path const& data, std::string const& name, std::string const& text);
// Writes the whole file by temporary file, fsync and rename; the error is the system's error text.
util::Result<> write_whole(std::filesystem::path const& target, std::string const& text);

// The active legend as the page selects it: its slug when that folder exists, else the raw name.
std::string legend_active(state::AppState const& state);
// {"active", "body", "names", "profile"} in this order; "profile" is {"path", "holds"}: the candidate
// context file the answers read, and what it gives them (profile::holds_name).
ordered_json legend_payload(state::AppState const& state);

// ---- Commands (the dispatcher routes; arguments are already decoded) ----

json cmd_get_legends(state::AppState const& state);
// Makes the named legend active (created when new) and sends "legend" to the answer window.
util::Result<json> cmd_set_legend(shell::Shell& app, state::AppState& state, std::string const& name);
// Appends to the active legend and journals "legend_append".
util::Result<json> cmd_append_legend(state::AppState& state, std::string const& text);

// ---- The source picker ----

// The open panel for one file or folder: {"kind": "dir"|"file", "path"} or {"path": null}. Call it from
// a thread of the blocking pool: the panel runs on the main thread while this waits.
json pick_source(shell::Shell& app, state::SharedState const& state);
// The command: pick_source on the blocking pool; "panel: " and the fault when that job fails.
runtime::Task<util::Result<json>> cmd_pick_legend_source(shell::Shell& app, state::SharedState state);
// True when this path (trimmed) is one the picker returned in this run of the application. The imports
// read nothing else, so a page cannot make the application read and send an arbitrary file.
bool was_picked(state::AppState const& state, std::string const& path);

// ---- Gathering files for an import ----

inline constexpr std::uint64_t k_max_bytes = 2'000'000;
inline constexpr std::size_t k_max_files = 200;
inline constexpr std::size_t k_probe_bytes = 8192;

struct ImportedFile {
    std::string title;
    std::string text;
};

// The folders a walk never enters (dependency, build and VCS folders), and the extensions of the text
// kinds it reads, lower-case. Sized by their initializers, so that no slot is left empty: "" would take
// "notes." for a text file.
inline constexpr auto k_skipped_folders =
    std::to_array<std::string_view>({ "node_modules", ".git", "target", "dist", "build", "venv", ".venv" });
inline constexpr auto k_text_extensions = std::to_array<std::string_view>({ "md", "txt", "rst", "py", "js", "ts", "tsx", "jsx",
    "json", "yaml", "yml", "toml", "rs", "go", "java", "c", "cpp", "h", "hpp", "cs", "rb", "sh", "sql", "html", "css", "swift" });

// True for the names of folders a walk never enters.
bool skipped_folder(std::string const& name);
// True when the name's extension (after its last ".", ASCII case ignored) is one of the text kinds read.
bool readable_extension(std::string const& name);
// Depth-first walk of folder in name order, adding (path relative to root, text) for each regular text
// file, up to 200 files and 2,000,000 bytes in all; the last file is cut to fit. Hidden entries,
// symbolic links, skipped folders, other extensions, binary, non-UTF-8 and unreadable files are passed
// over silently.
void collect_into(std::filesystem::path const& folder, std::filesystem::path const& root, std::vector<ImportedFile>& files,
    std::uint64_t& total);

}
