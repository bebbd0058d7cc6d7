// The in-memory shell for tests. Its event loop runs on the thread that calls run() (or on a thread of
// its own after start()); windows are records of their properties, emitted events are recorded with
// their targets, shortcuts can be pressed by the test, and pages are simulated by invoke() and
// subscribe(). Every method is safe from any thread.
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>

namespace shell {

struct RecordedEvent {
    std::optional<std::string> target; // nullopt: every window
    std::string event;
    json payload;
};

struct WindowRecord {
    WindowConfig config;
    bool visible { false };
    bool focused { false };
    bool closed { false };
    bool minimized { false };
    bool content_protected { false };
    LogicalPosition position;
    LogicalSize size;
    double zoom { 1.0 };
    std::vector<std::string> scripts;
    bool page_loaded { true };
};

class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(ShellConfig config = {});
    ~HeadlessShell() override;

    Result<int> run() override;
    void exit(int status) override;

    // Runs the event loop on a thread of its own and returns once the setup hook has run.
    void start();
    // Ends the loop (if still running) and joins its thread; returns the exit status.
    int stop();
    // Waits until exit() was requested; nullopt when the limit passed first.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

    Result<WindowPtr> build_window(WindowConfig const& config) override;
    WindowPtr window(std::string const& label) const override;
    std::vector<WindowPtr> windows() const override;
    std::optional<Monitor> primary_monitor() const override;
    void set_primary_monitor(std::optional<Monitor> monitor);
    std::optional<WindowRecord> record(std::string const& label) const;
    // The next build of a window with this label fails with the message.
    void fail_next_build(std::string const& label, std::string message);

    Result<> open_url(std::string const& url) override;
    std::vector<std::string> opened() const;

    // A page's call: runs through the bridge rules on the main thread; the future holds the reply.
    std::future<Result<json>> invoke(std::string const& window, std::string const& name, json args = json::object());
    Result<json> invoke_wait(std::string const& window, std::string const& name, json args = json::object(),
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // A page subscribing to an event through the built-in operation.
    Result<json> subscribe(std::string const& window, std::string const& event);

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(std::string const& event) const;
    // Events delivered to a window's page (only those it subscribed to).
    std::vector<RecordedEvent> delivered(std::string const& label) const;
    // Waits until an event of that name has been emitted (at least count times).
    bool wait_event(std::string const& event, std::chrono::milliseconds limit, std::size_t count = 1) const;
    void clear_events();

    // Global shortcuts as the test presses them; the callbacks run on the main thread.
    std::vector<Shortcut> grabbed() const;
    void press(Shortcut const& shortcut);
    void release(Shortcut const& shortcut);
    void fail_grab(Shortcut const& shortcut, std::string message);

    // A page still busy with what was sent to it: coalesced events for it wait until it is released.
    void hold_page(std::string const& label);
    void release_page(std::string const& label);

    // A page's process going and its page coming back, as the toolkit shell tells of them.
    void lose_page(std::string const& label, std::string const& what) { page_lost(label, what); }
    void restore_page(std::string const& label) { page_back(label); }

    // Runs everything posted to the main thread so far (waits for it from another thread).
    void drain();
    // Closures posted to the main thread and not yet run.
    std::size_t queued() const;

protected:
    bool post_impl(std::function<void()> fn) override;
    void deliver_impl(std::string const& label, std::string const& event, std::string const& payload_json) override;
    void emitted_impl(std::optional<std::string> const& target, std::string const& event, std::string const& payload_json) override;
    bool page_busy_impl(std::string const& label) const override;
    Result<> grab_impl(Shortcut const& shortcut) override;
    Result<> ungrab_impl(Shortcut const& shortcut) override;
    Result<> set_zoom_impl(std::string const& label, double factor) override;

private:
    friend class HeadlessWindow;
    double scale() const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    std::optional<int> m_exit;
    bool m_loop_gone { false };
    bool m_setup_done { false };
    std::thread m_thread;

    std::map<std::string, std::shared_ptr<class HeadlessWindow>> m_windows;
    std::map<std::string, std::string> m_build_failures;
    std::optional<Monitor> m_monitor;
    std::vector<RecordedEvent> m_events;
    std::map<std::string, std::vector<RecordedEvent>> m_delivered;
    std::set<std::string> m_held_pages;
    std::vector<std::string> m_opened;
    std::set<Shortcut> m_grabbed;
    std::map<Shortcut, std::string> m_grab_failures;
};

}
