/*
 * Brings up a private accessibility desktop in a fixed order: the display, then a dbus-daemon
 * whose address is read back from its output pipe, then at-spi-bus-launcher, polled until it
 * answers. Next the accessibility switch is turned on, and last the editor starts. The editor's
 * JSON lines are read on m_reader into m_last under m_mutex, and m_cv wakes wait_report. Each
 * child runs in its own process group, so stop signals the whole group. stop_all undoes everything
 * in reverse, from the destructor or when the constructor throws.
 */
#include "desktop.hpp"

#include "harness.hpp"

#include <gio/gio.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace ax_desktop {

using namespace std::chrono_literals;

namespace {

// Reads one byte at a time until a newline, end of file or the limit. It returns the text gathered
// so far, without the newline, which is empty when nothing came.
std::string read_line(int fd, std::chrono::milliseconds limit)
{
    std::string line;
    auto until = std::chrono::steady_clock::now() + limit;
    // Non-blocking, so an idle pipe makes read return -1 at once instead of outliving the limit.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (std::chrono::steady_clock::now() < until) {
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n')
                return line;
            line += c;
        } else if (n == 0) {
            // The writer has closed its end: no line will come, so stop without waiting out the
            // limit.
            break;
        } else {
            // Nothing to read yet: retry every 5 ms until the deadline.
            std::this_thread::sleep_for(5ms);
        }
    }
    return line;
}

// A synchronous call to the launcher's object on the session bus with a 1000 ms timeout. It
// returns null on any failure; the caller owns the reply.
GVariant* call_bus(GDBusConnection* bus, char const* iface, char const* method, GVariant* args, GVariantType const* reply)
{
    return g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
}

// Does nothing for pids at or below zero. The negative pid signals the child's whole group.
// SIGTERM gets 200 polls of 10 ms, about 2 s, before SIGKILL. pid is set to -1 so that a second
// call returns at once.
void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// The temporary folder unless its path is too long for the bus's socket in it (a socket's path holds
// at most 107 bytes), then /tmp.
std::filesystem::path socket_folder()
{
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    // The 64-byte cap leaves the rest of the 107 bytes for the folder made inside it and the
    // socket name "bus".
    return !ec && tmp.native().size() <= 64 ? tmp : std::filesystem::path("/tmp");
}

}

// m_dir is made before start runs, so the buses' sockets have a folder.
Desktop::Desktop(std::filesystem::path editor_program, std::string editor_name)
    : m_dir("lumenfold-ax", socket_folder())
{
    try {
        start(editor_program, editor_name);
    } catch (...) {
        // A constructor that throws runs no destructor, so whatever start had already spawned is
        // stopped here before rethrowing.
        stop_all();
        throw;
    }
}

