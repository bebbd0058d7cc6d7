/*
 * Unit tests for the legend store: turning names into folder slugs, creating, listing and
 * appending to each legend's lumenfold.md under data/legends, and building the payload that
 * reports the active legend, its body and the profile. Each test works in its own TempDir, and
 * helpers build an AppState whose data and context paths point into it. The gathering tests walk a
 * project folder through collect_into and check which files are kept, in what order, and where the
 * 200-file and 2,000,000-byte limits cut. The last tests compare load_active with a whole-file
 * reading across block edges, and use the thread's read counter to check that an unchanged legend
 * is not read again in full.
 */
#include "legends/legend.hpp"

#include "base/util.hpp"
#include "core/profile.hpp"

#include "core_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

TEST(LegendSlug, Table)
{
    struct Case {
        char const* name;
        char const* slug;
    };
    // The cases show the slug rules: letters are lowercased, hyphens and underscores are kept, any
    // other run becomes one hyphen, and hyphens are trimmed from both ends. For example, "Q&A /
    // Support" turns "&" and " / " into one hyphen each, giving "q-a-support". In "a - b" the
    // hyphen stays and each space becomes its own hyphen, giving "a---b". A name that leaves
    // nothing falls back to "legend-1".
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
        // A folder name of dots would be the legends folder itself or its parent.
        { ".", "legend-1" },
        { "..", "legend-1" },
        { "../../etc", "etc" },
        { "a.b", "a-b" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(legend::slug(c.name), c.slug) << c.name;
        // Slugging a slug must give it back unchanged, so a stored folder name and the name a user
        // typed both land in the same folder.
        EXPECT_EQ(legend::slug(legend::slug(c.name)), c.slug) << c.name << " (idempotent)";
    }
    // Each legend lives at <data>/legends/<slug>/lumenfold.md. A name of dots falls back to the
    // default slug, so it never climbs out of the legends folder.
    EXPECT_EQ(legend::path_for("/d", "Legend 1"), std::filesystem::path("/d/legends/legend-1/lumenfold.md"));
    EXPECT_EQ(legend::path_for("/d", ".."), std::filesystem::path("/d/legends/legend-1/lumenfold.md"));
}

TEST(LegendStore, FoldersArePrivate)
{
    TempDir dir;
    // Masks st_mode with 0777 so that only the permission bits are compared, not the file type
    // bits.
    auto mode = [](std::filesystem::path const& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    ASSERT_TRUE(legend::create(dir.path(), "Made"));
    ASSERT_TRUE(legend::append(dir.path(), "Appended", "fact"));
    // One an older build left open to everyone.
    std::filesystem::create_directories(dir / "legends" / "older");
    ::chmod((dir / "legends" / "older").c_str(), 0755);
    // An existing folder with mode 0755 must be tightened to 0700 by append, not just left as it
    // was made.
    ASSERT_TRUE(legend::append(dir.path(), "older", "fact"));
    // The empty entry checks the legends folder itself.
    for (char const* sub : { "", "made", "appended", "older" })
        EXPECT_EQ(mode(dir / "legends" / sub), 0700u) << sub;
}

TEST(LegendStore, ListsOnlyVisibleFoldersSorted)
{
    TempDir dir;
    // When no legends folder exists yet, the list is empty rather than an error.
    EXPECT_TRUE(legend::list(dir.path()).empty());
    std::filesystem::create_directories(dir / "legends" / "zeta");
    std::filesystem::create_directories(dir / "legends" / "alpha");
    std::filesystem::create_directories(dir / "legends" / ".hidden");
    std::filesystem::create_directories(dir / "legends" / "bad\xff");
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "legends" / "linked");
    write_text(dir / "legends" / "file.md", "x");
    // Hidden names, names that are not UTF-8 and plain files are left out. A symlink to a folder
    // counts, and the names come back sorted.
    EXPECT_EQ(legend::list(dir.path()), (std::vector<std::string> { "alpha", "linked", "zeta" }));
}

