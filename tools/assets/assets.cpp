/*
 * Finds embedded files by path in the sorted generated table and Brotli-decompresses one into a
 * fresh string on each find call.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace assets {

namespace {

detail::Entry const* lookup(std::string_view path)
{
    // Every leading slash is stripped, so "//index.html" matches "index.html".
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    auto table = detail::table();
    // The binary search relies on the table being sorted by path. lower_bound gives the first
    // entry not less than path, so equality is checked next.
    auto it = std::lower_bound(table.begin(), table.end(), path, [](detail::Entry const& e, std::string_view p) { return e.path < p; });
    if (it == table.end() || it->path != path)
        return nullptr;
    return &*it;
}

}

bool contains(std::string_view path) { return lookup(path) != nullptr; }

std::optional<Asset> find(std::string_view path)
{
    auto const* it = lookup(path);
    if (!it)
        return std::nullopt;

    Asset asset { it->mime, std::string(it->size, '\0') };
    std::size_t decoded = asset.bytes.size();
    auto* out = reinterpret_cast<std::uint8_t*>(asset.bytes.data());
    // The buffer holds exactly the recorded size. A failed decode or a short result yields
    // nullopt.
    if (BrotliDecoderDecompress(it->compressed_size, it->data, &decoded, out) != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->size)
        return std::nullopt;
    return asset;
}

std::vector<std::string_view> paths()
{
    std::vector<std::string_view> out;
    for (auto const& e : detail::table())
        out.push_back(e.path);
    return out;
}

}
