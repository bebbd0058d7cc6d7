// The screen features: notices in the wisp and the screenshot, the problem pin (⌃⌥P), screen help
// (⌃⌥J) and the deeper answer (⌃⌥E). Each runs as a task on the shared runtime; shared state is reached
// through AppState, one lock at a time and only to copy or update. The engine reaches the features
// above it (the wisp's notices, the capture helper's screenshots) only through the state's links. The
// screen readers wait for the relay as the state's timings.llm_screen says (llm::ScreenTiming, in
// core/timings.hpp).
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/state.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diag {
class Recorder;
}
namespace shell {
class Shell;
}

namespace llm {

using util::Result;

// ---- Notices and the screenshot ----

// Shows a short notice in the wisp for a while (text, how long), through the state's notice link;
// without one the notice is dropped.
void show_notice(shell::Shell& app, state::SharedState const& state, std::string text, std::chrono::milliseconds duration);

// Takes one screenshot through the state's screenshot link and returns it as base64 PNG text, or
// nothing (also without a link). Our own windows are covered in it, so that no pixel of them is ever
// sent. With `fit` above 0 the taker is asked for a picture scaled down to that many pixels on its
// longer side (callers check the size).
runtime::Task<std::optional<std::string>> take_screenshot(shell::Shell& app, state::SharedState state, int fit = 0);
// Where the pages of this application's visible windows are on the screen (inside any window manager's
// frame), as "x,y,w,h" in screen pixels.
std::vector<std::string> own_regions(shell::Shell& app);

// ---- The problem pin, screen help, deeper answer ----

inline constexpr char k_pin_prompt[] =
    "Read this screenshot of a candidate's screen. Reply with exactly two lines and nothing else.\nLANG: <the programming "
    "language of the code or task, or NONE>\nTASK: <the problem statement or question the candidate has to answer, copied "
    "as closely as possible, up to 4 sentences. Reply NONE when the screen shows no concrete problem, task or question "
    "addressed to the candidate — never describe the screen or the windows on it>";
inline constexpr char k_help_prompt[] =
    "You are Orvenna, a live interview copilot looking at one screenshot of the candidate's screen.\nRule 1: if the screen "
    "contains a real task or question (coding problem, quiz, exercise, written prompt), answer it as the candidate, first "
    "person, ready to say aloud: the shortest correct answer, no preamble. For a coding task: one sentence, then exactly "
    "one fenced code block.\nRule 2: if the screen shows no task and no question, reply with exactly: There is nothing to "
    "ask on the screen.\nNever invent a task, never pad, never describe the screenshot.";
inline constexpr char k_pin_failed[] = "no problem found on screen — keep the statement visible and press ⌃⌥P again";
inline constexpr char k_nothing_to_deepen[] = "Nothing to deepen yet — ask a question first.";
// A screenshot text shorter than this holds no usable picture.
inline constexpr std::size_t k_min_shot_bytes = 1000;
// The longer side of the picture the problem pin sends.
inline constexpr int k_pin_max_side = 1400;
// A pinned problem keeps this many characters of its task.
inline constexpr std::size_t k_pinned_chars = 600;
// Screen-help answers kept for the wisp, and the characters kept of each.
inline constexpr std::size_t k_exchanges_keep = 8;
inline constexpr std::size_t k_exchange_chars = 600;

// The cache key of a screenshot: SipHash-1-3 with zero keys over its text and one 0xFF byte.
std::uint64_t screenshot_hash(std::string_view text);
// The language and task of a reading's reply ("LANG:" and "TASK:" lines); nothing when it names no task.
std::optional<state::ScreenTask> parse_screen_task(std::string_view reply);
// The screenshot (base64 PNG) scaled so that its longer side is at most 1400 pixels, when that makes
// the text shorter; otherwise the input unchanged, and why in `diag` when given. Blocking: run it on
// the blocking pool.
std::string downscale(std::string const& base64_png, diag::Recorder* diag = nullptr);

// The problem on the screen, read by the "vision" lane; nothing on any failure.
runtime::Task<std::optional<state::ScreenTask>> screen_task(shell::Shell& app, state::SharedState state);
// The problem-pin task (⌃⌥P): reads the screen and pins what it found.
runtime::Task<void> pin_problem(shell::Shell& app, state::SharedState state);
// Answers the task on the screen in the card and keeps the exchange; the user's failure message.
runtime::Task<Result<>> ask_screen(shell::Shell& app, state::SharedState state);
// The screen-help task (⌃⌥J): ask_screen, and its failure journaled and shown in the card.
runtime::Task<void> screen_help(shell::Shell& app, state::SharedState state);
// Asks the last question again on the deep lane (⌃⌥E).
runtime::Task<void> ask_deeper(shell::Shell& app, state::SharedState state);

}
