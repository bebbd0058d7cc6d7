// Pieces the benchmarks share: the quick run, a shell without windows or a loop, through which a
// benchmark watches what the back end emits, and the percentile of a sample.
#pragma once

#include "base/util.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench_support {

// LUMENFOLD_BENCH_QUICK=1: every benchmark runs briefly, which shows that it runs and reports no error
// but measures nothing. Read when the benchmarks register, before main.
inline bool quick()
{
    static bool const on = util::env_switch("LUMENFOLD_BENCH_QUICK");
    return on;
}

// A benchmark's own count of iterations or samples, or at most `few` in a quick run.
inline std::int64_t count(std::int64_t n, std::int64_t few = 3) { return quick() ? std::min(n, few) : n; }

// Runs posted work at once on the poster's thread and has no windows; a benchmark overrides
// emitted_impl to stamp the events it times.
class WindowlessShell : public shell::Shell {
public:
    shell::Result<int> run() override { return 0; }
    void exit(int) override { }
    shell::Result<shell::WindowPtr> build_window(shell::WindowConfig const&) override { return util::error("no windows"); }
    shell::WindowPtr window(std::string const&) const override { return nullptr; }
    std::vector<shell::WindowPtr> windows() const override { return {}; }
    std::optional<shell::Monitor> primary_monitor() const override { return std::nullopt; }
    shell::Result<> open_url(std::string const&) override { return {}; }

protected:
    bool post_impl(std::function<void()> fn) override
    {
        fn();
        return true;
    }
    void deliver_impl(std::string const&, std::string const&, std::string const&) override { }
    shell::Result<> grab_impl(shell::Shortcut const&) override { return {}; }
    shell::Result<> ungrab_impl(shell::Shortcut const&) override { return {}; }
    shell::Result<> set_zoom_impl(std::string const&, double) override { return {}; }
};

// The p-th percentile (0..1) by nearest rank; -1 for an empty sample.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    auto i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

}
