// The desktop's windows as the X server and the window manager tell them: the process that owns the
// active window, a process's WM_CLASS, the windows on screen front to back, and asking for a process's
// window to become the active one. Each object has a private X connection of its own (opened on first
// use, never GDK's), used under a lock: any thread. Built only into the GTK shell's library.
#pragma once

#include "platform/accessibility.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class XDesktop {
public:
    XDesktop();
    ~XDesktop();
    XDesktop(XDesktop const&) = delete;
    XDesktop& operator=(XDesktop const&) = delete;

    // The process that owns the active window; nullopt without one.
    std::optional<std::int32_t> active_pid();
    // WM_CLASS instance and class of a top-level window of the process; empty when none is known.
    std::pair<std::string, std::string> wm_class_of(std::int32_t pid);
    // The viewable windows with their process and layer, front to back, at most `limit` of them.
    std::vector<ScreenWindow> windows(std::size_t limit);
    // Asks for a window of the process to become the active one.
    void activate(std::int32_t pid);

private:
    class Connection;
    std::unique_ptr<Connection> m_connection;
};

}
