/*
 * Stands in for a windowing shell with no display: each window is a record of the state last asked
 * of it, and the event loop is a queue of closures run on a thread of its own between start and
 * stop. One mutex guards the queue, the window map, every record and all that is recorded for
 * tests, and one condition variable wakes the loop as well as whoever waits for setup, an exit or
 * events. Tests post invokes and key presses to the loop, make the next build or a grab fail, hold
 * pages busy, and read back snapshots, events, grabs and opened URLs.
 */
#include "shell/headless/headless_shell.hpp"

#include <cmath>

namespace shell {

// The calls that go through update or read report an error once the window is closed; snapshot,
// set_zoom and native_handle do not check.
class HeadlessWindow final : public Window {
public:
    HeadlessWindow(HeadlessShell& shell, WindowConfig config)
        : m_shell(shell)
        , m_label(config.label)
    {
        m_record.config = config;
        m_record.visible = config.visible;
        // A window starts focused only if it is visible, asked to be focused and focusable: a
        // hidden window configured as focused starts unfocused.
        m_record.focused = config.visible && config.focused && config.focusable;
        m_record.content_protected = config.content_protected;
        m_record.size = config.size;
        m_record.position = config.position.value_or(LogicalPosition {});
        // A deferred page counts as loaded only after load_page.
        m_record.page_loaded = !config.defer_load;
    }

    std::string const& label() const override { return m_label; }

    Result<> show() override { return update([](WindowRecord& r) { r.visible = true; }); }
    Result<> hide() override { return update([](WindowRecord& r) { r.visible = false; r.focused = false; }); }
    // The record is marked closed before the map entry goes, so anyone still holding this window
    // gets errors, and a second close fails at update without touching the shell again.
    Result<> close() override
    {
        if (auto r = update([](WindowRecord& r) { r.closed = true; r.visible = false; }); !r)
            return r;
        {
            std::lock_guard lock(m_shell.m_mutex);
            m_shell.m_windows.erase(m_label);
        }
        m_shell.forget_window(m_label);
        return {};
    }
    Result<> set_focus() override
    {
        // A window that cannot take the focus still answers success, its focus unchanged; a hidden
        // window can be given the focus.
        return update([](WindowRecord& r) {
            if (r.config.focusable)
                r.focused = true;
        });
    }
    Result<> unminimize() override { return update([](WindowRecord& r) { r.minimized = false; }); }
    Result<bool> is_visible() const override
    {
        return read<bool>([](WindowRecord const& r) { return r.visible; });
    }
    Result<PhysicalPosition> outer_position() const override
    {
        // The scale is read before read takes the shared mutex, because scale locks that same
        // mutex itself. With a position of 100.4 at scale 1.5 the answer is lround(150.6) = 151.
        double scale = m_shell.scale();
        return read<PhysicalPosition>([scale](WindowRecord const& r) {
            return PhysicalPosition { int(std::lround(r.position.x * scale)), int(std::lround(r.position.y * scale)) };
        });
    }
    Result<> set_position(LogicalPosition p) override { return update([p](WindowRecord& r) { r.position = p; }); }
    Result<PhysicalSize> inner_size() const override
    {
        double scale = m_shell.scale();
        return read<PhysicalSize>([scale](WindowRecord const& r) {
            return PhysicalSize { int(std::lround(r.size.width * scale)), int(std::lround(r.size.height * scale)) };
        });
    }
    Result<> set_size(LogicalSize s) override
    {
        return update([s](WindowRecord& r) {
            // Like a real window manager, the minimum size holds.
            r.size = s;
            if (r.config.min_size) {
                r.size.width = std::max(r.size.width, r.config.min_size->width);
                r.size.height = std::max(r.size.height, r.config.min_size->height);
            }
        });
    }
    Result<double> scale_factor() const override
    {
        // The value is thrown away; the read only turns a closed window into an error.
        if (auto r = read<bool>([](WindowRecord const&) { return true; }); !r)
            return r.error();
        return m_shell.scale();
    }
    // Built from three reads, each locking on its own; any of them failing, as on a closed window,
    // gives nullopt.
    std::optional<WindowGeometry> known_geometry() const override
    {
        auto visible = is_visible();
        auto position = outer_position();
        auto size = inner_size();
        if (!visible || !position || !size)
            return std::nullopt;
        return WindowGeometry { *visible, *position, *size, m_shell.scale() };
    }
    Result<> load_page() override { return update([](WindowRecord& r) { r.page_loaded = true; }); }
    Result<> set_content_protected(bool on) override { return update([on](WindowRecord& r) { r.content_protected = on; }); }
    Result<> eval(std::string const& script) override
    {
        // update runs f before it returns, so capturing the script by reference is enough.
        return update([&script](WindowRecord& r) { r.scripts.push_back(script); });
    }
    void* native_handle() const override { return nullptr; }

