#include "core/profile.hpp"

#include "base/util.hpp"

#include <system_error>

namespace profile {

bool is_sample(std::string_view text) { return text == std::string_view(k_sample); }

bool file_is_sample(std::filesystem::path const& path)
{
    // A file of any other size is the user's own, and is not read here at all.
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != std::string_view(k_sample).size() || ec)
        return false;
    auto text = util::read_file(path);
    return text && is_sample(*text);
}

}
