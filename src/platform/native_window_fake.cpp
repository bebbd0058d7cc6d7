#include "platform/fake.hpp"

namespace platform {

namespace {

// Booleans are logged as 1 or 0, as in "opaque=0".
std::string flag(bool on) { return on ? "1" : "0"; }

}

// Entries are keyed by the window's address. The stored weak pointer tells a new window at a
// reused address from the old one, and the entry's state is then reset to default. A refused call
// changes no state and is not logged.
template<class F>
Result<> FakeNativeWindow::change(shell::WindowPtr const& window, std::string what, F f)
{
    if (!window)
        return util::error("no window");
    std::lock_guard lock(m_mutex);
    if (m_unavailable[window->label()])
        return util::error("window " + window->label() + " has no native window");
    // The setting is the text before '=', or the whole string when there is none. So "level=3"
    // checks "level", and "order_front" checks "order_front".
    if (auto setting = std::string_view(what).substr(0, what.find('=')); m_failing.contains(setting))
        return util::error("the fake refuses " + std::string(setting));
    auto& entry = m_entries[window.get()];
    if (entry.window.lock() != window)
        entry = Entry { window, {} };
    f(entry.state);
    m_calls.push_back(window->label() + "." + what);
    return {};
}

bool FakeNativeWindow::available(shell::WindowPtr const& window) const
{
    if (!window)
        return false;
    std::lock_guard lock(m_mutex);
    auto it = m_unavailable.find(window->label());
    return it == m_unavailable.end() || !it->second;
}

Result<> FakeNativeWindow::set_sharing_type(shell::WindowPtr const& w, int type)
{
    return change(w, "sharing_type=" + std::to_string(type), [&](NativeWindowState& s) { s.sharing_type = type; });
}

Result<> FakeNativeWindow::set_level(shell::WindowPtr const& w, int level)
{
    return change(w, "level=" + std::to_string(level), [&](NativeWindowState& s) { s.level = level; });
}

Result<> FakeNativeWindow::set_collection_behavior(shell::WindowPtr const& w, unsigned behavior)
{
    return change(w, "collection_behavior=" + std::to_string(behavior), [&](NativeWindowState& s) { s.collection_behavior = behavior; });
}

Result<> FakeNativeWindow::set_has_shadow(shell::WindowPtr const& w, bool on)
{
    return change(w, "has_shadow=" + flag(on), [&](NativeWindowState& s) { s.has_shadow = on; });
}

Result<> FakeNativeWindow::set_hides_on_deactivate(shell::WindowPtr const& w, bool on)
{
    return change(w, "hides_on_deactivate=" + flag(on), [&](NativeWindowState& s) { s.hides_on_deactivate = on; });
}

Result<> FakeNativeWindow::set_ignores_mouse_events(shell::WindowPtr const& w, bool on)
{
    return change(w, "ignores_mouse_events=" + flag(on), [&](NativeWindowState& s) { s.ignores_mouse_events = on; });
}

Result<> FakeNativeWindow::set_opaque(shell::WindowPtr const& w, bool on)
{
    return change(w, "opaque=" + flag(on), [&](NativeWindowState& s) { s.opaque = on; });
}

Result<> FakeNativeWindow::set_accepts_focus(shell::WindowPtr const& w, bool on)
{
    return change(w, "accepts_focus=" + flag(on), [&](NativeWindowState& s) { s.accepts_focus = on; });
}

Result<> FakeNativeWindow::set_visible_part(shell::WindowPtr const& w, VisiblePart const& part)
{
    // The part is logged as a JSON array of left, top, right, bottom, radius and background.
    auto what = nlohmann::json::array({ part.left, part.top, part.right, part.bottom, part.radius, part.background }).dump();
    return change(w, "visible_part=" + what, [&](NativeWindowState& s) { s.visible_part = part; });
}

Result<> FakeNativeWindow::order_front(shell::WindowPtr const& w)
{
    // show() is reached only after order_front was recorded. A refusal returns before the window
    // is mapped, and show()'s own result is returned as it is.
    if (auto r = change(w, "order_front", [](NativeWindowState& s) { ++s.order_front_count; }); !r)
        return r;
    // Ordering a window in maps it.
    return w->show();
}

std::optional<NativeWindowState> FakeNativeWindow::state(shell::WindowPtr const& window) const
{
    if (!window)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    if (auto it = m_unavailable.find(window->label()); it != m_unavailable.end() && it->second)
        return std::nullopt;
    auto it = m_entries.find(window.get());
    // A window never changed, or a new window at a reused address, reads as default state. Only a
    // null window or an unavailable label gives nullopt.
    if (it == m_entries.end() || it->second.window.lock() != window)
        return NativeWindowState {};
    return it->second.state;
}

void FakeNativeWindow::set_unavailable(std::string const& label, bool unavailable)
{
    std::lock_guard lock(m_mutex);
    // A label made available again stays in the map as false, which available() and state() both
    // treat as available.
    m_unavailable[label] = unavailable;
}

void FakeNativeWindow::set_failing(std::string const& setting, bool failing)
{
    std::lock_guard lock(m_mutex);
    if (failing)
        m_failing.insert(setting);
    else
        m_failing.erase(setting);
}

std::vector<std::string> FakeNativeWindow::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeNativeWindow::clear_calls()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

}
