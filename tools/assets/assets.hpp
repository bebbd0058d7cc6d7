// The asset table: the built pages, compressed with Brotli at build time by tools/embed_assets and
// linked into the program. find() decompresses one file on demand; nothing is cached, so the table
// costs no memory beyond its compressed bytes. Safe from any thread. It knows nothing of URLs or
// web views: the shell maps a request path to an asset name.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace assets {

struct Asset {
    std::string_view mime;
    std::string bytes;
};

// The file at a path relative to the pages' output folder ("index.html", "assets/app.js"); a leading
// "/" is ignored. nullopt when there is no such file (or its bytes do not decompress).
std::optional<Asset> find(std::string_view path);

// Whether the table holds a file at that path, without decompressing it.
bool contains(std::string_view path);

// Every embedded path, sorted.
std::vector<std::string_view> paths();

// The MIME type served for a file name, by its extension.
std::string_view mime_for(std::string_view path);

namespace detail {

// One embedded file, as the generated table lists it (sorted by path).
struct Entry {
    std::string_view path;
    std::string_view mime;
    unsigned char const* data;
    std::size_t compressed_size;
    std::size_t size;
};

// Defined by the generated source.
std::span<Entry const> table();

}

}