    // Copies the record under the lock; this works on a closed window too.
    WindowRecord snapshot() const
    {
        std::lock_guard lock(m_shell.m_mutex);
        return m_record;
    }
    void set_zoom(double factor)
    {
        std::lock_guard lock(m_shell.m_mutex);
        m_record.zoom = factor;
    }

private:
    // f runs under the shell's mutex, so it must not call anything that locks it again.
    template<class F>
    Result<> update(F f)
    {
        std::lock_guard lock(m_shell.m_mutex);
        if (m_record.closed)
            return util::error("window " + m_label + " is closed");
        f(m_record);
        return {};
    }
    template<class T, class F>
    Result<T> read(F f) const
    {
        std::lock_guard lock(m_shell.m_mutex);
        if (m_record.closed)
            return util::error("window " + m_label + " is closed");
        return f(m_record);
    }

    HeadlessShell& m_shell;
    std::string m_label;
    WindowRecord m_record;
};

// The default primary monitor is 1920 x 1080 at its origin, at scale 1.0.
HeadlessShell::HeadlessShell(ShellConfig config)
    : Shell(std::move(config))
    , m_monitor(Monitor { { 0, 0 }, { 1920, 1080 }, 1.0 })
{
}

// Stops only a loop that start began and that has not been joined yet.
HeadlessShell::~HeadlessShell()
{
    if (m_thread.joinable())
        stop();
}

double HeadlessShell::scale() const
{
    std::lock_guard lock(m_mutex);
    // With no primary monitor set (set_primary_monitor with nullopt) the scale falls back to 1.0.
    return m_monitor ? m_monitor->scale_factor : 1.0;
}

Result<int> HeadlessShell::run()
{
    take_main_thread();
    {
        std::lock_guard lock(m_mutex);
        // Cleared so that a loop run again after an earlier one ended accepts posts.
        m_loop_gone = false;
    }
    run_setup();
    {
        std::lock_guard lock(m_mutex);
        // Set only after run_setup returns, which is what start waits for.
        m_setup_done = true;
    }
    m_cv.notify_all();
    // A fault in a job ends the loop too, as the real one: posting fails from then on, and the closures
    // still queued are dropped, so that a caller waiting for one hears so instead of waiting for ever.
    struct Gone {
        HeadlessShell& shell;
        ~Gone()
        {
            // The queued closures are destroyed here, after the lock is released, so their
            // destructors run without the mutex held.
            std::deque<std::function<void()>> dropped;
            {
                std::lock_guard lock(shell.m_mutex);
                shell.m_loop_gone = true;
                dropped.swap(shell.m_queue);
            }
            shell.m_cv.notify_all();
        }
    } gone { *this };
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return !m_queue.empty() || m_exit; });
            // Queued jobs still run after an exit is asked for: the loop returns only when the
            // queue is empty and a status is set.
            if (m_queue.empty())
                return *m_exit;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job();
        // Each finished job wakes the waiters, whose predicates may depend on what it changed.
        m_cv.notify_all();
    }
}

void HeadlessShell::exit(int status)
{
    {
        std::lock_guard lock(m_mutex);
        // The first status wins: exit(2) and then stop, which calls exit(0), makes stop return 2.
        if (!m_exit)
            m_exit = status;
    }
    m_cv.notify_all();
}

// Returns only once run_setup has finished on the new thread.
void HeadlessShell::start()
{
    m_thread = std::thread([this] { (void)run(); });
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_setup_done; });
}

int HeadlessShell::stop()
{
    exit(0);
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    return m_exit.value_or(0);
}

