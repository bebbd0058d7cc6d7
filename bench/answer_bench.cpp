// The answer path end to end on loopback against the fake relay, which streams a 400-token answer as
// server-sent events (100 deltas of 4 tokens, 40 ms apart: longer than the 33 ms coalescing window, so
// every delta leaves as soon as it is read) and stamps each delta as it hands it to the socket. The
// back end's shell stamps each "answer" delta event as it leaves. Reported, as median and 99th
// percentile: each event against the delta that completed it (event_*), each delta against the event
// that carried it (delta_*: the same plus any time the coalescing rule held the delta back; the first
// delta of a stream is held until the second, as the flush rule counts from the reply's headers), and
// the time from the answer run's entry to the request's arrival at the relay with a warm client; also
// the connections the relay accepted (1 when every answer reused the first). Last, the payload
// throughput of the stream reader (events parsed and decoded as JSON).
#include "answer/lanes.hpp"
#include "answer/run.hpp"
#include "app/app.hpp"
#include "net/http.hpp"
#include "shell/shell.hpp"

#include "bench_support.hpp"
#include "net/sse.hpp"

#if __has_include("relay/fake_relay.hpp")
#include "relay/fake_relay.hpp"
#define LUMENFOLD_BENCH_RELAY 1
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A shell that only stamps the "answer" deltas it sends.
class StampingShell final : public bench_support::WindowlessShell {
public:
    // When each delta event left, with its payload.
    std::vector<std::pair<Clock::time_point, std::string>> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_stamps, {});
    }

protected:
    void emitted_impl(std::optional<std::string> const&, std::string const& event, std::string const& payload) override
    {
        if (event != "answer" || payload.find("\"phase\":\"delta\"") == std::string::npos)
            return;
        auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        m_stamps.emplace_back(now, payload);
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<Clock::time_point, std::string>> m_stamps;
};

using bench_support::percentile;

std::string delta_event(std::string const& text)
{
    return "data: {\"id\":\"gen-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text +
        "\"},\"finish_reason\":null}]}\n\n";
}

#ifdef LUMENFOLD_BENCH_RELAY
constexpr int k_tokens = 400;
constexpr int k_tokens_per_delta = 4;
constexpr char const* k_measured = "Walk me through the measured question.";

