// The clean mark stays the journal's last line while other threads keep recording up to the exit, so
// an orderly stop is never read back as a crash.
#include "core/journal.hpp"

#include "core_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using journal::json;
using test_support::TempDir;

TEST(JournalSeal, RecordsAfterTheCleanMarkAreDroppedAndTheRunReadsBackClean)
{
    TempDir dir;
    auto j = journal::Journal::open(dir / "session.jsonl");
    j->event("session_start", json::object(), true);

    // Speech lines keep arriving from several threads while the stop marks the journal.
    std::atomic<bool> go { true };
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            while (go.load())
                j->event("transcript_final", json { { "text", "a late line" } });
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    j->mark_clean("selfcheck");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    go = false;
    for (auto& w : writers)
        w.join();
    j->event("answer_done", json { { "text", "after the mark" } }, true);
    EXPECT_TRUE(j->enabled());

    auto lines = test_support::read_lines(dir / "session.jsonl");
    ASSERT_GE(lines.size(), 2u);
    auto last = json::parse(lines.back());
    EXPECT_EQ(last["kind"], "shutdown");
    EXPECT_EQ(last["reason"], "selfcheck");
    std::size_t marks = 0;
    for (auto const& l : lines)
        marks += json::parse(l)["kind"] == "shutdown";
    EXPECT_EQ(marks, 1u);

    auto back = journal::read_back(dir / "session.jsonl");
    EXPECT_FALSE(back.unclean);
    EXPECT_EQ(back.last_kind, "shutdown");
}