TEST(LegendStore, CreateWritesTheTemplateOnlyOnce)
{
    TempDir dir;
    ASSERT_TRUE(legend::create(dir.path(), "My Notes"));
    auto file = dir / "legends" / "my-notes" / "lumenfold.md";
    // A new legend starts as exactly k_template. Its size is pinned to 86 bytes, so any change to
    // the template shows up here.
    EXPECT_EQ(read_text(file), legend::k_template);
    EXPECT_EQ(std::string(legend::k_template).size(), 86u);
    write_text(file, "mine");
    // "my notes" slugs to the same "my-notes" folder, so this create must keep the edited file
    // instead of writing the template again.
    ASSERT_TRUE(legend::create(dir.path(), "my notes"));
    EXPECT_EQ(read_text(file), "mine");

    write_text(dir / "blocked", "a file where a folder should be");
    // Here the data directory is a regular file, so the folder cannot be made and create reports
    // failure.
    EXPECT_FALSE(legend::create(dir / "blocked", "x"));
}

namespace {

namespace fs = std::filesystem;

// Builds a fresh AppState whose data directory is the test folder and whose profile is read from
// context.md inside it, which is where legend_payload looks.
std::unique_ptr<state::AppState> state_in(fs::path const& data)
{
    auto s = std::make_unique<state::AppState>();
    s->config.data_dir = data;
    s->config.context_path = data / "context.md";
    return s;
}

// Repeats a string n times. With a two-byte character such as é, the result holds n characters but
// 2n bytes.
std::string repeat_chars(std::string const& ch, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += ch;
    return out;
}

}

