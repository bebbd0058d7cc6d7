// Accessibility on a Linux desktop: AT-SPI for the elements, X11 and /proc for the applications.
//
// The application the user works in is the one whose process owns the active X window (the window
// manager's _NET_ACTIVE_WINDOW, or the X input focus without a window manager; then _NET_WM_PID), and
// its focused element is the accessible with state FOCUSED in that application's AT-SPI tree, known
// from the focus events the applications send and confirmed with one call. The caret is the Text
// interface's caret offset (in characters), its rectangle the character extents at that offset in
// screen coordinates, and the font size the text attribute "size". AT-SPI has no text-marker ranges,
// no separate content or navigation child lists and no switch for a fuller tree: those answer "not
// available", so the lookup takes its other routes. The windows come from platform/x11_desktop.hpp, the
// applications' ids from platform/app_id.hpp.
//
// Trust means the accessibility bus answers. The one request there is turns on the desktop's switch
// for assistive technologies (org.a11y.Status IsEnabled), which some toolkits wait for.
//
// The AT-SPI protocol is spoken over GDBus on a connection of our own, one for the process: libatspi
// shares its connection with the toolkit's bridge that publishes this application's own accessible
// tree, and would tie that to our lookups. A session bus is only ever found, never started. Element
// calls run on the caret lookup's worker thread only (the caches here are its own); trusted() and
// request_trust() may be called from any thread.
#include "platform/x11_services.hpp"

#include "platform/app_id.hpp"
#include "platform/launch.hpp"
#include "platform/x11_desktop.hpp"

#include "base/util.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <tuple>
#include <utility>

