// The web-view shell: native windows hosting the embedded pages, the command bridge from the pages,
// events to the pages, global shortcuts, the opener and the main thread's event loop.
// The public methods of Shell hold the rules every implementation shares (argument checks, which
// windows may use the built-in operations, hopping to the main thread, refusing a second grab of a
// shortcut); the protected *_impl methods hold the toolkit calls. Two implementations exist: gtk (the
// real one) and headless (in memory, for tests). Nothing outside src/shell and src/platform touches the
// toolkit.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace shell {

using json = nlohmann::json;
using util::Result;

struct LogicalPosition {
    double x { 0 };
    double y { 0 };
};
struct LogicalSize {
    double width { 0 };
    double height { 0 };
};
struct PhysicalPosition {
    int x { 0 };
    int y { 0 };
    bool operator==(PhysicalPosition const&) const = default;
};
struct PhysicalSize {
    int width { 0 };
    int height { 0 };
    bool operator==(PhysicalSize const&) const = default;
};

struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor { 1.0 };
    // The part of the monitor that panels and docks leave to windows; an empty size means the whole
    // monitor.
    PhysicalPosition work_position;
    PhysicalSize work_size;
};

// What the shell last learned of a window from the toolkit's own notifications: what is_visible,
// outer_position, inner_size and scale_factor would answer, without asking.
struct WindowGeometry {
    bool visible { false };
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor { 1.0 };
    // Where the page's top-left corner is on the screen: inside the window manager's frame (below its
    // title bar), while `position` is the frame's. None: the window has no frame, the page is at `position`.
    std::optional<PhysicalPosition> page_position;

    PhysicalPosition page() const { return page_position.value_or(position); }
};

// Everything a window is built from. Sizes and positions are logical points.
struct WindowConfig {
    std::string label;
    std::string page; // an embedded asset, e.g. "index.html"
    std::string title;
    LogicalSize size { 800, 600 };
    std::optional<LogicalSize> min_size;
    std::optional<LogicalPosition> position;
    bool visible { true };
    bool transparent { false };
    bool decorations { true };
    bool resizable { true };
    bool always_on_top { false };
    bool focused { true };
    bool focusable { true };
    bool content_protected { false };
    bool visible_on_all_workspaces { false };
    bool shadow { true };
    bool accept_first_mouse { false };
    // The colour (CSS notation, "#0e1014") the window and its web view show until the page paints its
    // own; none: the toolkit's (a light theme's window is white for as long as the page takes to load).
    std::optional<std::string> background;
    // The label of a built window whose page process this window's page shares (none: a process of
    // its own, as the toolkit decides).
    std::optional<std::string> share_process_with;
    // Build the window without loading its page; load_page() loads it later.
    bool defer_load { false };
};

class Window {
public:
    virtual ~Window() = default;
    virtual std::string const& label() const = 0;
    virtual Result<> show() = 0;
    virtual Result<> hide() = 0;
    virtual Result<> close() = 0;
    virtual Result<> set_focus() = 0;
    virtual Result<> unminimize() = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<PhysicalPosition> outer_position() const = 0;
    virtual Result<> set_position(LogicalPosition) = 0;
    virtual Result<PhysicalSize> inner_size() const = 0;
    virtual Result<> set_size(LogicalSize) = 0;
    virtual Result<double> scale_factor() const = 0;
    virtual Result<> set_content_protected(bool) = 0;
    // The monitor the window is mostly on; nullopt when the shell cannot tell (callers fall back to the
    // primary monitor).
    virtual std::optional<Monitor> current_monitor() const { return std::nullopt; }
    // The geometry as last notified, readable from any thread without waiting for the main thread;
    // nullopt when the shell keeps none (callers then ask with the calls above).
    virtual std::optional<WindowGeometry> known_geometry() const { return std::nullopt; }
    // Loads the page of a window built with defer_load; nothing when it is loaded already.
    virtual Result<> load_page() { return {}; }
    // Runs a script of the application's own in the window's page. Never pass outside text in it.
    virtual Result<> eval(std::string const& script) = 0;
    // The toolkit's window object (GtkWindow* in the GTK shell, null headless), for src/platform only.
    virtual void* native_handle() const = 0;
};
using WindowPtr = std::shared_ptr<Window>;

