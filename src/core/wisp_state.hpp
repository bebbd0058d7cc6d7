// The wisp's state record: what the wisp window shows and where. AppState holds it under a lock of
// its own; the wisp feature (src/wisp) is its only writer, the session, diagnostics and state reports
// read it. Plain values only: the code that changes it lives in src/wisp. Beside it, WispWork: what
// the wisp keeps for itself between calls (AppState::wisp_work), also changed by src/wisp alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace wisp {

struct WispState {
    // The code offered at the caret; empty while none has arrived.
    std::string suggestion;
    // What the user typed at the caret since the wisp was anchored.
    std::string typed;
    // The focused element's whole text when the wisp was anchored at a caret; empty otherwise.
    std::string anchor_text;
    // A notice shown instead of the suggestion.
    std::optional<std::string> hint;
    // The application the wisp belongs to; empty when unknown.
    std::string app;
    // CSS font-family list for the page.
    std::string font_family;
    // The wisp generation this record belongs to.
    std::uint64_t gen { 0 };
    // Caret offset (characters of the element's text) at anchoring; 0 when not at a caret.
    std::uint64_t anchor { 0 };
    double font_size { 0 };
    double line_height { 0 };
    // Top-left corner of the window in global screen points.
    double x { 0 };
    double y { 0 };
    bool visible { false };
    // The wisp sits at a caret whose text was read, so the watcher can follow the typing.
    bool ax_anchored { false };
    // A notice or a code hand-off has shown at least once in this process; never goes back to false.
    bool notice_shown { false };
};

// Where the wisp window was last placed (fitting it to its content may move it off the card from
// there), and how many of the wisp's tasks (triggers, suggestions, watchers, hand-offs, notice timers)
// are running, so that a test can wait for them to end before it drops its shell.
class WispWork {
public:
    void set_anchor(std::pair<double, double> anchor)
    {
        std::lock_guard lock(m_mutex);
        m_anchor = anchor;
    }
    std::pair<double, double> anchor() const
    {
        std::lock_guard lock(m_mutex);
        return m_anchor;
    }
    std::size_t running() const { return m_running.load(); }

    // Counts a task as running for its lifetime; the task keeps the state that holds `work` alive.
    class Running {
    public:
        explicit Running(WispWork& work)
            : m_work(work)
        {
            m_work.m_running.fetch_add(1);
        }
        ~Running() { m_work.m_running.fetch_sub(1); }
        Running(Running const&) = delete;
        Running& operator=(Running const&) = delete;

    private:
        WispWork& m_work;
    };

private:
    mutable std::mutex m_mutex;
    std::pair<double, double> m_anchor {};
    std::atomic<std::size_t> m_running { 0 };
};

}
