// The problem report of the diagnostics window: `diag_export` writes the report and the application's
// own traces into a dated folder under reports/ in the data directory and packs them into a ZIP archive
// beside it (libzip, entries stored, written to a temporary name, synced and renamed, mode 0600);
// `diag_upload` posts the report with the most recent diagnostics events to the relay. The export runs
// on the blocking pool, the upload as a task on the shared runtime; neither takes an AppState lock.
// Secrets (the relay token, the scoring key, any configured value whose key ends in TOKEN or KEY) are
// cut out of everything that leaves through either road.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace diag_report {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using util::Result;

inline constexpr char k_readme[] = "Lumenfold diagnostic report\n"
                                   "---------------------------\n"
                                   "This folder is what to send back.\n"
                                   "\n"
                                   "lumenfold-*.zip   everything below, compressed — send this file\n"
                                   "report.json       the feedback form, app version, OS and build info\n"
                                   "diag.jsonl        machine trace: keystrokes (editor apps only), focus\n"
                                   "changes, caret snapshots, timings, errors\n"
                                   "lumenfold.log     rotating app log\n"
                                   "session.jsonl     last session: transcript, questions, answers\n"
                                   "panics.jsonl      crash records, if any\n"
                                   "screen.bmp        desktop screenshot, if you asked for one\n"
                                   "\n"
                                   "No audio is recorded and nothing is uploaded. Typed characters are\n"
                                   "only kept while a code editor is focused; other apps record the key\n"
                                   "code without the character.\n";
inline constexpr char k_screen_error[] = "screen capture is Windows-only in this build\n";
inline constexpr char k_redacted[] = "[redacted]";
// The data-directory files a report carries, in entry order.
inline constexpr std::string_view k_data_files[] = { "diag.jsonl", "diag.1.jsonl", "lumenfold.log", "session.jsonl",
    "panics.jsonl", "tokens.jsonl", "selfcheck.json", "settings.json", "diag.json" };

inline constexpr std::size_t k_upload_events = 600;
inline constexpr std::size_t k_detail_chars = 160;
// Shorter values are too common to cut out of a report without mangling it (a KEY of "1" would take
// every digit one with it), and are no secret worth the name.
inline constexpr std::size_t k_min_secret_chars = 4;

// The values that never leave the machine: the relay token, the scoring key, and the value of every
// process-environment or environment-file key whose name ends in TOKEN or KEY.
std::vector<std::string> secrets(state::AppState const& state);
// The text with every occurrence of each secret (and of its JSON-escaped form) replaced by "[redacted]".
std::string redact(std::string text, std::vector<std::string> const& secrets);

// "lumenfold-YYYYMMDD-HHMMSS" for a UTC time in seconds since the epoch (negative counts as 0).
std::string folder_name(std::int64_t unix_seconds);
// MS-DOS time and date of a UTC time; the year clamped to 1980..2107.
struct DosTime {
    std::uint16_t time;
    std::uint16_t date;
};
DosTime dos_time(std::int64_t unix_seconds);

// The "feedback" journal payload of a report argument.
json feedback_record(json const& report);

// `diag_export` on the calling thread (the command runs it on the blocking pool): the export result
// {"bytes","dir","files","path"} or "reports dir: …" / "write zip: …". The folder is built under a
// hidden name and renamed once the archive is written, so a failed export leaves neither behind.
Result<ordered_json> export_report(state::AppState& state, json const& report);
runtime::Task<Result<ordered_json>> export_task(state::SharedState state, json report);

// The upload body {"appVersion","events","kind","platform","platformInfo","report","status"}.
json upload_body(state::AppState const& state, json const& report);
// The recent events: of the last 600 lines of the text, those that parse, in file order.
json recent_events(std::string_view text);
// `diag_upload`: the relay's JSON reply, or the message for the user.
runtime::Task<Result<json>> upload(state::SharedState state, json report);

}
