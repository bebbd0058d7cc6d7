// The relay route: addresses, the bearer header, the lane in the body, the fixed headers and the
// wording of failure statuses.
#include "answer/route.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// A Config with only the relay base and the token "tok" set, so each case varies the base alone.
config::Config with_base(std::string base)
{
    config::Config c;
    c.proxy_base = std::move(base);
    c.proxy_token = "tok";
    return c;
}

// Trailing slashes on the base collapse to the single slash before the path, and a path prefix in
// the base is kept. The static resolve and the free resolve_route give the same url, and
// proxy_parts joins the base with another path, here the gate path.
TEST(Route, JoinsTheBaseAndThePathWithOneSlash)
{
    struct Case {
        std::string base;
        std::string url;
    } const cases[] = {
        { "https://relay.example", "https://relay.example/api/llm" },
        { "https://relay.example///", "https://relay.example/api/llm" },
        { "http://127.0.0.1:8787/prefix/", "http://127.0.0.1:8787/prefix/api/llm" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.base);
        auto r = route::Route::resolve(with_base(c.base));
        EXPECT_EQ(r.url, c.url);
        EXPECT_EQ(r.token, "tok");
        EXPECT_EQ(r.auth(), "Bearer tok");
        EXPECT_EQ(route::resolve_route(with_base(c.base)).url, c.url);
    }
    EXPECT_EQ(route::Route::proxy_parts(with_base("https://r.example/"), route::k_gate_path).url, "https://r.example/api/gate");
}

// decorate removes "model" and sets "lane", even over an existing one. It returns a body that is
// not an object unchanged.
TEST(Route, DecorateDropsTheModelAndSetsTheLaneOnObjectsOnly)
{
    auto body = route::Route::decorate("fast", json { { "model", "m" }, { "messages", json::array() } });
    EXPECT_EQ(body, (json { { "lane", "fast" }, { "messages", json::array() } }));
    EXPECT_EQ(route::Route::decorate("deep", json { { "lane", "fast" } }), (json { { "lane", "deep" } }));
    EXPECT_EQ(route::Route::decorate("fast", json::array({ 1, 2 })), json::array({ 1, 2 }));
    // Sorted keys put "lane" between the other members by name.
    EXPECT_EQ(route::Route::decorate("fast", json { { "max_tokens", 1 }, { "model", "" }, { "stream", true } }).dump(),
        R"({"lane":"fast","max_tokens":1,"stream":true})");
}

// A three-rung ladder and an empty one each give exactly one attempt, and that attempt's model is
// empty.
TEST(Route, MakesOneAttemptWithoutAModelWhateverTheLadder)
{
    for (auto const& ladder : { std::vector<std::string> { "a", "b", "c" }, std::vector<std::string> {} }) {
        auto attempts = route::Route::attempts(ladder);
        ASSERT_EQ(attempts.size(), 1u);
        EXPECT_EQ(attempts[0].model, "");
    }
}

// Every text lane gets four headers, with the referer third and the title fourth. Vision gets only
// the authorization and content-type pairs, in that order.
TEST(Route, SendsTheTitleHeadersOnTheTextLanesOnly)
{
    auto r = route::Route::resolve(with_base("https://r.example"));
    for (std::string lane : { "fast", "deep", "wisp", "import" }) {
        auto h = route::headers(r, lane);
        ASSERT_EQ(h.size(), 4u) << lane;
        EXPECT_EQ(h[2].first, "HTTP-Referer");
        EXPECT_EQ(h[3], (std::pair<std::string, std::string> { "X-Title", "Orvenna" }));
    }
    auto vision = route::headers(r, "vision");
    ASSERT_EQ(vision.size(), 2u);
    EXPECT_EQ(vision[0], (std::pair<std::string, std::string> { "Authorization", "Bearer tok" }));
    EXPECT_EQ(vision[1], (std::pair<std::string, std::string> { "Content-Type", "application/json" }));
}

// A JSON object body whose message is a string is passed through word for word, whatever the
// status and even with markup in it. Anything else falls back: a missing, null or non-string
// message, or a body that is not an object. Status 429 falls back to the busy notice, and other
// statuses to a generic notice that carries the number.
TEST(Route, WordsAFailureStatusForTheUser)
{
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string message;
    } const cases[] = {
        { 429, R"({"message":"Slow down, please."})", "Slow down, please." },
        { 200, R"({"message":"<b>kept as text</b>"})", "<b>kept as text</b>" },
        { 429, "", "The service is busy. Wait a few seconds, then press ⌃⌥E." },
        { 429, R"({"message":null})", "The service is busy. Wait a few seconds, then press ⌃⌥E." },
        { 500, "<html><body>Internal error</body></html>", "The service could not answer (500). Press ⌃⌥E to retry." },
        { 404, R"({"message":7})", "The service could not answer (404). Press ⌃⌥E to retry." },
        { 502, R"({"message":{"text":"x"}})", "The service could not answer (502). Press ⌃⌥E to retry." },
        { 503, R"(["message"])", "The service could not answer (503). Press ⌃⌥E to retry." },
        { 401, R"({"message": "Missing or wrong access token."})", "Missing or wrong access token." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(route::failure(c.status, c.body), c.message);
    }
}

}
