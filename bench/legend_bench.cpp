// Gathering a code folder for a legend import: 200 source files of 10,000 bytes (2 MB in all) in a few
// sub-folders, with a skipped dependency folder beside them. Reports the time of one walk and its peak
// memory as a multiple of the text gathered (goal: under 50 ms and under 3 times the text).
// And the context of a wisp request with a 10 MB active legend, of which the request sends the first
// 3000 characters: the time of one, the bytes it read and how far it raised the peak memory.
#include "answer/wisp_model.hpp"
#include "core/state.hpp"
#include "legends/legend.hpp"
#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// Bytes this thread has read so far (rchar of /proc/thread-self/io).
std::uint64_t bytes_read()
{
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return 0;
}

struct LegendFixture {
    fs::path data;

    LegendFixture()
    {
        std::string pattern = (fs::temp_directory_path() / "lumenfold-bench-XXXXXX").string();
        data = ::mkdtemp(pattern.data());
        // Notes of mixed scripts, so that the cut counts characters of one, two and three bytes.
        std::string line = "Led the billing move — Переезд биллинга, 2023 — 請求システム; owned the on-call rota.\n";
        std::string text = "  \n";
        while (text.size() < 10'000'000)
            text += line;
        fs::path file = legend::path_for(data, legend::k_default_name);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    ~LegendFixture()
    {
        std::error_code ec;
        fs::remove_all(data, ec);
    }
};

void BM_WispContextTenMegabyteLegend(benchmark::State& st)
{
    static LegendFixture const fixture;
    state::AppState app_state;
    app_state.config.data_dir = fixture.data;
    // The first request after the legend changed, apart from the ones after it.
    reset_peak();
    std::size_t first_before = status_kib("VmRSS:");
    std::uint64_t first_read_before = bytes_read();
    auto first_start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(llm::wisp_context(app_state).data());
    double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start).count();
    double first_read = double(bytes_read() - first_read_before);
    std::size_t first_peak = status_kib("VmHWM:");
    st.counters["first_ms"] = first_ms;
    st.counters["first_read_kib"] = first_read / 1024.0;
    st.counters["first_peak_growth_mib"] = first_peak > first_before ? double(first_peak - first_before) / (1024.0 * 1024.0) : 0.0;

    double read_bytes = 0;
    double worst_peak = 0;
    std::size_t sent = 0;
    for (auto _ : st) {
        st.PauseTiming();
        reset_peak();
        std::size_t before = status_kib("VmRSS:");
        std::uint64_t read_before = bytes_read();
        st.ResumeTiming();

        std::string context = llm::wisp_context(app_state);
        benchmark::DoNotOptimize(context.data());

        st.PauseTiming();
        read_bytes += double(bytes_read() - read_before);
        std::size_t peak = status_kib("VmHWM:");
        worst_peak = std::max(worst_peak, peak > before ? double(peak - before) : 0.0);
        sent = util::char_count(context);
        st.ResumeTiming();
    }
    // The legend's 3000 characters and the line that names it: a context without them measured nothing.
    if (sent < 3000)
        st.SkipWithError(("the context holds " + std::to_string(sent) + " characters").c_str());
    st.counters["read_kib_per_request"] = read_bytes / 1024.0 / double(std::max<std::int64_t>(st.iterations(), 1));
    st.counters["peak_growth_mib"] = worst_peak / (1024.0 * 1024.0);
    st.counters["context_chars"] = double(sent);
}
BENCHMARK(BM_WispContextTenMegabyteLegend)->Unit(benchmark::kMillisecond)->Iterations(bench_support::count(30));

}
