// The main of the benchmarks: the platform fakes stand in for the desktop, as in the tests. A benchmark
// that reported an error makes the run end with status 1, so that a script or a test running the
// benchmarks notices it.
#include "platform/platform.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Hands everything to the reporter the flags chose and keeps the names of the runs that failed.
class FailureWatch final : public ::benchmark::BenchmarkReporter {
public:
    explicit FailureWatch(::benchmark::BenchmarkReporter* shown)
        : m_shown(shown)
    {
    }
    bool ReportContext(Context const& context) override { return m_shown->ReportContext(context); }
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs) {
            if (run.error_occurred)
                failed.push_back(run.benchmark_name() + ": " + run.error_message);
        }
        m_shown->ReportRuns(runs);
    }
    void Finalize() override { m_shown->Finalize(); }

    std::vector<std::string> failed;

private:
    ::benchmark::BenchmarkReporter* m_shown;
};

}

int main(int argc, char** argv)
{
    platform::install(platform::make_fake_services());
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The library keeps the reporter it makes for the flags.
    FailureWatch watch(::benchmark::CreateDefaultDisplayReporter());
    ::benchmark::RunSpecifiedBenchmarks(&watch);
    ::benchmark::Shutdown();
    for (auto const& f : watch.failed)
        std::fprintf(stderr, "[bench] failed: %s\n", f.c_str());
    return watch.failed.empty() ? 0 : 1;
}
