// The pointer on X11. location() asks the X server on a connection of its own (so any thread may call
// it without touching GDK's); the global monitor polls the pointer on the main loop and reports each
// change of position, which covers moves and drags anywhere on the screen without grabbing anything.
// The shell's headers come before X11's, whose macros (None, Bool) would clash with them.
#include "platform/x11_services.hpp"

#include "platform/x11_common.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

// Often enough that hover follows the hand; one round trip to the X server each time.
constexpr unsigned k_poll_ms = 40;

// GDK's window scale on X11 is one integer for the whole screen: GDK_SCALE, else what GDK reports.
double initial_scale()
{
    char const* env = std::getenv("GDK_SCALE");
    int scale = env ? std::atoi(env) : 0;
    return scale > 0 ? scale : 1.0;
}

class X11Pointer final : public Pointer {
public:
    ~X11Pointer() override
    {
        std::lock_guard lock(m_mutex);
        if (m_display)
            XCloseDisplay(m_display);
    }

    std::optional<Point> location() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_display && !m_open_failed) {
            m_display = XOpenDisplay(nullptr);
            m_open_failed = !m_display;
        }
        if (!m_display)
            return std::nullopt;
        Window root = DefaultRootWindow(m_display);
        Window root_return = 0, child = 0;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(m_display, root, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask))
            return std::nullopt; // on another screen
        double scale = m_scale.load();
        Point p { root_x / scale, root_y / scale };
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return std::nullopt;
        return p;
    }

    Result<MonitorId> add_global_monitor(std::function<void()> handler) override
    {
        auto* poll = new Poll { std::move(handler), this, std::nullopt };
        guint id = g_timeout_add_full(G_PRIORITY_DEFAULT, k_poll_ms, &X11Pointer::tick, poll, &X11Pointer::free_poll);
        if (id == 0)
            return util::error("the pointer monitor could not be added to the main loop");
        return MonitorId(id);
    }

    void remove_global_monitor(MonitorId id) override
    {
        if (id != 0)
            g_source_remove(guint(id));
    }

private:
    struct Poll {
        std::function<void()> handler;
        X11Pointer* owner;
        std::optional<std::pair<int, int>> last;
    };

    static void free_poll(gpointer data) { delete static_cast<Poll*>(data); }

    // Main thread: one look at the pointer; the handler runs when it moved.
    static gboolean tick(gpointer data)
    {
        auto* poll = static_cast<Poll*>(data);
        GdkDisplay* display = x11::gdk_x11_display();
        if (!display)
            return G_SOURCE_CONTINUE;
        if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
            poll->owner->m_scale = gdk_monitor_get_scale_factor(primary);
        GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        if (!device)
            return G_SOURCE_CONTINUE;
        int x = 0, y = 0;
        gdk_device_get_position(device, nullptr, &x, &y);
        std::pair now { x, y };
        bool moved = poll->last && *poll->last != now;
        poll->last = now;
        if (moved)
            poll->handler();
        return G_SOURCE_CONTINUE;
    }

    std::mutex m_mutex;
    Display* m_display { nullptr };
    bool m_open_failed { false };
    std::atomic<double> m_scale { initial_scale() };
};

}

std::shared_ptr<Pointer> make_x11_pointer() { return std::make_shared<X11Pointer>(); }

}