std::optional<int> HeadlessShell::wait_exit(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, limit, [this] { return m_exit.has_value(); }))
        return std::nullopt;
    return m_exit;
}

bool HeadlessShell::post_impl(std::function<void()> fn)
{
    {
        std::lock_guard lock(m_mutex);
        // Once the loop has ended, posting fails instead of queueing a closure nothing would run.
        if (m_loop_gone)
            return false;
        m_queue.push_back(std::move(fn));
    }
    m_cv.notify_all();
    return true;
}

std::size_t HeadlessShell::queued() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

void HeadlessShell::drain()
{
    // On the loop's own thread the empty job could not run while the caller does, so waiting would
    // block until the limit.
    if (is_main_thread())
        return;
    // The queue is first in, first out, so when this empty job has run, everything posted before
    // it has run too; the wait gives up after 10 s.
    auto done = call_on_main([] { });
    done.wait_for(std::chrono::seconds(10));
}

Result<WindowPtr> HeadlessShell::build_window(WindowConfig const& config)
{
    std::lock_guard lock(m_mutex);
    // A failure set with fail_next_build is used once, then forgotten.
    if (auto it = m_build_failures.find(config.label); it != m_build_failures.end()) {
        auto message = it->second;
        m_build_failures.erase(it);
        return util::error(message);
    }
    // Closed windows leave the map, so their labels can be built again.
    if (m_windows.contains(config.label))
        return util::error("a window with the label `" + config.label + "` already exists");
    auto window = std::make_shared<HeadlessWindow>(*this, config);
    m_windows[config.label] = window;
    return WindowPtr(window);
}

WindowPtr HeadlessShell::window(std::string const& label) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

std::vector<WindowPtr> HeadlessShell::windows() const
{
    std::lock_guard lock(m_mutex);
    std::vector<WindowPtr> out;
    for (auto const& [label, w] : m_windows)
        out.push_back(w);
    return out;
}

std::optional<Monitor> HeadlessShell::primary_monitor() const
{
    std::lock_guard lock(m_mutex);
    return m_monitor;
}

void HeadlessShell::set_primary_monitor(std::optional<Monitor> monitor)
{
    std::lock_guard lock(m_mutex);
    m_monitor = monitor;
}

std::optional<WindowRecord> HeadlessShell::record(std::string const& label) const
{
    std::shared_ptr<HeadlessWindow> w;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return std::nullopt;
        w = it->second;
    }
    // The snapshot is taken after the shell's lock is released, since snapshot locks the same
    // mutex.
    return w->snapshot();
}

void HeadlessShell::fail_next_build(std::string const& label, std::string message)
{
    std::lock_guard lock(m_mutex);
    // A second failure for the same label replaces the first.
    m_build_failures[label] = std::move(message);
}

Result<> HeadlessShell::open_url(std::string const& url)
{
    std::lock_guard lock(m_mutex);
    m_opened.push_back(url);
    return {};
}

std::vector<std::string> HeadlessShell::opened() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

std::future<Result<json>> HeadlessShell::invoke(std::string const& window, std::string const& name, json args)
{
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto future = promise->get_future();
    // The reply comes back as ordered JSON and is converted before it settles the future.
    Invoke call(window, name, std::move(args), [promise](Result<nlohmann::ordered_json> r) {
        if (r)
            promise->set_value(Result<json>(boost::system::in_place_value, convert_json<json>(*r)));
        else
            promise->set_value(Result<json>(r.error()));
    });
    // If the loop is gone the call is rejected at once, so the future still gets a value.
    if (!run_on_main([this, call] { handle_invoke(call); }))
        call.reject("the event loop is gone");
    return future;
}

Result<json> HeadlessShell::invoke_wait(std::string const& window, std::string const& name, json args, std::chrono::milliseconds limit)
{
    auto future = invoke(window, name, std::move(args));
    // On a timeout the call stays queued or running; a late reply settles a promise that nobody
    // reads any more.
    if (future.wait_for(limit) != std::future_status::ready)
        return util::error("no reply to " + name + " within " + std::to_string(limit.count()) + " ms");
    return future.get();
}