namespace platform {

namespace {

// How long a D-Bus call of the trust check may take: it may run on the main thread. Asking for the
// accessibility bus's address may start that bus, which takes longer than a plain call.
constexpr int k_trust_timeout_ms = 1000;
constexpr std::chrono::steady_clock::duration k_bus_retry = std::chrono::seconds(30);
constexpr std::chrono::steady_clock::duration k_a11y_retry = std::chrono::seconds(2);
// Bounds of the searches this file makes by itself.
constexpr std::size_t k_focus_search_budget = 4000;
constexpr int k_parent_levels = 64;

// AT-SPI over D-Bus -----------------------------------------------------------------------------------

constexpr char k_null_path[] = "/org/a11y/atspi/null";
constexpr char k_root_path[] = "/org/a11y/atspi/accessible/root";
constexpr char k_registry_name[] = "org.a11y.atspi.Registry";
constexpr char k_accessible[] = "org.a11y.atspi.Accessible";
constexpr char k_text[] = "org.a11y.atspi.Text";
// How long one call on an element may take when the lookup set no limit of its own.
constexpr int k_default_call_ms = 800;
// Cached answers that never change for one object; cleared whole when they grow past this.
constexpr std::size_t k_cache_entries = 4096;

// An accessible object: the application's name on the accessibility bus and the object's path.
struct Ref {
    std::string bus;
    std::string path;
    bool operator==(Ref const&) const = default;
    bool operator<(Ref const& o) const { return std::tie(bus, path) < std::tie(o.bus, o.path); }
};

enum class Kind { System, Object };

struct AtspiElement final : AxElement {
    AtspiElement(Kind k, Ref r)
        : kind(k)
        , ref(std::move(r))
    {
    }
    Kind kind;
    Ref ref;
    int timeout_ms { -1 };
};

AtspiElement* as_atspi(AxElementPtr const& e) { return dynamic_cast<AtspiElement*>(e.get()); }

void clear(GError*& error)
{
    if (error)
        g_error_free(error);
    error = nullptr;
}

// A GVariant reference that unrefs.
struct Variant {
    GVariant* v { nullptr };
    Variant() = default;
    explicit Variant(GVariant* p)
        : v(p)
    {
    }
    Variant(Variant&& o) noexcept
        : v(std::exchange(o.v, nullptr))
    {
    }
    Variant& operator=(Variant&& o) noexcept
    {
        std::swap(v, o.v);
        return *this;
    }
    ~Variant()
    {
        if (v)
            g_variant_unref(v);
    }
    explicit operator bool() const { return v != nullptr; }
    // The reply tuple's first member.
    Variant first() const { return Variant(v && g_variant_n_children(v) > 0 ? g_variant_get_child_value(v, 0) : nullptr); }
};

std::optional<Ref> ref_of(GVariant* so)
{
    if (!so || !g_variant_is_of_type(so, G_VARIANT_TYPE("(so)")))
        return std::nullopt;
    gchar const* bus = nullptr;
    gchar const* path = nullptr;
    g_variant_get(so, "(&s&o)", &bus, &path);
    if (!bus || !*bus || !path || std::strcmp(path, k_null_path) == 0)
        return std::nullopt;
    return Ref { bus, path };
}

// Where the session bus listens, without starting one: the address the session gave us, else the
// per-user bus socket. GLib would otherwise run dbus-launch for a session that has no bus.
std::optional<std::string> session_bus_address()
{
    if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string(address);
    char const* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return std::nullopt;
    std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::nullopt;
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string out = std::string("unix:path=") + escaped;
    g_free(escaped);
    return out;
}

GDBusConnection* connect_bus(std::string const& address)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION), nullptr, nullptr,
        &error);
    clear(error);
    if (bus)
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility() { m_events = g_main_context_new(); }

    ~AtspiAccessibility() override
    {
        std::lock_guard lock(m_bus_mutex);
        if (m_a11y) {
            if (m_focus_subscription)
                g_dbus_connection_signal_unsubscribe(m_a11y, m_focus_subscription);
            g_object_unref(m_a11y);
        }
        if (m_session)
            g_object_unref(m_session);
        // Drops the subscriptions' pending callbacks, which point at this object.
        while (g_main_context_iteration(m_events, FALSE)) { }
        g_main_context_unref(m_events);
    }

    // Trust is the accessibility bus answering: once it has, its connection is kept for the process,
    // and the check is a look at that connection.
    bool trusted() override
    {
        std::unique_lock lock(m_bus_mutex, std::try_to_lock);
        // Another thread is connecting right now: its outcome is not known yet, the last one is.
        if (!lock.owns_lock())
            return m_last_trust.load();
        bool const ok = a11y_bus_locked() != nullptr;
        m_last_trust.store(ok);
        return ok;
    }

    // The desktop's switch for assistive technologies: toolkits that check it (Chromium, Qt) expose
    // their text only while it is on. Turned on when it is off.
    bool request_trust() override
    {
        std::lock_guard lock(m_bus_mutex);
        GDBusConnection* session = session_bus_locked();
        if (session && !is_enabled_locked(session)) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
                G_DBUS_CALL_FLAGS_NO_AUTO_START, k_trust_timeout_ms, nullptr, &error);
            if (reply) {
                g_variant_unref(reply);
                m_switched_on.store(true);
            }
            clear(error);
        }
        bool const ok = a11y_bus_locked() != nullptr;
        m_last_trust.store(ok);
        return ok;
    }

    bool switched_on() override { return m_switched_on.load(); }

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
            (void)launch(argv);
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
        if (auto bus = app_bus(pid))
            app.name = app_name(*bus);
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
        if (!connection())
            return nullptr;
        return std::make_shared<AtspiElement>(Kind::System, Ref {});
    }

    AxElementPtr application(std::int32_t pid) override
    {
        auto bus = app_bus(pid);
        return bus ? std::make_shared<AtspiElement>(Kind::Object, Ref { *bus, k_root_path }) : nullptr;
    }

    AxElementPtr focused_application(AxElementPtr const&) override
    {
        auto pid = m_x.active_pid();
        return pid ? application(*pid) : nullptr;
    }

    AxPid pid_of(AxElementPtr const& app) override
    {
        auto* e = as_atspi(app);
        if (!e || e->kind != Kind::Object)
            return { 0, -1 };
        auto pid = bus_pid(e->ref.bus);
        return pid ? AxPid { *pid, 0 } : AxPid { 0, -1 };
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
            auto bus = pid ? app_bus(*pid) : std::nullopt;
            if (!bus)
                return nullptr;
            auto found = focused_in(*bus, k_default_call_ms);
            return found ? std::make_shared<AtspiElement>(Kind::Object, *found) : nullptr;
        }
        // Focus is one per application: only the application itself names a focused element.
        if (e->ref.path != k_root_path)
            return nullptr;
        auto found = focused_in(e->ref.bus, timeout_of(e));
        return found ? std::make_shared<AtspiElement>(Kind::Object, *found) : nullptr;
    }

    std::optional<AxRange> selected_range(AxElementPtr const& element) override
    {
        auto* e = object_element(element);
        if (!e)
            return std::nullopt;
        Variant offset = property(e->ref, k_text, "CaretOffset", timeout_of(e));
        if (!offset || !g_variant_is_of_type(offset.v, G_VARIANT_TYPE_INT32) || g_variant_get_int32(offset.v) < 0)
            return std::nullopt;
        return AxRange { g_variant_get_int32(offset.v), 0 };
    }

    std::optional<AxRect> bounds_for_range(AxElementPtr const& element, AxRange range) override
    {
        auto* e = object_element(element);
        if (!e)
            return std::nullopt;
        int const ms = timeout_of(e);
        std::optional<AxRect> out = extents(e->ref, gint(range.location), ms);
        // Past the last character some toolkits report nothing: take the right edge of the one before,
        // unless that one ends a line.
        if ((!out || (out->width <= 0 && out->height <= 0)) && range.location > 0) {
            Variant before = call(e->ref, k_text, "GetCharacterAtOffset", g_variant_new("(i)", gint(range.location - 1)), G_VARIANT_TYPE("(i)"), ms);
            if (before && g_variant_get_int32(before.first().v) != '\n') {
                if (auto prev = extents(e->ref, gint(range.location - 1), ms); prev && (prev->width > 0 || prev->height > 0))
                    out = AxRect { prev->x + prev->width, prev->y, 0, prev->height };
            }
        }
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
        return role_name(e->ref, timeout_of(e));
    }

    std::vector<std::string> attribute_names(AxElementPtr const& element) override
    {
        auto* e = object_element(element);
        if (!e)
            return {};
        return interfaces(e->ref, timeout_of(e));
    }

    std::optional<std::string> window_title(AxElementPtr const& element) override
    {
        auto* e = object_element(element);
        if (!e)
            return std::nullopt;
        int const ms = timeout_of(e);
        std::optional<Ref> at = e->ref;
        for (int level = 0; at && level < k_parent_levels; ++level) {
            auto r = role_of(*at, ms);
            if (!r)
                break;
            if (*r == ATSPI_ROLE_FRAME || *r == ATSPI_ROLE_WINDOW || *r == ATSPI_ROLE_DIALOG) {
                Variant name = property(*at, k_accessible, "Name", ms);
                if (!name || !g_variant_is_of_type(name.v, G_VARIANT_TYPE_STRING))
                    return std::nullopt;
                return std::string(g_variant_get_string(name.v, nullptr));
            }
            if (*r == ATSPI_ROLE_APPLICATION || *r == ATSPI_ROLE_DESKTOP_FRAME)
                break;
            at = parent_of(*at, ms);
        }
        return std::nullopt;
    }

    std::optional<double> font_size(AxElementPtr const& element) override
    {
        auto* e = object_element(element);
        if (!e)
            return std::nullopt;
        int const ms = timeout_of(e);
        auto range = selected_range(element);
        std::optional<std::string> value;
        Variant reply = call(e->ref, k_text, "GetAttributeValue", g_variant_new("(is)", gint(range ? range->location : 0), "size"), nullptr, ms);
        if (Variant v = reply.first(); v && g_variant_is_of_type(v.v, G_VARIANT_TYPE_STRING))
            value = std::string(g_variant_get_string(v.v, nullptr));
        if (!value || value->empty()) {
            Variant defaults = call(e->ref, k_text, "GetDefaultAttributes", nullptr, G_VARIANT_TYPE("(a{ss})"), ms);
            if (defaults) {
                Variant dict = defaults.first();
                gchar const* size = nullptr;
                if (g_variant_lookup(dict.v, "size", "&s", &size) && size)
                    value = std::string(size);
            }
        }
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
        auto r = role_of(e->ref, timeout_of(e));
        // An unreadable role may be a password field as well as anything else.
        return !r || *r == ATSPI_ROLE_PASSWORD_TEXT;
    }

    std::optional<std::string> text(AxElementPtr const& element) override
    {
        if (protected_text(element))
            return std::nullopt;
        auto* e = object_element(element);
        if (!e)
            return std::nullopt;
        int const ms = timeout_of(e);
        Variant count = property(e->ref, k_text, "CharacterCount", ms);
        if (!count || !g_variant_is_of_type(count.v, G_VARIANT_TYPE_INT32))
            return std::nullopt;
        gint const n = g_variant_get_int32(count.v);
        // Four bytes a character at most: larger texts are not read at all.
        if (n < 0 || n >= 2'000'000)
            return std::nullopt;
        Variant text = call(e->ref, k_text, "GetText", g_variant_new("(ii)", 0, n), G_VARIANT_TYPE("(s)"), ms);
        if (!text)
            return std::nullopt;
        Variant s = text.first();
        return std::string(g_variant_get_string(s.v, nullptr));
    }

    AxElementPtr parent(AxElementPtr const& element) override
    {
        auto* e = object_element(element);
        if (!e)
            return nullptr;
        int const ms = timeout_of(e);
        if (auto r = role_of(e->ref, ms); r && *r == ATSPI_ROLE_APPLICATION)
            return nullptr;
        auto up = parent_of(e->ref, ms);
        return up ? std::make_shared<AtspiElement>(Kind::Object, *up) : nullptr;
    }

    std::vector<AxElementPtr> children(AxElementPtr const& element, AxChildList list, std::size_t limit) override
    {
        std::vector<AxElementPtr> out;
        auto* e = object_element(element);
        if (!e || list != AxChildList::Children)
            return out;
        Variant reply = call(e->ref, k_accessible, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), timeout_of(e));
        if (!reply)
            return out;
        Variant array = reply.first();
        for (gsize i = 0, n = g_variant_n_children(array.v); i < n && out.size() < limit; ++i) {
            Variant child(g_variant_get_child_value(array.v, i));
            if (auto ref = ref_of(child.v))
                out.push_back(std::make_shared<AtspiElement>(Kind::Object, std::move(*ref)));
        }
        return out;
    }