// Copies a JSON value between the sorted and the ordered kinds, keeping an object's key order as the
// source iterates it. (The library's own converting constructor misreads objects between the two.)
template<class To, class From>
To convert_json(From const& v)
{
    switch (v.type()) {
    case nlohmann::json::value_t::object: {
        To out = To::object();
        for (auto it = v.begin(); it != v.end(); ++it)
            out[it.key()] = convert_json<To>(it.value());
        return out;
    }
    case nlohmann::json::value_t::array: {
        To out = To::array();
        for (auto const& item : v)
            out.push_back(convert_json<To>(item));
        return out;
    }
    case nlohmann::json::value_t::string:
        return To(v.template get_ref<typename From::string_t const&>());
    case nlohmann::json::value_t::boolean:
        return To(v.template get<bool>());
    case nlohmann::json::value_t::number_integer:
        return To(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return To(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return To(v.template get<double>());
    case nlohmann::json::value_t::binary:
        return To::binary(v.get_binary());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        break;
    }
    return To(nullptr);
}

// A call from a page. The reply may be given once, from any thread. Replies travel as ordered JSON so
// that a record with a declared field order reaches the page in that order.
class Invoke {
public:
    using Responder = std::function<void(Result<nlohmann::ordered_json>)>;
    Invoke(std::string window, std::string name, json args, Responder responder)
        : m_window(std::move(window))
        , m_name(std::move(name))
        , m_args(std::move(args))
        , m_responder(std::make_shared<Responder>(std::move(responder)))
        , m_replied(std::make_shared<std::atomic<bool>>(false))
    {
    }

    std::string const& window() const { return m_window; }
    std::string const& name() const { return m_name; }
    json const& args() const { return m_args; }

    void reply(Result<nlohmann::ordered_json> r) const
    {
        if (!m_replied->exchange(true))
            (*m_responder)(std::move(r));
    }
    void reply(Result<json> r) const
    {
        if (r)
            reply(Result<nlohmann::ordered_json>(boost::system::in_place_value, convert_json<nlohmann::ordered_json>(*r)));
        else
            reply(Result<nlohmann::ordered_json>(r.error()));
    }
    void reply(util::Error e) const { reply(Result<nlohmann::ordered_json>(std::move(e))); }
    void resolve(json value) const { reply(Result<json>(boost::system::in_place_value, std::move(value))); }
    void reject(std::string message) const { reply(util::error(std::move(message))); }

private:
    std::string m_window;
    std::string m_name;
    json m_args;
    std::shared_ptr<Responder> m_responder;
    std::shared_ptr<std::atomic<bool>> m_replied;
};

// One message from a page's bridge, {"id", "cmd", "args"}, read within the bounds on outside JSON. A
// message too large or too deep is refused before it is parsed; its id is still read from the text's
// start (the bridge writes it first), so the page's call is answered with the error rather than left
// waiting.
struct BridgeMessage {
    std::uint64_t id { 0 }; // 0: no usable id, so no reply can be sent
    std::string cmd;
    json args = json::object();
    std::optional<std::string> error; // set when the message cannot be run; reply with it when id != 0
};
inline constexpr std::size_t k_max_bridge_message = 8 * 1024 * 1024;
BridgeMessage read_bridge_message(std::string_view text);

// The bridge's refusal of an argument: names the key and the command.
class ArgError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one argument. Required: a missing key or null throws ArgError. Types: std::string, bool,
// std::uint64_t (unsigned integer), double (any number), json (any value, null included).
template<class T>
T arg(Invoke const& call, std::string const& key);
// Optional: absent or null gives nullopt; a value of the wrong type still throws ArgError.
template<class T>
std::optional<T> opt_arg(Invoke const& call, std::string const& key);

// Returns true when it recognised the command and has replied or will reply.
using InvokeHandler = std::function<bool(Invoke const&)>;

class Shell;
using SetupHook = std::function<void(Shell&)>;

enum class Modifier : unsigned {
    None = 0,
    Control = 1,
    Alt = 2, // "Option" in a shortcut string means this key too
    Shift = 4,
    Super = 8,
};
inline Modifier operator|(Modifier a, Modifier b) { return Modifier(unsigned(a) | unsigned(b)); }
inline bool has(Modifier set, Modifier m) { return (unsigned(set) & unsigned(m)) != 0; }

// A key combination: modifiers plus a key named by its UI Events code value ("KeyG", "Equal", "Escape").
struct Shortcut {
    Modifier modifiers { Modifier::None };
    std::string code;

    static Result<Shortcut> parse(std::string const& text); // "Control+Alt+KeyG"
    std::string to_string() const;
    auto operator<=>(Shortcut const&) const = default;
};
enum class KeyEdge { Pressed, Released };
using ShortcutCallback = std::function<void(Shortcut const&, KeyEdge)>;

struct ShellConfig {
    // Windows whose pages may use the built-in operations (event subscription, zoom).
    std::set<std::string> builtin_windows { "answer", "wisp" };
    // Where the web views keep their storage (localStorage, caches). Empty: the toolkit shell picks a
    // folder under the user's data directory.
    std::string web_data_dir;
};

class Shell {
public:
    explicit Shell(ShellConfig config = {});
    virtual ~Shell() = default;
    Shell(Shell const&) = delete;
    Shell& operator=(Shell const&) = delete;

    // Before run(): what the application hands in.
    void set_invoke_handler(InvokeHandler handler) { m_invoke_handler = std::move(handler); }
    // The handler set last, for a caller on the main thread that wraps it in one of its own.
    InvokeHandler invoke_handler() const { return m_invoke_handler; }
    void set_setup(SetupHook hook) { m_setup = std::move(hook); }
    // Tells whether the application has begun to stop while the event loop still runs (a stop signal
    // reached it): a page whose process ends from then on went with the program, as the pages'
    // processes do when a terminal's Ctrl+C reaches them too, and is neither reported nor reloaded.
    // Asked on the main thread; set before run().
    void set_stopping_probe(std::function<bool()> probe) { m_stopping_probe = std::move(probe); }

    // Takes the calling thread as the main thread, runs the setup hook, then the event loop until exit.
    // Returns the exit status, or an error when the shell cannot start (no display, say).
    virtual Result<int> run() = 0;
    // Asks the event loop to end with this status; callable from any thread.
    virtual void exit(int status) = 0;

    // The main thread.
    bool is_main_thread() const { return std::this_thread::get_id() == m_main_thread; }
    // Runs the closure on the main thread: inline when already there, else posted. False when the event
    // loop is gone (the closure does not run then).
    bool run_on_main(std::function<void()> fn);
    // Runs the closure on the main thread and gives its result on a one-shot future.
    template<class F>
    auto call_on_main(F fn) -> std::future<std::invoke_result_t<F>>;

    // Windows; main thread or any thread (implementations hop).
    virtual Result<WindowPtr> build_window(WindowConfig const& config) = 0;
    virtual WindowPtr window(std::string const& label) const = 0;
    virtual std::vector<WindowPtr> windows() const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;

    // Events: payloads travel as JSON data; a page gets only the events it subscribed to.
    void emit(std::string const& event, json const& payload);
    void emit(std::string const& event, nlohmann::ordered_json const& payload);
    void emit_to(std::string const& label, std::string const& event, json const& payload);
    void emit_to(std::string const& label, std::string const& event, nlohmann::ordered_json const& payload);
    // For events of which a page only shows the newest state (the transcript's last lines): payloads
    // wait in a short buffer while the main thread or a listening page is behind, with at most one
    // delivery queued for the event, so a flood can grow neither the main thread's queue nor the calls
    // waiting for a page, nor keep a stop waiting on them. A Supersede::Yes payload is replaced by the
    // next one; past k_coalesced_keep the oldest is dropped.
    enum class Supersede { No, Yes };
    static constexpr std::size_t k_coalesced_keep = 8;
    void emit_coalesced(std::string const& event, json const& payload, Supersede supersede);
    void emit_coalesced(std::string const& event, nlohmann::ordered_json const& payload, Supersede supersede);
    // Payloads of coalesced events dropped unseen so far (superseded ones are not counted).
    std::uint64_t coalesced_dropped() const { return m_coalesced_dropped.load(); }

    // A call arriving from a page (the bridges call this; tests call it through the headless shell).
    void handle_invoke(Invoke const& call);

    // Global shortcuts. The grab happens on the main thread; other callers wait for the answer.
    Result<> register_shortcut(Shortcut const& shortcut, ShortcutCallback callback);
    Result<> unregister_shortcut(Shortcut const& shortcut);
    bool is_registered(Shortcut const& shortcut) const;

    // The opener: an address goes to the desktop's default handler. Showing a file or folder is the
    // platform's Reveal service.
    virtual Result<> open_url(std::string const& url) = 0;

    // Pages whose web process went (window label -> what happened): losses count every time, and a
    // page stays down until it is shown again. Readable from any thread.
    struct PageFault {
        std::string what;
        bool down { false };
        std::uint64_t losses { 0 };
    };
    std::map<std::string, PageFault> page_faults() const;

    // Subscriptions, as the built-in "listen" operation records them.
    bool subscribed(std::string const& label, std::string const& event) const;
    // Runs fn at once when the window's page listens to the event, or else on the main thread right
    // after the page starts listening: what happened before a page loaded can still reach it.
    void when_subscribed(std::string const& label, std::string const& event, std::function<void()> fn);

protected:
    // Marks the calling thread as the main thread (run() does this).
    void take_main_thread() { m_main_thread = std::this_thread::get_id(); }
    void run_setup();
    // Posts to the event loop; false when it is gone.
    virtual bool post_impl(std::function<void()> fn) = 0;
    // Delivers an event's JSON text to one window's page.
    virtual void deliver_impl(std::string const& label, std::string const& event, std::string const& payload_json) = 0;
    // Whether a window's page has not yet taken everything sent to it. Coalesced events wait while it
    // has not; the implementation calls page_idle() once it has.
    virtual bool page_busy_impl(std::string const& label) const
    {
        (void)label;
        return false;
    }
    // Main thread: a page has taken everything sent to it; coalesced events held back for it go now.
    void page_idle();
    // The implementation tells of a page whose process went (said as `what`), and of its coming back.
    void page_lost(std::string const& label, std::string const& what);
    void page_back(std::string const& label);
    // Sees every emission once with its target (nullopt: every window), listened to or not.
    virtual void emitted_impl(std::optional<std::string> const&, std::string const&, std::string const&) { }
    virtual Result<> grab_impl(Shortcut const& shortcut) = 0;
    virtual Result<> ungrab_impl(Shortcut const& shortcut) = 0;
    // Applies a page's zoom factor; headless records it.
    virtual Result<> set_zoom_impl(std::string const& label, double factor) = 0;
    // The implementation calls this on the main thread for every edge of a grabbed key.
    void dispatch_shortcut(Shortcut const& shortcut, KeyEdge edge);
    void forget_window(std::string const& label);
    ShellConfig const& config() const { return m_config; }
    // What the stopping probe says; false without one.
    bool stop_begun() const { return m_stopping_probe && m_stopping_probe(); }

private:
    bool handle_builtin(Invoke const& call);
    void deliver(std::optional<std::string> const& only, std::string const& event, std::string const& payload_json);
    void deliver_to_pages(std::optional<std::string> const& only, std::string const& event, std::string const& payload_json);
    void coalesce(std::string const& event, std::string payload_json, Supersede supersede);
    void flush_coalesced(std::string const& event);

    struct Coalesced {
        std::deque<std::pair<std::string, Supersede>> pending;
        bool queued { false }; // a delivery is posted, or held until the pages are idle
        bool held { false };   // held: page_idle() delivers it
    };
    std::vector<std::string> targets_of(std::optional<std::string> const& only, std::string const& event) const;
    std::mutex m_coalesced_mutex;
    std::map<std::string, Coalesced> m_coalesced;
    std::atomic<std::uint64_t> m_coalesced_dropped { 0 };

    ShellConfig m_config;
    InvokeHandler m_invoke_handler;
    SetupHook m_setup;
    std::function<bool()> m_stopping_probe;
    std::thread::id m_main_thread;

    mutable std::mutex m_subscriptions_mutex;
    std::map<std::string, std::set<std::string>> m_subscriptions; // window label -> events
    std::map<std::pair<std::string, std::string>, std::vector<std::function<void()>>> m_waiting; // (label, event) -> deliveries

    mutable std::mutex m_page_faults_mutex;
    std::map<std::string, PageFault> m_page_faults;

    mutable std::mutex m_shortcuts_mutex;
    std::map<Shortcut, std::shared_ptr<ShortcutCallback>> m_shortcuts;
};

template<class F>
auto Shell::call_on_main(F fn) -> std::future<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    bool posted = run_on_main([fn = std::move(fn), promise]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (!posted)
        promise->set_exception(std::make_exception_ptr(std::runtime_error("the event loop is gone")));
    return future;
}

}
