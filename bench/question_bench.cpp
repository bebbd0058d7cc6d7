// From a finished line to the answer request: `session::on_final_line` is handed a line ending in "?"
// and the fake relay stamps the answer request's arrival (the whole request, so an upper bound on its
// first byte). The 900 ms settle is real and is subtracted. Reported over 200 distinct questions, one
// at a time, each answered before the next: median, 99th percentile and maximum in milliseconds, with a
// real journal (the question record is forced to disk) and with the journal switched off; split into the
// part up to the "question" event (settle timer, de-duplication, worker start, journal, session log) and
// the answer engine's part from that event to the request.
#include "app/app.hpp"
#include "core/journal.hpp"
#include "listening/session.hpp"
#include "shell/shell.hpp"

#include "bench_support.hpp"

#if __has_include("relay/fake_relay.hpp")
#include "relay/fake_relay.hpp"
#define LUMENFOLD_BENCH_RELAY 1
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <thread>

namespace {

#ifdef LUMENFOLD_BENCH_RELAY

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int const k_questions = int(bench_support::count(200));

using bench_support::percentile;

// A shell that only stamps the "question" event and counts the answers that ended.
class StampShell final : public bench_support::WindowlessShell {
public:
    Clock::time_point question_at() const
    {
        std::lock_guard lock(m_mutex);
        return m_question_at;
    }
    std::atomic<std::uint64_t> ended { 0 };

protected:
    void emitted_impl(std::optional<std::string> const&, std::string const& event, std::string const& payload) override
    {
        auto now = Clock::now();
        if (event == "question") {
            std::lock_guard lock(m_mutex);
            m_question_at = now;
        } else if (event == "answer" && (payload.find("\"phase\":\"done\"") != std::string::npos || payload.find("\"phase\":\"cancelled\"") != std::string::npos)) {
            ++ended;
        }
    }

private:
    mutable std::mutex m_mutex;
    Clock::time_point m_question_at;
};

double ms_between(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

void BM_QuestionToRequest(benchmark::State& bench)
{
    bool const real_journal = bench.range(0) != 0;
    auto dir = std::filesystem::temp_directory_path() / ("lumenfold-question-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto relay = fake_relay::FakeRelay::create().value();
    fake_relay::LlmReply reply;
    reply.text = "A short spoken answer.";
    reply.chunk_delay_ms = 1;
    relay->script_llm("fast", reply);

    config::Config config;
    config.data_dir = dir;
    config.context_path = dir / "context.md";
    config.proxy_base = relay->base_url();
    config.proxy_token = relay->token();
    config.llm_ladder = { "fast-model" };
    auto state = app::make_state({ .config = std::move(config), .journal = real_journal ? journal::Journal::open(dir / "session.jsonl") : nullptr });
    state->settings.with([](settings::Settings& s) { s.wisp_auto = false; });
    StampShell app;

    std::vector<double> total;
    std::vector<double> to_question;
    std::vector<double> to_request;
    for (auto _ : bench) {
        for (int i = 0; i < k_questions; ++i) {
            auto const before = relay->requests("llm").size();
            std::string line = "Question number " + std::to_string(i) + ": what does a mutex protect?";
            auto const start = Clock::now();
            runtime::block_on(session::on_final_line(app, state, std::move(line)));
            if (!relay->wait_requests(before + 1, "llm", 10s)) {
                bench.SkipWithError("the answer request never arrived");
                return;
            }
            auto const arrived = relay->requests("llm").back().at;
            auto const asked = app.question_at();
            if (asked < start) {
                bench.SkipWithError("the line was answered without a \"question\" event");
                return;
            }
            total.push_back(ms_between(start + session::k_settle, arrived));
            to_question.push_back(ms_between(start + session::k_settle, asked));
            to_request.push_back(ms_between(asked, arrived));
            // Let the answer finish so that it does not overlap the next measurement.
            auto const limit = Clock::now() + 10s;
            while (app.ended.load() < std::uint64_t(i + 1) && Clock::now() < limit)
                std::this_thread::sleep_for(1ms);
            if (app.ended.load() < std::uint64_t(i + 1)) {
                bench.SkipWithError("an answer did not end within 10 s");
                return;
            }
        }
    }
    bench.counters["median_ms"] = percentile(total, 0.5);
    bench.counters["p99_ms"] = percentile(total, 0.99);
    bench.counters["max_ms"] = percentile(total, 1.0);
    bench.counters["to_question_median_ms"] = percentile(to_question, 0.5);
    bench.counters["to_question_p99_ms"] = percentile(to_question, 0.99);
    bench.counters["engine_median_ms"] = percentile(to_request, 0.5);
    bench.counters["engine_p99_ms"] = percentile(to_request, 0.99);
    bench.counters["questions"] = double(total.size());
    relay->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_QuestionToRequest)->ArgName("journal")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

#endif

// The word test on the speech worker's path, over a mix of questions and plain lines.
void BM_IsQuestion(benchmark::State& bench)
{
    std::vector<std::string> const lines {
        "Ну, так — давай объясни, как устроен сборщик мусора",
        "We moved the service to Kubernetes last spring",
        "Could you walk me through the design of the cache?",
        "и вот тогда мы переписали всё на Go и ускорили обработку",
        "So what is the difference between a process and a thread",
    };
    std::size_t questions = 0;
    for (auto _ : bench) {
        for (auto const& l : lines)
            questions += session::is_question(l);
    }
    benchmark::DoNotOptimize(questions);
    bench.SetItemsProcessed(std::int64_t(bench.iterations() * lines.size()));
}
BENCHMARK(BM_IsQuestion);

}