TEST(LegendStore, ActiveNameAndPayloadTable)
{
    // Each payload also names the profile the answers read, and says what it gives them.
    std::string const sample = profile::k_sample;
    struct Case {
        char const* what;
        std::optional<std::string> active_file; // nullopt: no legend-active.txt
        std::vector<std::string> folders;
        std::string active;
        std::string raw;
        std::optional<std::string> context; // nullopt: no context.md
        char const* holds;
    };
    // active() gives the trimmed content of legend-active.txt, or "Legend 1" when that file is
    // missing, blank or not UTF-8. The payload maps the name to a folder by slug. When no folder
    // matches, as with "Old Profile", the raw name is passed through and the body is empty. For
    // holds, the sample profile is still "sample" with trailing white space added, but any other
    // change makes it "own", and a missing context.md makes it "nothing".
    Case const cases[] = {
        { "missing file", std::nullopt, { "legend-1" }, "legend-1", "Legend 1", sample, "sample" },
        { "raw name of the seed", "Legend 1", { "legend-1" }, "legend-1", "Legend 1", sample + " ", "sample" },
        { "slug with spaces around", "  my-notes\n", { "legend-1", "my-notes" }, "my-notes", "my-notes", "# Me\n", "own" },
        { "blank", " \n\t", { "legend-1" }, "legend-1", "Legend 1", std::nullopt, "nothing" },
        { "not UTF-8", "bad\xff", { "legend-1" }, "legend-1", "Legend 1", sample.substr(0, sample.size() - 1) + "!", "own" },
        { "no such folder", "Old Profile", { "legend-1" }, "Old Profile", "Old Profile", sample, "sample" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (auto const& f : c.folders)
            ASSERT_TRUE(legend::create(dir.path(), f));
        if (c.active_file)
            write_text(dir / "legend-active.txt", *c.active_file);
        if (c.context)
            write_text(dir / "context.md", *c.context);
        EXPECT_EQ(legend::active(dir.path()), c.raw);
        auto s = state_in(dir.path());
        auto payload = legend::legend_payload(*s);
        // The expected JSON is an ordered_json, so comparing dumps also checks the key order:
        // active, body, names, profile.
        EXPECT_EQ(payload.dump(),
            nlohmann::ordered_json({ { "active", c.active }, { "body", c.active == "Old Profile" ? "" : util::trim(legend::k_template) },
                                       { "names", c.folders }, { "profile", { { "path", (dir / "context.md").string() }, { "holds", c.holds } } } })
                .dump());
    }
}

TEST(LegendStore, BodyIsCutTo2000AndTheWispReadsAtMost8000)
{
    TempDir dir;
    ASSERT_TRUE(legend::create(dir.path(), "Legend 1"));
    // The leading "  \n" and trailing blank lines are trimmed away before counting. The 9000 é
    // characters take 18000 bytes.
    write_text(legend::path_for(dir.path(), "Legend 1"), "  \n" + repeat_chars("\u00e9", 9000) + "\n\n");
    auto loaded = legend::load_active(dir.path());
    // load_active keeps 8000 characters (16000 bytes), and cap_chars also counts characters, not
    // bytes.
    EXPECT_EQ(util::char_count(loaded), 8000u);
    EXPECT_EQ(util::char_count(legend::cap_chars(loaded, 3000)), 3000u);
    EXPECT_EQ(legend::cap_chars("abc", 3000), "abc");
    auto s = state_in(dir.path());
    // The payload body is cut further, to 2000 characters.
    EXPECT_EQ(legend::legend_payload(*s)["body"].get<std::string>(), repeat_chars("\u00e9", 2000));

    // An unreadable (here: not UTF-8) legend gives an empty body rather than a failure.
    write_text(legend::path_for(dir.path(), "Legend 1"), "ok\xfe");
    EXPECT_EQ(legend::load_active(dir.path()), "");
}

TEST(LegendAppend, Table)
{
    struct Case {
        char const* what;
        std::optional<std::string> before; // nullopt: no file
        std::string text;
        std::string after;
        std::size_t chars;
    };
    std::string const tpl = legend::k_template;
    // The count returned is the characters of the trimmed text, without the added line feeds. A
    // file that does not end in a line feed, even an empty one, first gets one, so "" becomes
    // "\nx\n". A missing file starts from the template.
    Case const cases[] = {
        { "no final line feed", "# Notes\nold", "  fact  ", "# Notes\nold\nfact\n", 4 },
        { "final line feed kept", "a\n", "b", "a\nb\n", 1 },
        { "empty file", "", "x", "\nx\n", 1 },
        { "missing file starts from the template", std::nullopt, "\u00e9t\u00e9", tpl + "\u00e9t\u00e9\n", 3 },
        { "blank text writes nothing", "keep", " \n ", "keep", 0 },
        { "a file that is not UTF-8 keeps its bytes", "raw\xff", "new", "raw\xff\nnew\n", 3 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto file = legend::path_for(dir.path(), "Legend 1");
        if (c.before)
            write_text(file, *c.before);
        auto n = legend::append(dir.path(), "Legend 1", c.text);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(*n, c.chars);
        // When nothing was appended to a missing file, no file may be created at all.
        if (c.before || c.chars > 0)
            EXPECT_EQ(read_text(file), c.after);
        else
            EXPECT_FALSE(fs::exists(file));
        // No temporary file is left behind.
        std::size_t entries = 0;
        // The legend's folder may hold at most the legend itself, so a temporary file used for the
        // write must have been renamed or removed.
        for (auto const& e : fs::directory_iterator(file.parent_path(), std::filesystem::directory_options::none)) {
            (void)e;
            ++entries;
        }
        EXPECT_LE(entries, 1u);
    }
}

TEST(LegendAppend, AFileThatCannotBeReadIsLeftAloneAndTheAppendFails)
{
    TempDir dir;
    auto file = legend::path_for(dir.path(), "x");
    // Creates lumenfold.md as a directory, so reading it as a file fails.
    fs::create_directories(file); // a folder where the file should be: reading fails
    write_text(file / "inner.md", "mine");
    auto n = legend::append(dir.path(), "x", "fact");
    // The append must fail with a message, and the folder's contents must stay untouched.
    ASSERT_FALSE(n);
    EXPECT_FALSE(n.error().message.empty());
    EXPECT_EQ(read_text(file / "inner.md"), "mine");
}

TEST(LegendAppend, ConcurrentAppendsAllLand)
{
    TempDir dir;
    ASSERT_TRUE(legend::create(dir.path(), "Legend 1"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while the threads run. A
        // failing ASSERT_TRUE only returns from this lambda.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                ASSERT_TRUE(legend::append(dir.path(), "Legend 1", "fact " + std::to_string(t) + "-" + std::to_string(i)));
        });
    }
    for (auto& th : threads)
        th.join();
    auto text = read_text(legend::path_for(dir.path(), "Legend 1"));
    // All 100 lines (4 threads × 25) must be present. An append that read the file, then wrote it
    // back after another thread's append, would lose lines here.
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i)
            EXPECT_NE(text.find("fact " + std::to_string(t) + "-" + std::to_string(i) + "\n"), std::string::npos);
    }
}

