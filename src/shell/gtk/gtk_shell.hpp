// The real web-view shell: GTK 3 windows on X11, each hosting a WebKitGTK view of one embedded page
// served from the asset table under lumenfold://app/, the page bridge, global shortcuts grabbed on the
// X root window, and the opener. The thread that calls run() becomes the main thread and runs the GTK
// loop; every toolkit call happens there, and calls from other threads hop over and wait. This header
// stays free of toolkit headers so that callers need no GTK include paths.
//
// A lost display connection (the X server ended: a logout, a display server restart) does not end the
// process on the spot as GDK would: the shell raises SIGTERM, which the application answers with its
// orderly stop whether or not it takes hang-ups, refuses all further window work, and holds the thread
// that found the loss (and the main thread) off the toolkit until the stop asks for the exit; the
// process then ends with that status, without returning into the toolkit.
#pragma once

#include "shell/shell.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace shell {

class GtkWindowHandle;
class MainQueue;

class GtkShell final : public Shell {
public:
    explicit GtkShell(ShellConfig config = {});
    ~GtkShell() override;

    Result<int> run() override;
    void exit(int status) override;

    Result<WindowPtr> build_window(WindowConfig const& config) override;
    WindowPtr window(std::string const& label) const override;
    std::vector<WindowPtr> windows() const override;
    std::optional<Monitor> primary_monitor() const override;

    Result<> open_url(std::string const& url) override;

    // For the toolkit callbacks in this folder (main thread only).
    struct State;
    State& state() { return *m; }
    std::shared_ptr<MainQueue> const& main_queue() const { return m_queue; }
    void page_message(std::shared_ptr<GtkWindowHandle> const& window, std::string const& text);
    void page_reloaded(std::string const& label) { forget_window(label); }
    // A window's page has taken every message sent to it.
    void page_caught_up() { page_idle(); }
    // A window's page process went (what happened, as said on stderr), or its page is shown again.
    void page_failed(std::string const& label, std::string const& what) { page_lost(label, what); }
    void page_shown(std::string const& label) { page_back(label); }
    // Whether the application is stopping: the event loop was asked to end, or the stopping probe says
    // a stop has begun. Main thread.
    bool stopping() const;
    void window_destroyed(GtkWindowHandle const& window);
    void key_edge(Shortcut const& shortcut, KeyEdge edge);
    // Main thread: a shortcut was pressed at this X server time. Our key filter keeps the key from
    // GDK, so GDK is told of the user's action here; a window we focus afterwards asks the window
    // manager with this time, which is how it tells a user's request from a window pushing itself
    // forward.
    void note_user_time(unsigned long time);
    // Main thread: reads the primary monitor again after GDK reported a change.
    void refresh_primary_monitor();
    // Any thread whose X connection broke: see the header's note. Never returns.
    [[noreturn]] void display_lost();

protected:
    bool post_impl(std::function<void()> fn) override;
    void deliver_impl(std::string const& label, std::string const& event, std::string const& payload_json) override;
    bool page_busy_impl(std::string const& label) const override;
    Result<> grab_impl(Shortcut const& shortcut) override;
    Result<> ungrab_impl(Shortcut const& shortcut) override;
    Result<> set_zoom_impl(std::string const& label, double factor) override;

private:
    Result<WindowPtr> build_on_main(WindowConfig const& config);
    std::string config_web_data_dir() const;
    std::shared_ptr<GtkWindowHandle> find_window(std::string const& label) const;
    void close_all_windows();
    void watch_monitors();
    void unwatch_monitors();
    void release_grabs();

    std::shared_ptr<MainQueue> m_queue;
    std::unique_ptr<State> m;
    // The exit request, for a thread that waits for it off the toolkit (display_lost).
    std::mutex m_exit_mutex;
    std::condition_variable m_exit_cv;
    std::atomic<bool> m_display_lost { false };
};

std::unique_ptr<Shell> make_gtk_shell(ShellConfig config = {});
// The application context: checks that the embedded pages the windows open are all there (they are
// linked in at build time) and returns the configuration the shell is built with. Throws when not.
ShellConfig make_gtk_context();

}
