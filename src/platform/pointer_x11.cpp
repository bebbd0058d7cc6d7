// The pointer on X11. location() asks the X server on a connection of its own (so any thread may call
// it without touching GDK's), or, while raw motion is heard and none came, reuses the last reading for
// up to a second. The global monitor listens to XInput2 raw motion on the root window, which
// reports every movement and drag anywhere on the screen without grabbing anything; a burst of motion
// runs the handlers once per turn of the main loop, and a still pointer costs nothing. Without XInput2 2.0
// it falls back to looking at the pointer every 40 ms.
// The shell's headers come before X11's, whose macros (None, Bool) would clash with them.
#include "platform/x11_services.hpp"

#include "platform/x11_common.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// Often enough that hover follows the hand; one round trip to the X server each time.
constexpr unsigned k_poll_ms = 40;
// How long a still pointer's last reading stands in for asking the server.
constexpr auto k_cached_for = std::chrono::seconds(2);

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
        if (m_dispatch_source)
            g_source_remove(m_dispatch_source);
        if (m_poll_source)
            g_source_remove(m_poll_source);
        if (m_filter_added)
            gdk_window_remove_filter(nullptr, &X11Pointer::filter, this);
        std::lock_guard lock(m_mutex);
        if (m_display)
            XCloseDisplay(m_display);
    }

    std::optional<Point> location() override { return read(Reading::MayReuse); }
    std::optional<Point> fresh_location() override { return read(Reading::Fresh); }

    enum class Reading { MayReuse, Fresh };

    std::optional<Point> read(Reading reading)
    {
        std::lock_guard lock(m_mutex);
        // While raw motion is heard, a pointer that reported no movement is where it was last read:
        // the answer comes without a round trip to the X server. A warp by another client makes no
        // raw motion, so the server is asked again at least every two seconds.
        auto now = std::chrono::steady_clock::now();
        bool moved = m_moved.exchange(false);
        if (reading == Reading::MayReuse && m_raw_motion.load() && !moved && m_last_location && now - m_last_read < k_cached_for)
            return m_last_location;
        m_last_location.reset();
        m_last_read = now;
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
        m_last_location = p;
        return p;
    }

    Result<MonitorId> add_global_monitor(std::function<void()> handler) override
    {
        MonitorId id = 0;
        {
            std::lock_guard lock(m_monitors_mutex);
            id = m_next_id++;
            m_handlers[id] = std::make_shared<std::function<void()>>(std::move(handler));
        }
        // The X selection and the event filter live on the main thread, with GDK's connection.
        x11::run_on_main([this] { update_listening(); });
        return id;
    }

    void remove_global_monitor(MonitorId id) override
    {
        {
            std::lock_guard lock(m_monitors_mutex);
            m_handlers.erase(id);
        }
        x11::run_on_main([this] { update_listening(); });
    }

