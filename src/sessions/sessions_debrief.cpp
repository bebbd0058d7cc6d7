// The session debrief: every question and its answer scored by the Tarvik service (all at once, each
// bounded by its header limit), then one non-streamed request on the relay's "import" lane, and the
// record of summary.json. Runs inside the "summary" worker; writes nothing but the journal, the usage
// accounting and, through them, the "metrics" event.
#include "sessions/sessions.hpp"

#include "answer/usage.hpp"
#include "net/http.hpp"
#include "core/journal.hpp"
#include "answer/route.hpp"
#include "base/util.hpp"

#include <algorithm>
#include <cmath>

namespace sessions {

namespace {

// This heads the gate list in the debrief's user message. The list holds one object per scored
// turn only, so canned and failed turns leave no entry, and a session with no scored turn sends an
// empty list, which the model is told to read as unavailable.
constexpr char k_gates_heading[] = "Tarvik gates (0..1, per question; an empty list means the signal was unavailable):";
// The word a canned turn has in place of its scores.
constexpr char k_canned_word[] = "canned";
// These are the sampling settings of the debrief request. They are set once in its body and are
// the same for every session.
constexpr double k_debrief_temperature = 0.3;
constexpr std::uint32_t k_debrief_max_tokens = 1200;
// The scored state is cut to this many characters (plus "…").
constexpr std::size_t k_state_chars = 7999;

// The debrief's words for a request that gave no reply to read.
std::string debrief_failure(llm::RequestFailure const& failure)
{
    using Stage = llm::RequestFailure::Stage;
    // A timeout wins over the stage. Whatever stage the request had reached, the user reads only
    // that it timed out.
    if (failure.timed_out)
        return "summary request timed out";
    // A status failure passes its message on unchanged, and a parse failure is worded as a reply
    // problem. Send and read failures fall through to the generic wording after the switch.
    switch (failure.stage) {
    case Stage::status:
        return failure.message;
    case Stage::parse:
        return "summary reply: " + failure.cause;
    case Stage::send:
    case Stage::read:
        break;
    }
    return "summary request failed: " + failure.cause;
}

using ScoreSlots = std::shared_ptr<std::vector<TurnScore>>;

// Awaits one turn's scoring and stores it in slot i. The shared pointer keeps the vector alive for
// every spawned task, and each task writes only its own index, so no two tasks touch the same
// slot.
runtime::Task<void> score_into(ScoreSlots slots, std::size_t i, runtime::Task<TurnScore> scoring)
{
    (*slots)[i] = co_await std::move(scoring);
}

}

runtime::Task<std::vector<TurnScore>> score_turns(std::vector<QaTurn> const& qa, TurnScorer score)
{
    // handles and scored grow in step: handles[k] is the task for turn scored[k]. That is how the
    // fault loop maps a task back to its turn.
    std::vector<runtime::TaskHandle> handles;
    // Each slot starts with a placeholder failure word. It is overwritten by "canned", by the
    // task's result, or by the fault word below.
    auto results = std::make_shared<std::vector<TurnScore>>(qa.size(), TurnScore(std::string("network: not run")));
    std::vector<std::size_t> scored;
    // Example: with three turns and the second canned, tasks run for turns 0 and 2, scored becomes
    // {0, 2}, and slot 1 holds "canned".
    for (std::size_t i = 0; i < qa.size(); ++i) {
        // The canned fallback is nobody's answer to the question: there is nothing of the candidate's to score.
        if (qa[i].canned == state::Canned::Yes) {
            (*results)[i] = std::string(k_canned_word);
            continue;
        }
        // The scorer's task is spawned at once. Every non-canned turn's request is then in flight
        // together, not one after another.
        handles.push_back(runtime::spawn(score_into(results, i, score(qa[i].question, qa[i].answer))));
        scored.push_back(i);
    }
    // Waits for every spawned task, faulted or not, before any slot is read or overwritten.
    co_await runtime::join_all(handles);
    for (std::size_t i = 0; i < handles.size(); ++i) {
        // The turn's failure word reaches the summary's journal record; the panic log keeps the rest.
        if (auto fault = handles[i].fault()) {
            journal::record_panic(fault);
            (*results)[scored[i]] = "fault: " + journal::panic_record(fault)["message"].get<std::string>();
        }
    }
    // Every task has ended by now, so the vector is moved out of the shared slots with no writer
    // left.
    co_return std::move(*results);
}

// ---- Tarvik scoring ----

std::vector<Gate> const GATES {
    { "answered_well", "Did the candidate give a strong, concrete answer to this interview question?",
        "specific example, measurable result, correct reasoning, answers the question asked",
        "vague, evasive, wrong, or answers a different question" },
    { "complete", "Does the answer cover everything the question asked, or does it stop short?",
        "every part of the question is addressed", "part of the question is ignored or the answer trails off" },
    { "is_technical", "Is this a technical interview question (code, systems, data, algorithms)?",
        "engineering, algorithms, architecture, debugging, data modelling",
        "behavioural, culture fit, logistics, compensation, small talk" },
    { "needs_followup", "Would a good interviewer have to ask a follow-up to trust this answer?",
        "missing evidence, unstated trade-offs, hand-waving, unanswered edge cases",
        "the answer stands on its own and needs no probing" },
};

std::string tarvik_address(config::Config const& config)
{
    // An endpoint that trims to empty counts as unset and falls back to the base.
    if (config.tarvik_endpoint) {
        std::string endpoint = util::trim(*config.tarvik_endpoint);
        if (!endpoint.empty())
            return endpoint;
    }
    std::string base = config.tarvik_base;
    // Every trailing slash is dropped, not just one, so a base ending in two slashes still gets
    // exactly one before the path.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/v1/systemone";
}

json tarvik_body(std::string const& model, std::string const& question, std::string const& answer)
{
    // Every gate goes in each request, keyed by its name, with its criteria, its instructions and
    // the type "noul". tarvik_scores reads that same key back from the reply.
    json questions = json::object();
    for (auto const& g : GATES) {
        questions[std::string(g.name)] = json {
            { "criteria", { { "false", g.when_false }, { "true", g.when_true } } },
            { "instructions", g.instructions },
            { "type", "noul" },
        };
    }
    // The question and answer are trimmed and joined into one text. It is cut to k_state_chars
    // before it is sent.
    std::string state_text = "Question: " + util::trim(question) + "\nAnswer: " + util::trim(answer);
    return json { { "model", model }, { "questions", std::move(questions) }, { "state", util::truncate_chars(state_text, k_state_chars) } };
}

Scores tarvik_scores(json const& reply)
{
    Scores out;
    // A reply that is not an object, or that lacks an "answers" object, gives an empty map.
    // tarvik_turn reports that as "no_scores".
    if (!reply.is_object() || !reply.contains("answers") || !reply.at("answers").is_object())
        return out;
    auto const& answers = reply.at("answers");
    for (auto const& g : GATES) {
        auto it = answers.find(std::string(g.name));
        // A gate missing from the reply, or whose "noul" is not a number, is skipped. The map can
        // therefore hold fewer gates than GATES.
        if (it == answers.end() || !it->is_object() || !it->contains("noul") || !it->at("noul").is_number())
            continue;
        double v = it->at("noul").get<double>();
        // NaN and infinity are dropped rather than clamped, since std::clamp would return NaN
        // unchanged.
        if (!std::isfinite(v))
            continue;
        // Example: 1.3 is stored as 1.0 and -0.2 as 0.0.
        out[std::string(g.name)] = std::clamp(v, 0.0, 1.0);
    }
    return out;
}

// Every failure comes back as a short word instead of a thrown error, so one turn's failure leaves
// the other turns' scores intact.
runtime::Task<TurnScore> tarvik_turn(std::string question, std::string answer, state::SharedState state)
{
    auto const& config = state->config;
    if (!config.tarvik_api_key)
        co_return std::string("no_key");
    if (!state->http)
        co_return std::string("network: no HTTP client");

    http::Request request(tarvik_address(config), http::Verb::post);
    request.header("Authorization", "Bearer " + *config.tarvik_api_key);
    request.header("Content-Type", "application/json");
    request.body = util::dump(tarvik_body(config.tarvik_model, question, answer));
    // Only the header wait is set here, from the session timings; no total limit is set on this
    // request.
    request.headers_timeout = state->timings.sessions.scoring_headers;

    auto sent = co_await state->http->send(std::move(request));
    if (!sent)
        co_return sent.error().timed_out() ? std::string("timeout") : "network: " + sent.error().message;
    http::Response response = std::move(*sent);
    // A non-success status gives, for example, "status 503". The body is not read in that case.
    if (!response.ok())
        co_return "status " + std::to_string(response.status());
    auto text = co_await response.text();
    if (!text)
        co_return "network: " + text.error().message;
    // The body is checked against a 64 MiB size and a nesting depth of 256 before it is parsed.
    // Breaching either gives "body: " and the reason.
    if (auto why = util::json_bounds_error(*text, { .max_bytes = std::size_t(64) << 20, .max_depth = 256 }))
        co_return "body: " + *why;
    json reply;
    try {
        reply = json::parse(*text);
    } catch (json::exception const& e) {
        co_return std::string("body: ") + e.what();
    }
    Scores scores = tarvik_scores(reply);
    // A reply that parses but yields no usable gate counts as a failure, not as a turn with empty
    // scores.
    if (scores.empty())
        co_return std::string("no_scores");
    co_return scores;
}

// ---- The debrief ----

std::string debrief_user_text(std::string const& transcript, json const& gate_turns, state::Canned canned, state::Cut cut)
{
    // The canned and cut notes are added only when some turn is so. They tell the model how to
    // read the marks that transcript.md puts beside those answers.
    std::string text = "Session transcript:\n\n" + util::truncate_chars(transcript, k_debrief_transcript_chars) + "\n\n";
    if (canned == state::Canned::Yes) {
        text += std::string("An answer marked \"") + k_canned_mark
            + "\" is a fixed text shown because the answer model failed, not the candidate's answer to that question: it has no "
              "gates; do not judge the candidate by it.\n\n";
    }
    if (cut == state::Cut::Yes) {
        text += std::string("An answer marked \"") + k_cut_mark
            + "\" is only the part shown before the session ended while it was still being written: do not count its missing "
              "end against the candidate.\n\n";
    }
    return text + k_gates_heading + "\n" + util::dump_pretty(gate_turns);
}

// Example: [2, 5] gives "_Q2, Q5: the answers are … they were not scored._", while [3] uses "the
// answer is" and "it was".
std::string canned_note(json const& numbers)
{
    std::string which;
    for (auto const& n : numbers)
        which += (which.empty() ? "Q" : ", Q") + std::to_string(n.get<std::size_t>());
    bool const one = numbers.size() == 1;
    return "_" + which + ": the answer" + (one ? " is" : "s are")
        + " the canned fallback shown when the model failed, not an answer to the question; " + (one ? "it was" : "they were")
        + " not scored._\n";
}

runtime::Task<Result<Summary>> summarize(shell::Shell& app, state::SharedState state, std::vector<state::SessionEntry> entries,
    std::string transcript, Span span)
{
    auto const& config = state->config;
    auto qa = turns(entries);
    json session_record { { "endedMs", span.end }, { "startedMs", span.started }, { "turns", qa.size() } };

    // With no question turns, nothing is scored and the model is not asked. The record carries
    // zero cost, a null model and Tarvik unavailable.
    if (qa.empty()) {
        state->journal->event("summary.done", json { { "skipped", "no_turns" }, { "turns", 0 } }, true);
        Summary s;
        s.markdown = "# Session summary\n\nNo questions were detected in this session (" + duration_label(span.duration()) + ").\n";
        s.record = json {
            { "costUsd", 0.0 },
            { "model", nullptr },
            { "session", session_record },
            { "tarvik", { { "available", false }, { "model", nullptr }, { "turns", json::array() } } },
        };
        co_return s;
    }

    // The relay route always resolves; an unusable address or token shows up as the send's failure.
    route::Route route = route::Route::resolve(config);

    // A named scorer: g++ 12 destroys a capturing lambda temporary inside a co_await expression twice.
    TurnScorer score = [state](std::string question, std::string answer) { return tarvik_turn(std::move(question), std::move(answer), state); };
    // Canned turns are never sent to the scorer; score_turns fills their slots with the canned
    // word.
    auto scored = co_await score_turns(qa, std::move(score));
    json gate_turns = json::array();
    std::vector<std::string> reasons;
    std::size_t scored_count = 0;
    json canned = json::array();
    json cut = json::array();
    // Turns are numbered from 1 in the canned and cut lists, matching canned_note's Q1, Q2. The
    // cut check comes before the canned skip, so a turn that is both lands in both lists, and a
    // cut turn is still scored.
    for (std::size_t i = 0; i < qa.size(); ++i) {
        if (qa[i].cut == state::Cut::Yes)
            cut.push_back(i + 1);
        if (qa[i].canned == state::Canned::Yes) {
            canned.push_back(i + 1);
            continue;
        }
        // A scored turn adds its gate values and its question to gate_turns. A failed turn adds
        // only its failure word.
        if (auto const* scores = std::get_if<Scores>(&scored[i])) {
            json turn = json::object();
            for (auto const& [gate, score] : *scores)
                turn[gate] = score;
            turn["question"] = qa[i].question;
            gate_turns.push_back(std::move(turn));
            ++scored_count;
        } else {
            auto const& word = std::get<std::string>(scored[i]);
            // Each failure word is kept once, in first-seen order. The event's "reason" is the
            // first word, and "reasons" holds them all.
            if (std::find(reasons.begin(), reasons.end(), word) == reasons.end())
                reasons.push_back(word);
        }
    }
    if (!reasons.empty()) {
        state->journal->event("summary.tarvik_unavailable",
            json { { "reason", reasons.front() }, { "reasons", reasons }, { "scored", scored_count }, { "turns", qa.size() } });
    }
    // Tarvik counts as available as soon as one turn scored, even if others failed.
    bool available = scored_count > 0;
    if (!canned.empty())
        session_record["cannedAnswers"] = canned;
    if (!cut.empty())
        session_record["cutAnswers"] = cut;

    json body {
        { "model", config.llm_model },
        { "messages",
            json::array({ json { { "role", "system" }, { "content", k_debrief_prompt } },
                json { { "role", "user" }, { "content", debrief_user_text(transcript, gate_turns, canned.empty() ? state::Canned::No : state::Canned::Yes,
                                                                  cut.empty() ? state::Cut::No : state::Cut::Yes) } } }) },
        { "stream", false },
        { "temperature", k_debrief_temperature },
        { "max_tokens", k_debrief_max_tokens },
    };
    body = route::Route::decorate("import", std::move(body));

    // This check comes after scoring, so a missing client still lets each turn fail with its own
    // word first.
    if (!state->http)
        co_return util::error("summary request failed: no HTTP client");
    auto const t = state->timings.sessions;
    http::Request request(route.url, http::Verb::post);
    request.headers = route::headers(route, "import");
    request.body = util::dump(body);
    request.headers_timeout = t.debrief_headers;
    // Its own total: the header limit alone is longer than the shared client's total.
    request.total_timeout = t.debrief_total;

    auto began = std::chrono::steady_clock::now();
    // A request with no readable JSON reply ends here with debrief_failure's message. No usage is
    // recorded in that case.
    auto answered = co_await llm::request_json(*state->http, std::move(request));
    if (auto const* failure = std::get_if<llm::RequestFailure>(&answered))
        co_return util::error(debrief_failure(*failure));
    json const& reply = std::get<json>(answered);
    std::string debrief = util::trim(llm::reply_text(reply));
    // A reply of only whitespace counts as no text, and it also ends before usage is recorded.
    if (debrief.empty())
        co_return util::error("summary model returned no text");

    // The latency runs from just before the send until the reply has been read and its text taken.
    auto latency_ms = util::ms_since(began);
    json usage = reply.is_object() && reply.contains("usage") ? reply["usage"] : json(nullptr);
    // Missing token counts become 0, both for the usage record and for the cost estimate.
    std::uint64_t prompt_tokens = llm::usage_count(usage, "prompt_tokens").value_or(0);
    std::uint64_t completion_tokens = llm::usage_count(usage, "completion_tokens").value_or(0);
    auto cost_given = llm::usage_cost(usage);
    // A negative cost is no cost given: the estimate stands in.
    if (cost_given && *cost_given < 0)
        cost_given.reset();
    llm::record_usage_ex(app, *state, "summary", config.llm_model, prompt_tokens, completion_tokens, cost_given, latency_ms);
    // A reported cost that survived the check is used; otherwise the cost is estimated from the
    // model and the token counts.
    double cost = cost_given ? *cost_given : llm::estimate_cost(config.llm_model, prompt_tokens, completion_tokens);

    Summary s;
    s.markdown = std::move(debrief);
    // Said whatever the model wrote: the record of the session never passes a canned text off as an answer.
    if (!canned.empty())
        s.markdown += "\n\n" + canned_note(canned);
    // The Tarvik model is named only when some turn was scored. gate_turns holds just the scored
    // turns, and a non-finite cost is stored as null.
    s.record = json {
        { "costUsd", std::isfinite(cost) ? json(cost) : json(nullptr) },
        { "latencyMs", latency_ms },
        { "model", config.llm_model },
        { "session", session_record },
        { "tarvik", { { "available", available }, { "model", available ? json(config.tarvik_model) : json(nullptr) }, { "turns", gate_turns } } },
        { "usage", { { "inputTokens", prompt_tokens }, { "outputTokens", completion_tokens } } },
    };
    co_return s;
}

}
