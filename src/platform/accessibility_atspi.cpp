// Accessibility on a Linux desktop: AT-SPI for the elements, X11 and /proc for the applications.
//
// The application the user works in is the one whose process owns the active X window (the window
// manager's _NET_ACTIVE_WINDOW, or the X input focus without a window manager; then _NET_WM_PID), and
// its focused element is the accessible with state FOCUSED in that application's AT-SPI tree. The caret
// is the Text interface's caret offset (in characters), its rectangle the character extents at that
// offset in screen coordinates, and the font size the text attribute "size". AT-SPI has no text-marker
// ranges, no separate content or navigation child lists and no switch for a fuller tree: those answer
// "not available", so the lookup takes its other routes.
//
// Trust means what a user has to arrange on Linux: the accessibility bus answers and assistive
// technologies are enabled (org.a11y.Status IsEnabled). Nothing can prompt for it.
//
// Threads: the element calls run on the caret lookup's worker thread only (libatspi is not safe
// across threads); its connection is moved to a main context of our own so that the GTK main loop of
// the application never dispatches it. The X connection is private and used under a lock, and the
// trust check goes through GDBus, so those may be called from any thread.
// The shell's headers come before X11's, whose macros (None, Bool) would clash with them.
#include "platform/x11_services.hpp"

#include "platform/x11_common.hpp"

#include "base/util.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unordered_set>

