// Where a model request goes and what every relay request carries: the relay address of an endpoint,
// the bearer token, the lane named in the body, the fixed headers, and the wording of a failure status
// for the user. Routes are plain values resolved per request on the calling task; nothing here holds
// state, locks or does I/O, so any thread may use it.
#pragma once

#include "core/config.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace route {

using json = nlohmann::json;

inline constexpr char k_llm_path[] = "api/llm";
inline constexpr char k_gate_path[] = "api/gate";

// Sent as "HTTP-Referer" and "X-Title" on the lanes "fast", "deep", "wisp" and "import".
inline constexpr char k_referer[] = "https://lumenfold.app";
inline constexpr char k_title[] = "Orvenna";

// One attempt of a lane run: the model it names (empty with the relay, which picks the model by lane).
struct Attempt {
    std::string model;
};

struct Route {
    std::string url;
    // Goes into the "Authorization" header and nowhere else.
    std::string token;

    // The relay base without its trailing "/", then "/", then the path; and the current access token.
    static Route proxy_parts(config::Config const& config, std::string_view path);
    // The route of model requests ("api/llm"). Never fails.
    static Route resolve(config::Config const& config);
    // The body with "model" removed and "lane" set, when it is an object; anything else unchanged.
    static json decorate(std::string const& lane, json body);
    // Always one attempt with an empty model name: the relay chooses the model by lane.
    static std::vector<Attempt> attempts(std::vector<std::string> const& ladder);

    // "Bearer " followed by the token.
    std::string auth() const;
};

// Same as Route::resolve.
Route resolve_route(config::Config const& config);

// The headers of a relay request on this lane: Authorization and Content-Type always; HTTP-Referer and
// X-Title on "fast", "deep", "wisp" and "import".
std::vector<std::pair<std::string, std::string>> headers(Route const& route, std::string_view lane);

// The user's message for a reply status outside 200..299: a string "message" in a JSON object body wins;
// 429 is the busy text; anything else names the status.
std::string failure(std::uint16_t status, std::string_view body);

}