private:
    // Main thread: listens while some monitor wants movement, and stops (no selection, no poll) when
    // none does, so a hidden card costs nothing.
    void update_listening()
    {
        bool wanted = false;
        {
            std::lock_guard lock(m_monitors_mutex);
            wanted = !m_handlers.empty();
        }
        GdkDisplay* display = x11::gdk_x11_display();
        if (!display)
            return;
        if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
            m_scale = gdk_monitor_get_scale_factor(primary);
        if (wanted == m_listening)
            return;
        m_listening = wanted;
        if (!m_filter_added && !m_polling) {
            if (xi2_available(display)) {
                gdk_window_add_filter(nullptr, &X11Pointer::filter, this);
                m_filter_added = true;
            } else {
                m_polling = true;
            }
        }
        if (m_filter_added) {
            select_raw_motion(display, wanted);
        } else if (wanted) {
            m_poll_source = g_timeout_add(k_poll_ms, &X11Pointer::poll, this);
        } else if (m_poll_source) {
            g_source_remove(m_poll_source);
            m_poll_source = 0;
        }
    }

    // GDK has announced the XInput version it speaks on its connection (asking again with another
    // version would be refused); whether raw events can be had shows when selecting them.
    bool xi2_available(GdkDisplay* display)
    {
        Display* xd = gdk_x11_display_get_xdisplay(display);
        int event = 0, error = 0;
        return XQueryExtension(xd, "XInputExtension", &m_xi_opcode, &event, &error);
    }

    void select_raw_motion(GdkDisplay* display, bool on)
    {
        Display* xd = gdk_x11_display_get_xdisplay(display);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        if (on)
            XISetMask(bits, XI_RawMotion);
        XIEventMask mask { XIAllMasterDevices, int(sizeof bits), bits };
        gdk_x11_display_error_trap_push(display);
        Status sent = XISelectEvents(xd, DefaultRootWindow(xd), &mask, 1);
        XSync(xd, False);
        bool refused = gdk_x11_display_error_trap_pop(display) != 0 || sent != Success;
        // Whatever happened while nobody listened, the next read asks the server.
        m_moved = true;
        m_raw_motion = on && !refused;
        if (refused && on) {
            // The server refused raw events: look at the pointer instead.
            gdk_window_remove_filter(nullptr, &X11Pointer::filter, this);
            m_filter_added = false;
            m_polling = true;
            m_poll_source = g_timeout_add(k_poll_ms, &X11Pointer::poll, this);
        }
    }

    // Main thread, for every X event GDK reads: raw motion schedules one run of the handlers.
    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<X11Pointer*>(data);
        auto* event = static_cast<XEvent*>(native);
        if (event->type != GenericEvent || event->xcookie.extension != self->m_xi_opcode || event->xcookie.evtype != XI_RawMotion)
            return GDK_FILTER_CONTINUE;
        self->m_moved = true;
        if (!self->m_dispatch_source)
            self->m_dispatch_source = g_idle_add(&X11Pointer::dispatch, self);
        return GDK_FILTER_REMOVE;
    }

    static gboolean dispatch(gpointer data)
    {
        auto* self = static_cast<X11Pointer*>(data);
        self->m_dispatch_source = 0;
        self->run_handlers();
        return G_SOURCE_REMOVE;
    }

    // The fall-back: one look at the pointer; the handlers run when it moved.
    static gboolean poll(gpointer data)
    {
        auto* self = static_cast<X11Pointer*>(data);
        GdkDisplay* display = x11::gdk_x11_display();
        if (!display)
            return G_SOURCE_CONTINUE;
        GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        if (!device)
            return G_SOURCE_CONTINUE;
        int x = 0, y = 0;
        gdk_device_get_position(device, nullptr, &x, &y);
        std::pair now { x, y };
        bool moved = self->m_last && *self->m_last != now;
        self->m_last = now;
        if (moved)
            self->run_handlers();
        return G_SOURCE_CONTINUE;
    }

    // Handlers removed meanwhile are not called: the list is read afresh each time.
    void run_handlers()
    {
        std::vector<std::shared_ptr<std::function<void()>>> handlers;
        {
            std::lock_guard lock(m_monitors_mutex);
            for (auto const& [id, h] : m_handlers)
                handlers.push_back(h);
        }
        for (auto const& h : handlers)
            (*h)();
    }

    std::mutex m_monitors_mutex;
    std::map<MonitorId, std::shared_ptr<std::function<void()>>> m_handlers;
    MonitorId m_next_id { 1 };

    // Main thread only.
    bool m_listening { false };
    bool m_filter_added { false };
    bool m_polling { false };
    int m_xi_opcode { 0 };
    guint m_dispatch_source { 0 };
    guint m_poll_source { 0 };
    std::optional<std::pair<int, int>> m_last;

    // Raw motion is selected and seen by the filter; m_moved: motion since the last read.
    std::atomic<bool> m_raw_motion { false };
    std::atomic<bool> m_moved { true };

    std::mutex m_mutex;
    std::optional<Point> m_last_location;
    std::chrono::steady_clock::time_point m_last_read;
    Display* m_display { nullptr };
    bool m_open_failed { false };
    std::atomic<double> m_scale { initial_scale() };
};

}

std::shared_ptr<Pointer> make_x11_pointer() { return std::make_shared<X11Pointer>(); }

}
