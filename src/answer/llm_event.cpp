// The payloads of the "answer" event, the one place that says what the card reads.
#include "answer/event.hpp"

namespace llm {

namespace {

// Builds the payload every phase shares: "phase" is always set, while "id" and "deep" appear only
// when given, so an absent value drops the key rather than writing null; update("start", 7,
// nullopt) gives {"phase":"start","id":7}.
json update(char const* phase, std::optional<std::uint64_t> id, std::optional<bool> deep)
{
    json out { { "phase", phase } };
    if (id)
        out["id"] = *id;
    if (deep)
        out["deep"] = *deep;
    return out;
}

}

json answer_start(std::optional<std::uint64_t> id, std::optional<bool> deep) { return update("start", id, deep); }

json answer_delta(std::string_view text, std::optional<std::uint64_t> id)
{
    // Deltas never carry "deep".
    json out = update("delta", id, std::nullopt);
    out["text"] = text;
    return out;
}

json answer_done(std::optional<std::uint64_t> id, std::optional<bool> deep, bool cut)
{
    json out = update("done", id, deep);
    // A normal ending leaves "cut" out entirely.
    if (cut)
        out["cut"] = true;
    return out;
}

// Unlike the other phases, cancellation always carries an id.
json answer_cancelled(std::uint64_t id) { return update("cancelled", id, std::nullopt); }

json answer_error(std::string_view error, std::optional<std::uint64_t> id, std::optional<bool> deep)
{
    json out = update("error", id, deep);
    out["error"] = error;
    return out;
}

}
