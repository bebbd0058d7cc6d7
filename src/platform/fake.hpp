// Scriptable stand-ins for the platform services, for tests and demos with the headless shell.
// Each fake records what it was asked and lets a test decide what it answers. Every method is safe
// from any thread.
#pragma once

#include "platform/platform.hpp"

#include <deque>
#include <filesystem>
#include <map>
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
    Result<> order_front(shell::WindowPtr const& window) override;
    std::optional<NativeWindowState> state(shell::WindowPtr const& window) const override;

    // Windows with this label have no native window behind them while unavailable.
    void set_unavailable(std::string const& label, bool unavailable);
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
    std::vector<std::string> m_calls;
};

class FakePointer final : public Pointer {
public:
    std::optional<Point> location() override;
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
    Result<> reveal(std::filesystem::path const& path) override;

    void fail_with(std::optional<std::string> message);
    std::vector<std::filesystem::path> revealed() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_failure;
    std::vector<std::filesystem::path> m_revealed;
};

// The services of make_fake_services() with their concrete types, for tests that script them.
struct Fakes {
    std::shared_ptr<FakeNativeWindow> native_window = std::make_shared<FakeNativeWindow>();
    std::shared_ptr<FakePointer> pointer = std::make_shared<FakePointer>();
    std::shared_ptr<FakeActivation> activation = std::make_shared<FakeActivation>();
    std::shared_ptr<FakeOpenPanel> open_panel = std::make_shared<FakeOpenPanel>();
    std::shared_ptr<FakeReveal> reveal = std::make_shared<FakeReveal>();

    Services services() const { return { native_window, pointer, activation, open_panel, reveal }; }
};

}
