/*
 * Picks an editor profile (key, display name, font stack, language) for an application from its
 * identifier and name, by lower-cased substring tests in a fixed order where the first match wins;
 * anything unmatched gets a generic profile under the application's own name. default_font_size
 * gives 14 for the chrome key and 13 otherwise.
 */
#include "ax/profiles.hpp"

#include <unicode/unistr.h>

#include <string>

namespace ax {

namespace {

std::string lower(std::string_view text)
{
    std::string out;
    // ICU lower-cases non-ASCII letters too, by Unicode rules.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size()))).toLower().toUTF8String(out);
    return out;
}

bool contains(std::string const& text, std::string_view part) { return text.find(part) != std::string::npos; }

Profile vscode() { return { "vscode", "VS Code", "Menlo, SFMono-Regular, monospace", "typescript" }; }
Profile jetbrains() { return { "pycharm", "JetBrains", "'JetBrains Mono', Menlo, monospace", "python" }; }
Profile chrome() { return { "chrome", "Chrome", "Menlo, monospace", "javascript" }; }

}

Profile profile_for(std::string_view bundle_id, std::string_view name)
{
    std::string const b = lower(bundle_id);
    std::string const n = lower(name);
    // Only Visual Studio Code is recognised by its name too: its identifier varies between builds.
    if (contains(b, "vscode") || contains(n, "visual studio code"))
        return vscode();
    // These two are tested on the identifier only.
    if (contains(b, "pycharm") || contains(b, "jetbrains"))
        return jetbrains();
    if (contains(b, "google.chrome") || contains(b, "chromium"))
        return chrome();
    // An empty name becomes "Generic".
    return { "generic", name.empty() ? std::string("Generic") : std::string(name), "Menlo, monospace", "typescript" };
}

double default_font_size(Profile const& profile) { return profile.key == "chrome" ? 14 : 13; }

}
