// Scriptable stand-ins for the platform services, for tests and demos with the headless shell.
// Each fake records what it was asked and lets a test decide what it answers. Every method is safe
// from any thread.
#pragma once

#include "platform/platform.hpp"

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Keeps the values per shell window (a rebuilt window starts afresh) and "maps" a window brought to
// the front by showing it through the shell, as a real window system would.
class FakeNativeWindow final : public NativeWindow {
public:
    bool available(shell::WindowPtr const& window) const override;
    Result<> set_sharing_type(shell::WindowPtr const& window, int type) override;
    Result<> set_level(shell::WindowPtr const& window, int level) override;
    Result<> set_collection_behavior(shell::WindowPtr const& window, unsigned behavior) override;
    Result<> set_has_shadow(shell::WindowPtr const& window, bool on) override;
    Result<> set_hides_on_deactivate(shell::WindowPtr const& window, bool on) override;
    Result<> set_ignores_mouse_events(shell::WindowPtr const& window, bool on) override;
    Result<> set_opaque(shell::WindowPtr const& window, bool on) override;
    Result<> set_accepts_focus(shell::WindowPtr const& window, bool on) override;
    Result<> set_visible_part(shell::WindowPtr const& window, VisiblePart const& part) override;
    Result<> order_front(shell::WindowPtr const& window) override;
    std::optional<NativeWindowState> state(shell::WindowPtr const& window) const override;

    // Windows with this label have no native window behind them while unavailable.
    void set_unavailable(std::string const& label, bool unavailable);
    // While failing, every call of this setting ("ignores_mouse_events", "order_front") gives an
    // error and changes nothing.
    void set_failing(std::string const& setting, bool failing);
    // Every call in order, as "label.name=value" ("answer.level=1000", "wisp.order_front").
    std::vector<std::string> calls() const;
    void clear_calls();

private:
    template<class F>
    Result<> change(shell::WindowPtr const& window, std::string what, F f);

    struct Entry {
        std::weak_ptr<shell::Window> window;
        NativeWindowState state;
    };
    mutable std::mutex m_mutex;
    std::map<shell::Window const*, Entry> m_entries;
    std::map<std::string, bool> m_unavailable;
    std::set<std::string, std::less<>> m_failing;
    std::vector<std::string> m_calls;
};

class FakePointer final : public Pointer {
public:
    std::optional<Point> location() override;
    std::optional<Point> fresh_location() override { return location(); }
    Result<MonitorId> add_global_monitor(std::function<void()> handler) override;
    void remove_global_monitor(MonitorId id) override;

    void set_location(std::optional<Point> where);
    // Calls every installed monitor's handler once on the calling thread (run it on the main thread).
    void fire();
    // The next add_global_monitor fails, as a system that refuses the monitor would.
    void refuse_next_monitor();
    std::size_t monitors() const;
    std::size_t monitors_added() const;

private:
    mutable std::mutex m_mutex;
    std::optional<Point> m_location;
    std::map<MonitorId, std::shared_ptr<std::function<void()>>> m_handlers;
    MonitorId m_next { 1 };
    std::size_t m_added { 0 };
    bool m_refuse { false };
};

class FakeActivation final : public Activation {
public:
    Result<> set_activation_policy(ActivationPolicy policy) override;
    ActivationPolicy activation_policy() const override;
    Result<> remove_app_menu() override;
    bool app_menu_removed() const override;
    void remember_active() override;
    Result<> activate() override;
    Result<> deactivate() override;

    // "policy=1", "remove_menu", "remember", "activate", "deactivate", in order.
    std::vector<std::string> calls() const;
    void clear_calls();

private:
    void note(std::string call);

    mutable std::mutex m_mutex;
    ActivationPolicy m_policy { ActivationPolicy::Regular };
    bool m_menu_removed { false };
    std::vector<std::string> m_calls;
};

class FakeOpenPanel final : public OpenPanel {
public:
    // Answers the next run with the given result (runs with nothing queued answer nullopt).
    void push_result(std::optional<std::string> result);
    // Called inside each run, before it answers (a test checks the thread or the state there).
    void on_run(std::function<void()> hook);
    std::optional<std::string> run(OpenPanelOptions const& options) override;

    std::size_t runs() const;
    std::optional<OpenPanelOptions> last_options() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::optional<std::string>> m_results;
    std::function<void()> m_hook;
    std::size_t m_runs { 0 };
    std::optional<OpenPanelOptions> m_last;
};

// Records what it was asked to show; fails with a set message instead, while one is set.
class FakeReveal final : public Reveal {
public:
    runtime::Task<Result<>> reveal(std::filesystem::path path) override;

