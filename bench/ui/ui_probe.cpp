// Measures what a desktop program costs on an X display: it starts the program, notes when its window
// first shows painted content, then for a fixed time counts the repaints of the screen (X Damage
// events on the root window, one per batch of drawing), the CPU time and the wake-ups (voluntary
// context switches; preemptions apart) of every process in the program's tree, and at the end their
// proportional (PSS) and private (USS) memory. A program whose window never shows painted content is
// a failed run: exit status 1, nothing measured. It can also save screenshots of the named window at
// chosen moments. One JSON object goes to stdout. Used by bench/ui_cost.sh; not part of the application.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <png.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    double seconds { 60 };
    double settle { 5 };
    double paint_timeout { 60 };
    std::string title;
    std::optional<unsigned> paint_colour;
    int paint_pixels { 2000 };
    std::string shots_dir;
    std::vector<double> shot_at;
    std::string label { "run" };
    std::vector<std::string> command;
};

[[noreturn]] void usage(char const* why)
{
    std::fprintf(stderr,
        "ui_probe: %s\n"
        "usage: ui_probe [--label L] [--seconds N] [--settle S] [--title T] [--paint-colour RRGGBB]\n"
        "                [--paint-pixels K] [--shots DIR --shot-at s1,s2,..] -- command [args]\n",
        why);
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options o;
    int i = 1;
    auto next = [&](char const* name) -> std::string {
        if (i + 1 >= argc)
            usage((std::string(name) + " needs a value").c_str());
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i)
                o.command.push_back(argv[i]);
            break;
        }
        if (a == "--seconds")
            o.seconds = std::stod(next("--seconds"));
        else if (a == "--settle")
            o.settle = std::stod(next("--settle"));
        else if (a == "--paint-timeout")
            o.paint_timeout = std::stod(next("--paint-timeout"));
        else if (a == "--title")
            o.title = next("--title");
        else if (a == "--paint-colour")
            o.paint_colour = unsigned(std::stoul(next("--paint-colour"), nullptr, 16));
        else if (a == "--paint-pixels")
            o.paint_pixels = std::stoi(next("--paint-pixels"));
        else if (a == "--shots")
            o.shots_dir = next("--shots");
        else if (a == "--shot-at") {
            std::stringstream ss(next("--shot-at"));
            for (std::string part; std::getline(ss, part, ',');)
                o.shot_at.push_back(std::stod(part));
        } else if (a == "--label")
            o.label = next("--label");
        else
            usage(("unknown option " + a).c_str());
    }
    if (o.command.empty())
        usage("no command");
    return o;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The process tree

