// The main of the benchmarks: the platform fakes stand in for the desktop, as in the tests.
#include "platform/platform.hpp"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    platform::install(platform::make_fake_services());
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
