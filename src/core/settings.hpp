// The user's settings: window scale, page opacity and accent, wisp auto-start and think mode. Held in
// AppState under a lock of their own, read from settings.json once at start-up and written back on
// every change by a command or shortcut; a write the disk refuses is kept and tried again (Saver).
// Every record held in memory has passed Settings::clamped.
#pragma once

#include "base/util.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace settings {

inline constexpr char k_default_accent[] = "#7fd1b9";

struct Settings {
    double scale { 1.0 };
    double opacity { 1.0 };
    std::string accent { k_default_accent };
    bool wisp_auto { true };
    bool think_mode { false };

    static Settings default_() { return {}; }
    static Settings clamped(Settings s);

    // settings.json: pretty, fields in declaration order, no final line feed.
    std::string file_text() const;
    // Writes settings.json.tmp, then renames it over settings.json; the fault says which file failed
    // and with what errno.
    std::optional<util::FileFault> save(std::filesystem::path const& data_dir) const;
    // The pages' form, keys sorted.
    util::json to_json() const;

    bool operator==(Settings const&) const = default;
};

// "#" and six hexadecimal digits (case kept), else the default accent.
std::string clamp_accent(std::string const& text);
// Not finite: 1.0; else clamped to [lo, hi] and rounded to two decimals, halves away from zero.
double clamp_scale(double v);
double clamp_opacity(double v);

// Parses settings.json text strictly: a missing key takes its default, an unknown key is skipped; a
// wrong type, a repeated key, a number out of range or anything after the object fails the whole, and
// `why` (when given) says what was wrong.
std::optional<Settings> parse(std::string_view text, std::string* why = nullptr);
// Loads <data dir>/settings.json; any failure gives the defaults. The result is clamped.
Settings load(std::filesystem::path const& data_dir);

// Start-up's load. A settings.json that is there but cannot be used gives the defaults too, and since
// the next save replaces it, it is first kept beside as settings.json.bad (settings.json.bad.2 … when
// an earlier, different one is there); `reset` then says so for the user.
struct Loaded {
    Settings settings;
    std::optional<std::string> reset;
};
Loaded load_at_start(std::filesystem::path const& data_dir);

// The saves of the running application. A record the disk refuses (a full disk, most often) is kept to
// be written again by retry(), from the watchdog's thread, and by the next save of a change; the
// refusal is reported once until a save succeeds again. Any thread may call it; the writes are one at a
// time.
class Saver {
public:
    struct Refused {
        util::FileFault fault;
        // The first refusal since the last save that succeeded: the one to tell the user of.
        bool first { false };
    };
    struct Outcome {
        // The disk refused the record, which is kept for retry().
        std::optional<Refused> refused;
        // Written now after earlier refusals: the user, told of those, is to hear that it is saved.
        bool caught_up { false };
    };
    // Saves the record.
    Outcome save(Settings const& record, std::filesystem::path const& data_dir);
    // Writes the kept record, if any; true when it was written now.
    bool retry(std::filesystem::path const& data_dir);
    // Whether a record waits to be written.
    bool pending() const;

private:
    mutable std::mutex m_mutex;
    std::optional<Settings> m_pending;
};

// What a refused write was refused for, as the card names it: "full" (no room, or the quota), "readOnly",
// "denied" or "other".
std::string refusal_reason(int error);

// Applies a set_settings patch to a record and returns the clamped result.
Settings apply_patch(Settings current, util::json const& patch);

}
