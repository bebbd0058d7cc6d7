// Tasks that are joined rather than guarded: the debrief's scores and the import's gates. A task that
// ends in a fault is reported by its owner, never lost.
#include "answer/legend_import.hpp"
#include "core/journal.hpp"
#include "sessions/sessions.hpp"
#include "test_support/block_on.hpp"

#include "core_test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using util::json;

TEST(JoinedFaults, AScoreThatFaultsNamesTheFaultAsItsTurnsFailure)
{
    std::vector<sessions::QaTurn> qa { { "q one", "a one" }, { "q two", "a two" }, { "q three", "a three" } };
    // The scorer throws only for "q two"; the other turns score "complete" at 1.0 or 0.5.
    sessions::TurnScorer score = [](std::string question, std::string) -> runtime::Task<sessions::TurnScore> {
        if (question == "q two")
            throw std::runtime_error("scorer broke");
        co_return sessions::TurnScore(sessions::Scores { { "complete", question == "q one" ? 1.0 : 0.5 } });
    };
    // block_on_for runs the task to its end on this thread. score_turns yields one variant per
    // turn, in turn order: Scores, or a string for a fault.
    auto scored = test_support::block_on_for(sessions::score_turns(qa, std::move(score)));
    ASSERT_EQ(scored.size(), 3u);
    EXPECT_EQ(std::get<sessions::Scores>(scored[0]), (sessions::Scores { { "complete", 1.0 } }));
    // A fault becomes "fault: " plus the exception's message, and the turns either side still get
    // their scores.
    EXPECT_EQ(std::get<std::string>(scored[1]), "fault: scorer broke");
    EXPECT_EQ(std::get<sessions::Scores>(scored[2]), (sessions::Scores { { "complete", 0.5 } }));
}

TEST(JoinedFaults, AGateThatFaultsGivesNoScoreAndAJournalError)
{
    test_support::TempDir dir;
    auto state = std::make_shared<state::AppState>();
    state->journal = journal::Journal::open(dir / "session.jsonl");
    // The gate throws only for batch "b".
    llm::BatchGate gate = [](std::string text) -> runtime::Task<std::optional<double>> {
        if (text == "b")
            throw std::runtime_error("gate broke");
        co_return 0.7;
    };
    auto scores = test_support::block_on_for(llm::gate_batches(state, { "a", "b" }, std::move(gate)));
    // The faulted batch gives no score at its own position, and the other batch keeps 0.7.
    EXPECT_EQ(scores, (std::vector<std::optional<double>> { 0.7, std::nullopt }));
    std::vector<json> errors;
    // Only "error" records count. The single one has scope "import" and the prefixed message.
    for (auto const& line : test_support::read_lines(dir / "session.jsonl")) {
        auto record = json::parse(line);
        if (record["kind"] == "error")
            errors.push_back(record);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["scope"], "import");
    EXPECT_EQ(errors[0]["message"], "gate faulted: gate broke");
}
