// The report export with a 10 MB diagnostics log: wall time of one export and the peak resident memory
// it adds (the kernel's high-water mark is reset before each run). Goal: under 300 ms, under 20 MB.
#include "app/app.hpp"
#include "bench_support.hpp"
#include "core/diag.hpp"
#include "core/journal.hpp"
#include "core/state.hpp"
#include "diagnostics/diag_report.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using util::json;

// A field of /proc/self/status in kB.
long status_kb(char const* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test. The +1 skips the character after the field name,
        // and strtol skips the spaces before the number.
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    }
    // -1 when the field is absent, so the difference taken from it below is meaningless.
    return -1;
}

void reset_peak()
{
    // On Linux, writing 5 to clear_refs resets VmHWM to the current resident size, so the next
    // VmHWM reading is the peak since this call.
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ExportTenMegabyteLog(benchmark::State& st)
{
    std::string pattern = (fs::temp_directory_path() / "lf-diag-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    fs::path dir = pattern;
    {
        std::ofstream log(dir / "diag.jsonl", std::ios::binary);
        std::string line = R"({"kind":"caret","t":1,"ts":1765584245000,"app":"Editor","role":"AXTextArea","x":100,"y":200,"padding":")";
        line += std::string(120, 'x') + "\"}\n";
        // Writes whole lines until at least 10,000,000 bytes are written, so the log ends slightly
        // over 10 MB.
        for (std::size_t written = 0; written < 10 * 1000 * 1000; written += line.size())
            log << line;
    }
    auto state = app::make_state({ .config = { .data_dir = dir }, .journal = journal::Journal::open(dir / "session.jsonl") });
    json report { { "note", "bench" }, { "rating", 3 }, { "tags", json::array() }, { "screenshot", false } };

    double peak_mb = 0;
    for (auto _ : st) {
        // Each export starts with no earlier reports on disk.
        fs::remove_all(dir / "reports");
        long before = status_kb("VmRSS:");
        reset_peak();
        auto r = diag_report::export_report(*state, report);
        long peak = status_kb("VmHWM:");
        if (!r)
            st.SkipWithError(r.error().message.c_str());
        // The worst growth over all iterations, measured from the resident size read just before
        // the reset.
        peak_mb = std::max(peak_mb, double(peak - before) / 1024.0);
    }
    st.counters["extra_peak_MB"] = peak_mb;
    // Removes the log, the journal and the reports made.
    fs::remove_all(dir);
}
BENCHMARK(BM_ExportTenMegabyteLog)->Unit(benchmark::kMillisecond)->Iterations(bench_support::count(5, 1));

}
