#include "platform/app_id.hpp"

#include "base/util.hpp"

#include <fstream>
#include <map>
#include <sstream>

namespace platform {

namespace {

std::string read_small_file(std::string const& path, std::size_t most = 65536)
{
    std::ifstream in(path, std::ios::binary);
    std::string out(most, '\0');
    in.read(out.data(), std::streamsize(most));
    out.resize(std::size_t(in.gcount()));
    return out;
}

bool reverse_dns(std::string const& id) { return id.find('.') != std::string::npos && id.find('/') == std::string::npos; }

// systemd escapes "-" in unit names as "\x2d".
std::string unescape_unit(std::string text)
{
    for (std::size_t at; (at = text.find("\\x2d")) != std::string::npos;)
        text.replace(at, 4, "-");
    return text;
}

}

// The application id a desktop launcher put into the process's cgroup: "app-flatpak-<id>-<n>.scope",
// "app-gnome-<id>-<n>.scope", "app-<id>@<n>.service" and the like.
std::string app_id_from_cgroup(std::int32_t pid)
{
    std::string text = read_small_file("/proc/" + std::to_string(pid) + "/cgroup");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto slash = line.rfind('/');
        std::string unit = line.substr(slash == std::string::npos ? 0 : slash + 1);
        if (unit.rfind("app-", 0) != 0)
            continue;
        bool scope = unit.ends_with(".scope");
        if (!scope && !unit.ends_with(".service"))
            continue;
        unit = unit.substr(4, unit.size() - 4 - (scope ? 6 : 8));
        if (auto at = unit.find('@'); at != std::string::npos)
            unit = unit.substr(0, at);
        else if (scope) {
            if (auto dash = unit.rfind('-'); dash != std::string::npos)
                unit = unit.substr(0, dash);
        }
        // The launcher's name comes first when there is one; the id itself holds dots.
        if (auto dash = unit.find('-'); dash != std::string::npos && unit.substr(0, dash).find('.') == std::string::npos)
            unit = unit.substr(dash + 1);
        unit = unescape_unit(unit);
        if (reverse_dns(unit))
            return unit;
    }
    return {};
}

// FLATPAK_ID, or the desktop file a launcher named in GIO_LAUNCHED_DESKTOP_FILE.
std::string app_id_from_environment(std::int32_t pid)
{
    std::string text = read_small_file("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
    std::string desktop_file;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view entry(text.data() + start, end - start);
        if (entry.starts_with("FLATPAK_ID=")) {
            std::string id(entry.substr(11));
            if (reverse_dns(id))
                return id;
        }
        if (entry.starts_with("GIO_LAUNCHED_DESKTOP_FILE="))
            desktop_file = std::string(entry.substr(26));
        start = end + 1;
    }
    if (!desktop_file.empty()) {
        auto slash = desktop_file.rfind('/');
        std::string base = desktop_file.substr(slash == std::string::npos ? 0 : slash + 1);
        if (base.ends_with(".desktop"))
            base.resize(base.size() - 8);
        if (reverse_dns(base))
            return base;
    }
    return {};
}

// Stand-in identifiers for well-known editors and browsers that give none, by their WM_CLASS, so
// that the application profiles recognise them.
std::string app_id_from_wm_class(std::string const& instance, std::string const& klass)
{
    static std::map<std::string, std::string> const known {
        { "code", "com.microsoft.VSCode" },
        { "code-oss", "com.visualstudio.code.oss" },
        { "vscodium", "com.vscodium.codium" },
        { "google-chrome", "com.google.Chrome" },
        { "chromium", "org.chromium.Chromium" },
        { "chromium-browser", "org.chromium.Chromium" },
        { "firefox", "org.mozilla.firefox" },
        { "firefox-esr", "org.mozilla.firefox" },
        { "gedit", "org.gnome.gedit" },
        { "gnome-text-editor", "org.gnome.TextEditor" },
        { "mousepad", "org.xfce.mousepad" },
        { "kate", "org.kde.kate" },
        { "sublime_text", "com.sublimetext.three" },
    };
    for (auto const& name : { util::ascii_lower(instance), util::ascii_lower(klass) }) {
        if (name.empty())
            continue;
        if (auto it = known.find(name); it != known.end())
            return it->second;
        // JetBrains IDEs name themselves "jetbrains-<product>".
        if (name.rfind("jetbrains-", 0) == 0)
            return "com.jetbrains." + name.substr(10);
    }
    return {};
}

std::string process_name(std::int32_t pid)
{
    std::string comm = read_small_file("/proc/" + std::to_string(pid) + "/comm", 256);
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
        comm.pop_back();
    return comm;
}

// The identifier of a process, kept per process start: a process id that comes back for another
// program gets its own entry.
std::string process_key(std::int32_t pid)
{
    std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat", 1024);
    // The start time is the 22nd field, counted after the command name's closing parenthesis.
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) { }
    return std::to_string(pid) + ":" + field;
}

}