TEST(LegendStore, WholeFileWritesKeepTheModeAndReplaceAtOnce)
{
    TempDir dir;
    auto file = dir / "f.txt";
    write_text(file, "old");
    // Sets mode 0640 so the test can check that write_whole keeps a mode other than its default.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(legend::write_whole(file, "new"));
    EXPECT_EQ(read_text(file), "new");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // write_whole does not create a missing parent folder, so this write fails.
    EXPECT_FALSE(legend::write_whole(dir / "missing" / "f.txt", "x"));
}

// ---- Gathering ----

namespace {

// Gives the titles in gathered order. Titles are paths relative to the walked root, such as
// "src/main.cpp".
std::vector<std::string> titles(std::vector<legend::ImportedFile> const& files)
{
    std::vector<std::string> out;
    for (auto const& f : files)
        out.push_back(f.title);
    return out;
}

// The gathered files together with the running byte total that collect_into adds to and checks
// against its budget.
struct Gathered {
    std::vector<legend::ImportedFile> files;
    std::uint64_t total { 0 };
};

Gathered gather(fs::path const& root)
{
    Gathered g;
    // The root is passed both as the base for titles and as the folder to walk.
    legend::collect_into(root, root, g.files, g.total);
    return g;
}

}

TEST(LegendGather, ExtensionsAndSkippedFolders)
{
    // The last extension is compared without regard to case. "notes.md.bak" ends in ".bak", so it
    // is refused.
    EXPECT_TRUE(legend::readable_extension("notes.MD"));
    EXPECT_TRUE(legend::readable_extension("a.b.Swift"));
    EXPECT_FALSE(legend::readable_extension("README"));
    EXPECT_FALSE(legend::readable_extension("Makefile"));
    EXPECT_FALSE(legend::readable_extension("photo.png"));
    EXPECT_FALSE(legend::readable_extension("notes.md.bak"));
    for (auto name : { "node_modules", ".git", "target", "dist", "build", "venv", ".venv" })
        EXPECT_TRUE(legend::skipped_folder(name)) << name;
    // Skipped folder names must match exactly, so "Build" is walked while "build" is not.
    EXPECT_FALSE(legend::skipped_folder("Build"));
    EXPECT_FALSE(legend::skipped_folder("src"));
}

TEST(LegendGather, WalksInNameOrderAndSkipsWhatItMust)
{
    TempDir dir;
    TempDir outside;
    auto root = dir / "project";
    write_text(root / "b.md", "b");
    write_text(root / "A.TXT", "capital");
    write_text(root / "src" / "main.cpp", "int main() {}\n");
    write_text(root / "src" / "node_modules" / "dep.js", "dep");
    write_text(root / "deep" / "x" / "node_modules" / "y.js", "dep");
    write_text(root / "build" / "out.txt", "generated");
    write_text(root / "Build" / "kept.txt", "case matters");
    write_text(root / ".hidden.md", "hidden");
    write_text(root / ".config" / "a.md", "hidden folder");
    write_text(root / "README", "no extension");
    write_text(root / "photo.png", "png");
    write_text(root / "empty.md", "");
    write_text(root / "bin.txt", std::string("abc\0def", 7));
    write_text(root / "latin1.txt", "caf\xe9");
    write_text(root / "late-zero.md", std::string(9000, 'a') + std::string(1, '\0') + "tail");
    write_text(root / "bad\xff.md", "name not UTF-8");
    write_text(outside / "secret.md", "outside the folder");
    fs::create_symlink(outside / "secret.md", root / "link-out.md");
    fs::create_directory_symlink(outside.path(), root / "link-out-dir");
    fs::create_symlink(root / "b.md", root / "link-in.md");
    // Because no link appears in the results, symlinks are not followed, neither to files nor to
    // folders and whether they point inside or outside the root. This also keeps the cycle from
    // looping.
    fs::create_directory_symlink(root, root / "src" / "loop"); // a cycle
    ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0); // reading it would wait forever
    // Unreadable files are passed over (root reads everything, so only checked as a user).
    write_text(root / "locked.md", "x");
    bool as_user = ::geteuid() != 0;
    if (as_user)
        fs::permissions(root / "locked.md", fs::perms::none);
    fs::create_directories(root / "dir.md"); // a folder with a text name is walked, not read

    auto g = gather(root);
    // The order is byte order, so capitals come first: "A.TXT" and "Build/..." sort before "b.md".
    // Files are dropped when they are empty, hidden or in a hidden folder, in a skipped folder,
    // without a readable extension, not UTF-8 in content or name, holding a zero byte early on, or
    // not a regular file.
    std::vector<std::string> expected { "A.TXT", "Build/kept.txt", "b.md", "late-zero.md", "locked.md", "src/main.cpp" };
    if (as_user)
        expected.erase(expected.begin() + 4);
    EXPECT_EQ(titles(g.files), expected);
    std::uint64_t sum = 0;
    for (auto const& f : g.files)
        sum += f.text.size();
    EXPECT_EQ(g.total, sum);
    // files[3] is late-zero.md: 9000 'a', the zero byte and "tail" make 9005 bytes, kept whole.
    EXPECT_EQ(g.files[3].text.size(), 9005u); // a zero byte past the probe is accepted
}

