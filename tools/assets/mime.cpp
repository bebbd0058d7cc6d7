#include "assets.hpp"

#include <boost/beast/core/string.hpp>

namespace assets {

namespace {

struct MimeByExtension {
    std::string_view extension;
    std::string_view mime;
};

// Module scripts are refused by the web view unless they come with a JavaScript type, so ".js" and
// ".mjs" must never fall through to the generic type.
constexpr MimeByExtension k_mime_types[] = {
    { ".html", "text/html" },
    { ".htm", "text/html" },
    { ".js", "text/javascript" },
    { ".mjs", "text/javascript" },
    { ".css", "text/css" },
    { ".json", "application/json" },
    { ".map", "application/json" },
    { ".svg", "image/svg+xml" },
    { ".png", "image/png" },
    { ".jpg", "image/jpeg" },
    { ".jpeg", "image/jpeg" },
    { ".gif", "image/gif" },
    { ".webp", "image/webp" },
    { ".ico", "image/x-icon" },
    { ".woff2", "font/woff2" },
    { ".woff", "font/woff" },
    { ".ttf", "font/ttf" },
    { ".otf", "font/otf" },
    { ".wasm", "application/wasm" },
    { ".txt", "text/plain" },
    { ".wav", "audio/wav" },
};

bool ends_with_ci(std::string_view text, std::string_view suffix)
{
    if (text.size() < suffix.size())
        return false;
    return boost::beast::iequals(text.substr(text.size() - suffix.size()), suffix);
}

}

std::string_view mime_for(std::string_view path)
{
    for (auto const& m : k_mime_types) {
        if (ends_with_ci(path, m.extension))
            return m.mime;
    }
    return "application/octet-stream";
}

}