    void fail_with(std::optional<std::string> message);
    std::vector<std::filesystem::path> revealed() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_failure;
    std::vector<std::filesystem::path> m_revealed;
};

// Accessibility played from a JSON scene, so tests and demos can walk every road of the caret lookup.
// The scene (every key optional):
//   "trusted": bool (false: an empty scene is a desktop without accessibility),
//   "systemWide": bool (true: the system-wide element exists),
//   "frontmostPid": int, "frontmostBundle": text,
//   "focusedApp": pid of the system's focused application element, "focusedAppError": its pid query's
//     error code (0),
//   "apps": {"<pid>": {"id", "name", "fallback": {"id", "name"}, "element": bool (true: an application
//     element can be made), "focused": element id}},
//   "windows": [{"pid", "layer"}] front to back, "focused": element id (the system-wide focused element),
//   "units": "utf16" (default) or "characters",
//   "elements": {"<id>": {"role", "range": [location, length], "bounds": [x, y, w, h] (for any range;
//     absent: the request fails), "markerRange": bool, "markerBounds": {"error", "rect": [x, y, w, h]},
//     "font": points, "text", "protected": bool, "window": title, "attrs": [names], "focused": id,
//     "parent": id, "children", "contents", "navigation": [ids], "delayMs": each read of the element
//     sleeps that long, "throw": each read of the element throws this text}}.
class FakeAccessibility final : public Accessibility {
public:
    void set_scene(nlohmann::json scene);
    // Every call that touches an element or the desktop, in order ("system_wide", "application 42",
    // "frontmost 42", "enable 42", "timeout e1 0.8", "focused e1", ...). trusted() is not recorded.
    std::vector<std::string> calls() const;
    void clear_calls();
    std::size_t settings_opened() const;

    bool trusted() override;
    bool request_trust() override;
    void open_settings() override;
    std::optional<std::int32_t> frontmost_pid() override;
    std::string frontmost_app_id() override;
    std::optional<RunningApp> running_app(std::int32_t pid) override;
    RunningApp app_names_fallback(std::int32_t pid) override;
    std::vector<ScreenWindow> on_screen_windows(std::size_t limit) override;
    AxElementPtr system_wide() override;
    AxElementPtr application(std::int32_t pid) override;
    AxElementPtr focused_application(AxElementPtr const& system) override;
    AxPid pid_of(AxElementPtr const& app) override;
    void set_frontmost(AxElementPtr const& app) override;
    void enable_full_tree(AxElementPtr const& app) override;
    void set_timeout(AxElementPtr const& element, double seconds) override;
    OffsetUnits offset_units() const override;
    AxElementPtr focused_element(AxElementPtr const& element) override;
    std::optional<AxRange> selected_range(AxElementPtr const& element) override;
    std::optional<AxRect> bounds_for_range(AxElementPtr const& element, AxRange range) override;
    bool has_marker_range(AxElementPtr const& element) override;
    MarkerBounds marker_bounds(AxElementPtr const& element) override;
    std::optional<std::string> role(AxElementPtr const& element) override;
    std::vector<std::string> attribute_names(AxElementPtr const& element) override;
    std::optional<std::string> window_title(AxElementPtr const& element) override;
    std::optional<double> font_size(AxElementPtr const& element) override;
    bool protected_text(AxElementPtr const& element) override;
    std::optional<std::string> text(AxElementPtr const& element) override;
    AxElementPtr parent(AxElementPtr const& element) override;
    std::vector<AxElementPtr> children(AxElementPtr const& element, AxChildList list, std::size_t limit) override;

private:
    // The scene entry of an element (null when it has none), after its delay; throws as scripted.
    nlohmann::json entry(AxElementPtr const& element, std::string const& call);
    AxElementPtr element(std::string const& id);
    void note(std::string call);

    mutable std::mutex m_mutex;
    nlohmann::json m_scene = nlohmann::json::object();
    std::vector<std::string> m_calls;
    std::size_t m_settings_opened { 0 };
};

// The services of make_fake_services() with their concrete types, for tests that script them.
struct Fakes {
    std::shared_ptr<FakeNativeWindow> native_window = std::make_shared<FakeNativeWindow>();
    std::shared_ptr<FakePointer> pointer = std::make_shared<FakePointer>();
    std::shared_ptr<FakeActivation> activation = std::make_shared<FakeActivation>();
    std::shared_ptr<FakeOpenPanel> open_panel = std::make_shared<FakeOpenPanel>();
    std::shared_ptr<FakeReveal> reveal = std::make_shared<FakeReveal>();
    std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();

    Services services() const { return { native_window, pointer, activation, open_panel, reveal, accessibility }; }
};

}
