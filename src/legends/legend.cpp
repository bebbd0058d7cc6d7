#include "legends/legend.hpp"

#include "base/util.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace legend {

namespace fs = std::filesystem;

std::string slug(std::string const& name)
{
    std::string trimmed = util::trim(name);
    std::string out;
    bool last_was_replacement = false;
    for (unsigned char c : trimmed) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (keep) {
            out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            last_was_replacement = false;
        } else if (!last_was_replacement) {
            // Bytes of one non-ASCII character are all "other" and fold into the same single dash.
            out += '-';
            last_was_replacement = true;
        }
    }
    auto first = out.find_first_not_of('-');
    if (first == std::string::npos)
        return slug(k_default_name);
    auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

fs::path path_for(fs::path const& data, std::string const& name) { return data / "legends" / slug(name) / "lumenfold.md"; }

std::vector<std::string> list(fs::path const& data)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(data / "legends", ec);
    if (ec)
        return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code kind_ec;
        if (!fs::is_directory(it->path(), kind_ec))
            continue;
        std::string name = it->path().filename().native();
        if (name.empty() || name.front() == '.' || !util::is_utf8(name))
            continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

util::Result<> create(fs::path const& data, std::string const& name)
{
    fs::path file = path_for(data, name);
    if (auto made = util::make_private_dirs(file.parent_path()); !made)
        return made.error();
    // A legend file appears whole or not at all; an existing one is kept.
    auto written = util::write_file_if_absent(file, std::string(k_template));
    if (!written)
        return written.error();
    return {};
}

}