TEST(LegendGather, CutsAtTheFileAndByteLimits)
{
    {
        TempDir dir;
        for (int i = 0; i < 250; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "n%03d.md", i);
            write_text(dir / name, "note");
        }
        auto g = gather(dir.path());
        // Only the first 200 files by name are taken, n000.md to n199.md.
        ASSERT_EQ(g.files.size(), 200u);
        EXPECT_EQ(g.files.front().title, "n000.md");
        EXPECT_EQ(g.files.back().title, "n199.md");
    }
    {
        // Each file takes what is left of the budget, cut back to a character boundary.
        TempDir dir;
        write_text(dir / "a.txt", std::string(1'999'997, 'a'));
        write_text(dir / "b.txt", repeat_chars("\u00e9", 10)); // budget 3: 4 bytes read, one whole character kept
        write_text(dir / "c.txt", "never mind");                 // budget 1: "n"
        write_text(dir / "d.txt", "not reached");
        auto g = gather(dir.path());
        ASSERT_EQ(titles(g.files), (std::vector<std::string> { "a.txt", "b.txt", "c.txt" }));
        EXPECT_EQ(g.files[1].text, "\u00e9");
        EXPECT_EQ(g.files[2].text, "n");
        // The total is 1,999,997 + 2 (one é) + 1 ("n") = 2,000,000. The budget is then used up, so
        // d.txt is never reached.
        EXPECT_EQ(g.total, 2'000'000u);
    }
    {
        TempDir dir;
        write_text(dir / "a.txt", std::string(1'999'998, 'a'));
        write_text(dir / "b.txt", "xy\u00e9"); // budget 2: the 3 bytes read end inside the é: skipped
        write_text(dir / "c.txt", "abc");
        auto g = gather(dir.path());
        ASSERT_EQ(titles(g.files), (std::vector<std::string> { "a.txt", "c.txt" }));
        EXPECT_EQ(g.files[1].text, "ab");
        // b.txt adds nothing, and c.txt takes the last 2 bytes: 1,999,998 + 2 = 2,000,000.
        EXPECT_EQ(g.total, 2'000'000u);
    }
    {
        TempDir dir;
        write_text(dir / "big.txt", std::string(3'000'000, 'a'));
        write_text(dir / "z.txt", "after");
        auto g = gather(dir.path());
        ASSERT_EQ(g.files.size(), 1u);
        // A single file larger than the budget is cut to 2,000,000 bytes, and nothing after it is
        // taken.
        EXPECT_EQ(g.total, 2'000'000u);
    }
}

namespace {

// What load_active gives: the legend trimmed and cut to 8000 characters, nothing when any of it is not
// UTF-8, taken from the whole text at once.
std::string whole_file_reading(std::string const& text) { return util::is_utf8(text) ? util::first_chars(util::trim(text), 8000) : ""; }

// Bytes this thread has read through read() and its kin so far.
std::uint64_t bytes_read_by_this_thread()
{
    // Reads the "key: value" pairs of /proc/thread-self/io and returns rchar, the bytes this
    // thread has read through read-like calls.
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return 0;
}

}

