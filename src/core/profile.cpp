#include "core/profile.hpp"

#include "base/util.hpp"

#include <cerrno>
#include <system_error>

namespace profile {

namespace {

constexpr std::string_view k_bom = "\xEF\xBB\xBF";

std::string_view without_bom(std::string_view text) { return text.starts_with(k_bom) ? text.substr(k_bom.size()) : text; }

// The text with LF line ends, no byte-order mark and nothing blank at its end: the form two saves of
// the same profile share.
std::string normalised(std::string_view text)
{
    text = without_bom(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    return out;
}

}

std::string_view holds_name(Holds holds)
{
    switch (holds) {
    case Holds::own:
        return "own";
    case Holds::sample:
        return "sample";
    case Holds::nothing:
        return "nothing";
    case Holds::unreadable:
        return "unreadable";
    }
    return "nothing";
}

bool is_sample(std::string_view text)
{
    static std::string const sample = normalised(k_sample);
    return normalised(text) == sample;
}

Profile read(std::filesystem::path const& path)
{
    // Only a regular file is opened: a FIFO there would hold the answer (or the panel) until written to.
    std::error_code ec;
    auto const status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return { Holds::nothing, {} };
    if (ec || status.type() != std::filesystem::file_type::regular)
        return { Holds::unreadable, {} };
    int err = 0;
    auto bytes = util::read_bytes(path, err);
    if (!bytes)
        return { err == ENOENT ? Holds::nothing : Holds::unreadable, {} };
    if (util::is_blank(without_bom(*bytes)))
        return { Holds::nothing, {} };
    if (is_sample(*bytes))
        return { Holds::sample, {} };
    return { Holds::own, std::string(without_bom(*bytes)) };
}

}