std::string read_file(std::string const& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Sample {
    std::string name;
    double cpu_s { 0 };
    // Context switches per thread id: threads come and go, so only each thread's own growth counts. A
    // voluntary switch is a sleep ended (a wake-up of the program's own making); an involuntary one is a
    // preemption, which grows with the machine's load rather than with the program.
    std::map<int, unsigned long long> voluntary;
    std::map<int, unsigned long long> involuntary;
    // Each thread's name, so that a wake-up can be traced to the thread that made it.
    std::map<int, std::string> thread_names;
};

// Switches between two samples of one process: each thread's growth, a thread new since the first
// sample counted from zero.
unsigned long long switches_between(std::map<int, unsigned long long> const* before, std::map<int, unsigned long long> const& after)
{
    unsigned long long n = 0;
    for (auto const& [tid, count] : after) {
        unsigned long long start = 0;
        if (before) {
            if (auto it = before->find(tid); it != before->end())
                start = it->second;
        }
        if (count >= start)
            n += count - start;
    }
    return n;
}

// pid -> parent pid for every process now.
std::map<int, int> parents()
{
    std::map<int, int> out;
    DIR* dir = opendir("/proc");
    if (!dir)
        return out;
    while (dirent* e = readdir(dir)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        out[pid] = ppid;
    }
    closedir(dir);
    return out;
}

std::set<int> tree_of(int root)
{
    auto pp = parents();
    std::set<int> out { root };
    bool grew = true;
    while (grew) {
        grew = false;
        for (auto [pid, ppid] : pp) {
            if (out.count(ppid) && !out.count(pid)) {
                out.insert(pid);
                grew = true;
            }
        }
    }
    return out;
}

std::optional<Sample> sample(int pid)
{
    std::string base = "/proc/" + std::to_string(pid);
    std::string stat = read_file(base + "/stat");
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    Sample s;
    s.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;)
        fields.push_back(f);
    // Fields from the state on: utime and stime are the 12th and 13th (0-based 11, 12), then cutime and
    // cstime, the time of children already reaped (short-lived helpers the program ran and waited for).
    if (fields.size() < 15)
        return std::nullopt;
    double ticks = double(sysconf(_SC_CLK_TCK));
    s.cpu_s = (std::stod(fields[11]) + std::stod(fields[12]) + std::stod(fields[13]) + std::stod(fields[14])) / ticks;
    if (DIR* dir = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            int tid = std::atoi(e->d_name);
            std::string comm = read_file(base + "/task/" + e->d_name + "/comm");
            if (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            s.thread_names[tid] = comm;
            std::istringstream status(read_file(base + "/task/" + e->d_name + "/status"));
            for (std::string line; std::getline(status, line);) {
                auto value = [&] { return std::stoull(line.substr(line.find(':') + 1)); };
                if (line.starts_with("voluntary_ctxt_switches:"))
                    s.voluntary[tid] = value();
                else if (line.starts_with("nonvoluntary_ctxt_switches:"))
                    s.involuntary[tid] = value();
            }
        }
        closedir(dir);
    }
    return s;
}

// Proportional memory (shared pages split among their users) and private memory (pages no other
// process maps, what ending the process gives back), in kB; -1 when unreadable.
struct Memory {
    long pss_kb { -1 };
    long uss_kb { -1 };
};

Memory memory_of(int pid)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    Memory m;
    long private_kb = 0;
    bool any_private = false;
    for (std::string line; std::getline(in, line);) {
        auto kb = [&] { return std::stol(line.substr(line.find(':') + 1)); };
        if (line.starts_with("Pss:"))
            m.pss_kb = kb();
        else if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
            private_kb += kb();
            any_private = true;
        }
    }
    if (any_private)
        m.uss_kb = private_kb;
    return m;
}

// Ends the program: politely, then for certain.
void end_program(pid_t child, std::set<int> const& tree)
{
    kill(child, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(child, nullptr, WNOHANG) == child)
            return;
        usleep(50000);
    }
    for (int pid : tree)
        kill(pid, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// X

Window find_named(Display* d, Window w, std::string const& title)
{
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool match = title == name;
        XFree(name);
        if (match)
            return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i)
        found = find_named(d, children[i], title);
    if (children)
        XFree(children);
    return found;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The window's pixels as the screen shows them (read from the root, so what lies below shows too).
XImage* grab(Display* d, Window w, int& width, int& height)
{
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable)
        return nullptr;
    Window child;
    int x = 0, y = 0;
    Window root = DefaultRootWindow(d);
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    width = std::min(x + attrs.width, sw) - x0;
    height = std::min(y + attrs.height, sh) - y0;
    if (width <= 0 || height <= 0)
        return nullptr;
    return XGetImage(d, root, x0, y0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
}

int colour_count(XImage* img, int width, int height, unsigned rgb)
{
    int count = 0;
    int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            int pr = int((p >> 16) & 0xff), pg = int((p >> 8) & 0xff), pb = int(p & 0xff);
            if (std::abs(pr - r) <= 3 && std::abs(pg - g) <= 3 && std::abs(pb - b) <= 3)
                ++count;
        }
    }
    return count;
}

