// Support for the end-to-end checks of the GTK shell: an X display (the session's, or a private Xvfb
// when DISPLAY is unset), a hard deadline that ends a stuck run, failure bookkeeping, a mailbox for
// what the pages report, and running a child program with an argument vector and a time limit.
#pragma once

#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct _XDisplay;

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

class Child;

// Uses $DISPLAY when set; otherwise starts Xvfb on a free display number and stops it at the end.
// With LUMENFOLD_E2E_WM set, a window manager (openbox) runs on the private display too, once Xvfb is
// up, and the checks run under it.
class Display {
public:
    Display();
    ~Display();
    Display(Display const&) = delete;
    Display& operator=(Display const&) = delete;

private:
    pid_t m_xvfb { -1 };
    std::unique_ptr<Child> m_wm;
};

// A private Xvfb for one run, which the test may take away while the run goes on (a lost display).
class XServer {
public:
    XServer();
    ~XServer();
    XServer(XServer const&) = delete;
    XServer& operator=(XServer const&) = delete;

    bool started() const { return !m_name.empty(); }
    // ":N", for DISPLAY.
    std::string const& name() const { return m_name; }
    // Ends the server at once, as a crash or a logout would, and waits until it has gone.
    void kill();

private:
    pid_t m_pid { -1 };
    std::string m_name;
};

// Ends the process with status 3 when the run takes longer than the limit, so CI never hangs.
void start_deadline(std::chrono::seconds limit, std::string what);

// Records a failed check and says what was expected.
void fail(std::string const& what);
bool check(bool ok, std::string const& what);
int failures();

// Pages report through the test command "e2e_report" {name, value}; the driver waits for them.
class Mailbox {
public:
    void put(std::string const& window, std::string const& name, json value);
    // The n-th report (0-based) of that name from that window, waiting up to the limit.
    std::optional<json> wait(std::string const& window, std::string const& name, std::chrono::milliseconds limit, std::size_t index = 0);
    std::size_t count(std::string const& window, std::string const& name) const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, std::vector<json>> m_reports; // "window/name" -> values
};

// Runs a program (looked up on PATH) with these arguments; its exit status, or -1 when it could not
// start or had to be killed after the limit.
int run_program(std::vector<std::string> const& argv, std::chrono::milliseconds limit = 10s);
// The same, with the program's standard output written to a file.
int run_program_to(std::vector<std::string> const& argv, std::filesystem::path const& out, std::chrono::milliseconds limit = 10s);

// A program's standard output and exit status (-1 when it could not start or had to be killed).
struct Output {
    int status { -1 };
    std::string text;
};
// Runs a program (looked up on PATH) and collects its standard output, for at most the limit.
Output capture(std::vector<std::string> const& argv, std::chrono::milliseconds limit = 10s);

// A whole file as bytes; empty when it cannot be read.
std::string read_text(std::filesystem::path const& path);
// How many lines of the health log ("<ms> <level> <event> <fields>") name this event.
std::size_t logged(std::filesystem::path const& log, std::string const& event);
// The body of a GET from the relay stand-in's inspection paths on 127.0.0.1; empty when it did not answer.
std::string relay_get(std::string const& base, std::string const& path, std::string const& token);
// A journal file, one parsed JSON value per line (a discarded value for a line that is not JSON).
std::vector<json> read_journal(std::filesystem::path const& path);
// The records of one kind, in order.
std::vector<json> records_of(std::vector<json> const& journal, std::string const& kind);
std::vector<json> records_of(std::filesystem::path const& journal, std::string const& kind);
// Random lower-case hex text of this many bytes.
std::string random_hex(std::size_t bytes);
// This process's environment without the application's own keys and HOME, which each run sets itself.
std::vector<std::string> base_env();

// A fresh private folder (mode 0700) removed when the object goes: the one every test uses.
using TempDir = test_support::TempDir;

// Where a child's stderr goes: straight into its file, or through a pipe that this process copies into
// the file (for a child whose own writes to files are refused, by a file size limit say).
enum class StderrBy { File, Pipe };

// A child process with an argument vector and its own environment; stderr goes to a file, stdout to
// a pipe the test may read. It starts with SIGXFSZ at its default action. Killed when it is dropped
// still running.
class Child {
public:
    Child(std::vector<std::string> argv, std::vector<std::string> env, std::filesystem::path stderr_file, StderrBy by = StderrBy::File);
    ~Child();
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    std::string err() const { return read_text(m_stderr); }
    void signal(int sig) const;

    // The first line on stdout, waiting up to the limit.
    std::optional<std::string> first_line(std::chrono::milliseconds limit);
    // The exit status (128 + signal for a signal), or nullopt when it has not ended within the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // Whether a run of lumenfold has printed the summary that ends its set-up, waiting up to the limit;
    // false at once when it ends first.
    bool set_up(std::chrono::milliseconds limit);

private:
    std::filesystem::path m_stderr;
    pid_t m_pid { -1 };
    int m_stdout { -1 };
    std::optional<int> m_status;
    // The copy of a piped stderr, until the pipe closes or the Child goes.
    std::atomic<bool> m_dropped { false };
    std::thread m_copier;
};

// A window manager (openbox) on the display in DISPLAY, for runs that check what changes under one; it
// is up once it names itself on the root window. Null when it cannot be started; killed when dropped.
std::unique_ptr<Child> start_window_manager(std::filesystem::path const& stderr_file);

using test_support::eventually;


// The bounding box of one of an X window's shapes (ShapeBounding, ShapeInput) in window pixels; empty
// when the shape has no rectangles.
struct ShapeBox {
    int x { 0 }, y { 0 }, width { 0 }, height { 0 };
};
ShapeBox shape_box(::_XDisplay* dpy, unsigned long window, int kind);

// The first window titled so at or below `top` (a window manager's frame holds its client); 0 when
// there is none.
unsigned long find_window(::_XDisplay* dpy, unsigned long top, char const* title);

}
