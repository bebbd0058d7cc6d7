#include "core/settings.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace settings {

using util::json;
using util::ordered_json;

namespace {

double round2(double v) { return std::round(v * 100.0) / 100.0; }

double clamp_range(double v, double lo, double hi)
{
    if (!std::isfinite(v))
        return 1.0;
    return round2(std::min(std::max(v, lo), hi));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}

std::string clamp_accent(std::string const& text)
{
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
    ordered_json o;
    o["scale"] = scale;
    o["opacity"] = opacity;
    o["accent"] = accent;
    o["wisp_auto"] = wisp_auto;
    o["think_mode"] = think_mode;
    return util::dump_pretty(o);
}

void Settings::save(std::filesystem::path const& data_dir) const
{
    (void)util::write_file_replacing(data_dir / "settings.json", file_text());
}

json Settings::to_json() const
{
    return json {
        { "accent", accent },
        { "opacity", finite_or_null(opacity) },
        { "scale", finite_or_null(scale) },
        { "thinkMode", think_mode },
        { "wispAuto", wisp_auto },
    };
}

std::optional<Settings> parse(std::string_view text)
{
    // The parser keeps the last of two equal keys; a settings file with one is refused instead.
    bool repeated = false;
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
    json doc = json::parse(text, watch, false);
    if (doc.is_discarded() || repeated || !doc.is_object())
        return std::nullopt;

    Settings s;
    for (auto const& [key, value] : doc.items()) {
        if (key == "scale" || key == "opacity") {
            if (!value.is_number())
                return std::nullopt;
            (key == "scale" ? s.scale : s.opacity) = value.get<double>();
        } else if (key == "accent") {
            if (!value.is_string())
                return std::nullopt;
            s.accent = value.get<std::string>();
        } else if (key == "wisp_auto" || key == "think_mode") {
            if (!value.is_boolean())
                return std::nullopt;
            (key == "wisp_auto" ? s.wisp_auto : s.think_mode) = value.get<bool>();
        }
    }
    return s;
}

Settings load(std::filesystem::path const& data_dir)
{
    auto text = util::read_file(data_dir / "settings.json");
    if (!text || !util::is_utf8(*text))
        return Settings::default_();
    auto parsed = parse(*text);
    if (!parsed)
        return Settings::default_();
    return Settings::clamped(std::move(*parsed));
}

Settings apply_patch(Settings s, json const& patch)
{
    if (patch.is_object()) {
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
    return Settings::clamped(std::move(s));
}

}
