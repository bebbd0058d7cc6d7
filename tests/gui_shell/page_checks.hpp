// The real pages in the web view they run in: the answer card, the wisp and the diagnostics page, driven
// by events and replies as the back end sends them, measured through their DOM (and, for the diagnostics
// window's first frames, its pixels). Layout faults (a header that overflows, a dot squeezed to
// nothing, a card that jumps while the reader scrolls) show only in WebKitGTK, not in jsdom.
#pragma once

#include "harness.hpp"

#include "shell/shell.hpp"

#include <mutex>

namespace e2e {

// Stands in for the back end behind the pages: answers the commands they call as an idle application
// would, and keeps what the wisp page reports.
class PageBackEnd {
public:
    explicit PageBackEnd(Mailbox& box)
        : m_box(box)
    {
    }

    // True when the call was one of the pages' commands and has been answered.
    bool answer(shell::Invoke const& call);
    void set_scale(double scale);
    json settings() const;
    // Whether the microphone counts as present when the page asks (true at the start).
    void set_permissions(bool mic);
    json permissions() const;

private:
    Mailbox& m_box;
    mutable std::mutex m_mutex;
    double m_scale { 1.0 };
    bool m_mic { true };
};

// The answer card's window as the application builds it, but shown and without a place of its own.
shell::WindowConfig card_window_config();
// Builds the answer and wisp windows as the application builds them, both shown.
void build_page_windows(shell::Shell& shell);

// Runs every page check; failures are recorded with check().
void page_checks(shell::Shell& shell, Mailbox& box, PageBackEnd& back);

}