bool save_png(XImage* img, int width, int height, std::string const& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<unsigned char> row(std::size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            row[std::size_t(x) * 3] = (p >> 16) & 0xff;
            row[std::size_t(x) * 3 + 1] = (p >> 8) & 0xff;
            row[std::size_t(x) * 3 + 2] = p & 0xff;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}

std::string json_text(std::string const& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out + "\"";
}

}

int main(int argc, char** argv)
{
    Options o = parse(argc, argv);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "ui_probe: cannot open the display (DISPLAY=%s)\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(d, &damage_event, &damage_error)) {
        std::fprintf(stderr, "ui_probe: the X server has no Damage extension\n");
        return 1;
    }
    Window root = DefaultRootWindow(d);
    Damage damage = XDamageCreate(d, root, XDamageReportNonEmpty);
    XSync(d, False);

    auto exec_at = Clock::now();
    pid_t child = fork();
    if (child < 0) {
        std::perror("ui_probe: fork");
        return 1;
    }
    if (child == 0) {
        std::vector<char*> args;
        for (auto& a : o.command)
            args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror("ui_probe: exec");
        _exit(127);
    }

    // Waits up to `timeout` seconds for X events; returns the number of damage events handled.
    auto pump = [&](double timeout, auto on_damage) {
        int fd = ConnectionNumber(d);
        auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
        long n = 0;
        while (true) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == damage_event + XDamageNotify) {
                    // Re-arm: the next drawing anywhere reports once more.
                    XDamageSubtract(d, damage, 0, 0);
                    ++n;
                    on_damage();
                }
            }
            double left = std::chrono::duration<double>(until - Clock::now()).count();
            if (left <= 0)
                break;
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval tv { long(left), long((left - long(left)) * 1e6) };
            select(fd + 1, &set, nullptr, nullptr, &tv);
        }
        return n;
    };

    // First paint: the named window shows enough pixels of the expected colour (or, without a colour,
    // its first damage).
    Window target = 0;
    std::optional<double> first_paint;
    auto check_paint = [&] {
        if (first_paint)
            return;
        if (!target && !o.title.empty())
            target = find_named(d, root, o.title);
        if (!target)
            return;
        if (!o.paint_colour) {
            first_paint = since(exec_at);
            return;
        }
        int w = 0, h = 0;
        XImage* img = grab(d, target, w, h);
        if (!img)
            return;
        if (colour_count(img, w, h, *o.paint_colour) >= o.paint_pixels)
            first_paint = since(exec_at);
        XDestroyImage(img);
    };
    bool exited = false;
    while (!first_paint && !exited && since(exec_at) < o.paint_timeout) {
        pump(0.05, check_paint);
        check_paint();
        exited = waitpid(child, nullptr, WNOHANG) == child;
    }
    // Without a first paint the minute that follows would measure start-up, not an idle program.
    if (!first_paint) {
        std::fprintf(stderr, "ui_probe: %s: %s\n", o.label.c_str(),
            exited ? "the program ended before its window showed painted content"
                   : ("no painted window within " + std::to_string(int(o.paint_timeout)) + " s").c_str());
        if (!exited)
            end_program(child, tree_of(child));
        XDamageDestroy(d, damage);
        XCloseDisplay(d);
        return 1;
    }
    double cpu_before_paint = 0;
    for (int pid : tree_of(child))
        if (auto s = sample(pid))
            cpu_before_paint += s->cpu_s;

    pump(o.settle, [] { });

    auto take = [&] {
        std::map<int, Sample> out;
        for (int pid : tree_of(child))
            if (auto s = sample(pid))
                out[pid] = *s;
        return out;
    };
    auto before = take();
    auto start = Clock::now();
    long damages = 0;
    std::size_t next_shot = 0;
    while (since(start) < o.seconds) {
        double until_end = o.seconds - since(start);
        double step = std::min(0.1, until_end);
        damages += pump(step, [] { });
        while (next_shot < o.shot_at.size() && since(start) >= o.shot_at[next_shot]) {
            if (!o.shots_dir.empty() && target) {
                int w = 0, h = 0;
                if (XImage* img = grab(d, target, w, h)) {
                    char name[64];
                    std::snprintf(name, sizeof name, "/%s-%05.1fs.png", o.label.c_str(), o.shot_at[next_shot]);
                    save_png(img, w, h, o.shots_dir + name);
                    XDestroyImage(img);
                }
            }
            ++next_shot;
        }
    }
    double elapsed = since(start);
    // A program that ended while it was measured was not measured running.
    if (waitpid(child, nullptr, WNOHANG) == child) {
        std::fprintf(stderr, "ui_probe: %s: the program ended during the measurement\n", o.label.c_str());
        XDamageDestroy(d, damage);
        XCloseDisplay(d);
        return 1;
    }
    auto after = take();
    std::map<int, Memory> memory;
    for (auto const& [pid, s] : after)
        memory[pid] = memory_of(pid);

    // The report.
    std::string out = "{\"label\":" + json_text(o.label);
    out += ",\"first_paint_s\":" + std::to_string(*first_paint);
    out += ",\"cpu_before_paint_s\":" + std::to_string(cpu_before_paint);
    out += ",\"seconds\":" + std::to_string(elapsed);
    out += ",\"damage_per_s\":" + std::to_string(damages / elapsed);
    out += ",\"processes\":[";
    bool first = true;
    for (auto const& [pid, s] : after) {
        auto b = before.find(pid);
        double cpu = s.cpu_s - (b == before.end() ? 0 : b->second.cpu_s);
        double wake = double(switches_between(b == before.end() ? nullptr : &b->second.voluntary, s.voluntary)) / elapsed;
        double preempt = double(switches_between(b == before.end() ? nullptr : &b->second.involuntary, s.involuntary)) / elapsed;
        std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        for (auto& c : cmdline)
            if (c == '\0')
                c = ' ';
        if (!first)
            out += ",";
        first = false;
        out += "{\"pid\":" + std::to_string(pid) + ",\"name\":" + json_text(s.name) + ",\"cmd\":" + json_text(cmdline.substr(0, 160))
            + ",\"cpu_s\":" + std::to_string(cpu) + ",\"wakeups_per_s\":" + std::to_string(wake)
            + ",\"preemptions_per_s\":" + std::to_string(preempt) + ",\"pss_kb\":" + std::to_string(memory[pid].pss_kb)
            + ",\"uss_kb\":" + std::to_string(memory[pid].uss_kb) + ",\"threads\":[";
        // Per thread: its name, its own wake-ups and preemptions, a thread new since the first sample
        // counted from zero.
        auto growth = [&, &sample = s](std::map<int, unsigned long long> Sample::*field, int tid) {
            auto const& now = sample.*field;
            auto at = now.find(tid);
            unsigned long long count = at == now.end() ? 0 : at->second;
            unsigned long long start = 0;
            if (b != before.end()) {
                if (auto it = (b->second.*field).find(tid); it != (b->second.*field).end())
                    start = it->second;
            }
            return double(count >= start ? count - start : 0) / elapsed;
        };
        bool first_thread = true;
        for (auto const& [tid, count] : s.voluntary) {
            (void)count;
            if (!first_thread)
                out += ",";
            first_thread = false;
            auto name = s.thread_names.find(tid);
            out += "{\"tid\":" + std::to_string(tid) + ",\"name\":" + json_text(name == s.thread_names.end() ? "" : name->second)
                + ",\"wakeups_per_s\":" + std::to_string(growth(&Sample::voluntary, tid))
                + ",\"preemptions_per_s\":" + std::to_string(growth(&Sample::involuntary, tid)) + "}";
        }
        out += "]}";
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);

    end_program(child, tree_of(child));
    XDamageDestroy(d, damage);
    XCloseDisplay(d);
    return 0;
}
