// The answer run and what surrounds it: the run from "start" to "done", "cancelled" or the failure path
// (an answer run is the worker "llm" on the shared runtime), the failure report with its canned answer,
// the code block a finished answer hands to the wisp, and the new chat. Shared state is reached through
// AppState, one lock at a time and only to copy or update. Cancellation is by the answer generation: a
// run whose id is no longer `answer_gen` ends by itself at its next check. The engine reaches the
// features above it (the wisp's code hand-off) only through the state's links.
#pragma once

#include "answer/lanes.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class Shell;
}

namespace llm {

// ---- Failures and the canned answer ----

inline constexpr char k_canned_rate_limit[] =
    "A token bucket per API key: each bucket holds N tokens and refills at R tokens per second. A request takes one "
    "token; empty buckets get 429 with Retry-After. Keep the buckets in Redis with an atomic Lua script so the check "
    "and decrement are one operation. In production I would also add a per-IP edge limit to absorb bursts and make "
    "limits visible in response headers.";
inline constexpr char k_canned_process[] =
    "A process is an isolated address space with its own file descriptors and at least one thread; a thread is a "
    "scheduling unit inside a process that shares its memory and resources. Processes communicate through pipes or "
    "sockets, threads through shared memory and synchronization. For CPU-bound work I use processes to bypass the GIL "
    "or isolate crashes; for I/O-bound work I use async tasks or threads.";
inline constexpr char k_canned_story[] =
    "I once owned a payments ledger where p99 reads hit 900 ms. Profiling showed the nightly reconciliation doing one "
    "query per row. I batched the writes, added a composite index, and moved the read path to a replica, which brought "
    "p99 to about 520 milliseconds, a forty percent cut. I measured it with the same production dashboard before and "
    "after, and documented the rollback path for the migration.";
inline constexpr char k_canned_model[] = "mock/live";
inline constexpr char k_circuit_suffix[] = " Circuit open for 30 s; using fallback.";
inline constexpr char k_circuit_refusal[] = "LLM circuit open (30 s) — transcript-only fallback.";
inline constexpr auto k_canned_start_delay = std::chrono::milliseconds(160);
inline constexpr auto k_canned_piece_delay = std::chrono::milliseconds(18);

// The canned text for a question (by its lower-cased words).
std::string_view canned_text(std::string_view question);

// Reports a failed answer everywhere, counts it against the breaker, shows the error and streams the
// canned answer; completes when that has ended.
runtime::Task<void> fail(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id,
    std::string error, Clock::time_point question_at);
// Streams the canned answer under this id unless a newer answer takes over.
runtime::Task<void> mock_answer(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id,
    Clock::time_point question_at);

// ---- The answer run ----

enum class Refine { No, Yes };

// One answer run from "start" to "done", "cancelled" or the failure path.
runtime::Task<void> stream_lane(shell::Shell& app, state::SharedState state, std::string question, Lane lane,
    std::uint64_t id, Refine refine);
// The entry for a new question: the deep lane in think mode, else the fast lane.
runtime::Task<void> stream_answer(shell::Shell& app, state::SharedState state, std::string question, std::uint64_t id);

// The code block a finished answer hands to the wisp (the state's code_handoff link): its language and
// code, when the answer has one.
struct CodeBlock {
    std::string lang;
    std::string code;
    std::size_t lines { 0 };
};
std::optional<CodeBlock> extract_code(std::string_view answer);

// ---- New chat ----

// Forgets the chat, the pinned problem and the screen-help exchanges; journals, emits "chat" and shows
// the card.
void chat_clear(shell::Shell& app, state::AppState& state);

}
