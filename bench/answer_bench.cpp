// The answer path end to end on loopback: a local stream server writes a 400-token answer as
// server-sent events, one delta every 35 ms (so coalescing never holds a delta back), and stamps each
// write; the back end's shell stamps each "answer" delta as it leaves. Reported: the median and 99th
// percentile of write-to-event time, the time from the start of an answer run to the request's first
// byte at the server with a warm client, and whether the connection was reused between answers.
// Also the payload throughput of the stream reader (events parsed and decoded as JSON).
#include "health.hpp"
#include "http.hpp"
#include "journal.hpp"
#include "llm.hpp"
#include "shell/shell.hpp"
#include "sse.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A shell that only stamps the "answer" deltas it sends.
class StampingShell final : public shell::Shell {
public:
    shell::Result<int> run() override { return 0; }
    void exit(int) override { }
    shell::Result<shell::WindowPtr> build_window(shell::WindowConfig const&) override { return util::error("no windows"); }
    shell::WindowPtr window(std::string const&) const override { return nullptr; }
    std::vector<shell::WindowPtr> windows() const override { return {}; }
    std::optional<shell::Monitor> primary_monitor() const override { return std::nullopt; }
    shell::Result<> open_url(std::string const&) override { return {}; }
    shell::Result<> reveal(std::string const&) override { return {}; }

    // When each delta event left, with its payload.
    std::vector<std::pair<Clock::time_point, std::string>> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_stamps, {});
    }

protected:
    bool post_impl(std::function<void()> fn) override
    {
        fn();
        return true;
    }
    void deliver_impl(std::string const&, std::string const&, std::string const&) override { }
    void emitted_impl(std::optional<std::string> const&, std::string const& event, std::string const& payload) override
    {
        if (event != "answer" || payload.find("\"phase\":\"delta\"") == std::string::npos)
            return;
        auto now = Clock::now();
        std::lock_guard lock(m_mutex);
        m_stamps.emplace_back(now, payload);
    }
    shell::Result<> grab_impl(shell::Shortcut const&) override { return {}; }
    shell::Result<> ungrab_impl(shell::Shortcut const&) override { return {}; }
    shell::Result<> set_zoom_impl(std::string const&, double) override { return {}; }

private:
    std::mutex m_mutex;
    std::vector<std::pair<Clock::time_point, std::string>> m_stamps;
};

std::string delta_event(std::string const& text)
{
    return "data: {\"id\":\"gen-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text +
        "\"},\"finish_reason\":null}]}\n\n";
}

std::string chunk(std::string const& data)
{
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// One keep-alive HTTP/1.1 server on loopback; every request gets the same streamed answer.
class StreamServer {
public:
    StreamServer(int deltas, int tokens_per_delta, std::chrono::milliseconds spacing)
        : m_deltas(deltas)
        , m_tokens(tokens_per_delta)
        , m_spacing(spacing)
        , m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~StreamServer()
    {
        m_stop = true;
        boost::system::error_code ec;
        m_acceptor.close(ec);
        m_io.stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()); }

    std::vector<Clock::time_point> writes;
    std::vector<Clock::time_point> first_bytes;
    std::atomic<int> accepted { 0 };
    std::atomic<int> answered { 0 };

private:
    void serve()
    {
        while (!m_stop) {
            boost::system::error_code ec;
            tcp::socket socket(m_io);
            m_acceptor.accept(socket, ec);
            if (ec)
                return;
            ++accepted;
            socket.set_option(tcp::no_delay(true), ec);
            std::string buffer;
            while (!m_stop) {
                // Read one request: headers, then Content-Length bytes.
                char byte[4096];
                std::size_t header_end;
                bool first = true;
                while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                    auto n = socket.read_some(asio::buffer(byte), ec);
                    if (ec)
                        break;
                    if (first && buffer.empty())
                        first_bytes.push_back(Clock::now());
                    first = false;
                    buffer.append(byte, n);
                }
                if (ec)
                    break;
                auto cl = buffer.find("Content-Length: ");
                std::size_t length = cl == std::string::npos ? 0 : std::stoul(buffer.substr(cl + 16));
                while (buffer.size() < header_end + 4 + length) {
                    auto n = socket.read_some(asio::buffer(byte), ec);
                    if (ec)
                        break;
                    buffer.append(byte, n);
                }
                if (ec)
                    break;
                buffer.erase(0, header_end + 4 + length);
                std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
                asio::write(socket, asio::buffer(head), ec);
                for (int i = 0; i < m_deltas && !ec; ++i) {
                    std::this_thread::sleep_for(m_spacing);
                    std::string text;
                    for (int t = 0; t < m_tokens; ++t)
                        text += "tok" + std::to_string(i * m_tokens + t) + " ";
                    asio::write(socket, asio::buffer(chunk(delta_event(text))), ec);
                    writes.push_back(Clock::now());
                }
                std::string tail = chunk("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":900,\"completion_tokens\":400}}\n\ndata: [DONE]\n\n") + "0\r\n\r\n";
                asio::write(socket, asio::buffer(tail), ec);
                ++answered;
                if (ec)
                    break;
            }
        }
    }

    int m_deltas;
    int m_tokens;
    std::chrono::milliseconds m_spacing;
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    auto i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

