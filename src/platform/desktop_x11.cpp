// The X11 desktop: the top-level windows, their processes and WM_CLASS, and activation, read through a
// private X connection of its own, used under a lock.
// The shell's headers come before X11's, whose macros (None, Bool) would clash with them.
#include "platform/x11_desktop.hpp"

#include "platform/x11_common.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>

namespace platform {

namespace {

struct XWindowInfo {
    Window id { 0 };
    std::int32_t pid { 0 };
};

}

// The connection and everything read through it; the public methods take the lock.
class XDesktop::Connection {
public:
    ~Connection()
    {
        std::lock_guard lock(m_mutex);
        if (m_display)
            XCloseDisplay(m_display);
    }

    // The process that owns the active window; nullopt without one.
    std::optional<std::int32_t> active_pid()
    {
        std::lock_guard lock(m_mutex);
        if (!open())
            return std::nullopt;
        Window w = active_window();
        std::int32_t pid = w ? client_pid(w) : 0;
        if (pid < 1)
            return std::nullopt;
        return pid;
    }

    // WM_CLASS instance and class of a top-level window of the process; empty when none is known.
    std::pair<std::string, std::string> wm_class_of(std::int32_t pid)
    {
        std::lock_guard lock(m_mutex);
        if (!open())
            return {};
        for (auto const& w : stacking()) {
            if (w.pid != pid)
                continue;
            XClassHint hint {};
            Window client = client_of(w.id);
            if (XGetClassHint(m_display, client, &hint)) {
                std::pair<std::string, std::string> out { hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "" };
                if (hint.res_name)
                    XFree(hint.res_name);
                if (hint.res_class)
                    XFree(hint.res_class);
                return out;
            }
        }
        return {};
    }

    std::vector<ScreenWindow> windows(std::size_t limit)
    {
        std::lock_guard lock(m_mutex);
        std::vector<ScreenWindow> out;
        if (!open())
            return out;
        for (auto const& w : stacking()) {
            if (out.size() >= limit)
                break;
            XWindowAttributes attrs {};
            if (!XGetWindowAttributes(m_display, w.id, &attrs) || attrs.map_state != IsViewable)
                continue;
            std::int32_t layer = 0;
            std::string type = window_type(client_of(w.id));
            if (type == "_NET_WM_WINDOW_TYPE_DESKTOP")
                continue;
            if (type == "_NET_WM_WINDOW_TYPE_DOCK")
                layer = 20;
            else if (type != "" && type != "_NET_WM_WINDOW_TYPE_NORMAL" && type != "_NET_WM_WINDOW_TYPE_DIALOG")
                layer = 3;
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(m_display, w.id, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
            out.push_back(ScreenWindow { w.pid, layer, AxRect { double(x), double(y), double(attrs.width), double(attrs.height) } });
        }
        return out;
    }

    // Asks for a window of the process to become the active one.
    void activate(std::int32_t pid)
    {
        std::lock_guard lock(m_mutex);
        if (!open())
            return;
        for (auto const& w : stacking()) {
            if (w.pid != pid)
                continue;
            Window client = client_of(w.id);
            if (has_property(DefaultRootWindow(m_display), "_NET_ACTIVE_WINDOW")) {
                XEvent event {};
                event.xclient.type = ClientMessage;
                event.xclient.window = client;
                event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
                event.xclient.format = 32;
                event.xclient.data.l[0] = 2;
                event.xclient.data.l[1] = CurrentTime;
                XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            } else {
                XRaiseWindow(m_display, w.id);
                XSetInputFocus(m_display, client, RevertToPointerRoot, CurrentTime);
            }
            XSync(m_display, False);
            return;
        }
    }

private:
    static int ignore_errors(Display*, XErrorEvent*) { return 0; }

    bool open()
    {
        if (!m_display && !m_open_failed) {
            m_display = XOpenDisplay(nullptr);
            m_open_failed = !m_display;
        }
        if (m_display) {
            // Windows come and go between our requests; their errors must not end the process.
            static std::once_flag once;
            std::call_once(once, [] { XSetErrorHandler(&Connection::ignore_errors); });
        }
        return m_display != nullptr;
    }

    Atom atom(char const* name) { return XInternAtom(m_display, name, False); }

    bool has_property(Window w, char const* name)
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool ok = XGetWindowProperty(m_display, w, atom(name), 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) == Success && type != 0;
        if (data)
            XFree(data);
        return ok;
    }

