// The asset table round trip: embed_assets compresses a fixture folder at build time, and find() must
// give back every file byte for byte with its MIME type, and nothing that is not there.
#include "assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The fixture folder comes from the build, the same one embed_assets packed into the table.
fs::path const k_fixture = LUMENFOLD_ASSET_FIXTURE;

// Binary mode keeps the bytes exact, with no newline translation, so the comparison with the
// embedded copy is byte for byte.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(AssetTable, EveryFileComesBackByteForByte)
{
    std::vector<std::string> on_disk;
    // Only regular files count, named relative to the fixture with forward slashes, such as
    // "nested/deep/data.json".
    for (auto const& entry : fs::recursive_directory_iterator(k_fixture)) {
        if (entry.is_regular_file())
            on_disk.push_back(entry.path().lexically_relative(k_fixture).generic_string());
    }
    // Sorted, because assets::paths() must list exactly these paths in this order.
    std::sort(on_disk.begin(), on_disk.end());
    auto listed = assets::paths();
    ASSERT_EQ(std::vector<std::string>(listed.begin(), listed.end()), on_disk);
    for (auto const& path : on_disk) {
        auto asset = assets::find(path);
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->bytes, read_file(k_fixture / path)) << path;
        EXPECT_TRUE(assets::contains(path)) << path;
    }
}

TEST(AssetTable, ServesTheMimeTypeOfEachKind)
{
    struct Case {
        char const* path;
        char const* mime;
    };
    // The cases include a name with a space and a zero-byte file.
    for (auto const& c : std::initializer_list<Case> {
             { "index.html", "text/html" },
             { "assets/app.js", "text/javascript" },
             { "assets/style.css", "text/css" },
             { "nested/deep/data.json", "application/json" },
             { "logo.png", "image/png" },
             { "with space.txt", "text/plain" },
             { "empty.txt", "text/plain" },
         }) {
        auto asset = assets::find(c.path);
        ASSERT_TRUE(asset) << c.path;
        EXPECT_EQ(asset->mime, c.mime) << c.path;
    }
    // An unknown extension falls back to octet-stream, and extension matching ignores case, as
    // MODULE.MJS shows.
    EXPECT_EQ(assets::mime_for("archive.tar.xz"), "application/octet-stream");
    EXPECT_EQ(assets::mime_for("MODULE.MJS"), "text/javascript");
}

TEST(AssetTable, FindsOnlyExactPaths)
{
    EXPECT_TRUE(assets::find("/index.html")) << "a leading slash is ignored";
    using namespace std::string_view_literals;
    // The sv literal keeps its embedded NUL, so "index.html\0x" must not match index.html. Lookup
    // ignores case nowhere, and it does not resolve ./ or ../. Folders are not assets.
    for (std::string_view path : { ""sv, "/"sv, "missing.html"sv, "index.htm"sv, "INDEX.HTML"sv, "assets"sv, "assets/"sv,
             "./index.html"sv, "../asset_dir/index.html"sv, "nested/deep"sv, "index.html\0x"sv }) {
        EXPECT_FALSE(assets::find(path)) << path;
        EXPECT_FALSE(assets::contains(path)) << path;
    }
}

}
