// The caret lookup against a real AT-SPI editor: from the call to the snapshot, many times over, with
// the median and the 99th percentile printed. The first lookup (which pays the pause for a newly
// targeted application) is left out, as the wisp's steady use of one editor is what matters.
#include "desktop.hpp"

#include "../bench_support.hpp"

#include "ax/lookup.hpp"
#include "platform/fake.hpp"
#include "platform/x11_services.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    platform::install(platform::Fakes {}.services());
    ax_desktop::Desktop desktop(CARET_EDITOR_EXE, "jetbrains-pycharm");
    if (!desktop.type("def add(a, b):\n    return a + b\n"))
        return 1;
    auto accessibility = platform::make_atspi_accessibility();
    auto hooks = ax::default_hooks();
    (void)ax::caret_snapshot_inner(*accessibility, false, hooks);

    for (bool with_text : { false, true }) {
        std::vector<double> ms;
        int ok = 0;
        for (int i = 0; i < rounds; ++i) {
            auto begun = std::chrono::steady_clock::now();
            auto s = ax::caret_snapshot_inner(*accessibility, with_text, hooks);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
            ok += s.ok;
        }
        std::printf("caret lookup%s: %d rounds, %d with a caret, median %.2f ms, p99 %.2f ms\n", with_text ? " with text" : "", rounds, ok,
            bench_support::percentile(ms, 0.5), bench_support::percentile(ms, 0.99));
    }
    return 0;
}
