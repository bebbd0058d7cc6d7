/*
 * Scripted accessibility backend driven by a JSON scene: each query reads its answer from m_scene,
 * and most also append a line such as "role e1" or "application 42" to m_calls, so a test can
 * check both results and call order. Elements are FakeElement handles carrying only an id. The ids
 * "system" and "app:<pid>" get a synthetic entry holding just "focused", while any other id is
 * looked up under "elements" by entry(). An element entry may also hold "delayMs" to slow the call
 * and "throw" to make it raise. Scene and call-log access is taken under m_mutex.
 */
#include "platform/fake.hpp"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace platform {

namespace {

using nlohmann::json;

// An element of the scene: an entry of "elements", an application ("app:<pid>") or the system-wide one.
struct FakeElement final : AxElement {
    explicit FakeElement(std::string i)
        : id(std::move(i))
    {
    }
    // The handle's only state: two handles with equal ids answer alike, since every lookup goes by
    // id.
    std::string id;
};

// Empty for a null pointer or an element not made by this fake, so pid_of reports such an element
// as not an application.
std::string id_of(AxElementPtr const& element)
{
    auto const* e = dynamic_cast<FakeElement const*>(element.get());
    return e ? e->id : std::string();
}

// Accepts only an array of exactly four numbers, e.g. [10, 20, 300, 40], taken in order into
// AxRect; three numbers, or a string among them, give nullopt.
std::optional<AxRect> rect_of(json const& v)
{
    if (!v.is_array() || v.size() != 4)
        return std::nullopt;
    for (auto const& n : v)
        if (!n.is_number())
            return std::nullopt;
    return AxRect { v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>() };
}

// Empty string when the value is not an object, lacks the key or holds a non-string there, so
// callers can pass a null json without checking it.
std::string text_or(json const& object, char const* key)
{
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Default stream formatting, so 0.5 gives "0.5" and 2.0 gives "2" in the logged timeout line.
std::string seconds_text(double s)
{
    std::ostringstream out;
    out << s;
    return out.str();
}

}

void FakeAccessibility::set_scene(json scene)
{
    std::lock_guard lock(m_mutex);
    // A non-object scene becomes an empty object, so the value() lookups elsewhere always run on
    // an object, which nlohmann::json's value() requires.
    m_scene = scene.is_object() ? std::move(scene) : json::object();
}

std::vector<std::string> FakeAccessibility::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeAccessibility::clear_calls()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

std::size_t FakeAccessibility::settings_opened() const
{
    std::lock_guard lock(m_mutex);
    return m_settings_opened;
}

// Takes m_mutex itself, so each method records its call before taking its own lock_guard, not
// while holding it.
void FakeAccessibility::note(std::string call)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

bool FakeAccessibility::trusted()
{
    std::lock_guard lock(m_mutex);
    // A scene without "trusted" means false.
    return m_scene.value("trusted", false);
}

// Only records the request; the answer is whatever "trusted" holds, unchanged by the call.
bool FakeAccessibility::request_trust()
{
    note("request_trust");
    return trusted();
}

void FakeAccessibility::open_settings()
{
    std::lock_guard lock(m_mutex);
    // Counted separately and not written to the call log.
    ++m_settings_opened;
}

std::optional<std::int32_t> FakeAccessibility::frontmost_pid()
{
    note("frontmost_pid");
    std::lock_guard lock(m_mutex);
    auto it = m_scene.find("frontmostPid");
    // Only an integer counts: a missing key or 12.5 gives nullopt.
    if (it == m_scene.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<std::int32_t>();
}

std::string FakeAccessibility::frontmost_app_id()
{
    std::lock_guard lock(m_mutex);
    return text_or(m_scene, "frontmostBundle");
}

std::optional<RunningApp> FakeAccessibility::running_app(std::int32_t pid)
{
    note("running_app " + std::to_string(pid));
    std::lock_guard lock(m_mutex);
    // Apps are keyed by the decimal pid, e.g. "apps": {"42": {"id": ..., "name": ...}}; a missing
    // app gives null json and so nullopt.
    json const app = m_scene.value("apps", json::object()).value(std::to_string(pid), json());
    if (!app.is_object())
        return std::nullopt;
    return RunningApp { text_or(app, "id"), text_or(app, "name") };
}

RunningApp FakeAccessibility::app_names_fallback(std::int32_t pid)
{
    note("fallback " + std::to_string(pid));
    std::lock_guard lock(m_mutex);
    json const app = m_scene.value("apps", json::object()).value(std::to_string(pid), json());
    // Always returns a value: without apps[pid].fallback both fields are empty.
    json const fallback = app.is_object() ? app.value("fallback", json()) : json();
    return RunningApp { text_or(fallback, "id"), text_or(fallback, "name") };
}

std::vector<ScreenWindow> FakeAccessibility::on_screen_windows(std::size_t limit)
{
    note("windows");
    std::lock_guard lock(m_mutex);
    std::vector<ScreenWindow> out;
    for (auto const& w : m_scene.value("windows", json::array())) {
        // limit caps the output, not the entries read: non-object entries are skipped without
        // counting, and limit 0 returns an empty list.
        if (out.size() >= limit)
            break;
        if (w.is_object())
            out.push_back(ScreenWindow { w.value("pid", 0), w.value("layer", 0), rect_of(w.value("bounds", json())).value_or(AxRect {}) });
    }
    return out;
}

// An empty id maps to nullptr, so a lookup that finds no "focused" or "parent" id yields a null
// element.
AxElementPtr FakeAccessibility::element(std::string const& id) { return id.empty() ? nullptr : std::make_shared<FakeElement>(id); }

AxElementPtr FakeAccessibility::system_wide()
{
    note("system_wide");
    std::lock_guard lock(m_mutex);
    // A missing "systemWide" means true; only an explicit false gives null.
    if (!m_scene.value("systemWide", true))
        return nullptr;
    return std::make_shared<FakeElement>("system");
}

AxElementPtr FakeAccessibility::application(std::int32_t pid)
{
    note("application " + std::to_string(pid));
    std::lock_guard lock(m_mutex);
    json const app = m_scene.value("apps", json::object()).value(std::to_string(pid), json());
    // An element is made even for a pid missing from "apps"; only "element": false refuses it.
    if (app.is_object() && !app.value("element", true))
        return nullptr;
    return std::make_shared<FakeElement>("app:" + std::to_string(pid));
}

AxElementPtr FakeAccessibility::focused_application(AxElementPtr const&)
{
    note("focused_application");
    std::lock_guard lock(m_mutex);
    auto it = m_scene.find("focusedApp");
    if (it == m_scene.end() || !it->is_number_integer())
        return nullptr;
    // The argument is ignored; the ":focused" suffix lets pid_of answer this handle with
    // "focusedAppError".
    return std::make_shared<FakeElement>("app:" + std::to_string(it->get<std::int32_t>()) + ":focused");
}

AxPid FakeAccessibility::pid_of(AxElementPtr const& app)
{
    std::string id = id_of(app);
    note("pid_of " + id);
    // Any id without the "app:" prefix, including the empty id of a foreign element, yields pid 0
    // with this fixed error.
    if (id.rfind("app:", 0) != 0)
        return { 0, -25201 };
    // stoi stops at the first non-digit, so "app:42:focused" gives 42.
    std::int32_t pid = std::stoi(id.substr(4));
    if (id.ends_with(":focused")) {
        std::lock_guard lock(m_mutex);
        std::int32_t error = m_scene.value("focusedAppError", 0);
        // A non-zero focusedAppError hides the pid: the result is {0, error}.
        return { error == 0 ? pid : 0, error };
    }
    return { pid, 0 };
}

// These only log, e.g. "timeout app:42 0.5".
void FakeAccessibility::set_frontmost(AxElementPtr const& app) { note("frontmost " + id_of(app)); }
void FakeAccessibility::enable_full_tree(AxElementPtr const& app) { note("enable " + id_of(app)); }
void FakeAccessibility::set_timeout(AxElementPtr const& element, double seconds) { note("timeout " + id_of(element) + " " + seconds_text(seconds)); }

OffsetUnits FakeAccessibility::offset_units() const
{
    std::lock_guard lock(m_mutex);
    // Any value other than "characters", or none, means UTF-16.
    return m_scene.value("units", std::string("utf16")) == "characters" ? OffsetUnits::Characters : OffsetUnits::Utf16;
}

// Records "<call> <id>" before the lookup, so unknown elements still appear in calls(). It returns
// null json when no entry matches, and every caller treats that as no answer.
json FakeAccessibility::entry(AxElementPtr const& element, std::string const& call)
{
    std::string id = id_of(element);
    note(call + " " + id);
    json e;
    {
        std::lock_guard lock(m_mutex);
        json const* found = nullptr;
        if (id == "system" || id.rfind("app:", 0) == 0) {
            // The system-wide and application elements answer only for the focused element.
            json synthetic = json::object();
            if (id == "system") {
                if (m_scene.contains("focused"))
                    synthetic["focused"] = m_scene["focused"];
            } else {
                // Takes the pid between "app:" and the next colon: "app:42:focused" has that colon
                // at index 6, giving length 2 and "42".
                std::string pid = id.substr(4, id.find(':', 4) == std::string::npos ? std::string::npos : id.find(':', 4) - 4);
                json const app = m_scene.value("apps", json::object()).value(pid, json());
                if (app.is_object() && app.contains("focused"))
                    synthetic["focused"] = app["focused"];
            }
            // Synthetic entries return here, so they never delay or throw.
            return synthetic;
        }
        if (auto all = m_scene.find("elements"); all != m_scene.end() && all->is_object()) {
            if (auto it = all->find(id); it != all->end())
                found = &*it;
        }
        // Copied so the delay and throw below run after the lock is released, and a sleeping
        // element does not block other calls.
        e = found ? *found : json();
    }
    if (!e.is_object())
        return json();
    // The sleep comes before any throw, so an element can be both slow and failing.
    if (auto d = e.value("delayMs", 0); d > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(d));
    if (auto t = e.find("throw"); t != e.end() && t->is_string())
        throw std::runtime_error(t->get<std::string>());
    return e;
}

AxElementPtr FakeAccessibility::focused_element(AxElementPtr const& el)
{
    // For a system or app handle this reads the synthetic "focused" key.
    json e = entry(el, "focused");
    return element(text_or(e, "focused"));
}

std::optional<AxRange> FakeAccessibility::selected_range(AxElementPtr const& el)
{
    json e = entry(el, "range");
    json r = e.is_object() ? e.value("range", json()) : json();
    // Both parts must be integers: [3, 2] gives location 3 and length 2, while [3] or [3.5, 2]
    // gives nullopt.
    if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer())
        return std::nullopt;
    return AxRange { r[0].get<std::int64_t>(), r[1].get<std::int64_t>() };
}

std::optional<AxRect> FakeAccessibility::bounds_for_range(AxElementPtr const& el, AxRange range)
{
    // Logged as e.g. "bounds 3+2 e1"; the range only labels the call and does not select among
    // bounds.
    json e = entry(el, "bounds " + std::to_string(range.location) + "+" + std::to_string(range.length));
    return rect_of(e.is_object() ? e.value("bounds", json()) : json());
}

bool FakeAccessibility::has_marker_range(AxElementPtr const& el)
{
    json e = entry(el, "marker_range");
    return e.is_object() && e.value("markerRange", false);
}

MarkerBounds FakeAccessibility::marker_bounds(AxElementPtr const& el)
{
    json e = entry(el, "marker_bounds");
    // Without "markerRange": true the default MarkerBounds is returned. With it, the first field
    // is true, and error and rect come from "markerBounds", defaulting to 0 and nullopt.
    if (!e.is_object() || !e.value("markerRange", false))
        return {};
    MarkerBounds out { true, 0, std::nullopt };
    json b = e.value("markerBounds", json::object());
    if (b.is_object()) {
        out.error = b.value("error", 0);
        out.rect = rect_of(b.value("rect", json()));
    }
    return out;
}

std::optional<std::string> FakeAccessibility::role(AxElementPtr const& el)
{
    json e = entry(el, "role");
    // A present but non-string "role" gives an empty string, not nullopt.
    if (!e.is_object() || !e.contains("role"))
        return std::nullopt;
    return text_or(e, "role");
}

std::vector<std::string> FakeAccessibility::attribute_names(AxElementPtr const& el)
{
    json e = entry(el, "attrs");
    std::vector<std::string> out;
    // Non-string names are skipped.
    if (e.is_object())
        for (auto const& n : e.value("attrs", json::array()))
            if (n.is_string())
                out.push_back(n.get<std::string>());
    return out;
}

std::optional<std::string> FakeAccessibility::window_title(AxElementPtr const& el)
{
    json e = entry(el, "window");
    // A present but non-string "window" gives an empty string, not nullopt.
    if (!e.is_object() || !e.contains("window"))
        return std::nullopt;
    return text_or(e, "window");
}

std::optional<double> FakeAccessibility::font_size(AxElementPtr const& el)
{
    json e = entry(el, "font");
    // Any number is accepted, integer or not.
    if (!e.is_object() || !e.contains("font") || !e["font"].is_number())
        return std::nullopt;
    return e["font"].get<double>();
}

bool FakeAccessibility::protected_text(AxElementPtr const& el)
{
    json e = entry(el, "protected");
    return e.is_object() && e.value("protected", false);
}

std::optional<std::string> FakeAccessibility::text(AxElementPtr const& el)
{
    json e = entry(el, "text");
    // Protected text hides its content even when "text" is present.
    if (!e.is_object() || !e.contains("text") || e.value("protected", false))
        return std::nullopt;
    return text_or(e, "text");
}

AxElementPtr FakeAccessibility::parent(AxElementPtr const& el)
{
    json e = entry(el, "parent");
    return element(text_or(e, "parent"));
}

std::vector<AxElementPtr> FakeAccessibility::children(AxElementPtr const& el, AxChildList list, std::size_t limit)
{
    // Any list other than Children or Contents reads "navigation"; the key also serves as the
    // logged call name.
    char const* key = list == AxChildList::Children ? "children" : list == AxChildList::Contents ? "contents" : "navigation";
    json e = entry(el, key);
    std::vector<AxElementPtr> out;
    if (e.is_object())
        for (auto const& id : e.value(key, json::array()))
            if (out.size() < limit && id.is_string())
                out.push_back(element(id.get<std::string>()));
    return out;
}

}
