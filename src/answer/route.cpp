/*
 * Builds relay routes from the configuration by joining the relay base and a path and attaching
 * the access token. It also reshapes request bodies for a lane, chooses headers per lane, and
 * turns failure replies into text for the user.
 */
#include "answer/route.hpp"

#include "base/util.hpp"

namespace route {

Route Route::proxy_parts(config::Config const& config, std::string_view path)
{
    std::string base = config.proxy_base.value_or(config::k_default_proxy_base);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    Route r;
    r.url = base + "/" + std::string(path);
    // Without a token, auth() yields "Bearer " alone.
    r.token = config.proxy_token.value_or("");
    return r;
}

Route Route::resolve(config::Config const& config) { return proxy_parts(config, k_llm_path); }

Route resolve_route(config::Config const& config) { return Route::resolve(config); }

json Route::decorate(std::string const& lane, json body)
{
    if (!body.is_object())
        return body;
    // The relay picks the model by lane, so a caller's model name is dropped.
    body.erase("model");
    body["lane"] = lane;
    return body;
}

std::vector<Attempt> Route::attempts(std::vector<std::string> const&) { return { Attempt {} }; }

std::string Route::auth() const { return "Bearer " + token; }

std::vector<std::pair<std::string, std::string>> headers(Route const& route, std::string_view lane)
{
    std::vector<std::pair<std::string, std::string>> out {
        { "Authorization", route.auth() },
        { "Content-Type", "application/json" },
    };
    if (lane == "fast" || lane == "deep" || lane == "wisp" || lane == "import") {
        out.emplace_back("HTTP-Referer", k_referer);
        out.emplace_back("X-Title", k_title);
    }
    return out;
}

std::string failure(std::uint16_t status, std::string_view body)
{
    // An error body is read only within the bounds on outside JSON; past them it has no usable message.
    json parsed;
    // A body over 1 MiB or nested past 256 levels fails to parse, leaving `parsed` null so the
    // status text is used.
    if (auto r = util::parse_json_bounded(body, { .max_bytes = 1024 * 1024, .max_depth = 256 }))
        parsed = std::move(*r);
    if (parsed.is_object()) {
        auto it = parsed.find("message");
        if (it != parsed.end() && it->is_string())
            return it->get<std::string>();
    }
    if (status == 429)
        return "The service is busy. Wait a few seconds, then press ⌃⌥E.";
    // For example, 503 gives "The service could not answer (503). Press ⌃⌥E to retry."
    return "The service could not answer (" + std::to_string(status) + "). Press ⌃⌥E to retry.";
}

}
