// The problem report of the diagnostics window: `diag_export` writes the report, the application's own
// traces and, when asked, a screenshot into a dated folder under reports/ in the data directory and packs
// them into a ZIP archive beside it (libzip, entries stored, mode 0600). Files are copied piece by piece
// and the archive is written from the folder's copies, so a large log is never held in memory. Every
// export gets a name of its own: one in the same second as another gets a suffix. `diag_upload` posts
// the report with the most recent diagnostics events to the relay. The screenshot is taken on the shared
// runtime, the rest of the export on the blocking pool, the upload as a task on the shared runtime;
// none of it takes an AppState lock. Secrets (the relay token, the scoring key, any configured value
// whose key ends in TOKEN or KEY) are cut out of everything that leaves through either road.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class Shell;
}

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
// The report's screenshot, under the name the readme gives it, or in its place why there is none.
inline constexpr char k_screen_file[] = "screen.bmp";
inline constexpr char k_screen_error_file[] = "screen-error.txt";
inline constexpr char k_screen_error_prefix[] = "The screenshot could not be taken: ";
inline constexpr char k_redacted[] = "[redacted]";
// The data-directory files a report carries, in entry order.
inline constexpr std::string_view k_data_files[] = { "diag.jsonl", "diag.1.jsonl", "lumenfold.log", "session.jsonl",
    "panics.jsonl", "tokens.jsonl", "selfcheck.json", "settings.json", "diag.json" };

inline constexpr std::size_t k_upload_events = 600;
inline constexpr std::size_t k_detail_chars = 160;
// Files are copied into the report this many bytes at a time.
inline constexpr std::size_t k_copy_chunk = std::size_t(64) << 10;
// Shorter values are too common to cut out of a report without mangling it (a KEY of "1" would take
// every digit one with it), and are no secret worth the name.
inline constexpr std::size_t k_min_secret_chars = 4;

// The values that never leave the machine: the relay token, the scoring key, and the value of every
// process-environment or environment-file key whose name ends in TOKEN or KEY.
std::vector<std::string> secrets(state::AppState const& state);
// The text with every occurrence of each secret (and of its JSON-escaped form) replaced by "[redacted]";
// where two overlap, the one that starts first goes, and of two at one place the longer.
std::string redact(std::string_view text, std::vector<std::string> const& secrets);

// The same cut for a text that arrives in pieces: a secret split between two pieces is cut as if the
// text had come whole. It holds back less than the longest secret's length. The secrets are borrowed.
class Redactor {
public:
    explicit Redactor(std::vector<std::string> const& secrets);
    // Appends to `out` what is final of the text so far.
    void feed(std::string_view piece, std::string& out);
    // Appends the rest; the text is over.
    void finish(std::string& out);

private:
    void drain(bool last, std::string& out);

    std::vector<std::string> const& m_secrets;
    std::size_t m_longest { 0 };
    std::string m_pending;
};

// "lumenfold-YYYYMMDD-HHMMSS" for a UTC time in seconds since the epoch (negative counts as 0).
std::string folder_name(std::int64_t unix_seconds);
// An export whose name an export in the same second took gets "-2", "-3", … up to this many.
inline constexpr unsigned k_max_same_second = 1000;
// MS-DOS time and date of a UTC time; the year clamped to 1980..2107.
struct DosTime {
    std::uint16_t time;
    std::uint16_t date;
};
DosTime dos_time(std::int64_t unix_seconds);

// The "feedback" journal payload of a report argument.
json feedback_record(json const& report);

// True when the report asks for a screenshot ("screenshot" is the boolean true).
bool wants_screenshot(json const& report);
// The screenshot for a report: base64 PNG text, or why there is none.
using Screenshot = Result<std::string>;

// `diag_export` on the calling thread (the command runs it on the blocking pool): the export result
// {"bytes","dir","files","path"}, with "screenshotError" when the report asked for a screenshot and
// holds why there is none instead, or "reports dir: …" / "write zip: …". The folder is built under a
// hidden name and takes its own name with the archive, so a failed export leaves neither behind. A
// report that asks for a screenshot gets `shot` as screen.bmp, or its error in screen-error.txt.
Result<ordered_json> export_report(state::AppState& state, json const& report, std::optional<Screenshot> const& shot = std::nullopt);
// The command: takes the screenshot the report asks for through the capture helper, our own windows
// covered as in every screenshot of the program, then runs export_report on the blocking pool.
runtime::Task<Result<ordered_json>> export_task(shell::Shell& app, state::SharedState state, json report);

// The upload body {"appVersion","events","kind","platform","platformInfo","report","status"}.
json upload_body(state::AppState const& state, json const& report);
// The recent events: of the last 600 lines of the text, those that parse, in file order.
json recent_events(std::string_view text);
// `diag_upload`: the relay's JSON reply, or the message for the user.
runtime::Task<Result<json>> upload(state::SharedState state, json report);

}