Result<json> HeadlessShell::subscribe(std::string const& window, std::string const& event)
{
    return invoke_wait(window, "builtin:listen", json { { "event", event } });
}

void HeadlessShell::emitted_impl(std::optional<std::string> const& target, std::string const& event, std::string const& payload_json)
{
    {
        std::lock_guard lock(m_mutex);
        // Parsing does not throw: a payload that is not JSON is recorded as a discarded value.
        m_events.push_back({ target, event, json::parse(payload_json, nullptr, false) });
    }
    m_cv.notify_all();
}

void HeadlessShell::deliver_impl(std::string const& label, std::string const& event, std::string const& payload_json)
{
    std::lock_guard lock(m_mutex);
    m_delivered[label].push_back({ label, event, json::parse(payload_json, nullptr, false) });
}

void HeadlessShell::hold_page(std::string const& label)
{
    std::lock_guard lock(m_mutex);
    // While held, page_busy_impl reports the page busy; release_page then posts page_idle to the
    // loop.
    m_held_pages.insert(label);
}

void HeadlessShell::release_page(std::string const& label)
{
    {
        std::lock_guard lock(m_mutex);
        m_held_pages.erase(label);
    }
    run_on_main([this] { page_idle(); });
}

bool HeadlessShell::page_busy_impl(std::string const& label) const
{
    std::lock_guard lock(m_mutex);
    return m_held_pages.contains(label);
}

std::vector<RecordedEvent> HeadlessShell::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<RecordedEvent> HeadlessShell::events_named(std::string const& event) const
{
    std::lock_guard lock(m_mutex);
    std::vector<RecordedEvent> out;
    for (auto const& e : m_events) {
        if (e.event == event)
            out.push_back(e);
    }
    return out;
}

std::vector<RecordedEvent> HeadlessShell::delivered(std::string const& label) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_delivered.find(label);
    return it == m_delivered.end() ? std::vector<RecordedEvent> {} : it->second;
}

bool HeadlessShell::wait_event(std::string const& event, std::chrono::milliseconds limit, std::size_t count) const
{
    std::unique_lock lock(m_mutex);
    // Counts every recorded event of that name, those from before the call included, until
    // clear_events empties the list.
    return m_cv.wait_for(lock, limit, [&] {
        std::size_t n = 0;
        for (auto const& e : m_events)
            n += e.event == event;
        return n >= count;
    });
}

void HeadlessShell::clear_events()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
    m_delivered.clear();
}

Result<> HeadlessShell::grab_impl(Shortcut const& shortcut)
{
    std::lock_guard lock(m_mutex);
    // A grab failure stays in force for every grab of that shortcut, unlike a build failure, which
    // is used once.
    if (auto it = m_grab_failures.find(shortcut); it != m_grab_failures.end())
        return util::error(it->second);
    m_grabbed.insert(shortcut);
    return {};
}

Result<> HeadlessShell::ungrab_impl(Shortcut const& shortcut)
{
    std::lock_guard lock(m_mutex);
    m_grabbed.erase(shortcut);
    return {};
}

std::vector<Shortcut> HeadlessShell::grabbed() const
{
    std::lock_guard lock(m_mutex);
    return { m_grabbed.begin(), m_grabbed.end() };
}

void HeadlessShell::press(Shortcut const& shortcut)
{
    // Posted to the loop; the call returns without waiting for the shortcut to be handled.
    run_on_main([this, shortcut] { dispatch_shortcut(shortcut, KeyEdge::Pressed); });
}

void HeadlessShell::release(Shortcut const& shortcut)
{
    run_on_main([this, shortcut] { dispatch_shortcut(shortcut, KeyEdge::Released); });
}

void HeadlessShell::fail_grab(Shortcut const& shortcut, std::string message)
{
    std::lock_guard lock(m_mutex);
    m_grab_failures[shortcut] = std::move(message);
}

Result<> HeadlessShell::set_zoom_impl(std::string const& label, double factor)
{
    std::shared_ptr<HeadlessWindow> w;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return util::error("window " + label + " not found");
        w = it->second;
    }
    // Zoom is set outside the shell's lock, because set_zoom takes it itself; a closed window is
    // already gone from the map.
    w->set_zoom(factor);
    return {};
}

}
