// One screen read of the problem pin and the wisp, end to end, on the X display in DISPLAY: the capture
// helper started as a child, the picture it prints read, and the application's work on it until the
// text that is sent. CPU time of both processes per read ("cpu_ms"), and the size sent ("sent_kb").
// "full": the whole screen encoded, then decoded and shrunk in the application (the way it was);
// "fit": the helper asked for the sent size. The screen is painted like a page of text first. A read
// that fails (no display, the helper ends in error or prints nothing) ends the run with an error, and
// the program with status 1.
#include "answer/screen.hpp"
#include "platform/picture.hpp"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The connection stays open while the screen is read: an X server may reset (and clear the screen)
// when its last client leaves.
Display* paint_screen()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    Window root = DefaultRootWindow(display);
    int const width = DisplayWidth(display, DefaultScreen(display));
    int const height = DisplayHeight(display, DefaultScreen(display));
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, 0xf4f4f2);
    XFillRectangle(display, root, gc, 0, 0, unsigned(width), unsigned(height));
    XSetForeground(display, gc, 0x252830);
    XFillRectangle(display, root, gc, 0, 0, 300, unsigned(height));
    std::mt19937 random(42);
    // Lines of glyph-sized strokes, and a noisy picture tile.
    for (int y = 80; y < height - 30; y += 24) {
        for (int x = 340 + int(random() % 60); x < width - 400 + int(random() % 300); x += 9 + int(random() % 4)) {
            XSetForeground(display, gc, (random() % 5) ? 0x202228 : 0x2050c0);
            XFillRectangle(display, root, gc, x, y + int(random() % 3), 6, 12 + unsigned(random() % 5));
        }
    }
    for (int y = height / 2; y < height - 40; y += 2) {
        for (int x = width / 2; x < width - 40; x += 2) {
            XSetForeground(display, gc, (unsigned long)(random() & 0xffffff));
            XFillRectangle(display, root, gc, x, y, 2, 2);
        }
    }
    XFreeGC(display, gc);
    XSync(display, False);
    return display;
}

// The helper's line, or why it failed.
struct HelperRun {
    std::string text;
    std::string failure;
};

HelperRun run_helper(std::vector<std::string> args)
{
    int out[2];
    if (::pipe(out) != 0)
        return { {}, "no pipe for the capture helper" };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    args.insert(args.begin(), HELPER_EXE);
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int const rc = posix_spawn(&pid, HELPER_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[1 << 16];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    if (rc == 0)
        ::waitpid(pid, &status, 0);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (rc != 0)
        return { {}, std::string("the capture helper did not start: ") + std::strerror(rc) };
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string how = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status));
        return { {}, "the capture helper failed (" + how + "; its standard error above says why)" };
    }
    if (text.empty())
        return { {}, "the capture helper printed no picture" };
    return { std::move(text), {} };
}

double cpu_seconds()
{
    double total = 0;
    for (int who : { RUSAGE_SELF, RUSAGE_CHILDREN }) {
        rusage u {};
        ::getrusage(who, &u);
        total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

void screen_read(benchmark::State& state, bool fit)
{
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs an X display in DISPLAY");
        return;
    }
    Display* painted = paint_screen();
    if (!painted) {
        state.SkipWithError("cannot open the X display in DISPLAY: start an X server (Xvfb) there first");
        return;
    }
    char folder[] = "/tmp/lf-read-bench-XXXXXX";
    if (!::mkdtemp(folder)) {
        XCloseDisplay(painted);
        state.SkipWithError("no temporary folder");
        return;
    }
    std::size_t sent = 0;
    std::string failure;
    double const cpu_before = cpu_seconds();
    int n = 0;
    for (auto _ : state) {
        std::string path = std::string(folder) + "/shot" + std::to_string(n++) + ".png";
        std::vector<std::string> args { "shot", path, "100,100,440,432" };
        if (fit)
            args.push_back("fit:" + std::to_string(llm::k_pin_max_side));
        auto run = run_helper(args);
        ::unlink(path.c_str());
        // A failed read has no time worth reporting: the run ends at once with the error.
        if (!run.failure.empty()) {
            failure = std::move(run.failure);
            state.SkipWithError(failure.c_str());
            break;
        }
        auto side = platform::png_longer_side(run.text);
        if (!side) {
            failure = "the capture helper printed something other than a base64 PNG";
            state.SkipWithError(failure.c_str());
            break;
        }
        std::string small;
        if (*side <= llm::k_pin_max_side) {
            small = std::move(run.text);
        } else {
            auto shrunk = platform::shrink_png(run.text, llm::k_pin_max_side);
            if (!shrunk) {
                failure = "the shrink failed: " + shrunk.error().message;
                state.SkipWithError(failure.c_str());
                break;
            }
            small = shrunk->value_or(std::move(run.text));
        }
        sent = small.size();
        benchmark::DoNotOptimize(small);
    }
    ::rmdir(folder);
    XCloseDisplay(painted);
    if (!failure.empty())
        return;
    state.counters["cpu_ms"] = (cpu_seconds() - cpu_before) * 1000.0 / double(state.iterations());
    state.counters["sent_kb"] = double(sent) / 1024.0;
}

void BM_ScreenReadFull(benchmark::State& state) { screen_read(state, false); }
void BM_ScreenReadFit(benchmark::State& state) { screen_read(state, true); }
BENCHMARK(BM_ScreenReadFull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ScreenReadFit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}

// The main is the benchmarks' shared one, which ends with status 1 when a run reported an error.
