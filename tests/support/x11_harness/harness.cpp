/*
 * The end-to-end harness starts an Xvfb server (and, when LUMENFOLD_E2E_WM is set, openbox) only
 * when no DISPLAY is set, and publishes the server's name through DISPLAY so every program started
 * later inherits it. Programs run as forked or spawned children under deadlines: their output is
 * captured whole, or read line by line, with standard error going to a file. Mailbox lets test
 * threads wait for reports put by other threads. fail and check count failures for failures() to
 * read at the end. The remaining helpers read logs, journals and relay replies, and search X
 * windows and their shapes.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace e2e {

namespace {

// Atomic so fail may count from any thread; the mutex below only keeps concurrent FAIL lines from
// interleaving.
std::atomic<int> g_failures { 0 };
std::mutex g_print_mutex;

// How long start_xvfb waits for Xvfb to write its display number before giving up.
constexpr auto k_xvfb_start_limit = 10s;

}

namespace {

// Starts Xvfb on a free display number; its name (":N") once it accepts connections, else the reason.
std::optional<std::string> start_xvfb(pid_t& pid, std::string& why)
{
    // The write end is handed to Xvfb as -displayfd; the parent reads the chosen number from the
    // read end.
    int fds[2];
    if (pipe(fds) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    pid_t child = fork();
    if (child == 0) {
        // The server goes with us, even when we are killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        // Xvfb complains about every display number it finds taken on the way to a free one.
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        // -noreset: by default the server starts over each time its last client leaves, refusing
        // connections meanwhile and dropping a keyboard layout set by a client that has just left.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        // Reached only when execlp fails; _exit skips the atexit handlers and stream buffers
        // copied from the parent by fork.
        _exit(127);
    }
    // Closed in the parent before reading, so that if Xvfb exits early the read sees end of file
    // instead of waiting on a writer the parent itself holds.
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        why = std::string("cannot start Xvfb: ") + std::strerror(errno);
        return std::nullopt;
    }
    pid = child;

    // Xvfb writes the display number it chose once it accepts connections.
    std::string number;
    pollfd p { fds[0], POLLIN, 0 };
    auto end = std::chrono::steady_clock::now() + k_xvfb_start_limit;
    // Ends on a newline, on end of file or a read error, or at the limit; poll wakes every 100 ms
    // so the deadline is checked even when nothing arrives. For example, reading "99\n" gives
    // ":99".
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        if (poll(&p, 1, 100) > 0) {
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, std::size_t(n));
        }
    }
    close(fds[0]);
    // pid is already set here, so XServer's destructor still ends the server; Display exits
    // instead, and PR_SET_PDEATHSIG takes the server with it.
    if (number.find('\n') == std::string::npos) {
        why = "Xvfb did not start (is the xvfb package installed?)";
        return std::nullopt;
    }
    number.erase(number.find('\n'));
    return ":" + number;
}

// Signals, then reaps; pid becomes -1, so a second call, as after XServer::kill, does nothing.
void stop_xvfb(pid_t& pid, int sig)
{
    if (pid <= 0)
        return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

}

Display::Display()
{
    // A display already set in the environment is used as it is, with no server or window manager
    // started.
    char const* current = std::getenv("DISPLAY");
    if (current && *current)
        return;

    std::string why;
    auto name = start_xvfb(m_xvfb, why);
    if (!name) {
        std::cerr << "e2e: " << why << std::endl;
        // _Exit ends the process at once with status 2, running no destructors or atexit handlers.
        std::_Exit(2);
    }
    // Set in this process's own environment, so base_env, start_window_manager and every forked
    // child pick it up.
    setenv("DISPLAY", name->c_str(), 1);
    std::cerr << "e2e: started Xvfb on " << *name << std::endl;
    if (char const* wm = std::getenv("LUMENFOLD_E2E_WM"); wm && *wm) {
        m_wm = start_window_manager("/dev/null");
        if (!m_wm)
            std::_Exit(2);
    }
}

Display::~Display()
{
    // The window manager is ended first, while the display it runs on still exists.
    m_wm.reset();
    stop_xvfb(m_xvfb, SIGTERM);
}

XServer::XServer()
{
    std::string why;
    // On failure m_name is left untouched and only the reason is printed; the caller decides what
    // a missing server means.
    if (auto name = start_xvfb(m_pid, why))
        m_name = *name;
    else
        std::cerr << "e2e: " << why << std::endl;
}

XServer::~XServer() { stop_xvfb(m_pid, SIGTERM); }

void XServer::kill() { stop_xvfb(m_pid, SIGKILL); }

// A watchdog for the whole test program: after the limit the detached thread prints and ends the
// process with status 3, whatever is running. Nothing cancels it, so the program must end before
// the limit.
void start_deadline(std::chrono::seconds limit, std::string what)
{
    std::thread([limit, what = std::move(what)] {
        std::this_thread::sleep_for(limit);
        std::cerr << "FAIL: " << what << " did not finish within " << limit.count() << " s" << std::endl;
        std::_Exit(3);
    }).detach();
}

void fail(std::string const& what)
{
    ++g_failures;
    std::lock_guard lock(g_print_mutex);
    std::cerr << "FAIL: " << what << std::endl;
}

bool check(bool ok, std::string const& what)
{
    if (!ok)
        fail(what);
    return ok;
}

int failures() { return g_failures.load(); }

// Reports are kept per "window/name" key in arrival order, so a repeated report stays reachable by
// its index; waiters are notified after the lock is released.
void Mailbox::put(std::string const& window, std::string const& name, json value)
{
    {
        std::lock_guard lock(m_mutex);
        m_reports[window + "/" + name].push_back(std::move(value));
    }
    m_cv.notify_all();
}

std::optional<json> Mailbox::wait(std::string const& window, std::string const& name, std::chrono::milliseconds limit, std::size_t index)
{
    std::unique_lock lock(m_mutex);
    auto key = window + "/" + name;
    // index 0 waits for the first report of that key, 1 for the second, and so on. operator[]
    // creates an empty list for a key not seen yet; the report is returned as a copy taken under
    // the lock.
    if (!m_cv.wait_for(lock, limit, [&] { return m_reports[key].size() > index; }))
        return std::nullopt;
    return m_reports[key][index];
}

std::size_t Mailbox::count(std::string const& window, std::string const& name) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_reports.find(window + "/" + name);
    // find rather than operator[], since count is const and must not add keys.
    return it == m_reports.end() ? 0 : it->second.size();
}

int run_program(std::vector<std::string> const& argv, std::chrono::milliseconds limit) { return run_program_to(argv, {}, limit); }

// In a forked child: becomes the program, or ends with 127 when it cannot be started.
[[noreturn]] static void exec_or_exit(std::vector<std::string> const& argv)
{
    // execvp takes char* const[] but does not change the strings, so casting away const here is
    // allowed.
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

int run_program_to(std::vector<std::string> const& argv, std::filesystem::path const& out, std::chrono::milliseconds limit)
{
    pid_t child = fork();
    if (child == 0) {
        if (!out.empty()) {
            // Opened in the child, leaving the parent's descriptors alone; status 126 separates an
            // output file that cannot be opened from 127, a program that cannot be started.
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0)
                _exit(126);
            dup2(fd, STDOUT_FILENO);
        }
        exec_or_exit(argv);
    }
    if (child < 0)
        return -1;
    // Polls every 10 ms. A child that outlasts the limit is killed and reaped, and -1 is returned,
    // the same value as for a failed fork or a child ended by a signal.
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() >= end) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t logged(std::filesystem::path const& log, std::string const& event)
{
    // Each line is read as "ms level name …"; a line counts only when its third word equals event
    // exactly, so "12 info started x" counts once for "started".
    std::istringstream lines(read_text(log));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string ms, level, name;
        words >> ms >> level >> name;
        n += name == event;
    }
    return n;
}

std::string relay_get(std::string const& base, std::string const& path, std::string const& token)
{
    int const port = std::stoi(base.substr(base.rfind(':') + 1));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Connection: close makes the server end its reply by closing, which is what ends the read
        // loop below.
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
            char buffer[65536];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                reply.append(buffer, std::size_t(n));
        }
    }
    if (fd >= 0)
        ::close(fd);
    // Only the body is returned: headers and status are dropped, and any failure gives an empty
    // string.
    auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

std::vector<json> read_journal(std::filesystem::path const& path)
{
    std::vector<json> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        out.push_back(json::parse(line, nullptr, false));
    return out;
}

Output capture(std::vector<std::string> const& argv, std::chrono::milliseconds limit)
{
    int fds[2];
    // Both ends are close-on-exec; dup2 makes a fresh stdout without that flag, so the program
    // keeps only its stdout.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        exec_or_exit(argv);
    }
    // The parent's write end must close so that the read sees end of file once the program, and
    // anything it started, closes stdout.
    close(fds[1]);
    Output out;
    if (child < 0) {
        close(fds[0]);
        return out;
    }
    auto end = std::chrono::steady_clock::now() + limit;
    pollfd p { fds[0], POLLIN, 0 };
    while (std::chrono::steady_clock::now() < end) {
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            out.text.append(buf, std::size_t(n));
        }
    }
    close(fds[0]);
    // The output has ended; the program may take a moment more to exit.
    int status = 0;
    // The limit is shared with the reading above; when it passes, the child is killed and the
    // status is left as Output starts it.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return out;
        }
        std::this_thread::sleep_for(5ms);
    }
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::vector<json> records_of(std::vector<json> const& journal, std::string const& kind)
{
    std::vector<json> out;
    for (auto const& r : journal)
        if (r.is_object() && r.value("kind", "") == kind)
            out.push_back(r);
    return out;
}

std::vector<json> records_of(std::filesystem::path const& journal, std::string const& kind)
{
    return records_of(read_journal(journal), kind);
}

// Each byte yields two lowercase hex digits, high nibble first (0xa7 gives "a7"), so the result is
// 2 × bytes characters long.
std::string random_hex(std::size_t bytes)
{
    std::random_device rd;
    std::string out;
    char const* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned v = rd() & 0xff;
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// The current environment minus HOME and every variable with one of these prefixes; a test adds
// its own values on top.
std::vector<std::string> base_env()
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.starts_with("LUMENFOLD_") || kv.starts_with("HOME=") || kv.starts_with("PROXY_") || kv.starts_with("TARVIK_"))
            continue;
        env.push_back(kv);
    }
    return env;
}

// The child gets /dev/null as stdin and a pipe as stdout for first_line; stderr goes to the file
// either directly or through a pipe that a thread copies into it. If a pipe cannot be made,
// nothing is started.
Child::Child(std::vector<std::string> argv, std::vector<std::string> env, std::filesystem::path stderr_file, StderrBy by)
    : m_stderr(std::move(stderr_file))
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    int err_pipe[2] = { -1, -1 };
    if (by == StderrBy::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& kv : env)
        envp.push_back(kv.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string err = m_stderr.string();
    if (by == StderrBy::Pipe)
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A write past the file size limit ends the program unless it says otherwise itself, as when a user
    // starts it, whatever the test's runner ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // posix_spawn does not search PATH, so args[0] must be a path to the program.
    if (posix_spawn(&m_pid, args[0], &actions, &attr, args.data(), envp.data()) != 0)
        m_pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_stdout = out[0];
    if (by == StderrBy::Pipe) {
        ::close(err_pipe[1]);
        if (m_pid <= 0) {
            ::close(err_pipe[0]);
            return;
        }
        // The copier stops on end of file or a failed write, or once the destructor sets
        // m_dropped; the 100 ms poll bounds how long the destructor's join waits when a grandchild
        // still holds the pipe open.
        m_copier = std::thread([this, from = err_pipe[0]] {
            int to = ::open(m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            char buf[4096];
            // Until every writer has closed it (the child's own children may hold it a while longer).
            while (!m_dropped) {
                pollfd p { from, POLLIN, 0 };
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                ssize_t n = ::read(from, buf, sizeof buf);
                if (n <= 0)
                    break;
                if (to >= 0 && ::write(to, buf, std::size_t(n)) != n)
                    break;
            }
            if (to >= 0)
                ::close(to);
            ::close(from);
        });
    }
}

Child::~Child()
{
    // m_status set means wait already reaped the child; otherwise it is killed and reaped here.
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_stdout >= 0)
        ::close(m_stdout);
    m_dropped = true;
    if (m_copier.joinable())
        m_copier.join();
}

void Child::signal(int sig) const { ::kill(m_pid, sig); }

// Reads stdout until the first newline and returns the line without it; text after the newline in
// the same read is discarded. nullopt on end of file, a read error or the limit.
std::optional<std::string> Child::first_line(std::chrono::milliseconds limit)
{
    std::string text;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto nl = text.find('\n'); nl != std::string::npos)
            return text.substr(0, nl);
        pollfd p { m_stdout, POLLIN, 0 };
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[256];
        ssize_t n = ::read(m_stdout, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, std::size_t(n));
    }
    return std::nullopt;
}

bool Child::set_up(std::chrono::milliseconds limit)
{
    auto summary = [&] { return err().find("[lumenfold] models live=") != std::string::npos; };
    // The loop also ends when the child exits, so a crash does not use up the whole limit; the
    // summary is then checked once more to tell the two apart.
    return started() && eventually([&] { return summary() || wait(std::chrono::milliseconds(0)); }, limit) && summary();
}

std::optional<int> Child::wait(std::chrono::milliseconds limit)
{
    eventually(
        [&] {
            int status = 0;
            // The exit code, or 128 plus the signal as shells report it: SIGKILL gives 137. Once
            // set, it is kept even though later waitpid calls fail.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status.has_value();
        },
        limit);
    return m_status;
}

std::unique_ptr<Child> start_window_manager(std::filesystem::path const& stderr_file)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // A running window manager makes xprop print a "window id" for this root property.
    auto managed = [] { return capture({ "xprop", "-root", "_NET_SUPPORTING_WM_CHECK" }).text.find("window id") != std::string::npos; };
    // A window manager that is up names its check window on the root; a loaded machine may take long.
    // One that ended before it did (it lost a race for the screen's selections, say) is started again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto wm = std::make_unique<Child>(std::vector<std::string> { "/usr/bin/openbox", "--sm-disable" }, env, stderr_file);
        if (!wm->started())
            break;
        // Waits until the manager either ends or names its check window; only one that is up and
        // still running is returned, otherwise another attempt is made, three in all.
        bool up = eventually([&] { return wm->wait(0ms) || managed(); }, 90s);
        if (up && !wm->wait(0ms))
            return wm;
    }
    std::cerr << "e2e: openbox did not come up" << std::endl;
    return nullptr;
}

// Depth-first search from top by window name: the first exact match, or 0 when there is none.
unsigned long find_window(::Display* dpy, unsigned long top, char const* title)
{
    char* name = nullptr;
    if (XFetchName(dpy, top, &name) && name) {
        bool const match = std::strcmp(name, title) == 0;
        XFree(name);
        if (match)
            return top;
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    unsigned long found = 0;
    if (XQueryTree(dpy, top, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i)
            found = find_window(dpy, children[i], title);
        if (children)
            XFree(children);
    }
    return found;
}

ShapeBox shape_box(::Display* dpy, unsigned long window, int kind)
{
    int count = 0, ordering = 0;
    // The box bounding all shape rectangles: (0,0,10,10) and (20,5,5,10) give x1 25, y1 15, so
    // {0,0,25,15}. With no rectangles the box stays default.
    XRectangle* rects = XShapeGetRectangles(dpy, window, kind, &count, &ordering);
    ShapeBox box;
    if (count > 0) {
        int x0 = rects[0].x, y0 = rects[0].y, x1 = x0 + rects[0].width, y1 = y0 + rects[0].height;
        for (int i = 1; i < count; ++i) {
            x0 = std::min(x0, int(rects[i].x));
            y0 = std::min(y0, int(rects[i].y));
            x1 = std::max(x1, rects[i].x + int(rects[i].width));
            y1 = std::max(y1, rects[i].y + int(rects[i].height));
        }
        box = { x0, y0, x1 - x0, y1 - y0 };
    }
    if (rects)
        XFree(rects);
    return box;
}

}