struct Rig {
    Rig()
    {
        dir = std::filesystem::temp_directory_path() / ("lumenfold-answer-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        state->config.data_dir = dir;
        state->config.context_path = dir / "context.md";
        state->journal = journal::Journal::disabled(dir / "session.jsonl");
        state->health = std::make_shared<health::Health>(dir / "lumenfold.log");
        state->http = http::Client::create(http::Client::Options {}).value();
        state->settings.with([](settings::Settings& s) { s.wisp_auto = false; });
    }
    ~Rig()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void answer(std::string const& question)
    {
        auto id = state->answer_gen.fetch_add(1) + 1;
        state->question_at.set(Clock::now());
        auto lane = llm::fast_lane(*state);
        lane.total_timeout = 60s;
        lane.gap_timeout = 5s;
        runtime::block_on(llm::stream_lane(shell, state, question, lane, id, llm::Refine::No));
    }
    std::filesystem::path dir;
    StampingShell shell;
    state::SharedState state = std::make_shared<state::AppState>();
};

// 400 tokens as 200 deltas of two tokens, 35 ms apart.
void BM_AnswerDeltaLatency(benchmark::State& bench)
{
    Rig rig;
    StreamServer server(200, 2, 35ms);
    rig.state->config.proxy_base = server.base();
    std::vector<double> latencies_us;
    std::vector<double> first_byte_us;
    for (auto _ : bench) {
        auto writes_before = server.writes.size();
        auto firsts_before = server.first_bytes.size();
        auto started = Clock::now();
        rig.answer("warm up or measure");
        auto stamps = rig.shell.take();
        std::vector<Clock::time_point> writes(server.writes.begin() + std::ptrdiff_t(writes_before), server.writes.end());
        // An event may carry several deltas (coalescing); it is timed against the write of its last one.
        for (auto const& [at, payload] : stamps) {
            auto tok = payload.rfind("tok");
            if (tok == std::string::npos)
                continue;
            auto delta = std::stoul(payload.substr(tok + 3)) / 2;
            if (delta < writes.size())
                latencies_us.push_back(std::chrono::duration<double, std::micro>(at - writes[delta]).count());
        }
        if (server.first_bytes.size() > firsts_before)
            first_byte_us.push_back(std::chrono::duration<double, std::micro>(server.first_bytes.back() - started).count());
    }
    bench.counters["delta_median_us"] = percentile(latencies_us, 0.5);
    bench.counters["delta_p99_us"] = percentile(latencies_us, 0.99);
    // The first run opens the connection; the rest show the warm client.
    if (first_byte_us.size() > 1)
        first_byte_us.erase(first_byte_us.begin());
    bench.counters["run_to_first_byte_warm_us"] = percentile(first_byte_us, 0.5);
    bench.counters["connections_accepted"] = double(server.accepted.load());
    bench.counters["answers"] = double(server.answered.load());
    bench.counters["client_reused"] = double(rig.state->http->connections_reused());
}
BENCHMARK(BM_AnswerDeltaLatency)->Iterations(4)->Unit(benchmark::kMillisecond);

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
