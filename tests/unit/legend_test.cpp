#include "legends/legend.hpp"

#include "core_test_support.hpp"

#include <gtest/gtest.h>

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

TEST(LegendSlug, Table)
{
    struct Case {
        char const* name;
        char const* slug;
    };
    Case const cases[] = {
        { "Legend 1", "legend-1" },
        { "  Senior Backend (Go)  ", "senior-backend-go" },
        { "Q&A / Support", "q-a-support" },
        { "__x__", "__x__" },
        { "a - b", "a---b" },
        { "\u0418\u0432\u0430\u043d", "legend-1" }, // Cyrillic only
        { "Caf\u00e9 Dev", "caf-dev" },
        { "---", "legend-1" },
        { "", "legend-1" },
        { "Go Dev", "go-dev" },
        { "go-dev", "go-dev" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(legend::slug(c.name), c.slug) << c.name;
        EXPECT_EQ(legend::slug(legend::slug(c.name)), c.slug) << c.name << " (idempotent)";
    }
    EXPECT_EQ(legend::path_for("/d", "Legend 1"), std::filesystem::path("/d/legends/legend-1/lumenfold.md"));
}

TEST(LegendStore, ListsOnlyVisibleFoldersSorted)
{
    TempDir dir;
    EXPECT_TRUE(legend::list(dir.path()).empty());
    std::filesystem::create_directories(dir / "legends" / "zeta");
    std::filesystem::create_directories(dir / "legends" / "alpha");
    std::filesystem::create_directories(dir / "legends" / ".hidden");
    std::filesystem::create_directories(dir / "legends" / "bad\xff");
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "legends" / "linked");
    write_text(dir / "legends" / "file.md", "x");
    EXPECT_EQ(legend::list(dir.path()), (std::vector<std::string> { "alpha", "linked", "zeta" }));
}

TEST(LegendStore, CreateWritesTheTemplateOnlyOnce)
{
    TempDir dir;
    ASSERT_TRUE(legend::create(dir.path(), "My Notes"));
    auto file = dir / "legends" / "my-notes" / "lumenfold.md";
    EXPECT_EQ(read_text(file), legend::k_template);
    EXPECT_EQ(std::string(legend::k_template).size(), 86u);
    write_text(file, "mine");
    ASSERT_TRUE(legend::create(dir.path(), "my notes"));
    EXPECT_EQ(read_text(file), "mine");

    write_text(dir / "blocked", "a file where a folder should be");
    EXPECT_FALSE(legend::create(dir / "blocked", "x"));
}
