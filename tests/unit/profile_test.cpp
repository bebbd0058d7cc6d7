// The candidate's profile as its three readers take it: what the file gives (profile::read), what the
// settings panel is told (the legends payload) and what an answer request carries.
#include "core_test_support.hpp"

#include "answer/lanes.hpp"
#include "core/profile.hpp"
#include "legends/legend.hpp"
#include "core/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string crlf(std::string const& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

}

TEST(Profile, WhatTheFileGivesTheAnswersAndThePanel)
{
    std::string const sample = profile::k_sample;
    std::string const bom = "\xEF\xBB\xBF";
    std::string const mine = "# Candidate context\n\nName: Mira Osei\nRole: backend engineer\n";
    std::string edited = sample;
    edited.replace(edited.find("Kestrin"), 7, "Mira Osei");
    std::string joined = sample;
    joined.erase(joined.find("\n- Led"), 1);
    std::string old_mac = sample;
    std::replace(old_mac.begin(), old_mac.end(), '\n', '\r');
    struct Case {
        char const* what;
        std::optional<std::string> file; // nullopt: no context.md
        char const* holds;
        std::optional<std::string> sent; // the candidate context an answer carries
    };
    Case const cases[] = {
        { "the sample a first start writes", sample, "sample", std::nullopt },
        { "the sample saved with CRLF line ends", crlf(sample), "sample", std::nullopt },
        { "the sample with a byte-order mark", bom + sample, "sample", std::nullopt },
        { "the sample with a mark, CRLF and blank lines after it", bom + crlf(sample) + "\r\n \r\n\t\r\n", "sample", std::nullopt },
        { "the sample without its last line feed", sample.substr(0, sample.size() - 1), "sample", std::nullopt },
        { "the sample with old Mac line ends", old_mac, "sample", std::nullopt },
        { "the sample with a fact added", sample + "- Knows Go.\n", "own", sample + "- Knows Go.\n" },
        { "the sample with its name edited, saved with CRLF", crlf(edited), "own", crlf(edited) },
        { "the sample with two lines joined", joined, "own", joined },
        { "the user's own, with a byte-order mark", bom + mine, "own", mine },
        { "no file", std::nullopt, "nothing", std::nullopt },
        { "an empty file", "", "nothing", std::nullopt },
        { "blank lines only", " \r\n\n\t\n", "nothing", std::nullopt },
        { "a byte-order mark alone", bom + "\n", "nothing", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        state::AppState state;
        state.config.data_dir = dir.path();
        state.config.context_path = dir / "context.md";
        if (c.file)
            test_support::write_text(state.config.context_path, *c.file);

        EXPECT_EQ(profile::holds_name(profile::read(state.config.context_path).holds), c.holds);
        EXPECT_EQ(json(legend::legend_payload(state)["profile"]), json({ { "holds", c.holds }, { "path", state.config.context_path.string() } }));
        std::string excerpt;
        auto messages = llm::request_messages(state, llm::fast_lane(state), "Q", &excerpt);
        std::optional<std::string> sent;
        for (auto const& m : messages) {
            std::string const head = "Candidate context (resume/notes):\n";
            if (auto text = m["content"].get<std::string>(); text.starts_with(head))
                sent = text.substr(head.size());
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(excerpt, sent.value_or(""));
    }
}

TEST(Profile, AFileThatCannotBeReadGivesNothingAndThePanelSaysSo)
{
    test_support::TempDir dir;
    state::AppState state;
    state.config.data_dir = dir.path();
    state.config.context_path = dir / "context.md";
    // A folder where the file should be cannot be read by anyone, root included.
    fs::create_directories(state.config.context_path);
    EXPECT_EQ(profile::read(state.config.context_path).holds, profile::Holds::unreadable);
    EXPECT_EQ(legend::legend_payload(state)["profile"]["holds"], "unreadable");
    auto messages = llm::request_messages(state, llm::fast_lane(state), "Q");
    EXPECT_EQ(messages.size(), 2u);
}