TEST(LegendActiveRead, GivesWhatAWholeFileReadingGivesAcrossEveryBlockEdge)
{
    // 7990 characters, so that the next 10 characters fill the 8000 that are kept.
    std::string const a7990(7990, 'a');
    struct Case {
        char const* name;
        std::string text;
    };
    // The two space cases differ only in what follows the spaces. When an "x" comes later, the
    // result is 7990 'a' plus 10 kept spaces. When only white space follows, trimming removes them
    // all and 7990 'a' remain. A reader that stops at 8000 characters must therefore look further.
    // An ill-formed byte anywhere, even 50000 bytes in, must still give "".
    Case const cases[] = {
        { "empty", "" },
        { "white space only", " \t\n\u3000\n" },
        { "short, trimmed at both ends", "  \n  hello legend  \n\n" },
        { "longer than kept", std::string(9000, 'a') + "   " },
        { "kept part ends in spaces before more text", a7990 + std::string(40000, ' ') + "x" },
        { "kept part ends in spaces before only white space", a7990 + std::string(40000, ' ') + "\n\u2003" },
        { "three-byte characters over block edges", repeat_chars("\u20ac", 20000) },
        { "four-byte characters over block edges", "\U0001F600" + repeat_chars("\U0001F600", 20000) },
        { "long leading white space", std::string(20000, ' ') + repeat_chars("\u3000", 7000) + "x" + std::string(9000, 'b') },
        { "ill-formed byte far past the kept part", std::string(50000, 'a') + "\xff" },
        { "surrogate far past the kept part", std::string(50000, 'a') + "\xed\xa0\x80" },
        { "character cut at the end", std::string(20000, 'a') + "\xe2\x82" },
        { "ill-formed byte in the kept part", "abc\xc0\xaf" + std::string(100, 'a') },
        { "ill-formed byte in the leading white space", "   \xff   abc" },
    };
    for (auto const& c : cases) {
        TempDir dir;
        write_text(legend::path_for(dir.path(), "Legend 1"), c.text);
        std::string const want = whole_file_reading(c.text);
        // Again for the second reading, which may rest on the first.
        EXPECT_EQ(legend::load_active(dir.path()), want) << c.name;
        // The second call may reuse what the first one learned, so both must match the whole-file
        // reading.
        EXPECT_EQ(legend::load_active(dir.path()), want) << c.name << " (read again)";
    }
}

TEST(LegendActiveRead, AnUnchangedLegendIsReadOnlyAsFarAsWhatIsKeptAndAChangeIsSeen)
{
    TempDir dir;
    fs::path const file = legend::path_for(dir.path(), "Legend 1");
    std::string line = "Built the billing service; led the move to the new database.\n";
    std::string text;
    // Grows the text to at least 4 MiB (4u << 20 bytes) of whole lines.
    while (text.size() < (4u << 20))
        text += line;
    text += "  \n";
    write_text(file, text);
    EXPECT_EQ(legend::load_active(dir.path()), whole_file_reading(text));

    std::uint64_t before = bytes_read_by_this_thread();
    EXPECT_EQ(legend::load_active(dir.path()), whole_file_reading(text));
    std::uint64_t read = bytes_read_by_this_thread() - before;
    // A second reading of the unchanged 4 MiB legend must read under 256 KiB, not the whole file.
    EXPECT_LT(read, 256u * 1024) << "a legend of " << text.size() << " bytes read again whole for its first 8000 characters";

    // A byte that is not UTF-8 added at the end: nothing of it goes out.
    {
        // Opening with app adds the byte at the end. This changes the size and makes the whole
        // file not UTF-8, so nothing must come out.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << "\xff";
    }
    EXPECT_EQ(legend::load_active(dir.path()), "");
    // Saved anew, as the store saves.
    std::string next = "# Legend\n\nNow a platform engineer.\n" + text;
    ASSERT_TRUE(legend::write_whole(file, next));
    EXPECT_EQ(legend::load_active(dir.path()), whole_file_reading(next));
    // Written over in place at the same size, at once: the opening is what counts.
    {
        // Opens the file for in-place update, so its size stays the same. next is changed the same
        // way, and the reading must follow the new text.
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(2);
        out << "L";
    }
    next[2] = 'L';
    EXPECT_EQ(legend::load_active(dir.path()), whole_file_reading(next));
}