namespace platform {

namespace {

// How long a D-Bus call of the trust check may take: it runs on the main thread for ax_trusted.
constexpr int k_trust_timeout_ms = 250;
constexpr std::chrono::steady_clock::duration k_bus_retry = std::chrono::seconds(30);
// Bounds of the searches this file makes by itself.
constexpr std::size_t k_focus_search_budget = 4000;
constexpr int k_parent_levels = 64;

// X11 ----------------------------------------------------------------------------------------------

struct XWindowInfo {
    Window id { 0 };
    std::int32_t pid { 0 };
};

// The desktop's window system, on a private connection used under a lock.
class XDesktop {
public:
    ~XDesktop()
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
            std::call_once(once, [] { XSetErrorHandler(&XDesktop::ignore_errors); });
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

// Application identifiers ---------------------------------------------------------------------------

std::string read_small_file(std::string const& path, std::size_t most = 65536)
{
    std::ifstream in(path, std::ios::binary);
    std::string out(most, '\0');
    in.read(out.data(), std::streamsize(most));
    out.resize(std::size_t(in.gcount()));
    return out;
}

bool reverse_dns(std::string const& id) { return id.find('.') != std::string::npos && id.find('/') == std::string::npos; }

// systemd escapes "-" in unit names as "\x2d".
std::string unescape_unit(std::string text)
{
    for (std::size_t at; (at = text.find("\\x2d")) != std::string::npos;)
        text.replace(at, 4, "-");
    return text;
}

// The application id a desktop launcher put into the process's cgroup: "app-flatpak-<id>-<n>.scope",
// "app-gnome-<id>-<n>.scope", "app-<id>@<n>.service" and the like.
std::string app_id_from_cgroup(std::int32_t pid)
{
    std::string text = read_small_file("/proc/" + std::to_string(pid) + "/cgroup");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto slash = line.rfind('/');
        std::string unit = line.substr(slash == std::string::npos ? 0 : slash + 1);
        if (unit.rfind("app-", 0) != 0)
            continue;
        bool scope = unit.ends_with(".scope");
        if (!scope && !unit.ends_with(".service"))
            continue;
        unit = unit.substr(4, unit.size() - 4 - (scope ? 6 : 8));
        if (auto at = unit.find('@'); at != std::string::npos)
            unit = unit.substr(0, at);
        else if (scope) {
            if (auto dash = unit.rfind('-'); dash != std::string::npos)
                unit = unit.substr(0, dash);
        }
        // The launcher's name comes first when there is one; the id itself holds dots.
        if (auto dash = unit.find('-'); dash != std::string::npos && unit.substr(0, dash).find('.') == std::string::npos)
            unit = unit.substr(dash + 1);
        unit = unescape_unit(unit);
        if (reverse_dns(unit))
            return unit;
    }
    return {};
}

// FLATPAK_ID, or the desktop file a launcher named in GIO_LAUNCHED_DESKTOP_FILE.
std::string app_id_from_environment(std::int32_t pid)
{
    std::string text = read_small_file("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
    std::string desktop_file;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view entry(text.data() + start, end - start);
        if (entry.starts_with("FLATPAK_ID=")) {
            std::string id(entry.substr(11));
            if (reverse_dns(id))
                return id;
        }
        if (entry.starts_with("GIO_LAUNCHED_DESKTOP_FILE="))
            desktop_file = std::string(entry.substr(26));
        start = end + 1;
    }
    if (!desktop_file.empty()) {
        auto slash = desktop_file.rfind('/');
        std::string base = desktop_file.substr(slash == std::string::npos ? 0 : slash + 1);
        if (base.ends_with(".desktop"))
            base.resize(base.size() - 8);
        if (reverse_dns(base))
            return base;
    }
    return {};
}

std::string lower_ascii(std::string text)
{
    for (auto& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Stand-in identifiers for well-known editors and browsers that give none, by their WM_CLASS, so
// that the application profiles recognise them.
std::string app_id_from_wm_class(std::string const& instance, std::string const& klass)
{
    static std::map<std::string, std::string> const known {
        { "code", "com.microsoft.VSCode" },
        { "code-oss", "com.visualstudio.code.oss" },
        { "vscodium", "com.vscodium.codium" },
        { "google-chrome", "com.google.Chrome" },
        { "chromium", "org.chromium.Chromium" },
        { "chromium-browser", "org.chromium.Chromium" },
        { "firefox", "org.mozilla.firefox" },
        { "firefox-esr", "org.mozilla.firefox" },
        { "gedit", "org.gnome.gedit" },
        { "gnome-text-editor", "org.gnome.TextEditor" },
        { "mousepad", "org.xfce.mousepad" },
        { "kate", "org.kde.kate" },
        { "sublime_text", "com.sublimetext.three" },
    };
    for (auto const& name : { lower_ascii(instance), lower_ascii(klass) }) {
        if (name.empty())
            continue;
        if (auto it = known.find(name); it != known.end())
            return it->second;
        // JetBrains IDEs name themselves "jetbrains-<product>".
        if (name.rfind("jetbrains-", 0) == 0)
            return "com.jetbrains." + name.substr(10);
    }
    return {};
}

std::string process_name(std::int32_t pid)
{
    std::string comm = read_small_file("/proc/" + std::to_string(pid) + "/comm", 256);
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
        comm.pop_back();
    return comm;
}

// Starts a program with an argument vector and does not wait for it; a thread reaps it.
bool start_detached(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = util::spawn_program(&pid, args[0].c_str(), &actions, argv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        }).detach();
    } catch (std::system_error const&) {
    }
    return true;
}

// AT-SPI --------------------------------------------------------------------------------------------

enum class Kind { System, Object };

struct AtspiElement final : AxElement {
    AtspiElement(Kind k, AtspiAccessible* o)
        : kind(k)
        , object(o)
    {
    }
    ~AtspiElement() override
    {
        if (object)
            g_object_unref(object);
    }
    Kind kind;
    AtspiAccessible* object { nullptr }; // owned reference
    int timeout_ms { -1 };
};

AtspiElement* as_atspi(AxElementPtr const& e) { return dynamic_cast<AtspiElement*>(e.get()); }

void clear(GError*& error)
{
    if (error)
        g_error_free(error);
    error = nullptr;
}

std::optional<std::string> take_string(gchar* text)
{
    if (!text)
        return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
}

class AtspiAccessibility final : public Accessibility {
public:
    bool trusted() override
    {
        // Without a session bus GLib tries to start one (dbus-launch) on every call: a fork of this
        // whole process each time the card asks. A failed connection is not retried for a while.
        auto const now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (now < m_bus_retry_at.load(std::memory_order_relaxed))
            return false;
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        clear(error);
        if (!bus) {
            m_bus_retry_at.store(now + std::chrono::steady_clock::duration(k_bus_retry).count(), std::memory_order_relaxed);
            return false;
        }
        bool ok = false;
        if (GVariant* address = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, k_trust_timeout_ms, nullptr, &error)) {
            g_variant_unref(address);
            if (GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                    k_trust_timeout_ms, nullptr, &error)) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                ok = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                if (value)
                    g_variant_unref(value);
                g_variant_unref(reply);
            }
        }
        clear(error);
        g_object_unref(bus);
        return ok;
    }

    // There is no prompt for this on Linux: the user turns assistive technologies on in the settings.
    bool request_trust() override { return trusted(); }

    void open_settings() override
    {
        static std::vector<std::vector<std::string>> const known {
            { "gnome-control-center", "universal-access" },
            { "systemsettings", "kcm_access" },
            { "xfce4-accessibility-settings" },
            { "mate-at-properties" },
        };
        for (auto const& args : known) {
            gchar* found = g_find_program_in_path(args[0].c_str());
            if (!found)
                continue;
            std::vector<std::string> argv = args;
            argv[0] = found;
            g_free(found);
            (void)start_detached(argv);
            return;
        }
    }

    std::optional<std::int32_t> frontmost_pid() override { return m_x.active_pid(); }

    std::string frontmost_app_id() override
    {
        auto pid = m_x.active_pid();
        return pid ? app_id(*pid) : std::string();
    }

    std::optional<RunningApp> running_app(std::int32_t pid) override
    {
        if (pid < 1 || !g_file_test(("/proc/" + std::to_string(pid)).c_str(), G_FILE_TEST_IS_DIR))
            return std::nullopt;
        RunningApp app { app_id(pid), {} };
        if (AtspiAccessible* a = app_object(pid)) {
            GError* error = nullptr;
            app.name = take_string(atspi_accessible_get_name(a, &error)).value_or("");
            clear(error);
            g_object_unref(a);
        }
        if (app.name.empty())
            app.name = m_x.wm_class_of(pid).second;
        if (app.name.empty())
            app.name = process_name(pid);
        return app;
    }

    RunningApp app_names_fallback(std::int32_t pid) override
    {
        auto [instance, klass] = m_x.wm_class_of(pid);
        return { {}, !klass.empty() ? klass : process_name(pid) };
    }

    std::vector<ScreenWindow> on_screen_windows(std::size_t limit) override { return m_x.windows(limit); }

    AxElementPtr system_wide() override
    {
        if (!ready())
            return nullptr;
        return std::make_shared<AtspiElement>(Kind::System, nullptr);
    }

    AxElementPtr application(std::int32_t pid) override
    {
        if (!ready())
            return nullptr;
        AtspiAccessible* a = app_object(pid);
        return a ? std::make_shared<AtspiElement>(Kind::Object, a) : nullptr;
    }

    AxElementPtr focused_application(AxElementPtr const&) override
    {
        auto pid = m_x.active_pid();
        return pid ? application(*pid) : nullptr;
    }

    AxPid pid_of(AxElementPtr const& app) override
    {
        auto* e = as_atspi(app);
        if (!e || !e->object)
            return { 0, -1 };
        apply_timeout(e);
        GError* error = nullptr;
        guint pid = atspi_accessible_get_process_id(e->object, &error);
        AxPid out { error ? 0 : std::int32_t(pid), error ? (error->code ? error->code : -1) : 0 };
        clear(error);
        return out;
    }

    void set_frontmost(AxElementPtr const& app) override
    {
        if (auto p = pid_of(app); p.error == 0 && p.pid > 0)
            m_x.activate(p.pid);
    }

    // AT-SPI applications expose their whole tree already.
    void enable_full_tree(AxElementPtr const&) override { }

    void set_timeout(AxElementPtr const& element, double seconds) override
    {
        if (auto* e = as_atspi(element))
            e->timeout_ms = std::max(1, int(seconds * 1000));
    }

    OffsetUnits offset_units() const override { return OffsetUnits::Characters; }

    AxElementPtr focused_element(AxElementPtr const& element) override
    {
        auto* e = as_atspi(element);
        if (!e)
            return nullptr;
        if (e->kind == Kind::System) {
            auto pid = m_x.active_pid();
            AtspiAccessible* app = pid ? app_object(*pid) : nullptr;
            if (!app)
                return nullptr;
            AtspiAccessible* found = focused_in(app);
            g_object_unref(app);
            return found ? std::make_shared<AtspiElement>(Kind::Object, found) : nullptr;
        }
        apply_timeout(e);
        // Focus is one per application: only the application itself names a focused element.
        if (atspi_accessible_get_role(e->object, nullptr) != ATSPI_ROLE_APPLICATION)
            return nullptr;
        AtspiAccessible* found = focused_in(e->object);
        return found ? std::make_shared<AtspiElement>(Kind::Object, found) : nullptr;
    }

    std::optional<AxRange> selected_range(AxElementPtr const& element) override
    {
        AtspiText* text = text_of(element);
        if (!text)
            return std::nullopt;
        GError* error = nullptr;
        gint offset = atspi_text_get_caret_offset(text, &error);
        bool failed = error != nullptr;
        clear(error);
        g_object_unref(text);
        if (failed || offset < 0)
            return std::nullopt;
        return AxRange { offset, 0 };
    }

    std::optional<AxRect> bounds_for_range(AxElementPtr const& element, AxRange range) override
    {
        AtspiText* text = text_of(element);
        if (!text)
            return std::nullopt;
        std::optional<AxRect> out = extents(text, gint(range.location));
        // Past the last character some toolkits report nothing: take the right edge of the one before,
        // unless that one ends a line.
        if ((!out || (out->width <= 0 && out->height <= 0)) && range.location > 0) {
            GError* error = nullptr;
            gunichar before = gunichar(atspi_text_get_character_at_offset(text, gint(range.location - 1), &error));
            bool failed = error != nullptr;
            clear(error);
            if (!failed && before != '\n') {
                if (auto prev = extents(text, gint(range.location - 1)); prev && (prev->width > 0 || prev->height > 0))
                    out = AxRect { prev->x + prev->width, prev->y, 0, prev->height };
            }
        }
        g_object_unref(text);
        return out;
    }

    // AT-SPI has no text-marker ranges.
    bool has_marker_range(AxElementPtr const&) override { return false; }
    MarkerBounds marker_bounds(AxElementPtr const&) override { return {}; }

    std::optional<std::string> role(AxElementPtr const& element) override
    {
        auto* e = object_element(element);
        if (!e)
            return std::nullopt;
        GError* error = nullptr;
        auto out = take_string(atspi_accessible_get_role_name(e->object, &error));
        clear(error);
        return out;
    }

    std::vector<std::string> attribute_names(AxElementPtr const& element) override
    {
        std::vector<std::string> out;
        auto* e = object_element(element);
        if (!e)
            return out;
        if (GArray* names = atspi_accessible_get_interfaces(e->object)) {
            for (guint i = 0; i < names->len; ++i) {
                gchar* name = g_array_index(names, gchar*, i);
                if (name)
                    out.emplace_back(name);
                g_free(name);
            }
            g_array_free(names, TRUE);
        }
        return out;
    }

    std::optional<std::string> window_title(AxElementPtr const& element) override
    {
        auto* e = object_element(element);
        if (!e)
            return std::nullopt;
        AtspiAccessible* at = static_cast<AtspiAccessible*>(g_object_ref(e->object));
        for (int level = 0; at && level < k_parent_levels; ++level) {
            GError* error = nullptr;
            AtspiRole r = atspi_accessible_get_role(at, &error);
            clear(error);
            if (r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_DIALOG) {
                auto name = take_string(atspi_accessible_get_name(at, &error));
                clear(error);
                g_object_unref(at);
                return name;
            }
            if (r == ATSPI_ROLE_APPLICATION || r == ATSPI_ROLE_DESKTOP_FRAME)
                break;
            AtspiAccessible* up = atspi_accessible_get_parent(at, &error);
            clear(error);
            g_object_unref(at);
            at = up;
        }
        if (at)
            g_object_unref(at);
        return std::nullopt;
    }

    std::optional<double> font_size(AxElementPtr const& element) override
    {
        AtspiText* text = text_of(element);
        if (!text)
            return std::nullopt;
        GError* error = nullptr;
        gint offset = atspi_text_get_caret_offset(text, &error);
        clear(error);
        char size_key[] = "size";
        auto value = take_string(atspi_text_get_text_attribute_value(text, std::max(offset, 0), size_key, &error));
        clear(error);
        if (!value || value->empty()) {
            if (GHashTable* defaults = atspi_text_get_default_attributes(text, &error)) {
                if (auto* v = static_cast<gchar const*>(g_hash_table_lookup(defaults, "size")))
                    value = std::string(v);
                g_hash_table_unref(defaults);
            }
            clear(error);
        }
        g_object_unref(text);
        if (!value)
            return std::nullopt;
        char* end = nullptr;
        double points = std::strtod(value->c_str(), &end);
        if (end == value->c_str())
            return std::nullopt;
        return points;
    }

    bool protected_text(AxElementPtr const& element) override
    {
        auto* e = object_element(element);
        if (!e)
            return false;
        GError* error = nullptr;
        AtspiRole r = atspi_accessible_get_role(e->object, &error);
        bool failed = error != nullptr;
        clear(error);
        // An unreadable role may be a password field as well as anything else.
        return failed || r == ATSPI_ROLE_PASSWORD_TEXT;
    }

    std::optional<std::string> text(AxElementPtr const& element) override
    {
        if (protected_text(element))
            return std::nullopt;
        AtspiText* text = text_of(element);
        if (!text)
            return std::nullopt;
        GError* error = nullptr;
        gint count = atspi_text_get_character_count(text, &error);
        std::optional<std::string> out;
        // Four bytes a character at most: larger texts are not read at all.
        if (!error && count >= 0 && count < 2'000'000)
            out = take_string(atspi_text_get_text(text, 0, count, &error));
        if (error)
            out.reset();
        clear(error);
        g_object_unref(text);
        return out;
    }

    AxElementPtr parent(AxElementPtr const& element) override
    {
        auto* e = object_element(element);
        if (!e)
            return nullptr;
        GError* error = nullptr;
        AtspiRole r = atspi_accessible_get_role(e->object, &error);
        clear(error);
        if (r == ATSPI_ROLE_APPLICATION)
            return nullptr;
        AtspiAccessible* up = atspi_accessible_get_parent(e->object, &error);
        clear(error);
        return up ? std::make_shared<AtspiElement>(Kind::Object, up) : nullptr;
    }

    std::vector<AxElementPtr> children(AxElementPtr const& element, AxChildList list, std::size_t limit) override
    {
        std::vector<AxElementPtr> out;
        auto* e = object_element(element);
        if (!e || list != AxChildList::Children)
            return out;
        GError* error = nullptr;
        gint count = atspi_accessible_get_child_count(e->object, &error);
        clear(error);
        for (gint i = 0; i < count && out.size() < limit; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(e->object, i, &error);
            clear(error);
            if (child)
                out.push_back(std::make_shared<AtspiElement>(Kind::Object, child));
        }
        return out;
    }

