/*
 * Checks sse::Parser, which takes a stream through feed in arbitrary pieces and passes each data
 * payload to a sink. A line ends at LF, CRLF or a lone CR. Only lowercase "data:" lines count,
 * trimmed, with empty payloads skipped and invalid UTF-8 replaced by U+FFFD. "[DONE]" sets done()
 * instead of being passed on. Between pieces the parser holds only the unfinished line, reported
 * by pending(), and drops any line longer than k_max_line, setting overflowed().
 */
#include "net/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
    std::vector<std::string> payloads;
    bool done { false };
};

// One parser takes every piece in order, so a line cut across pieces must be joined.
Parsed parse_in_pieces(std::vector<std::string_view> const& pieces)
{
    sse::Parser parser;
    Parsed out;
    for (auto piece : pieces)
        parser.feed(piece, [&](std::string_view p) { out.payloads.emplace_back(p); });
    out.done = parser.done();
    return out;
}

Parsed parse_whole(std::string_view body) { return parse_in_pieces({ body }); }

struct Case {
    char const* name;
    std::string body;
    std::vector<std::string> payloads;
    bool done;
};

}

// Each row gives a whole stream, the payloads it must produce in order, and whether [DONE] was
// seen.
TEST(SseParser, HandlesTheLinesOfAChatStream)
{
    std::vector<Case> const cases = {
        { "data with and without the space", "data: {\"a\":1}\ndata:{\"b\":2}\n", { "{\"a\":1}", "{\"b\":2}" }, false },
        { "CRLF line ends", "data: one\r\n\r\ndata: two\r\n", { "one", "two" }, false },
        { "lone CR line ends", "data: one\r\rdata: two\rdata: [DONE]\r", { "one", "two" }, true },
        { "mixed line ends", "data: a\rdata: b\r\ndata: c\n", { "a", "b", "c" }, false },
        { "comments, event and id lines are skipped", ": keep-alive\nevent: message\nid: 7\ndata: x\n", { "x" }, false },
        { "DONE with or without a blank", "data: [DONE]\n", {}, true },
        { "DONE without a blank", "data:[DONE]\n", {}, true },
        { "lines after DONE in the same piece are still handled", "data: a\ndata: [DONE]\ndata: b\n", { "a", "b" }, true },
        { "empty data is skipped", "data:\ndata:   \ndata: z\n", { "z" }, false },
        { "a last line without its line feed waits", "data: whole\ndata: cut", { "whole" }, false },
        { "leading whitespace before data is trimmed", "   data: y  \n", { "y" }, false },
        { "short and foreign lines are skipped", "dat\ndata\nnotdata: q\nDATA: q\n", {}, false },
        { "payloads are passed as text even when not JSON", "data: {broken\n", { "{broken" }, false },
        { "blank lines between events", "\n\n\ndata: a\n\n\n", { "a" }, false },
        { "invalid UTF-8 becomes U+FFFD", "data: a\xFF" "b\xE2\x82z\n", { "a\xEF\xBF\xBD" "b\xEF\xBF\xBDz" }, false },
        { "lone continuation bytes each become one U+FFFD", "data: \x80\x80\n", { "\xEF\xBF\xBD\xEF\xBF\xBD" }, false },
        { "valid multi-byte text is unchanged", "data: Привет, 世界 🎉\n", { "Привет, 世界 🎉" }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole body arrives in one feed call; the split tests below compare against this.
        auto got = parse_whole(c.body);
        EXPECT_EQ(got.payloads, c.payloads);
        EXPECT_EQ(got.done, c.done);
    }
}

// The body mixes CRLF, LF and a lone CR, so some cuts fall between a CR and its LF or inside a
// multi-byte character. The result must still match a single feed.
TEST(SseParser, GivesTheSameResultForEverySplitOfTheStream)
{
    // A realistic stream with CRLF and LF, a comment, multi-byte text and DONE.
    std::string const body = ": OPENROUTER PROCESSING\r\n\r\n"
                             "data: {\"choices\":[{\"delta\":{\"content\":\"Привет\"}}]}\r\n\r\n"
                             "data:{\"choices\":[{\"delta\":{\"content\":\" 世界 🎉\"}}]}\n\n"
                             "event: ping\r"
                             "data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n\n"
                             "data: [DONE]\n\n";
    auto const whole = parse_whole(body);
    ASSERT_EQ(whole.payloads.size(), 3u);
    ASSERT_TRUE(whole.done);

    // Every two-way cut is tried, including an empty first or last piece.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        auto got = parse_in_pieces({ std::string_view(body).substr(0, cut), std::string_view(body).substr(cut) });
        ASSERT_EQ(got.payloads, whole.payloads) << "cut at " << cut;
        ASSERT_TRUE(got.done) << "cut at " << cut;
    }
    // Three cuts put a one-byte and a two-byte piece at every position.
    for (std::size_t cut = 0; cut + 3 <= body.size(); ++cut) {
        std::string_view b(body);
        auto got = parse_in_pieces({ b.substr(0, cut), b.substr(cut, 1), b.substr(cut + 1, 2), b.substr(cut + 3) });
        ASSERT_EQ(got.payloads, whole.payloads) << "three cuts at " << cut;
    }
    // Feeding one byte per call is the finest split.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i)
        bytes.push_back(std::string_view(body).substr(i, 1));
    EXPECT_EQ(parse_in_pieces(bytes).payloads, whole.payloads);
}

TEST(SseParser, KeepsOnlyTheUnfinishedLineBetweenPieces)
{
    sse::Parser parser;
    std::vector<std::string> got;
    auto sink = [&](std::string_view p) { got.emplace_back(p); };
    parser.feed("data: a\ndata: b", sink);
    // Only the unfinished line "data: b" is held, which is 7 bytes.
    EXPECT_EQ(parser.pending(), 7u);
    parser.feed("cd\n", sink);
    // "cd\n" completes the line, so nothing is held and "bcd" is passed.
    EXPECT_EQ(parser.pending(), 0u);
    EXPECT_EQ(got, (std::vector<std::string> { "a", "bcd" }));
}

// The dropped line is "data: " followed by four chunks of k_max_line / 2 bytes, more than
// k_max_line in total. pending() must never go past the limit while it is read, and parsing
// resumes after its line feed.
TEST(SseParser, DropsALineLongerThanTheLimitWithoutHoldingIt)
{
    sse::Parser parser;
    std::vector<std::string> got;
    auto sink = [&](std::string_view p) { got.emplace_back(p); };
    std::string const chunk(sse::Parser::k_max_line / 2, '[');
    parser.feed("data: ok\ndata: ", sink);
    for (int i = 0; i < 4; ++i) {
        parser.feed(chunk, sink);
        EXPECT_LE(parser.pending(), sse::Parser::k_max_line);
    }
    EXPECT_TRUE(parser.overflowed());
    // The line feed after the fifth chunk ends the dropped line, so "after" is passed.
    parser.feed(chunk + "\ndata: after\n", sink);
    EXPECT_EQ(got, (std::vector<std::string> { "ok", "after" }));

    // A whole over-long line in one piece is dropped too.
    sse::Parser whole;
    std::vector<std::string> seen;
    // A k_max_line payload after the "data: " prefix is over the limit even when it arrives
    // complete in one piece.
    whole.feed("data: " + std::string(sse::Parser::k_max_line, 'x') + "\ndata: z\n", [&](std::string_view p) { seen.emplace_back(p); });
    EXPECT_TRUE(whole.overflowed());
    EXPECT_EQ(seen, (std::vector<std::string> { "z" }));
}