struct Rig {
    Rig()
    {
        dir = std::filesystem::temp_directory_path() / ("lumenfold-answer-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        config::Config config;
        config.data_dir = dir;
        config.context_path = dir / "context.md";
        config.proxy_base = relay->base_url();
        config.proxy_token = relay->token();
        state = app::make_state({ .config = std::move(config) });
        state->settings.with([](settings::Settings& s) { s.wisp_auto = false; });

        std::string text;
        for (int t = 0; t < k_tokens; ++t)
            text += "w" + std::to_string(t) + " ";
        fake_relay::LlmReply measured;
        measured.match = k_measured;
        measured.text = text;
        measured.tokens_per_chunk = k_tokens_per_delta;
        measured.chunk_delay_ms = 40;
        fake_relay::LlmReply warm;
        warm.text = "Warm. ";
        warm.chunk_delay_ms = 1;
        relay->script_llm_sequence("fast", { measured, warm });
    }
    ~Rig()
    {
        relay->stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // One answer run on the fast lane with room for the whole stream; returns when the run has ended.
    void answer(std::string const& question)
    {
        auto id = state->answer_gen.fetch_add(1) + 1;
        state->question_at.set(Clock::now());
        auto lane = llm::fast_lane(*state);
        lane.total_timeout = 60s;
        runtime::block_on(llm::stream_lane(shell, state, question, lane, id, llm::Refine::No));
    }
    // The previous answer's body has been read to its end and its connection is back in the pool.
    bool wait_warm()
    {
        auto end = Clock::now() + 5s;
        while (state->http->connections_idle() == 0 && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return state->http->connections_idle() > 0;
    }

    std::filesystem::path dir;
    std::unique_ptr<fake_relay::FakeRelay> relay = fake_relay::FakeRelay::create().value();
    StampingShell shell;
    state::SharedState state;
};

// The index of the last token in an event's text ("w12 w13 " -> 13), or -1.
int last_token(std::string const& payload)
{
    auto event = nlohmann::json::parse(payload, nullptr, false);
    if (!event.is_object() || !event.contains("text") || !event["text"].is_string())
        return -1;
    auto const& text = event["text"].get_ref<std::string const&>();
    auto w = text.rfind('w');
    if (w == std::string::npos)
        return -1;
    return std::atoi(text.c_str() + w + 1);
}

void BM_AnswerDeltaLatency(benchmark::State& bench)
{
    Rig rig;
    // The first answer opens the connection; every measured one starts with a warm client.
    rig.answer("warm-up");
    std::vector<double> event_us;
    std::vector<double> delta_us;
    std::vector<double> to_request_us;
    std::size_t held = 0;
    std::size_t unmatched = 0;
    for (auto _ : bench) {
        if (!rig.wait_warm()) {
            bench.SkipWithError("the connection did not come back to the pool");
            return;
        }
        rig.shell.take();
        auto requests_before = rig.relay->requests("llm").size();
        auto entered = Clock::now();
        rig.answer(k_measured);
        auto stamps = rig.shell.take();
        auto requests = rig.relay->requests("llm");
        if (requests.size() != requests_before + 1) {
            bench.SkipWithError("the relay did not see exactly one request");
            return;
        }
        auto const& request = requests.back();
        to_request_us.push_back(std::chrono::duration<double, std::micro>(request.at - entered).count());
        // Each event against the delta that completed it (the back end's own work), and each delta against
        // the event that carried it (adding the time the coalescing rule held it back).
        std::size_t next_delta = 0;
        for (auto const& [at, payload] : stamps) {
            auto token = last_token(payload);
            auto last = token < 0 ? std::size_t(-1) : std::size_t(token / k_tokens_per_delta);
            if (last >= request.deltas_at.size() || last < next_delta) {
                ++unmatched;
                continue;
            }
            event_us.push_back(std::chrono::duration<double, std::micro>(at - request.deltas_at[last]).count());
            for (; next_delta <= last; ++next_delta) {
                delta_us.push_back(std::chrono::duration<double, std::micro>(at - request.deltas_at[next_delta]).count());
                if (next_delta < last)
                    ++held;
            }
        }
    }
    bench.counters["event_median_us"] = percentile(event_us, 0.5);
    bench.counters["event_p99_us"] = percentile(event_us, 0.99);
    bench.counters["delta_median_us"] = percentile(delta_us, 0.5);
    bench.counters["delta_p99_us"] = percentile(delta_us, 0.99);
    bench.counters["events"] = double(event_us.size());
    bench.counters["held_deltas"] = double(held);
    bench.counters["unmatched_events"] = double(unmatched);
    bench.counters["entry_to_request_warm_median_us"] = percentile(to_request_us, 0.5);
    bench.counters["entry_to_request_warm_p99_us"] = percentile(to_request_us, 0.99);
    bench.counters["relay_connections"] = double(rig.relay->connections_accepted());
    bench.counters["client_reused"] = double(rig.state->http->connections_reused());
}
BENCHMARK(BM_AnswerDeltaLatency)->Iterations(bench_support::count(5, 1))->Unit(benchmark::kMillisecond);
#endif

// The reader's work per byte of stream: events split from the body and decoded as JSON.
void BM_AnswerStreamDecode(benchmark::State& bench)
{
    std::string body;
    for (int i = 0; i < 400; ++i)
        body += delta_event("tok" + std::to_string(i) + " ");
    std::size_t bytes = 0;
    std::size_t chars = 0;
    for (auto _ : bench) {
        sse::Parser parser;
        for (std::size_t at = 0; at < body.size(); at += 1400) {
            parser.feed(std::string_view(body).substr(at, 1400), [&](std::string_view payload) {
                auto event = nlohmann::json::parse(payload, nullptr, false);
                chars += event["choices"][0]["delta"]["content"].get_ref<std::string const&>().size();
            });
        }
        bytes += body.size();
    }
    benchmark::DoNotOptimize(chars);
    bench.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_AnswerStreamDecode);

}