void Desktop::start(std::filesystem::path const& editor_program, std::string const& editor_name)
{
    ::setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("NO_AT_BRIDGE");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("GIO_LAUNCHED_DESKTOP_FILE");

    // The display first: the session bus passes its environment to the services it starts on demand
    // (the accessibility bus and its registry), and those need the display.
    m_display = std::make_unique<e2e::Display>();

    // The session bus, printing its address once it listens.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    // --print-address=1 makes the daemon write its address to file descriptor 1, which spawn
    // points at the pipe.
    m_bus = spawn({ "dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + (m_dir / "bus").string() }, pipe_fds[1]);
    ::close(pipe_fds[1]);
    // The write end was closed in this process first, so a daemon that exits makes read_line see
    // end of file instead of waiting the full 10 s.
    std::string address = read_line(pipe_fds[0], 10s);
    ::close(pipe_fds[0]);
    if (address.empty())
        throw std::runtime_error("the private D-Bus session bus did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The accessibility bus; its own bus starts the registry on demand.
    m_launcher = spawn({ "/usr/libexec/at-spi-bus-launcher", "--launch-immediately" }, -1);
    // Connects with the session bus address exported just above.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        throw std::runtime_error("cannot connect to the private session bus");
    // The launcher registers on the bus some time after it starts. GetAddress is retried for up to
    // 10 s until it answers.
    bool up = e2e::eventually(
        [&] {
            GVariant* r = call_bus(bus, "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
            if (r)
                g_variant_unref(r);
            return r != nullptr;
        },
        10s);
    if (!up)
        throw std::runtime_error("at-spi-bus-launcher did not answer on the session bus");
    g_object_unref(bus);
    // What a user does in the desktop's settings: turn assistive technologies on.
    set_a11y_enabled(true);

    int editor_out[2];
    if (::pipe(editor_out) != 0)
        throw std::runtime_error("pipe failed");
    m_editor = spawn({ editor_program.string(), editor_name }, editor_out[1]);
    ::close(editor_out[1]);
    // The reader thread takes the pipe's read end; read_editor wraps it in a FILE and closes it.
    m_reader = std::thread([this, fd = editor_out[0]] { read_editor(fd); });
    // wait_report also returns when the editor's output ends. m_editor_gone then tells a crashed
    // editor from one that never got the focus.
    if (!wait_report([](json const& r) { return r.value("focus", false); }, 20s)) {
        std::lock_guard lock(m_mutex);
        throw std::runtime_error(m_editor_gone ? "the test editor ended before it showed (is DISPLAY an X server?)"
                                               : "the test editor did not show with the keyboard focus");
    }
}

Desktop::~Desktop() { stop_all(); }

// The editor stops first: its pipe then reaches end of file, read_editor returns and the join can
// finish. Joining first would wait forever.
void Desktop::stop_all()
{
    stop(m_editor);
    if (m_reader.joinable())
        m_reader.join();
    stop(m_launcher);
    stop(m_bus);
    m_display.reset();
}

// Reads the property through org.freedesktop.DBus.Properties.Get. Returns nullopt when there is no
// bus, the call fails or the value is not a boolean.
std::optional<bool> Desktop::a11y_enabled() const
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return std::nullopt;
    std::optional<bool> out;
    if (GVariant* reply = call_bus(bus, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
            G_VARIANT_TYPE("(v)"))) {
        GVariant* value = nullptr;
        // The variant taken out with "(v)" is a new reference, released below.
        g_variant_get(reply, "(v)", &value);
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            out = g_variant_get_boolean(value);
        if (value)
            g_variant_unref(value);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return out;
}

// Failures are ignored: any reply is only released.
void Desktop::set_a11y_enabled(bool on) const
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return;
    GVariant* set = call_bus(bus, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on)), nullptr);
    if (set)
        g_variant_unref(set);
    g_object_unref(bus);
}

// Fetches the accessibility bus's address from the session bus and connects to it as a message-bus
// client. It asks the registry's root for its children with a 5 s timeout, then asks each child
// for its Name. If any step before the children fails, the result is an empty list and 0.
std::pair<std::vector<std::string>, int> Desktop::application_names(std::chrono::milliseconds limit) const
{
    std::pair<std::vector<std::string>, int> out { {}, 0 };
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session)
        return out;
    GVariant* address = call_bus(session, "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
    g_object_unref(session);
    if (!address)
        return out;
    gchar const* text = nullptr;
    // "&s" borrows the string from the reply, so the connection is made before the reply is
    // released.
    g_variant_get(address, "(&s)", &text);
    GDBusConnection* a11y = g_dbus_connection_new_for_address_sync(text,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION), nullptr, nullptr, nullptr);
    g_variant_unref(address);
    if (!a11y)
        return out;
    GVariant* apps = g_dbus_connection_call_sync(a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
        "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (apps) {
        GVariantIter* iter = nullptr;
        g_variant_get(apps, "(a(so))", &iter);
        gchar const* bus = nullptr;
        gchar const* path = nullptr;
        // The bus name and path are borrowed from apps and stay valid until it is released after
        // the loop.
        while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) {
            GVariant* name = g_dbus_connection_call_sync(a11y, bus, path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                int(limit.count()), nullptr, nullptr);
            // No reply within the limit, or an error, counts as an application that did not
            // answer.
            if (!name) {
                ++out.second;
                continue;
            }
            GVariant* value = nullptr;
            g_variant_get(name, "(v)", &value);
            // A name that is not a string is kept as an empty string, so each answer keeps its
            // place.
            out.first.emplace_back(value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "");
            if (value)
                g_variant_unref(value);
            g_variant_unref(name);
        }
        g_variant_iter_free(iter);
        g_variant_unref(apps);
    }
    g_object_unref(a11y);
    return out;
}

pid_t Desktop::spawn(std::vector<std::string> const& argv, int stdout_fd)
{
    pid_t child = ::fork();
    if (child == 0) {
        // A group of its own, so that stopping it also stops what it started (the accessibility bus).
        ::setpgid(0, 0);
        if (stdout_fd >= 0)
            ::dup2(stdout_fd, 1);
        // Standard input always reads /dev/null, and standard output too when no pipe is given;
        // standard error stays shared with this process.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            if (stdout_fd < 0)
                ::dup2(null, 1);
        }
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (child < 0)
        throw std::runtime_error("fork failed for " + argv[0]);
    ::setpgid(child, child);
    // Parent and child both set the group, so kill(-pid) in stop finds it whichever of them ran
    // first.
    return child;
}

// Runs on m_reader. Each line is parsed without exceptions and unparsable lines are skipped. Each
// parsed report replaces m_last, and waiters are woken.
void Desktop::read_editor(int fd)
{
    FILE* in = ::fdopen(fd, "r");
    if (!in)
        return;
    char* line = nullptr;
    std::size_t size = 0;
    // A return of zero or less means end of file or an error, ending the loop.
    while (::getline(&line, &size, in) > 0) {
        json report = json::parse(line, nullptr, false);
        if (report.is_discarded())
            continue;
        {
            std::lock_guard lock(m_mutex);
            m_last = std::move(report);
        }
        m_cv.notify_all();
    }
    std::free(line);
    std::fclose(in);
    {
        std::lock_guard lock(m_mutex);
        m_editor_gone = true;
    }
    m_cv.notify_all();
}

// Example: "ab\n\ncd" types "ab", presses Return twice, skipping the empty piece between them,
// then types "cd" and returns true.
bool Desktop::type(std::string const& text)
{
    // xdotool types no line breaks: each one is a press of Return.
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && e2e::run_program({ "xdotool", "type", "--delay", "15", line }, 30s) != 0)
            return false;
        if (end == std::string::npos)
            return true;
        if (e2e::run_program({ "xdotool", "key", "Return" }, 10s) != 0)
            return false;
        start = end + 1;
    }
}

}