private:
    std::atomic<std::chrono::steady_clock::rep> m_bus_retry_at { 0 };

    // Connects to the accessibility bus on first use, from the worker thread.
    bool ready()
    {
        if (!m_init_tried) {
            m_init_tried = true;
            // Our own main context: the GTK main loop on the main thread must never dispatch the
            // connection this thread makes its calls on.
            int rc = atspi_init();
            m_ready = rc == 0 || rc == 1;
            if (m_ready) {
                m_context = g_main_context_new();
                atspi_set_main_context(m_context);
            }
        }
        if (!m_ready)
            return false;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop)
            return false;
        g_object_unref(desktop);
        return true;
    }

    void apply_timeout(AtspiElement* e)
    {
        int ms = e && e->timeout_ms > 0 ? e->timeout_ms : 800;
        if (ms != m_timeout_ms) {
            atspi_set_timeout(ms, -1);
            m_timeout_ms = ms;
        }
    }

    AtspiElement* object_element(AxElementPtr const& element)
    {
        auto* e = as_atspi(element);
        if (!e || !e->object)
            return nullptr;
        apply_timeout(e);
        return e;
    }

    AtspiText* text_of(AxElementPtr const& element)
    {
        auto* e = object_element(element);
        // Null when the element has no text interface.
        return e ? atspi_accessible_get_text_iface(e->object) : nullptr;
    }

    static std::optional<AxRect> extents(AtspiText* text, gint offset)
    {
        GError* error = nullptr;
        AtspiRect* r = atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, &error);
        bool failed = error != nullptr;
        clear(error);
        if (!r)
            return std::nullopt;
        AxRect out { double(r->x), double(r->y), double(r->width), double(r->height) };
        g_boxed_free(ATSPI_TYPE_RECT, r);
        if (failed)
            return std::nullopt;
        return out;
    }

    // The registered application with this process id (an owned reference), or null.
    AtspiAccessible* app_object(std::int32_t pid)
    {
        if (pid < 1 || !ready())
            return nullptr;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop)
            return nullptr;
        AtspiAccessible* found = nullptr;
        GError* error = nullptr;
        gint count = atspi_accessible_get_child_count(desktop, &error);
        clear(error);
        for (gint i = 0; i < count && !found; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
            clear(error);
            if (!app)
                continue;
            guint app_pid = atspi_accessible_get_process_id(app, &error);
            bool failed = error != nullptr;
            clear(error);
            if (!failed && std::int32_t(app_pid) == pid)
                found = app;
            else
                g_object_unref(app);
        }
        g_object_unref(desktop);
        return found;
    }

    static bool focused(AtspiAccessible* a)
    {
        AtspiStateSet* states = atspi_accessible_get_state_set(a);
        bool out = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
        if (states)
            g_object_unref(states);
        return out;
    }

    // The focused accessible of an application (an owned reference): asked of the toolkit in one call
    // where it offers the collection interface, else found by a bounded walk of its active windows.
    AtspiAccessible* focused_in(AtspiAccessible* app)
    {
        if (AtspiCollection* collection = atspi_accessible_get_collection_iface(app)) {
            AtspiStateSet* states = atspi_state_set_new(nullptr);
            atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
            AtspiMatchRule* rule = atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
            GError* error = nullptr;
            GArray* matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
            clear(error);
            AtspiAccessible* found = nullptr;
            if (matches) {
                for (guint i = 0; i < matches->len; ++i) {
                    auto* a = g_array_index(matches, AtspiAccessible*, i);
                    if (!found && a)
                        found = static_cast<AtspiAccessible*>(g_object_ref(a));
                    if (a)
                        g_object_unref(a);
                }
                g_array_free(matches, TRUE);
            }
            g_object_unref(rule);
            g_object_unref(states);
            g_object_unref(collection);
            if (found)
                return found;
        }
        std::size_t budget = k_focus_search_budget;
        return walk_for_focus(app, budget, 0);
    }

    AtspiAccessible* walk_for_focus(AtspiAccessible* at, std::size_t& budget, int depth)
    {
        if (depth > k_parent_levels)
            return nullptr;
        GError* error = nullptr;
        gint count = atspi_accessible_get_child_count(at, &error);
        clear(error);
        for (gint i = 0; i < count && budget > 0; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(at, i, &error);
            clear(error);
            if (!child)
                continue;
            --budget;
            if (focused(child))
                return child;
            AtspiAccessible* found = walk_for_focus(child, budget, depth + 1);
            g_object_unref(child);
            if (found)
                return found;
        }
        return nullptr;
    }

    std::string app_id(std::int32_t pid)
    {
        if (auto id = app_id_from_environment(pid); !id.empty())
            return id;
        if (auto id = app_id_from_cgroup(pid); !id.empty())
            return id;
        auto [instance, klass] = m_x.wm_class_of(pid);
        return app_id_from_wm_class(instance, klass);
    }

    XDesktop m_x;
    bool m_init_tried { false };
    bool m_ready { false };
    GMainContext* m_context { nullptr };
    int m_timeout_ms { -1 };
};

}

std::shared_ptr<Accessibility> make_atspi_accessibility() { return std::make_shared<AtspiAccessibility>(); }

}