private:
    // Bus connections -------------------------------------------------------------------------------

    GDBusConnection* session_bus_locked()
    {
        if (m_session && g_dbus_connection_is_closed(m_session)) {
            g_object_unref(m_session);
            m_session = nullptr;
        }
        if (m_session)
            return m_session;
        auto const now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (now < m_session_retry_at)
            return nullptr;
        if (auto address = session_bus_address())
            m_session = connect_bus(*address);
        if (!m_session)
            m_session_retry_at = now + std::chrono::steady_clock::duration(k_bus_retry).count();
        return m_session;
    }

    bool is_enabled_locked(GDBusConnection* session)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, k_trust_timeout_ms,
            nullptr, &error);
        clear(error);
        if (!reply)
            return false;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        bool on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        if (value)
            g_variant_unref(value);
        g_variant_unref(reply);
        return on;
    }

    // The accessibility bus: asked of the session bus once, then kept. A bus that closed is asked for
    // again, at most once a retry period.
    GDBusConnection* a11y_bus_locked()
    {
        if (m_a11y && g_dbus_connection_is_closed(m_a11y)) {
            if (m_focus_subscription)
                g_dbus_connection_signal_unsubscribe(m_a11y, m_focus_subscription);
            m_focus_subscription = 0;
            g_object_unref(m_a11y);
            m_a11y = nullptr;
            m_a11y_ptr.store(nullptr);
        }
        if (m_a11y)
            return m_a11y;
        auto const now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (now < m_a11y_retry_at)
            return nullptr;
        m_a11y_retry_at = now + std::chrono::steady_clock::duration(k_a11y_retry).count();
        GDBusConnection* session = session_bus_locked();
        if (!session)
            return nullptr;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, k_trust_timeout_ms, nullptr, &error);
        clear(error);
        if (!reply)
            return nullptr;
        gchar const* address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        std::string a = address ? address : "";
        g_variant_unref(reply);
        if (a.empty())
            return nullptr;
        m_a11y = connect_bus(a);
        if (!m_a11y)
            return nullptr;
        follow_focus_locked();
        m_a11y_ptr.store(m_a11y);
        return m_a11y;
    }

    // The lookup's connection; null while the accessibility bus does not answer.
    GDBusConnection* connection()
    {
        if (auto* bus = m_a11y_ptr.load(); bus && !g_dbus_connection_is_closed(bus))
            return bus;
        std::lock_guard lock(m_bus_mutex);
        return a11y_bus_locked();
    }

    // Focus events: the applications report every change of focus, so the focused object is known
    // without asking each application. They arrive on a context of our own, which the lookup drains.
    void follow_focus_locked()
    {
        g_main_context_push_thread_default(m_events);
        m_focus_subscription = g_dbus_connection_signal_subscribe(m_a11y, nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr, "focused",
            G_DBUS_SIGNAL_FLAGS_NONE, &AtspiAccessibility::on_state_changed, this, nullptr);
        g_main_context_pop_thread_default(m_events);
        // Toolkits send only the events someone registered for.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_a11y, k_registry_name, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
            "RegisterEvent", g_variant_new("(s)", "object:state-changed:focused"), nullptr, G_DBUS_CALL_FLAGS_NONE, k_trust_timeout_ms, nullptr,
            &error);
        if (reply)
            g_variant_unref(reply);
        clear(error);
    }

    static void on_state_changed(GDBusConnection*, gchar const* sender, gchar const* path, gchar const*, gchar const*, GVariant* params, gpointer self)
    {
        if (!sender || !path || !g_variant_is_of_type(params, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(params) < 2)
            return;
        Variant detail(g_variant_get_child_value(params, 0));
        Variant on(g_variant_get_child_value(params, 1));
        if (!g_variant_is_of_type(detail.v, G_VARIANT_TYPE_STRING) || !g_variant_is_of_type(on.v, G_VARIANT_TYPE_INT32))
            return;
        if (std::strcmp(g_variant_get_string(detail.v, nullptr), "focused") != 0)
            return;
        auto& focus = static_cast<AtspiAccessibility*>(self)->m_focus;
        if (g_variant_get_int32(on.v) != 0)
            focus[sender] = path;
        else if (auto it = focus.find(sender); it != focus.end() && it->second == path)
            focus.erase(it);
    }

    // The focused object of an application: the one its last focus event named, while that still holds
    // the focus; else asked of the application in one call (the collection interface), else found by a
    // bounded walk of its tree.
    std::optional<Ref> focused_in(std::string const& bus, int ms)
    {
        while (g_main_context_iteration(m_events, FALSE)) { }
        if (auto it = m_focus.find(bus); it != m_focus.end()) {
            Ref known { bus, it->second };
            if (has_focus(known, ms))
                return known;
            m_focus.erase(it);
        }
        std::optional<Ref> found = focus_by_collection(bus, ms);
        if (!found) {
            std::size_t budget = k_focus_search_budget;
            found = walk_for_focus(Ref { bus, k_root_path }, budget, 0, ms);
        }
        if (found)
            m_focus[bus] = found->path;
        return found;
    }

    std::optional<Ref> focus_by_collection(std::string const& bus, int ms)
    {
        GVariantBuilder states;
        g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
        g_variant_builder_add(&states, "i", gint32(std::uint32_t(1) << (ATSPI_STATE_FOCUSED % 32)));
        g_variant_builder_add(&states, "i", gint32(0));
        GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, gint32(ATSPI_Collection_MATCH_ALL), nullptr,
            gint32(ATSPI_Collection_MATCH_NONE), nullptr, gint32(ATSPI_Collection_MATCH_NONE), nullptr, gint32(ATSPI_Collection_MATCH_NONE), FALSE);
        Variant reply = call(Ref { bus, k_root_path }, "org.a11y.atspi.Collection", "GetMatches",
            g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, guint32(ATSPI_Collection_SORT_ORDER_CANONICAL), gint32(1), TRUE),
            G_VARIANT_TYPE("(a(so))"), ms);
        if (!reply)
            return std::nullopt;
        Variant matches = reply.first();
        if (g_variant_n_children(matches.v) == 0)
            return std::nullopt;
        Variant first(g_variant_get_child_value(matches.v, 0));
        return ref_of(first.v);
    }

    std::optional<Ref> walk_for_focus(Ref const& at, std::size_t& budget, int depth, int ms)
    {
        if (depth > k_parent_levels)
            return std::nullopt;
        Variant reply = call(at, k_accessible, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), ms);
        if (!reply)
            return std::nullopt;
        Variant array = reply.first();
        for (gsize i = 0, n = g_variant_n_children(array.v); i < n && budget > 0; ++i) {
            Variant child(g_variant_get_child_value(array.v, i));
            auto ref = ref_of(child.v);
            if (!ref)
                continue;
            --budget;
            if (has_focus(*ref, ms))
                return ref;
            if (auto found = walk_for_focus(*ref, budget, depth + 1, ms))
                return found;
        }
        return std::nullopt;
    }

    bool has_focus(Ref const& ref, int ms)
    {
        Variant reply = call(ref, k_accessible, "GetState", nullptr, G_VARIANT_TYPE("(au)"), ms);
        if (!reply)
            return false;
        Variant words = reply.first();
        gsize const word = ATSPI_STATE_FOCUSED / 32;
        if (g_variant_n_children(words.v) <= word)
            return false;
        Variant bits(g_variant_get_child_value(words.v, word));
        return (g_variant_get_uint32(bits.v) >> (ATSPI_STATE_FOCUSED % 32)) & 1u;
    }

    // Applications --------------------------------------------------------------------------------------

    // The bus name of the application with this process id. The registry lists the applications in one
    // call; a name's process is asked once, as it never changes.
    std::optional<std::string> app_bus(std::int32_t pid)
    {
        if (pid < 1 || !connection())
            return std::nullopt;
        if (auto it = m_app_of_pid.find(pid); it != m_app_of_pid.end())
            return it->second;
        Variant reply = call(Ref { k_registry_name, k_root_path }, k_accessible, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), k_default_call_ms);
        if (!reply)
            return std::nullopt;
        Variant array = reply.first();
        std::optional<std::string> found;
        for (gsize i = 0, n = g_variant_n_children(array.v); i < n; ++i) {
            Variant child(g_variant_get_child_value(array.v, i));
            auto ref = ref_of(child.v);
            if (!ref)
                continue;
            if (auto p = bus_pid(ref->bus); p && *p == pid)
                found = ref->bus;
        }
        if (found)
            m_app_of_pid[pid] = *found;
        return found;
    }

    std::optional<std::int32_t> bus_pid(std::string const& bus)
    {
        if (auto it = m_pid_of_bus.find(bus); it != m_pid_of_bus.end())
            return it->second;
        GDBusConnection* a11y = connection();
        if (!a11y)
            return std::nullopt;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, k_default_call_ms,
            nullptr, &error);
        clear(error);
        if (!reply)
            return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        if (m_pid_of_bus.size() > k_cache_entries)
            m_pid_of_bus.clear();
        m_pid_of_bus[bus] = std::int32_t(pid);
        return std::int32_t(pid);
    }

    std::string app_name(std::string const& bus)
    {
        if (auto it = m_app_names.find(bus); it != m_app_names.end())
            return it->second;
        Variant name = property(Ref { bus, k_root_path }, k_accessible, "Name", k_default_call_ms);
        if (!name || !g_variant_is_of_type(name.v, G_VARIANT_TYPE_STRING))
            return {};
        std::string out = g_variant_get_string(name.v, nullptr);
        if (m_app_names.size() > k_cache_entries)
            m_app_names.clear();
        m_app_names[bus] = out;
        return out;
    }

    // An application that left the bus takes its cached answers with it.
    void forget(std::string const& bus)
    {
        m_pid_of_bus.erase(bus);
        m_app_names.erase(bus);
        m_focus.erase(bus);
        std::erase_if(m_app_of_pid, [&](auto const& entry) { return entry.second == bus; });
        std::erase_if(m_roles, [&](auto const& entry) { return entry.first.bus == bus; });
        std::erase_if(m_parents, [&](auto const& entry) { return entry.first.bus == bus; });
    }

    // Calls on objects ------------------------------------------------------------------------------------

    Variant call(Ref const& ref, char const* iface, char const* method, GVariant* args, GVariantType const* reply_type, int ms)
    {
        GDBusConnection* a11y = connection();
        if (!a11y) {
            if (args)
                g_variant_unref(g_variant_ref_sink(args));
            return {};
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(a11y, ref.bus.c_str(), ref.path.c_str(), iface, method, args, reply_type,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, ms, nullptr, &error);
        if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)))
            forget(ref.bus);
        clear(error);
        return Variant(reply);
    }

    // A property's value, unwrapped.
    Variant property(Ref const& ref, char const* iface, char const* name, int ms)
    {
        Variant reply = call(ref, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"), ms);
        if (!reply)
            return {};
        Variant boxed = reply.first();
        return Variant(g_variant_get_variant(boxed.v));
    }

    std::optional<AtspiRole> role_of(Ref const& ref, int ms)
    {
        if (auto it = m_roles.find(ref); it != m_roles.end())
            return it->second;
        Variant reply = call(ref, k_accessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"), ms);
        if (!reply)
            return std::nullopt;
        auto role = AtspiRole(g_variant_get_uint32(reply.first().v));
        if (m_roles.size() > k_cache_entries)
            m_roles.clear();
        m_roles[ref] = role;
        return role;
    }

    std::optional<std::string> role_name(Ref const& ref, int ms)
    {
        Variant reply = call(ref, k_accessible, "GetRoleName", nullptr, G_VARIANT_TYPE("(s)"), ms);
        if (!reply)
            return std::nullopt;
        return std::string(g_variant_get_string(reply.first().v, nullptr));
    }

    std::vector<std::string> interfaces(Ref const& ref, int ms)
    {
        std::vector<std::string> out;
        Variant reply = call(ref, k_accessible, "GetInterfaces", nullptr, G_VARIANT_TYPE("(as)"), ms);
        if (!reply)
            return out;
        Variant names = reply.first();
        for (gsize i = 0, n = g_variant_n_children(names.v); i < n; ++i) {
            Variant name(g_variant_get_child_value(names.v, i));
            out.emplace_back(g_variant_get_string(name.v, nullptr));
        }
        return out;
    }

    // An object's parent, which does not change while the object lives.
    std::optional<Ref> parent_of(Ref const& ref, int ms)
    {
        if (auto it = m_parents.find(ref); it != m_parents.end())
            return it->second;
        Variant value = property(ref, k_accessible, "Parent", ms);
        if (!value)
            return std::nullopt;
        auto up = ref_of(value.v);
        if (m_parents.size() > k_cache_entries)
            m_parents.clear();
        m_parents[ref] = up;
        return up;
    }

    std::optional<AxRect> extents(Ref const& ref, gint offset, int ms)
    {
        Variant reply = call(ref, k_text, "GetCharacterExtents", g_variant_new("(iu)", offset, guint32(ATSPI_COORD_TYPE_SCREEN)),
            G_VARIANT_TYPE("(iiii)"), ms);
        if (!reply)
            return std::nullopt;
        gint x = 0, y = 0, w = 0, h = 0;
        g_variant_get(reply.v, "(iiii)", &x, &y, &w, &h);
        return AxRect { double(x), double(y), double(w), double(h) };
    }

    AtspiElement* object_element(AxElementPtr const& element)
    {
        auto* e = as_atspi(element);
        return e && e->kind == Kind::Object ? e : nullptr;
    }

    static int timeout_of(AtspiElement const* e) { return e && e->timeout_ms > 0 ? e->timeout_ms : k_default_call_ms; }

    std::string app_id(std::int32_t pid)
    {
        std::string key = process_key(pid);
        {
            std::lock_guard lock(m_ids_mutex);
            if (auto it = m_app_ids.find(key); it != m_app_ids.end())
                return it->second;
        }
        std::string id = app_id_from_environment(pid);
        if (id.empty())
            id = app_id_from_cgroup(pid);
        if (id.empty()) {
            auto [instance, klass] = m_x.wm_class_of(pid);
            id = app_id_from_wm_class(instance, klass);
        }
        std::lock_guard lock(m_ids_mutex);
        if (m_app_ids.size() > k_cache_entries)
            m_app_ids.clear();
        m_app_ids[key] = id;
        return id;
    }

    XDesktop m_x;

    // The two connections, made and replaced under the lock; the lookup reads the current one without it.
    std::mutex m_bus_mutex;
    GDBusConnection* m_session { nullptr };
    GDBusConnection* m_a11y { nullptr };
    std::atomic<GDBusConnection*> m_a11y_ptr { nullptr };
    std::chrono::steady_clock::rep m_session_retry_at { 0 };
    std::chrono::steady_clock::rep m_a11y_retry_at { 0 };
    guint m_focus_subscription { 0 };
    std::atomic<bool> m_last_trust { false };
    std::atomic<bool> m_switched_on { false };
    GMainContext* m_events { nullptr };

    // Used by the lookup's thread only.
    std::map<std::string, std::string> m_focus;
    std::map<std::int32_t, std::string> m_app_of_pid;
    std::map<std::string, std::int32_t> m_pid_of_bus;
    std::map<std::string, std::string> m_app_names;
    std::map<Ref, AtspiRole> m_roles;
    std::map<Ref, std::optional<Ref>> m_parents;

    // Application identifiers by process start, read from any thread.
    std::mutex m_ids_mutex;
    std::map<std::string, std::string> m_app_ids;
};

}

std::shared_ptr<Accessibility> make_atspi_accessibility() { return std::make_shared<AtspiAccessibility>(); }

void settle_session_bus()
{
    if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return;
    // "disabled:" names a transport neither GLib nor libdbus can open: an attempt fails at once.
    auto found = session_bus_address();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", found ? found->c_str() : "disabled:", 1);
}

}