    std::vector<unsigned long> cardinals(Window w, char const* name, Atom want, long most)
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(m_display, w, atom(name), 0, most, False, want, &type, &format, &count, &after, &data) == Success && data
            && type == want && format == 32)
            out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
        if (data)
            XFree(data);
        return out;
    }

    std::int32_t pid_property(Window w)
    {
        auto v = cardinals(w, "_NET_WM_PID", XA_CARDINAL, 1);
        return v.empty() ? 0 : std::int32_t(v[0]);
    }

    // The application's own window for a top-level one: itself, or (under a reparenting window
    // manager) the descendant that carries WM_STATE.
    Window client_of(Window w)
    {
        if (has_property(w, "WM_STATE") || pid_property(w) > 0)
            return w;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        Window found = w;
        if (XQueryTree(m_display, w, &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                if (has_property(children[i], "WM_STATE") || pid_property(children[i]) > 0) {
                    found = children[i];
                    break;
                }
            }
            if (children)
                XFree(children);
        }
        return found;
    }

    std::int32_t client_pid(Window w) { return pid_property(client_of(w)); }

    std::string window_type(Window w)
    {
        auto v = cardinals(w, "_NET_WM_WINDOW_TYPE", XA_ATOM, 1);
        if (v.empty())
            return {};
        char* name = XGetAtomName(m_display, Atom(v[0]));
        std::string out = name ? name : "";
        if (name)
            XFree(name);
        return out;
    }

    // The top-level window with the focus: the window manager's active window, else the child of the
    // root that holds the X input focus.
    Window active_window()
    {
        Window root = DefaultRootWindow(m_display);
        if (has_property(root, "_NET_ACTIVE_WINDOW")) {
            auto v = cardinals(root, "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
            if (!v.empty() && v[0] != 0)
                return Window(v[0]);
        }
        return x11::focused_toplevel(m_display);
    }

    // The top-level windows, front to back: the window manager's stacking list, else the root's
    // children (X keeps them bottom to top).
    std::vector<XWindowInfo> stacking()
    {
        Window root = DefaultRootWindow(m_display);
        std::vector<Window> ids;
        for (auto v : cardinals(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW, 4096))
            ids.push_back(Window(v));
        if (ids.empty()) {
            Window root_return = 0, parent = 0;
            Window* children = nullptr;
            unsigned n = 0;
            if (XQueryTree(m_display, root, &root_return, &parent, &children, &n) && children) {
                ids.assign(children, children + n);
                XFree(children);
            }
        }
        std::reverse(ids.begin(), ids.end());
        std::vector<XWindowInfo> out;
        out.reserve(ids.size());
        for (Window w : ids)
            out.push_back({ w, client_pid(w) });
        return out;
    }

    std::mutex m_mutex;
    Display* m_display { nullptr };
    bool m_open_failed { false };
};

XDesktop::XDesktop()
    : m_connection(std::make_unique<Connection>())
{
}

XDesktop::~XDesktop() = default;

std::optional<std::int32_t> XDesktop::active_pid() { return m_connection->active_pid(); }

std::pair<std::string, std::string> XDesktop::wm_class_of(std::int32_t pid) { return m_connection->wm_class_of(pid); }

std::vector<ScreenWindow> XDesktop::windows(std::size_t limit) { return m_connection->windows(limit); }

void XDesktop::activate(std::int32_t pid) { m_connection->activate(pid); }

}
