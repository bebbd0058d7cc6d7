// Gathering a code folder for a legend import: 200 source files of 10,000 bytes (2 MB in all) in a few
// sub-folders, with a skipped dependency folder beside them. Reports the time of one walk and its peak
// memory as a multiple of the text gathered (goal: under 50 ms and under 3 times the text).
#include "legends/legend.hpp"
#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path root;

    Fixture()
    {
        std::string pattern = (fs::temp_directory_path() / "lumenfold-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        std::string line = "def handler(request):  # parses the order, checks stock and books the payment\n";
        std::string text;
        while (text.size() + line.size() <= 10'000)
            text += line;
        text.resize(10'000, '\n');
        for (int i = 0; i < 200; ++i) {
            fs::path dir = root / ("pkg" + std::to_string(i % 8)) / "src";
            fs::create_directories(dir);
            std::ofstream(dir / ("mod" + std::to_string(i) + ".py"), std::ios::binary) << text;
        }
        fs::create_directories(root / "node_modules" / "dep");
        std::ofstream(root / "node_modules" / "dep" / "index.js") << "module.exports = {};\n";
    }
    ~Fixture()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Resident set size and its high-water mark, in bytes, from /proc/self/status.
std::size_t status_kib(char const* key)
{
    std::ifstream in("/proc/self/status");
    std::string name;
    while (in >> name) {
        if (name == key) {
            std::size_t kib = 0;
            in >> kib;
            return kib * 1024;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return 0;
}

// Resets the high-water mark to the current size (Linux: write 5 to clear_refs).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_GatherFolder(benchmark::State& state)
{
    static Fixture const fixture;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    double worst_ratio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak();
        std::size_t before = status_kib("VmRSS:");
        state.ResumeTiming();

        std::vector<legend::ImportedFile> gathered;
        std::uint64_t total = 0;
        legend::collect_into(fixture.root, fixture.root, gathered, total);
        benchmark::DoNotOptimize(gathered.data());

        state.PauseTiming();
        std::size_t peak = status_kib("VmHWM:");
        files = gathered.size();
        bytes = total;
        // A walk that missed files times less work than it claims.
        if (files != 200 || bytes != 200 * 10'000) {
            state.SkipWithError(("the walk gathered " + std::to_string(files) + " files of 200, " + std::to_string(bytes) + " bytes").c_str());
            break;
        }
        if (total > 0 && peak > before)
            worst_ratio = std::max(worst_ratio, double(peak - before) / double(total));
        gathered.clear();
        gathered.shrink_to_fit();
        state.ResumeTiming();
    }
    state.counters["files"] = double(files);
    state.counters["bytes"] = double(bytes);
    state.counters["peak_over_text"] = worst_ratio;
}
BENCHMARK(BM_GatherFolder)->Unit(benchmark::kMillisecond)->Iterations(bench_support::count(20));

}
