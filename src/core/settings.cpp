/*
 * Reads, checks, clamps and writes the user's display settings kept as settings.json in the data
 * directory. parse checks the JSON, repeated keys and value types. The private read adds file and
 * UTF-8 checks and clamps what parse returns. load_at_start sets an unusable file aside with
 * keep_bad and returns a notice. Saver holds the last refused record so that a later save or retry
 * can report catching up. to_json and apply_patch use camelCase keys, while file_text writes
 * snake_case ones.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

namespace settings {

using util::json;
using util::ordered_json;

namespace {

// Rounds to two decimals: 0.256 becomes 0.26.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// NaN or an infinity becomes 1.0, which lies in both the scale and opacity ranges; anything else
// is pinned to [lo, hi] and rounded, so clamp_scale(2.0) gives 1.6.
double clamp_range(double v, double lo, double hi)
{
    if (!std::isfinite(v))
        return 1.0;
    return round2(std::min(std::max(v, lo), hi));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// JSON has no number for NaN or infinity, so such a value is sent as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}

std::string clamp_accent(std::string const& text)
{
    // Only '#' followed by exactly six hex digits passes, keeping its case: "#1a2B3c" stays as it
    // is, while "#abc" becomes the default accent.
    if (text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), is_hex))
        return text;
    return k_default_accent;
}

double clamp_scale(double v) { return clamp_range(v, 0.7, 1.6); }
double clamp_opacity(double v) { return clamp_range(v, 0.3, 1.0); }

Settings Settings::clamped(Settings s)
{
    s.accent = clamp_accent(s.accent);
    s.scale = clamp_scale(s.scale);
    s.opacity = clamp_opacity(s.opacity);
    return s;
}

std::string Settings::file_text() const
{
    // ordered_json keeps insertion order, so the file lists scale, opacity, accent, wisp_auto and
    // think_mode in that order; these are the keys parse reads.
    ordered_json o;
    o["scale"] = scale;
    o["opacity"] = opacity;
    o["accent"] = accent;
    o["wisp_auto"] = wisp_auto;
    o["think_mode"] = think_mode;
    return util::dump_pretty(o);
}

std::optional<util::FileFault> Settings::save(std::filesystem::path const& data_dir) const
{
    std::filesystem::path const file = data_dir / "settings.json";
    std::filesystem::path tmp = file;
    tmp += util::k_tmp_suffix;
    std::string const text = file_text();
    // The text is written through util::replace_whole with the temporary path beside the file, and
    // its fault, if any, is the result.
    return util::replace_whole(file, tmp, util::k_private_file_mode, [&](int fd) { return util::write_all(fd, text); });
}

Saver::Outcome Saver::save(Settings const& record, std::filesystem::path const& data_dir)
{
    std::lock_guard lock(m_mutex);
    auto fault = record.save(data_dir);
    if (!fault) {
        // caught_up is true only when this success follows one or more refused saves.
        bool const caught_up = m_pending.has_value();
        m_pending.reset();
        return Outcome { std::nullopt, caught_up };
    }
    // first is true only for the first refusal in a row; a later refusal replaces the pending
    // record with the newer one.
    bool first = !m_pending;
    m_pending = record;
    return Outcome { Refused { std::move(*fault), first }, false };
}

bool Saver::retry(std::filesystem::path const& data_dir)
{
    std::lock_guard lock(m_mutex);
    // With nothing pending this returns false; a save that fails again also returns false and
    // keeps the record pending.
    if (!m_pending || m_pending->save(data_dir))
        return false;
    m_pending.reset();
    return true;
}

bool Saver::pending() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.has_value();
}

// Maps a save's errno to the word a caller receives; any errno not listed gives "other".
std::string refusal_reason(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return "full";
    case EROFS:
        return "readOnly";
    case EACCES:
    case EPERM:
        return "denied";
    default:
        return "other";
    }
}

json Settings::to_json() const
{
    // The keys here are camelCase, the same ones apply_patch accepts.
    return json {
        { "accent", accent },
        { "opacity", finite_or_null(opacity) },
        { "scale", finite_or_null(scale) },
        { "thinkMode", think_mode },
        { "wispAuto", wisp_auto },
    };
}

std::optional<Settings> parse(std::string_view text, std::string* why)
{
    auto refuse = [&](std::string reason) -> std::optional<Settings> {
        if (why)
            *why = std::move(reason);
        return std::nullopt;
    };
    // The parser keeps the last of two equal keys; a settings file with one is refused instead.
    bool repeated = false;
    // There is one key set per open object, so a key repeated inside a nested object also counts,
    // while the same key in two sibling objects does not.
    std::vector<std::set<std::string>> seen;
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            seen.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!seen.empty())
                seen.pop_back();
            break;
        case json::parse_event_t::key:
            if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second)
                repeated = true;
            break;
        default:
            break;
        }
        return true;
    };
    // With exceptions off, a broken text comes back discarded; it is then parsed again with
    // exceptions only to get the parser's message.
    json doc = json::parse(text, watch, false);
    if (doc.is_discarded()) {
        try {
            json again = json::parse(text);
        } catch (json::exception const& e) {
            // "[json.exception.parse_error.101] parse error at line 1, column 36: …" without its tag.
            std::string message = e.what();
            auto tag_end = message.find("] ");
            return refuse(tag_end == std::string::npos ? message : message.substr(tag_end + 2));
        }
        // This is reached only if the second parse succeeds where the first one failed.
        return refuse("not JSON");
    }
    if (repeated)
        return refuse("a key is given twice");
    if (!doc.is_object())
        return refuse("not a JSON object");

    Settings s;
    // Unknown keys are ignored and values are taken unclamped, since read clamps them afterwards;
    // an integer counts as a number, so "scale": 1 gives 1.0.
    for (auto const& [key, value] : doc.items()) {
        if (key == "scale" || key == "opacity") {
            if (!value.is_number())
                return refuse("\"" + key + "\" is not a number");
            (key == "scale" ? s.scale : s.opacity) = value.get<double>();
        } else if (key == "accent") {
            if (!value.is_string())
                return refuse("\"accent\" is not a text");
            s.accent = value.get<std::string>();
        } else if (key == "wisp_auto" || key == "think_mode") {
            if (!value.is_boolean())
                return refuse("\"" + key + "\" is not true or false");
            (key == "wisp_auto" ? s.wisp_auto : s.think_mode) = value.get<bool>();
        }
    }
    return s;
}

namespace {

// The settings in settings.json, or why they cannot be used; nothing at all when there is no file. A path
// that is no small plain file (a link, a FIFO, a file far too large for settings) is not read at all:
// `passed_over` then says why, and there is nothing to keep of it.
std::optional<Settings> read(std::filesystem::path const& file, std::string& why, std::string& passed_over)
{
    auto text = util::read_small_file(file);
    if (!text) {
        std::error_code ec;
        auto st = std::filesystem::symlink_status(file, ec);
        // symlink_status does not follow links, so a link is never plain; a small regular file
        // that still failed to read sets why and is kept aside, while anything else is only named
        // in passed_over.
        bool plain = st.type() == std::filesystem::file_type::regular && std::filesystem::file_size(file, ec) <= util::k_small_file_limit && !ec;
        if (plain)
            why = "it cannot be read";
        else
            passed_over = text.error().message;
        return std::nullopt;
    }
    // A read that succeeds with nothing means there is no file, so neither why nor passed_over is
    // set.
    if (!*text)
        return std::nullopt;
    if (!util::is_utf8(**text)) {
        why = "it is not UTF-8 text";
        return std::nullopt;
    }
    auto parsed = parse(**text, &why);
    if (!parsed)
        return std::nullopt;
    return Settings::clamped(std::move(*parsed));
}

// Keeps the unusable file beside it under the first ".bad" name that is free or already holds the same
// bytes; a copy, so that a disk too full for it still leaves the file where it was, then moved aside.
std::optional<std::filesystem::path> keep_bad(std::filesystem::path const& file)
{
    auto read = util::read_small_file(file);
    std::optional<std::string> text = read ? *read : std::nullopt;
    // The candidates are file.bad, then file.bad.2 up to file.bad.99.
    for (unsigned n = 1; n < 100; ++n) {
        std::filesystem::path bad = file;
        bad += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
        if (text) {
            // Only a plain file of the same size can hold the same bytes.
            auto there = util::read_small_file(bad, text->size());
            // A candidate that already holds these bytes is reused, so the same unusable file does
            // not gather copies over several starts.
            if (there && *there && **there == *text)
                return bad;
            // A free candidate gets a copy and the original stays where it is; if no copy is made,
            // the checks below fall back to renaming.
            if (there && !*there) {
                if (auto made = util::write_file_if_absent(bad, *text); made && *made)
                    return bad;
            }
        }
        std::error_code ec;
        // A taken name, a dangling link included, moves on to the next number; the first free name
        // gets the file by rename, and a failed rename ends the search.
        if (std::filesystem::exists(std::filesystem::symlink_status(bad, ec)))
            continue;
        if (::rename(file.c_str(), bad.c_str()) == 0)
            return bad;
        return std::nullopt;
    }
    return std::nullopt;
}

}

Settings load(std::filesystem::path const& data_dir)
{
    std::string why;
    std::string passed_over;
    // Here any problem with the file gives the defaults, with no notice and nothing kept aside.
    return read(data_dir / "settings.json", why, passed_over).value_or(Settings::default_());
}

Loaded load_at_start(std::filesystem::path const& data_dir)
{
    std::filesystem::path const file = data_dir / "settings.json";
    std::string why;
    std::string passed_over;
    if (auto loaded = read(file, why, passed_over))
        return Loaded { std::move(*loaded), std::nullopt };
    if (!passed_over.empty()) {
        // Nothing of ours to keep: the next save puts a file of its own in its place.
        util::say("[settings] " + passed_over + "; the defaults are used\n");
        return Loaded {};
    }
    // An empty why with nothing passed over means there was no file.
    if (why.empty())
        return Loaded {};
    auto kept = keep_bad(file);
    std::string where = kept ? "the old file is kept as " + util::path_text(*kept) : "the old file could not be kept";
    return Loaded { Settings::default_(), "Your settings in " + util::path_text(file) + " could not be used (" + why + ") and were reset to the defaults; " + where + "." };
}

Settings apply_patch(Settings s, json const& patch)
{
    if (patch.is_object()) {
        // Absent keys and values of the wrong type leave the field as it was; each value taken is
        // clamped, so {"scale": 3} gives 1.6.
        if (auto it = patch.find("scale"); it != patch.end() && it->is_number())
            s.scale = clamp_scale(it->get<double>());
        if (auto it = patch.find("opacity"); it != patch.end() && it->is_number())
            s.opacity = clamp_opacity(it->get<double>());
        if (auto it = patch.find("accent"); it != patch.end() && it->is_string())
            s.accent = clamp_accent(it->get<std::string>());
        if (auto it = patch.find("wispAuto"); it != patch.end() && it->is_boolean())
            s.wisp_auto = it->get<bool>();
        if (auto it = patch.find("thinkMode"); it != patch.end() && it->is_boolean())
            s.think_mode = it->get<bool>();
    }
    // Clamping the whole record again also corrects fields the patch did not touch.
    return Settings::clamped(std::move(s));
}

}
