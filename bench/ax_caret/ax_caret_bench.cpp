// The caret lookup against a real AT-SPI editor (the end-to-end tests' GTK editor), from the call to
// the snapshot, while every core is kept busy by other processes: median, 99th percentile, the slowest
// and how many lookups overran the wisp's 350 ms. The first lookup (which pays the pause for a newly
// targeted application and the first contact with the buses) is left out, as the wisp's steady use of
// one editor is what matters. Run it from a release build: `lumenfold_ax_bench [rounds] [busy]`, with
// busy 0 to measure on a quiet machine. A lookup that finds no caret, or a desktop that cannot be set
// up, is a failed run: an error and status 1, no figures, and nothing it started or made is left.
#include "desktop.hpp"

#include "../bench_support.hpp"

#include "ax/lookup.hpp"
#include "platform/fake.hpp"
#include "platform/x11_services.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr double k_budget_ms = 350;

// One spinning process per core, at the same priority as everything else.
std::vector<pid_t> keep_cores_busy(unsigned count)
{
    std::vector<pid_t> busy;
    for (unsigned i = 0; i < count; ++i) {
        pid_t child = ::fork();
        if (child == 0) {
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (child > 0)
            busy.push_back(child);
    }
    return busy;
}

// The spinning processes, stopped however the run ends.
struct Busy {
    std::vector<pid_t> pids;
    ~Busy()
    {
        for (pid_t p : pids)
            ::kill(p, SIGKILL);
        for (pid_t p : pids)
            ::waitpid(p, nullptr, 0);
    }
};

int run(int rounds, unsigned busy_count)
{
    platform::install(platform::Fakes {}.services());
    ax_desktop::Desktop desktop(CARET_EDITOR_EXE, "jetbrains-pycharm");
    if (!desktop.type("def add(a, b):\n    return a + b\n")) {
        std::fprintf(stderr, "the editor did not take the text (is DISPLAY an X server with an accessibility bus?)\n");
        return 1;
    }
    auto accessibility = platform::make_atspi_accessibility();
    std::atomic<std::int32_t> last_pid { 0 };
    auto hooks = ax::default_hooks(&last_pid);
    (void)ax::caret_snapshot_inner(*accessibility, true, hooks);

    Busy busy { keep_cores_busy(busy_count) };
    for (bool with_text : { false, true }) {
        std::vector<double> ms;
        int ok = 0;
        for (int i = 0; i < rounds; ++i) {
            auto begun = std::chrono::steady_clock::now();
            auto s = ax::caret_snapshot_inner(*accessibility, with_text, hooks);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
            ok += s.ok;
        }
        // The time of a lookup that found nothing is not a lookup's time.
        if (ok != rounds) {
            std::fprintf(stderr, "caret lookup%s: %d of %d lookups found no caret\n", with_text ? " with text" : "", rounds - ok, rounds);
            return 1;
        }
        auto over = std::count_if(ms.begin(), ms.end(), [](double v) { return v > k_budget_ms; });
        std::printf("caret lookup%s, %u busy processes: %d rounds, %d with a caret, median %.2f ms, p99 %.2f ms, max %.2f ms, %ld over %.0f ms\n",
            with_text ? " with text" : "", busy_count, rounds, ok, bench_support::percentile(ms, 0.5), bench_support::percentile(ms, 0.99),
            *std::max_element(ms.begin(), ms.end()), long(over), k_budget_ms);
    }
    return 0;
}

}

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    unsigned busy_count = argc > 2 ? unsigned(std::atoi(argv[2])) : std::max(1u, std::thread::hardware_concurrency());
    // A desktop that cannot be set up is a failed run like any other, with what it had started stopped.
    try {
        return run(rounds, busy_count);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "the accessible desktop could not be set up: %s\n", e.what());
        return 1;
    }
}
