// The small files start-up reads from the data folder (the session folders' marks, settings.json,
// diag.json): only a plain file of their own is read, never a link out of the folder, and a FIFO or any
// other kind of file is passed over at once, with one line on standard error.
#include "base/util.hpp"
#include "core/diag.hpp"
#include "core/journal.hpp"
#include "core/settings.hpp"
#include "sessions/sessions.hpp"

#include "core_test_support.hpp"
#include "test_support/eventually.hpp"
#include "test_support/stderr_file.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 2026-03-01 09:05:07 UTC.
constexpr std::uint64_t k_started = 1772355907000;

void make_fifo(fs::path const& path)
{
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Runs the work on a thread of its own and says whether it ended within the limit. Work that waits on
// one of the FIFOs is then freed by a writer that comes and goes, so that a failing test ends.
bool returns_within(std::function<void()> const& work, std::vector<fs::path> const& fifos, std::chrono::seconds limit = std::chrono::seconds(10))
{
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread runner([&] {
        work();
        done.set_value();
    });
    bool in_time = ended.wait_for(limit) == std::future_status::ready;
    while (ended.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        for (auto const& fifo : fifos) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    }
    runner.join();
    return in_time;
}

std::size_t count_of(std::string const& text, std::string const& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

}

TEST(StartReads, OnlyASmallPlainFileOfItsOwnIsRead)
{
    test_support::TempDir dir;
    test_support::write_text(dir / "plain", "{\"started\":1}");
    test_support::write_text(dir / "elsewhere" / "target", "{\"started\":2}");
    fs::create_symlink(dir / "elsewhere" / "target", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    make_fifo(dir / "fifo");
    fs::create_directories(dir / "folder");
    test_support::write_text(dir / "exact", std::string(16, 'x'));
    test_support::write_text(dir / "large", std::string(17, 'x'));

    struct Case {
        char const* name;
        std::optional<std::string> text;
        std::string refused;
    };
    Case const cases[] = {
        { "plain", "{\"started\":1}", "" },
        { "missing", std::nullopt, "" },
        { "link", std::nullopt, " is a link" },
        { "dangling", std::nullopt, " is a link" },
        { "fifo", std::nullopt, " is not a regular file" },
        { "folder", std::nullopt, " is not a regular file" },
        { "exact", std::string(16, 'x'), "" },
        { "large", std::nullopt, " is larger than 16 bytes" },
    };
    for (auto const& c : cases) {
        fs::path path = dir / c.name;
        util::Result<std::optional<std::string>> read = util::Error {};
        ASSERT_TRUE(returns_within([&] { read = util::read_small_file(path, 16); }, { dir / "fifo" })) << c.name;
        if (!c.refused.empty()) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().message, path.string() + c.refused) << c.name;
        } else {
            ASSERT_TRUE(read) << c.name << ": " << read.error().message;
            EXPECT_EQ(*read, c.text) << c.name;
        }
    }
}

TEST(StartReads, ASessionMarkThatIsALinkOrAFifoSpeaksForNoSessionAndIsSaidOnce)
{
    test_support::TempDir dir;
    fs::path const data = dir.path();
    fs::path const folders = data / "sessions";
    // A real mark beside them still counts.
    test_support::write_text(folders / "100" / "transcript.md", "t");
    test_support::write_text(folders / "100" / sessions::k_session_marker, json { { "started", k_started } }.dump());
    test_support::write_text(folders / "100" / sessions::k_untold_marker, json { { "lines", 1 } }.dump());
    // Marks that hold what a real one would, but live outside the sessions folder.
    test_support::write_text(dir / "outside" / "session", json { { "started", k_started + 1 } }.dump());
    test_support::write_text(dir / "outside" / "untold", json { { "lines", 2 } }.dump());
    test_support::write_text(folders / "200" / "transcript.md", "t");
    fs::create_symlink(dir / "outside" / "session", folders / "200" / sessions::k_session_marker);
    fs::create_symlink(dir / "outside" / "untold", folders / "200" / sessions::k_untold_marker);
    // FIFOs, which a reader would wait on for ever.
    test_support::write_text(folders / "300" / "transcript.md", "t");
    make_fifo(folders / "300" / sessions::k_session_marker);
    make_fifo(folders / "300" / sessions::k_untold_marker);
    std::vector<fs::path> const fifos { folders / "300" / sessions::k_session_marker, folders / "300" / sessions::k_untold_marker };

    test_support::StderrFile err(dir / "stderr");
    journal::HeldSessions held;
    std::vector<journal::Restored> untold;
    ASSERT_TRUE(returns_within([&] { held = sessions::held_sessions(data); }, fifos)) << "the walk waited on a FIFO";
    ASSERT_TRUE(returns_within([&] { untold = sessions::list_untold(data); }, fifos)) << "the walk waited on a FIFO";

    EXPECT_EQ(held, journal::HeldSessions { k_started });
    ASSERT_EQ(untold.size(), 1u);
    EXPECT_EQ(untold[0].dir, (folders / "100").string());
    std::string said = err.text();
    for (fs::path const& folder : { folders / "200", folders / "300" }) {
        for (char const* mark : { sessions::k_session_marker, sessions::k_untold_marker })
            EXPECT_EQ(count_of(said, (folder / mark).string() + " is"), 1u) << folder / mark << "\n" << said;
    }
    EXPECT_EQ(said.find((folders / "100").string()), std::string::npos) << said;
}

TEST(StartReads, ASettingsFileThatIsALinkOrAFifoGivesTheDefaultsAndIsSaid)
{
    settings::Settings stored;
    stored.scale = 1.3;
    for (bool fifo : { false, true }) {
        test_support::TempDir dir;
        fs::path const file = dir / "settings.json";
        if (fifo) {
            make_fifo(file);
        } else {
            test_support::write_text(dir / "elsewhere.json", stored.file_text());
            fs::create_symlink(dir / "elsewhere.json", file);
        }
        test_support::StderrFile err(dir / "stderr");
        settings::Loaded loaded;
        ASSERT_TRUE(returns_within([&] { loaded = settings::load_at_start(dir.path()); }, { file })) << "fifo " << fifo;
        EXPECT_EQ(loaded.settings, settings::Settings::default_()) << "fifo " << fifo;
        // Nothing of the user's was there to keep, so the card has nothing to say of it.
        EXPECT_FALSE(loaded.reset) << *loaded.reset;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "settings.json.bad")));
        EXPECT_EQ(count_of(err.text(), "[settings] " + file.string() + (fifo ? " is not a regular file" : " is a link")), 1u) << err.text();
    }
}

TEST(StartReads, TheDiagnosticsPreferencesAreNotWaitedOn)
{
    test_support::TempDir dir;
    test_support::write_text(dir / "diag.on", "");
    make_fifo(dir / "diag.json");
    test_support::StderrFile err(dir / "stderr");
    diag::Recorder recorder;
    ASSERT_TRUE(returns_within([&] { recorder.start(dir.path(), "test"); }, { dir / "diag.json" }));
    recorder.stop();
    EXPECT_EQ(count_of(err.text(), "[diag] " + (dir / "diag.json").string() + " is not a regular file"), 1u) << err.text();
}
